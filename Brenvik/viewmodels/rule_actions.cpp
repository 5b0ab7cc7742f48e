/*
 * Turns a command on an app or a connection into changes of the block and allow rules, and words
 * the titles and failure messages for it. Where one list change may not settle the outcome, the
 * code changes the list first and then asks the policy for its verdict, adding a second rule only
 * if that verdict still calls for it. The blocked mark on a process or flow is set only after the
 * list change it stands for was saved. App commands end by bringing the store of remembered
 * decisions in line with the new verdict.
 */
#include "viewmodels/rule_actions.h"

#include <set>
#include <unordered_set>

#include "approval/interactive_connection_records.h"
#include "flow/connection_values.h"
#include "foundation/encryption_service.h"
#include "foundation/logger.h"
#include "platform/dispatch.h"

namespace brenvik::viewmodels {

namespace {

// A null flow asks about the process as a whole, a null process about the flow without regard to
// an app.
cg::ConnectionPolicyDecision verdict(const BlockListViewModel& blockList, const cg::Flow* flow, const cg::Process* process) {
    return blockList.services().policy->cachedDecision(flow, process);
}

std::unordered_set<cg::UUID> asSet(const std::vector<cg::UUID>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

bool blockProcess(const cg::BlockRule& rule, cg::Process& process, BlockListViewModel& blockList) {
    if (!blockList.addRules({rule})) return false;
    // The mark comes from marksBlocked and not from a plain true: a saved rule does not by itself
    // mean that the row may be shown as blocked.
    process.setIsBlocked(blockList.services().marksBlocked());
    return true;
}

bool performProcessAction(ProcessRuleAction action, cg::Process& process, BlockListViewModel& blockList,
                          AllowListViewModel& allowList) {
    bool saved = true;
    switch (action) {
        case ProcessRuleAction::allowApp: saved = allowList.allowProcess(process); break;
        case ProcessRuleAction::stopAllowingApp: saved = allowList.disallowProcess(process); break;
        case ProcessRuleAction::blockApp: saved = blockProcess(cg::BlockRule(process), process, blockList); break;
        case ProcessRuleAction::unblockApp:
            saved = blockList.unblockProcess(process);
            // Without its block rule the app may merely fall back to being asked about. An allow
            // rule is then added, so that unblocking lets the app connect instead of raising a
            // question.
            if (saved && verdict(blockList, nullptr, &process) == cg::ConnectionPolicyDecision::askUser) {
                saved = allowList.allowProcess(process);
            }
            break;
    }
    // Runs even when saved is false, since an unblock can delete the block rule and then fail to
    // add the allow rule. The sync reads the current verdict and not the action, so it suits a
    // half-finished command too.
    syncProcessDecision(process, blockList);
    return saved;
}

bool performFlowAction(bool blockedNow, cg::Flow& flow, cg::Process* process, BlockListViewModel& blockList,
                       AllowListViewModel& allowList) {
    if (blockedNow) {
        // No match is normal here: the flow can be blocked by something other than a rule of its
        // own, such as the block-all mode. The verdict below then decides whether an allow rule is
        // needed.
        const auto ids = blockList.ruleIDsMatchingFlow(flow, process);
        if (!ids.empty()) {
            if (!blockList.deleteRules(asSet(ids))) return false;
            flow.setIsBlocked(false);
        }
        // Asked again after the deletion, because another cause may still hold the flow back.
        // False from here can therefore follow a deletion that was saved.
        if (verdict(blockList, &flow, process) != cg::ConnectionPolicyDecision::allowed) return allowList.allowFlow(flow, process);
        return true;
    }
    // Without a process the block rule is made for every app, and the allow rules are left as they
    // are.
    if (!process) {
        if (!blockList.addRules({cg::BlockRule(flow, nullptr)})) return false;
        flow.setIsBlocked(blockList.services().marksBlocked());
        return true;
    }
    // Allow rules go before the verdict is asked. In block-all mode their removal can be enough to
    // block the flow, and then no block rule is added.
    if (!allowList.removeRulesMatchingFlow(flow, process)) return false;
    if (cg::isBlocked(verdict(blockList, &flow, process))) return true;
    if (!blockList.addRules({cg::BlockRule(flow, process)})) return false;
    flow.setIsBlocked(blockList.services().marksBlocked());
    return true;
}

// The order of the tests picks the command. A matching every-app block rule can be removed;
// failing that, outside block-all mode a flow that no blocklist names can be blocked. What is left
// is blocked by the mode or by a blocklist, so the choice is between adding an allow rule and
// removing the one that exists.
AllAppsRuleAction flowRuleStateInAllApps(const cg::Flow& flow, BlockListViewModel& blockList, AllowListViewModel& allowList) {
    if (!blockList.ruleIDsMatchingFlow(flow, nullptr).empty()) return AllAppsRuleAction::removeFromBlockList;
    if (blockList.connectionHandlingMode() != cg::ConnectionHandlingMode::blockAll) {
        const auto& hostname = flow.hostname();
        // An unset blocklistMatches counts as not listed. A flow without a hostname is still
        // matched by its IP address.
        const bool listed = blockList.services().blocklistMatches &&
                            blockList.services().blocklistMatches(
                                hostname ? std::optional<std::string_view>(*hostname) : std::nullopt, flow.ip());
        if (!listed) return AllAppsRuleAction::blockInAllApps;
    }
    return allowList.ruleIDsMatchingFlow(flow, nullptr).empty() ? AllAppsRuleAction::allowInAllApps
                                                                : AllAppsRuleAction::removeFromAllowList;
}

bool performFlowActionInAllApps(AllAppsRuleAction action, cg::Flow& flow, BlockListViewModel& blockList,
                                AllowListViewModel& allowList) {
    switch (action) {
        case AllAppsRuleAction::removeFromBlockList: {
            const auto ids = blockList.ruleIDsMatchingFlow(flow, nullptr);
            // The rules may have gone since the command was chosen; nothing left to remove counts
            // as success.
            if (ids.empty()) return true;
            if (!blockList.deleteRules(asSet(ids))) return false;
            flow.setIsBlocked(false);
            return true;
        }
        case AllAppsRuleAction::allowInAllApps: return allowList.allowFlow(flow, nullptr);
        case AllAppsRuleAction::removeFromAllowList: {
            const auto ids = allowList.ruleIDsMatchingFlow(flow, nullptr);
            if (ids.empty()) return true;
            const bool saved = allowList.services().allowRules->deleteRules(asSet(ids));
            // The rules were deleted through the service, past the list model, so the model is
            // reloaded whether or not the deletion was saved.
            allowList.reload();
            if (saved) flow.setIsBlocked(allowList.services().marksBlocked());
            return saved;
        }
        case AllAppsRuleAction::blockInAllApps:
            if (!blockList.addRules({cg::BlockRule(flow, nullptr)})) return false;
            flow.setIsBlocked(blockList.services().marksBlocked());
            return true;
    }
    return true;
}

std::string ruleChangeNotSavedMessage(ProcessRuleAction action, const cg::Process& process) {
    const std::string& name = process.name();
    switch (action) {
        case ProcessRuleAction::allowApp: return cg::unsavedChangeMessage("Allowing " + name, {});
        case ProcessRuleAction::stopAllowingApp: return cg::unsavedChangeMessage("Removing " + name + " from the Allow List", {});
        case ProcessRuleAction::blockApp: return cg::unsavedChangeMessage("Blocking " + name, {});
        case ProcessRuleAction::unblockApp: return cg::unsavedChangeMessage("Unblocking " + name, {});
    }
    return {};
}

std::string ruleChangeNotSavedMessage(bool blockedNow, const cg::Flow& flow, const cg::Process* process,
                                      const BlockListViewModel& blockList) {
    // Picks the verb by the same tests as flowActionTitle, so the message names the command the
    // person chose. Unblocking example.com for curl in block-all mode gives "Unblocking
    // example.com in curl".
    const std::string verb = !blockedNow                                                                   ? "Blocking "
                             : blockList.connectionHandlingMode() == cg::ConnectionHandlingMode::blockAll ? "Unblocking "
                                                                                                            : "Allowing ";
    std::string change = verb + ruleTargetOf(flow);
    if (process) change += " in " + process->name();
    return cg::unsavedChangeMessage(change, {});
}

std::string ruleChangeNotSavedMessage(AllAppsRuleAction action, const cg::Flow& flow) {
    const std::string& target = ruleTargetOf(flow);
    switch (action) {
        case AllAppsRuleAction::blockInAllApps: return cg::unsavedChangeMessage("Blocking " + target + " in all apps", {});
        case AllAppsRuleAction::removeFromBlockList:
            return cg::unsavedChangeMessage("Removing " + target + " from the Block List", {});
        case AllAppsRuleAction::allowInAllApps: return cg::unsavedChangeMessage("Allowing " + target + " in all apps", {});
        case AllAppsRuleAction::removeFromAllowList:
            return cg::unsavedChangeMessage("Removing " + target + " from the Allow List", {});
    }
    return {};
}

void syncProcessDecision(const cg::Process& process, BlockListViewModel& blockList) {
    if (blockList.connectionHandlingMode() != cg::ConnectionHandlingMode::askUnknown) return;
    auto* store = blockList.services().decisions;
    const auto snapshot = cg::InteractiveConnectionProcessSnapshot::make(process, std::nullopt);
    const auto decision = verdict(blockList, nullptr, &process);

    // Stays empty unless the app is blocked, or is allowed and an allow rule covers it. An allowed
    // verdict alone is not enough to be remembered as an app-wide decision.
    std::optional<cg::InteractiveConnectionDecisionAction> action;
    if (cg::isBlocked(decision)) {
        action = cg::InteractiveConnectionDecisionAction::block;
    } else if (decision == cg::ConnectionPolicyDecision::allowed && blockList.services().allowRules->isAllowed(nullptr, &process)) {
        action = cg::InteractiveConnectionDecisionAction::allow;
    }

    std::error_code error;
    if (action) {
        cg::InteractiveConnectionDecision record;
        record.id = cg::UUID::random();
        record.alertID = snapshot.id;
        record.action = *action;
        record.scope = cg::InteractiveConnectionDecisionScope::application;
        // The snapshot's id is what the removal branch below compares, so a later sync can find
        // this record again.
        record.process = snapshot;
        record.createdAt = cg::platform::WallClock::system()->secondsSince1970();
        error = store->record(record);
    } else {
        // The ids are collected first and removed in one call. Decisions of a narrower scope are
        // kept.
        std::set<cg::UUID> ids;
        for (const auto& d : store->decisions()) {
            if (d.scope == cg::InteractiveConnectionDecisionScope::application && d.process.id == snapshot.id) ids.insert(d.id);
        }
        error = store->removeDecisionIDs(ids);
    }
    // A failure here is only logged; it does not change what performProcessAction returns.
    if (error) cg::Logger::error("Failed to update the app connection decision: " + error.message());
}

std::string flowActionTitle(bool blockedNow, const cg::Process* process, const BlockListViewModel& blockList) {
    std::string title = !blockedNow                                                                   ? "Block"
                        : blockList.connectionHandlingMode() == cg::ConnectionHandlingMode::blockAll ? "Unblock"
                                                                                                       : "Allow";
    if (process) title += " in " + process->name();
    return title;
}

}  // namespace brenvik::viewmodels
