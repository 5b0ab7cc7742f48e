/*
 * Turns the installation state of the filter service, its health and the errors of its requests
 * into words: text for people, case names for log lines, and a summary with a machine-readable
 * status. Nothing here talks to systemd; the functions only map their arguments to text. The
 * summary builds on the others, taking its description from the display name or the health, and
 * its warning from the health message, so the health functions must agree on which values are
 * warnings. Errors are recognised by their D-Bus name, and the rest show their own description.
 */
#include "integration/network_extension_status.h"

#include "integration/systemd_filter_host.h"

namespace cg {

// Only the error case carries data: the message "timeout" reads "Error: timeout". The switch has
// no default, so a compiler that warns about unhandled enumerators can point here when the enum
// grows.
std::string NetworkExtensionStatus::displayName() const {
    switch (case_) {
        case Case::error: return "Error: " + message_;
        case Case::unknown: return "Unknown";
        case Case::isCheckingStatus: return "Checking Status...";
        case Case::installed: return "Installed";
        case Case::notInstalled: return "Not Installed";
        case Case::installing: return "Installing...";
        case Case::uninstalling: return "Uninstalling...";
        case Case::needsUserApproval: return "Needs User Approval";
    }
    // Reached only if case_ holds something other than a named enumerator.
    return "Unknown";
}

// Uninstalling is grouped with notInstalled, while installing and needsUserApproval are grouped
// with installed, so a caller that acts on true does not ask again during an installation.
bool NetworkExtensionStatus::isNeedToReinstall() const {
    switch (case_) {
        case Case::error:
        case Case::unknown:
        case Case::notInstalled:
        case Case::uninstalling:
            return true;
        case Case::isCheckingStatus:
        case Case::installed:
        case Case::installing:
        case Case::needsUserApproval:
            return false;
    }
    return true;
}

// The message of an error is left out, so two different errors give the same name; message() tells
// them apart.
std::string NetworkExtensionStatus::caseName() const {
    switch (case_) {
        case Case::error: return "error";
        case Case::unknown: return "unknown";
        case Case::isCheckingStatus: return "isCheckingStatus";
        case Case::installed: return "installed";
        case Case::notInstalled: return "notInstalled";
        case Case::installing: return "installing";
        case Case::uninstalling: return "uninstalling";
        case Case::needsUserApproval: return "needsUserApproval";
    }
    return "unknown";
}

// These are the two values for which the title, message and action below give text. The summary
// constructor tests the same pair itself, so a new warning value has to be added there as well.
bool isWarning(NetworkExtensionHealth health) {
    return health == NetworkExtensionHealth::notRunning || health == NetworkExtensionHealth::turnedOff;
}

std::optional<std::string> warningTitle(NetworkExtensionHealth health) {
    if (!isWarning(health)) return std::nullopt;
    return "Brenvik isn't filtering";
}

// Must return text for both values that isWarning accepts, because the summary constructor
// dereferences the result without a check.
std::optional<std::string> warningMessage(NetworkExtensionHealth health) {
    switch (health) {
        case NetworkExtensionHealth::notRunning:
            // systemd restarts a host that crashed; when this shows it has given up, so the
            // button starts it again (a restart of the computer is not what helps).
            return "Its filter service stopped running or stopped answering, so new connections aren't filtered or "
                   "listed.";
        case NetworkExtensionHealth::turnedOff:
            return "Its filter is turned off in the filter service, so new connections aren't filtered or listed.";
        default:
            return std::nullopt;
    }
}

std::string caseName(NetworkExtensionHealth health) {
    switch (health) {
        case NetworkExtensionHealth::notApplicable: return "notApplicable";
        case NetworkExtensionHealth::running: return "running";
        case NetworkExtensionHealth::notRunning: return "notRunning";
        case NetworkExtensionHealth::turnedOff: return "turnedOff";
    }
    return "notApplicable";
}

std::optional<std::string> warningAction(NetworkExtensionHealth health) {
    switch (health) {
        case NetworkExtensionHealth::turnedOff: return "Turn On";
        case NetworkExtensionHealth::notRunning: return "Start Filter Service";
        default: return std::nullopt;
    }
}

// Matches exact error names, which exclude each other, so the order of the tests does not matter.
// A name not listed falls through to the description, unchanged.
std::string filterChangeFailureMessage(const PlatformError& error) {
    // polkit's two answers, as systemd and the filter host pass them on.
    if (error.name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
        return "An administrator must allow this, but no authentication agent answered, so nobody was asked. "
               "Start one in your session (for example lxpolkit) and try again.";
    }
    if (error.name == "org.freedesktop.DBus.Error.AccessDenied") {
        return "An administrator must allow this, and it was refused.";
    }
    if (error.name == "org.freedesktop.systemd1.JobFailed") {
        return "systemd could not start the filter service (" + error.localizedDescription + ").";
    }
    // The bus's own words name the bus name and its .service files; the person needs the state.
    if (error.name == "org.freedesktop.DBus.Error.NoReply" || error.name == "org.freedesktop.DBus.Error.Timeout" ||
        error.name == "org.freedesktop.DBus.Error.TimedOut") {
        return "The filter service is running but not answering.";
    }
    if (error.name == "org.freedesktop.DBus.Error.ServiceUnknown" || error.name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        return "The filter service is not running.";
    }
    return error.localizedDescription;
}

// Unlike filterChangeFailureMessage, this has no branch for timeouts or a missing bus name; those
// end in the general last line, with the description appended.
std::string filterServiceRequestFailureMessage(const PlatformError& error, ExtensionRequestKind kind) {
    const bool removing = kind == ExtensionRequestKind::deactivation;
    const std::string doing = removing ? "Stopping" : "Starting";
    // Deactivation gives "systemctl disable --now" and the unit name; the other kind gives
    // "enable". The quotation marks are part of the text, and --now makes systemctl stop or start
    // the unit at once too.
    const std::string command = std::string("\"systemctl ") + (removing ? "disable" : "enable") + " --now " +
                                SystemdFilterHost::kUnitName + "\"";
    if (error.name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
        return doing + " the filter service needs an administrator's password, but no authentication agent is running "
                       "in your session to ask for it. Start one (for example lxpolkit) and try again, or run " +
               command + " in a terminal as root.";
    }
    if (error.name == "org.freedesktop.DBus.Error.AccessDenied") {
        return doing + " the filter service needs an administrator's permission, and it was refused. An administrator "
                       "can run " + command + " in a terminal as root.";
    }
    if (error.name == "org.freedesktop.systemd1.JobFailed") {
        return std::string("systemd could not ") + (removing ? "stop" : "start") + " the filter service (" +
               error.localizedDescription + "). \"journalctl -u " + SystemdFilterHost::kUnitName +
               "\" shows why; then run " + command + " in a terminal as root.";
    }
    return "Filter service request failed: " + error.localizedDescription;
}

namespace {
// U+26A0 WARNING SIGN, U+FE0E text presentation, one space.
constexpr const char* kWarningSign = "\u26A0\uFE0E ";
}  // namespace

NetworkExtensionStatusSummary::NetworkExtensionStatusSummary(const NetworkExtensionStatus& extensionStatus,
                                                             bool isPermissionGranted, NetworkExtensionHealth health) {
    using Case = NetworkExtensionStatus::Case;
    // Health is consulted only when both conditions hold. An installed service without permission
    // takes the last path: status "installed", isFiltering false and a warning.
    const bool ready = extensionStatus.kind() == Case::installed && isPermissionGranted;
    if (ready && (health == NetworkExtensionHealth::notRunning || health == NetworkExtensionHealth::turnedOff)) {
        const bool notRunning = health == NetworkExtensionHealth::notRunning;
        status = notRunning ? "not_running" : "turned_off";
        isFiltering = false;
        description = notRunning ? "not running" : "turned off";
        warning = std::string(kWarningSign) + "Brenvik isn't filtering. " + *warningMessage(health);
        return;
    }
    // The two warning values have returned by now, so both running and notApplicable are reported
    // as filtering, with no warning set.
    if (ready) {
        status = "installed";
        isFiltering = true;
        description = "filtering";
        return;
    }
    isFiltering = false;
    description = extensionStatus.displayName();
    warning = std::string(kWarningSign) +
              "Brenvik isn't filtering connections until its filter service is installed and allowed.";
    // The status is coarser than the description: unknown gives "checking" here while the
    // description says "Unknown".
    switch (extensionStatus.kind()) {
        case Case::unknown:
        case Case::isCheckingStatus: status = "checking"; break;
        case Case::installed: status = "installed"; break;
        case Case::notInstalled: status = "not_installed"; break;
        case Case::installing: status = "installing"; break;
        case Case::uninstalling: status = "uninstalling"; break;
        case Case::needsUserApproval: status = "needs_user_approval"; break;
        case Case::error: status = "error"; break;
    }
}

}  // namespace cg
