#pragma once
// Unicode trimming and case mapping for the approval records (locale-independent, full mapping).

#include <string>
#include <string_view>

namespace cg::approval_text {

// Drops Unicode white space and line breaks from both ends.
std::string trimmed(std::string_view text);
// Full Unicode lower/upper case mapping, independent of the user's locale. Invalid UTF-8 is
// mapped with replacement characters.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

}  // namespace cg::approval_text

namespace cg::approval_text {

// Case-insensitive order under the user's locale (ICU collation, letter case ignored).
bool localizedCaseInsensitiveLess(const std::string& a, const std::string& b);

}  // namespace cg::approval_text
