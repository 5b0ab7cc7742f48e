/*
 * Pins the words, flags and warnings that a status, a permission and a health turn into. The
 * status gives a display name and a reinstall flag, the health gives a warning's title, message
 * and action, and a platform error gives a sentence to show. The summary joins status, permission
 * and health: health counts only once the status is installed and permission is granted, and until
 * then the status speaks for itself. The tables compare whole texts, so a change of wording has to
 * be made here too.
 */
#include "integration/network_extension_status.h"

#include <gtest/gtest.h>

#include <vector>

using namespace cg;
using Health = NetworkExtensionHealth;

namespace {
// Already carries the sign, because the summary uses this text whole. The two messages below have
// none: warningMessage returns them bare, and the summary puts the sign and the title in front.
const std::string kNotReadyWarning =
    "\u26A0\uFE0E Brenvik isn't filtering connections until its filter service is installed and allowed.";
const std::string kNotRunningMessage =
    "Its filter service stopped running or stopped answering, so new connections aren't filtered or listed.";
const std::string kTurnedOffMessage =
    "Its filter is turned off in the filter service, so new connections aren't filtered or listed.";
}  // namespace

TEST(NetworkExtensionStatus, EveryCaseHasItsDisplayNameAndReinstallFlag) {
    struct Case {
        NetworkExtensionStatus status;
        std::string displayName;
        bool reinstall;
    };
    // The flag is not simply the opposite of installed: checking, installing and waiting for
    // approval are false as well, while an uninstalling extension counts as one to reinstall.
    const std::vector<Case> cases = {
        {NetworkExtensionStatus::error("boom"), "Error: boom", true},
        {NetworkExtensionStatus::unknown(), "Unknown", true},
        {NetworkExtensionStatus::isCheckingStatus(), "Checking Status...", false},
        {NetworkExtensionStatus::installed(), "Installed", false},
        {NetworkExtensionStatus::notInstalled(), "Not Installed", true},
        {NetworkExtensionStatus::installing(), "Installing...", false},
        {NetworkExtensionStatus::uninstalling(), "Uninstalling...", true},
        {NetworkExtensionStatus::needsUserApproval(), "Needs User Approval", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.displayName(), c.displayName);
        EXPECT_EQ(c.status.isNeedToReinstall(), c.reinstall) << c.displayName;
    }
    // The error text takes part in the comparison, so a new message makes a different status even
    // though the case is the same.
    EXPECT_EQ(NetworkExtensionStatus::error("a"), NetworkExtensionStatus::error("a"));
    EXPECT_NE(NetworkExtensionStatus::error("a"), NetworkExtensionStatus::error("b"));
    EXPECT_NE(NetworkExtensionStatus::unknown(), NetworkExtensionStatus::isCheckingStatus());
}

TEST(NetworkExtensionHealth, WarningsCarryTheirTitleAndMessage) {
    EXPECT_FALSE(isWarning(Health::notApplicable));
    EXPECT_FALSE(isWarning(Health::running));
    // A health without a warning gives an empty optional, not an empty string, so callers must
    // test it before use.
    EXPECT_FALSE(warningTitle(Health::running));
    EXPECT_FALSE(warningMessage(Health::notApplicable));
    EXPECT_EQ(warningTitle(Health::notRunning), "Brenvik isn't filtering");
    EXPECT_EQ(warningTitle(Health::turnedOff), "Brenvik isn't filtering");
    EXPECT_EQ(warningMessage(Health::notRunning), kNotRunningMessage);
    EXPECT_EQ(warningMessage(Health::turnedOff), kTurnedOffMessage);
    // A stopped host told the person to restart the computer; starting the unit again is what helps.
    EXPECT_EQ(warningAction(Health::notRunning), "Start Filter Service");
    EXPECT_EQ(warningAction(Health::turnedOff), "Turn On");
    EXPECT_FALSE(warningAction(Health::running));
}

// A refused switch was shown as nothing at all; polkit's two answers must read differently.
TEST(NetworkExtensionHealth, AFailedSwitchOrRestartSaysWhoMustAllowIt) {
    struct Case {
        PlatformError error;
        std::string message;
    };
    // The error's name picks the sentence. Only the job failure puts the error's own message in,
    // between parentheses; the other four drop it. NoReply and ServiceUnknown stay apart because
    // the first means a service that runs without answering and the second one that is not there.
    const std::vector<Case> cases = {
        {{"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication required."},
         "An administrator must allow this, but no authentication agent answered, so nobody was asked. Start one in "
         "your session (for example lxpolkit) and try again."},
        {{"org.freedesktop.DBus.Error.AccessDenied", "Access denied"},
         "An administrator must allow this, and it was refused."},
        // The bus's own words reached the banner: "The name com.corvane.CorvaneGuard.NetworkExtension
        // was not provided by any .service files".
        {{"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply."}, "The filter service is running but not answering."},
        {{"org.freedesktop.DBus.Error.ServiceUnknown",
          "The name com.corvane.CorvaneGuard.NetworkExtension was not provided by any .service files"},
         "The filter service is not running."},
        {{"org.freedesktop.systemd1.JobFailed", "its job ended with the result \"failed\""},
         "systemd could not start the filter service (its job ended with the result \"failed\")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.name);
        EXPECT_EQ(filterChangeFailureMessage(c.error), c.message);
    }
}

// Every status, with and without permission, against every health.
TEST(NetworkExtensionStatusSummary, EveryStatusPermissionAndHealth) {
    struct Row {
        NetworkExtensionStatus status;
        std::string word;
        std::string description;
    };
    // Unknown and isCheckingStatus share the word "checking" and differ only in the description.
    // An error with an empty text keeps its prefix and the trailing space, "Error: ".
    const std::vector<Row> rows = {
        {NetworkExtensionStatus::unknown(), "checking", "Unknown"},
        {NetworkExtensionStatus::isCheckingStatus(), "checking", "Checking Status..."},
        {NetworkExtensionStatus::installed(), "installed", "Installed"},
        {NetworkExtensionStatus::notInstalled(), "not_installed", "Not Installed"},
        {NetworkExtensionStatus::installing(), "installing", "Installing..."},
        {NetworkExtensionStatus::uninstalling(), "uninstalling", "Uninstalling..."},
        {NetworkExtensionStatus::needsUserApproval(), "needs_user_approval", "Needs User Approval"},
        {NetworkExtensionStatus::error("it broke"), "error", "Error: it broke"},
        {NetworkExtensionStatus::error(""), "error", "Error: "},
    };
    // Nine statuses, two permissions and four healths make 72 combinations. Only the 4 with
    // installed and permission count as ready, and 2 of those are filtering.
    for (const auto& row : rows) {
        for (bool permission : {false, true}) {
            for (auto health : {Health::notApplicable, Health::running, Health::notRunning, Health::turnedOff}) {
                SCOPED_TRACE(row.description + " permission " + std::to_string(permission) + " " + caseName(health));
                NetworkExtensionStatusSummary summary(row.status, permission, health);
                const bool ready = row.status.kind() == NetworkExtensionStatus::Case::installed && permission;
                // Health has no effect in this branch, not even notRunning or turnedOff. Installed
                // without permission gives the word "installed" with isFiltering false, and a
                // filtering service gives the same word with true, so the word alone does not tell
                // whether connections are filtered.
                if (!ready) {
                    EXPECT_EQ(summary.status, row.word);
                    EXPECT_FALSE(summary.isFiltering);
                    EXPECT_EQ(summary.description, row.description);
                    EXPECT_EQ(summary.warning, kNotReadyWarning);
                } else if (health == Health::notRunning) {
                    EXPECT_EQ(summary.status, "not_running");
                    EXPECT_FALSE(summary.isFiltering);
                    EXPECT_EQ(summary.description, "not running");
                    EXPECT_EQ(summary.warning, "\u26A0\uFE0E Brenvik isn't filtering. " + kNotRunningMessage);
                } else if (health == Health::turnedOff) {
                    EXPECT_EQ(summary.status, "turned_off");
                    EXPECT_FALSE(summary.isFiltering);
                    EXPECT_EQ(summary.description, "turned off");
                    EXPECT_EQ(summary.warning, "\u26A0\uFE0E Brenvik isn't filtering. " + kTurnedOffMessage);
                } else {
                    // notApplicable ends up here together with running: it reports no problem, so
                    // it must not raise a warning.
                    EXPECT_EQ(summary.status, "installed");
                    EXPECT_TRUE(summary.isFiltering);
                    EXPECT_EQ(summary.description, "filtering");
                    EXPECT_FALSE(summary.warning.has_value());
                }
            }
        }
    }
    // The sign is U+26A0 U+FE0E and one space, byte for byte.
    NetworkExtensionStatusSummary s(NetworkExtensionStatus::notInstalled(), false, Health::notApplicable);
    // Three bytes for U+26A0, three for U+FE0E and one for the space make the 7 compared here. The
    // status is not ready, so the warning is present and may be dereferenced.
    EXPECT_EQ(s.warning->substr(0, 7), std::string("\xE2\x9A\xA0\xEF\xB8\x8E "));
}
