/*
 * Keeps a shared read-only list of allow rules and replaces it whole on a reload or an assignment.
 * Edits go to the service first, then reload swaps the list and emits the signal, and only after
 * that are blocked marks set, if the save succeeded. Notifications from the center end in the same
 * reload, moved to the main thread.
 */
#include "viewmodels/allow_list_view_model.h"

#include <QPointer>

#include <algorithm>
#include <unordered_set>

#include "foundation/main_thread.h"
#include "foundation/notification_names.h"

namespace brenvik::viewmodels {

const std::string& ruleTargetOf(const cg::Flow& flow) { return flow.hostname() ? *flow.hostname() : flow.ip(); }

AllowListViewModel::AllowListViewModel(RuleServices services, QObject* parent) : AllowListViewModel(services, {}, parent) {
    // The delegated constructor has already registered the observers, so a change announced after
    // this read still leads to a reload. The pointer shares ownership of the snapshot but points
    // at its rules, so nothing is copied.
    auto snapshot = services_.allowRules->snapshot();
    allowRules_ = std::shared_ptr<const std::vector<cg::AllowRule>>(snapshot, &snapshot->rules);
}

AllowListViewModel::AllowListViewModel(RuleServices services, std::vector<cg::AllowRule> initialRules, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      allowRules_(std::make_shared<const std::vector<cg::AllowRule>>(std::move(initialRules))) {
    // The work may run after this object is gone, so the guard is tested on the main thread, right
    // before the call.
    QPointer<AllowListViewModel> weak(this);
    auto reloadOnMain = [weak](const cg::Notification&) {
        cg::runOnMainThread([weak] {
            if (weak) weak->reload();
        });
    };
    notificationObservers_.push_back(services_.center->addObserver(cg::notifications::AllowRulesDidChangeNotification, reloadOnMain));
    notificationObservers_.push_back(services_.center->addObserver(cg::notifications::ConnectionPolicyDataIsUpdatedFromMainApp, reloadOnMain));
}

void AllowListViewModel::setAllowRules(std::vector<cg::AllowRule> rules) {
    allowRules_ = std::make_shared<const std::vector<cg::AllowRule>>(std::move(rules));
    emit allowRulesChanged();
}

void AllowListViewModel::reload() {
    // Shared with the service's snapshot, which never changes once taken.
    auto snapshot = services_.allowRules->snapshot();
    allowRules_ = std::shared_ptr<const std::vector<cg::AllowRule>>(snapshot, &snapshot->rules);
    emit allowRulesChanged();
}

bool AllowListViewModel::allowProcess(cg::Process& process) {
    const bool saved = services_.allowRules->addRule(cg::AllowRule(process));
    reload();
    if (saved) process.setIsBlocked(false);
    return saved;
}

bool AllowListViewModel::disallowProcess(cg::Process& process) {
    const auto ids = services_.allowRules->matchingRuleIDs(nullptr, &process);
    // With no rule to delete, this reports success and leaves the mark and the list alone.
    if (ids.empty()) return true;
    const bool saved = services_.allowRules->deleteRules(ids);
    reload();
    // Where the filter host applies none of this user's rules the app still passes.
    if (saved) process.setIsBlocked(services_.marksBlocked());
    return saved;
}

bool AllowListViewModel::allowFlow(cg::Flow& flow, const cg::Process* process) {
    const bool saved = services_.allowRules->addRule(cg::AllowRule(flow, process));
    reload();
    if (saved) flow.setIsBlocked(false);
    return saved;
}

bool AllowListViewModel::removeRulesMatchingFlow(const cg::Flow& flow, const cg::Process* process) {
    const auto ids = ruleIDsMatchingFlow(flow, process);
    if (ids.empty()) return true;
    const bool saved = services_.allowRules->deleteRules(std::unordered_set<cg::UUID>(ids.begin(), ids.end()));
    reload();
    return saved;
}

std::vector<cg::UUID> AllowListViewModel::ruleIDsMatchingFlow(const cg::Flow& flow, const cg::Process* process) const {
    const std::string& target = ruleTargetOf(flow);
    std::vector<cg::UUID> ids;
    // A query for one app skips the rules for every app, so removing that app's rules leaves a
    // shared rule for the same host in place.
    for (const auto& rule : allowRules()) {
        if (!rule.domain) continue;
        if (!process) {
            if (rule.appScope()) continue;
        } else if (!rule.appScope() || !rule.appScope()->matches(*process)) {
            continue;
        }
        if (cg::RuleDomainNormalizer::normalized(*rule.domain) == target) ids.push_back(rule.id);
    }
    return ids;
}

std::optional<cg::UUID> AllowListViewModel::deleteRulesReturningNext(const std::set<cg::UUID>& ids) {
    std::size_t anchor = 0;
    const auto& rules = allowRules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (ids.count(rules[i].id)) {
            anchor = i;
            break;
        }
    }
    services_.allowRules->deleteRules(std::unordered_set<cg::UUID>(ids.begin(), ids.end()));
    reload();
    // Fetched again because reload has replaced the list that rules refers to. From A B C D,
    // deleting B and D gives anchor 1 and selects C; deleting only D gives min(3, 2) = 2, again C.
    const auto& after = allowRules();
    if (after.empty()) return std::nullopt;
    return after[std::min(anchor, after.size() - 1)].id;
}

}  // namespace brenvik::viewmodels
