/*
 * Declares the bar data and the functions that compute it: window() picks the seconds to collect,
 * and snapshot() turns their counters into levels and tells how many of the newest bars are
 * active.
 */
#pragma once
// Small bar charts of the last seconds of traffic: levels on a logarithmic scale.

#include <cstdint>
#include <optional>
#include <vector>

#include "traffic/traffic_model.h"

namespace cg {

struct TrafficSparklineSnapshot {
    std::vector<double> levels;
    // 0, 1 or 2, counted back from the newest bar; 0 when the last activity is unknown or more
    // than five seconds old.
    int recentActiveBars = 0;
    std::optional<std::int64_t> lastActiveSecond;

    static TrafficSparklineSnapshot empty(long long bars);
    bool operator==(const TrafficSparklineSnapshot&) const = default;
};

namespace TrafficSparklineBuilder {
// Average rate at which a bar reaches level 1.0; anything faster is clamped there.
inline constexpr double fullScaleBytesPerSecond = 2500000.0;
inline constexpr std::int64_t recentActivitySeconds = 5;

struct Window {
    std::int64_t firstSecond;
    std::int64_t count;
    bool operator==(const Window&) const = default;
};

Window window(std::int64_t now, long long bars, long long secondsPerBar);
TrafficSparklineSnapshot snapshot(const std::vector<TrafficCounter>& perSecond, std::int64_t firstSecond,
                                  long long bars, long long secondsPerBar,
                                  std::optional<std::int64_t> lastActiveSecond, std::int64_t now);
double level(std::uint64_t bytes, long long secondsPerBar);
}  // namespace TrafficSparklineBuilder

}  // namespace cg
