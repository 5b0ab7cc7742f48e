/*
 * Each helper fills in fixed values for what a test does not name, and they build on one another:
 * a name becomes a program, hosts become destinations, both go into an alert, and alerts become
 * JSON. Times default to one constant, so records come out the same on every run.
 */
#pragma once
// Approval records for app tests: programs, destinations and waiting alerts as the filter host
// publishes them.

#include <string>
#include <vector>

#include "approval/interactive_connection_alerts.h"

namespace brenvik::testing {

// A program under /usr/bin (or the given path); its id is its path, as the filter host keys it.
inline cg::InteractiveConnectionProcessSnapshot program(const std::string& name, std::string path = "",
                                                        std::optional<std::string> bundleID = std::nullopt) {
    // program("curl") gets the path and id "/usr/bin/curl".
    if (path.empty()) path = "/usr/bin/" + name;
    return {path, name, std::move(bundleID), std::nullopt, path, 1000, 4242};
}

inline cg::InteractiveConnectionDestination destination(const std::string& host, const std::string& ip = "203.0.113.7",
                                                        std::optional<std::string> country = std::string("DE"),
                                                        std::optional<std::int64_t> port = 443, double at = 1.7e9) {
    // An empty host becomes no host at all, which leaves a destination known only by its address.
    // Both times are set to `at`.
    return cg::InteractiveConnectionDestination::make(host.empty() ? std::nullopt : std::optional<std::string>(host), ip, std::move(country),
                                                      port, "tcp", 1, at, at);
}

inline cg::InteractiveConnectionAlert waitingAlert(const cg::InteractiveConnectionProcessSnapshot& process,
                                                   std::vector<cg::InteractiveConnectionDestination> destinations,
                                                   std::int64_t requestCount = 1, double at = 1.7e9) {
    // Passes the program's id as the alert's own first value, so two alerts for one program share
    // it.
    return cg::InteractiveConnectionAlert::make(process.id, "", process, std::move(destinations), requestCount, at, at);
}

inline cg::InteractiveConnectionAlert waitingAlert(const std::string& name, std::int64_t requestCount = 1,
                                                   const std::vector<std::string>& hosts = {"example.com"}) {
    std::vector<cg::InteractiveConnectionDestination> destinations;
    // Hosts differ by name only and share the default address, port and country. The request count
    // is not derived from them: two hosts with the default still give 1.
    for (const auto& host : hosts) destinations.push_back(destination(host));
    return waitingAlert(program(name), std::move(destinations), requestCount);
}

// The "alertsJSON" of a snapshot.
inline std::string alertsJSON(const std::vector<cg::InteractiveConnectionAlert>& alerts, std::int64_t total = -1) {
    // A negative total stands for the number of alerts given. Passing 5 with two alerts makes a
    // snapshot that reports more than it lists.
    if (total < 0) total = static_cast<std::int64_t>(alerts.size());
    return cg::approvalJSONText(cg::InteractiveConnectionAlertSnapshotPayload{alerts, total}.toJSON());
}

}  // namespace brenvik::testing
