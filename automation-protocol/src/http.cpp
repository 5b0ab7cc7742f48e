#include "automation/http.h"

#include "automation/text.h"

#include <limits>
#include <vector>

namespace automation {

namespace {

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

// Optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseContentLength(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

AutomationHTTPRequest::AutomationHTTPRequest(std::string method, std::string path,
                                             const std::map<std::string, std::string>& headers, std::string body)
    : method(std::move(method)), path(std::move(path)), body(std::move(body)) {
    for (const auto& [name, value] : headers) this->headers.insert_or_assign(text::lowercased(name), value);
}

std::optional<std::string> AutomationHTTPRequest::header(std::string_view name) const {
    auto it = headers.find(text::lowercased(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> AutomationHTTPRequest::bearerToken() const {
    const auto value = header("Authorization");
    if (!value) return std::nullopt;
    if (!text::lowercased(*value).starts_with("bearer ")) return std::nullopt;
    // "bearer " is ASCII, so its 7 characters are the value's first 7 bytes too.
    return text::trimmingSpaces(std::string_view(*value).substr(7));
}

AutomationHTTPResponse AutomationHTTPResponse::json(int status, const AutomationJSON& value) {
    return {status, value.isEncodable() ? value.encodedData() : std::string("{}"), "application/json"};
}

AutomationHTTPResponse AutomationHTTPResponse::error(int status, const AutomationError& error) {
    return {status, AutomationCallResponse::failure(error).encodedData(), "application/json"};
}

std::string AutomationHTTPResponse::serialized() const {
    std::string bytes;
    bytes.reserve(160 + body.size());
    bytes += "HTTP/1.1 ";
    bytes += std::to_string(status);
    bytes += ' ';
    bytes += AutomationHTTPParser::reasonPhrase(status);
    bytes += "\r\nContent-Type: ";
    bytes += contentType;
    bytes += "\r\nContent-Length: ";
    bytes += std::to_string(body.size());
    bytes += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    bytes += body;
    return bytes;
}

AutomationError malformedRequestError() { return AutomationError::invalidArguments("Malformed request."); }

namespace AutomationHTTPParser {

Result parse(std::string_view buffer, std::int64_t maxBodySize) {
    constexpr std::string_view terminator = "\r\n\r\n";
    const auto end = buffer.find(terminator);
    if (end == std::string_view::npos) {
        return buffer.size() > maxHeaderBytes ? Result::invalid(431) : Result::incomplete();
    }
    if (end > maxHeaderBytes) return Result::invalid(431);
    const std::string_view block = buffer.substr(0, end);
    if (!text::isValidUTF8(block)) return Result::invalid(431);

    const auto lines = split(block, "\r\n");
    std::vector<std::string_view> pieces;
    for (auto piece : split(lines.front(), " ")) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() != 3 || !pieces[2].starts_with("HTTP/1.")) return Result::invalid(400);

    std::map<std::string, std::string, std::less<>> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return Result::invalid(400);
        headers.insert_or_assign(text::lowercased(text::trimmingSpaces(line.substr(0, colon))),
                                 text::trimmingSpaces(line.substr(colon + 1)));
    }
    if (headers.contains("transfer-encoding")) return Result::invalid(501);

    std::int64_t bodyLength = 0;
    if (auto it = headers.find("content-length"); it != headers.end()) {
        const auto length = parseContentLength(it->second);
        if (!length || *length < 0) return Result::invalid(400);
        bodyLength = *length;
    }
    if (bodyLength > maxBodySize) return Result::invalid(413);

    const std::string_view rest = buffer.substr(end + terminator.size());
    if (rest.size() < static_cast<std::uint64_t>(bodyLength)) return Result::incomplete();

    AutomationHTTPRequest request;
    request.method = text::uppercased(pieces[0]);
    const std::string_view target = pieces[1];
    request.path = std::string(target.substr(0, target.find('?')));
    request.headers = std::move(headers);
    request.body = std::string(rest.substr(0, static_cast<std::size_t>(bodyLength)));
    return Result::complete(std::move(request));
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
    default: return "Error";
    }
}

}  // namespace AutomationHTTPParser

}  // namespace automation
