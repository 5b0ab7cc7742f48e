#include "hostname/domain_entry.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "hostname/detail/text.h"
#include "hostname/dns_normalizers.h"

namespace cg {

namespace {

using Rejection = DomainEntry::Rejection;

bool isWildcard(char c) { return c == '*' || c == '?'; }

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return std::unique_ptr<UIDNA, decltype(&uidna_close)>(U_SUCCESS(status) ? opened : nullptr, &uidna_close);
    }();
    return idna.get();
}

// The ASCII form of a name with characters beyond ASCII, or nothing when IDNA cannot map it.
// Where hyphens sit and how long labels are is left to the checks: that is no matter of mapping.
std::optional<std::string> asciiForm(std::string_view name) {
    constexpr uint32_t layoutErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    std::string out(name.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                                      static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~layoutErrors) != 0 || length < 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

void lowercaseASCII(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// An "xn--" label is only a name when it decodes (UTS #46 checks) to letters, marks, digits
// and hyphens: "xn--" alone, broken Punycode, or a decoding to symbols is refused.
bool isValidACELabel(std::string_view label) {
    const UIDNA* idna = uts46();
    if (!idna) return false;
    char out[4 * DomainEntry::maxLabelLength];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<int32_t>(label.size()), out,
                                                    static_cast<int32_t>(sizeof out), &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || length <= 0) return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(out, i, length, c);
        if (c < 0) return false;
        if (c == '-') continue;
        const auto category = U_GET_GC_MASK(c);
        if ((category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) == 0) return false;
    }
    return true;
}

// Labels of a name or pattern: the hyphen rules and the "xn--" decoding.
bool hasValidLabels(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.front() == '-' || label.back() == '-') return false;
        if (label.starts_with("xn--") &&
            (label.find_first_of("*?") != std::string_view::npos || !isValidACELabel(label))) {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

// A name without wildcards whose last label is a number is an address to a resolver (a
// decimal or "0x" part of an IPv4 address), and not one that parsed: never a host name.
bool endsInNumber(std::string_view name) {
    if (name.find_first_of("*?") != std::string_view::npos) return false;
    std::string_view last = name.substr(name.rfind('.') + 1);
    if (last.starts_with("0x")) {
        last.remove_prefix(2);
        return last.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    }
    return last.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> refuse(Rejection reason, Rejection* rejection) {
    if (rejection) *rejection = reason;
    return std::nullopt;
}

}  // namespace

std::string DomainEntry::normalForm(std::string_view text) {
    const std::string_view trimmed = hostname_detail::trimWhitespaceAndNewlines(text);
    if (auto address = normalizedIPAddress(trimmed)) return std::move(*address);
    std::string name;
    if (hostname_detail::isASCII(trimmed)) {
        name.assign(trimmed);
        lowercaseASCII(name);
    } else if (auto ascii = trimmed.size() <= 4 * maxNameLength ? asciiForm(trimmed) : std::nullopt) {
        name = std::move(*ascii);
        lowercaseASCII(name);
    } else {
        name = hostname_detail::lowercasedOrASCII(trimmed);
    }
    if (name.size() >= 2 && name.back() == '.') name.pop_back();
    return name;
}

namespace {

// An entry in normal form, or nothing with the reason. Typed entries and foreign lists must be
// host names as people write them (strict); the app's own rules need only be names a flow can
// carry. Characters IDNA could not map stay as they were and fail the character test.
std::optional<std::string> checkedEntry(std::string_view text, bool strict, Rejection* rejection) {
    const std::string_view entry = hostname_detail::trimWhitespaceAndNewlines(text);
    // Longer than any name in any form: refused before anything else looks at it.
    if (entry.empty() || entry.size() > 4 * DomainEntry::maxNameLength) return refuse(Rejection::notAHostName, rejection);
    if (auto address = normalizedIPAddress(entry)) return address;

    std::string name = DomainEntry::normalForm(entry);
    if (name.empty() || name.size() > DomainEntry::maxNameLength) return refuse(Rejection::notAHostName, rejection);
    bool literal = false;
    std::size_t labelLength = 0;
    for (const char c : name) {
        if (c == '.') {
            if (labelLength == 0) return refuse(Rejection::notAHostName, rejection);
            labelLength = 0;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        // Not strict: printable ASCII, what a DNS answer or a ClientHello can name and a person can read.
        const bool allowed = strict ? isLabelCharacter(c) || isWildcard(c) : byte > ' ' && byte < 0x7F;
        if (++labelLength > DomainEntry::maxLabelLength || !allowed) return refuse(Rejection::notAHostName, rejection);
        if (!isWildcard(c)) literal = true;
    }
    if (labelLength == 0) return refuse(Rejection::notAHostName, rejection);
    if (!literal) return refuse(Rejection::matchesEverything, rejection);
    if (strict && (!hasValidLabels(name) || endsInNumber(name))) return refuse(Rejection::notAHostName, rejection);
    return name;
}

}  // namespace

std::optional<std::string> DomainEntry::normalized(std::string_view text, Rejection* rejection) {
    return checkedEntry(text, true, rejection);
}

std::optional<std::string> DomainEntry::normalizedName(std::string_view text, Rejection* rejection) {
    if (normalizedIPAddress(text)) return refuse(Rejection::notAHostName, rejection);
    return normalized(text, rejection);
}

std::optional<std::string> DomainEntry::normalizedRuleDomain(std::string_view text, Rejection* rejection) {
    return checkedEntry(text, false, rejection);
}

}  // namespace cg
