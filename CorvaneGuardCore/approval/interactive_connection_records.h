#pragma once
// The app and the destination of a connection, as the approval road and the recently blocked
// history describe them. Plain values; JSON objects keyed by the field names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cg {

class Process;

struct InteractiveConnectionProcessSnapshot {
    // Pseudo key of connections without an executable.
    static constexpr const char* systemNetworkProcessID = "corvaneguard://system-network-process";

    std::string id;
    std::string name;
    std::optional<std::string> bundleID;
    std::optional<std::string> appPath;
    std::string executablePath;
    std::int64_t uid = 0;
    std::optional<std::int64_t> pid;

    bool operator==(const InteractiveConnectionProcessSnapshot&) const = default;

    // The snapshot of a process at the time of a request; pid when known.
    static InteractiveConnectionProcessSnapshot make(const Process& process, std::optional<std::int64_t> pid);
    // The key of an app: its trimmed app path, else its trimmed executable path, else the system
    // pseudo path. A blank app path counts as none, so a real program is never keyed (and
    // decided) as the system network process.
    static std::string keyFor(const std::optional<std::string>& appPath, std::string_view executablePath);

    std::string displayPath() const { return appPath ? *appPath : executablePath; }

    // Keys "id", "name", "bundleID", "appPath", "executablePath", "uid", "pid"; absent optionals
    // are left out.
    nlohmann::json toJSON() const;
    // Absent when a required key is missing or any key has the wrong type; a missing or null
    // optional key means absent. Values are stored as read.
    static std::optional<InteractiveConnectionProcessSnapshot> fromJSON(const nlohmann::json& json);
};

struct InteractiveConnectionDestination {
    std::string id;
    std::optional<std::string> hostname;
    std::string ip;
    std::optional<std::string> countryCode;
    std::optional<std::int64_t> port;
    std::string socketProtocol;
    std::int64_t requestCount = 1;
    double firstSeenAt = 0;
    double lastSeenAt = 0;

    bool operator==(const InteractiveConnectionDestination&) const = default;

    // The normalising constructor: trims and case-maps the texts, fills the defaults and builds
    // the id "host:port:protocol".
    static InteractiveConnectionDestination make(const std::optional<std::string>& hostname, const std::string& ip,
                                                 const std::optional<std::string>& countryCode, std::optional<std::int64_t> port,
                                                 const std::string& socketProtocol, std::int64_t requestCount, double firstSeenAt,
                                                 double lastSeenAt);

    const std::string& displayName() const { return hostname ? *hostname : ip; }
    // Host name (else address), then ":" and the port when there is one.
    std::string endpointDescription() const;

    nlohmann::json toJSON() const;
    static std::optional<InteractiveConnectionDestination> fromJSON(const nlohmann::json& json);
};

}  // namespace cg
