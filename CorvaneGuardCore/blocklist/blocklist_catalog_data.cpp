// Catalogue data supplied with each release: the five lists, their upstream addresses, and
// the prebuilt files published for them. A release fills in the digests of the files it
// publishes; an entry whose digest is empty cannot be verified, so it is never installed.

#include "blocklist/blocklist_catalog.h"

namespace cg::blocklist_data {

// Values are matched to BlocklistCatalogEntry by position alone, so a new field or a changed order
// has to be carried through every row. The two booleans that close each row have the same type and
// can be swapped without a compile error. The first string of a row is also the key
// makeCatalogReleases() uses, so renaming an id means changing it in both functions.
std::vector<BlocklistCatalogEntry> makeCatalogEntries() {
    using C = BlocklistCategory;
    // Rows keep this order in the returned vector. The address field is itself a list:
    // "quorel-tif" names two sources, one under wildcard and one under ips, while the other rows
    // name one. The addresses follow a latest tag or a branch, so what they serve can change
    // without an edit here.
    return {
        {"quorel-pro", "Quorel Multi PRO", "Quorel",
         "Blocks ads, trackers, telemetry, phishing and malware in every app, with few false positives. A good first list.",
         {C::advertising, C::tracking, C::malware},
         "https://github.com/quorel/dns-blocklists",
         "GPL-3.0",
         "https://github.com/quorel/dns-blocklists/blob/main/LICENSE",
         {"https://cdn.jsdelivr.net/gh/quorel/dns-blocklists@latest/wildcard/pro-onlydomains.txt"},
         true,
         true},
        {"quorel-tif", "Quorel Threat Intelligence", "Quorel",
         "A very large list of domains and IP addresses known for malware, phishing, scams and command-and-control servers.",
         {C::malware, C::scams},
         "https://github.com/quorel/dns-blocklists#threat-intelligence-feeds",
         "GPL-3.0",
         "https://github.com/quorel/dns-blocklists/blob/main/LICENSE",
         {"https://cdn.jsdelivr.net/gh/quorel/dns-blocklists@latest/wildcard/tif-onlydomains.txt",
          "https://cdn.jsdelivr.net/gh/quorel/dns-blocklists@latest/ips/tif.txt"},
         true,
         false},
        {"adaway", "AdAway", "AdAway",
         "A small, hand-kept list of ad and analytics servers that apps contact. Light enough to leave on everywhere.",
         {C::advertising, C::tracking},
         "https://adaway.org/",
         "CC BY 3.0",
         "https://creativecommons.org/licenses/by/3.0/",
         {"https://raw.githubusercontent.com/AdAway/adaway.github.io/master/hosts.txt"},
         false,
         false},
        {"1hosts-lite", "1Hosts Lite", "tenvask",
         "A balanced list against ads, trackers and malware that aims not to break websites or apps.",
         {C::advertising, C::tracking, C::malware},
         "https://github.com/tenvask/1Hosts",
         "MPL-2.0",
         "https://www.mozilla.org/en-US/MPL/2.0/",
         {"https://raw.githubusercontent.com/tenvask/1Hosts/main/Lite/wildcards.txt"},
         true,
         false},
        {"kadhosts", "KADhosts", "Filters Heroes",
         "Scam and fraud sites: fake shops, SMS subscription traps and malware pages. Mostly aimed at Polish websites.",
         {C::scams, C::malware},
         "https://github.com/FiltersHeroes/KADhosts",
         "CC BY-SA 4.0",
         "https://creativecommons.org/licenses/by-sa/4.0/",
         {"https://raw.githubusercontent.com/FiltersHeroes/KADhosts/master/KADhosts.txt"},
         false,
         false},
    };
}

// Being a std::map, the result iterates in key order, with "1hosts-lite" first and "quorel-tif"
// last, not in the order of the catalogue. Look releases up by id and never pair them with entries
// by position.
std::map<std::string, BlocklistRelease> makeCatalogReleases() {
    // The two numbers in a row belong together and change together. They agree with the layout
    // BlocklistCompiler::encode() writes, a header, 8 bytes per entry and a JSON trailer: for
    // "adaway", 6,540 * 8 = 52,320, which leaves 343 of the 52,663 bytes for the header and
    // trailer.
    return {
        {"quorel-pro", {"2026.11.30", 236'018, 1'888'613, ""}},
        {"quorel-tif", {"2026.11.30", 1'084'670, 8'677'922, ""}},
        {"adaway", {"2026.11.30", 6'540, 52'663, ""}},
        {"1hosts-lite", {"2026.11.30", 102'259, 818'474, ""}},
        {"kadhosts", {"2026.11.30", 50'804, 406'880, ""}},
    };
}

}  // namespace cg::blocklist_data
