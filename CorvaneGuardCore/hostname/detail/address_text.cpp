/*
 * Writes IPv4 and IPv6 addresses as text in stack buffers. Each put helper writes at the pointer
 * it is given and returns the position after its last character, so calls chain and the final
 * string is built from a start and an end pointer without a terminator. The helpers check no
 * bounds; the two buffer sizes must cover the longest text.
 */
#include "hostname/detail/address_text.h"

namespace cg::hostname_detail {

namespace {

char* putDecimal(char* out, unsigned value) {
    // No leading zeros, but inner ones stay: 105 gives 1, then 105 / 10 % 10 = 0, then 5.
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

char* putDottedQuad(char* out, const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        if (i) *out++ = '.';
        out = putDecimal(out, b[i]);
    }
    return out;
}

char* putHexWord(char* out, unsigned word) {
    static constexpr char kDigits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nibble = (word >> shift) & 0xF;
        // The shift == 0 test makes a zero word come out as "0" instead of nothing.
        if (nibble || started || shift == 0) {
            *out++ = kDigits[nibble];
            started = true;
        }
    }
    return out;
}

}  // namespace

std::string ipv4Text(const std::uint8_t* bytes) {
    char buffer[16];
    return std::string(buffer, putDottedQuad(buffer, bytes));
}

std::string ipv6Text(const std::uint8_t* bytes) {
    unsigned words[8];
    for (int i = 0; i < 8; ++i) words[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // The longest run of zero words (the first of equal ones), compressed when two or longer.
    int bestBase = -1, bestLength = 0, base = -1, length = 0;
    for (int i = 0; i < 8; ++i) {
        if (words[i] == 0) {
            if (base < 0) base = i, length = 0;
            ++length;
            // Strictly greater keeps the earlier run on a tie: 2001:db8:0:0:1:0:0:1 becomes
            // 2001:db8::1:0:0:1.
            if (length > bestLength) bestBase = base, bestLength = length;
        } else {
            base = -1;
        }
    }
    if (bestLength < 2) bestBase = -1;

    char buffer[48];
    char* out = buffer;
    for (int i = 0; i < 8; ++i) {
        if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLength) {
            // Only one colon here; the second is the separator of the next word, or the closing
            // one after the loop when the run reaches the end.
            if (i == bestBase) *out++ = ':';
            continue;
        }
        if (i != 0) *out++ = ':';
        // IPv4-compatible and IPv4-mapped addresses end in a dotted quad.
        if (i == 6 && bestBase == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            out = putDottedQuad(out, bytes + 12);
            return std::string(buffer, out);
        }
        out = putHexWord(out, words[i]);
    }
    if (bestBase >= 0 && bestBase + bestLength == 8) *out++ = ':';
    return std::string(buffer, out);
}

}  // namespace cg::hostname_detail
