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

// The ASCII form of a name with characters beyond ASCII, or nothing when IDNA refuses it.
std::optional<std::string> asciiForm(std::string_view name) {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    std::string out(DomainEntry::maxNameLength + 1, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || length < 0 || static_cast<std::size_t>(length) > DomainEntry::maxNameLength) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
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

std::optional<std::string> DomainEntry::normalized(std::string_view text, Rejection* rejection) {
    std::string_view entry = hostname_detail::trimWhitespaceAndNewlines(text);
    // Longer than any name in any form: refused before anything else looks at it.
    if (entry.empty() || entry.size() > 4 * maxNameLength) return refuse(Rejection::notAHostName, rejection);
    if (auto address = normalizedIPAddress(entry)) return address;
    if (entry.back() == '.') entry.remove_suffix(1);

    std::string name;
    if (hostname_detail::isASCII(entry)) {
        name.assign(entry);
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    } else {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry.data());
        if (!hostname_detail::isValidUTF8({bytes, entry.size()})) return refuse(Rejection::notAHostName, rejection);
        auto ascii = asciiForm(entry);
        if (!ascii) return refuse(Rejection::notAHostName, rejection);
        name = std::move(*ascii);
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }

    if (name.empty() || name.size() > maxNameLength) return refuse(Rejection::notAHostName, rejection);
    bool literal = false;
    std::size_t labelLength = 0;
    for (const char c : name) {
        if (c == '.') {
            if (labelLength == 0) return refuse(Rejection::notAHostName, rejection);
            labelLength = 0;
            continue;
        }
        if (++labelLength > maxLabelLength) return refuse(Rejection::notAHostName, rejection);
        if (isLabelCharacter(c)) {
            literal = true;
        } else if (!isWildcard(c)) {
            return refuse(Rejection::notAHostName, rejection);
        }
    }
    if (labelLength == 0) return refuse(Rejection::notAHostName, rejection);
    if (!literal) return refuse(Rejection::matchesEverything, rejection);
    if (!hasValidLabels(name) || endsInNumber(name)) return refuse(Rejection::notAHostName, rejection);
    return name;
}

std::optional<std::string> DomainEntry::normalizedName(std::string_view text, Rejection* rejection) {
    if (normalizedIPAddress(text)) return refuse(Rejection::notAHostName, rejection);
    return normalized(text, rejection);
}

}  // namespace cg
