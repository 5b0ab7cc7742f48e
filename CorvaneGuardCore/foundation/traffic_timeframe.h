#pragma once
// The traffic chart timeframe belongs to traffic accounting (traffic/chart_period.h gives its
// cases, in the order fiveMinutes, hour, day, week, month). The preferences only remember one
// by its raw value, so they declare the type without its cases.

namespace cg {

enum class TrafficTimeframe;

}  // namespace cg
