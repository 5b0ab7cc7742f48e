/*
 * Reads the app's current setup out of the services that own it and writes an import back in two
 * stages. The first, apply, stores the settings file, then the decisions, then replaces the rule
 * lists in memory; finishOnMainThread follows with preferences, the login item, the verdict's
 * settings and the notifications. Both take the same plan and act on the sections it holds. A
 * failure inside apply leaves by exception, so the second stage belongs after an apply that
 * returned. The services are reached through the pointers and callbacks in services_, which a
 * caller can fill with its own.
 */
#include "transfer/live_configuration_transfer_store.h"

#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/bundles.h"
#include "policy/connection_policy_service.h"

namespace cg {

namespace n = notifications;

// The base class is initialised before the members, so the message reads restoreFailure while it
// still holds its text; only afterwards is the string moved into restoreFailure_.
ConfigurationRestoreError::ConfigurationRestoreError(std::error_code decisionsError, std::string restoreFailure)
    : std::runtime_error("The remembered decisions could not be stored (" + decisionsError.message() +
                         ") and the previous filtering settings could not be restored (" + restoreFailure +
                         "); the imported filtering settings stay in effect."),
      decisionsError_(decisionsError),
      restoreFailure_(std::move(restoreFailure)) {}

// Leaves writeImportedSettings and isMainApp null, which selects the built-in behaviour in
// writeSettings and isMainApp.
LiveConfigurationTransferStore::Services LiveConfigurationTransferStore::sharedServices() {
    Services services;
    services.settings = &AppSettingService::shared();
    services.blockRules = &BlockRuleService::shared();
    services.allowRules = &AllowRuleService::shared();
    services.decisions = &InteractiveConnectionDecisionStore::shared();
    services.appConfig = &AppConfig::shared();
    services.appUtility = &AppUtilityService::shared();
    // The policy service is looked up when the callback runs, not while the store is being built.
    services.applyImportedPolicy = [](ConnectionHandlingMode mode, bool allowApplePrograms, bool allowDNSTraffic) {
        ConnectionPolicyService::shared().applyImportedPolicy(mode, allowApplePrograms, allowDNSTraffic);
    };
    services.center = NotificationCenter::defaultCenter();
    services.distributedCenter = DistributedNotificationCenter::defaultCenter();
    return services;
}

// The pointers for settings, rules, decisions, preferences and the login item are used without a
// null test, so they must be set and must outlive the store. The two notification centres and
// applyImportedPolicy may be null.
LiveConfigurationTransferStore::LiveConfigurationTransferStore(Services services) : services_(std::move(services)) {}

bool LiveConfigurationTransferStore::isMainApp() const {
    if (services_.isMainApp) return services_.isMainApp();
    return FileService::isMainAppBundleIdentifier(platform::mainBundleIdentifier());
}

// Without a centre the notification is dropped silently.
void LiveConfigurationTransferStore::postInProcess(std::string_view name, std::any object) {
    if (services_.center) services_.center->postMainThread(name, std::move(object));
}

// Processes other than the main app return here without a log entry. In the main app a missing
// centre and a failed post are treated alike: logged, not thrown, because the import is already
// stored by then.
void LiveConfigurationTransferStore::postToFilterHost(std::string_view name) {
    if (!isMainApp()) return;
    if (!services_.distributedCenter || !services_.distributedCenter->post(name)) {
        Logger::error("[Configuration] Cannot post " + std::string(name) + " to the filter host");
    }
}

// Used for the import and again for the backup, so a replacement callback has to cope with both.
// Failure is reported by exception.
void LiveConfigurationTransferStore::writeSettings(const ConfigurationImportPlan& plan) {
    if (services_.writeImportedSettings) {
        services_.writeImportedSettings(plan);
    } else {
        services_.settings->applyImportPlan(plan);
    }
}

ConfigurationTransferState LiveConfigurationTransferStore::currentState() {
    ConfigurationTransferState state;
    // Has to come before fileState and decisions() are asked, so that both answer for the file as
    // it is now and not for an earlier load.
    services_.decisions->reload();
    state.isRequiredPermissionListReadable =
        services_.decisions->fileState() != InteractiveConnectionDecisionStore::FileState::unreadable;
    // Whether the file reads; its lists are taken from the rule services below.
    state.isFilteringSettingsReadable = services_.settings->loadFilteringSettings(nullptr, AppSettingService::Lists::none).has_value();
    state.blockList.isEnabled = services_.blockRules->isBlockListEnabled();
    state.blockList.rules = services_.blockRules->blockRules();
    state.allowList = services_.allowRules->allowRules();
    state.requiredPermissionList = services_.decisions->decisions();

    auto& config = *services_.appConfig;
    auto& s = state.appSettings;
    s.selectedTimeInterval = config.selectedTimeInterval();
    // A preference that was never set reads as off, so the state holds a definite value.
    s.isCrashReportingEnabled = config.isUseCrashReport().value_or(false);
    s.isSortedAlphabetically = config.isSortedAlphabetically();
    s.isBackgroundModeEnabled = config.backgroundModeEnabled().value_or(false);
    // What the desktop will do at the next login, not the stored wish.
    s.isLaunchAtLoginEnabled = services_.appUtility->isLaunchAtLoginEnabled();
    s.hidesDockIcon = config.hideDockIcon();
    s.showsStatusInMenuBar = config.showStatusInMenuBar();
    s.statusBarDisplayMode = config.statusBarDisplayMode();
    s.showsArrowsInMenuBar = config.showArrowsInMenuBar();
    s.isMapViewOpen = config.mapViewIsOpen();
    s.connectionHandlingMode = services_.settings->connectionHandlingMode();
    s.allowsApplePrograms = services_.settings->allowApplePrograms();
    s.allowsDNSTraffic = services_.settings->allowDNSTraffic();
    return state;
}

// The order follows what can be undone. If the first write throws, no later step runs. If the
// decisions then fail, the backup is written back, and the rule lists in memory have not been
// replaced yet.
void LiveConfigurationTransferStore::apply(const ConfigurationTransferPlan& plan) {
    // Moved into the backup: a list of 300,000 rules is not copied a second time.
    auto state = currentState();
    ConfigurationImportPlan backup;
    // The backup names the same sections as the plan: an import of the Allow List alone backs up
    // the Allow List alone, so a restore does not write sections the import never touched.
    if (plan.blockList) backup.blockList = std::move(state.blockList);
    if (plan.allowList) backup.allowList = std::move(state.allowList);
    if (plan.appSettings) backup.appSettings = std::move(state.appSettings);

    const ConfigurationImportPlan& settingsPlan = plan;
    writeSettings(settingsPlan);

    if (plan.requiredPermissionList) {
        const auto& imported = *plan.requiredPermissionList;
        // Added to the list as it is now, under the store's save lock: a decision the user made
        // since the state was read is kept.
        const auto error = plan.requiredPermissionListMode == ConfigurationListImportMode::append
                               ? services_.decisions->updateDecisions([&](std::vector<InteractiveConnectionDecision> current) {
                                     // The merge works on the list handed to the callback, not on
                                     // the one read by currentState above, which may be older.
                                     return ConfigurationTransferService::mergedDecisions(current, imported,
                                                                                          ConfigurationListImportMode::append);
                                 })
                               : services_.decisions->replaceDecisions(imported);
        // A set error code means the decisions were not stored although the settings file already
        // holds the import, so that file has to be put back before leaving.
        if (error) {
            Logger::error("[Configuration] Cannot store the imported decisions: " + error.message());
            try {
                writeSettings(backup);
            } catch (const std::exception& restoreError) {
                // The file keeps the import: memory and the filter host follow the file, and the
                // caller learns that the import half happened.
                Logger::error(std::string("[Configuration] Cannot restore the previous settings: ") + restoreError.what());
                // Runs before the throw, because the caller gets an exception and would not go on
                // to bring memory in line itself.
                resynchroniseFromSettingsFile(settingsPlan);
                throw ConfigurationRestoreError(error, restoreError.what());
            }
            // Reached when the restore succeeded. The exception carries the original error code,
            // so the caller sees why the decisions failed.
            throw std::system_error(error, "Cannot store the remembered decisions");
        }
    }

    // From here on both files are stored. The lists are replaced in memory only now, so a failure
    // above cannot leave memory ahead of the file.
    if (plan.blockList) services_.blockRules->replaceRules(plan.blockList->rules, plan.blockList->isEnabled);
    if (plan.allowList) services_.allowRules->replaceRules(*plan.allowList);
}

// Settings are applied before the policy and import notifications go out, so an observer that
// reads them on arrival finds the new values. A plan with only remembered decisions passes every
// condition by and posts just the final import notification.
std::vector<UnsavedAppSetting> LiveConfigurationTransferStore::finishOnMainThread(const ConfigurationTransferPlan& plan) {
    std::vector<UnsavedAppSetting> unsaved;
    if (plan.blockList) postToFilterHost(n::BlockRuleDataIsUpdatedFromMainApp);
    if (plan.appSettings) unsaved = applyAppSettings(*plan.appSettings);
    // A new Allow List counts as a policy change as well, so either section triggers the
    // announcement, and a plan with both posts it once per centre.
    if (plan.allowList || plan.appSettings) {
        postInProcess(n::ConnectionPolicyDataIsUpdatedFromMainApp);
        postToFilterHost(n::ConnectionPolicyDataIsUpdatedFromMainApp);
    }
    postInProcess(n::ConfigurationDidImportNotification);
    return unsaved;
}

// The caller keeps the returned pointer for as long as the lists must not change; dropping the
// last copy releases both locks. A recursive mutex has to be unlocked by the thread that locked
// it, so that last copy must go on the calling thread.
std::shared_ptr<void> LiveConfigurationTransferStore::holdListChanges() {
    struct Hold {
        std::unique_lock<std::recursive_mutex> block;
        std::unique_lock<std::recursive_mutex> allow;
    };
    // Braced initialisers are evaluated left to right, which fixes the order: Block List first,
    // then Allow List. Swapping them could deadlock against ImportService::addRules, which locks
    // in this same order.
    return std::make_shared<Hold>(Hold{services_.blockRules->lockChanges(), services_.allowRules->lockChanges()});
}

std::vector<UnsavedAppSetting> LiveConfigurationTransferStore::applyAppSettings(const AppSettingsConfiguration& s) {
    auto& config = *services_.appConfig;
    std::vector<UnsavedAppSetting> unsaved;
    // Each write that the preferences file did not take is named; the others go ahead.
    const auto stored = [&](std::string_view setting, auto write) {
        // A fresh error for each write, so one failure's text cannot show up under another
        // setting.
        SettingsFileError error;
        if (!write(&error)) unsaved.push_back({std::string(setting), std::move(error)});
    };
    stored("Time range", [&](SettingsFileError* e) { return config.setSelectedTimeInterval(s.selectedTimeInterval, e); });
    stored("Crash reports", [&](SettingsFileError* e) { return config.setIsUseCrashReport(s.isCrashReportingEnabled, e); });
    stored("Sort alphabetically", [&](SettingsFileError* e) { return config.setIsSortedAlphabetically(s.isSortedAlphabetically, e); });
    stored("Run in background", [&](SettingsFileError* e) { return config.setBackgroundModeEnabled(s.isBackgroundModeEnabled, e); });
    // The login item reports an error code and not a SettingsFileError, so one is put together
    // here to let the caller list both kinds of failure alike.
    if (const auto failure = services_.appUtility->configureLaunchAtLogin(s.isLaunchAtLoginEnabled)) {
        SettingsFileError error;
        error.kind = SettingsFileError::Kind::writeFailed;
        error.description = failure.message();
        error.fileName = "the autostart entry";
        unsaved.push_back({"Launch at login", std::move(error)});
    }
    // The stored wish is written whether or not the autostart entry could be changed.
    stored("Launch at login", [&](SettingsFileError* e) { return config.setLaunchAtLogin(s.isLaunchAtLoginEnabled, e); });
    stored("Hide taskbar entry", [&](SettingsFileError* e) { return config.setHideDockIcon(s.hidesDockIcon, e); });
    stored("Show status in the tray", [&](SettingsFileError* e) { return config.setShowStatusInMenuBar(s.showsStatusInMenuBar, e); });
    stored("Tray graph style", [&](SettingsFileError* e) { return config.setStatusBarDisplayMode(s.statusBarDisplayMode, e); });
    stored("Show arrows in the tray", [&](SettingsFileError* e) { return config.setShowArrowsInMenuBar(s.showsArrowsInMenuBar, e); });
    stored("Map open", [&](SettingsFileError* e) { return config.setMapViewIsOpen(s.isMapViewOpen, e); });
    // These three values are not passed through stored: apply has already written them with the
    // settings file, and only the running policy still needs them.
    if (services_.applyImportedPolicy) services_.applyImportedPolicy(s.connectionHandlingMode, s.allowsApplePrograms, s.allowsDNSTraffic);
    // Posted after the writes and carrying the imported value, so observers get that value even
    // when its preference could not be saved. The display mode notification below carries none.
    postInProcess(n::ShowStatusInMenuBarChangedNotification, s.showsStatusInMenuBar);
    postInProcess(n::StatusBarDisplayModeChangedNotification);
    postInProcess(n::DockIconPreferenceChangedNotification, s.hidesDockIcon);
    return unsaved;
}

// The plan only tells which sections to refresh; the values come from the settings file, because
// after a failed restore that is what the next start would load.
void LiveConfigurationTransferStore::resynchroniseFromSettingsFile(const ConfigurationImportPlan& plan) {
    auto& settings = *services_.settings;
    // A file that cannot be read would give defaults, not what it holds: memory then stays as it is.
    if (!settings.loadBlocklistSettings()) {
        Logger::error("[Configuration] Cannot read the settings file to bring memory in line with it");
        return;
    }
    if (plan.blockList) {
        services_.blockRules->replaceRules(settings.blockRules(), settings.isBlockListEnabled());
        postToFilterHost(n::BlockRuleDataIsUpdatedFromMainApp);
    }
    // No post of its own: the policy notification further down also covers the Allow List.
    if (plan.allowList) services_.allowRules->replaceRules(settings.globalAllowRules());
    if (plan.appSettings && services_.applyImportedPolicy) {
        services_.applyImportedPolicy(settings.connectionHandlingMode(), settings.allowApplePrograms(), settings.allowDNSTraffic());
    }
    if (plan.allowList || plan.appSettings) {
        postInProcess(n::ConnectionPolicyDataIsUpdatedFromMainApp);
        postToFilterHost(n::ConnectionPolicyDataIsUpdatedFromMainApp);
    }
}

ConfigurationTransferService& ConfigurationTransferService::shared() {
    // Built on the first call, and C++ guarantees that this happens once even when threads race.
    // The store's default argument collects the shared services at that same moment.
    static ConfigurationTransferService service(std::make_shared<LiveConfigurationTransferStore>());
    return service;
}

}  // namespace cg
