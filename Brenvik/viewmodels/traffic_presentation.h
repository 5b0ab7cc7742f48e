#pragma once
// What the traffic views show, computed without widgets: chart scale and geometry, pointer to
// slot, texts of the popover's statistics line, headings and rows of the breakdown list.

#include <QString>

#include <optional>
#include <vector>

#include "traffic/chart_period.h"
#include "traffic/sparklines.h"
#include "traffic/traffic_model.h"
#include "viewmodels/traffic_popover_view_model.h"

namespace brenvik::viewmodels::traffic_presentation {

// Top of the mirrored chart's scale: the largest byte count of either direction rounded up to
// 1, 2, 2.5, 5 or 10 times a power of ten, at least 1,000.
double chartUpperBound(const std::vector<cg::TrafficCounter>& counters);

struct ChartGeometry {
    double plotWidth = 1;
    double slotWidth = 1;
    double barWidth = 0.8;
};
// For a chart `width` points wide with `slotCount` slotCount (at least 1).
ChartGeometry chartGeometry(double width, std::size_t slotCount);
// Height of a bar of `bytes` on a scale of `yMax`: at least 2 % of the scale, at most all of it.
double barHeight(std::uint64_t bytes, double yMax);

// The slot under a pointer `dx` points right of the plot's left edge, or none outside the plot.
std::optional<long long> hoveredSlot(double dx, double plotWidth, std::size_t slotCount, std::size_t counterCount);
// The tooltip's leading edge: right of the slot centre when it fits, else left of it; kept
// inside the plot, and at its left edge when wider than the plot.
double tooltipLeft(double slotCenter, double tooltipWidth, double plotLeft, double plotRight);

// The activity chart of the tray panel: 40 samples over `width`; the bar under the pointer,
// clamped to 0 … 39.
int activityChartIndex(double x, double width, int sampleCount = 40);

QString timeframeLabel(cg::TrafficTimeframe timeframe);
// "Peak 1.2 MB/s · 14:05" / "Busiest hour …" / "Busiest day …", or empty.
QString statisticsText(const TrafficPopoverViewModel& model);
struct EmptyState {
    QString symbol;
    QString message;
};
EmptyState emptyState(cg::TrafficTimeframe timeframe);
// The breakdown heading for a target's scope, and the caption beside it.
QString breakdownHeading(const cg::TrafficScope& scope);
QString breakdownCaption(const TrafficPopoverViewModel& model);

struct BreakdownRow {
    cg::TrafficBreakdownItem item;
    QString title;
    std::optional<cg::IconReference> icon;
    QString systemImage;
    double fraction = 0;
    QString totalText;
    QString tooltip;
};
std::vector<BreakdownRow> breakdownRows(const std::vector<cg::TrafficBreakdownItem>& items,
                                        const TrafficAppInfoLookup& appInfo);
TrafficTarget drillDownTarget(const cg::TrafficBreakdownItem& item, const TrafficTarget& current,
                              const TrafficAppInfoLookup& appInfo);

// The split bar: its length for `width` and the part of it in the sent colour.
struct SplitBar {
    double length = 0;
    double sentLength = 0;
};
SplitBar splitBar(const cg::TrafficCounter& counter, double fraction, double width);

// A row's sparkline: 14 bars of 4 seconds, the newest on the right.
inline constexpr int kSparklineBars = 14;
inline constexpr int kSparklineSecondsPerBar = 4;

// What a screen reader says of a sparkline: "Idle" without traffic in the last seconds, else
// "Active".
QString sparklineActivityText(const cg::TrafficSparklineSnapshot& snapshot);

// When a sparkline flashes: each time its latest active second moves at least 2 seconds past
// the second of the previous flash; never for the value seen when it first appears.
class SparklineFlashTrigger {
public:
    // True when this evaluation starts a flash.
    bool observe(std::optional<std::int64_t> lastActiveSecond);

private:
    bool seen_ = false;
    std::optional<std::int64_t> previous_;
    std::optional<std::int64_t> lastFlashSecond_;
};

QString bytesText(std::uint64_t bytes);
QString rateText(double bytesPerSecond);

}  // namespace brenvik::viewmodels::traffic_presentation
