/*
 * Sums per-second byte counters into bars and scales each bar to a height from 0 to 1. window()
 * gives the range that snapshot() expects, one counter per second from firstSecond on, and
 * snapshot() passes each bar's total through level(). These functions treat a bar count or length
 * below 1 as 1, so their layouts agree.
 */
#include "traffic/sparklines.h"

#include <algorithm>
#include <cmath>

namespace cg {

TrafficSparklineSnapshot TrafficSparklineSnapshot::empty(long long bars) {
    TrafficSparklineSnapshot s;
    if (bars > 0) s.levels.assign(static_cast<std::size_t>(bars), 0.0);
    return s;
}

namespace TrafficSparklineBuilder {

Window window(std::int64_t now, long long bars, long long secondsPerBar) {
    std::int64_t s = std::max<long long>(secondsPerBar, 1);
    std::int64_t n = std::max<long long>(bars, 1);
    std::int64_t q = now / s;
    // Division truncates toward zero, so negative times need a step down: -1 with 5-second bars
    // belongs to the bar starting at -5, not 0.
    if (now % s != 0 && now < 0) --q;
    std::int64_t current = q * s;
    std::int64_t first = current - (n - 1) * s;
    // The newest bar may be partial: now 1003 with 3 bars of 5 seconds gives first 990 and count
    // 14.
    return {first, now - first + 1};
}

TrafficSparklineSnapshot snapshot(const std::vector<TrafficCounter>& perSecond, std::int64_t firstSecond,
                                  long long bars, long long secondsPerBar,
                                  std::optional<std::int64_t> lastActiveSecond, std::int64_t now) {
    std::int64_t s = std::max<long long>(secondsPerBar, 1);
    std::int64_t n = std::max<long long>(bars, 1);
    std::vector<std::uint64_t> totals(static_cast<std::size_t>(n), 0);
    for (std::size_t i = 0; i < perSecond.size(); ++i) {
        auto bar = static_cast<std::int64_t>(i) / s;
        if (bar >= n) break;
        auto& t = totals[static_cast<std::size_t>(bar)];
        t = saturatingAdd(saturatingAdd(t, perSecond[i].bytesOut), perSecond[i].bytesIn);
    }
    TrafficSparklineSnapshot snap;
    snap.levels.reserve(totals.size());
    for (auto t : totals) snap.levels.push_back(level(t, s));
    // Two bars count when the recent span reaches behind the newest one: at 1003 with a bar
    // starting at 1000, 998 lies in the bar before.
    if (!lastActiveSecond || now - *lastActiveSecond > recentActivitySeconds) {
        snap.recentActiveBars = 0;
    } else if (n >= 2 && now - recentActivitySeconds < firstSecond + (n - 1) * s) {
        snap.recentActiveBars = 2;
    } else {
        snap.recentActiveBars = 1;
    }
    snap.lastActiveSecond = lastActiveSecond;
    return snap;
}

double level(std::uint64_t bytes, long long secondsPerBar) {
    if (bytes == 0) return 0;
    double s = static_cast<double>(std::max<long long>(secondsPerBar, 1));
    double l = std::log10(static_cast<double>(bytes) + 1) / std::log10(s * fullScaleBytesPerSecond + 1);
    // One byte in a one-second bar would give about 0.05; the lower bound keeps it visible.
    return std::clamp(l, 0.18, 1.0);
}

}  // namespace TrafficSparklineBuilder

}  // namespace cg
