#include "foundation/wildcard_regex.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace cg {

namespace {

constexpr char32_t kStar = 0x110000;
constexpr char32_t kAny = 0x110001;
constexpr char32_t kReplacement = 0xFFFD;

// The characters "." of a regular expression does not match.
bool isLineTerminator(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

char32_t fold(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Decodes the code point at offset i; invalid bytes read as U+FFFD, one byte each.
char32_t decodeAt(std::string_view s, std::size_t& i) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
        ++i;
        return byte;
    }
    UChar32 c = 0;
    auto index = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), index, static_cast<int32_t>(s.size()), c);
    if (c < 0) {
        i += 1;
        return kReplacement;
    }
    i = static_cast<std::size_t>(index);
    return static_cast<char32_t>(c);
}

}  // namespace

bool WildcardRegex::isWildcard(std::string_view text) {
    // A plain loop: find_first_of searches the set once for every character (a large list asks
    // this of every rule).
    for (const char c : text) {
        if (c == '*' || c == '?') return true;
    }
    return false;
}

std::optional<WildcardRegex> WildcardRegex::create(std::string_view pattern, bool caseInsensitive) {
    WildcardRegex r;
    r.pattern_ = std::string(pattern);
    r.caseInsensitive_ = caseInsensitive;
    for (std::size_t i = 0; i < pattern.size();) {
        auto byte = static_cast<unsigned char>(pattern[i]);
        if (byte >= 0x80) {
            UChar32 c = 0;
            auto index = static_cast<int32_t>(i);
            U8_NEXT(reinterpret_cast<const uint8_t*>(pattern.data()), index, static_cast<int32_t>(pattern.size()), c);
            if (c < 0) return std::nullopt;
            i = static_cast<std::size_t>(index);
            r.tokens_.push_back(caseInsensitive ? fold(static_cast<char32_t>(c)) : static_cast<char32_t>(c));
            continue;
        }
        ++i;
        if (byte == '*') {
            // Adjacent stars mean the same as one.
            if (r.tokens_.empty() || r.tokens_.back() != kStar) r.tokens_.push_back(kStar);
        } else if (byte == '?') {
            r.tokens_.push_back(kAny);
        } else {
            r.tokens_.push_back(caseInsensitive ? fold(byte) : byte);
        }
    }
    return r;
}

bool WildcardRegex::isMatch(std::string_view text) const {
    std::size_t steps = 0;
    return isMatch(text, steps);
}

bool WildcardRegex::isMatch(std::string_view text, std::size_t& steps) const {
    const std::size_t n = tokens_.size();
    std::size_t p = 0;
    std::size_t t = 0;
    // After a mismatch, only the last star needs to take one more character: any placement
    // an earlier star could try is covered by the later one.
    std::size_t starToken = std::string_view::npos;
    std::size_t starText = 0;
    while (t < text.size()) {
        ++steps;
        if (p < n && tokens_[p] == kStar) {
            starToken = p++;
            starText = t;
            continue;
        }
        std::size_t next = t;
        char32_t c = decodeAt(text, next);
        if (p < n) {
            char32_t want = tokens_[p];
            bool ok = want == kAny ? !isLineTerminator(c) : want == (caseInsensitive_ ? fold(c) : c);
            if (ok) {
                ++p;
                t = next;
                continue;
            }
        }
        if (starToken == std::string_view::npos) return false;
        std::size_t after = starText;
        char32_t absorbed = decodeAt(text, after);
        if (isLineTerminator(absorbed)) return false;
        starText = after;
        t = starText;
        p = starToken + 1;
    }
    while (p < n && tokens_[p] == kStar) ++p;
    return p == n;
}

}  // namespace cg
