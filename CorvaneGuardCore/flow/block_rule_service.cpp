#include "flow/block_rule_service.h"

#include <unordered_set>

#include "flow/rule_list_addition.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/memory.h"

namespace cg {

namespace {

std::string describe(const std::vector<BlockRule>& rules) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& rule : rules) array.push_back(rule.toJSON());
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BlockRuleService& BlockRuleService::shared() {
    static BlockRuleService* instance = new BlockRuleService(AppSettingService::shared(), NotificationCenter::defaultCenter(),
                                                             DistributedNotificationCenter::defaultCenter());
    return *instance;
}

BlockRuleService::BlockRuleService(AppSettingService& settings, std::shared_ptr<NotificationCenter> center,
                                   std::shared_ptr<DistributedNotificationCenter> distributedCenter)
    : settings_(settings), center_(std::move(center)), distributedCenter_(std::move(distributedCenter)) {
    publish({});
    SettingsFileError error;
    if (!loadFromSettings(&error)) {
        Logger::error("BlockRuleService: The settings could not be read: " + error.description);
        if (FileService::isCorvaneGuardNetworkExtensionBundle()) reloadRetry_.scheduleAfterFailure([this] { reloadData(); });
    }
    if (center_) {
        reloadObserver_ = center_->addObserver(notifications::ShouldReloadDataNotification,
                                               [this](const Notification&) { handleShouldReloadDataNotification(); });
    }
    if (distributedCenter_) {
        distributedReloadObserver_ = distributedCenter_->addObserver(notifications::BlockRuleDataIsUpdatedFromMainApp,
                                                                   [this](const Notification&) { handleShouldReloadDataNotification(); });
    }
}

BlockRuleService::~BlockRuleService() {
    reloadObserver_.reset();
    distributedReloadObserver_.reset();
}

void BlockRuleService::publish(std::vector<BlockRule> rules) {
    auto next = std::make_shared<Snapshot>();
    // Built from the rules where the snapshot keeps them: the indexes refer to their texts.
    next->rules = std::move(rules);
    next->indexes = RuleIndexes::build(next->rules);
    const std::size_t count = next->rules.size();
    auto previous = snapshot_.exchange(std::move(next), std::memory_order_acq_rel);
    // A reader still holding the old list frees it later; what is free now goes back at once.
    if (previous && platform::aLargeListWent(previous->rules.size(), count)) {
        previous.reset();
        platform::releaseFreedMemory();
    }
}

bool BlockRuleService::readyToChange(SettingsFileError* errorOut) {
    if (loaded_) return true;
    SettingsFileError error;
    // A damaged file is moved aside by the save, never written over, so the change may start
    // from the defaults in memory; a file unread for a passing reason may still hold the rules.
    if (loadFromSettings(&error) || error.isDamaged()) return true;
    if (errorOut) *errorOut = error;
    return false;
}

bool BlockRuleService::loadFromSettings(SettingsFileError* error) {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    auto loaded = settings_.loadFilteringSettings(error, AppSettingService::Lists::blockRules);
    if (!loaded) return false;
    publish(std::move(loaded->blockRules));
    isBlockListEnabled_.store(loaded->isBlockListEnabled, std::memory_order_release);
    loaded_ = true;
    return true;
}

bool BlockRuleService::setIsBlockListEnabled(bool enabled) {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    if (!readyToChange()) return false;
    if (!write(snapshot()->rules, enabled)) return false;
    isBlockListEnabled_.store(enabled, std::memory_order_release);
    return true;
}

bool BlockRuleService::addRule(const BlockRule& rule) { return addRules({rule}); }

bool BlockRuleService::addRules(const std::vector<BlockRule>& rules) {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    if (!readyToChange()) return false;
    const auto current = snapshot();
    // Duplicates, and "Block Until Quit" rules a permanent one makes permanent, are found by
    // target hash: a set of every target would copy each rule's texts, a second per add to a
    // list of 350,000.
    std::vector<BlockRule> added = rules;
    RuleListAddition<BlockRule> addition(current->rules, added);
    if (!addition.changesList()) return true;
    return saveAndPublish(addition.take(std::move(added)));
}

bool BlockRuleService::deleteRules(const std::unordered_set<UUID>& ids) {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    if (!readyToChange()) return false;
    std::vector<BlockRule> remaining = snapshot()->rules;
    std::erase_if(remaining, [&](const BlockRule& rule) { return ids.count(rule.id) != 0; });
    return saveAndPublish(std::move(remaining));
}

bool BlockRuleService::save() {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    return write(snapshot()->rules, isBlockListEnabled());
}

bool BlockRuleService::saveAndPublish(std::vector<BlockRule> rules) {
    // The filter host goes by the file: a list the file did not take must not be the one in
    // memory, or the app would show a change that is not in effect.
    if (!write(rules, isBlockListEnabled())) return false;
    publish(std::move(rules));
    return true;
}

bool BlockRuleService::write(const std::vector<BlockRule>& rules, bool enabled) {
    // Switch and rules in one update of the file, so neither is saved without the other.
    const std::vector<std::reference_wrapper<const BlockRule>> references(rules.begin(), rules.end());
    RuleListsUpdate update;
    update.isBlockListEnabled = enabled;
    update.blockRules = &references;
    return settings_.setRuleLists(update);
}

void BlockRuleService::replaceRules(std::vector<BlockRule> rules, bool isBlockListEnabled) {
    {
        std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
        publish(std::move(rules));
        isBlockListEnabled_.store(isBlockListEnabled, std::memory_order_release);
        loaded_ = true;  // the import wrote exactly these
    }
    if (center_) center_->postMainThread(notifications::BlockRulesDidChangeNotification);
}

std::optional<BlockRuleMatch> BlockRuleService::Snapshot::matchingAppScopedRule(const Flow* flow, const Process* process) const {
    if (!flow || !process || indexes.appScopedDomains.empty()) return std::nullopt;
    if (auto value = indexes.appScopedDomains.matchingDomain(*flow, *process)) {
        return BlockRuleMatch{BlockRuleMatchScope::domain, std::move(*value)};
    }
    return std::nullopt;
}

std::optional<BlockRuleMatch> BlockRuleService::Snapshot::matchingRule(const Flow* flow, const Process* process) const {
    if (auto scoped = matchingAppScopedRule(flow, process)) return scoped;
    return matchingGlobalRule(flow, process);
}

std::optional<BlockRuleMatch> BlockRuleService::Snapshot::matchingGlobalRule(const Flow* flow, const Process* process) const {
    if (flow) {
        if (auto value = indexes.matchingDestination(*flow)) return BlockRuleMatch{BlockRuleMatchScope::domain, std::move(*value)};
    }
    if (process) {
        if (auto value = indexes.matchingApplication(*process)) {
            return BlockRuleMatch{BlockRuleMatchScope::application, std::move(*value)};
        }
    }
    return std::nullopt;
}

std::optional<BlockRuleMatch> BlockRuleService::matchingAppScopedRule(const Flow* flow, const Process* process) const {
    if (!isBlockListEnabled() || !flow || !process) return std::nullopt;
    return snapshot()->matchingAppScopedRule(flow, process);
}

std::optional<BlockRuleMatch> BlockRuleService::matchingRule(const Flow* flow, const Process* process) const {
    if (!isBlockListEnabled()) return std::nullopt;
    return snapshot()->matchingRule(flow, process);
}

void BlockRuleService::handleShouldReloadDataNotification() { reloadData(); }

void BlockRuleService::reloadData() {
    if (!FileService::isCorvaneGuardNetworkExtensionBundle()) return;
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    SettingsFileError error;
    if (!loadFromSettings(&error)) {
        // Never fall back to the defaults: that would switch the Block List off until the next change.
        NELogger::error("BlockRuleService: The settings could not be read (" + error.description + "); keeping the " +
                        std::to_string(snapshot()->rules.size()) + " rules in effect and trying again");
        reloadRetry_.scheduleAfterFailure([this] { reloadData(); });
        return;
    }
    reloadRetry_.succeeded();
    const bool enabled = isBlockListEnabled();
    NELogger::debug([&] {
        return "✅ BlockRuleService: Loaded new data: blockRules = " + describe(snapshot()->rules) +
               ", isBlockListEnabled = " + (enabled ? "true" : "false");
    });
}

}  // namespace cg
