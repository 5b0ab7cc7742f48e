#pragma once
// Keeps web pages out of the loopback server and checks the access token.

#include "automation/http.h"

#include <string>
#include <string_view>

namespace automation::AutomationRequestGuard {

// True for requests a browser makes for a web page (any Origin header) and for a Host other
// than 127.0.0.1 or localhost.
bool rejectsBrowserRequest(const AutomationHTTPRequest& request);

// Compares the bearer token with the expected one in time that depends on the expected
// token's length only. An empty expected token authorises nothing.
bool isAuthorized(const AutomationHTTPRequest& request, std::string_view token);

// 43 URL-safe Base64 characters encoding 32 bytes from the system's secure random source.
// Throws std::system_error if that source fails, rather than return a weak token.
std::string makeToken();

}  // namespace automation::AutomationRequestGuard
