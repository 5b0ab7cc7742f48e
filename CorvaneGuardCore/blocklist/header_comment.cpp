/*
 * Splits one line of text such as "! Title: My List" into a lower-case key and a trimmed value, or
 * returns nothing when it does not have that shape. The line is decoded to valid UTF-8 first,
 * because the trimming helpers walk it by code point from both ends and rely on well-formed
 * sequences.
 */
#include "blocklist/header_comment.h"

#include "blocklist/utf8.h"

namespace cg::blocklist_detail {

namespace {

// Decodes the code point at i (valid UTF-8 assumed) and its byte length.
char32_t codePointAt(std::string_view s, std::size_t i, std::size_t& length) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    // The lead byte gives the number of continuation bytes, and the mask keeps its payload bits.
    // For 0xC2 0xA0, extra is 1, the mask 0x1F leaves 2, and (2 << 6) | 0x20 gives 0xA0, a
    // no-break space.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t cp = c & (0x3F >> extra);
    length = 1;
    for (int k = 0; k < extra && i + length < s.size(); ++k, ++length) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + length]) & 0x3F);
    }
    return cp;
}

// Start of the code point that ends at end (exclusive).
std::size_t previousStart(std::string_view s, std::size_t end) {
    // Needs end > 0, or the subtraction wraps; trimBy ensures it by looping only while e > b.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

bool isHorizontalSpace(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isSpaceOrNewline(char32_t c) {
    return isHorizontalSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <typename Predicate>
std::string_view trimBy(std::string_view s, Predicate keepOut) {
    // The predicate names what to strip, not what to keep. Text made up only of such characters
    // leaves b at the end and yields an empty view.
    std::size_t b = 0, len = 0;
    while (b < s.size() && keepOut(codePointAt(s, b, len))) b += len;
    std::size_t e = s.size();
    while (e > b) {
        std::size_t start = previousStart(s, e);
        if (!keepOut(codePointAt(s, start, len))) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::size_t codePointCount(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) { return trimBy(text, isSpaceOrNewline); }

std::optional<HeaderComment> parseHeaderComment(std::string_view line) {
    // Counts bytes, before any decoding work; exactly 300 still passes.
    if (line.size() > 300) return std::nullopt;
    // Owns the bytes that rest, key and value point into, so the result has to copy them before
    // returning.
    const std::string text = decodeUTF8Lossy(line);
    std::string_view rest = text;
    while (!rest.empty() && (rest[0] == '#' || rest[0] == '!' || rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    // Only the first colon splits: "# Updated: 12:30" gives "updated" and "12:30".
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;

    std::string_view key = trimBy(rest.substr(0, colon), isHorizontalSpace);
    std::string_view value = trimWhitespaceAndNewlines(rest.substr(colon + 1));
    if (key.empty() || codePointCount(key) > 20 || value.empty()) return std::nullopt;

    HeaderComment result{std::string(key), std::string(value)};
    // Only ASCII letters change, so multi-byte characters in the key stay intact.
    for (char& c : result.key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

}  // namespace cg::blocklist_detail
