/*
 * Checks the rules for one blocked-connection entry: how it is built from a flow, what makes two
 * entries equal in identity, when one is valid, and how entries merge, pass through JSON and fall
 * into menu groups. The helpers supply well-formed values, and several tests then overwrite public
 * fields to reach states such as a mixed-case host name.
 */
#include <gtest/gtest.h>

#include <limits>

#include "database/recent_blocked_entry.h"
#include "database_test_support.h"

namespace cg {
namespace {

using nlohmann::json;

InteractiveConnectionProcessSnapshot app(const std::string& id, const std::string& name = "App") {
    return InteractiveConnectionProcessSnapshot{id, name, std::nullopt, std::nullopt, id, 501, std::nullopt};
}

// Uses at for both block times and both destination times, so a test that needs a span must change
// one afterwards.
RecentBlockedEntry entry(const std::string& processID, const std::string& host, double at, std::int64_t count = 1,
                         RecentBlockedScope scope = RecentBlockedScope::domain, std::optional<std::string> list = std::nullopt) {
    return RecentBlockedEntry::make(app(processID), InteractiveConnectionDestination::make(host, "1.2.3.4", std::nullopt, 443, "tcp", 1, at, at),
                                    scope, std::move(list), at, at, count);
}

TEST(RecentBlockedEntryTest, BuiltFromABlockedFlow) {
    struct Case {
        std::optional<std::string> hostname;
        std::string ip;
        Flow::SocketProtocol protocol;
        std::optional<std::int64_t> port;
        std::string destinationID;
        std::optional<std::string> storedHostname;
        std::string entryDestination;
    };
    const std::vector<Case> cases = {
        {"  WWW.Example.com\n", "1.2.3.4", Flow::SocketProtocol::tcp, 443, "www.example.com:443:tcp", "www.example.com", "www.example.com"},
        {" \t", "FE80::1", Flow::SocketProtocol::udp, std::nullopt, "fe80::1:*:udp", std::nullopt, "fe80::1"},
        {std::nullopt, "", Flow::SocketProtocol::unknown, 53, "<unknown>:53:unknown", std::nullopt, "<unknown>"},
    };
    auto process = testing::makeProcess("curl", " /usr/bin/curl ");
    for (const auto& c : cases) {
        Flow flow(0, 0, 1, c.hostname, std::nullopt, c.ip, c.protocol, Flow::Direction::outbound, 0, 0, std::nullopt);
        auto e = RecentBlockedEntry::fromBlockedFlow(flow, *process, RecentBlockedScope::blocklist, "Ads", c.port, 42, 1000);
        EXPECT_EQ(e.destination.id, c.destinationID);
        EXPECT_EQ(e.destination.hostname, c.storedHostname);
        // The identity takes the trimmed path, while the snapshot checked next keeps the spaces
        // around it.
        EXPECT_EQ(e.id(), (RecentBlockedEntry::ID{"/usr/bin/curl", c.entryDestination}));
        EXPECT_EQ(e.process.executablePath, " /usr/bin/curl ");
        EXPECT_EQ(e.process.pid, 42);
        EXPECT_EQ(e.destination.requestCount, 1);
        EXPECT_EQ(e.firstBlockedAt, 1000);
        EXPECT_EQ(e.occurrenceCount, 1);
    }
}

TEST(RecentBlockedEntryTest, MemberwiseConstructorOrdersTimesAndCountsAtLeastOne) {
    // The times arrive reversed and the count is negative: 20 and 10 are swapped, and -3 is raised
    // to 1.
    auto e = RecentBlockedEntry::make(app("/a"), InteractiveConnectionDestination::make("h", "", std::nullopt, std::nullopt, "tcp", 1, 0, 0),
                                      RecentBlockedScope::domain, std::nullopt, 20, 10, -3);
    EXPECT_EQ(e.firstBlockedAt, 10);
    EXPECT_EQ(e.lastBlockedAt, 20);
    EXPECT_EQ(e.occurrenceCount, 1);
}

TEST(RecentBlockedEntryTest, IdentityIgnoresPortProtocolAndHostCaseButNotProcessCase) {
    auto a = entry("/Apps/Tool", "a.example", 1);
    // Differs from a in port, 80 against 443, and in protocol, udp against tcp; neither is part of
    // the identity.
    auto b = RecentBlockedEntry::make(app("/Apps/Tool"), InteractiveConnectionDestination::make("a.example", "1.2.3.4", std::nullopt, 80, "udp", 1, 1, 1),
                                      RecentBlockedScope::domain, std::nullopt, 1, 1, 1);
    b.destination.hostname = "A.Example";  // as decoded from a file: not normalised
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a.id(), entry("/apps/tool", "a.example", 1).id());
    // A present but empty host name still wins over the address.
    auto empty = a;
    empty.destination.hostname = "";
    EXPECT_EQ(empty.id().destination, "");
}

TEST(RecentBlockedEntryTest, Validity) {
    struct Case {
        std::string processID, name, host;
        double time;
        bool valid;
    };
    // A process id may have 4,096 characters: the slash plus 4,095 letters just fits, and one more
    // letter fails.
    const std::string id4096 = "/" + std::string(4095, 'a');
    const std::string host1024(1024, 'h');
    const std::vector<Case> cases = {
        {"/a", "App", "h", 1, true},
        {id4096, "App", "h", 1, true},
        {id4096 + "a", "App", "h", 1, false},
        {"/a", " \n", "h", 1, false},
        {"/a", std::string(1024, 'n'), host1024, 1, true},
        {"/a", "App", host1024 + "h", 1, false},
        // 1,024 clusters of two code points each are still 1,024 characters.
        {"/a", "App", [] { std::string s; for (int i = 0; i < 1024; ++i) s += "e\xCC\x81"; return s; }(), 1, true},
        {"/a", "App", "h", std::numeric_limits<double>::infinity(), false},
        {"/a", "App", "h", std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        // Starts from a valid entry and sets the fields directly, so isValid has to judge the raw
        // values. Only lastBlockedAt gets the non-finite times; firstBlockedAt stays at 1.
        auto e = entry("/a", "h", 1);
        e.process.id = c.processID;
        e.process.name = c.name;
        e.destination.hostname = c.host;
        e.lastBlockedAt = c.time;
        EXPECT_EQ(e.isValid(), c.valid) << c.processID.size() << " " << c.name.size() << " " << c.host.size();
    }
}

TEST(RecentBlockedEntryTest, MergingTakesTheIncomingDescriptionAndAddsCounts) {
    auto stored = entry("/a", "h", 10, 3, RecentBlockedScope::blocklist, "Ads");
    // Carries no list name, so the merge must also clear the stored "Ads".
    auto incoming = entry("/a", "h", 5, 4, RecentBlockedScope::domain);
    // With first 5 and last 30 it encloses the stored time 10, so the merge takes the smaller
    // start and the larger end.
    incoming.lastBlockedAt = 30;
    auto merged = stored.merging(incoming);
    EXPECT_EQ(merged.occurrenceCount, 7);
    EXPECT_EQ(merged.firstBlockedAt, 5);
    EXPECT_EQ(merged.lastBlockedAt, 30);
    EXPECT_EQ(merged.scope, RecentBlockedScope::domain);
    EXPECT_FALSE(merged.blocklistName);
    // One below the maximum plus 5 would overflow a signed integer, which is undefined in C++, so
    // the sum must stop at the maximum.
    auto huge = entry("/a", "h", 1, std::numeric_limits<std::int64_t>::max() - 1);
    EXPECT_EQ(huge.merging(entry("/a", "h", 1, 5)).occurrenceCount, std::numeric_limits<std::int64_t>::max());
}

TEST(RecentBlockedEntryTest, JSONFormAndDecodingFailures) {
    auto e = entry("/a", "h", 10, 2, RecentBlockedScope::domain, "Ads");
    json encoded = e.toJSON();
    EXPECT_EQ(encoded["scope"], "domain");
    EXPECT_EQ(encoded["blocklistName"], "Ads");
    EXPECT_EQ(RecentBlockedEntry::fromJSON(encoded), e);
    EXPECT_EQ(RecentBlockedEntry::ID::fromJSON(e.id().toJSON()), e.id());

    // The scope gets a word that is no scope; the other three keys are removed, which shows that
    // each is required.
    for (const char* change : {"scope", "occurrenceCount", "process", "firstBlockedAt"}) {
        json broken = encoded;
        if (std::string(change) == "scope") {
            broken["scope"] = "sometimes";
        } else {
            broken.erase(change);
        }
        EXPECT_FALSE(RecentBlockedEntry::fromJSON(broken)) << change;
        // One undecodable element rejects the whole array, even though the first element is good.
        EXPECT_FALSE(RecentBlockedEntry::arrayFromJSON(json::array({encoded, broken}))) << change;
    }
    json noList = encoded;
    noList["blocklistName"] = nullptr;
    EXPECT_FALSE(RecentBlockedEntry::fromJSON(noList)->blocklistName);
}

TEST(RecentBlockedEntryTest, MenuGroupsFollowFirstAppearance) {
    auto x = entry("/A", "x", 10, 1, RecentBlockedScope::blocklist, "Ads");
    auto y = entry("/B", "y", 20);
    // The detail drops this list name because the scope is domain; x, with scope blocklist, keeps
    // the same name.
    auto z = entry("/A", "Z.example", 30, 1, RecentBlockedScope::domain, "Ads");
    z.destination.hostname = "Z.example";
    auto groups = RecentBlockedMenuGroup::makeGroups({x, y, z});
    ASSERT_EQ(groups.size(), 2u);
    // Order follows the input, not time: /A comes first through x at 10 although y was blocked at
    // 20. The group's own time is the latest of its entries, here 30.
    EXPECT_EQ(groups[0].id.value, "/A");
    EXPECT_EQ(groups[0].iconPath, "/A");
    EXPECT_EQ(groups[0].lastBlockedAt, 30);
    ASSERT_EQ(groups[0].details.size(), 2u);
    EXPECT_EQ(groups[0].details[0].blocklistName, "Ads");
    EXPECT_EQ(groups[0].details[1].id, "z.example");
    EXPECT_EQ(groups[0].details[1].title, "Z.example");
    EXPECT_FALSE(groups[0].details[1].blocklistName);
    EXPECT_EQ(groups[1].title, "App");
}

}  // namespace
}  // namespace cg
