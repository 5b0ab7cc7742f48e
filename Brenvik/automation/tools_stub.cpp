// Tools still to come.
#include "automation/command_router.h"

namespace brenvik::automation {
namespace {
[[noreturn]] void later() { throw AutomationError::unavailable("This tool isn't available in this version of Brenvik yet."); }
}
void AutomationCommandRouter::listPendingConnections(const CallPtr& call) { call->fail(AutomationError::unavailable("This tool isn't available in this version of Brenvik yet.")); }
void AutomationCommandRouter::decidePending(cg::InteractiveConnectionDecisionAction, const AutomationArguments&, const CallPtr&) { later(); }
void AutomationCommandRouter::waitForPendingConnections(const AutomationArguments&, const CallPtr&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::listDecisions(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::updateDecisions(const AutomationArguments&, const Call&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::removeDecisions(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::listBlocklists() { later(); }
void AutomationCommandRouter::addBlocklists(const AutomationArguments&, const CallPtr&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::setBlocklistsEnabled(const AutomationArguments&) { later(); }
void AutomationCommandRouter::updateBlocklists(const AutomationArguments&, const CallPtr&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::removeBlocklists(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::listApps(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getAppConnections(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getActivityTree(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::listCountries(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::listRecentlyBlocked() { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::clearRecentlyBlocked() { later(); }
void AutomationCommandRouter::clearNetworkActivity(const AutomationArguments&, const CallPtr&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getBandwidthUsage(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getLiveTraffic(const AutomationArguments&) { later(); }
void AutomationCommandRouter::getAppDetails(const AutomationArguments&, const CallPtr&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getDestinationDetails(bool, const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::exportConfiguration(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::importConfiguration(const AutomationArguments&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::openWindow(const AutomationArguments&) { later(); }
}  // namespace brenvik::automation
