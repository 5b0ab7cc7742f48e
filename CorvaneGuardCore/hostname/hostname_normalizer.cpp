#include "hostname/hostname_normalizer.h"

namespace cg {

namespace {

bool isLabelByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!isLabelByte(c)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> HostnameNormalizer::normalized(std::string_view text) {
    return normalizeBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<std::string> HostnameNormalizer::normalizeBytes(std::span<const std::uint8_t> bytes) {
    // The length limit counts the trailing dot too.
    if (bytes.empty() || bytes.size() > 253) return std::nullopt;
    std::string text;
    text.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (b >= 0x80) return std::nullopt;
        text.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
    }
    if (text.back() == '.') text.pop_back();
    if (text.empty() || isIPv4DottedQuad(text)) return std::nullopt;
    std::string_view rest = text;
    while (true) {
        const auto dot = rest.find('.');
        if (!isValidLabel(rest.substr(0, dot))) return std::nullopt;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return text;
}

bool HostnameNormalizer::isIPv4DottedQuad(std::string_view text) {
    int pieces = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (++pieces > 4 || piece.empty()) return false;
        // Leading zeros are allowed, so the value matters, not the digit count.
        std::uint32_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value >= 256) {
                // Still all digits? Then it parses but is too large; either way no dotted quad.
                return false;
            }
        }
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return pieces == 4;
}

}  // namespace cg
