#include "hostname/domain_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cg {
namespace {

using Rejection = DomainEntry::Rejection;

// Mends: rule entries were only trimmed and lower-cased, so anything (a bare "*", control
// characters, spaces, a 30 MB label) could become a domain rule.
TEST(DomainEntryTest, OnlyHostNamesPatternsAndAddressesPass) {
    struct Case {
        std::string text;
        std::optional<std::string> normal;
        Rejection rejection = Rejection::notAHostName;
    };
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const Case cases[] = {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
        Rejection rejection{};
        EXPECT_EQ(DomainEntry::normalized(c.text, &rejection), c.normal);
        if (!c.normal) EXPECT_EQ(rejection, c.rejection);
    }
}

}  // namespace
}  // namespace cg
