// Configuration files and windows: export_configuration, import_configuration, open_window.

#include <QString>

#include <algorithm>
#include <filesystem>

#include "automation/command_router.h"
#include "foundation/app_config.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "policy/connection_policy_service.h"
#include "services/advance_service.h"
#include "services/interactive_connection_alert_center.h"
#include "transfer/brenvik_configuration.h"
#include "transfer/configuration_transfer_service.h"
#include "viewmodels/flow_list_view_model.h"

namespace brenvik::automation {

namespace fs = std::filesystem;
namespace names = cg::notifications;

namespace {

// Answers three automation tools: two move the app's configuration to and from a file, and one
// opens a window. Export runs to its end within the call and returns a JSON object with a matching
// sentence. Import only starts the work; the call object is answered later from a callback, which
// builds the same kind of pair through importConfigurationOutput. Opening a window picks a branch
// by name, and most branches go through two helpers that request the window first and then queue
// activation and, where needed, a delayed notification. The four section names tie export, import
// and their messages together.
const std::vector<std::string> kSections = {"block_list", "allow_list", "decisions", "app_settings"};

// Turns wire names into readable words: block_list and app_settings give "block list, app
// settings". The loop takes each name by value, so the replacement edits a copy and the caller's
// list keeps its underscores for the JSON.
std::string sectionText(const std::vector<std::string>& sections) {
    std::vector<std::string> words;
    for (auto section : sections) {
        std::replace(section.begin(), section.end(), '_', ' ');
        words.push_back(section);
    }
    return joined(words, ", ");
}

// Does nothing when no window system is set, so callers can queue it without checking first.
void activateApp() {
    if (const auto& windows = services::AdvanceService::shared().windowSystem()) windows->activateAllWindows();
}

// Posts the notification a little later, once the window had time to appear.
void postLater(std::optional<std::string_view> notification, bool activateAfter) {
    // The optional is copied into the closure, but a string_view doesn't own its characters.
    // Whatever is passed here must outlive the delay, which is why callers hand over named
    // constants and not text built on the spot.
    cg::platform::mainQueue()->asyncAfter(std::chrono::milliseconds(150), [notification, activateAfter] {
        if (notification) cg::NotificationCenter::defaultCenter()->post(*notification);
        if (activateAfter) activateApp();
    });
}

// Activation is queued on its own, after the window has been requested, and not left to postLater.
// That way the window also comes to the front when there is no notification to post, and postLater
// is told not to activate a second time.
void openMainWindow(std::optional<std::string_view> notification) {
    services::AdvanceService::shared().requestWindow(QStringLiteral("mainWindow"));
    cg::platform::mainQueue()->async([] { activateApp(); });
    if (notification) postLater(notification, false);
}

// Goes through postLater even without a notification, because the activation travels with it. With
// std::nullopt the delayed block skips the post and only activates; with a name it posts first and
// then activates.
void openSettings(std::optional<std::string_view> notification) {
    services::AdvanceService::shared().requestSettings();
    postLater(notification, true);
}

}  // namespace

AutomationCommandRouter::ToolOutput AutomationCommandRouter::exportConfiguration(const AutomationArguments& arguments) {
    std::string path = absolutePath(arguments.requiredString("path"), "path");
    const std::string extension = fs::path(path).extension().string();
    // The suffix is added, not swapped: report.json becomes report.json.config, while
    // report.CONFIG stays as it is because the comparison ignores case. A file called just .config
    // has no extension by the rules of std::filesystem, so it becomes .config.config.
    if (lowercased(extension) != ".config") path += ".config";
    const auto include = arguments.strings("include");
    cg::ConfigurationExportSelection selection = cg::ConfigurationExportSelection::all();
    // No include list means everything is exported. Otherwise the four flags are filled by
    // position, so their order here must follow the order the selection type expects. A name
    // outside the four sets no flag.
    if (!include.empty()) {
        const auto has = [&](const char* name) { return std::find(include.begin(), include.end(), name) != include.end(); };
        selection = {has("block_list"), has("allow_list"), has("decisions"), has("app_settings")};
    }
    try {
        cg::ConfigurationTransferService::shared().exportConfiguration(selection, fs::path(path));
    } catch (const cg::ConfigurationTransferError& error) {
        // The transfer error is caught ahead of std::exception because its kind is needed: an
        // empty selection is the caller's mistake and is reported as invalid arguments, while
        // other kinds are reported as a failed write.
        if (error.kind() == cg::ConfigurationTransferError::Kind::noDataSelected) {
            throw AutomationError::invalidArguments("include must name at least one of block_list, allow_list, decisions, app_settings.");
        }
        throw AutomationError::failed("Couldn't write " + path + ": " + error.what());
    } catch (const std::exception& error) {
        throw AutomationError::failed("Couldn't write " + path + ": " + error.what());
    }
    // Reports what was asked for, with the full list filled in when include was left out, so the
    // answer names the sections either way.
    const auto included = include.empty() ? kSections : include;
    return {JSON::object({{"path", path}, {"included", JSON::strings(included)}}),
            "Exported " + sectionText(included) + " to " + path + "."};
}

// Checks that throw here end the call before any work starts. After the hand-over, errors can only
// reach the caller through call->fail, since this method has already returned.
void AutomationCommandRouter::importConfiguration(const AutomationArguments& arguments, const CallPtr& call) {
    const std::string path = absolutePath(arguments.requiredString("path"), "path");
    std::error_code error;
    // The overload with an error code doesn't throw, so a path that can't be examined ends in the
    // same "No file" answer as one that doesn't exist.
    if (!fs::exists(fs::path(path), error)) throw AutomationError::notFound("No file at " + path + ".");
    // Only the exact word replace clears the way for replacing; a missing mode or another word
    // appends.
    const bool replace = arguments.string("mode") == "replace";
    // A configuration of many megabytes is read, planned and written off the main thread; the
    // call answers once the import is in effect.
    std::weak_ptr<Anchor> alive = anchor_;
    configurationTransfer().importConfigurationInBackground(
        fs::path(path), replace ? cg::ConfigurationListImportMode::replace : cg::ConfigurationListImportMode::append,
        [alive, call, path, replace](cg::ConfigurationImportOutcome outcome) {
            // By the time the callback runs the router may be gone or the call already answered.
            // The closure holds a weak pointer and not the router itself, so it calls
            // importConfigurationOutput as a static method.
            if (alive.expired() || call->isFinished()) return;
            try {
                // Rethrowing the stored exception inside the try lets one set of handlers cover
                // both a failed import and a failure while the answer is built. Without an error
                // the result is dereferenced directly, so the outcome has to carry one or the
                // other.
                if (outcome.error) std::rethrow_exception(outcome.error);
                call->succeed(importConfigurationOutput(*outcome.result, path, replace));
            } catch (const cg::ConfigurationTransferError& transferError) {
                switch (transferError.kind()) {
                    case cg::ConfigurationTransferError::Kind::unsupportedVersion:
                        return call->fail(AutomationError::invalidArguments(path + " was exported by a newer Brenvik (format " +
                                                                            std::to_string(transferError.version()) +
                                                                            "). Update Brenvik first."));
                    case cg::ConfigurationTransferError::Kind::invalidFile:
                        return call->fail(AutomationError::invalidArguments(path + " isn't a Brenvik configuration file."));
                    case cg::ConfigurationTransferError::Kind::noDataSelected:
                        return call->fail(AutomationError::invalidArguments(path + " contains nothing to import."));
                }
                // Reached for a kind that the switch doesn't name; the original exception is
                // passed on unchanged.
                call->fail(std::current_exception());
            } catch (...) {
                call->fail(std::current_exception());
            }
        });
}

AutomationCommandRouter::ToolOutput AutomationCommandRouter::importConfigurationOutput(const cg::ConfigurationImportResult& result,
                                                                                     const std::string& path, bool replace) {
    // Runs after each successful import, whether or not app settings were among the imported
    // parts.
    services::AdvanceService::shared().applyActivationPolicy();
    std::vector<std::string> imported;
    if (result.imported.includesBlockList) imported.push_back("block_list");
    if (result.imported.includesAllowList) imported.push_back("allow_list");
    if (result.imported.includesRequiredPermissionList) imported.push_back("decisions");
    if (result.imported.includesAppSettings) imported.push_back("app_settings");
    // Read after the import, so the answer states the mode now in effect and not the one before.
    const auto mode = cg::ConnectionPolicyService::shared().mode();
    std::string text = "Imported " + sectionText(imported) + " from " + path +
                       (replace ? " (replacing the lists)" : " (appending to the lists)") +
                       ". Connection mode: " + std::string(modeDisplayName(mode)) + ".";
    const auto& skipped = result.skipped;
    Object leftOut;
    // The counts go into the JSON under their raw reason keys, while the text below uses the
    // readable lines from skippedSummary and adds its heading only when something was skipped.
    for (const auto& [reason, count] : skipped) leftOut[reason] = static_cast<std::int64_t>(count);
    if (!skipped.empty()) {
        text += "\nLeft out, because Brenvik can't match them exactly:";
        for (const auto& line : cg::skippedSummary(skipped)) text += "\n  • " + line;
    }
    std::vector<std::string> notSaved;
    // Each setting that wasn't saved goes to two places: its name to the JSON list, its full
    // message to the text.
    for (const auto& unsaved : result.unsavedAppSettings) {
        notSaved.push_back(unsaved.setting);
        text += "\n" + unsaved.message();
    }
    auto answer = JSON::object({{"path", path},
                                {"mode", replace ? "replace" : "append"},
                                {"imported", JSON::strings(imported)},
                                {"left_out", JSON(std::move(leftOut))},
                                {"connection_mode", modeWireName(mode)}});
    // Only when the preferences file refused a write: the answer is otherwise as it was.
    if (!notSaved.empty()) (*answer.objectValue())["app_settings_not_saved"] = JSON::strings(notSaved);
    return {std::move(answer), std::move(text)};
}

AutomationCommandRouter::ToolOutput AutomationCommandRouter::openWindow(const AutomationArguments& arguments) {
    const std::string window = arguments.requiredString("window");
    auto& advance = services::AdvanceService::shared();
    // Ends the start-up suppression and re-applies the taskbar preference.
    advance.prepareForUserWindow();
    std::string description;
    if (window == "main") {
        openMainWindow(std::nullopt);
        description = "the main window";
        if (const auto search = arguments.string("search")) {
            // The model can be null, so the filter is set only when there is one.
            if (auto* model = flowList()) model->setSearchText(*search);
            description += ", filtered by \"" + *search + "\"";
        }
    } else if (window == "map") {
        // The notification toggles the map, so it is sent only while the map is closed; sending it
        // with the map open would close it. The spelled-out optional type gives both branches of
        // the conditional a common type.
        openMainWindow(cg::AppConfig::shared().mapViewIsOpen() ? std::nullopt
                                                                : std::optional<std::string_view>(names::ToggleMapViewFromMenuNotification));
        description = "the map";
    } else if (window == "block_list") {
        openMainWindow(names::ShowBlockListFromMenuNotification);
        description = "the Block List";
    } else if (window == "allow_list") {
        openMainWindow(names::ShowAllowListFromMenuNotification);
        description = "the Allow List";
    } else if (window == "decisions") {
        openMainWindow(names::ShowInteractiveConnectionDecisionsFromMenuNotification);
        description = "the App Connection Decisions";
    } else if (window == "pending_approvals") {
        auto& center = services::InteractiveConnectionAlertCenter::shared();
        // With nothing waiting there is no window worth showing, so the caller gets a not-found
        // error in place of an "Opened" answer.
        if (center.alerts().empty()) throw AutomationError::notFound("No app is waiting for approval.");
        center.showAlerts();
        description = "the Connection Approval window";
    } else if (window == "settings") {
        openSettings(std::nullopt);
        description = "Settings";
    } else if (window == "connection_mode_settings") {
        openSettings(names::ShowConnectionModeSettingsFromMenuNotification);
        description = "Settings › Connection Mode";
    } else if (window == "mcp_settings") {
        openSettings(names::ShowMCPSettingsNotification);
        description = "Settings › MCP";
    } else if (window == "about") {
        advance.requestWindow(QStringLiteral("aboutView"));
        cg::platform::mainQueue()->async([] { activateApp(); });
        description = "the About window";
    } else {
        throw AutomationError::invalidArguments("Unknown window " + window + ".");
    }
    return {JSON::object({{"opened", window}}), "Opened " + description + "."};
}

}  // namespace brenvik::automation
