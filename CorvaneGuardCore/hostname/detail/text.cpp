/*
 * Trims, lower-cases, cuts and validates UTF-8 text held in byte views. Validation and trimming
 * share one strict decoder, and lower-casing validates non-ASCII text before ICU sees it. Trimming
 * and cutting return views into the caller's text, which must outlive them; lower-casing returns
 * new strings.
 */
#include "hostname/detail/text.h"

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace cg::hostname_detail {

namespace {

// Decodes one scalar starting at text[i]; returns its length, or 0 when the bytes are not UTF-8.
std::size_t decodeScalar(std::span<const std::uint8_t> b, std::size_t i, char32_t& out) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so
    // none of them is accepted as a first byte.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, value = c & 0x1F, minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, value = c & 0x0F, minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, value = c & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid; testing this first keeps the loop
    // below inside the span.
    if (i + length > b.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t cc = b[i + k];
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (cc & 0x3F);
    }
    // The minimum catches overlong forms that the first byte does not reveal, such as E0 80 80,
    // which decodes to 0.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

bool isWhitespaceOrNewline(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t scalar;
        const std::size_t n = decodeScalar(bytes, i, scalar);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Bytes that are not UTF-8 stop the trimming on their side and stay in the result. Text of white
// space alone gives an empty view, as begin then reaches the end and the second loop does not run.
std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    const auto bytes = bytesOf(text);
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        char32_t scalar;
        const std::size_t n = decodeScalar(bytes, begin, scalar);
        if (n == 0 || !isWhitespaceOrNewline(scalar)) break;
        begin += n;
    }
    std::size_t end = bytes.size();
    while (end > begin) {
        // Step back to the first byte of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (bytes[start] & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t scalar;
        const std::size_t n = decodeScalar(bytes, start, scalar);
        // The scalar must fill all bytes up to end. In 61 20 80 the step back lands on the space,
        // which decodes to one byte where two remain, so nothing is cut.
        if (n != end - start || !isWhitespaceOrNewline(scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // ICU would replace malformed sequences with U+FFFD and hide the fault, so they are refused
    // beforehand.
    if (!isValidUTF8(bytesOf(text))) return std::nullopt;
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every system; Turkish rules, for one, would
    // turn "I" into a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string lowercasedOrASCII(std::string_view text) {
    if (auto lowered = lowercased(text)) return std::move(*lowered);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    // Past this test text[maxBytes] exists. With 61 C3 A9 and a limit of 2, that byte is the
    // continuation A9, so end steps back to 1 and only "a" remains.
    if (text.size() <= maxBytes) return text;
    // The cut lies between two characters when the first byte left out starts one.
    std::size_t end = maxBytes;
    while (end > 0 && maxBytes - end < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace cg::hostname_detail
