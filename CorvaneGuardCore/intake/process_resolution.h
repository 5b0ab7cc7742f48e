#pragma once
// Audit token to Process. Many flows come from one program, so resolved processes are cached
// by the exact token bytes: the token holds the pid together with the process's start time,
// so a reused pid is a new key and never gets the earlier program's identity.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "flow/process.h"
#include "foundation/protected.h"
#include "foundation/system_utility.h"
#include "intake/flow_endpoint_resolution.h"
#include "platform/dispatch.h"

namespace cg {

// A bounded cache from token bytes to the process built for them; the least recently used
// entry goes first when it is full.
class ProcessCachingService {
public:
    static constexpr std::size_t countLimit = 512;

    static ProcessCachingService& shared();
    explicit ProcessCachingService(std::size_t limit = countLimit);

    std::shared_ptr<Process> lookup(std::span<const std::uint8_t> tokenData);
    // Replaces any record stored for the same bytes.
    void store(std::span<const std::uint8_t> tokenData, std::shared_ptr<Process> process);
    std::size_t count() const;

private:
    struct Cache {
        // Most recently used first.
        std::list<std::pair<std::string, std::shared_ptr<Process>>> order;
        std::unordered_map<std::string, decltype(order)::iterator> entries;
    };
    const std::size_t limit_;
    Protected<Cache> cache_;
};

class ProcessTokenResolver final : public ProcessResolver {
public:
    struct Environment {
        // Reads /proc (its root injectable) and checks the token's start time on the live process.
        std::shared_ptr<const SystemUtility> systemUtility;
        std::shared_ptr<ProcessCachingService> cache;
        std::shared_ptr<platform::WallClock> wallClock = platform::WallClock::system();
    };

    // Over the system's /proc and the process's cache.
    static ProcessTokenResolver& shared();
    explicit ProcessTokenResolver(Environment environment);

    std::shared_ptr<Process> findProcess(const platform::AuditToken& token, std::span<const std::uint8_t> appTokenData) override;
    std::shared_ptr<Process> knownProcess(std::span<const std::uint8_t> appTokenData) override;

private:
    Environment environment_;
};

}  // namespace cg
