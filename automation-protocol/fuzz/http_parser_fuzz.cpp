// libFuzzer target: the request parser and what reads its output must never crash, and a
// complete request must respect the limits the parser promises.
#include "automation/guard.h"
#include "automation/http.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Each broken promise ends in abort(), which libFuzzer reports as a crash together with the input
// that caused it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    // Every input runs under all three limits, so one declared body length can be accepted under
    // one and refused under another.
    for (std::int64_t maxBody : {std::int64_t{0}, std::int64_t{16}, std::int64_t{1048576}}) {
        const auto result = automation::AutomationHTTPParser::parse(buffer, maxBody);
        using Kind = automation::AutomationHTTPParser::Result::Kind;
        switch (result.kind) {
        case Kind::complete: {
            const auto& request = result.request;
            if (static_cast<std::int64_t>(request.body.size()) > maxBody) std::abort();
            // A missing blank line fails here too: find() then returns npos, which is larger than
            // any limit.
            if (buffer.find("\r\n\r\n") > automation::AutomationHTTPParser::maxHeaderBytes) std::abort();
            for (const auto& [name, value] : request.headers) {
                // header() returns an optional, so a stored name it cannot find compares unequal
                // and aborts as well.
                if (request.header(name) != value) std::abort();
            }
            (void)automation::AutomationRequestGuard::rejectsBrowserRequest(request);
            (void)automation::AutomationRequestGuard::isAuthorized(request, "token");
            break;
        }
        case Kind::invalid:
            if (result.status != 400 && result.status != 413 && result.status != 431 && result.status != 501 && result.status != 505) std::abort();
            (void)automation::AutomationHTTPResponse::error(result.status, automation::malformedRequestError()).serialized();
            break;
        case Kind::incomplete:
            // Only the largest limit is checked: past 16384 + 4 + 1048576 + 1 = 1064965 bytes, the
            // parser may no longer ask for more.
            if (size > automation::AutomationHTTPParser::maxHeaderBytes + 4 + 1048576 + 1 && maxBody == 1048576) std::abort();
            break;
        }
    }
    return 0;
}
