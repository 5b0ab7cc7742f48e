#pragma once
// Fix-up of MCP "initialize" requests whose experimental capabilities hold non-string values.

#include <string>
#include <string_view>

namespace automation::AutomationMCPInitializeCompatibility {

// Returns the message (or batch) with non-string entries of params.capabilities.experimental
// removed from every "initialize" request; any other input comes back byte for byte.
std::string normalize(std::string_view message);

}  // namespace automation::AutomationMCPInitializeCompatibility
