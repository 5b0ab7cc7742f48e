#pragma once
// Flow and process records for the rule and index tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "flow/flow.h"
#include "flow/process.h"

namespace cg::testing {

// An outbound TCP flow to the hostname (if any) and the address.
inline std::shared_ptr<Flow> flow(std::optional<std::string> hostname, std::string ip = "192.0.2.10") {
    return std::make_shared<Flow>(0, 0, 0, std::move(hostname), std::nullopt, std::move(ip), Flow::SocketProtocol::tcp,
                                  Flow::Direction::outbound, 0, 0, std::nullopt);
}

// A process named "p" running the executable.
inline std::shared_ptr<Process> process(std::string executablePath) {
    return std::make_shared<Process>(0, "p", std::move(executablePath), 1000, 0, 0, 0);
}

// A stored flow of process 1 to 10.0.0.1, with its row id and creation time.
inline std::shared_ptr<Flow> flowAt(std::int64_t databaseID, double createdAt, std::optional<std::string> hostname = "a.com") {
    return std::make_shared<Flow>(databaseID, 1, createdAt, std::move(hostname), std::nullopt, "10.0.0.1",
                                  Flow::SocketProtocol::tcp, Flow::Direction::outbound, 0, 0, std::nullopt);
}

}  // namespace cg::testing
