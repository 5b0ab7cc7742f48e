/*
 * Checks when a repeated blocked connection is worth a new record, using a clock the tests move by
 * hand. The parameterised test replays a timed list of calls against one throttle, so a case's
 * later calls depend on what its earlier ones left behind. The capacity tests fill the map to its
 * limit and check what a further key costs. All of them use a window of 10 seconds and room for
 * 2048 keys.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "intake/blocked_flow_record_throttle.h"

namespace cg {
namespace {

struct Call {
    // An offset from the start, not from the previous call, so a case can also move the clock
    // back.
    double at;  // seconds after the start
    std::string processKey;
    std::optional<std::string> hostname;
    std::string ip;
    bool expected;
};

struct ThrottleCase {
    const char* name;
    std::vector<Call> calls;
};

class BlockedFlowRecordThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(BlockedFlowRecordThrottleTest, RecordsAtMostOncePerWindow) {
    double now = 1'700'000'000;
    const double start = now;
    // The throttle reads now by reference through the lambda, so assigning now is all it takes to
    // move its clock.
    BlockedFlowRecordThrottle throttle(10.0, 2048, [&] { return now; });
    int index = 0;
    for (const auto& call : GetParam().calls) {
        now = start + call.at;
        EXPECT_EQ(throttle.shouldRecord(call.processKey, call.hostname, call.ip), call.expected) << "call " << index;
        ++index;
    }
}

const std::string app = "com.example.app";
const std::string other = "/usr/bin/other";

// Half-open window: the record at 0 silences 9.9, but 10.0 records again and starts a new window,
// which silences 15. In the clock case the call at 95 lies before the record at 100, so it records
// and becomes the new start; 96 is then 1 second in and silent.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockedFlowRecordThrottleTest,
    ::testing::Values(
        ThrottleCase{"HalfOpenWindow",
                     {{0, app, "example.com", "1.2.3.4", true},
                      {9.9, app, "example.com", "1.2.3.4", false},
                      {10.0, app, "example.com", "1.2.3.4", true},
                      {15, app, "example.com", "1.2.3.4", false}}},
        ThrottleCase{"HostnameCaseIsOneKey",
                     {{0, app, "Example.COM", "1.2.3.4", true}, {1, app, "example.com", "5.6.7.8", false}}},
        ThrottleCase{"NoHostnameKeysByIP",
                     {{0, app, std::nullopt, "1.2.3.4", true},
                      {1, app, "", "1.2.3.4", false},
                      {2, app, std::nullopt, "1.2.3.5", true},
                      // The address text and a hostname naming it are never one key.
                      {3, app, "example.com", "1.2.3.4", true}}},
        ThrottleCase{"ProcessesAndDestinationsAreSeparate",
                     {{0, app, "example.com", "1.2.3.4", true},
                      {1, other, "example.com", "1.2.3.4", true},
                      {2, app, "example.org", "1.2.3.4", true},
                      {3, other, "example.org", "1.2.3.4", true},
                      {4, app, "example.com", "1.2.3.4", false}}},
        ThrottleCase{"ClockGoingBackRecords",
                     {{100, app, "example.com", "1.2.3.4", true},
                      {95, app, "example.com", "1.2.3.4", true},
                      {96, app, "example.com", "1.2.3.4", false}}}),
    [](const ::testing::TestParamInfo<ThrottleCase>& info) { return info.param.name; });

TEST(BlockedFlowRecordThrottleCapacity, FullMapPrunesOnlyForANewKey) {
    double now = 1'700'000'000;
    BlockedFlowRecordThrottle throttle(10.0, 2048, [&] { return now; });
    auto host = [](int i) { return "host" + std::to_string(i) + ".example"; };

    // 2047 keys recorded long ago, then one recent key: 2048 is reached without any pruning.
    for (int i = 0; i < 2047; ++i) ASSERT_TRUE(throttle.shouldRecord(app, host(i), "1.1.1.1"));
    // Puts the first 2047 keys well past the 10 second window, so that they count as stale from
    // here on.
    now += 60;
    ASSERT_TRUE(throttle.shouldRecord(app, "recent.example", "1.1.1.1"));
    EXPECT_EQ(throttle.keyCount(), 2048u);

    // A key already present does not prune a full map.
    EXPECT_FALSE(throttle.shouldRecord(app, "recent.example", "1.1.1.1"));
    // host0 is 60 seconds old, so it records again; its entry is renewed in place and the count
    // stays at 2048.
    EXPECT_TRUE(throttle.shouldRecord(app, host(0), "1.1.1.1"));
    EXPECT_EQ(throttle.keyCount(), 2048u);

    // A new key drops only the stale entries.
    EXPECT_TRUE(throttle.shouldRecord(app, "new.example", "1.1.1.1"));
    // Of the 2048 entries, the 2046 still stale go; recent.example, the renewed host0 and
    // new.example remain.
    EXPECT_EQ(throttle.keyCount(), 3u);
    EXPECT_FALSE(throttle.shouldRecord(app, "recent.example", "1.1.1.1"));
    EXPECT_FALSE(throttle.shouldRecord(app, host(0), "1.1.1.1"));
}

TEST(BlockedFlowRecordThrottleCapacity, FullMapOfRecentKeysEmptiesForANewKey) {
    double now = 1'700'000'000;
    BlockedFlowRecordThrottle throttle(10.0, 2048, [&] { return now; });
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(throttle.shouldRecord(app, "h" + std::to_string(i), "1.1.1.1"));
    // At 5 seconds no entry is stale, so dropping stale ones would free nothing. The limit then
    // wins over the silence: the whole map goes and the newcomer is the one key left.
    now += 5;
    EXPECT_TRUE(throttle.shouldRecord(app, "newcomer", "1.1.1.1"));
    EXPECT_EQ(throttle.keyCount(), 1u);
    // The emptied keys record again.
    EXPECT_TRUE(throttle.shouldRecord(app, "h0", "1.1.1.1"));
}

}  // namespace
}  // namespace cg
