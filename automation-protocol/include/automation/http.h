#pragma once
// The HTTP/1.1 subset of the automation server: one request per connection, one response.

#include "automation/json.h"
#include "automation/protocol.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace automation {

struct AutomationHTTPRequest {
    std::string method;
    std::string path;
    // Lower-cased names, trimmed names and values.
    std::map<std::string, std::string, std::less<>> headers;
    std::string body;

    AutomationHTTPRequest() = default;
    // Header names are lower-cased on the way in; of two names differing in case, one wins.
    AutomationHTTPRequest(std::string method, std::string path, const std::map<std::string, std::string>& headers,
                          std::string body);

    // Case-insensitive lookup.
    std::optional<std::string> header(std::string_view name) const;
    // The token of an "Authorization: Bearer <token>" header, trimmed; may be empty.
    std::optional<std::string> bearerToken() const;

    friend bool operator==(const AutomationHTTPRequest&, const AutomationHTTPRequest&) = default;
};

// A body made while it is sent, for one too large to hold: its length first, then its bytes in order.
class AutomationHTTPBodySource {
public:
    virtual ~AutomationHTTPBodySource() = default;
    virtual std::size_t size() = 0;
    // Appends the next bytes, at least minimum of them unless the body ends first; false, with
    // nothing appended, once it has ended.
    virtual bool next(std::string& out, std::size_t minimum) = 0;
};

struct AutomationHTTPResponse {
    int status = 200;
    std::string body;
    std::string contentType;
    // Sent in place of body when set; read once.
    std::shared_ptr<AutomationHTTPBodySource> bodySource = nullptr;

    // A tool call's answer, status 200: one with parts is made while it is sent, and counted
    // here, on the caller's thread; any other is held as the body.
    static AutomationHTTPResponse answer(AutomationCallResponse response);
    // Compact JSON with sorted keys; the body "{}" when the value cannot be written.
    static AutomationHTTPResponse json(int status, const AutomationJSON& value);
    static AutomationHTTPResponse json(int status, const AutomationHealth& health) { return json(status, health.toJSON()); }
    // The protocol's failure body for this error.
    static AutomationHTTPResponse error(int status, const AutomationError& error);

    // The exact bytes on the wire: status line, four fixed headers, blank line, body; a body
    // source is read to its end.
    std::string serialized() const;
    // The same up to the blank line.
    std::string head() const;

    friend bool operator==(const AutomationHTTPResponse&, const AutomationHTTPResponse&) = default;
};

namespace AutomationHTTPParser {

inline constexpr std::size_t maxHeaderBytes = 16384;

struct Result {
    enum class Kind { complete, invalid, incomplete };
    Kind kind = Kind::incomplete;
    int status = 0;                 // for invalid: 400, 413, 431, 501 or 505
    AutomationHTTPRequest request;  // for complete
    std::int64_t bodyLength = 0;    // for complete: the declared length
    std::size_t bodyStart = 0;      // for complete: where the body begins in the buffer

    static Result complete(AutomationHTTPRequest request) { return {Kind::complete, 0, std::move(request)}; }
    static Result invalid(int status) { return {Kind::invalid, status, {}}; }
    static Result incomplete() { return {}; }
    friend bool operator==(const Result&, const Result&) = default;
};

// Pure: parses everything received so far on one connection.
Result parse(std::string_view buffer, std::int64_t maxBodySize);
// The same up to the end of the header block: complete as soon as the head is in, with an empty
// body, so a request can be judged before its body is read.
Result parseHead(std::string_view buffer, std::int64_t maxBodySize);
std::string_view reasonPhrase(int status);

}  // namespace AutomationHTTPParser

// The refusal sent for every parser failure; only its status differs by cause.
AutomationError malformedRequestError();

}  // namespace automation
