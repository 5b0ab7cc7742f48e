/*
 * Checks how traffic per second becomes sparkline bars: which seconds the bars cover, how high
 * each one is and how many count as recently active.
 */
#include "traffic/sparklines.h"

#include <gtest/gtest.h>

using namespace cg;
using namespace cg::TrafficSparklineBuilder;

TEST(TrafficSparkline, Windows) {
    // The start is aligned to whole bars, rounding down below zero too, and the last bar may be
    // partial. For 100 with 14 bars of 4 seconds it is 100 - 13 * 4 = 48, and 48 to 100 makes 53
    // seconds. Counts below one are treated as one.
    struct Case {
        std::int64_t now;
        long long bars, seconds;
        Window expected;
    } cases[] = {
        {100, 14, 4, {48, 53}}, {101, 14, 4, {48, 54}}, {103, 14, 4, {48, 56}}, {104, 14, 4, {52, 53}},
        {-1, 1, 4, {-4, 4}},    {7, 0, 0, {7, 1}},       {7, -3, -1, {7, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(window(c.now, c.bars, c.seconds), c.expected) << c.now;
}

TEST(TrafficSparkline, Levels) {
    // Height grows by a seventh per tenfold rate: 1000 bytes in 4 seconds give 3/7 = 0.4286. Any
    // traffic shows at least 0.18, and 2,500,000 bytes per second fill the bar.
    struct Case {
        std::uint64_t bytes;
        long long seconds;
        double level;
    } cases[] = {{0, 4, 0}, {1, 4, 0.18}, {1000, 4, 0.4286}, {10000, 4, 0.5714}, {100000, 4, 0.7143},
                 {1000000, 4, 0.8571}, {10000000, 4, 1.0}, {UINT64_MAX, 4, 1.0}, {2500000, 1, 1.0}};
    for (const auto& c : cases) EXPECT_NEAR(level(c.bytes, c.seconds), c.level, 0.0001) << c.bytes;
}

TEST(TrafficSparkline, SnapshotBarsAndRecentActivity) {
    std::vector<TrafficCounter> perSecond(20, TrafficCounter{1, 0});
    auto snap = snapshot(perSecond, 0, 2, 4, std::nullopt, 100);
    EXPECT_EQ(snap.levels.size(), 2u);
    EXPECT_NEAR(snap.levels[0], level(4, 4), 1e-12);
    auto fewer = snapshot({{1, 0}}, 0, 3, 4, std::nullopt, 100);
    EXPECT_EQ(fewer.levels[1], 0);
    EXPECT_EQ(fewer.levels[2], 0);

    // Activity counts for five seconds. At 103 that reaches back to 98 and touches two bars; at
    // 107 it reaches 102, inside the last one.
    struct Case {
        std::int64_t now;
        std::optional<std::int64_t> lastActive;
        long long bars;
        int recent;
    } cases[] = {
        {107, 106, 5, 1}, {103, 101, 5, 2}, {110, 105, 5, 1}, {110, 104, 5, 0}, {110, 200, 5, 1},
        {103, 101, 1, 1}, {103, std::nullopt, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snapshot({}, c.bars == 1 ? 100 : 60, c.bars, 10, c.lastActive, c.now).recentActiveBars, c.recent) << c.now;
    }
    EXPECT_TRUE(TrafficSparklineSnapshot::empty(0).levels.empty());
    EXPECT_EQ(TrafficSparklineSnapshot::empty(3).levels.size(), 3u);
}
