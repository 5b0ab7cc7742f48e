#pragma once
// Unicode text helpers shared by the protocol's parsers and the command-line programs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace automation::text {

// Full Unicode case mapping in the root locale.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Trims Unicode white space and line breaks at both ends.
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// Trims spaces, tabs and the other Unicode space separators, but not line breaks.
std::string trimmingSpaces(std::string_view text);

// User-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);
// The first count user-perceived characters.
std::string prefixCharacters(std::string_view text, std::size_t count);

// Maximal runs of Unicode letters and numbers, in order.
std::vector<std::string> alphanumericWords(std::string_view text);

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

// Control characters (C0 with line breaks and tabs, DEL, C1 with NEL) written as visible
// escapes: "\n", "\r", "\t", else "\u{1B}" with the code point in hex; so are the line and
// paragraph separators, the bidi controls and the invisible characters ("\u{2028}", "\u{202E}",
// "\u{200B}", "\u{E0041}"). A value with them can then neither forge a line of a log or a
// terminal, reorder what it shows, hide in it, nor send the terminal a command. Other bytes are
// kept.
std::string escapingControlCharacters(std::string_view text);

}  // namespace automation::text
