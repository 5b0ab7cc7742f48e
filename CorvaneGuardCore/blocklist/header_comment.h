#pragma once
// "# Key: value" lines at the top of downloaded lists (title, version, last modified, syntax).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cg::blocklist_detail {

struct HeaderComment {
    std::string key;  // lower-cased
    std::string value;
};

// Lines over 300 bytes give nothing; leading "#", "!", spaces and tabs are skipped; the key
// is the text before the first ":" (1 to 20 characters), the value the trimmed rest.
std::optional<HeaderComment> parseHeaderComment(std::string_view line);

// Trims Unicode white space and line breaks at both ends of valid UTF-8.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace cg::blocklist_detail
