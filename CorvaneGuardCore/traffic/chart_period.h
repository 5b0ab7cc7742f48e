/*
 * Connects stored traffic samples to what a chart draws. A timeframe and a moment select a period,
 * the period carries the start second of each slot, and bucket counters read at some resolution
 * are folded into those slots by their start second. Functions that need hour, day, week or month
 * limits take the calendar as an argument, so the same one has to be passed throughout for the
 * edges to agree.
 */
#pragma once
// Bucket widths of the history tables, chart timeframes, and chart periods cut into slots.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "traffic/calendar.h"
#include "traffic/traffic_model.h"

namespace cg {

// The raw values are nominal widths in seconds and are also what the history store binds to the
// resolution column, so changing one cuts the charts off from rows already written. A calendar day
// can last 23 or 25 hours, so don't add 86400 to reach the next day bucket.
enum class TrafficResolution : std::int64_t { minute = 60, quarterHour = 900, hour = 3600, day = 86400 };

namespace traffic_resolution {
inline constexpr TrafficResolution allCases[] = {TrafficResolution::minute, TrafficResolution::quarterHour,
                                                 TrafficResolution::hour, TrafficResolution::day};
std::optional<TrafficResolution> fromRaw(std::int64_t raw);
constexpr std::int64_t raw(TrafficResolution r) { return static_cast<std::int64_t>(r); }
double retention(TrafficResolution r);
// Minute and quarter-hour buckets align to 1970; hour and day buckets follow the calendar.
std::int64_t bucketStart(TrafficResolution r, double t, const Calendar& calendar);
}  // namespace traffic_resolution

enum class TrafficTimeframe { fiveMinutes, hour, day, week, month };

namespace traffic_timeframe {
inline constexpr TrafficTimeframe allCases[] = {TrafficTimeframe::fiveMinutes, TrafficTimeframe::hour,
                                                TrafficTimeframe::day, TrafficTimeframe::week,
                                                TrafficTimeframe::month};
std::string_view rawValue(TrafficTimeframe t);
std::optional<TrafficTimeframe> fromRaw(std::string_view raw);
std::optional<TrafficResolution> resolution(TrafficTimeframe t);
TrafficTimeframe initial(std::optional<TrafficTimeframe> remembered);
}  // namespace traffic_timeframe

struct TrafficChartPeriod {
    static constexpr int liveSlotCount = 60;
    static constexpr int liveSecondsPerSlot = 5;
    // Must stay the product of the two constants above: 60 slots of 5 seconds make 300.
    static constexpr int liveSeconds = 300;

    TrafficTimeframe timeframe = TrafficTimeframe::fiveMinutes;
    double start = 0;  // inclusive, seconds since 1970
    double end = 0;    // exclusive
    std::vector<std::int64_t> slotStarts;

    std::int64_t startSecond() const;
    std::int64_t endSecond() const;
    std::size_t slotCount() const { return slotStarts.size(); }

    static TrafficChartPeriod live(std::int64_t endingAt);
    static TrafficChartPeriod containing(double t, TrafficTimeframe timeframe, const Calendar& calendar);
    static std::vector<std::int64_t> slotStartsFor(double start, double end, TrafficTimeframe timeframe,
                                                   const Calendar& calendar);

    std::optional<TrafficChartPeriod> previous(const Calendar& calendar) const;
    std::optional<TrafficChartPeriod> next(const Calendar& calendar) const;
    bool hasRetainedHistory(double now) const;
    // Half-open, so a moment on the border of two adjoining periods belongs to the later one
    // alone.
    bool contains(double t) const { return start <= t && t < end; }
    std::optional<std::size_t> slotIndex(std::int64_t second) const;
    double slotDuration(long long index) const;

    // Adds each bucket to the slot that holds its start second. Several fine buckets may land in
    // one slot and are summed, buckets for which slotIndex finds no slot are dropped, and slots
    // without traffic keep a default counter, so the result has slotCount() entries even for an
    // empty map.
    template <typename Map>
    std::vector<TrafficCounter> slotCounters(const Map& buckets) const {
        std::vector<TrafficCounter> out(slotCount());
        for (const auto& [bucket, counter] : buckets) {
            if (auto i = slotIndex(bucket)) out[*i] += counter;
        }
        return out;
    }
    std::vector<TrafficCounter> slotCountersPerSecond(const std::vector<TrafficCounter>& perSecond) const;

    bool operator==(const TrafficChartPeriod&) const = default;
};

}  // namespace cg
