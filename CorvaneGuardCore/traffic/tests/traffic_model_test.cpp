/*
 * Checks how traffic keys, counters, scopes and ranked breakdowns are derived, by calling the
 * model's functions directly and comparing the values they return. The two process-key tests run
 * tables of cases, and the others spell out single calls. No state is shared between tests, so
 * they can run in any order.
 */
#include "traffic/traffic_model.h"

#include "approval/interactive_connection_records.h"
#include "flow/flow.h"
#include "flow/process.h"

#include <gtest/gtest.h>

using namespace cg;
using Kind = TrafficSubject::Kind;

// A bundle id is tested only for being empty, so three spaces still win over a usable path, while
// a path made only of blanks falls through to the system key. Blanks around a real path stay in
// the key, and the lone byte FF becomes the three bytes of U+FFFD.
TEST(TrafficSubject, ProcessKeyRules) {
    struct Case {
        std::optional<std::string> bundle;
        std::string path;
        std::string key;
    } cases[] = {
        {"com.example.app", "/usr/bin/x", "com.example.app"},
        {"   ", "/usr/bin/x", "   "},
        {"", "/usr/bin/x", "/usr/bin/x"},
        {std::nullopt, " /opt/x ", " /opt/x "},
        {std::nullopt, "", "corvaneguard://system-network-process"},
        {std::nullopt, " \n\t", "corvaneguard://system-network-process"},
        {std::nullopt, "/tmp/bad\xff", "/tmp/bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(TrafficSubject::processKeyFor(c.bundle, c.path), c.key) << c.path;
}

// Traffic keys took only ASCII blanks for a blank path while approval keys and rules took all
// Unicode white space, so one process had a traffic key of its own; one rule serves all three.
TEST(TrafficSubject, APathIsBlankForTrafficAsForApprovalsAndRules) {
    const std::string pseudo = "corvaneguard://system-network-process";
    struct Case {
        std::string path;
        bool blank;
    } cases[] = {
        {"\u00A0", true},             // no-break space
        {" \u2028\u3000\t", true},    // line separator, ideographic space
        {"\u0085\u2003", true},        // next line, em space
        {"\u00A0/usr/bin/x\u00A0", false},
        {"/usr/bin/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // With no bundle id, getting the pseudo key back means the path was judged blank, so these
        // three checks compare one verdict across three functions.
        EXPECT_EQ(TrafficSubject::processKeyFor(std::nullopt, c.path) == pseudo, c.blank);
        EXPECT_EQ(InteractiveConnectionProcessSnapshot::keyFor(std::nullopt, c.path) == pseudo, c.blank);
        EXPECT_EQ(trimmedWhitespaceAndNewlines(c.path).empty(), c.blank);
    }
}

TEST(TrafficSubject, DestinationKindAndPlaceholder) {
    EXPECT_EQ(TrafficSubject::destinationFor("k", "example.com", "1.2.3.4"), (TrafficSubject{Kind::domain, "k", "example.com"}));
    EXPECT_EQ(TrafficSubject::destinationFor("k", "", "1.2.3.4"), (TrafficSubject{Kind::ip, "k", "1.2.3.4"}));
    EXPECT_EQ(TrafficSubject::destinationFor("k", std::nullopt, "::1"), (TrafficSubject{Kind::ip, "k", "::1"}));
    // Never the app's own (key, "") row.
    auto unknown = TrafficSubject::destinationFor("k", std::nullopt, "");
    EXPECT_EQ(unknown.kind, Kind::ip);
    EXPECT_FALSE(unknown.destination.empty());
    EXPECT_NE(unknown, TrafficSubject::app("k"));
}

TEST(TrafficCounter, Saturates) {
    // The first field is bytesOut. MAX + 1 wraps to 0 and MAX + 5 wraps to 4; both are below the
    // first operand, which is how saturatingAdd detects the overflow.
    TrafficCounter a{UINT64_MAX, 5};
    TrafficCounter b{1, 0};
    EXPECT_EQ((a + b).bytesOut, UINT64_MAX);
    EXPECT_EQ(a.total(), UINT64_MAX);
    TrafficCounter c{UINT64_MAX - 10, 0};
    // MAX - 10 + 100 would wrap to 89, so the in-place form must clamp as well.
    c += TrafficCounter{100, 0};
    EXPECT_EQ(c.bytesOut, UINT64_MAX);
}

TEST(TrafficScope, AppsAreDeduplicatedAndSortedAndBreakdownKinds) {
    EXPECT_EQ(TrafficScope::apps({"b", "a", "b"}), TrafficScope::apps({"a", "b"}));
    EXPECT_EQ(std::get<TrafficScope::Apps>(TrafficScope::apps({"b", "a", "b"}).value()).processKeys,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(TrafficScope::destination("k", "d").breakdownKind(), std::nullopt);
    EXPECT_EQ(TrafficScope::total().breakdownKind(), TrafficBreakdownKind::apps);
    EXPECT_EQ(TrafficScope::app("k").breakdownKind(), TrafficBreakdownKind::destinations);
    EXPECT_EQ(TrafficScope::ipAddresses("k").breakdownKind(), TrafficBreakdownKind::ipAddresses);
    EXPECT_EQ(TrafficScope::subject({Kind::ip, "k", "1.1.1.1"}), TrafficScope::destination("k", "1.1.1.1"));
    // 3 is the highest kind, so 4 is the first value refused.
    EXPECT_EQ(TrafficSubject::kindFromRaw(4), std::nullopt);
    EXPECT_EQ(TrafficSubject::kindFromRaw(255), std::nullopt);
    EXPECT_EQ(TrafficSubject::kindFromRaw(3), Kind::ip);
}

// "aa" and "zz" both total 30, one inbound and one outbound, so the text decides and "aa" leads.
// "zero" is dropped before the limit applies, and the limit of 2 then cuts "ten".
TEST(TrafficBreakdownItem, RankingDropsZerosOrdersByTotalThenText) {
    std::vector<TrafficBreakdownItem> items = {
        {{Kind::domain, "k", "ten"}, {10, 0}},
        {{Kind::domain, "k", "zz"}, {30, 0}},
        {{Kind::domain, "k", "zero"}, {0, 0}},
        {{Kind::domain, "k", "aa"}, {0, 30}},
    };
    auto ranked = TrafficBreakdownItem::ranked(items, 2);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].subject.destination, "aa");
    EXPECT_EQ(ranked[1].subject.destination, "zz");
    EXPECT_TRUE(TrafficBreakdownItem::ranked(items, 0).empty());
    // A negative limit must not reach the unsigned conversion, where it would become a huge count
    // and return every item.
    EXPECT_TRUE(TrafficBreakdownItem::ranked(items, -3).empty());
}

TEST(TrafficSubject, OfAFlowUsesItsHostnameElseItsAddress) {
    // Only the hostname and address vary, since these are the two flow fields the subject is built
    // from.
    auto flow = [](std::optional<std::string> host, std::string ip) {
        return Flow(1, 1, 0, std::move(host), std::nullopt, std::move(ip), Flow::SocketProtocol::tcp, Flow::Direction::outbound, 0, 0,
                    std::nullopt);
    };
    EXPECT_EQ(trafficSubject(flow("a.com", "1.1.1.1"), "k"), (TrafficSubject{Kind::domain, "k", "a.com"}));
    EXPECT_EQ(trafficSubject(flow("", "1.1.1.1"), "k"), (TrafficSubject{Kind::ip, "k", "1.1.1.1"}));
}
