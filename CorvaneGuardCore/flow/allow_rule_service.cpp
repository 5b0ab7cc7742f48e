#include "flow/allow_rule_service.h"

#include "flow/rule_list_addition.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/memory.h"

namespace cg {

namespace {

std::string describe(const std::vector<AllowRule>& rules) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& rule : rules) array.push_back(rule.toJSON());
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The domain test of matchingRuleIDs: the rule's domain in normal form against the flow's host
// name and IP (and the IPv4 inside an IPv4-mapped IP), exactly or as a pattern.
bool domainMatches(std::string_view domain, const Flow& flow) {
    const std::string normal = RuleDomainNormalizer::normalized(domain);
    const auto& hostname = flow.hostname();
    const auto v4 = mappedIPv4Address(flow.ip());
    if ((hostname && *hostname == normal) || flow.ip() == normal || (v4 && *v4 == normal)) return true;
    if (!WildcardRegex::isWildcard(normal)) return false;
    const auto regex = WildcardRegex::create(normal, true);
    if (!regex) return false;
    return (hostname && regex->isMatch(*hostname)) || regex->isMatch(flow.ip()) || (v4 && regex->isMatch(*v4));
}

bool pathMatches(const AllowRule& rule, const Process& process) {
    if (rule.executablePath() && !rule.executablePath()->empty() && *rule.executablePath() == process.blockRuleExecutablePath()) {
        return true;
    }
    const auto& appPath = process.appPath();
    return rule.appPath() && !rule.appPath()->empty() && appPath && !appPath->empty() && *rule.appPath() == *appPath;
}

}  // namespace

AllowRuleService& AllowRuleService::shared() {
    static AllowRuleService* instance = new AllowRuleService(AppSettingService::shared(), NotificationCenter::defaultCenter(),
                                                             DistributedNotificationCenter::defaultCenter());
    return *instance;
}

AllowRuleService::AllowRuleService(AppSettingService& settings, std::shared_ptr<NotificationCenter> center,
                                   std::shared_ptr<DistributedNotificationCenter> distributedCenter)
    : settings_(settings), center_(std::move(center)), distributedCenter_(std::move(distributedCenter)) {
    publish({});
    SettingsFileError error;
    if (!loadFromSettings(&error)) {
        Logger::error("AllowRuleService: The settings could not be read: " + error.description);
        if (FileService::isCorvaneGuardNetworkExtensionBundle()) reloadRetry_.scheduleAfterFailure([this] { reloadData(); });
    }
    if (center_) {
        reloadObserver_ = center_->addObserver(notifications::ShouldReloadDataNotification,
                                               [this](const Notification&) { handleShouldReloadDataNotification(); });
    }
    if (distributedCenter_) {
        distributedReloadObserver_ = distributedCenter_->addObserver(notifications::ConnectionPolicyDataIsUpdatedFromMainApp,
                                                                   [this](const Notification&) { handleShouldReloadDataNotification(); });
    }
}

AllowRuleService::~AllowRuleService() {
    reloadObserver_.reset();
    distributedReloadObserver_.reset();
}

void AllowRuleService::publish(std::vector<AllowRule> rules) {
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

bool AllowRuleService::readyToChange(SettingsFileError* errorOut) {
    if (loaded_) return true;
    SettingsFileError error;
    // A damaged file is moved aside by the save, never written over, so the change may start
    // from the defaults in memory; a file unread for a passing reason may still hold the rules.
    if (loadFromSettings(&error) || error.isDamaged()) return true;
    if (errorOut) *errorOut = error;
    return false;
}

bool AllowRuleService::loadFromSettings(SettingsFileError* error) {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    auto loaded = settings_.loadFilteringSettings(error, AppSettingService::Lists::globalAllowRules);
    if (!loaded) return false;
    publish(std::move(loaded->globalAllowRules));
    loaded_ = true;
    return true;
}

bool AllowRuleService::addRule(const AllowRule& rule) { return addRules({rule}); }

bool AllowRuleService::addRules(const std::vector<AllowRule>& rules) {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    if (!readyToChange()) return false;
    const auto current = snapshot();
    // Duplicates are found by target hash: a set of every target would copy each rule's texts.
    const RuleListAddition<AllowRule> addition(current->rules, rules);
    if (!addition.changesList()) return true;
    std::vector<AllowRule> next;
    next.reserve(addition.rules().size());
    for (const AllowRule& rule : addition.rules()) next.push_back(rule);
    return saveAndPublish(std::move(next));
}

bool AllowRuleService::addRules(std::vector<AllowRule>&& rules) {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    if (!readyToChange()) return false;
    const auto current = snapshot();
    RuleListAddition<AllowRule> addition(current->rules, rules);
    if (!addition.changesList()) return true;
    // The new rules are moved into the list: a file of a million names is never held twice.
    return saveAndPublish(addition.take(std::move(rules)));
}

bool AllowRuleService::saveAndPublish(std::vector<AllowRule> rules) {
    // Written before the indexes are built, so the stored form and the indexes of a large list
    // are never in memory together. A list the file did not take is not the one in memory: the
    // filter host goes by the file, and the app must not show a change that is not in effect.
    if (!write(rules)) return false;
    publish(std::move(rules));
    if (center_) center_->postMainThread(notifications::AllowRulesDidChangeNotification);
    return true;
}

bool AllowRuleService::write(const std::vector<AllowRule>& rules) {
    // Encoded element by element as it is written: the list is never built again as JSON
    // values, nor copied into the change announcement.
    const std::vector<std::reference_wrapper<const AllowRule>> references(rules.begin(), rules.end());
    RuleListsUpdate update;
    update.allowRules = &references;
    return settings_.setRuleLists(update);
}

bool AllowRuleService::deleteRules(const std::unordered_set<UUID>& ids) {
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    if (!readyToChange()) return false;
    std::vector<AllowRule> remaining = snapshot()->rules;
    std::erase_if(remaining, [&](const AllowRule& rule) { return ids.count(rule.id) != 0; });
    return saveAndPublish(std::move(remaining));
}

bool AllowRuleService::save() {
    bool saved;
    {
        std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
        saved = write(snapshot()->rules);
    }
    // The list in memory did change, so its observers hear of it whether or not the file was written.
    if (center_) center_->postMainThread(notifications::AllowRulesDidChangeNotification);
    return saved;
}

void AllowRuleService::replaceRules(std::vector<AllowRule> rules) {
    {
        std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
        publish(std::move(rules));
        loaded_ = true;  // the import wrote exactly these
    }
    if (center_) center_->postMainThread(notifications::AllowRulesDidChangeNotification);
}

std::optional<std::string> AllowRuleService::Snapshot::matchingAppScopedValue(const Flow* flow, const Process* process) const {
    if (!flow || !process || indexes.appScopedDomains.empty()) return std::nullopt;
    return indexes.appScopedDomains.matchingDomain(*flow, *process);
}

bool AllowRuleService::Snapshot::isDestinationAllowed(const Flow* flow) const {
    return flow && indexes.matchingDestination(*flow).has_value();
}

bool AllowRuleService::Snapshot::isAllowedByGlobalRule(const Flow* flow, const Process* process) const {
    if (flow && indexes.matchingDestination(*flow)) return true;
    if (!process) return false;
    return indexes.matchingApplication(*process).has_value();
}

bool AllowRuleService::Snapshot::isAllowed(const Flow* flow, const Process* process) const {
    if (flow && process && matchingAppScopedValue(flow, process)) return true;
    return isAllowedByGlobalRule(flow, process);
}

std::optional<std::string> AllowRuleService::matchingAppScopedValue(const Flow* flow, const Process* process) const {
    if (!flow || !process) return std::nullopt;
    return snapshot()->matchingAppScopedValue(flow, process);
}

bool AllowRuleService::isDestinationAllowed(const Flow* flow) const {
    if (!flow) return false;
    return snapshot()->isDestinationAllowed(flow);
}

bool AllowRuleService::isAllowedByGlobalRule(const Flow* flow, const Process* process) const {
    return snapshot()->isAllowedByGlobalRule(flow, process);
}

bool AllowRuleService::isAllowed(const Flow* flow, const Process* process) const { return snapshot()->isAllowed(flow, process); }

std::unordered_set<UUID> AllowRuleService::matchingRuleIDs(const Flow* flow, const Process* process) const {
    const auto current = snapshot();
    std::unordered_set<UUID> ids;
    for (const auto& rule : current->rules) {
        bool matched = false;
        if (rule.domain && rule.appScope()) {
            matched = flow && process && rule.appScope()->matches(*process) && domainMatches(*rule.domain, *flow);
        } else {
            if (rule.domain && flow) matched = domainMatches(*rule.domain, *flow);
            if (!matched && process) matched = pathMatches(rule, *process);
        }
        if (matched) ids.insert(rule.id);
    }
    return ids;
}

void AllowRuleService::handleShouldReloadDataNotification() { reloadData(); }

void AllowRuleService::reloadData() {
    if (!FileService::isCorvaneGuardNetworkExtensionBundle()) return;
    std::lock_guard<std::recursive_mutex> guard(mutationMutex_);
    SettingsFileError error;
    if (!loadFromSettings(&error)) {
        NELogger::error("AllowRuleService: The settings could not be read (" + error.description + "); keeping the " +
                        std::to_string(snapshot()->rules.size()) + " rules in effect and trying again");
        reloadRetry_.scheduleAfterFailure([this] { reloadData(); });
        return;
    }
    reloadRetry_.succeeded();
    NELogger::debug([&] { return "✅ AllowRuleService: Loaded new data: allowRules = " + describe(snapshot()->rules); });
}

}  // namespace cg
