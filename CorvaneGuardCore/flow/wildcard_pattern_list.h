#pragma once
// An ordered list of wildcard domains, looked up without testing every pattern: each pattern is
// filed under the literal text at its end (or, when it ends in a wildcard, at its start), so a
// lookup tests only the patterns whose literal part fits the text, in list order. A pattern
// without a literal end or start, and any lookup of a text that is not ASCII, falls back to
// testing every pattern in order. The common "*.<ASCII name>" keeps no compiled pattern: an
// ASCII text is tested against its end directly (blocklists hold a hundred thousand of them).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/wildcard_regex.h"

namespace cg {

struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

class WildcardPatternList {
public:
    // Appends a pattern compiled from the rule's domain in normal form; ruleText is the domain
    // as the rule stores it, which lookups report.
    void append(WildcardRegex regex, std::string ruleText);
    // The same from the pattern text, compiled only when it needs a matcher; false, adding
    // nothing, when it does not compile (it is not valid UTF-8).
    bool append(std::string pattern, std::string ruleText);
    // The same keeping views of texts that outlive the list (a rule list's own domains) instead
    // of copies: a list of a hundred thousand rules is not held twice.
    bool appendBorrowed(std::string_view pattern, std::string_view ruleText);
    void reserve(std::size_t count) { entries_.reserve(count); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::string_view ruleText(std::size_t index) const {
        if (!entries_[index].hasOwnRuleText) return entries_[index].pattern();
        return ruleTexts_.at(static_cast<std::uint32_t>(index));
    }

    // The first pattern, in list order, that matches any of the texts (each pattern is tried
    // against the texts in the order given); its rule text, or nothing.
    std::optional<std::string_view> firstMatch(std::initializer_list<std::string_view> texts) const;

private:
    static constexpr std::size_t kKeyLength = 8;

    void file(std::string_view pattern);
    // A copy of text that lives as long as the list.
    std::string_view own(std::string text);
    bool appendText(std::string_view pattern, std::string_view ruleText, bool borrowed);

    // Kept small: a blocklist's worth of entries is held with its rules.
    struct Entry {
        // None for "*.<ASCII name>", which is matched by its end.
        std::unique_ptr<WildcardRegex> regex;
        const char* patternText = nullptr;
        std::uint32_t patternLength = 0;
        // The rule's text differs from the pattern (it is in ruleTexts_).
        bool hasOwnRuleText = false;

        std::string_view pattern() const { return {patternText, patternLength}; }
        void setPattern(std::string_view text) {
            patternText = text.data();
            patternLength = static_cast<std::uint32_t>(text.size());
        }

        bool isMatch(std::string_view text) const;
    };
    void add(Entry entry, std::string_view ruleText, bool borrowed);

    // Up to kKeyLength lower-cased ASCII characters packed into one word, with their count.
    struct Key {
        std::uint64_t bytes;
        std::uint32_t length;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return static_cast<std::size_t>((key.bytes ^ key.length) * 0x9E3779B97F4A7C15ULL >> 17);
        }
    };
    using Table = std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash>;

    static Key packLowered(std::string_view text);
    static void lookUp(const Table& table, std::uint32_t lengths, std::string_view text, bool fromEnd,
                       std::vector<std::uint32_t>& out);
    // Adds the indexes of the patterns that could match the text; false when every pattern must be tried.
    bool collectCandidates(std::string_view text, std::vector<std::uint32_t>& out) const;

    // The texts the list was given to keep; a deque never moves them, nor does moving the list.
    std::deque<std::string> owned_;
    std::vector<Entry> entries_;
    // Rule texts of the few entries whose text is not their pattern (blanks, capitals, a dot at the end).
    std::unordered_map<std::uint32_t, std::string_view> ruleTexts_;
    // Literal end (its last kKeyLength characters at most) to pattern indexes, the same for starts.
    Table bySuffix_;
    Table byPrefix_;
    // Key lengths in use, as bits.
    std::uint32_t suffixLengths_ = 0;
    std::uint32_t prefixLengths_ = 0;
    std::vector<std::uint32_t> unfiled_;
};

}  // namespace cg
