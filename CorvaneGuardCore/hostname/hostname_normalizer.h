#pragma once
// The one normal form of a server name taken from the wire: 1 to 253 ASCII bytes, lower case,
// one trailing dot dropped, letter-digit-hyphen labels, never an IPv4 dotted quad.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cg {

class HostnameNormalizer {
public:
    HostnameNormalizer() = delete;

    // The normal form of the text's UTF-8 bytes, or nothing.
    static std::optional<std::string> normalized(std::string_view text);
    static std::optional<std::string> normalizeBytes(std::span<const std::uint8_t> bytes);
    // Four dot-separated decimal numbers below 256 (leading zeros allowed).
    static bool isIPv4DottedQuad(std::string_view text);
};

}  // namespace cg
