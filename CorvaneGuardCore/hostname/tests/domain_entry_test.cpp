#include "hostname/domain_entry.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace cg {
namespace {

using Rejection = DomainEntry::Rejection;

struct Case {
    std::string text;
    std::optional<std::string> normal;
    Rejection rejection = Rejection::notAHostName;
};

const std::string label63(63, 'a');
const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');

// Each text gives its normal form, or is refused for its reason.
template <typename Check>
void expectCases(std::initializer_list<Case> cases, Check check) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
        Rejection rejection{};
        EXPECT_EQ(check(c.text, &rejection), c.normal);
        if (!c.normal) {
            EXPECT_EQ(rejection, c.rejection);
        }
    }
}

// Mends: rule entries were only trimmed and lower-cased, so anything (a bare "*", control
// characters, spaces, a 30 MB label) could become a domain rule.
TEST(DomainEntryTest, OnlyHostNamesPatternsAndAddressesPass) {
    expectCases({
        {"Example.COM.", "example.com"},
        {"  ads.example.com\t", "ads.example.com"},
        {"*.example.com", "*.example.com"},
        {"ad?.example.*", "ad?.example.*"},
        {"_dmarc.my-host.example", "_dmarc.my-host.example"},
        {"BÜCHER.de", "xn--bcher-kva.de"},
        {"192.168.1.1", "192.168.1.1"},
        {"[2001:DB8::1]", "2001:db8::1"},
        {name253, name253},
        {name253 + "b", std::nullopt},
        {label63 + "a.com", std::nullopt},
        {std::string(30 * 1024 * 1024, 'a'), std::nullopt},
        {"*", std::nullopt, Rejection::matchesEverything},
        {"*.*", std::nullopt, Rejection::matchesEverything},
        {"?*.*.", std::nullopt, Rejection::matchesEverything},
        {".", std::nullopt},
        {"", std::nullopt},
        {"a..b", std::nullopt},
        {".example.com", std::nullopt},
        {std::string("a\0b.com", 7), std::nullopt},
        {"a\nb.com", std::nullopt},
        {"a\x1b[31m.com", std::nullopt},
        {"two words.com", std::nullopt},
        {"evil\u202Etxt.com", std::nullopt},
        {"=1+1", std::nullopt},
        {"a/b.com", std::nullopt},
        {"a,b.com", std::nullopt},
        {"\xff\xfe.com", std::nullopt},
    }, DomainEntry::normalized);
}

// Mends: labels that break the hyphen rules, "xn--" labels that decode to nothing or to
// symbols, and dotted numbers that are no address passed as host names.
TEST(DomainEntryTest, LabelsFollowTheHostNameRules) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"-bad-.com", std::nullopt},
        {"a-.com", std::nullopt},
        {"-", std::nullopt},
        {"x.-a.com", std::nullopt},
        {"*-.example.com", std::nullopt},
        {"xn--.com", std::nullopt},
        {"xn--zz-zzz.com", std::nullopt},
        {"xn--ls8h.la", std::nullopt},
        {"xn--*.com", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"300.1.1.1", std::nullopt},
        {"example.123", std::nullopt},
        {"0x7f.1", std::nullopt},
        {"a.0x1F", std::nullopt},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"XN--Bcher-KVA.example", "xn--bcher-kva.example"},
        {"r3---sn-abc.video.example", "r3---sn-abc.video.example"},
        {"my-host.example", "my-host.example"},
        {"3com.com", "3com.com"},
        {"123.example.com", "123.example.com"},
        {"*.com", "*.com"},
        {"*.co.uk", "*.co.uk"},
        {"ads-*.example.com", "ads-*.example.com"},
        {"192.168.1.*", "192.168.1.*"},
        {"::1", "::1"},
    };
    for (const auto& [text, normal] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DomainEntry::normalized(text), normal);
    }
}

// Mends: an address in a list of domains became the address and "*." before it.
TEST(DomainEntryTest, AnAddressIsNoDomainName) {
    for (const char* address : {"::1", "[2001:db8::1]", "10.0.0.1"}) {
        SCOPED_TRACE(address);
        Rejection rejection{};
        EXPECT_EQ(DomainEntry::normalizedName(address, &rejection), std::nullopt);
        EXPECT_EQ(rejection, Rejection::notAHostName);
    }
    EXPECT_EQ(DomainEntry::normalizedName("Ads.Example."), "ads.example");
}

// Mends: a name typed in another script, or with an invisible character in it, was stored as
// typed by some paths, and the rule indexes, comparing ASCII, never matched the name flows carry.
TEST(DomainEntryTest, TheNormalFormIsTheNameFlowsCarry) {
    const std::pair<std::string, std::string> cases[] = {
        {"Bücher.example", "xn--bcher-kva.example"},
        {"  BÜCHER.Example. ", "xn--bcher-kva.example"},
        {"*.bücher.example", "*.xn--bcher-kva.example"},
        {"\u200Bzw.com", "zw.com"},
        {"zw\u00AD.com", "zw.com"},
        {"\uFEFFads.example", "ads.example"},
        {"bücher\u3002example", "xn--bcher-kva.example"},
        {"ADS.example.", "ads.example"},
        {"*.ads.example.", "*.ads.example"},
        {".", "."},
        {"[2001:DB8::1]", "2001:db8::1"},
        // IDNA maps nothing here: the text only loses its case, and the checks refuse it.
        {"Evil\u202Etxt.com", "evil\u202Etxt.com"},
        {"\xff\xfe.com", "\xff\xfe.com"},
    };
    for (const auto& [text, normal] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DomainEntry::normalForm(text), normal);
    }
    EXPECT_EQ(DomainEntry::normalized("\u200Bzw.com"), "zw.com");
    EXPECT_EQ(DomainEntry::normalizedRuleDomain("Bücher.example"), "xn--bcher-kva.example");
}

// Mends: rules the app makes from names it read in DNS answers and ClientHellos were refused when
// a backup of them was imported. The app's own rules pass what a flow can carry; what no flow
// carries, and what matches every name, is still refused.
TEST(DomainEntryTest, TheAppsOwnRulesPassEveryNameAFlowCanCarry) {
    expectCases({
        {"foo-.example", "foo-.example"},
        {"-cdn.example", "-cdn.example"},
        {"host.123", "host.123"},
        {"xn--.example", "xn--.example"},
        {"XN--ZZ-ZZZ.com", "xn--zz-zzz.com"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"_sip._tcp.Example.", "_sip._tcp.example"},
        {"Bücher.example", "xn--bcher-kva.example"},
        {"\u200Bzw.com", "zw.com"},
        {"*.ads.example", "*.ads.example"},
        {"::1", "::1"},
        {name253, name253},
        {name253 + "b", std::nullopt},
        {label63 + "a.com", std::nullopt},
        {std::string(30 * 1024 * 1024, 'a'), std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"a..b", std::nullopt},
        {std::string("a\0b.com", 7), std::nullopt},
        {"line\nbreak.com", std::nullopt},
        {"a\x1b[31m.com", std::nullopt},
        {"a\x7f.com", std::nullopt},
        {"two words.com", std::nullopt},
        {"evil\u202Etxt.com", std::nullopt},
        {"\xff\xfe.com", std::nullopt},
        {"*", std::nullopt, Rejection::matchesEverything},
        {"*.*", std::nullopt, Rejection::matchesEverything},
        {"?*.*.", std::nullopt, Rejection::matchesEverything},
    }, DomainEntry::normalizedRuleDomain);
}

}  // namespace
}  // namespace cg
