#pragma once
// One chart period of traffic as a mirrored bar chart: sent bytes grow up from the zero line,
// received bytes down, on one symmetric scale; faint tracks behind the slots, labels at the
// axis marks, and a tooltip for the slot under the pointer.

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "traffic/chart_period.h"
#include "traffic/formatters.h"
#include "traffic/traffic_model.h"

namespace brenvik::views {

class TrafficBarChart : public QWidget {
    Q_OBJECT

public:
    using RateAt = std::function<std::optional<cg::TrafficCounter>(long long index)>;

    explicit TrafficBarChart(QWidget* parent = nullptr);

    void setData(std::vector<cg::TrafficCounter> counters, cg::TrafficChartPeriod period,
                 std::vector<cg::TrafficAxisMark> axisMarks, const cg::TrafficPeriodFormatter* formatter, RateAt rateAt);
    std::optional<long long> hoveredIndex() const { return hovered_; }
    // The pointer over the chart at `x` (widget coordinates), or gone.
    void hoverAt(double x);
    void clearHover();
    // The tooltip's average-rate line for the slot under the pointer, when that slot has a rate.
    std::optional<QString> hoveredRateLine() const;
    QRectF plotRect() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent*) override;

private:
    std::vector<cg::TrafficCounter> counters_;
    cg::TrafficChartPeriod period_;
    std::vector<cg::TrafficAxisMark> axisMarks_;
    const cg::TrafficPeriodFormatter* formatter_ = nullptr;
    RateAt rateAt_;
    std::optional<long long> hovered_;
};

}  // namespace brenvik::views
