#pragma once
// Normal forms in which hostnames and addresses from DNS, from stored observations and from
// rules are compared. A text that does not normalise is ignored by every caller.

#include <optional>
#include <string>
#include <string_view>

namespace cg {

// Trimmed, lower-cased, one trailing dot dropped; 1 to 253 bytes of non-empty labels of at
// most 63 bytes. Only names a rule can hold (DomainEntry::normalizedRuleDomain) pass: the app
// makes rules of the names flows carry and a configuration file brings them back, so a name
// with white space or a control byte inside a label, or a pattern of every name ("*"), is no
// flow's name. Underscores, quotes and slashes pass.
std::optional<std::string> normalizedDNSHostname(std::string_view text);

// The canonical text of the IPv4 or IPv6 address the text holds (brackets and a zone index
// removed), as inet_ntop writes it, or nothing.
std::optional<std::string> normalizedIPAddress(std::string_view text);

}  // namespace cg
