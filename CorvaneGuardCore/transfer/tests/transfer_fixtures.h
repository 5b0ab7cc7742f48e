/*
 * Builds the inputs for transfer tests: rules, connection decisions, app settings and points in
 * time, with the details a test rarely varies already filled in. Rules and decisions take their
 * identity from a small number passed through id(), so a test can refer to the same one again by
 * that number. Both rule builders go through one template, and both decision builders share one
 * process snapshot. No builder keeps state, so they can be called in any order.
 */
#pragma once
// Small builders for rules, decisions and documents of the transfer tests.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "approval/interactive_connection_alerts.h"
#include "flow/rules.h"
#include "transfer/brenvik_configuration.h"

namespace cg::transfer_testing {

// Stores the low 16 bits of n, high byte first, in the last two bytes; the other fourteen stay
// zero. For example, 258 gives byte 14 = 1 and byte 15 = 2. Numbers 0 to 65535 give distinct ids,
// while 65536 gives the same id as 0.
inline UUID id(int n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    return UUID(bytes);
}

// Both rule kinds carry the same fields; the test id makes them comparable across runs.
template <typename Rule>
Rule makeRule(int n, std::optional<std::string> domain, std::optional<std::string> executablePath,
              std::optional<std::string> appPath, std::optional<RuleAppScope> scope) {
    Rule rule;
    // The id depends on n alone, so an allow rule, a block rule and a decision built with the same
    // n share one id.
    rule.id = id(n);
    rule.domain = std::move(domain);
    rule.setExecutablePath(std::move(executablePath));
    rule.setAppPath(std::move(appPath));
    rule.setAppScope(std::move(scope));
    return rule;
}

inline AllowRule allowRule(int n, std::optional<std::string> domain, std::optional<std::string> executablePath = std::nullopt,
                           std::optional<std::string> appPath = std::nullopt, std::optional<RuleAppScope> scope = std::nullopt) {
    return makeRule<AllowRule>(n, std::move(domain), std::move(executablePath), std::move(appPath), std::move(scope));
}

inline BlockRule blockRule(int n, std::optional<std::string> domain, std::optional<std::string> executablePath = std::nullopt,
                           std::optional<std::string> appPath = std::nullopt, std::optional<RuleAppScope> scope = std::nullopt) {
    return makeRule<BlockRule>(n, std::move(domain), std::move(executablePath), std::move(appPath), std::move(scope));
}

inline InteractiveConnectionProcessSnapshot processSnapshot(const std::string& processID) {
    return {processID, "App", std::nullopt, std::nullopt, "/usr/bin/app", 1000, std::nullopt};
}

inline InteractiveConnectionDecision appDecision(int n, const std::string& processID,
                                                 InteractiveConnectionDecisionAction action = InteractiveConnectionDecisionAction::allow,
                                                 double createdAt = 100) {
    // Application scope leaves both destination slots empty: the destination id after the alert
    // id, and the destination after the snapshot.
    return {id(n), "alert-" + std::to_string(n), std::nullopt, action, InteractiveConnectionDecisionScope::application,
            processSnapshot(processID), std::nullopt, createdAt, std::nullopt};
}

// A destination decision; without a host name the destination carries only its address.
inline InteractiveConnectionDecision destinationDecision(int n, const std::string& processID, std::optional<std::string> hostname,
                                                         const std::string& ip = "192.0.2.7",
                                                         InteractiveConnectionDecisionAction action = InteractiveConnectionDecisionAction::block,
                                                         double createdAt = 100) {
    InteractiveConnectionDestination destination;
    destination.hostname = std::move(hostname);
    destination.ip = ip;
    // Taken from the object as filled so far, so the host name and address are set first. The port
    // and protocol are literals here and must match the two assignments below; host name
    // "a.example" is meant to read "a.example:443:tcp".
    destination.id = destination.displayName() + ":443:tcp";
    destination.port = 443;
    destination.socketProtocol = "tcp";
    destination.firstSeenAt = createdAt;
    destination.lastSeenAt = createdAt;
    return {id(n), "alert-" + std::to_string(n), destination.id, action, InteractiveConnectionDecisionScope::destination,
            processSnapshot(processID), destination, createdAt, std::string("prompt")};
}

inline AppSettingsConfiguration sampleAppSettings() {
    AppSettingsConfiguration s;
    s.selectedTimeInterval = RecentFlowsTimeInterval::last24Hours;
    s.isCrashReportingEnabled = true;
    s.isSortedAlphabetically = true;
    s.isBackgroundModeEnabled = false;
    s.isLaunchAtLoginEnabled = true;
    s.hidesDockIcon = true;
    s.showsStatusInMenuBar = false;
    s.statusBarDisplayMode = 2;
    s.showsArrowsInMenuBar = true;
    s.isMapViewOpen = true;
    s.connectionHandlingMode = ConnectionHandlingMode::askUnknown;
    s.allowsApplePrograms = false;
    s.allowsDNSTraffic = true;
    return s;
}

inline std::chrono::sys_seconds at(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    using namespace std::chrono;
    // The parameter named year hides the chrono type, hence the full qualification. The sum
    // carries over: hour 24 on 31 January gives midnight on 1 February, in UTC.
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace cg::transfer_testing
