/*
 * Builds process snapshots, connection requests and decisions with fixed defaults, so that a test
 * names just the values it is about. Requests and decisions take their process from process(), and
 * each decision gets a random UUID, so two decisions built from the same arguments still differ in
 * id.
 */
#pragma once
// Small builders for approval records.

#include "approval/interactive_connection_alerts.h"

namespace cg::approval_testing {

inline InteractiveConnectionProcessSnapshot process(const std::string& id, const std::string& name = "App") {
    return {id, name, std::nullopt, std::nullopt, "/usr/bin/app", 1000, 42};
}

inline InteractiveConnectionRequest request(const std::string& app, const std::string& host, double at,
                                            std::int64_t count = 1, std::optional<std::string> country = std::nullopt,
                                            const std::string& name = "App") {
    return {process(app, name), InteractiveConnectionDestination::make(host, "1.2.3.4", country, 443, "tcp", count, at, at)};
}

inline InteractiveConnectionDecision appDecision(const std::string& app, InteractiveConnectionDecisionAction action,
                                                 double at = 100) {
    return {UUID::random(), app, std::nullopt, action, InteractiveConnectionDecisionScope::application, process(app),
            std::nullopt, at, std::nullopt};
}

inline InteractiveConnectionDecision destinationDecision(const std::string& app, const std::string& host, double at = 100) {
    // The decision takes its destination id from this snapshot, so both name one endpoint. The
    // address differs from the one in request(), so a match between them cannot rest on it.
    auto d = InteractiveConnectionDestination::make(host, "9.9.9.9", std::nullopt, 443, "tcp", 1, at, at);
    return {UUID::random(), app, d.id, InteractiveConnectionDecisionAction::block, InteractiveConnectionDecisionScope::destination,
            process(app), d, at, std::nullopt};
}

}  // namespace cg::approval_testing
