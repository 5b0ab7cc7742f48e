/*
 * Covers the flow record: conversion of its enumerations, its identity, and decoding from a
 * database row. Decoding distinguishes an absent column, which mostly gets a default, from one of
 * the wrong type, which rejects the row. The current time is passed in as an argument, so the
 * default creation time can be checked exactly.
 */
#include "flow/flow.h"

#include <gtest/gtest.h>

#include "record_builders.h"

namespace cg {
namespace {

constexpr double kNow = 1.7e9;

using testing::flowAt;

TEST(FlowValuesTest, EnumerationsMapExactly) {
    // Two numberings meet here and must not be mixed: 2 is outbound as a system direction but
    // inbound as a raw value. The system conversion accepts other numbers too, while the raw one
    // can refuse, as it does for 0.
    EXPECT_EQ(directionFromSystemDirection(0), Flow::Direction::inbound);
    EXPECT_EQ(directionFromSystemDirection(1), Flow::Direction::inbound);
    EXPECT_EQ(directionFromSystemDirection(2), Flow::Direction::outbound);
    EXPECT_EQ(directionFromSystemDirection(7), Flow::Direction::outbound);
    EXPECT_FALSE(directionFromRawValue(0));
    EXPECT_EQ(directionFromRawValue(2), Flow::Direction::inbound);
    // These are IP protocol numbers. Those other than TCP and UDP, such as 1 for ICMP, fall back
    // to unknown instead of failing.
    EXPECT_EQ(socketProtocolFromIntValue(6), Flow::SocketProtocol::tcp);
    EXPECT_EQ(socketProtocolFromIntValue(17), Flow::SocketProtocol::udp);
    EXPECT_EQ(socketProtocolFromIntValue(1), Flow::SocketProtocol::unknown);
    EXPECT_FALSE(socketProtocolFromRawValue("TCP"));
    EXPECT_EQ(socketProtocolFromRawValue("unknown"), Flow::SocketProtocol::unknown);
    EXPECT_FALSE(hostnameSourceFromRawValue("SNI"));
    for (auto source : {Flow::HostnameSource::endpoint, Flow::HostnameSource::sni, Flow::HostnameSource::dns,
                        Flow::HostnameSource::legacy}) {
        // Encoding and decoding each source must give it back, since the text is what a row
        // stores.
        EXPECT_EQ(hostnameSourceFromRawValue(rawValue(source)), source);
    }
}

TEST(FlowValuesTest, IdentityIsIdAndBlockedFlag) {
    auto flow = flowAt(1, kNow);
    auto other = flowAt(1, kNow);
    // Both flows have row id 1 and equal contents but still differ, so equality does not rest on
    // the row id.
    EXPECT_FALSE(*flow == *other);
    const auto hashBefore = std::hash<Flow>{}(*flow);
    EXPECT_TRUE(*flow == *flow);
    // The blocked flag takes part in the hash, so a flow held in a hashed container by value must
    // not have it changed in place.
    flow->setIsBlocked(true);
    EXPECT_NE(std::hash<Flow>{}(*flow), hashBefore);

}

TEST(FlowRowTest, DecodesColumnsWithTheirDefaults) {
    struct Case {
        const char* name;
        DatabaseRow row;
        std::optional<std::string> hostname;
        std::optional<Flow::HostnameSource> source;
        std::string ip;
        Flow::Direction direction;
    };
    // A source is given only with a host name: without one it stays empty, and with one an absent
    // or unrecognised source becomes legacy. An unknown protocol text or direction 0 does not
    // reject the row; that direction reads as outbound.
    const std::vector<Case> cases = {
        {"host, no source", {{"hostname", "a.com"}, {"socketProtocol", "tcp"}, {"direction", std::int64_t{1}}},
         "a.com", Flow::HostnameSource::legacy, "unknown", Flow::Direction::outbound},
        {"neither", {{"socketProtocol", "udp"}, {"direction", std::int64_t{2}}, {"ip", "10.0.0.2"}},
         std::nullopt, std::nullopt, "10.0.0.2", Flow::Direction::inbound},
        {"upper-case source", {{"hostname", "a.com"}, {"hostnameSource", "SNI"}, {"socketProtocol", "x"}, {"direction", std::int64_t{0}}},
         "a.com", Flow::HostnameSource::legacy, "unknown", Flow::Direction::outbound},
        {"dns source", {{"hostname", "a.com"}, {"hostnameSource", "dns"}, {"socketProtocol", "tcp"}, {"direction", std::int64_t{1}}},
         "a.com", Flow::HostnameSource::dns, "unknown", Flow::Direction::outbound},
    };
    for (const auto& c : cases) {
        // None of these rows has a creation time, counters, id or blocked flag, so the last four
        // checks see the defaults.
        auto flow = Flow::initFromRow(c.row, kNow);
        ASSERT_TRUE(flow) << c.name;
        EXPECT_EQ(flow->hostname(), c.hostname) << c.name;
        EXPECT_EQ(flow->hostnameSource(), c.source) << c.name;
        EXPECT_EQ(flow->ip(), c.ip) << c.name;
        EXPECT_EQ(flow->direction(), c.direction) << c.name;
        EXPECT_EQ(flow->createdAt(), kNow) << c.name;
        EXPECT_EQ(flow->bytesSent(), 0) << c.name;
        EXPECT_EQ(flow->databaseID(), 0) << c.name;
        EXPECT_FALSE(flow->isBlocked()) << c.name;
    }
}

TEST(FlowRowTest, RowsWithoutProtocolOrDirectionOrWithMistypedColumnsAreSkipped) {
    // Protocol and direction are required. The last row has both, but its ip is a number: a wrong
    // type rejects the row even in a column that could be absent.
    EXPECT_FALSE(Flow::initFromRow({{"direction", std::int64_t{1}}}, kNow));
    EXPECT_FALSE(Flow::initFromRow({{"socketProtocol", "tcp"}}, kNow));
    EXPECT_FALSE(Flow::initFromRow({{"socketProtocol", "tcp"}, {"direction", "1"}}, kNow));
    EXPECT_FALSE(Flow::initFromRow({{"socketProtocol", "tcp"}, {"direction", std::int64_t{1}}, {"ip", std::int64_t{5}}}, kNow));
}

TEST(FlowRowTest, ByteCountersAreExactPastTheRangeOfAFloat) {
    // A 32-bit float stops counting at 16 MiB: 16777217 would read back as 16777216.
    auto flow = Flow::initFromRow({{"socketProtocol", "tcp"}, {"direction", std::int64_t{1}}, {"bytesSent", 16777217.0},
                                   {"bytesReceived", 5000000123.0}, {"createdAt", 12.5}, {"id", std::int64_t{9}}},
                                  kNow);
    ASSERT_TRUE(flow);
    // The counters arrive as doubles, which hold whole numbers exactly up to 2^53. The second one
    // is also above the range of a 32-bit integer.
    EXPECT_EQ(flow->bytesSent(), 16777217);
    EXPECT_EQ(flow->bytesReceived(), 5000000123);
    EXPECT_EQ(flow->createdAt(), 12.5);
    EXPECT_EQ(flow->databaseID(), 9);

}

}  // namespace
}  // namespace cg
