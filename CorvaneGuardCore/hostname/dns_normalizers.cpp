/*
 * Brings hostnames and IP addresses to one spelling each, so that they can be compared as strings.
 * Names are trimmed and lower-cased before any check; addresses are parsed to bytes and written
 * out anew, which makes different spellings of one address equal.
 */
#include "hostname/dns_normalizers.h"

#include <arpa/inet.h>

#include "hostname/detail/address_text.h"
#include "hostname/domain_entry.h"
#include "hostname/detail/text.h"

namespace cg {

std::optional<std::string> normalizedDNSHostname(std::string_view text) {
    auto lowered = hostname_detail::lowercased(hostname_detail::trimWhitespaceAndNewlines(text));
    if (!lowered) return std::nullopt;
    std::string& name = *lowered;
    // Only one dot goes: "example.com.." keeps an empty last label and is refused below, and "."
    // becomes empty.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return std::nullopt;
    std::string_view rest = name;
    while (true) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63) return std::nullopt;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // Serves as a test only; the name returned is the one built here.
    if (!DomainEntry::normalizedRuleDomain(name)) return std::nullopt;
    return lowered;
}

std::optional<std::string> normalizedIPAddress(std::string_view text) {
    std::string_view body = hostname_detail::trimWhitespaceAndNewlines(text);
    // Brackets go before the zone, since cutting at '%' would take the closing bracket along:
    // "[fe80::1%en0]" becomes "fe80::1%en0", then "fe80::1".
    if (body.size() >= 2 && body.front() == '[' && body.back() == ']') {
        body = body.substr(1, body.size() - 2);
    }
    if (const auto percent = body.find('%'); percent != std::string_view::npos) {
        body = body.substr(0, percent);
    }
    // inet_pton needs a terminated string; an embedded NUL must not cut the text short. No
    // address text is longer than 45 characters, so longer input needs no parse.
    if (body.find('\0') != std::string_view::npos || body.size() > INET6_ADDRSTRLEN) return std::nullopt;
    char terminated[INET6_ADDRSTRLEN + 1];
    body.copy(terminated, body.size());
    terminated[body.size()] = '\0';
    // Sized for IPv6; an IPv4 address fills just the first four bytes.
    std::uint8_t address[16];
    if (inet_pton(AF_INET, terminated, address) == 1) return hostname_detail::ipv4Text(address);
    if (inet_pton(AF_INET6, terminated, address) == 1) return hostname_detail::ipv6Text(address);
    return std::nullopt;
}

}  // namespace cg
