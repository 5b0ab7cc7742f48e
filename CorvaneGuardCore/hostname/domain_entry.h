#pragma once
// The one check of a domain entry that a person or an imported file puts on a rule list: an IP
// address, a host name, or a wildcard pattern of one ("*" and "?" inside labels). Every import
// and the add sheets go through it, so nothing but a name can become a domain rule.
//
// A name is taken in the ASCII form names have on the wire (IDNA, UTS #46, non-transitional,
// bidi and joiner checks), lower-cased, one trailing dot dropped; then 1 to 253 bytes of labels
// of 1 to 63 letters, digits, hyphens and underscores, none beginning or ending with a hyphen.
// An "xn--" label must decode to letters, marks and digits (IDNA 2008), and a name whose last
// label is a number ("1.2.3.4.5", "0x7f.1") is a malformed address, not a name. A pattern with
// no such character ("*", "*.*", "?*") would match every name: it is told apart so importers
// can count it.
//
// normalForm is the one form in which rules store, compare and index a domain, so a name typed
// in any script matches the ASCII name flows carry.

#include <optional>
#include <string>
#include <string_view>

namespace cg {

struct DomainEntry {
    enum class Rejection { notAHostName, matchesEverything };

    // The canonical address, or the name's normal form; nothing, with the reason, otherwise.
    // White space around the entry is dropped; inside it the entry is refused.
    static std::optional<std::string> normalized(std::string_view text, Rejection* rejection = nullptr);
    // The same for an entry that names a domain with its subdomains: an address has none, so it
    // is refused here.
    static std::optional<std::string> normalizedName(std::string_view text, Rejection* rejection = nullptr);
    // The normal form of a domain one of the app's own rules holds (a configuration file): the
    // app makes rules from every name the filter reads in DNS answers and ClientHellos, so a
    // label may begin or end with a hyphen, an "xn--" label need not decode and the last label
    // may be a number. Refused is only what no flow can carry or what matches every name: empty
    // labels, names over 253 bytes or labels over 63, white space, control characters, and
    // characters beyond ASCII that IDNA cannot map.
    static std::optional<std::string> normalizedRuleDomain(std::string_view text, Rejection* rejection = nullptr);

    // Trimmed; an IP address as its canonical text; a name beyond ASCII in its IDNA ASCII form
    // (UTS #46: case folded, zero-width characters dropped) when IDNA maps it; lower-cased; one
    // trailing dot dropped when something is left before it. Never fails: text that is no name
    // comes back lower-cased, for the checks above to refuse.
    static std::string normalForm(std::string_view text);

    static constexpr std::size_t maxNameLength = 253;
    static constexpr std::size_t maxLabelLength = 63;
};

}  // namespace cg
