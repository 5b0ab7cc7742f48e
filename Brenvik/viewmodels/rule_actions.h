#pragma once
// The block, unblock and allow commands on one app or one connection (a row's status switch,
// the activity table's menus, the per-app popover). They change the lists through the two list
// models, mark the row at once so it redraws before the database catches up, and in Require
// Approval mode keep the app's remembered app-wide decision in step with the lists.
//
// They sit beside the list models they are built from. Main thread only.

#include <string>

#include "flow/flow.h"
#include "flow/process.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"

namespace brenvik::viewmodels {

enum class ProcessRuleAction { allowApp = 0, stopAllowingApp = 1, blockApp = 2, unblockApp = 3 };

// The command for all apps that fits a connection; also the argument that carries it out.
enum class AllAppsRuleAction { blockInAllApps = 0, removeFromBlockList = 1, allowInAllApps = 2, removeFromAllowList = 3 };

void performProcessAction(ProcessRuleAction action, cg::Process& process, BlockListViewModel& blockList,
                          AllowListViewModel& allowList);
// blockedNow: true asks to unblock, false to block.
void performFlowAction(bool blockedNow, cg::Flow& flow, cg::Process* process, BlockListViewModel& blockList,
                       AllowListViewModel& allowList);
AllAppsRuleAction flowRuleStateInAllApps(const cg::Flow& flow, BlockListViewModel& blockList, AllowListViewModel& allowList);
void performFlowActionInAllApps(AllAppsRuleAction action, cg::Flow& flow, BlockListViewModel& blockList,
                                AllowListViewModel& allowList);
void syncProcessDecision(const cg::Process& process, BlockListViewModel& blockList);
std::string flowActionTitle(bool blockedNow, const cg::Process* process, const BlockListViewModel& blockList);

}  // namespace brenvik::viewmodels
