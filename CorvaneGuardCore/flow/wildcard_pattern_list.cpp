/*
 * Finds the first wildcard pattern in list order that matches one of several texts, without trying
 * every pattern. Each appended pattern is filed under a short lower-cased key from its literal
 * end, or else its literal start, in a hash table whose slots head chains of entries. A lookup
 * gathers the entries whose keys fit the ends of the texts, sorts them back into list order and
 * runs the real match on those. Simple suffix patterns are compared directly and others through a
 * compiled matcher; a text beyond ASCII sends the search through the whole list.
 */
#include "flow/wildcard_pattern_list.h"

#include <algorithm>

namespace cg {

namespace {

bool isASCII(std::string_view text) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass for
    // ASCII.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A star and then printable ASCII without wildcards.
bool isSuffixPattern(std::string_view pattern) {
    if (pattern.size() < 2 || pattern[0] != '*') return false;
    for (const char c : pattern.substr(1)) {
        if (c < 0x20 || c > 0x7e || c == '*' || c == '?') return false;
    }
    return true;
}

}  // namespace

bool WildcardPatternList::isMatch(std::uint32_t index, std::string_view text) const {
    const Entry& entry = entries_[index];
    if (entry.flags & kCompiled) return compiled_.at(index).isMatch(text);
    const std::string_view pattern = entry.patternText();
    if (!isASCII(text)) {
        // Case folding beyond ASCII (a Kelvin sign is a k) is the matcher's.
        const auto compiled = WildcardRegex::create(pattern, true);
        return compiled && compiled->isMatch(text);
    }
    // For \"*.ads.com\" the literal is \".ads.com\", and a text such as \"x.ADS.com\" has to end
    // with it in any letter case.
    const std::string_view literal = pattern.substr(1);
    if (text.size() < literal.size()) return false;
    const std::string_view end = text.substr(text.size() - literal.size());
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (asciiLower(end[i]) != asciiLower(literal[i])) return false;
    }
    // The star stands for anything but a line break.
    for (const char c : text.substr(0, text.size() - literal.size())) {
        if (c >= 0x0A && c <= 0x0D) return false;
    }
    return true;
}

// The first character goes in the lowest byte, so \"com\" packs to 0x6D6F63 with length 3. The
// text may have at most eight characters, since a shift by 64 bits is undefined.
WildcardPatternList::Key WildcardPatternList::packLowered(std::string_view text) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes |= static_cast<std::uint64_t>(static_cast<unsigned char>(asciiLower(text[i]))) << (8 * i);
    }
    return Key{bytes, static_cast<std::uint32_t>(text.size())};
}

// A text can match only if it ends with what follows the last wildcard and starts with what
// precedes the first. \"ads.*.com\" is filed by the suffix \".com\", \"ads*\" by the prefix
// \"ads\", and \"*a*\" has neither and stays unfiled. A pattern without wildcards is its own tail.
WildcardPatternList::Filing WildcardPatternList::filingOf(std::string_view pattern) {
    const auto isWildcard = [](char c) { return c == '*' || c == '?'; };
    const auto first = std::find_if(pattern.begin(), pattern.end(), isWildcard);
    const auto last = std::find_if(pattern.rbegin(), pattern.rend(), isWildcard);
    const std::size_t firstWildcard = first == pattern.end() ? std::string_view::npos : static_cast<std::size_t>(first - pattern.begin());
    const std::size_t lastWildcard =
        last == pattern.rend() ? std::string_view::npos : static_cast<std::size_t>(pattern.rend() - last) - 1;
    const std::string_view tail = lastWildcard == std::string_view::npos ? pattern : pattern.substr(lastWildcard + 1);
    const std::string_view head = firstWildcard == std::string_view::npos ? pattern : pattern.substr(0, firstWildcard);
    const std::string_view tailKey = tail.substr(tail.size() - std::min(tail.size(), kKeyLength));
    const std::string_view headKey = head.substr(0, kKeyLength);

    // A key of ASCII characters only: the case folding of any other character is the matcher's.
    if (!tailKey.empty() && isASCII(tailKey)) return {Side::suffix, packLowered(tailKey)};
    if (!headKey.empty() && isASCII(headKey)) return {Side::prefix, packLowered(headKey)};
    return {};
}

// Returns the cell that holds the key, or the empty cell where it would go. The table must not be
// empty, its size must be a power of two for the mask to work, and a free cell must remain or the
// probe would not end.
std::size_t WildcardPatternList::slotOf(const Table& table, const Key& key, std::uint32_t hash) const {
    const std::size_t mask = table.cells.size() - 1;
    std::size_t at = hash & mask;
    for (; table.cells[at]; at = (at + 1) & mask) {
        const std::uint64_t slot = table.cells[at];
        // The upper half of a slot is the hash and the lower half the entry index plus one, so
        // zero means empty. Comparing hashes first avoids most recomputing of keys, and the head
        // entry is enough because a chain shares one key.
        if (slot >> 32 == hash && filingOf(entries_[(slot & 0xFFFFFFFFu) - 1].patternText()).key == key) break;
    }
    return at;
}

void WildcardPatternList::file(std::uint32_t index) {
    const Filing filing = filingOf(entries_[index].patternText());
    if (filing.side == Side::unfiled) {
        unfiled_.push_back(index);
        return;
    }
    Table& table = filing.side == Side::suffix ? bySuffix_ : byPrefix_;
    table.lengths |= 1u << filing.key.length;
    // Keeps the table at most half full: 16 cells hold eight keys, and a ninth makes it grow to
    // 32. The test comes before it is known whether the key is new.
    if (2 * (table.keys + 1) > table.cells.size()) {
        // Grown by moving each chain's slot; the chains themselves stay as they are.
        std::vector<std::uint64_t> old = std::move(table.cells);
        table.cells.assign(std::max<std::size_t>(16, 2 * old.size()), 0);
        const std::size_t mask = table.cells.size() - 1;
        for (const std::uint64_t slot : old) {
            if (!slot) continue;
            // The hash is stored in the slot, so no pattern is read again, and as the keys are
            // distinct the first free cell will do.
            std::size_t at = (slot >> 32) & mask;
            while (table.cells[at]) at = (at + 1) & mask;
            table.cells[at] = slot;
        }
    }
    const std::uint32_t hash = hashOf(filing.key);
    std::uint64_t& slot = table.cells[slotOf(table, filing.key, hash)];
    if (slot) {
        entries_[index].next = static_cast<std::uint32_t>(slot & 0xFFFFFFFFu);
    } else {
        ++table.keys;
    }
    // The newest entry heads its chain; lookups put candidates back in list order.
    slot = (static_cast<std::uint64_t>(hash) << 32) | (index + 1);
}

// Entries keep the bare pointer, so the text in owned_ has to live as long as they do.
const char* WildcardPatternList::own(std::string_view text) { return owned_.emplace_back(text).block(); }

void WildcardPatternList::add(Entry entry, const char* ruleText) {
    const auto index = static_cast<std::uint32_t>(entries_.size());
    if (OptionalText::view(ruleText) != entry.patternText()) {
        ruleTexts_.emplace(index, ruleText);
        entry.flags |= kOwnRuleText;
    }
    // Stored before filing, because file reads the pattern back through the index.
    entries_.push_back(entry);
    file(index);
}

void WildcardPatternList::append(WildcardRegex regex, std::string ruleText) {
    Entry entry;
    // The pattern is copied before the regex is moved away below, and the matcher is stored under
    // the index that add is about to give this entry.
    entry.pattern = own(regex.pattern());
    if (!regex.caseInsensitive() || !isSuffixPattern(entry.patternText())) {
        compiled_.emplace(static_cast<std::uint32_t>(entries_.size()), std::move(regex));
        entry.flags |= kCompiled;
    }
    add(entry, ruleText == entry.patternText() ? entry.pattern : own(ruleText));
}

bool WildcardPatternList::append(std::string pattern, std::string ruleText) {
    return appendText(pattern, nullptr, ruleText, nullptr);
}

// Suffix patterns keep the caller's blocks without copying, so those must outlive the list. Other
// patterns are compiled and their texts copied.
bool WildcardPatternList::appendBorrowed(const char* patternBlock, const char* ruleTextBlock) {
    return appendText(OptionalText::view(patternBlock), patternBlock, OptionalText::view(ruleTextBlock), ruleTextBlock);
}

bool WildcardPatternList::appendText(std::string_view pattern, const char* patternBlock, std::string_view ruleText,
                                     const char* ruleBlock) {
    if (isSuffixPattern(pattern)) {
        Entry entry;
        entry.pattern = patternBlock ? patternBlock : own(pattern);
        if (!ruleBlock) ruleBlock = ruleText == pattern ? entry.pattern : own(ruleText);
        add(entry, ruleBlock);
        return true;
    }
    auto regex = WildcardRegex::create(pattern, true);
    // A pattern that does not compile leaves the list unchanged.
    if (!regex) return false;
    append(std::move(*regex), std::string(ruleText));
    return true;
}

void WildcardPatternList::lookUp(const Table& table, std::string_view text, bool fromEnd,
                                 std::vector<std::uint32_t>& out) const {
    // Each key is the last one with one more character: packed as packLowered would pack it.
    Key key;
    for (std::size_t length = 1; length <= kKeyLength && length <= text.size(); ++length) {
        const char added = fromEnd ? text[text.size() - length] : text[length - 1];
        const auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(asciiLower(added)));
        // From the end, the characters of \"com\" arrive as m, o, c, and shifting up each time
        // gives 0x6D, 0x6D6F and 0x6D6F63, the last being what packLowered makes of the whole.
        key.bytes = fromEnd ? (key.bytes << 8) | c : key.bytes | (c << (8 * (length - 1)));
        key.length = static_cast<std::uint32_t>(length);
        // Skips the probe when no key has this length, but only after the key has grown, since
        // longer keys build on it.
        if (!(table.lengths & (1u << length))) continue;
        const std::uint64_t slot = table.cells[slotOf(table, key, hashOf(key))];
        // An empty slot gives zero and skips the loop, and the same zero ends a chain.
        for (auto next = static_cast<std::uint32_t>(slot & 0xFFFFFFFFu); next; next = entries_[next - 1].next) {
            out.push_back(next - 1);
        }
    }
}

bool WildcardPatternList::collectCandidates(std::string_view text, std::vector<std::uint32_t>& out) const {
    // A character beyond ASCII may fold to an ASCII letter, so byte keys could miss a true match.
    if (!isASCII(text)) return false;
    if (bySuffix_.lengths) lookUp(bySuffix_, text, true, out);
    if (byPrefix_.lengths) lookUp(byPrefix_, text, false, out);
    out.insert(out.end(), unfiled_.begin(), unfiled_.end());
    return true;
}

std::optional<std::string_view> WildcardPatternList::firstMatch(std::initializer_list<std::string_view> texts) const {
    if (entries_.empty()) return std::nullopt;
    thread_local std::vector<std::uint32_t> candidates;
    candidates.clear();
    bool filtered = true;
    // One text that cannot be filtered is enough to give up on candidates, since it might match an
    // entry that none of the keys point to.
    for (const std::string_view text : texts) {
        if (!collectCandidates(text, candidates)) {
            filtered = false;
            break;
        }
    }
    auto tryEntry = [&](std::size_t index) -> std::optional<std::string_view> {
        // All texts are tried on one entry before the next, so list order decides the result and
        // not the order of the texts.
        for (const std::string_view text : texts) {
            if (isMatch(static_cast<std::uint32_t>(index), text)) return ruleText(index);
        }
        return std::nullopt;
    };
    if (!filtered) {
        for (std::size_t index = 0; index < entries_.size(); ++index) {
            if (const auto hit = tryEntry(index)) return hit;
        }
        return std::nullopt;
    }
    if (candidates.size() > 1) {
        // Several texts, or an unfiled entry added once per text, can yield the same index;
        // sorting brings the copies together so each entry is tried once.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    for (const std::uint32_t index : candidates) {
        if (const auto hit = tryEntry(index)) return hit;
    }
    return std::nullopt;
}

}  // namespace cg
