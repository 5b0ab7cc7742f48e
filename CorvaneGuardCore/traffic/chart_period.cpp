/*
 * Cuts time into chart periods and their slots, and sorts seconds of traffic into them. The live
 * period is plain arithmetic on seconds, while the others take their bounds from the calendar and
 * so follow the local zone. In both, slotStarts is ascending and the end is exclusive, and
 * slotIndex, slotDuration and slotCountersPerSecond rely on that. Moving to a neighbour builds a
 * new period from an instant just outside the current one.
 */
#include "traffic/chart_period.h"

#include <cmath>

namespace cg {

namespace {

// Rounds down for negative times too: -0.5 becomes -1, where a bare cast would give 0.
std::int64_t floorSeconds(double t) { return static_cast<std::int64_t>(std::floor(t)); }

std::optional<Calendar::Component> componentOf(TrafficTimeframe t) {
    switch (t) {
        case TrafficTimeframe::hour: return Calendar::Component::hour;
        case TrafficTimeframe::day: return Calendar::Component::day;
        case TrafficTimeframe::week: return Calendar::Component::weekOfYear;
        case TrafficTimeframe::month: return Calendar::Component::month;
        case TrafficTimeframe::fiveMinutes: break;
    }
    return std::nullopt;
}

// Must not be called with fiveMinutes, which has neither a component nor a resolution, as both are
// dereferenced unchecked. The callers below sort that case out first.
TrafficChartPeriod calendarPeriod(double t, TrafficTimeframe timeframe, const Calendar& calendar) {
    auto interval = calendar.interval(*componentOf(timeframe), t);
    if (!interval) {
        // If the calendar gives no interval, the period becomes one slot width starting at t, so
        // that there is still something to show.
        double width = static_cast<double>(traffic_resolution::raw(*traffic_timeframe::resolution(timeframe)));
        interval = Calendar::Interval{t, t + width};
    }
    TrafficChartPeriod p;
    p.timeframe = timeframe;
    p.start = interval->start;
    p.end = interval->end;
    p.slotStarts = TrafficChartPeriod::slotStartsFor(p.start, p.end, timeframe, calendar);
    return p;
}

}  // namespace

std::optional<TrafficResolution> traffic_resolution::fromRaw(std::int64_t raw) {
    switch (raw) {
        case 60: return TrafficResolution::minute;
        case 900: return TrafficResolution::quarterHour;
        case 3600: return TrafficResolution::hour;
        case 86400: return TrafficResolution::day;
        default: return std::nullopt;
    }
}

// In seconds; these are 2, 15, 70 and 1100 days of 86400 seconds. The coarser the buckets, the
// longer they are kept.
double traffic_resolution::retention(TrafficResolution r) {
    switch (r) {
        case TrafficResolution::minute: return 172800;
        case TrafficResolution::quarterHour: return 1296000;
        case TrafficResolution::hour: return 6048000;
        case TrafficResolution::day: return 95040000;
    }
    return 0;
}

std::int64_t traffic_resolution::bucketStart(TrafficResolution r, double t, const Calendar& calendar) {
    switch (r) {
        case TrafficResolution::minute:
        case TrafficResolution::quarterHour: {
            double w = static_cast<double>(raw(r));
            // Counted from 1970 without the calendar: with a width of 900, t = 1000 gives 900.
            // Hours and days below need the calendar, since their start depends on the zone.
            return static_cast<std::int64_t>(std::floor(t / w) * w);
        }
        case TrafficResolution::hour: {
            auto interval = calendar.interval(Calendar::Component::hour, t);
            return floorSeconds(interval ? interval->start : t);
        }
        case TrafficResolution::day: return floorSeconds(calendar.startOfDay(t));
    }
    return floorSeconds(t);
}

std::string_view traffic_timeframe::rawValue(TrafficTimeframe t) {
    switch (t) {
        case TrafficTimeframe::fiveMinutes: return "fiveMinutes";
        case TrafficTimeframe::hour: return "hour";
        case TrafficTimeframe::day: return "day";
        case TrafficTimeframe::week: return "week";
        case TrafficTimeframe::month: return "month";
    }
    return "hour";
}

std::optional<TrafficTimeframe> traffic_timeframe::fromRaw(std::string_view raw) {
    // Compares with rawValue, so each spelling is kept in one place. The match is exact, and a new
    // timeframe must also be in allCases to be found.
    for (auto t : allCases) {
        if (rawValue(t) == raw) return t;
    }
    return std::nullopt;
}

std::optional<TrafficResolution> traffic_timeframe::resolution(TrafficTimeframe t) {
    switch (t) {
        case TrafficTimeframe::fiveMinutes: return std::nullopt;
        case TrafficTimeframe::hour: return TrafficResolution::minute;
        case TrafficTimeframe::day: return TrafficResolution::quarterHour;
        case TrafficTimeframe::week: return TrafficResolution::hour;
        case TrafficTimeframe::month: return TrafficResolution::day;
    }
    return std::nullopt;
}

TrafficTimeframe traffic_timeframe::initial(std::optional<TrafficTimeframe> remembered) {
    return remembered.value_or(TrafficTimeframe::hour);
}

std::int64_t TrafficChartPeriod::startSecond() const { return floorSeconds(start); }
std::int64_t TrafficChartPeriod::endSecond() const { return floorSeconds(end); }

// The period ends with second a and its last slot is usually part full. Given 60 slots of five
// seconds, a = 1003 leaves r = 3 and last = 1000, so slots run from 705 to 1000 and the end is
// 1004. The 295 has to equal the slot width times one less than the slot count, or the last slot
// would not start at last.
TrafficChartPeriod TrafficChartPeriod::live(std::int64_t a) {
    std::int64_t r = a % liveSecondsPerSlot;
    // The remainder takes the sign of a: -3 % 5 is -3, which becomes 2 and puts the slot start at
    // -5, not after a.
    if (r < 0) r += liveSecondsPerSlot;
    std::int64_t last = a - r;
    TrafficChartPeriod p;
    p.timeframe = TrafficTimeframe::fiveMinutes;
    p.start = static_cast<double>(last - 295);
    // One past a, because the end is exclusive and second a belongs to the period.
    p.end = static_cast<double>(a + 1);
    p.slotStarts.reserve(liveSlotCount);
    for (int i = 0; i < liveSlotCount; ++i) p.slotStarts.push_back(last - 295 + i * liveSecondsPerSlot);
    return p;
}

TrafficChartPeriod TrafficChartPeriod::containing(double t, TrafficTimeframe timeframe, const Calendar& calendar) {
    if (timeframe == TrafficTimeframe::fiveMinutes) return live(floorSeconds(t));
    return calendarPeriod(t, timeframe, calendar);
}

std::vector<std::int64_t> TrafficChartPeriod::slotStartsFor(double start, double end, TrafficTimeframe timeframe,
                                                            const Calendar& calendar) {
    std::vector<std::int64_t> slots;
    std::int64_t s = floorSeconds(start);
    std::int64_t e = floorSeconds(end);
    std::int64_t w = 0;
    switch (timeframe) {
        // Live slots are laid out by live itself, so none are made here.
        case TrafficTimeframe::fiveMinutes: return slots;
        case TrafficTimeframe::hour: w = 60; break;
        case TrafficTimeframe::day: w = 900; break;
        case TrafficTimeframe::week: w = 3600; break;
        // Days differ in length when clocks change, so each slot start is asked of the calendar
        // instead of adding 86400.
        case TrafficTimeframe::month: {
            double cursor = start;
            while (cursor < end) {
                double dayStart = calendar.startOfDay(cursor);
                slots.push_back(floorSeconds(dayStart));
                auto nextDay = calendar.addingDays(dayStart, 1);
                if (!nextDay) break;
                // Adding a day keeps the clock time, so after a day that began at 01:00 the result
                // must be brought back to the real start of the next day.
                double nextStart = calendar.startOfDay(*nextDay);
                if (!(nextStart > cursor)) break;  // a calendar that does not advance would loop
                cursor = nextStart;
            }
            return slots;
        }
    }
    // The slot count follows the real length: a day of 25 hours gets 100 quarter-hour slots, one
    // of 23 hours gets 92. The end itself starts no slot.
    for (std::int64_t t = s; t < e; t += w) slots.push_back(t);
    return slots;
}

std::optional<TrafficChartPeriod> TrafficChartPeriod::previous(const Calendar& calendar) const {
    if (timeframe == TrafficTimeframe::fiveMinutes) return std::nullopt;
    // One second before the start lies in the period before. For next, the exclusive end is
    // already the first instant of the following period.
    return calendarPeriod(start - 1, timeframe, calendar);
}

std::optional<TrafficChartPeriod> TrafficChartPeriod::next(const Calendar& calendar) const {
    if (timeframe == TrafficTimeframe::fiveMinutes) return std::nullopt;
    return calendarPeriod(end, timeframe, calendar);
}

bool TrafficChartPeriod::hasRetainedHistory(double now) const {
    auto resolution = traffic_timeframe::resolution(timeframe);
    if (!resolution) return true;
    // A period counts while any part of it is newer than the limit. For the hour timeframe with
    // now = 1000000, the end must be above 827200. The live period has no resolution and passes
    // above.
    return end > now - traffic_resolution::retention(*resolution);
}

// Binary search for the last slot that starts at or before the second. With starts 0, 900, 1800
// and second 1000, middle 1 raises low to 1, then middle 2 lowers high to 1, and the answer is 1.
std::optional<std::size_t> TrafficChartPeriod::slotIndex(std::int64_t second) const {
    if (slotStarts.empty() || second < slotStarts.front() || second >= endSecond()) return std::nullopt;
    std::size_t low = 0;
    std::size_t high = slotStarts.size() - 1;
    while (low < high) {
        // Rounds up. Rounding down would give low again when high is low + 1, and the loop would
        // not end.
        std::size_t middle = (low + high + 1) / 2;
        if (second < slotStarts[middle]) {
            high = middle - 1;
        } else {
            low = middle;
        }
    }
    return low;
}

double TrafficChartPeriod::slotDuration(long long index) const {
    // The index is signed so that a negative one is caught here instead of turning into a huge
    // position.
    if (index < 0 || static_cast<std::size_t>(index) >= slotStarts.size()) return 0;
    auto i = static_cast<std::size_t>(index);
    // The last slot runs to the end of the period, so in a live period it may be short: a start of
    // 1000 and an end of 1004 give 4.
    std::int64_t next = i + 1 < slotStarts.size() ? slotStarts[i + 1] : endSecond();
    // At least 1, so the duration of an existing slot can be used as a divisor.
    return static_cast<double>(std::max<std::int64_t>(next - slotStarts[i], 1));
}

std::vector<TrafficCounter> TrafficChartPeriod::slotCountersPerSecond(const std::vector<TrafficCounter>& perSecond) const {
    std::vector<TrafficCounter> out(slotCount());
    std::int64_t first = startSecond();
    for (std::size_t i = 0; i < perSecond.size(); ++i) {
        if (perSecond[i].isZero()) continue;
        // Entry i stands for the second i after the period's start. Entries that fall past the end
        // get no slot and are left out of the sums.
        if (auto slot = slotIndex(first + static_cast<std::int64_t>(i))) out[*slot] += perSecond[i];
    }
    return out;
}

}  // namespace cg
