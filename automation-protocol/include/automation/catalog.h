/*
 * Fixes the vocabulary that callers and the app share: the text of each tool name, the lookup from
 * that text to its tool description, and the lists of texts offered for certain arguments. A call
 * arrives with a tool name as plain text, tool() turns it into a description or null, and
 * AutomationArguments can then check the call's arguments against that description. The names are
 * compile-time constants, while the catalogue and lists are reached through functions that return
 * shared, read-only objects.
 */
#pragma once
// The fixed catalogue of the 38 automation tools: a contract with agents, the CLI and the app.

#include "automation/tool.h"

#include <string>
#include <string_view>
#include <vector>

namespace automation {

namespace AutomationToolName {
// The literal is what travels between programs; the constant's own name matters only to C++ code.
// Changing a literal cuts off callers that still send the old text, because the lookup has no
// aliases: "Get_Status" or "get_status " finds nothing.
inline constexpr std::string_view getStatus = "get_status";
inline constexpr std::string_view setConnectionMode = "set_connection_mode";
inline constexpr std::string_view getSettings = "get_settings";
inline constexpr std::string_view updateSettings = "update_settings";
inline constexpr std::string_view listPendingConnections = "list_pending_connections";
inline constexpr std::string_view allowPendingConnections = "allow_pending_connections";
inline constexpr std::string_view blockPendingConnections = "block_pending_connections";
// When called through AutomationClient, a wait has to end within the request timeout, which is
// clamped to at most 700 seconds.
inline constexpr std::string_view waitForPendingConnections = "wait_for_pending_connections";
inline constexpr std::string_view listDecisions = "list_decisions";
inline constexpr std::string_view updateDecisions = "update_decisions";
inline constexpr std::string_view removeDecisions = "remove_decisions";
inline constexpr std::string_view listBlockRules = "list_block_rules";
inline constexpr std::string_view addBlockRules = "add_block_rules";
inline constexpr std::string_view removeBlockRules = "remove_block_rules";
inline constexpr std::string_view listAllowRules = "list_allow_rules";
inline constexpr std::string_view addAllowRules = "add_allow_rules";
inline constexpr std::string_view removeAllowRules = "remove_allow_rules";
inline constexpr std::string_view listBlocklists = "list_blocklists";
inline constexpr std::string_view addBlocklists = "add_blocklists";
inline constexpr std::string_view setBlocklistsEnabled = "set_blocklists_enabled";
inline constexpr std::string_view updateBlocklists = "update_blocklists";
inline constexpr std::string_view removeBlocklists = "remove_blocklists";
inline constexpr std::string_view listApps = "list_apps";
inline constexpr std::string_view getAppDetails = "get_app_details";
inline constexpr std::string_view getAppConnections = "get_app_connections";
inline constexpr std::string_view getDomainDetails = "get_domain_details";
// The acronym counts as one word in the literal, so splitting the constant's name at each capital
// would give the wrong text, "get_i_p_details".
inline constexpr std::string_view getIPDetails = "get_ip_details";
inline constexpr std::string_view getActivityTree = "get_activity_tree";
inline constexpr std::string_view listCountries = "list_countries";
inline constexpr std::string_view listRecentlyBlocked = "list_recently_blocked";
inline constexpr std::string_view clearRecentlyBlocked = "clear_recently_blocked";
inline constexpr std::string_view clearNetworkActivity = "clear_network_activity";
inline constexpr std::string_view getBandwidthUsage = "get_bandwidth_usage";
inline constexpr std::string_view getLiveTraffic = "get_live_traffic";
inline constexpr std::string_view exportConfiguration = "export_configuration";
inline constexpr std::string_view importConfiguration = "import_configuration";
inline constexpr std::string_view importLittleSnitchRules = "import_little_snitch_rules";
// Adding a constant to this list does not make a tool callable: tool() finds it only once tools()
// holds an entry with the same name. The count of 38 in the comments has to change with it.
inline constexpr std::string_view openWindow = "open_window";
}  // namespace AutomationToolName

namespace AutomationToolCatalog {

// The 38 tools in catalogue order; built once, thread-safely, on first use.
const std::vector<AutomationTool>& tools();
// The tool whose name equals named exactly (case-sensitive, untrimmed), or null.
const AutomationTool* tool(std::string_view named);

// Instructions the MCP server hands to agents.
const std::string& serverInstructions();

// Numerically below AutomationClient::maximumRequestTimeout, which is 700; check the two against
// each other before raising this one.
inline constexpr double blocklistDownloadTimeout = 300.0;

// This and the five lists below return references, so a caller that wants to reorder or extend one
// must copy it first.
const std::vector<std::string>& timeRanges();
const std::vector<std::string>& connectionModes();
const std::vector<std::string>& ruleStatuses();
const std::vector<std::string>& bandwidthTimeframes();
const std::vector<std::string>& configurationSections();
const std::vector<std::string>& windows();

// The "limit" parameter of a listing tool: 1 to maximum, its default stated in the text.
AutomationParameter limitParameter(std::int64_t defaultValue, std::int64_t maximum);

}  // namespace AutomationToolCatalog

}  // namespace automation
