/*
 * Checks how a block list subscription travels between its struct and JSON, and which ids it
 * accepts. The cases build a record by hand or from JSON text, pass it through fromJSON and
 * toJSON, and compare it with the source, so both directions have to agree on key names, optional
 * fields and the epoch of dates. Decoding answers with an empty optional when the input is
 * refused. The id cases belong together with fileName, which derives a file name from the id.
 */
#include "flow/blocklist_subscription.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace cg {
namespace {

using nlohmann::json;

// Seconds from 2001-01-01 to 2026-11-30, both 00:00 UTC.
constexpr double kNov30From2001 = 1795996800.0 - kSecondsFrom1970To2001;

TEST(BlocklistSubscriptionTest, CatalogueSubscriptionWritesOnlyPresentKeysAndRoundTrips) {
    BlocklistSubscription s{"adaway", "AdAway", std::nullopt, true, false, std::nullopt};
    json j = s.toJSON();
    // Comparing the whole object also proves that customURL and installed are left out when unset,
    // rather than written as null.
    EXPECT_EQ(j, json::parse(R"({"id":"adaway","name":"AdAway","isEnabled":true,"matchSubdomains":false})"));
    EXPECT_EQ(BlocklistSubscription::fromJSON(j), s);
    EXPECT_FALSE(s.isCustom());
}

TEST(BlocklistSubscriptionTest, InstalledDateIsSecondsSince2001) {
    // std::to_string writes the double with six decimals, as 817689600.000000. The value is whole,
    // so parsing gives back the same number.
    json j = json::parse(R"({"id":"adaway","name":"AdAway","isEnabled":true,"matchSubdomains":false,
        "installed":{"version":"2026.11.30","date":)" + std::to_string(kNov30From2001) +
                         R"(,"entryCount":6540,"byteSize":52663}})");
    auto s = BlocklistSubscription::fromJSON(j);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->installed);
    // In memory the date counts from 1970, in JSON from 2001: 817689600 + 978307200 = 1795996800.
    // Both are whole numbers far below 2^53, so exact comparison of doubles holds.
    EXPECT_EQ(s->installed->date, 1795996800.0);  // 2026-11-30 00:00 UTC
    EXPECT_EQ(s->installed->version, "2026.11.30");
    EXPECT_EQ(s->installed->entryCount, 6540);
    EXPECT_EQ(s->installed->byteSize, 52663);
    EXPECT_EQ(s->toJSON()["installed"]["date"].get<double>(), kNov30From2001);
    EXPECT_EQ(BlocklistSubscription::fromJSON(s->toJSON()), s);
}

TEST(BlocklistSubscriptionTest, CustomURLMakesItCustomWhateverTheID) {
    // The id is one that a catalogue entry uses elsewhere in these tests, which shows that the URL
    // decides. The unknown key "extra" must not make decoding fail.
    auto s = BlocklistSubscription::fromJSON(json::parse(
        R"({"id":"adaway","name":"Mine","customURL":"https://example.org/hosts","isEnabled":false,"matchSubdomains":true,"extra":1})"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->isCustom());
    EXPECT_EQ(*s->customURL, "https://example.org/hosts");
    EXPECT_FALSE(s->isEnabled);
    EXPECT_TRUE(s->matchSubdomains);
}

TEST(BlocklistSubscriptionTest, DecodingRefusesMissingOrMistypedKeys) {
    // Each text is well-formed JSON, so json::parse does not throw and the refusal comes from
    // fromJSON. A faulty optional part refuses the whole record instead of being dropped.
    const char* bad[] = {
        R"({"name":"A","isEnabled":true,"matchSubdomains":false})",
        R"({"id":"a","name":"A","isEnabled":"yes","matchSubdomains":false})",
        R"({"id":"a","name":"A","isEnabled":true})",
        R"({"id":"a","name":"A","isEnabled":true,"matchSubdomains":false,"customURL":7})",
        R"({"id":"a","name":"A","isEnabled":true,"matchSubdomains":false,"customURL":""})",
        R"({"id":"a","name":"A","isEnabled":true,"matchSubdomains":false,"installed":{"version":"2026.11.30","entryCount":1,"byteSize":72}})",
        R"({"id":"a","name":"A","isEnabled":true,"matchSubdomains":false,"installed":{"version":"v","date":0,"entryCount":1.5,"byteSize":72}})",
        R"([1,2])",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(BlocklistSubscription::fromJSON(json::parse(text))) << text;
    }
}

TEST(BlocklistSubscriptionTest, ArrayDecodingIsAllOrNothing) {
    BlocklistSubscription a{"adaway", "AdAway", std::nullopt, true, false, std::nullopt};
    BlocklistSubscription b{"custom-1a2b3c4d", "Mine", "https://example.org/l.txt", true, true,
                            BlocklistSubscription::Installed{"2026.11.30", 1795996800.0, 3, 100}};
    json array = BlocklistSubscription::arrayToJSON({a, b});
    EXPECT_EQ(BlocklistSubscription::arrayFromJSON(array), (std::vector{a, b}));
    // The first element is still good, yet the result is empty: one bad record must not yield a
    // shortened list.
    array[1]["installed"].erase("date");
    EXPECT_FALSE(BlocklistSubscription::arrayFromJSON(array));
    EXPECT_FALSE(BlocklistSubscription::arrayFromJSON(json::object()));
}

TEST(BlocklistSubscriptionTest, EqualityCoversTheInstalledRecord) {
    BlocklistSubscription a{"x", "X", std::nullopt, true, false, BlocklistSubscription::Installed{"2026.11.30", 1, 3, 100}};
    BlocklistSubscription b = a;
    b.installed->byteSize = 101;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.fileName(), "x.bkbl");
    a.id = "custom-1a2b3c4d";
    EXPECT_EQ(a.fileName(), "custom-1a2b3c4d.bkbl");
    // The id is checked when fileName is called, since it can be assigned freely after
    // construction. A slash would otherwise turn the name into a path to another folder.
    for (const char* bad : {"../x", "X", "", "a/b"}) {
        a.id = bad;
        EXPECT_FALSE(a.fileName()) << bad;
    }
}

TEST(BlocklistSubscriptionTest, IDValidation) {
    // Accepted ids have 1 to 64 characters from lower-case ASCII letters, digits and hyphens, and
    // may start with a digit. The 64 and 65 character cases pin the upper bound.
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"", false},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"custom-1a2b3c4d", true},
        {"1hosts-lite", true},
        {"AdAway", false},
        {"ad_away", false},
        {"ad.away", false},
        {"../etc", false},
        {"a/b", false},
        {"ad away", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(BlocklistSubscription::isValidID(c.id), c.valid) << c.id;
}

TEST(BlocklistSubscriptionTest, CustomIDsAreValidAndVary) {
    std::set<std::string> seen;
    const std::regex form("custom-[0-9a-f]{8}");
    for (int i = 0; i < 50; ++i) {
        std::string id = BlocklistSubscription::makeCustomID();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(BlocklistSubscription::isValidID(id));
        seen.insert(id);
    }
    // Eight hex digits give 2^32 ids, so a repeat within 50 draws is very unlikely but possible.
    // The set drops repeats, and the bound tolerates up to four of them.
    EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace cg
