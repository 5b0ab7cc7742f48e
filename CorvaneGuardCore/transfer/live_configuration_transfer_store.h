#pragma once
// The store behind the transfer service in the app: reads the current setup from the services
// that own it, and writes an import into them in an order that keeps the encrypted settings
// file and the decisions file consistent. The settings file is written first and is the only
// thing put back when the decisions cannot be stored; in-process services, preferences, the
// login item and the verdict's settings change only after both files are written. The files and
// the rule lists may be written off the main thread; preferences, the login item, the verdict's
// settings and the announcements follow on the main thread.

#include <any>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "approval/decision_store.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/notification_center.h"
#include "transfer/configuration_transfer_service.h"

namespace cg {

// The decisions could not be stored and the settings file could not be put back as it was
// either: the imported filtering data stays in the file, and memory and the filter host have
// been brought in line with it. Preferences and the login item were not touched.
class ConfigurationRestoreError : public std::runtime_error {
public:
    ConfigurationRestoreError(std::error_code decisionsError, std::string restoreFailure);
    const std::error_code& decisionsError() const { return decisionsError_; }
    const std::string& restoreFailure() const { return restoreFailure_; }

private:
    std::error_code decisionsError_;
    std::string restoreFailure_;
};

class LiveConfigurationTransferStore final : public ConfigurationTransferStore {
public:
    struct Services {
        AppSettingService* settings = nullptr;
        BlockRuleService* blockRules = nullptr;
        AllowRuleService* allowRules = nullptr;
        InteractiveConnectionDecisionStore* decisions = nullptr;
        AppConfig* appConfig = nullptr;
        // The login item (the autostart entry).
        AppUtilityService* appUtility = nullptr;
        // Sets the verdict's mode and exemptions in memory.
        std::function<void(ConnectionHandlingMode, bool allowApplePrograms, bool allowDNSTraffic)> applyImportedPolicy;
        std::shared_ptr<NotificationCenter> center;
        std::shared_ptr<DistributedNotificationCenter> distributedCenter;
        // Null: settings->applyImportPlan.
        std::function<void(const ConfigurationImportPlan&)> writeImportedSettings;
        // Null: whether the main bundle identifier is the app's.
        std::function<bool()> isMainApp;
    };

    // The process's shared services.
    static Services sharedServices();

    explicit LiveConfigurationTransferStore(Services services = sharedServices());

    // Never fails; decisions are reloaded from their file first.
    ConfigurationTransferState currentState() override;
    // The settings file, the decisions and the rule lists in memory. Throws SettingsWriteError
    // when the settings file cannot be written (nothing changed), std::system_error when the
    // decisions cannot be stored (the settings file restored, nothing else changed), or
    // ConfigurationRestoreError when the restore failed too.
    void apply(const ConfigurationTransferPlan& plan) override;
    // Preferences, the login item, the verdict's settings and the announcements of the import.
    std::vector<UnsavedAppSetting> finishOnMainThread(const ConfigurationTransferPlan& plan) override;
    // The Block List's lock, then the Allow List's, as every import takes them. The decisions are
    // not held: apply adds the imported ones to the list as it then is, so a decision recorded
    // meanwhile neither waits for the import nor is lost.
    std::shared_ptr<void> holdListChanges() override;

private:
    void writeSettings(const ConfigurationImportPlan& plan);
    std::vector<UnsavedAppSetting> applyAppSettings(const AppSettingsConfiguration& settings);
    // After a failed restore: the services take what the settings file now holds.
    void resynchroniseFromSettingsFile(const ConfigurationImportPlan& plan);
    void postInProcess(std::string_view name, std::any object = {});
    void postToFilterHost(std::string_view name);
    bool isMainApp() const;

    Services services_;
};

}  // namespace cg
