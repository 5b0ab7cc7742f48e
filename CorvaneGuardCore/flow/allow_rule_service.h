#pragma once
// The user's Allow List: the rules and the lookup indexes built from them. It has no switch: its
// rules always apply. Lookups read an immutable snapshot; a change swaps in a new one whole.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "flow/app_setting_service.h"
#include "flow/flow.h"
#include "flow/process.h"
#include "flow/rule_indexes.h"
#include "flow/rules.h"
#include "flow/uuid.h"
#include "foundation/notification_center.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/settings_read_retry.h"
#include "platform/bus.h"

namespace cg {

class AllowRuleService {
public:
    struct Snapshot {
        std::vector<AllowRule> rules;
        RuleIndexes indexes;

        // The service's questions, against these rules.
        std::optional<std::string> matchingAppScopedValue(const Flow* flow, const Process* process) const;
        bool isAllowedByGlobalRule(const Flow* flow, const Process* process) const;
        bool isDestinationAllowed(const Flow* flow) const;
        bool isAllowed(const Flow* flow, const Process* process) const;
    };

    static AllowRuleService& shared();

    AllowRuleService(AppSettingService& settings, std::shared_ptr<NotificationCenter> center,
                     std::shared_ptr<DistributedNotificationCenter> distributedCenter);
    ~AllowRuleService();
    AllowRuleService(const AllowRuleService&) = delete;
    AllowRuleService& operator=(const AllowRuleService&) = delete;

    std::vector<AllowRule> allowRules() const { return snapshot()->rules; }
    // The rules and indexes as of the last rebuild (the verdict reads the path sets from it).
    std::shared_ptr<const Snapshot> snapshot() const { return snapshot_.load(std::memory_order_acquire); }

    // Each answers false, changing nothing, when the settings file could not be written. While
    // the list in memory did not come from a readable file, a mutation first reads it again and
    // fails, changing nothing, when it still cannot for a passing reason (a damaged file is moved
    // aside by the save, so the change goes ahead).
    bool addRule(const AllowRule& rule);
    // Adds the rules whose target is new, in front, in the given order.
    bool addRules(const std::vector<AllowRule>& rules);
    // The same, the new rules moved into the list instead of copied.
    bool addRules(std::vector<AllowRule>&& rules);
    bool deleteRules(const std::unordered_set<UUID>& ids);
    // Writes the list into the settings, then posts AllowRulesDidChangeNotification.
    bool save();
    // Replaces the list without saving (the configuration import has written it).
    void replaceRules(std::vector<AllowRule> rules);

    // App-scoped rules first (with both a flow and a process), then the global rules.
    bool isAllowed(const Flow* flow, const Process* process) const;
    bool isAllowedByAppScopedRule(const Flow* flow, const Process* process) const {
        return matchingAppScopedValue(flow, process).has_value();
    }
    // The host name or IP for an exact hit, the rule's domain text for a pattern hit.
    std::optional<std::string> matchingAppScopedValue(const Flow* flow, const Process* process) const;
    // Destination, then executable path, then app path, among rules without an app scope.
    bool isAllowedByGlobalRule(const Flow* flow, const Process* process) const;
    // Domain and IP rules without an app scope.
    bool isDestinationAllowed(const Flow* flow) const;
    // Every rule that matches, evaluated rule by rule.
    std::unordered_set<UUID> matchingRuleIDs(const Flow* flow, const Process* process) const;

    // Before a mutation, also an import's: the list in memory may be changed and saved. False,
    // with the read's reason in error, while the stored list could not be read for a passing reason.
    bool readyToChange(SettingsFileError* error = nullptr);

    // Holds off every other change to the list, and reloads, while an import merges, saves and
    // publishes a list of its own making.
    std::unique_lock<std::recursive_mutex> lockChanges() { return std::unique_lock<std::recursive_mutex>(mutationMutex_); }

    void handleShouldReloadDataNotification();
    // Re-reads the rules from the settings; only in the filter host. When the file cannot be
    // read, the rules in effect stay and the read is tried again later.
    void reloadData();

private:
    void publish(std::vector<AllowRule> rules);
    // The rules from the settings into memory; false, memory untouched, when unreadable.
    bool loadFromSettings(SettingsFileError* error = nullptr);
    // Writes the list into the settings, then makes it the list in memory and posts
    // AllowRulesDidChangeNotification; false, memory untouched, when the file was not written.
    bool saveAndPublish(std::vector<AllowRule> rules);
    bool write(const std::vector<AllowRule>& rules);

    AppSettingService& settings_;
    std::shared_ptr<NotificationCenter> center_;
    std::shared_ptr<DistributedNotificationCenter> distributedCenter_;
    std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
    // The list in memory came from a readable (or absent) settings file.
    std::atomic<bool> loaded_{false};
    SettingsReadRetry reloadRetry_;
    // Orders mutations, saves and reloads (recursive: a save posts on the calling thread, whose
    // observers may change the list again). Lookups never take it.
    std::recursive_mutex mutationMutex_;
    ObserverToken reloadObserver_;
    platform::BusSubscription distributedReloadObserver_;
};

}  // namespace cg
