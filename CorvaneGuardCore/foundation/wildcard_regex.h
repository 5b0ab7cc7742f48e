#pragma once
// A rule domain with the wildcards "*" (any run of characters, also none) and "?" (exactly
// one character), compiled once and matched against whole texts. Neither wildcard stands for
// a line break; every other character stands for itself, in either letter case when matching
// is case-insensitive. Matching walks the text once per wildcard segment with no backtracking
// beyond the last "*", so its cost grows linearly with the text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cg {

class WildcardRegex {
public:
    // True when the text holds "*" or "?".
    static bool isWildcard(std::string_view text);
    // Nothing when the pattern is not valid UTF-8.
    static std::optional<WildcardRegex> create(std::string_view pattern, bool caseInsensitive = true);

    bool isMatch(std::string_view text) const;
    // The same, counting the character comparisons made (for tests of the cost).
    bool isMatch(std::string_view text, std::size_t& steps) const;

    // The pattern exactly as given.
    const std::string& pattern() const { return pattern_; }
    bool caseInsensitive() const { return caseInsensitive_; }

private:
    WildcardRegex() = default;
    std::string pattern_;
    // Code points (case-folded when insensitive) and the two wildcard markers.
    std::vector<char32_t> tokens_;
    bool caseInsensitive_ = true;
};

}  // namespace cg
