/*
 * Looks up app-scoped domain rules by the paths of a process and the destination of a flow, and
 * compares the answer with the rule text expected back. Each index is built in one go from pairs
 * of domain text and scope and then only queried. The wildcard pattern list is instead filled
 * pattern by pattern and held against a plain loop over the same regexes. In both, the earliest
 * inserted pattern that fits must answer, so the order of the entries is part of the test data.
 */
#include "flow/app_scoped_domain_index.h"
#include "flow/wildcard_pattern_list.h"

#include <gtest/gtest.h>

#include "record_builders.h"

namespace cg {
namespace {

// A flow made from a host name alone still carries 192.0.2.7. The order checks below rely on this
// default: it is why other.com can be answered by an IP rule.
std::shared_ptr<Flow> flow(std::optional<std::string> hostname, std::string ip = "192.0.2.7") {
    return testing::flow(std::move(hostname), std::move(ip));
}
using testing::process;

const std::string kSample = "/Applications/Sample.app/Contents/MacOS/Sample";

TEST(AppScopedDomainIndexTest, FilesUnderBothPathsOfTheScope) {
    AppScopedDomainIndex index({{"tracker.com", RuleAppScope(kSample, "/Applications/Sample.app")},
                                {"net.example", RuleAppScope("corvaneguard://system-network-process", std::nullopt)},
                                {"lost.com", RuleAppScope("", std::nullopt)}});
    // Same executable path; another executable inside the same bundle.
    EXPECT_EQ(index.matchingDomain(*flow("tracker.com"), *process(kSample)), "tracker.com");
    // The helper's executable path differs from the scope's, so this answer can only come through
    // the app path /Applications/Sample.app.
    EXPECT_EQ(index.matchingDomain(*flow("tracker.com"), *process("/Applications/Sample.app/Contents/Helpers/H")),
              "tracker.com");
    EXPECT_FALSE(index.matchingDomain(*flow("tracker.com"), *process("/usr/bin/curl")));
    // The system network process is filed under its pseudo path.
    EXPECT_EQ(index.matchingDomain(*flow("net.example"), *process("")), "net.example");
    // A scope without paths files nothing.
    EXPECT_FALSE(index.matchingDomain(*flow("lost.com"), *process("")));
}

// Exact domains come back in normal form (" Tracker.COM. " gives "tracker.com"), while patterns
// come back as they were stored, capitals and trailing dot included.
TEST(AppScopedDomainIndexTest, ExactDomainsInNormalFormAndPatternsCaseInsensitive) {
    AppScopedDomainIndex index({{" Tracker.COM. ", RuleAppScope("/bin/a", std::nullopt)},
                                {"*.Ads.Example", RuleAppScope("/bin/a", std::nullopt)},
                                {"cdn?.net", RuleAppScope("/bin/a", std::nullopt)},
                                {"*.trailing.com.", RuleAppScope("/bin/a", std::nullopt)}});
    const auto a = process("/bin/a");
    struct Case {
        std::optional<std::string> hostname;
        std::string ip;
        std::optional<std::string> expected;
    };
    // The exact lookup takes the flow's host name as it is, so Tracker.COM finds nothing, whereas
    // patterns ignore case. "*.Ads.Example" needs the dot, which leaves out ads.example itself,
    // and "?" stands for exactly one character, which leaves out cdn12.net. The last case has no
    // host name, so the text in the address field is looked up instead.
    const Case cases[] = {
        {"tracker.com", "192.0.2.7", "tracker.com"},
        {"Tracker.COM", "192.0.2.7", std::nullopt},
        {"x.y.ADS.example", "192.0.2.7", "*.Ads.Example"},
        {"ads.example", "192.0.2.7", std::nullopt},
        {"cdn1.net", "192.0.2.7", "cdn?.net"},
        {"cdn12.net", "192.0.2.7", std::nullopt},
        // Compiled from the normal form, so the stored trailing dot does not stop the match.
        {"www.trailing.com", "192.0.2.7", "*.trailing.com."},
        {std::nullopt, "tracker.com", "tracker.com"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(index.matchingDomain(*flow(c.hostname, c.ip), *a), c.expected) << c.hostname.value_or("-");
    }
}

TEST(AppScopedDomainIndexTest, AnswerOrderWithinAndAcrossEntries) {
    const RuleAppScope both("/bin/a", "/Apps/A.app");
    // "*" comes first but is not filed under /bin/a, so it must not answer for the process below.
    AppScopedDomainIndex index({{"*", RuleAppScope("/other", "/Apps/A.app")},
                                {"192.0.2.*", both},
                                {"host.com", both},
                                {"192.0.2.7", both},
                                {"*.com", both}});
    auto p = std::make_shared<Process>(0, "a", "/bin/a", 0, 0, 0, 0);
    // Exact host name before exact IP before patterns.
    EXPECT_EQ(index.matchingDomain(*flow("host.com"), *p), "host.com");
    // No exact rule names other.com, but the flow's default address has one. It beats "192.0.2.*",
    // although that pattern was inserted earlier, and "*.com".
    EXPECT_EQ(index.matchingDomain(*flow("other.com"), *p), "192.0.2.7");
    // The first inserted pattern that matches the host name or the IP wins.
    AppScopedDomainIndex patterns({{"192.0.2.*", both}, {"*.com", both}});
    // Both patterns fit, one by address and one by host name. The host name gets no preference;
    // insertion order decides.
    EXPECT_EQ(patterns.matchingDomain(*flow("other.com"), *p), "192.0.2.*");
    // An answer from the executable-path entry wins over the app-path entry.
    AppScopedDomainIndex split({{"*", RuleAppScope("/nothing", "/Apps/A.app")},
                                {"*.com", RuleAppScope("/Apps/A.app/Contents/MacOS/a", std::nullopt)}});
    auto inBundle = std::make_shared<Process>(0, "a", "/Apps/A.app/Contents/MacOS/a", 0, 0, 0, 0);
    // "*" was inserted first, yet it is filed only under the app path here, and the entry for the
    // executable path is asked before that one.
    EXPECT_EQ(split.matchingDomain(*flow("x.com"), *inBundle), "*.com");
    // "*.com" does not fit x.org, so the executable path's entry has no answer and the lookup must
    // go on to the app path's entry.
    EXPECT_EQ(split.matchingDomain(*flow("x.org"), *inBundle), "*");
}

TEST(AppScopedDomainIndexTest, MappedIPv4AddressMatchesTheIPv4Rule) {
    AppScopedDomainIndex index({{"198.51.100.4", RuleAppScope("/bin/a", std::nullopt)},
                                {"203.0.113.*", RuleAppScope("/bin/a", std::nullopt)}});
    const auto a = process("/bin/a");
    EXPECT_EQ(index.matchingDomain(*flow(std::nullopt, "::ffff:198.51.100.4"), *a), "198.51.100.4");
    EXPECT_EQ(index.matchingDomain(*flow(std::nullopt, "::ffff:203.0.113.9"), *a), "203.0.113.*");
    EXPECT_FALSE(index.matchingDomain(*flow(std::nullopt, "::ffff:c633:6404"), *a));
}

TEST(MappedIPv4AddressTest, OnlyTheMappedFormYieldsAnAddress) {
    EXPECT_EQ(mappedIPv4Address("::ffff:10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(mappedIPv4Address("::FFFF:10.1.2.3"), "10.1.2.3");
    EXPECT_FALSE(mappedIPv4Address("10.1.2.3"));
    EXPECT_FALSE(mappedIPv4Address("::ffff:10.1.2"));
    EXPECT_FALSE(mappedIPv4Address("::ffff:a01:203"));
    EXPECT_FALSE(mappedIPv4Address("::ffff:10.1.2.3.4"));
    EXPECT_FALSE(mappedIPv4Address("64:ff9b::10.1.2.3"));
}

// The filed lookup must give what a pass over every pattern in order gives.
TEST(WildcardPatternListTest, FiledLookupAgreesWithAFullPass) {
    // Order matters: "*" stands third, so once it is filed a later pattern must not take over a
    // text it fits. cdn1.net keeps the answer "*" even after "cdn?.net" is added.
    const char* patterns[] = {"*.example.com", "ads.*",     "*",         "?",         "*.co",      "cdn?.net",
                              "*tracker*",     "a*b",       "*.EXAMPLE.org", "*.ÄPFEL.de", "x?y.com", "*.com",
                              "192.168.*",     "*.*.*.*",   "img*.cdn.example.net"};
    WildcardPatternList filed;
    // Grows in step with the filed list, so index i means the same pattern in both; ruleText(i)
    // depends on this.
    std::vector<WildcardRegex> all;
    for (const char* text : patterns) {
        // Several lists of different make-up, each compared with the full pass.
        auto regex = WildcardRegex::create(text, true);
        ASSERT_TRUE(regex) << text;
        all.push_back(*regex);
        filed.append(*regex, text);
        const char* texts[] = {"www.example.com", "ads.net",    "a",          "ab",          "abb",         "x.co",
                               "cdn1.net",        "TRACKER.io", "A.EXAMPLE.ORG", "x.äpfel.de", "x.ÄPFEL.DE", "xzy.com",
                               "192.168.0.1",     "",           "img5.cdn.example.net", "example.com", "K.com",
                               "a\nb.example.com", "\u212A.example.com", "w.Example.COM", ".com"};
        for (const char* t : texts) {
            // Stays empty when no pattern fits. The expected answer is taken from the regexes, not
            // written down, so the test holds the two ways to the same result whatever that is.
            std::optional<std::string_view> expected;
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (all[i].isMatch(t)) {
                    expected = filed.ruleText(i);
                    break;
                }
            }
            const auto got = filed.firstMatch({t});
            EXPECT_EQ(got.value_or("<none>"), expected.value_or("<none>")) << "text " << t << " with " << all.size();
        }
    }
}

// Thousands of patterns, many under one key and many keys, filed through several growths of the
// tables: still what a pass over every pattern in order gives.
TEST(WildcardPatternListTest, ManyPatternsUnderSharedKeysAgreeWithAFullPass) {
    WildcardPatternList filed;
    std::vector<WildcardRegex> all;
    // Gives 600 patterns of each shape. The "*.ads.example.com" ones are all the same text and so
    // share a key; the others differ by their number.
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        const std::string pattern = i % 5 == 0   ? "*.s" + n + ".example.com"
                                    : i % 5 == 1 ? "*.ads.example.com"
                                    : i % 5 == 2 ? "cdn" + n + ".*"
                                    : i % 5 == 3 ? "*." + n + ".NET"
                                                 : "img" + n + "?.example.org";
        auto regex = WildcardRegex::create(pattern, true);
        ASSERT_TRUE(regex) << pattern;
        all.push_back(*regex);
        // Filed from the text this time, not from a regex made beforehand as in the test above.
        ASSERT_TRUE(filed.append(pattern, pattern));
    }
    // Hits fall early and late in the list: cdn7.io fits pattern 7, and img2999x.example.org fits
    // the last one, 2999. Near misses are here too: img4.example.org lacks the character "?"
    // needs, and s15.example.com lacks the label before the dot that x.s15.example.com has.
    for (const char* text : {"x.s2990.example.com", "a.ads.example.com", "cdn7.io", "cdn2997.x", "w.2998.net", "img2999x.example.org",
                             "img4.example.org", "s15.example.com", "x.s15.example.com", "nothing.here"}) {
        std::optional<std::string_view> expected;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].isMatch(text)) {
                expected = filed.ruleText(i);
                break;
            }
        }
        EXPECT_EQ(filed.firstMatch({text}).value_or("<none>"), expected.value_or("<none>")) << text;
    }
}

}  // namespace
}  // namespace cg
