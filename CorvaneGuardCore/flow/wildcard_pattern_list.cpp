#include "flow/wildcard_pattern_list.h"

#include <algorithm>

namespace cg {

namespace {

bool isASCII(std::string_view text) {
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

bool WildcardPatternList::Entry::isMatch(std::string_view text) const {
    if (regex) return regex->isMatch(text);
    if (!isASCII(text)) {
        // Case folding beyond ASCII (a Kelvin sign is a k) is the matcher's.
        const auto compiled = WildcardRegex::create(pattern(), true);
        return compiled && compiled->isMatch(text);
    }
    const std::string_view literal = pattern().substr(1);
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

WildcardPatternList::Key WildcardPatternList::packLowered(std::string_view text) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes |= static_cast<std::uint64_t>(static_cast<unsigned char>(asciiLower(text[i]))) << (8 * i);
    }
    return Key{bytes, static_cast<std::uint32_t>(text.size())};
}

void WildcardPatternList::file(std::string_view pattern) {
    const auto index = static_cast<std::uint32_t>(entries_.size());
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
    if (!tailKey.empty() && isASCII(tailKey)) {
        suffixLengths_ |= 1u << tailKey.size();
        bySuffix_[packLowered(tailKey)].push_back(index);
    } else if (!headKey.empty() && isASCII(headKey)) {
        prefixLengths_ |= 1u << headKey.size();
        byPrefix_[packLowered(headKey)].push_back(index);
    } else {
        unfiled_.push_back(index);
    }
}

std::string_view WildcardPatternList::own(std::string text) { return owned_.emplace_back(std::move(text)); }

void WildcardPatternList::add(Entry entry, std::string_view ruleText, bool borrowed) {
    const auto index = static_cast<std::uint32_t>(entries_.size());
    file(entry.pattern());
    if (ruleText != entry.pattern()) {
        ruleTexts_.emplace(index, borrowed ? ruleText : own(std::string(ruleText)));
        entry.hasOwnRuleText = true;
    }
    entries_.push_back(std::move(entry));
}

void WildcardPatternList::append(WildcardRegex regex, std::string ruleText) {
    Entry entry;
    entry.setPattern(own(regex.pattern()));
    if (!regex.caseInsensitive() || !isSuffixPattern(entry.pattern())) entry.regex = std::make_unique<WildcardRegex>(std::move(regex));
    add(std::move(entry), ruleText, false);
}

bool WildcardPatternList::append(std::string pattern, std::string ruleText) {
    return appendText(pattern, ruleText, false);
}

bool WildcardPatternList::appendBorrowed(std::string_view pattern, std::string_view ruleText) {
    return appendText(pattern, ruleText, true);
}

bool WildcardPatternList::appendText(std::string_view pattern, std::string_view ruleText, bool borrowed) {
    if (isSuffixPattern(pattern)) {
        Entry entry;
        entry.setPattern(borrowed ? pattern : own(std::string(pattern)));
        add(std::move(entry), ruleText, borrowed);
        return true;
    }
    auto regex = WildcardRegex::create(pattern, true);
    if (!regex) return false;
    append(std::move(*regex), std::string(ruleText));
    return true;
}

void WildcardPatternList::lookUp(const Table& table, std::uint32_t lengths, std::string_view text, bool fromEnd,
                                 std::vector<std::uint32_t>& out) {
    for (std::size_t length = 1; length <= kKeyLength && length <= text.size(); ++length) {
        if (!(lengths & (1u << length))) continue;
        const std::string_view key = fromEnd ? text.substr(text.size() - length) : text.substr(0, length);
        const auto it = table.find(packLowered(key));
        if (it != table.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
}

bool WildcardPatternList::collectCandidates(std::string_view text, std::vector<std::uint32_t>& out) const {
    if (!isASCII(text)) return false;
    if (suffixLengths_) lookUp(bySuffix_, suffixLengths_, text, true, out);
    if (prefixLengths_) lookUp(byPrefix_, prefixLengths_, text, false, out);
    out.insert(out.end(), unfiled_.begin(), unfiled_.end());
    return true;
}

std::optional<std::string_view> WildcardPatternList::firstMatch(std::initializer_list<std::string_view> texts) const {
    if (entries_.empty()) return std::nullopt;
    thread_local std::vector<std::uint32_t> candidates;
    candidates.clear();
    bool filtered = true;
    for (const std::string_view text : texts) {
        if (!collectCandidates(text, candidates)) {
            filtered = false;
            break;
        }
    }
    auto tryEntry = [&](std::size_t index) -> std::optional<std::string_view> {
        for (const std::string_view text : texts) {
            if (entries_[index].isMatch(text)) return ruleText(index);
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
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    for (const std::uint32_t index : candidates) {
        if (const auto hit = tryEntry(index)) return hit;
    }
    return std::nullopt;
}

}  // namespace cg
