#pragma once
// Small text helpers shared by the normalisers. Not part of the public surface.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cg::hostname_detail {

// Drops white space and line breaks (Unicode Zs, tab, LF..CR, NEL, LS, PS) from both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Unicode default lower-casing; ASCII text takes a fast path. Invalid UTF-8 gives nothing.
std::optional<std::string> lowercased(std::string_view text);
// The same, but text that is not UTF-8 keeps its bytes and only its ASCII letters change.
std::string lowercasedOrASCII(std::string_view text);

// The longest start of text of at most maxBytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::span<const std::uint8_t> bytes);

inline bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace cg::hostname_detail
