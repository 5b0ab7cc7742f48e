#pragma once
// An ordered list of wildcard domains, looked up without testing every pattern: each pattern is
// filed under the literal text at its end (or, when it ends in a wildcard, at its start), so a
// lookup tests only the patterns whose literal part fits the text, in list order. A pattern
// without a literal end or start, and any lookup of a text that is not ASCII, falls back to
// testing every pattern in order. The common "*.<ASCII name>" keeps no compiled pattern: an
// ASCII text is tested against its end directly (blocklists hold a hundred thousand of them).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/optional_text.h"
#include "foundation/wildcard_regex.h"

namespace cg {

struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

class WildcardPatternList {
public:
    WildcardPatternList() = default;
    WildcardPatternList(WildcardPatternList&&) = default;
    WildcardPatternList& operator=(WildcardPatternList&&) = default;
    // Entries refer to the owned texts' blocks: a copy would refer to the original's.
    WildcardPatternList(const WildcardPatternList&) = delete;
    WildcardPatternList& operator=(const WildcardPatternList&) = delete;

    // Appends a pattern compiled from the rule's domain in normal form; ruleText is the domain
    // as the rule stores it, which lookups report.
    void append(WildcardRegex regex, std::string ruleText);
    // The same from the pattern text, compiled only when it needs a matcher; false, adding
    // nothing, when it does not compile (it is not valid UTF-8).
    bool append(std::string pattern, std::string ruleText);
    // The same keeping the addresses of OptionalText blocks that outlive the list (a rule list's
    // own domains) instead of copies: a list of a hundred thousand rules is not held twice.
    bool appendBorrowed(const char* patternBlock, const char* ruleTextBlock);
    void reserve(std::size_t count) { entries_.reserve(count); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::string_view ruleText(std::size_t index) const {
        const auto& entry = entries_[index];
        return OptionalText::view(entry.flags & kOwnRuleText ? ruleTexts_.at(static_cast<std::uint32_t>(index)) : entry.pattern);
    }

    // The first pattern, in list order, that matches any of the texts (each pattern is tried
    // against the texts in the order given); its rule text, or nothing.
    std::optional<std::string_view> firstMatch(std::initializer_list<std::string_view> texts) const;

private:
    static constexpr std::size_t kKeyLength = 8;
    static constexpr std::uint8_t kOwnRuleText = 1;
    static constexpr std::uint8_t kCompiled = 2;

    // Kept small: a blocklist's worth of entries is held with its rules.
    struct Entry {
        // The pattern's OptionalText block.
        const char* pattern = nullptr;
        // The entry filed before it under the same key, plus one; zero for none.
        std::uint32_t next = 0;
        // kOwnRuleText: the rule's text differs from the pattern (it is in ruleTexts_).
        // kCompiled: matched by its regex in compiled_; otherwise it is "*.<ASCII name>",
        // matched by its end.
        std::uint8_t flags = 0;

        std::string_view patternText() const { return OptionalText::view(pattern); }
    };

    // Up to kKeyLength lower-cased ASCII characters packed into one word, with their count.
    struct Key {
        std::uint64_t bytes = 0;
        std::uint32_t length = 0;
        bool operator==(const Key&) const = default;
    };
    // Patterns filed under one literal key, as chains of entries through Entry::next: a flat
    // table, at most half full and probed linearly, of the key's hash (high half) and the
    // chain's head (entry index plus one, low half); zero is an empty slot. A slot whose hash
    // matches is confirmed against its head pattern's own key.
    struct Table {
        std::vector<std::uint64_t> cells;
        std::size_t keys = 0;
        // Key lengths in use, as bits.
        std::uint32_t lengths = 0;
    };
    enum class Side : std::uint8_t { suffix, prefix, unfiled };
    struct Filing {
        Side side = Side::unfiled;
        Key key;
    };

    static Key packLowered(std::string_view text);
    static std::uint32_t hashOf(const Key& key) {
        std::uint64_t x = key.bytes + key.length * 0x9E3779B97F4A7C15ULL;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        return static_cast<std::uint32_t>((x ^ (x >> 31)) >> 32);
    }
    // Where a pattern is filed: its literal end (its last kKeyLength characters at most), else
    // its literal start, when that is ASCII; else nowhere.
    static Filing filingOf(std::string_view pattern);

    // The slot of the key's chain, or of an empty slot where it would go.
    std::size_t slotOf(const Table& table, const Key& key, std::uint32_t hash) const;
    void file(std::uint32_t index);
    void add(Entry entry, const char* ruleText);
    // A copy of text that lives as long as the list; its block.
    const char* own(std::string_view text);
    bool appendText(std::string_view pattern, const char* patternBlock, std::string_view ruleText, const char* ruleBlock);
    bool isMatch(std::uint32_t index, std::string_view text) const;
    void lookUp(const Table& table, std::string_view text, bool fromEnd, std::vector<std::uint32_t>& out) const;
    // Adds the indexes of the patterns that could match the text; false when every pattern must be tried.
    bool collectCandidates(std::string_view text, std::vector<std::uint32_t>& out) const;

    // The texts the list was given to keep; their blocks stay where they are as the vector grows.
    std::vector<OptionalText> owned_;
    std::vector<Entry> entries_;
    // The few patterns that need a matcher (other wildcards, capitals kept case-sensitive).
    std::unordered_map<std::uint32_t, WildcardRegex> compiled_;
    // Rule texts of the few entries whose text is not their pattern (blanks, capitals, a dot at the end).
    std::unordered_map<std::uint32_t, const char*> ruleTexts_;
    Table bySuffix_;
    Table byPrefix_;
    std::vector<std::uint32_t> unfiled_;
};

}  // namespace cg
