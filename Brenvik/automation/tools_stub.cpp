// Tools still to come.
#include "automation/command_router.h"

namespace brenvik::automation {
namespace {
// Refuses the app details and destination details tools: both methods ignore their arguments and
// end in the error thrown here, so neither ever returns.
[[noreturn]] void later() { throw AutomationError::unavailable("This tool isn't available in this version of Brenvik yet."); }
}
void AutomationCommandRouter::getAppDetails(const AutomationArguments&, const CallPtr&) { later(); }
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getDestinationDetails(bool, const AutomationArguments&) { later(); }
}  // namespace brenvik::automation
