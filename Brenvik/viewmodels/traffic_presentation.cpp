/*
 * Turns traffic figures and targets into the texts, rows and measures that the popover and the
 * sparklines show. Apart from SparklineFlashTrigger, which remembers earlier seconds, the
 * functions keep no state and work from their arguments and the default locale. For the chart,
 * chartUpperBound() gives a scale that barHeight() can work against, and hoveredSlot() turns a
 * pointer position back into a slot. A breakdown item becomes a row through breakdownRows() and,
 * when opened, a target through drillDownTarget(), which the model's drillDown() accepts.
 */
#include "viewmodels/traffic_presentation.h"

#include <algorithm>
#include <cmath>
#include <unicode/locid.h>

#include "traffic/formatters.h"

namespace brenvik::viewmodels::traffic_presentation {

namespace {

// Read on each call, so a change of the default locale shows in the next text.
std::string localeID() { return icu::Locale::getDefault().getName(); }

// "/usr/bin/tool" gives "tool"; a key that does not start with a slash is not a path and is kept
// whole.
QString lastPathComponentOrKey(const std::string& key) {
    if (!key.empty() && key.front() == '/') {
        auto slash = key.find_last_of('/');
        return QString::fromStdString(key.substr(slash + 1));
    }
    return QString::fromStdString(key);
}

QString appTitle(const std::string& processKey, const TrafficAppInfoLookup& appInfo) {
    // Calling an empty std::function throws, so the lookup is tested first. Without a lookup or an
    // entry the title comes from the key.
    if (appInfo) {
        if (auto info = appInfo(processKey)) return QString::fromStdString(info->name);
    }
    return lastPathComponentOrKey(processKey);
}

}  // namespace

QString bytesText(std::uint64_t bytes) {
    return QString::fromStdString(cg::TrafficByteFormatter::stringFromBytes(bytes, localeID()));
}

QString rateText(double bytesPerSecond) {
    return QString::fromStdString(cg::TrafficByteFormatter::stringFromBytesPerSecond(bytesPerSecond, localeID()));
}

double chartUpperBound(const std::vector<cg::TrafficCounter>& counters) {
    std::uint64_t m = 0;
    // Sent and received are compared separately, so the scale fits the larger of the two and not
    // their sum.
    for (const auto& c : counters) m = std::max({m, c.bytesOut, c.bytesIn});
    // Sets a least scale for quiet periods and keeps zero away from the logarithm below.
    if (m <= 1000) return 1000;
    const double v = static_cast<double>(m);
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    // Rounds up to 1, 2, 2.5 or 5 times the power of ten below the value. For 3400 that power is
    // 1000, the steps give 1000, 2000, 2500 and 5000, and 5000 is the first that fits.
    for (double step : {1.0, 2.0, 2.5, 5.0}) {
        if (v <= step * p) return step * p;
    }
    // Reached for values above five times the power: 7200 gives 10000.
    return 10 * p;
}

ChartGeometry chartGeometry(double width, std::size_t slotCount) {
    ChartGeometry g;
    // Takes 52 off the width for what lies beside the plot, and keeps at least 1 so that later
    // divisions work. A width of 352 with 60 slots gives a plot of 300, slots of 5 and bars of 3.
    g.plotWidth = std::max(1.0, width - 52);
    g.slotWidth = g.plotWidth / static_cast<double>(std::max<std::size_t>(1, slotCount));
    // The limits hold even against the slot: at a slot width of 0.5 the bar is 0.8 wide and
    // overlaps its neighbours.
    g.barWidth = std::clamp(0.6 * g.slotWidth, 0.8, 8.0);
    return g;
}

double barHeight(std::uint64_t bytes, double yMax) {
    // The result is in the units of yMax, not in pixels. Small and zero values are raised to 2% so
    // that a stub stays visible: with a yMax of 1000, 0 gives 20 and 5000 gives 1000.
    return std::min(std::max(static_cast<double>(bytes), 0.02 * yMax), yMax);
}

std::optional<long long> hoveredSlot(double dx, double plotWidth, std::size_t slotCount, std::size_t counterCount) {
    // Written as a negated range so that a NaN position is turned away as well.
    if (!(dx >= 0 && dx <= plotWidth) || counterCount == 0 || plotWidth <= 0) return std::nullopt;
    const double s = static_cast<double>(std::max<std::size_t>(1, slotCount));
    // x domain −0.5 … slotCount − 0.5 over the plot width.
    const double value = dx / plotWidth * s - 0.5;
    // With a width of 300 and 60 slots, 12 gives 1.9 and so slot 2, which spans 10 to 15.
    auto index = static_cast<long long>(std::round(value));
    // The edges round to -1 and to slotCount, so both are pulled back in. A pointer beyond the
    // last counter picks that counter.
    return std::clamp<long long>(index, 0, static_cast<long long>(counterCount) - 1);
}

double tooltipLeft(double c, double tw, double left, double right) {
    // Prefers the right side of the point and moves to the left when there is no room. Within 0 to
    // 300 and a tooltip 80 wide, a point at 100 gives 110, and one at 250 gives 160.
    double x0 = right >= c + 10 + tw ? c + 10 : c - 10 - tw;
    x0 = std::min(x0, right - tw);
    // Applied last, so the left edge wins when the tooltip is wider than the space.
    return std::max(x0, left);
}

int activityChartIndex(double x, double width, int sampleCount) {
    if (width <= 0 || sampleCount <= 0) return 0;
    const auto index = static_cast<int>(std::floor(x / width * sampleCount));
    // A position exactly at the right edge computes sampleCount, one past the end: 300 of 300 with
    // 60 samples gives 60 and becomes 59.
    return std::clamp(index, 0, sampleCount - 1);
}

QString timeframeLabel(cg::TrafficTimeframe timeframe) {
    // Without a default case, compilers can warn when a new timeframe has no label here.
    switch (timeframe) {
        case cg::TrafficTimeframe::fiveMinutes: return QStringLiteral("5 Minutes");
        case cg::TrafficTimeframe::hour: return QStringLiteral("Hour");
        case cg::TrafficTimeframe::day: return QStringLiteral("Day");
        case cg::TrafficTimeframe::week: return QStringLiteral("Week");
        case cg::TrafficTimeframe::month: return QStringLiteral("Month");
    }
    return {};
}

QString statisticsText(const TrafficPopoverViewModel& model) {
    auto peak = model.peakSlotIndex();
    // No peak means no traffic, and the line then stays empty.
    if (!peak || *peak >= model.counters().size()) return {};
    const auto label = QString::fromStdString(model.formatter().slotLabel(model.period(), static_cast<long long>(*peak)));
    const QString separator = QStringLiteral(" \u00B7 ");
    // Week and month name the bytes moved in the busiest slot; the shorter timeframes show its
    // rate per second instead.
    switch (model.timeframe()) {
        case cg::TrafficTimeframe::week:
            return QStringLiteral("Busiest hour ") + bytesText(model.counters()[*peak].total()) + separator + label;
        case cg::TrafficTimeframe::month:
            return QStringLiteral("Busiest day ") + bytesText(model.counters()[*peak].total()) + separator + label;
        default: {
            auto rate = model.rate(static_cast<long long>(*peak));
            if (!rate) return {};
            return QStringLiteral("Peak ") + rateText(static_cast<double>(rate->total())) + separator + label;
        }
    }
}

EmptyState emptyState(cg::TrafficTimeframe timeframe) {
    if (timeframe == cg::TrafficTimeframe::fiveMinutes) {
        return {QStringLiteral("waveform.path.ecg"), QStringLiteral("Waiting for traffic…")};
    }
    return {QStringLiteral("chart.bar.xaxis"), QStringLiteral("No traffic in this period")};
}

QString breakdownHeading(const cg::TrafficScope& scope) {
    struct Visitor {
        QString operator()(const cg::TrafficScope::App&) const { return QStringLiteral("Top Destinations"); }
        QString operator()(const cg::TrafficScope::Destination&) const { return QStringLiteral("Breakdown"); }
        QString operator()(const cg::TrafficScope::IPAddresses&) const { return QStringLiteral("Top IP Addresses"); }
        QString operator()(const cg::TrafficScope::Apps&) const { return QStringLiteral("Top Apps"); }
        QString operator()(const cg::TrafficScope::Total&) const { return QStringLiteral("Top Apps"); }
    };
    // The visitor has no catch-all, so a new kind of scope does not compile until it gets a
    // heading.
    return std::visit(Visitor{}, scope.value());
}

QString breakdownCaption(const TrafficPopoverViewModel& model) {
    // The live list covers the whole live period, so the caption names that window.
    if (model.timeframe() == cg::TrafficTimeframe::fiveMinutes) return QStringLiteral("Last 5 minutes");
    return QString::fromStdString(model.formatter().title(model.period(), model.now()));
}

std::vector<BreakdownRow> breakdownRows(const std::vector<cg::TrafficBreakdownItem>& items,
                                        const TrafficAppInfoLookup& appInfo) {
    std::vector<BreakdownRow> rows;
    // Expects the items sorted with the largest first. Totals of 800 and 200 give fractions of 1
    // and 0.25; in another order a fraction could exceed 1.
    const double largest = items.empty() ? 0 : static_cast<double>(items.front().counter.total());
    for (const auto& item : items) {
        BreakdownRow row;
        row.item = item;
        const auto kind = item.subject.kind;
        if (kind == cg::TrafficSubject::Kind::domain || kind == cg::TrafficSubject::Kind::ip) {
            row.title = QString::fromStdString(item.subject.destination);
            row.systemImage = kind == cg::TrafficSubject::Kind::domain ? QStringLiteral("globe") : QStringLiteral("number");
        } else {
            row.title = appTitle(item.subject.processKey, appInfo);
            if (appInfo) {
                if (auto info = appInfo(item.subject.processKey)) row.icon = info->icon;
            }
            // Set even when an icon was found, so a row carries both.
            row.systemImage = QStringLiteral("app.dashed");
        }
        row.fraction = largest > 0 ? static_cast<double>(item.counter.total()) / largest : 0;
        row.totalText = bytesText(item.counter.total());
        // Both texts go in through one arg() call, so a percent sign in the first cannot be taken
        // for a placeholder.
        row.tooltip = QStringLiteral("\u2191 %1  \u2193 %2").arg(bytesText(item.counter.bytesOut), bytesText(item.counter.bytesIn));
        rows.push_back(std::move(row));
    }
    return rows;
}

TrafficTarget drillDownTarget(const cg::TrafficBreakdownItem& item, const TrafficTarget& current,
                              const TrafficAppInfoLookup& appInfo) {
    TrafficTarget target;
    const auto kind = item.subject.kind;
    if (kind == cg::TrafficSubject::Kind::domain || kind == cg::TrafficSubject::Kind::ip) {
        // The scope joins the item's own process key with the destination, so the next level
        // covers that pair. The subtitle and icon come from the target being left, to show where
        // the traffic belongs.
        target.scope = cg::TrafficScope::destination(item.subject.processKey, item.subject.destination);
        target.title = QString::fromStdString(item.subject.destination);
        target.subtitle = current.title;
        target.icon = current.icon;
        target.systemImage = kind == cg::TrafficSubject::Kind::domain ? QStringLiteral("globe") : QStringLiteral("number");
        return target;
    }
    target.scope = cg::TrafficScope::app(item.subject.processKey);
    target.title = appTitle(item.subject.processKey, appInfo);
    // The full key goes below the title, which may be just the last part of a path.
    target.subtitle = QString::fromStdString(item.subject.processKey);
    if (appInfo) {
        if (auto info = appInfo(item.subject.processKey)) target.icon = info->icon;
    }
    return target;
}

QString sparklineActivityText(const cg::TrafficSparklineSnapshot& snapshot) {
    return snapshot.recentActiveBars < 1 ? QStringLiteral("Idle") : QStringLiteral("Active");
}

bool SparklineFlashTrigger::observe(std::optional<std::int64_t> s) {
    // The first value is taken as the starting point, so opening a view on existing traffic does
    // not flash.
    if (!seen_) {
        seen_ = true;
        previous_ = s;
        return false;
    }
    if (s == previous_) return false;
    // Stored before the checks below, so a value that was held back is not tried again.
    previous_ = s;
    if (!s) return false;
    // Flashes are at least two seconds apart. After a first value of 10, the seconds 11, 12 and 13
    // give a flash, none and a flash.
    if (lastFlashSecond_ && *s - *lastFlashSecond_ < 2) return false;
    lastFlashSecond_ = s;
    return true;
}

SplitBar splitBar(const cg::TrafficCounter& counter, double fraction, double width) {
    // NaN is handled apart because std::clamp would pass it through. At a width of 200 the least
    // length is 8.
    double f = std::isnan(fraction) ? 0.04 : std::clamp(fraction, 0.04, 1.0);
    SplitBar bar;
    bar.length = width * f;
    const std::uint64_t sum = counter.bytesOut + counter.bytesIn;
    // An unsigned sum below one of its parts has wrapped. Two to the power of 64 then stands in as
    // the divisor, which keeps the sent part within the bar.
    double d = sum < counter.bytesOut ? 18446744073709551616.0 : static_cast<double>(sum);
    // With no traffic the divisor is 1 and the sent part 0. With 300 bytes out, 100 in and a bar
    // of 200, the sent part is 150.
    d = std::max(d, 1.0);
    bar.sentLength = static_cast<double>(counter.bytesOut) * bar.length / d;
    return bar;
}

}  // namespace brenvik::viewmodels::traffic_presentation
