/*
 * Keeps a main-thread copy of the block rules, the switch and the handling mode, and turns user
 * actions into service calls. A change writes to the service first, then reads the result back,
 * emits the Qt signal and posts a notification. That notification also returns to the instance
 * that sent it, whose observer reloads once more. The rule list is replaced as a whole, never
 * edited in place, so a reference from blockRules() must not be used after a change.
 */
#include "viewmodels/block_list_view_model.h"

#include <QPointer>

#include <algorithm>

#include "foundation/main_thread.h"
#include "foundation/notification_names.h"
#include "viewmodels/allow_list_view_model.h"

namespace brenvik::viewmodels {

BlockListViewModel::BlockListViewModel(RuleServices services, QObject* parent) : BlockListViewModel(services, {}, parent) {
    readRules();
}

void BlockListViewModel::readRules() {
    // The service's snapshot never changes once taken; the list is shared with it, not copied.
    auto snapshot = services_.blockRules->snapshot();
    // The pointer aims at the rules inside the snapshot but owns the whole snapshot, which keeps
    // the vector alive once the local variable is gone.
    blockRules_ = std::shared_ptr<const std::vector<cg::BlockRule>>(snapshot, &snapshot->rules);
}

// The given rules stand until the first reload or change, which replaces them with the service's
// own.
BlockListViewModel::BlockListViewModel(RuleServices services, std::vector<cg::BlockRule> initialRules, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      blockRules_(std::make_shared<const std::vector<cg::BlockRule>>(std::move(initialRules))) {
    isBlockListEnabled_ = services_.settings->isBlockListEnabled();
    connectionHandlingMode_ = services_.policy->mode();
    // A block passed to runOnMainThread may run after this object is gone, so it tests the weak
    // pointer there, just before use.
    QPointer<BlockListViewModel> weak(this);
    notificationObservers_.push_back(
        services_.center->addObserver(cg::notifications::ConnectionPolicyDataIsUpdatedFromMainApp, [weak](const cg::Notification&) {
            cg::runOnMainThread([weak] {
                if (!weak) return;
                weak->connectionHandlingMode_ = weak->services_.policy->mode();
                emit weak->connectionHandlingModeChanged();
            });
        }));
    notificationObservers_.push_back(services_.center->addObserver(cg::notifications::BlockRulesDidChangeNotification, [weak](const cg::Notification&) {
        cg::runOnMainThread([weak] {
            if (weak) weak->reload();
        });
    }));
}

void BlockListViewModel::setRuleIDsToReveal(std::set<cg::UUID> ids) {
    ruleIDsToReveal_ = std::move(ids);
    emit ruleIDsToRevealChanged();
}

void BlockListViewModel::post() { services_.center->postMainThread(cg::notifications::BlockRulesDidChangeNotification); }

void BlockListViewModel::reload() {
    readRules();
    emit blockRulesChanged();
    isBlockListEnabled_ = services_.blockRules->isBlockListEnabled();
    emit isBlockListEnabledChanged();
}

bool BlockListViewModel::addRules(const std::vector<cg::BlockRule>& rules) {
    const bool saved = services_.blockRules->addRules(rules);
    readRules();
    // The switch is written only if the rules were saved and the list is off. In that case two
    // notifications go out, one from setBlockListEnabled and one from below.
    emit blockRulesChanged();
    // Rules the file did not take are not in effect, and the switch is left as it is.
    const bool enabled = saved && (isBlockListEnabled_ || setBlockListEnabled(true));
    post();
    return enabled;
}

bool BlockListViewModel::deleteRules(const std::unordered_set<cg::UUID>& ids) {
    const bool saved = services_.blockRules->deleteRules(ids);
    readRules();
    emit blockRulesChanged();
    post();
    return saved;
}

bool BlockListViewModel::setBlockListEnabled(bool enabled) {
    const bool saved = services_.blockRules->setIsBlockListEnabled(enabled);
    // Reading the value back, rather than copying the argument, keeps the field at what the
    // service holds when the write fails.
    isBlockListEnabled_ = services_.blockRules->isBlockListEnabled();
    emit isBlockListEnabledChanged();
    post();
    return saved;
}

// Ids are gathered before anything is deleted, because deleteRules replaces the list being walked.
// With no matching rule the answer is true and the process keeps its blocked flag.
bool BlockListViewModel::unblockProcess(cg::Process& process) {
    const auto executable = process.blockRuleExecutablePath();
    std::unordered_set<cg::UUID> ids;
    for (const auto& rule : blockRules()) {
        if (rule.domain) continue;
        // Either path is enough for a match. Empty app paths are excluded, since two of them would
        // compare equal and tie unrelated apps together.
        const bool byExecutable = rule.executablePath() && *rule.executablePath() == executable;
        const bool byApp = rule.appPath() && process.appPath() && !rule.appPath()->empty() && !process.appPath()->empty() &&
                           *rule.appPath() == *process.appPath();
        if (byExecutable || byApp) ids.insert(rule.id);
    }
    if (ids.empty()) return true;
    if (!deleteRules(ids)) return false;
    process.setIsBlocked(false);
    return true;
}

// Without a process only domain rules with no app scope count; with one, only those whose scope
// matches it. The domain must equal the flow's target after normalization, so this is no suffix
// match.
std::vector<cg::UUID> BlockListViewModel::ruleIDsMatchingFlow(const cg::Flow& flow, const cg::Process* process) const {
    const std::string& target = ruleTargetOf(flow);
    std::vector<cg::UUID> ids;
    for (const auto& rule : blockRules()) {
        if (rule.executablePath() || !rule.domain) continue;
        if (!process) {
            if (rule.appScope()) continue;
        } else if (!rule.appScope() || !rule.appScope()->matches(*process)) {
            continue;
        }
        if (cg::RuleDomainNormalizer::normalized(*rule.domain) == target) ids.push_back(rule.id);
    }
    return ids;
}

RuleBlockStatus BlockListViewModel::blockStatus(const cg::Flow* flow, const cg::Process* process) const {
    using D = cg::ConnectionPolicyDecision;
    const D decision = services_.policy->cachedDecision(flow, process);
    // This test comes first, so a subscribed list outranks a matching allow rule even in Block All
    // mode.
    if (decision == D::blockedBySubscribedBlocklist) return RuleBlockStatus::blockedWithoutRule;
    if (connectionHandlingMode_ == cg::ConnectionHandlingMode::blockAll) {
        if (!services_.allowRules->matchingRuleIDs(flow, process).empty()) return RuleBlockStatus::allowedByRule;
        switch (decision) {
            case D::allowed: return RuleBlockStatus::notBlocked;
            case D::blockedByBlockList: return RuleBlockStatus::blockedByRule;
            default: return RuleBlockStatus::blockedWithoutRule;
        }
    }
    if (decision == D::blockedByBlockList || decision == D::blockedByBlockAll) return RuleBlockStatus::blockedByRule;
    return RuleBlockStatus::notBlocked;
}

// Picks the rule to select after a deletion: the one now at the index of the first deleted rule.
// From A B C D, deleting B and C gives index 1, now D; deleting D gives index 3, clamped to 2,
// which is C.
std::optional<cg::UUID> BlockListViewModel::deleteRulesReturningNext(const std::set<cg::UUID>& ids) {
    std::size_t anchor = 0;
    const auto& rules = blockRules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (ids.count(rules[i].id)) {
            anchor = i;
            break;
        }
    }
    deleteRules(std::unordered_set<cg::UUID>(ids.begin(), ids.end()));
    // The list has to be fetched again, as deleteRules swapped out the one behind the earlier
    // reference. The empty test below also keeps size() - 1 from wrapping around.
    const auto& after = blockRules();
    if (after.empty()) return std::nullopt;
    return after[std::min(anchor, after.size() - 1)].id;
}

}  // namespace brenvik::viewmodels
