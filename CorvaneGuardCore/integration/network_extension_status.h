#pragma once
// The installation state of the filter host, and the summary reported to automation clients.

#include <optional>
#include <string>

#include "integration/system_extension_platform.h"

namespace cg {

class NetworkExtensionStatus {
public:
    enum class Case { error, unknown, isCheckingStatus, installed, notInstalled, installing, uninstalling, needsUserApproval };

    NetworkExtensionStatus() = default;
    static NetworkExtensionStatus error(std::string message) { return NetworkExtensionStatus(Case::error, std::move(message)); }
    static NetworkExtensionStatus unknown() { return NetworkExtensionStatus(Case::unknown); }
    static NetworkExtensionStatus isCheckingStatus() { return NetworkExtensionStatus(Case::isCheckingStatus); }
    static NetworkExtensionStatus installed() { return NetworkExtensionStatus(Case::installed); }
    static NetworkExtensionStatus notInstalled() { return NetworkExtensionStatus(Case::notInstalled); }
    static NetworkExtensionStatus installing() { return NetworkExtensionStatus(Case::installing); }
    static NetworkExtensionStatus uninstalling() { return NetworkExtensionStatus(Case::uninstalling); }
    static NetworkExtensionStatus needsUserApproval() { return NetworkExtensionStatus(Case::needsUserApproval); }

    Case kind() const { return case_; }
    // The message of an error; empty for every other case.
    const std::string& message() const { return message_; }
    std::string displayName() const;
    bool isNeedToReinstall() const;
    // The case name ("error", "installed", ...), for log lines.
    std::string caseName() const;

    bool operator==(const NetworkExtensionStatus& other) const {
        return case_ == other.case_ && (case_ != Case::error || message_ == other.message_);
    }

private:
    explicit NetworkExtensionStatus(Case c, std::string message = {}) : case_(c), message_(std::move(message)) {}
    Case case_ = Case::unknown;
    std::string message_;
};

// Whether the filter host is running and filtering once it is installed and allowed.
enum class NetworkExtensionHealth { notApplicable, running, notRunning, turnedOff };

bool isWarning(NetworkExtensionHealth health);
std::optional<std::string> warningTitle(NetworkExtensionHealth health);
std::optional<std::string> warningMessage(NetworkExtensionHealth health);
std::string caseName(NetworkExtensionHealth health);
// The button of the banner for a health value: "Turn On" (turnedOff), "Start Filter Service"
// (notRunning), none otherwise.
std::optional<std::string> warningAction(NetworkExtensionHealth health);
// What a person reads when switching the filter on or starting the filter host again did not
// happen: who must allow it and why nobody did, or what failed.
std::string filterChangeFailureMessage(const PlatformError& error);
// What a person reads when installing or removing the filter service failed: why (nobody could
// be asked, it was refused, systemd's job failed) and the root command that does it instead.
std::string filterServiceRequestFailureMessage(const PlatformError& error, ExtensionRequestKind kind);

struct NetworkExtensionStatusSummary {
    NetworkExtensionStatusSummary(const NetworkExtensionStatus& status, bool isPermissionGranted,
                                  NetworkExtensionHealth health);

    std::string status;
    bool isFiltering = false;
    std::string description;
    std::optional<std::string> warning;

    bool operator==(const NetworkExtensionStatusSummary&) const = default;
};

}  // namespace cg
