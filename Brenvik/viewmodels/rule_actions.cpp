#include "viewmodels/rule_actions.h"

#include <set>
#include <unordered_set>

#include "approval/interactive_connection_records.h"
#include "flow/connection_values.h"
#include "foundation/logger.h"
#include "platform/dispatch.h"

namespace brenvik::viewmodels {

namespace {

cg::ConnectionPolicyDecision verdict(const BlockListViewModel& blockList, const cg::Flow* flow, const cg::Process* process) {
    return blockList.services().policy->cachedDecision(flow, process);
}

std::unordered_set<cg::UUID> asSet(const std::vector<cg::UUID>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

void performProcessAction(ProcessRuleAction action, cg::Process& process, BlockListViewModel& blockList,
                          AllowListViewModel& allowList) {
    switch (action) {
        case ProcessRuleAction::allowApp: allowList.allowProcess(process); break;
        case ProcessRuleAction::stopAllowingApp: allowList.disallowProcess(process); break;
        case ProcessRuleAction::blockApp:
            if (blockList.addRules({cg::BlockRule(process)})) process.setIsBlocked(true);
            break;
        case ProcessRuleAction::unblockApp:
            if (blockList.unblockProcess(process) && verdict(blockList, nullptr, &process) == cg::ConnectionPolicyDecision::askUser) {
                allowList.allowProcess(process);
            }
            break;
    }
    syncProcessDecision(process, blockList);
}

void performFlowAction(bool blockedNow, cg::Flow& flow, cg::Process* process, BlockListViewModel& blockList,
                       AllowListViewModel& allowList) {
    if (blockedNow) {
        const auto ids = blockList.ruleIDsMatchingFlow(flow, process);
        if (!ids.empty()) {
            if (!blockList.deleteRules(asSet(ids))) return;
            flow.setIsBlocked(false);
        }
        if (verdict(blockList, &flow, process) != cg::ConnectionPolicyDecision::allowed) allowList.allowFlow(flow, process);
        return;
    }
    if (!process) {
        if (blockList.addRules({cg::BlockRule(flow, nullptr)})) flow.setIsBlocked(true);
        return;
    }
    if (!allowList.removeRulesMatchingFlow(flow, process)) return;
    if (cg::isBlocked(verdict(blockList, &flow, process))) return;
    if (blockList.addRules({cg::BlockRule(flow, process)})) flow.setIsBlocked(true);
}

AllAppsRuleAction flowRuleStateInAllApps(const cg::Flow& flow, BlockListViewModel& blockList, AllowListViewModel& allowList) {
    if (!blockList.ruleIDsMatchingFlow(flow, nullptr).empty()) return AllAppsRuleAction::removeFromBlockList;
    if (blockList.connectionHandlingMode() != cg::ConnectionHandlingMode::blockAll) {
        const auto& hostname = flow.hostname();
        const bool listed = blockList.services().blocklistMatches &&
                            blockList.services().blocklistMatches(
                                hostname ? std::optional<std::string_view>(*hostname) : std::nullopt, flow.ip());
        if (!listed) return AllAppsRuleAction::blockInAllApps;
    }
    return allowList.ruleIDsMatchingFlow(flow, nullptr).empty() ? AllAppsRuleAction::allowInAllApps
                                                                : AllAppsRuleAction::removeFromAllowList;
}

void performFlowActionInAllApps(AllAppsRuleAction action, cg::Flow& flow, BlockListViewModel& blockList,
                                AllowListViewModel& allowList) {
    switch (action) {
        case AllAppsRuleAction::removeFromBlockList: {
            const auto ids = blockList.ruleIDsMatchingFlow(flow, nullptr);
            if (ids.empty()) return;
            if (blockList.deleteRules(asSet(ids))) flow.setIsBlocked(false);
            return;
        }
        case AllAppsRuleAction::allowInAllApps: allowList.allowFlow(flow, nullptr); return;
        case AllAppsRuleAction::removeFromAllowList: {
            const auto ids = allowList.ruleIDsMatchingFlow(flow, nullptr);
            if (ids.empty()) return;
            const bool saved = allowList.services().allowRules->deleteRules(asSet(ids));
            allowList.reload();
            if (saved) flow.setIsBlocked(true);
            return;
        }
        case AllAppsRuleAction::blockInAllApps:
            if (blockList.addRules({cg::BlockRule(flow, nullptr)})) flow.setIsBlocked(true);
            return;
    }
}

void syncProcessDecision(const cg::Process& process, BlockListViewModel& blockList) {
    if (blockList.connectionHandlingMode() != cg::ConnectionHandlingMode::askUnknown) return;
    auto* store = blockList.services().decisions;
    const auto snapshot = cg::InteractiveConnectionProcessSnapshot::make(process, std::nullopt);
    const auto decision = verdict(blockList, nullptr, &process);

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
        record.process = snapshot;
        record.createdAt = cg::platform::WallClock::system()->secondsSince1970();
        error = store->record(record);
    } else {
        std::set<cg::UUID> ids;
        for (const auto& d : store->decisions()) {
            if (d.scope == cg::InteractiveConnectionDecisionScope::application && d.process.id == snapshot.id) ids.insert(d.id);
        }
        error = store->removeDecisionIDs(ids);
    }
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
