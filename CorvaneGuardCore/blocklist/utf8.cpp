/*
 * Repairs UTF-8 in one forward pass: ASCII is copied directly, a lead byte sets how many
 * continuation bytes must follow, and a broken sequence yields one replacement character.
 */
#include "blocklist/utf8.h"

namespace cg::blocklist_detail {

std::string decodeUTF8Lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // Only the first continuation byte can have a narrower range: it bars overlong forms
        // (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix; a broken sequence becomes one replacement.
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < n) {
            unsigned char b = p[j];
            unsigned char blo = got == 0 ? lo : 0x80, bhi = got == 0 ? hi : 0xBF;
            if (b < blo || b > bhi) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += replacement;
        }
        // The byte that broke the sequence is not consumed and is looked at afresh: E2 82 41 gives
        // one replacement, then A. j is at least i + 1, so the loop ends.
        i = j;
    }
    return out;
}

}  // namespace cg::blocklist_detail
