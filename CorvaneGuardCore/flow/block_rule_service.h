#pragma once
// The user's Block List: the rules, the Block List switch, and the lookup indexes built from the
// rules. Lookups run on the filter host's flow threads against an immutable snapshot of the rules
// and their indexes; a change builds a new snapshot and swaps it in whole.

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

enum class BlockRuleMatchScope { domain, application };

struct BlockRuleMatch {
    BlockRuleMatchScope scope;
    // The flow's host name or IP for an exact hit, the rule's domain text for a pattern hit, the
    // process's executable key or app path for an application hit.
    std::string matchedValue;

    bool operator==(const BlockRuleMatch&) const = default;
};

class BlockRuleService {
public:
    struct Snapshot {
        std::vector<BlockRule> rules;
        RuleIndexes indexes;

        // The service's questions against these rules, whatever the switch.
        std::optional<BlockRuleMatch> matchingRule(const Flow* flow, const Process* process) const;
        std::optional<BlockRuleMatch> matchingAppScopedRule(const Flow* flow, const Process* process) const;
        // Destination, then program, among rules without an app scope.
        std::optional<BlockRuleMatch> matchingGlobalRule(const Flow* flow, const Process* process) const;
    };

    static BlockRuleService& shared();

    // Loads the rules and the switch from the settings and starts observing reload requests.
    BlockRuleService(AppSettingService& settings, std::shared_ptr<NotificationCenter> center,
                     std::shared_ptr<DistributedNotificationCenter> distributedCenter);
    ~BlockRuleService();
    BlockRuleService(const BlockRuleService&) = delete;
    BlockRuleService& operator=(const BlockRuleService&) = delete;

    bool isBlockListEnabled() const { return isBlockListEnabled_.load(std::memory_order_acquire); }
    std::vector<BlockRule> blockRules() const { return snapshot()->rules; }
    // The rules and indexes as of the last rebuild; never changes once taken.
    std::shared_ptr<const Snapshot> snapshot() const { return snapshot_.load(std::memory_order_acquire); }

    // The mutations save first and change memory only once the file took the change. Each
    // answers false, changing nothing, when the settings file could not be written. While the
    // list in memory did not come from a readable file, a mutation first reads it again and
    // fails, changing nothing, when it still cannot for a passing reason: saving would write over
    // the rules it could not read. A damaged file is moved aside by the save, so the change goes
    // ahead.
    bool setIsBlockListEnabled(bool enabled);
    bool addRule(const BlockRule& rule);
    // Adds the rules whose target is new, in front, in the given order; makes "Block Until Quit"
    // rules permanent when the same target is added without a quit time.
    bool addRules(const std::vector<BlockRule>& rules);
    // Saves also when no id matched.
    bool deleteRules(const std::unordered_set<UUID>& ids);
    // Writes the switch and the rules into the settings, in one update of the file.
    bool save();
    // Replaces list and switch without saving (the configuration import has written them).
    void replaceRules(std::vector<BlockRule> rules, bool isBlockListEnabled);

    std::optional<BlockRuleMatch> matchingRule(const Flow* flow, const Process* process) const;
    std::optional<BlockRuleMatch> matchingAppScopedRule(const Flow* flow, const Process* process) const;
    bool isBlocked(const Flow* flow, const Process* process) const { return matchingRule(flow, process).has_value(); }

    // Before a mutation, also an import's: the list in memory may be changed and saved. False,
    // with the read's reason in error, while the stored list could not be read for a passing reason.
    bool readyToChange(SettingsFileError* error = nullptr);

    // Holds off every other change to the list, and reloads, while an import merges, saves and
    // publishes a list of its own making.
    std::unique_lock<std::recursive_mutex> lockChanges() { return std::unique_lock<std::recursive_mutex>(mutationMutex_); }

    void handleShouldReloadDataNotification();
    // Re-reads rules and switch from the settings; only in the filter host. When the file cannot
    // be read, the rules in effect stay and the read is tried again later.
    void reloadData();

private:
    void publish(std::vector<BlockRule> rules);
    // Saves rules with the switch in memory, then makes them the list in memory; false, memory
    // untouched, when the file was not written.
    bool saveAndPublish(std::vector<BlockRule> rules);
    bool write(const std::vector<BlockRule>& rules, bool enabled);
    // Rules and switch from the settings into memory; false, memory untouched, when unreadable.
    bool loadFromSettings(SettingsFileError* error = nullptr);

    AppSettingService& settings_;
    std::shared_ptr<NotificationCenter> center_;
    std::shared_ptr<DistributedNotificationCenter> distributedCenter_;
    std::atomic<bool> isBlockListEnabled_{false};
    std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
    // The list in memory came from a readable (or absent) settings file.
    std::atomic<bool> loaded_{false};
    SettingsReadRetry reloadRetry_;
    // Orders mutations, saves and reloads; recursive because a save posts on the calling (main)
    // thread, whose observers may change the list again. Lookups never take it.
    std::recursive_mutex mutationMutex_;
    ObserverToken reloadObserver_;
    platform::BusSubscription distributedReloadObserver_;
};

}  // namespace cg
