// get_status, set_connection_mode, get_settings, update_settings.

#include "approval/decision_store.h"
#include "automation/command_router.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "foundation/encryption_service.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "integration/network_extension_health.h"
#include "integration/network_extension_service.h"
#include "integration/network_extension_status.h"
#include "policy/connection_policy_service.h"
#include "services/advance_service.h"
#include "services/app_version.h"
#include "services/general_settings.h"
#include "services/interactive_connection_alert_center.h"
#include "viewmodels/block_list_view_model.h"

namespace brenvik::automation {

namespace names = cg::notifications;

namespace {

// Answers automation calls that read or change the app's status and settings, each time as a JSON
// object plus a text version of it. The getters gather values from the shared services at the
// moment of the call; the setters write through the same services and throw if a change can't be
// saved. The names listed here tie the settings code together: updateSettings accepts and applies
// them in this order, and settingsSnapshot uses them as its keys. A new setting therefore needs a
// name here, a snapshot entry and a branch in updateSettings. The connection mode is kept apart
// and changes only through setConnectionMode.
const std::vector<std::string> kSettingNames = {"block_list_enabled", "allow_apple_programs", "allow_dns_traffic",
                                                "launch_at_login",    "hide_dock_icon",       "show_status_in_menu_bar",
                                                "run_in_background"};

// Nothing is cached here, so a call made after a write reports what the services now hold. That is
// why updateSettings calls it last. A background mode that was never set reads as false.
Object settingsSnapshot() {
    auto& config = cg::AppConfig::shared();
    return Object{
        {"block_list_enabled", cg::BlockRuleService::shared().isBlockListEnabled()},
        {"allow_apple_programs", cg::ConnectionPolicyService::shared().allowApplePrograms()},
        {"allow_dns_traffic", cg::ConnectionPolicyService::shared().allowDNSTraffic()},
        {"launch_at_login", cg::AppUtilityService::shared().isLaunchAtLoginEnabled()},
        {"hide_dock_icon", config.hideDockIcon()},
        {"show_status_in_menu_bar", config.showStatusInMenuBar()},
        {"run_in_background", config.backgroundModeEnabled().value_or(false)},
    };
}

JSON subscriptionStatusObject(const cg::BlocklistSubscription& subscription) {
    Object object{{"id", subscription.id}, {"name", subscription.name}, {"enabled", subscription.isEnabled},
                  {"url", JSON::optional(subscription.customURL)}};
    // Without an installed list both keys are left out, so a caller can tell a list not yet
    // downloaded from one that has 0 entries.
    if (subscription.installed) {
        object["entries"] = subscription.installed->entryCount;
        object["version"] = subscription.installed->version;
    }
    return JSON::compactObject(object);
}

std::string onOff(bool value) { return value ? "on" : "off"; }

// For the settings in updateSettings whose branch has to announce the change itself, launch at
// login and running in background.
void postGeneralSettingsChange() { cg::NotificationCenter::defaultCenter()->post(names::GeneralSettingsDidChangeNotification); }

}  // namespace

// Reads the figures into locals first and then builds the JSON and the text from them, so that the
// rule counts, modes and flags in the two agree. The arguments are ignored; the call is needed
// only to name the caller.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getStatus(const AutomationArguments&, const Call& call) {
    const auto& version = services::AppVersion::current();
    // An empty version or build number becomes "?", so the first text line never shows a gap or
    // empty brackets.
    const std::string appVersion = version.appVersion.empty() ? "?" : version.appVersion;
    const std::string build = version.buildNumber.empty() ? "?" : version.buildNumber;

    const auto mode = cg::ConnectionPolicyService::shared().mode();
    auto extension = extensionService();
    // The extension service may be null. The status is then unknown and the permission counts as
    // not granted, and the rest of the report is still produced.
    const cg::NetworkExtensionStatus status = extension ? extension->networkExtensionStatus() : cg::NetworkExtensionStatus::unknown();
    const bool permission = extension && extension->isPermissionGranted();
    auto monitor = cg::NetworkExtensionHealthMonitor::shared();
    // The health monitor can be missing too, independently of the extension service, so it has its
    // own fallback.
    const auto health = monitor ? monitor->health() : cg::NetworkExtensionHealth::notApplicable;
    // Status, permission and health are judged together here. The filtering flag, the description
    // and the warning used below all come from this summary, so the JSON and the text can't
    // disagree about them.
    const cg::NetworkExtensionStatusSummary summary(status, permission, health);

    const auto pending = services::InteractiveConnectionAlertCenter::shared().totalPendingAlertCount();
    // Counted on the lists in effect, not on copies of 350,000 rules.
    const auto blockRules = cg::BlockRuleService::shared().snapshot()->rules.size();
    const auto allowRules = cg::AllowRuleService::shared().snapshot()->rules.size();
    const auto decisions = cg::InteractiveConnectionDecisionStore::shared().decisions().size();
    const bool blockListEnabled = cg::BlockRuleService::shared().isBlockListEnabled();
    const bool apple = cg::ConnectionPolicyService::shared().allowApplePrograms();
    const bool dns = cg::ConnectionPolicyService::shared().allowDNSTraffic();
    // Filled in by the read below when it fails, and used only in that case.
    cg::SettingsFileError settingsError;
    // Whether the file reads, and its subscriptions, without decrypting a file of 350,000 rules
    // at every call while it is the one this process last read.
    const auto settings = cg::AppSettingService::shared().blocklistSettingsForStatus(&settingsError);
    // An unreadable file gives an empty list here, so the loops below need no special case. Keep
    // testing settings itself, not this list, to tell a failed read from a user without
    // subscriptions.
    const auto subscriptions = settings.value_or(std::vector<cg::BlocklistSubscription>{});
    const auto movedAside = cg::EncryptionService::shared().lastMovedAside();

    JSON::Array blocklists;
    for (const auto& subscription : subscriptions) blocklists.push_back(subscriptionStatusObject(subscription));
    Object extensionObject{{"status", summary.status},
                           {"permission_granted", extension && extension->isPermissionGranted()},
                           {"filtering", summary.isFiltering}};
    // The error key needs both an error status and a message, so callers never receive an empty
    // error text.
    if (status.kind() == cg::NetworkExtensionStatus::Case::error && !status.message().empty()) extensionObject["error"] = status.message();
    // The lists below are this user's; where the host filters, say so if it applies someone
    // else's rules or none.
    const auto notTaken = extension ? extension->rulesNotApplied() : std::nullopt;
    // Both keys are sent only when there is a reason to give. A caller never sees rules_applied as
    // true, and has to go by whether the key is there.
    if (notTaken) {
        extensionObject["rules_applied"] = false;
        extensionObject["rules_not_applied"] = *notTaken;
    }

    Object result{
        {"app", JSON::object({{"name", "Brenvik"}, {"version", appVersion}, {"build", build}})},
        {"connection_mode", modeWireName(mode)},
        {"network_extension", JSON(extensionObject)},
        {"block_list", JSON::object({{"enabled", blockListEnabled}, {"rules", static_cast<std::int64_t>(blockRules)}})},
        {"blocklists", JSON::array(std::move(blocklists))},
        {"allow_list", JSON::object({{"rules", static_cast<std::int64_t>(allowRules)}})},
        {"decisions", static_cast<std::int64_t>(decisions)},
        {"exceptions", JSON::object({{"allow_apple_programs", apple}, {"allow_dns_traffic", dns}})},
        {"pending_approvals", pending},
        {"caller", call.caller().displayName()},
    };
    // What is shown above are defaults when the file could not be read: say so.
    std::optional<std::string> settingsLine;
    // An unreadable file is reported ahead of an earlier move, as only one of the two can fill
    // settings_file. When the file reads and nothing was moved aside, the key and the text line
    // are both left out.
    if (!settings) {
        result["settings_file"] = JSON::object({{"readable", false}, {"error", settingsError.description}});
        settingsLine = "Settings: the settings file could not be read (" + settingsError.description +
                       "); the defaults are shown, and the next change sets the file aside and starts a new one.";
    } else if (!movedAside.empty()) {
        result["settings_file"] = JSON::object({{"readable", true}, {"moved_aside_to", movedAside.string()}});
        settingsLine = "Settings: the settings file could not be read, so it was set aside as " + movedAside.string() +
                       "; the settings started again from their defaults.";
    }

    // Only exactly 1 takes the singular: 0 gives "0 rules", 1 gives "1 rule", 2 gives "2 rules".
    const auto rules = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " rule" : " rules"); };
    std::vector<std::string> lines{
        "Brenvik " + appVersion + " (" + build + ")",
        "Connection mode: " + std::string(modeDisplayName(mode)),
        "Filter service: " + summary.description,
        "Block List: " + onOff(blockListEnabled) + ", " + rules(blockRules) + " · Allow List: " + rules(allowRules) +
            " · Decisions: " + std::to_string(decisions),
        std::string("Exceptions: programs installed from system packages ") + (apple ? "allowed" : "not allowed") + ", DNS " +
            (dns ? "allowed" : "not allowed"),
    };
    if (!subscriptions.empty()) {
        std::vector<std::string> items;
        for (const auto& subscription : subscriptions) {
            // This test must come first, because the other branch reads through installed. It also
            // means that a subscription that is off and not downloaded shows only "(not
            // downloaded)". One that is off with 1200 entries and version 7 shows "(off, 1200
            // entries, 7)".
            if (!subscription.installed) {
                items.push_back(subscription.name + " (not downloaded)");
            } else {
                items.push_back(subscription.name + " (" + (subscription.isEnabled ? "" : "off, ") +
                                std::to_string(subscription.installed->entryCount) + " entries, " +
                                subscription.installed->version + ")");
            }
        }
        lines.push_back("Blocklists: " + joined(items, ", "));
    }
    // The text mentions waiting apps only in the mode that asks about unknown ones, while the JSON
    // carries pending_approvals in every mode.
    if (mode == cg::ConnectionHandlingMode::askUnknown) {
        lines.push_back("Waiting for approval: " + std::to_string(pending) + (pending == 1 ? " app" : " apps"));
    }
    // Problems go at the end of the text, after the ordinary figures: the filter warning, then
    // rules that are not applied, then the state of the settings file.
    if (summary.warning) lines.push_back(*summary.warning);
    if (notTaken) lines.push_back("\u26A0\uFE0E Your rules are not applied. " + *notTaken);
    if (settingsLine) lines.push_back(*settingsLine);
    return {JSON::compactObject(result), textLines(lines)};
}

// Checks the name, saves the mode through the policy service if it differs, and returns the mode
// before and after. An exception means either a bad argument, before anything was written, or a
// failed save.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::setConnectionMode(const AutomationArguments& arguments) {
    const auto name = arguments.string("mode");
    // A missing name and an unknown one both end as an empty mode, so the single check below
    // covers both.
    const auto mode = name ? connectionMode(*name) : std::nullopt;
    if (!mode) throw AutomationError::invalidArguments("mode must be allow_all, require_approval or block_all.");
    auto& policy = cg::ConnectionPolicyService::shared();
    // Read before the write, since setMode replaces the value that the text and previous_mode
    // still need.
    const auto previous = policy.mode();
    std::string text;
    // Asking for the current mode succeeds without writing the settings file. The result then
    // holds the same mode twice.
    if (previous == *mode) {
        text = "Connection mode is already " + std::string(modeDisplayName(*mode)) + ".";
    } else {
        // Created before the save and asked after it, so that a settings file set aside by this
        // very change can be mentioned. It must stay above setMode.
        const SettingsFileMoveWatch moves;
        cg::SettingsFileError error;
        if (!policy.setMode(*mode, &error)) throw settingsNotSaved("The connection mode " + std::string(modeDisplayName(*mode)), error);
        text = "Connection mode: " + std::string(modeDisplayName(previous)) + " → " + std::string(modeDisplayName(*mode)) + ".";
        if (const auto moved = moves.text(); !moved.empty()) text += " " + moved;
    }
    // Stands outside the branches on purpose, so the reminder also appears when the mode was
    // already set.
    if (*mode == cg::ConnectionHandlingMode::askUnknown) text += " Apps that aren't on a list now wait for approval.";
    return {JSON::object({{"previous_mode", modeWireName(previous)}, {"connection_mode", modeWireName(*mode)}}), text};
}

// Text and JSON share one snapshot of the settings, so a flag can't differ between them. The
// connection mode is added separately, as the snapshot doesn't contain it.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getSettings() {
    Object snapshot = settingsSnapshot();
    // A value that gives no boolean is shown as off. A key that doesn't match settingsSnapshot
    // would therefore print "off" rather than fail, so the two must be kept in step.
    const auto flag = [&](const char* key) {
        const auto value = snapshot[key].boolValue();
        return onOff(value && *value);
    };
    const auto mode = cg::ConnectionPolicyService::shared().mode();
    std::vector<std::string> lines{
        "Connection mode: " + std::string(modeDisplayName(mode)),
        "Block List: " + flag("block_list_enabled"),
        "Allow programs installed from system packages: " + flag("allow_apple_programs"),
        "Allow DNS traffic: " + flag("allow_dns_traffic"),
        "Launch at login: " + flag("launch_at_login"),
        "Hide taskbar entry: " + flag("hide_dock_icon"),
        "Show status in the tray: " + flag("show_status_in_menu_bar"),
        "Run in background: " + flag("run_in_background"),
    };
    // Added for reading only: updateSettings doesn't accept this key and doesn't return it.
    snapshot["connection_mode"] = modeWireName(cg::ConnectionPolicyService::shared().mode());
    return {JSON(snapshot), textLines(lines)};
}

// Collects the known names that were passed, applies them one after another, and sorts the
// outcomes into phrases for what took effect and unsaved for what did not. One failure is enough
// to make the whole call throw, even though the other changes stay.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::updateSettings(const AutomationArguments& arguments) {
    std::vector<std::string> passed;
    // Walks the known names rather than the arguments. Settings are thus applied in the fixed
    // order of the list whatever order the caller used, and an unknown name is not looked at here.
    for (const auto& name : kSettingNames) {
        if (arguments.has(name)) passed.push_back(name);
    }
    // Thrown before anything is written. Without it, a call with only unknown names would report
    // success with an empty "Updated: ." text.
    if (passed.empty()) {
        throw AutomationError::invalidArguments("Pass at least one setting to change: " + joined(kSettingNames, ", ") + ".");
    }
    std::vector<std::string> phrases;
    // Every passed setting is tried; one that is not saved does not hide the ones that were,
    // which stay in effect (nothing is undone), so a failure names both.
    std::vector<std::string> unsaved;
    // Turns a settings file error into a full sentence. Launch at login doesn't use it, because
    // its failure concerns the autostart entry and arrives as a different error type.
    const auto notSaved = [&unsaved](std::string_view change, const cg::SettingsFileError& error) {
        unsaved.push_back(cg::unsavedChangeMessage(change, error));
    };
    // One watch spans the whole loop, so a file set aside by the first write is still reported
    // after the last, on success and on failure alike.
    const SettingsFileMoveWatch moves;
    for (const auto& name : passed) {
        const bool value = arguments.boolean(name).value_or(false);
        // Fresh for each setting, so an error from one can't show up in the message of the next.
        cg::SettingsFileError error;
        if (name == "block_list_enabled") {
            const char* phrase = value ? "Block List on" : "Block List off";
            if (!blockList_->setBlockListEnabled(value)) notSaved(phrase, error);
            else phrases.push_back(phrase);
        } else if (name == "allow_apple_programs") {
            const char* phrase = value ? "programs installed from system packages allowed"
                                       : "programs installed from system packages not allowed";
            if (!cg::ConnectionPolicyService::shared().setAllowApplePrograms(value, &error)) notSaved(phrase, error);
            else phrases.push_back(phrase);
        } else if (name == "allow_dns_traffic") {
            const char* phrase = value ? "DNS traffic allowed" : "DNS traffic not allowed";
            if (!cg::ConnectionPolicyService::shared().setAllowDNSTraffic(value, &error)) notSaved(phrase, error);
            else phrases.push_back(phrase);
        } else if (name == "launch_at_login") {
            // The result is an error that tests true on failure, the reverse of the setters in the
            // other branches, which return true on success.
            const auto failure = cg::AppUtilityService::shared().configureLaunchAtLogin(value);
            // Sent before the result is looked at, so it goes out whether or not the autostart
            // entry could be changed.
            postGeneralSettingsChange();
            if (failure) {
                unsaved.push_back(std::string(value ? "Launch at login on" : "Launch at login off") +
                                  " could not be saved in the autostart entry (" + failure.message() +
                                  "), so the change is not in effect.");
            } else {
                phrases.push_back(value ? "launch at login on" : "launch at login off");
            }
        } else if (name == "hide_dock_icon") {
            const char* phrase = value ? "taskbar entry hidden" : "taskbar entry shown";
            // Once saved, the setting holds the requested value in both of the remaining cases.
            // Without a tray only the phrase differs, so the snapshot can say hidden while the
            // text says the entry was kept.
            if (!services::setHideDockIcon(value, &error)) {
                notSaved(phrase, error);
            } else if (value && !services::AdvanceService::shared().trayShown()) {
                // Without a tray icon the taskbar entry is the only way back to the app: it stays.
                phrases.push_back("taskbar entry kept: the desktop has no system tray");
            } else {
                phrases.push_back(phrase);
            }
        } else if (name == "show_status_in_menu_bar") {
            const char* phrase = value ? "tray status shown" : "tray status hidden";
            if (!services::setShowStatusInMenuBar(value, &error)) notSaved(phrase, error);
            else phrases.push_back(phrase);
        } else if (name == "run_in_background") {
            const char* phrase = value ? "running in background on" : "running in background off";
            // Here the notification follows only a successful save; a failed one changes nothing
            // that would need announcing.
            if (!cg::AppConfig::shared().setBackgroundModeEnabled(value, &error)) {
                notSaved(phrase, error);
            } else {
                postGeneralSettingsChange();
                phrases.push_back(phrase);
            }
        }
    }
    // With the Block List saved and DNS traffic failing, the message holds the DNS error followed
    // by "Saved and in effect: Block List on.", so the caller knows what not to send again.
    if (!unsaved.empty()) {
        std::string message = joined(unsaved, " ");
        if (!phrases.empty()) message += " Saved and in effect: " + joined(phrases, ", ") + ".";
        if (const auto moved = moves.text(); !moved.empty()) message += " " + moved;
        throw AutomationError::failed(message);
    }
    // Taken after the loop so that it shows the new values. A snapshot from before the writes
    // would return the old ones.
    Object result = settingsSnapshot();
    // Lists the settings that were passed, including those that already had the requested value.
    result["changed"] = JSON::strings(passed);
    std::string text = "Updated: " + joined(phrases, ", ") + ".";
    if (const auto moved = moves.text(); !moved.empty()) text += " " + moved;
    return {JSON(std::move(result)), text};
}

}  // namespace brenvik::automation
