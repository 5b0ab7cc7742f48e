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

// Each command answers false when the settings file refused one of its list changes: the change
// is then not in effect, and the caller tells the person (ruleChangeNotSavedMessage).
bool performProcessAction(ProcessRuleAction action, cg::Process& process, BlockListViewModel& blockList,
                          AllowListViewModel& allowList);
// Adds `rule`, a whole-app rule made for the process (until it quits or not), and marks the app's
// row blocked at once where the filter host applies this user's rules. False when refused.
bool blockProcess(const cg::BlockRule& rule, cg::Process& process, BlockListViewModel& blockList);
// blockedNow: true asks to unblock, false to block.
bool performFlowAction(bool blockedNow, cg::Flow& flow, cg::Process* process, BlockListViewModel& blockList,
                       AllowListViewModel& allowList);
AllAppsRuleAction flowRuleStateInAllApps(const cg::Flow& flow, BlockListViewModel& blockList, AllowListViewModel& allowList);
bool performFlowActionInAllApps(AllAppsRuleAction action, cg::Flow& flow, BlockListViewModel& blockList,
                                AllowListViewModel& allowList);

// The sentence for a command the settings file refused, as the tools say it: "Blocking curl could
// not be saved in the settings file, so the change is not in effect."
std::string ruleChangeNotSavedMessage(ProcessRuleAction action, const cg::Process& process);
std::string ruleChangeNotSavedMessage(bool blockedNow, const cg::Flow& flow, const cg::Process* process,
                                      const BlockListViewModel& blockList);
std::string ruleChangeNotSavedMessage(AllAppsRuleAction action, const cg::Flow& flow);
void syncProcessDecision(const cg::Process& process, BlockListViewModel& blockList);
std::string flowActionTitle(bool blockedNow, const cg::Process* process, const BlockListViewModel& blockList);

}  // namespace brenvik::viewmodels
