/*
 * Pins the exact texts the traffic views show: byte amounts, rates, period titles, axis marks and
 * slot labels. Locales are named explicitly, so the results don't depend on the machine's
 * settings. Titles also take the current time, because one period reads differently as it moves
 * into the past.
 */
#include "traffic/formatters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

using namespace cg;

// Units step by 1000 and amounts keep at most three significant digits, so 1234567 gives 1.23 MB
// and 123456 gives 123 KB. The locale changes the decimal separator but not the unit names.
TEST(TrafficByteFormatter, BytesAndRates) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},          {999, "999 B"},          {1000, "1 KB"},         {1500, "1.5 KB"},
                 {123456, "123 KB"},  {999499, "999 KB"},      {1234567, "1.23 MB"},   {5000000000, "5 GB"},
                 {UINT64_MAX, "18.4 EB"}};
    for (const auto& c : cases) EXPECT_EQ(TrafficByteFormatter::stringFromBytes(c.bytes, "en_US"), c.text);
    EXPECT_EQ(TrafficByteFormatter::stringFromBytes(1500, "de_DE"), "1,5 KB");
    EXPECT_EQ(TrafficByteFormatter::stringFromBytes(999, "de_DE"), "999 B");
    struct Rate {
        double rate;
        // Rates are rounded to whole bytes, so 0.5 shows as 1 and 0.4 as 0. Negative, NaN and
        // infinite rates show as zero.
        const char* text;
    } rates[] = {{0.4, "0 B/s"}, {0.5, "1 B/s"}, {1499.6, "1.5 KB/s"}, {-3, "0 B/s"}, {NAN, "0 B/s"}, {INFINITY, "0 B/s"}};
    for (const auto& r : rates) EXPECT_EQ(TrafficByteFormatter::stringFromBytesPerSecond(r.rate, "en_US"), r.text);
}

TEST(TrafficPeriodFormatter, TitlesAndSubtitles) {
    Calendar cal("UTC", "en_US");
    TrafficPeriodFormatter f(cal, "en_US");
    auto hour = TrafficChartPeriod::containing(1700000000, TrafficTimeframe::hour, cal);
    EXPECT_EQ(f.title(hour, hour.start), "Current Hour");
    // The end is exclusive: at that second the next hour has begun, and this one loses its
    // relative name.
    EXPECT_NE(f.title(hour, hour.end), "Current Hour");
    EXPECT_EQ(f.title(TrafficChartPeriod::live(1000), 1000), "Live");
    EXPECT_EQ(f.subtitle(TrafficChartPeriod::live(1000)), "Last 5 minutes");
    auto month = TrafficChartPeriod::containing(1700000000, TrafficTimeframe::month, cal);
    EXPECT_EQ(f.title(month, 1700000000), "This Month");
    EXPECT_EQ(f.title(month, month.end + 86400), "Last Month");
    // The month ends at 1 December 00:00, so 40 days later is 10 January. November is then two
    // months back and gets its plain name and year.
    EXPECT_EQ(f.title(month, month.end + 86400 * 40), "November 2023");
    EXPECT_EQ(f.subtitle(month), "Nov 1 \u2013 Nov 30");
    // The current day by its relative name, capitalised as the title it is (ICU's "today" is
    // the mid-sentence form).
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_EQ(f.title(TrafficChartPeriod::containing(now, TrafficTimeframe::day, cal), now), "Today");
}

// Live marks are counted back from the newest slot, 12 slots of 5 seconds to the minute: 59 is
// now, and 59 - 4 * 12 = 11 is four minutes ago.
TEST(TrafficPeriodFormatter, AxisMarks) {
    Calendar cal("UTC", "en_US");
    TrafficPeriodFormatter f(cal, "en_US");
    auto live = TrafficChartPeriod::live(1000);
    auto marks = f.axisMarks(live);
    ASSERT_EQ(marks.size(), 5u);
    EXPECT_EQ(marks[0], (TrafficAxisMark{11, "-4m"}));
    EXPECT_EQ(marks[4], (TrafficAxisMark{59, "Now"}));
    // With 13 slots the newest is 12, which leaves room for just one full minute back, at slot 0.
    TrafficChartPeriod short13 = live;
    short13.slotStarts.resize(13);
    auto m13 = f.axisMarks(short13);
    ASSERT_EQ(m13.size(), 2u);
    EXPECT_EQ(m13[0], (TrafficAxisMark{0, "-1m"}));
    EXPECT_EQ(m13[1], (TrafficAxisMark{12, "Now"}));

    EXPECT_EQ(f.axisMarks(TrafficChartPeriod::containing(1700000000, TrafficTimeframe::hour, cal)).size(), 6u);
    EXPECT_EQ(f.axisMarks(TrafficChartPeriod::containing(1700000000, TrafficTimeframe::day, cal)).size(), 4u);
    EXPECT_EQ(f.axisMarks(TrafficChartPeriod::containing(1700000000, TrafficTimeframe::week, cal)).size(), 7u);
    // November has 30 days: no mark on day 30; October has 31: one.
    EXPECT_EQ(f.axisMarks(TrafficChartPeriod::containing(1700000000, TrafficTimeframe::month, cal)).size(), 6u);
    // This instant lies on 16 October 2023, which makes a month of 31 slots.
    EXPECT_EQ(f.axisMarks(TrafficChartPeriod::containing(1697500000, TrafficTimeframe::month, cal)).size(), 7u);
}

TEST(TrafficPeriodFormatter, SlotLabels) {
    Calendar cal("UTC", "en_GB");
    TrafficPeriodFormatter f(cal, "en_GB");
    auto hour = TrafficChartPeriod::containing(1700000000, TrafficTimeframe::hour, cal);  // 22:13 UTC
    // A label spans the slot's start and end, not just its start. Indexes on either side of the 60
    // slots give an empty text.
    EXPECT_EQ(f.slotLabel(hour, 0), "22:00 \u2013 22:01");
    EXPECT_EQ(f.slotLabel(hour, -1), "");
    EXPECT_EQ(f.slotLabel(hour, 60), "");
}
