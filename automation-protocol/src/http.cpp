/*
 * Turns received bytes into a request and a response into bytes for HTTP/1.0 and 1.1. parseHead
 * validates the head and reports where the body starts and how long it is; parse builds on it and
 * adds the body once all of it is there. An incomplete result means trying again with a longer
 * buffer, as no state is kept between calls. A response carries either a body string or a body
 * source, and the source wins when present.
 */
#include "automation/http.h"

#include "automation/text.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace automation {

namespace {

// Keeps empty pieces and returns at least one, so taking the first line of any block is valid. The
// pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto found = text.find(separator, start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

// Decimal digits only, within the signed 64-bit range: a sign is no part of the grammar, and a
// framing that two parsers could read differently is refused.
std::optional<std::int64_t> parseContentLength(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so nothing overflows. At magnitude 922337203685477580 a
        // further 7 reaches the limit exactly and passes, while 8 is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return static_cast<std::int64_t>(magnitude);
}

// "HTTP/" DIGIT "." DIGIT; 0 when the version is not of that form.
int versionNumber(std::string_view version) {
    // "HTTP/1.1" gives 11 and "HTTP/2.0" gives 20, but "HTTP/2" has the wrong length and gives 0.
    if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.') return 0;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!isDigit(version[5]) || !isDigit(version[7])) return 0;
    return (version[5] - '0') * 10 + (version[7] - '0');
}

}  // namespace

AutomationHTTPRequest::AutomationHTTPRequest(std::string method, std::string path,
                                             const std::map<std::string, std::string>& headers, std::string body)
    : method(std::move(method)), path(std::move(path)), body(std::move(body)) {
    // Names are stored in lower case, as header() expects. If the given map holds both "Host" and
    // "host", the latter sorts later and its value stays.
    for (const auto& [name, value] : headers) this->headers.insert_or_assign(text::lowercased(name), value);
}

std::optional<std::string> AutomationHTTPRequest::header(std::string_view name) const {
    auto it = headers.find(text::lowercased(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// The scheme is matched without regard to case, but the token is cut from the original value so
// that its own case survives.
std::optional<std::string> AutomationHTTPRequest::bearerToken() const {
    const auto value = header("Authorization");
    if (!value) return std::nullopt;
    if (!text::lowercased(*value).starts_with("bearer ")) return std::nullopt;
    // "bearer " is ASCII, so its 7 characters are the value's first 7 bytes too.
    return text::trimmingSpaces(std::string_view(*value).substr(7));
}

AutomationHTTPResponse AutomationHTTPResponse::json(int status, const AutomationJSON& value) {
    // A value that can't be encoded is answered with an empty object under the same status.
    return {status, value.isEncodable() ? value.encodedData() : std::string("{}"), "application/json"};
}

AutomationHTTPResponse AutomationHTTPResponse::error(int status, const AutomationError& error) {
    return {status, AutomationCallResponse::failure(error).encodedData(), "application/json"};
}

namespace {

// Lets an answer stream serve as a body source. It owns the response it streams from, so the
// shared pointer in the HTTP response keeps both alive.
class AnswerBody : public AutomationHTTPBodySource {
public:
    explicit AnswerBody(AutomationCallResponse response) : stream_(std::move(response)) {}
    std::size_t size() override { return stream_.size(); }
    bool next(std::string& out, std::size_t minimum) override { return stream_.next(out, minimum); }

private:
    AutomationAnswerStream stream_;
};

}  // namespace

AutomationHTTPResponse AutomationHTTPResponse::answer(AutomationCallResponse response) {
    // Only a response with parts is streamed; any other is encoded here in full.
    if (!response.parts) return {200, std::move(response).encodedData(), "application/json"};
    auto source = std::make_shared<AnswerBody>(std::move(response));
    source->size();
    return {200, {}, "application/json", std::move(source)};
}

std::string AutomationHTTPResponse::serialized() const {
    // The head comes first because it asks the source for its size before next() starts taking
    // bytes from it.
    std::string bytes = head();
    if (!bodySource) {
        bytes += body;
        return bytes;
    }
    // Each call appends to the same string, so the body lands right behind the head, and the loop
    // ends when next() returns false.
    while (bodySource->next(bytes, 1 << 16)) {
    }
    return bytes;
}

std::string AutomationHTTPResponse::head() const {
    std::string bytes;
    bytes.reserve(160 + (bodySource ? 0 : body.size()));
    bytes += "HTTP/1.1 ";
    bytes += std::to_string(status);
    bytes += ' ';
    bytes += AutomationHTTPParser::reasonPhrase(status);
    bytes += "\r\nContent-Type: ";
    bytes += contentType;
    bytes += "\r\nContent-Length: ";
    // The length is sent ahead of the body, so a source must report exactly as many bytes as its
    // next() calls deliver.
    bytes += std::to_string(bodySource ? bodySource->size() : body.size());
    bytes += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return bytes;
}

namespace {

bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The view's length leaves out the literal's closing NUL, so a NUL character isn't taken for a
    // token character.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isControlInValue(char c) {
    // The cast keeps UTF-8 bytes from 0x80 up out of the control range where char is signed.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

}  // namespace

AutomationError malformedRequestError() { return AutomationError::invalidArguments("Malformed request."); }

namespace AutomationHTTPParser {

// Works on the head alone, so a caller can refuse a request before its body arrives. The buffer is
// only viewed; what the result keeps is copied into strings.
Result parseHead(std::string_view buffer, std::int64_t maxBodySize) {
    constexpr std::string_view terminator = "\r\n\r\n";
    const auto end = buffer.find(terminator);
    if (end == std::string_view::npos) {
        // Without the limit, a client that never ends its head would be waited for while the
        // buffer grows.
        return buffer.size() > maxHeaderBytes ? Result::invalid(431) : Result::incomplete();
    }
    // A long head can also arrive complete in one buffer. The four bytes of the terminator don't
    // count towards the limit.
    if (end > maxHeaderBytes) return Result::invalid(431);
    const std::string_view block = buffer.substr(0, end);
    // Bytes no header may hold make the request malformed (400): 431 would tell the client its
    // headers are too large, which they are not. A NUL would cut the value short for any
    // reader that stops at it.
    if (!text::isValidUTF8(block) || block.find('\0') != std::string_view::npos) return Result::invalid(400);

    const auto lines = split(block, "\r\n");
    std::vector<std::string_view> pieces;
    // Runs of spaces are tolerated: "GET  /x HTTP/1.1" still gives three pieces.
    for (auto piece : split(lines.front(), " ")) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() != 3) return Result::invalid(400);
    // Only 1.0 and 1.1 are spoken; another well-formed version is answered as unsupported.
    const int version = versionNumber(pieces[2]);
    if (version == 0) return Result::invalid(400);
    if (version != 10 && version != 11) return Result::invalid(505);

    std::map<std::string, std::string, std::less<>> headers;
    std::optional<std::string> contentLength;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return Result::invalid(400);
        // A name is a token, with no space before its colon, and a value holds no control but
        // the tab: a reader that cuts "Host : x" or "x\rInjected: y" differently from us would
        // see other headers than we judged.
        const auto rawName = line.substr(0, colon);
        if (rawName.empty() || !std::all_of(rawName.begin(), rawName.end(), isTokenCharacter)) return Result::invalid(400);
        const auto rawValue = line.substr(colon + 1);
        if (std::any_of(rawValue.begin(), rawValue.end(), isControlInValue)) return Result::invalid(400);
        auto name = text::lowercased(rawName);
        auto value = text::trimmingSpaces(rawValue);
        if (name == "content-length") {
            // Two lengths that differ leave the body's end in doubt.
            if (contentLength && *contentLength != value) return Result::invalid(400);
            // A repeated length passes only if it is the same text: "5" twice is fine, "5" and
            // "05" are refused.
            contentLength = value;
        } else if (name == "authorization" && headers.contains(name)) {
            // Two credentials: which one a reader takes would decide who is let in.
            return Result::invalid(400);
        }
        // For other repeated names the last value replaces the earlier ones.
        headers.insert_or_assign(std::move(name), std::move(value));
    }
    // Chunked bodies aren't decoded here. Going on would take the body's length from
    // Content-Length, or as zero, and misjudge where the request ends.
    if (headers.contains("transfer-encoding")) return Result::invalid(501);

    // Without a Content-Length the body counts as empty.
    std::int64_t bodyLength = 0;
    if (contentLength) {
        const auto length = parseContentLength(*contentLength);
        if (!length) return Result::invalid(400);
        bodyLength = *length;
    }
    // Decided from the declared length, before any of the body is needed. A length equal to the
    // maximum passes.
    if (bodyLength > maxBodySize) return Result::invalid(413);

    AutomationHTTPRequest request;
    request.method = text::uppercased(pieces[0]);
    const std::string_view target = pieces[1];
    // The query is dropped: "/a?b=1" becomes "/a". With no "?" the whole target is kept.
    request.path = std::string(target.substr(0, target.find('?')));
    request.headers = std::move(headers);
    Result result = Result::complete(std::move(request));
    result.bodyLength = bodyLength;
    // An offset into the caller's buffer, just past the blank line.
    result.bodyStart = end + terminator.size();
    return result;
}

// Parses the head anew on each call. Bytes beyond the declared body length are left out of the
// request.
Result parse(std::string_view buffer, std::int64_t maxBodySize) {
    Result result = parseHead(buffer, maxBodySize);
    if (result.kind != Result::Kind::complete) return result;
    const std::string_view rest = buffer.substr(result.bodyStart);
    // The cast can't turn a negative into a huge length, as parseHead yields only zero or more.
    if (rest.size() < static_cast<std::uint64_t>(result.bodyLength)) return Result::incomplete();
    result.request.body = std::string(rest.substr(0, static_cast<std::size_t>(result.bodyLength)));
    return result;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status still gets a phrase, so head() writes a full status line for it.
    default: return "Error";
    }
}

}  // namespace AutomationHTTPParser

}  // namespace automation
