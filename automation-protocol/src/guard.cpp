/*
 * Decides whether a request may be served and creates the token it must present. One check turns
 * away requests that bear the marks of a browser page, another compares the bearer token; they
 * share no state.
 */
#include "automation/guard.h"

#include "automation/text.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace automation::AutomationRequestGuard {

bool rejectsBrowserRequest(const AutomationHTTPRequest& request) {
    if (request.header("Origin")) return true;
    const auto host = request.header("Host");
    if (!host) return false;
    const std::string lowered = text::lowercased(*host);
    std::string_view name = lowered;
    // The first non-empty piece before a ":" (so ":47318" leaves the port as the name).
    std::size_t start = 0;
    while (start < name.size() && name[start] == ':') ++start;
    // "localhost:47318" gives "localhost", while "[::1]:80" gives "[" and is rejected.
    if (start < name.size()) {
        const auto colon = name.find(':', start);
        name = name.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    }
    return !(name == "127.0.0.1" || name == "localhost");
}

bool isAuthorized(const AutomationHTTPRequest& request, std::string_view token) {
    // Otherwise an empty bearer value would match an unset token.
    if (token.empty()) return false;
    const auto presented = request.bearerToken();
    if (!presented) return false;
    // A length mismatch alone fails the comparison. The loop has no early exit, so its duration
    // doesn't reveal where the first difference lies.
    unsigned difference = presented->size() == token.size() ? 0u : 1u;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto expected = static_cast<unsigned char>(token[i]);
        const auto offered = i < presented->size() ? static_cast<unsigned char>((*presented)[i]) : 0u;
        difference |= expected ^ offered;
    }
    return difference == 0;
}

std::string makeToken() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "No secure random bytes for the access token");
        }
        filled += static_cast<std::size_t>(count);
    }
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    token.reserve(43);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            token += alphabet[(buffer >> bits) & 0x3F];
        }
    }
    // 32 bytes are 256 bits: 42 groups of six and 4 bits over, which are padded with two zero bits
    // into the 43rd character.
    if (bits > 0) token += alphabet[(buffer << (6 - bits)) & 0x3F];
    return token;
}

}  // namespace automation::AutomationRequestGuard
