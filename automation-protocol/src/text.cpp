#include "automation/text.h"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace automation::text {

namespace {

using CaseMapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapASCII(std::string_view text, bool lower) {
    std::string result(text);
    for (char& c : result) {
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

bool isASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string mapCase(std::string_view text, CaseMapper mapper, bool lower) {
    // Headers, methods and identifiers are nearly always ASCII; ICU is only needed beyond it.
    if (isASCII(text)) return mapASCII(text, lower);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_SUCCESS(status)) {
        std::string result(text.size() + 8, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            status = U_ZERO_ERROR;
            const int32_t length = mapper(map.get(), result.data(), static_cast<int32_t>(result.size()), text.data(),
                                          static_cast<int32_t>(text.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                result.assign(static_cast<std::size_t>(length), '\0');
                continue;
            }
            if (U_SUCCESS(status)) {
                result.resize(static_cast<std::size_t>(length));
                return result;
            }
            break;
        }
    }
    // ICU refused the text: map ASCII only rather than lose the text.
    return mapASCII(text, lower);
}

bool isSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }
bool isWhitespaceOrNewline(UChar32 c) { return u_isUWhiteSpace(c); }

template <typename Predicate>
std::string trim(std::string_view text, Predicate predicate) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !predicate(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !predicate(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// Calls visit(end offset) for each grapheme cluster boundary after the start; stops when it returns false.
template <typename Visit>
void forEachCharacterEnd(std::string_view text, Visit visit) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
    if (U_FAILURE(status)) {
        // Without ICU's help, count code points.
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        int32_t offset = 0;
        const int32_t length = static_cast<int32_t>(text.size());
        while (offset < length) {
            UChar32 c;
            U8_NEXT(bytes, offset, length, c);
            if (!visit(static_cast<std::size_t>(offset))) break;
        }
    } else {
        ubrk_first(breaks);
        for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; end = ubrk_next(breaks)) {
            if (!visit(static_cast<std::size_t>(end))) break;
        }
    }
    if (breaks) ubrk_close(breaks);
    if (utext) utext_close(utext);
}

}  // namespace

std::string lowercased(std::string_view text) { return mapCase(text, &ucasemap_utf8ToLower, true); }
std::string uppercased(std::string_view text) { return mapCase(text, &ucasemap_utf8ToUpper, false); }

std::string trimmingWhitespaceAndNewlines(std::string_view text) { return trim(text, isWhitespaceOrNewline); }
std::string trimmingSpaces(std::string_view text) { return trim(text, isSpace); }

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachCharacterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
    if (count == 0) return {};
    std::size_t seen = 0;
    std::size_t cut = text.size();
    forEachCharacterEnd(text, [&](std::size_t end) {
        if (++seen == count) {
            cut = end;
            return false;
        }
        return true;
    });
    return std::string(text.substr(0, cut));
}

std::vector<std::string> alphanumericWords(std::string_view text) {
    std::vector<std::string> words;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    int32_t wordStart = -1;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        const bool inWord = c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
        if (inWord && wordStart < 0) wordStart = start;
        if (!inWord && wordStart >= 0) {
            words.emplace_back(text.substr(static_cast<std::size_t>(wordStart), static_cast<std::size_t>(start - wordStart)));
            wordStart = -1;
        }
    }
    if (wordStart >= 0) words.emplace_back(text.substr(static_cast<std::size_t>(wordStart)));
    return words;
}

namespace {

// The length of the well-formed UTF-8 sequence at i (no overlong form, surrogate or code point
// above U+10FFFF), with its code point; 0 when the bytes there are none.
std::size_t decodeUTF8(std::string_view text, std::size_t i, char32_t& code) {
    const auto byte = [&](std::size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    if (i >= text.size()) return 0;
    const auto lead = byte(i);
    std::size_t size = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < size; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if ((size == 3 && code < 0x800) || (size == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    return size;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t code = 0;
        const std::size_t size = decodeUTF8(bytes, i, code);
        if (size == 0) return false;
        i += size;
    }
    return true;
}

namespace {

// Characters beyond the controls that still steer a log or a terminal, or hide in it: the line
// and paragraph separators break a line for many readers, the bidi controls reorder what follows
// them ("evil\u202Etxt.exe" shows as "evilexe.txt"), and the invisible ones (zero-width space,
// word joiner, byte order mark, soft hyphen, Mongolian vowel separator, tags) make two names look
// alike. Their code point, or 0; length is set to their UTF-8 length.
char32_t steeringCharacter(std::string_view text, std::size_t i, std::size_t& length) {
    char32_t code = 0;
    const std::size_t size = decodeUTF8(text, i, code);
    if (size < 2) return 0;
    const bool steers = code == 0x00AD || code == 0x061C || code == 0x180E || code == 0x200B || code == 0x200E ||
                        code == 0x200F || (code >= 0x2028 && code <= 0x202E) || code == 0x2060 ||
                        (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF || (code >= 0xE0000 && code <= 0xE007F);
    if (!steers) return 0;
    length = size;
    return code;
}

}  // namespace

std::string escapingControlCharacters(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto code = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (const char32_t steering = steeringCharacter(text, i, length)) {
            result += "\\u{";
            for (int shift = steering > 0xFFFF ? 16 : 12; shift >= 0; shift -= 4) result += hex[(steering >> shift) & 0xF];
            result += '}';
            i += length - 1;
            continue;
        }
        // C1 controls are U+0080 to U+009F, two bytes in UTF-8.
        const bool isC1 = code == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                          static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (isC1) {
            code = static_cast<unsigned char>(text[++i]);
        } else if (code >= 0x20 && code != 0x7F) {
            result += static_cast<char>(code);
            continue;
        }
        switch (code) {
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default:
            result += "\\u{";
            result += hex[code >> 4];
            result += hex[code & 0xF];
            result += '}';
        }
    }
    return result;
}

}  // namespace automation::text
