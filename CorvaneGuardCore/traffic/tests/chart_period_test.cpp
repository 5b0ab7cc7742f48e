/*
 * Checks how a chart period is cut into slots and how counters are folded into them. Live periods
 * are built from a second alone, while calendar periods and hour buckets need a Calendar, whose
 * zone and locale move the boundaries. The expected values pin half-open ranges, with the start
 * inside and the end outside, so neighbouring periods meet without overlapping. The fixed instants
 * keep clock changes, month lengths and week starts reproducible.
 */
#include "traffic/chart_period.h"

#include <gtest/gtest.h>

#include <map>

using namespace cg;

namespace {
// 2024-03-31 is the spring-forward day in Europe/Berlin (23 hours); 2024-10-27 falls back (25).
constexpr double kBerlinSpringNoon = 1711882800;  // 2024-03-31 11:00 UTC
constexpr double kBerlinAutumnNoon = 1730030400;  // 2024-10-27 12:00 UTC
}  // namespace

// A live period has 60 slots of 5 seconds, aligned to multiples of 5. For second 1000 the newest
// slot starts at 1000 and the first at 1000 - 59 * 5 = 705. The end is the given second plus one,
// so the last slot grows from 1 second at 1000 to 5 seconds at 1004 while the start stays at 705.
TEST(TrafficChartPeriod, LivePeriods) {
    auto p = TrafficChartPeriod::live(1000);
    EXPECT_EQ(p.start, 705);
    EXPECT_EQ(p.end, 1001);
    ASSERT_EQ(p.slotCount(), 60u);
    EXPECT_EQ(p.slotStarts.front(), 705);
    EXPECT_EQ(p.slotStarts.back(), 1000);
    EXPECT_EQ(p.slotDuration(0), 5);
    EXPECT_EQ(p.slotDuration(59), 1);
    EXPECT_EQ(p.slotDuration(60), 0);
    EXPECT_EQ(p.slotDuration(-1), 0);
    EXPECT_EQ(p.slotIndex(704), std::nullopt);
    EXPECT_EQ(p.slotIndex(1001), std::nullopt);
    for (int s = 705; s <= 709; ++s) EXPECT_EQ(p.slotIndex(s), 0u);
    EXPECT_EQ(p.slotIndex(1000), 59u);
    auto q = TrafficChartPeriod::live(1004);
    EXPECT_EQ(q.start, 705);
    EXPECT_EQ(q.end, 1005);
    EXPECT_EQ(q.slotDuration(59), 5);
    // Alignment rounds down below zero as well: -1 belongs to the slot that starts at -5.
    EXPECT_EQ(TrafficChartPeriod::live(-1).slotStarts.back(), -5);
    EXPECT_TRUE(p.hasRetainedHistory(1e12));
    // A live period has no neighbours to step to, whatever the calendar.
    Calendar utc("UTC", "en_US");
    EXPECT_FALSE(p.previous(utc));
    EXPECT_FALSE(p.next(utc));
}

// Slots follow elapsed time, not the clock face. A day has quarter-hour slots, so 23 hours give 92
// and 25 hours give 100; a week has hour slots, so the same changes turn 168 into 167 and 169.
// Month slots are days, and a clock change leaves their number at 31.
TEST(TrafficChartPeriod, SlotCountsAcrossZonesAndClockChanges) {
    struct Case {
        const char* zone;
        double t;
        TrafficTimeframe timeframe;
        std::size_t slots;
    } cases[] = {
        {"UTC", 1700000000, TrafficTimeframe::hour, 60},
        {"Asia/Kathmandu", 1700000000, TrafficTimeframe::hour, 60},
        {"UTC", 1700000000, TrafficTimeframe::day, 96},
        {"Europe/Berlin", kBerlinSpringNoon, TrafficTimeframe::day, 92},
        {"Europe/Berlin", kBerlinAutumnNoon, TrafficTimeframe::day, 100},
        {"Europe/Berlin", kBerlinSpringNoon, TrafficTimeframe::week, 167},
        {"Europe/Berlin", kBerlinAutumnNoon, TrafficTimeframe::week, 169},
        {"UTC", 1677628800 - 86400, TrafficTimeframe::month, 28},  // February 2023
        {"Europe/Berlin", kBerlinSpringNoon, TrafficTimeframe::month, 31},
    };
    for (const auto& c : cases) {
        Calendar cal(c.zone, "de_DE");
        auto p = TrafficChartPeriod::containing(c.t, c.timeframe, cal);
        EXPECT_EQ(p.slotCount(), c.slots) << c.zone << " " << static_cast<int>(c.timeframe);
        EXPECT_TRUE(p.contains(c.t));
    }
}

// The instant is 28 February 2023 00:00 UTC, which is still the evening of the 27th in New York,
// so the period is February there too. Slots cut at UTC midnight would start at 19:00 local and
// fail the hour check.
TEST(TrafficChartPeriod, MonthSlotsStartAtLocalMidnight) {
    Calendar cal("America/New_York", "en_US");
    auto p = TrafficChartPeriod::containing(1677628800 - 86400, TrafficTimeframe::month, cal);
    for (auto s : p.slotStarts) {
        EXPECT_EQ(cal.hour(static_cast<double>(s)), 0);
        EXPECT_EQ(cal.minute(static_cast<double>(s)), 0);
    }
    EXPECT_EQ(cal.dayOfMonth(static_cast<double>(p.slotStarts.front())), 1);
}

// The same instant gives week starts one day apart, because en_US begins the week on Sunday and
// de_DE on Monday; the zone is UTC in both.
TEST(TrafficChartPeriod, WeekStartFollowsTheLocale) {
    double wednesday = 1700049600;  // 2023-11-15 12:00 UTC
    Calendar us("UTC", "en_US");
    Calendar de("UTC", "de_DE");
    auto usWeek = TrafficChartPeriod::containing(wednesday, TrafficTimeframe::week, us);
    auto deWeek = TrafficChartPeriod::containing(wednesday, TrafficTimeframe::week, de);
    EXPECT_EQ(usWeek.start, 1699747200);  // Sunday 12 Nov
    EXPECT_EQ(deWeek.start, 1699833600);  // Monday 13 Nov
    EXPECT_EQ(usWeek.slotCount(), 168u);
}

TEST(TrafficChartPeriod, PreviousNextAndRetention) {
    Calendar cal("Europe/Berlin", "de_DE");
    auto day = TrafficChartPeriod::containing(kBerlinAutumnNoon, TrafficTimeframe::day, cal);
    auto before = day.previous(cal);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->end, day.start);
    auto month = TrafficChartPeriod::containing(kBerlinSpringNoon, TrafficTimeframe::month, cal);
    auto after = month.next(cal);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->start, month.end);
    EXPECT_EQ(after->slotCount(), 30u);  // April

    auto hour = TrafficChartPeriod::containing(1700000000, TrafficTimeframe::hour, cal);
    // Minute detail lasts 172800 seconds, two days past the period's end, and the limit itself
    // already counts as expired.
    EXPECT_FALSE(hour.hasRetainedHistory(hour.end + 172800));
    EXPECT_TRUE(hour.hasRetainedHistory(hour.end + 172799));
}

TEST(TrafficResolution, BucketStarts) {
    Calendar kathmandu("Asia/Kathmandu", "en_US");  // UTC+05:45
    // Fractions of a second are accepted and rounded down with the rest: 119.9 falls in the minute
    // that starts at 60.
    EXPECT_EQ(traffic_resolution::bucketStart(TrafficResolution::minute, 119.9, kathmandu), 60);
    EXPECT_EQ(traffic_resolution::bucketStart(TrafficResolution::quarterHour, 899, kathmandu), 0);
    // 10:30 local is 04:45 UTC; the hour bucket starts at 10:00 local = 04:15 UTC.
    double t = 1700000000 - (1700000000 % 86400) + 4 * 3600 + 45 * 60;
    EXPECT_EQ(traffic_resolution::bucketStart(TrafficResolution::hour, t, kathmandu), static_cast<std::int64_t>(t) - 1800);
    EXPECT_EQ(traffic_resolution::fromRaw(61), std::nullopt);
    EXPECT_EQ(traffic_timeframe::fromRaw("weekly"), std::nullopt);
    // An unknown stored name yields no timeframe, and initial() then falls back to the hour.
    EXPECT_EQ(traffic_timeframe::initial(traffic_timeframe::fromRaw("weekly")), TrafficTimeframe::hour);
    EXPECT_EQ(traffic_timeframe::initial(TrafficTimeframe::month), TrafficTimeframe::month);
}

// Seconds 704 and 1001 lie just outside 705 to 1001 and must not count. Seconds 705 and 706 share
// slot 0, where UINT64_MAX - 1 plus 5 stops at the maximum instead of wrapping to a small number.
TEST(TrafficChartPeriod, SlotCountersSumSaturateAndIgnoreOutside) {
    auto p = TrafficChartPeriod::live(1000);
    std::map<std::int64_t, TrafficCounter> buckets = {
        {704, {1, 1}}, {705, {UINT64_MAX - 1, 0}}, {706, {5, 0}}, {1001, {7, 7}}, {1000, {0, 3}}};
    auto slots = p.slotCounters(buckets);
    EXPECT_EQ(slots[0], (TrafficCounter{UINT64_MAX, 0}));
    EXPECT_EQ(slots[59], (TrafficCounter{0, 3}));

    EXPECT_EQ(p.slotCountersPerSecond({}), std::vector<TrafficCounter>(60));
    // The vector is read as one counter per second from the period's start. Only the first 296
    // entries, seconds 705 to 1000, fall inside; the surplus is ignored.
    std::vector<TrafficCounter> perSecond(400, TrafficCounter{1, 0});
    auto perSlot = p.slotCountersPerSecond(perSecond);
    EXPECT_EQ(perSlot[0].bytesOut, 5u);
    EXPECT_EQ(perSlot[59].bytesOut, 1u);  // only second 1000 is inside the last slot
}
