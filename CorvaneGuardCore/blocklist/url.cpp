/*
 * Parses and rebuilds URLs through libcurl handles. Each public function that takes a URL parses
 * it into a handle of its own, reads or sets parts there and returns copied strings; the handle is
 * freed on every path out. An empty optional reports text that does not parse or a part that curl
 * refuses.
 */
#include "blocklist/url.h"

#include <curl/curl.h>

#include <memory>

namespace cg::blocklist_detail {

namespace {

struct HandleDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

Handle parsed(std::string_view text) {
    Handle h(curl_url());
    if (!h) return nullptr;
    // curl reads up to a NUL, which a string_view need not have.
    const std::string copy(text);
    // The flag accepts schemes libcurl cannot transfer. No default or guessed scheme is asked for,
    // so text without one fails here.
    if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    return h;
}

std::optional<std::string> part(CURLU* h, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(h, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string result(value);
    // curl allocated this string, so it is released with curl_free once copied.
    curl_free(value);
    return result;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view text) {
    Handle h = parsed(text);
    if (!h) return std::nullopt;
    auto scheme = part(h.get(), CURLUPART_SCHEME);
    if (!scheme || scheme->empty()) return std::nullopt;
    return URLParts{*scheme, part(h.get(), CURLUPART_HOST).value_or(""), part(h.get(), CURLUPART_PATH).value_or("")};
}

std::optional<std::string> replacingHostAndPath(std::string_view url, std::string_view host, std::string_view path) {
    Handle h = parsed(url);
    if (!h) return std::nullopt;
    const std::string hostCopy(host), pathCopy(path);
    if (curl_url_set(h.get(), CURLUPART_HOST, hostCopy.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(h.get(), CURLUPART_PATH, pathCopy.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // A null value clears the part.
    curl_url_set(h.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return part(h.get(), CURLUPART_URL);
}

std::optional<std::string> appendingPath(std::string_view url, std::string_view suffix) {
    Handle h = parsed(url);
    if (!h) return std::nullopt;
    std::string path = part(h.get(), CURLUPART_PATH).value_or("/");
    // Path "/a" with suffix "b" becomes "/a/b", while "/a/" gets no second slash. Query and
    // fragment are left as they were.
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(suffix);
    if (curl_url_set(h.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return part(h.get(), CURLUPART_URL);
}

std::string percentEncodeComponent(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up stay positive when they index the hex table: 0xE9
    // becomes %E9.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace cg::blocklist_detail
