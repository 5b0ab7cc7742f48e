/*
 * Paints upload and download totals per slot and tracks which slot the pointer is over. setData
 * swaps in the counters, axis marks, formatter and rate callback and asks for a repaint; all
 * drawing happens in paintEvent. Mouse moves go through hoverAt, which turns an x position into a
 * slot index in hovered_, and the next paint derives the highlight and tooltip from that index.
 * Painting and hit testing both start from plotRect and the current counter count, and have to
 * keep doing so or the highlight would drift away from the pointer.
 */
#include "views/traffic/traffic_bar_chart.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <map>

#include "viewmodels/traffic_presentation.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace tp = viewmodels::traffic_presentation;

namespace {

constexpr double kAxisWidth = 52;  // the y labels' column
// Strip kept free below the plot; plotRect subtracts it and paintEvent writes the axis labels into
// it.
constexpr double kXAxisHeight = 18;

QColor alpha(QColor c, double a) {
    c.setAlphaF(static_cast<float>(a));
    return c;
}

// The outline starts and ends on the zero-line side and closes along it, so that edge stays square
// and the upper and lower bars of a slot meet flush.
QPainterPath bar(const QRectF& r, double radius, bool roundTop) {
    // Capping the radius at half the shorter side keeps the two curves from crossing on short
    // bars: 10 wide, 3 high and radius 5 gives 1.5.
    const double rr = std::min(radius, std::min(r.width(), r.height()) / 2);
    QPainterPath p;
    if (roundTop) {
        p.moveTo(r.bottomLeft());
        p.lineTo(r.left(), r.top() + rr);
        p.quadTo(r.topLeft(), {r.left() + rr, r.top()});
        p.lineTo(r.right() - rr, r.top());
        p.quadTo(r.topRight(), {r.right(), r.top() + rr});
        p.lineTo(r.bottomRight());
    } else {
        p.moveTo(r.topLeft());
        p.lineTo(r.left(), r.bottom() - rr);
        p.quadTo(r.bottomLeft(), {r.left() + rr, r.bottom()});
        p.lineTo(r.right() - rr, r.bottom());
        p.quadTo(r.bottomRight(), {r.right(), r.bottom() - rr});
        p.lineTo(r.topRight());
    }
    p.closeSubpath();
    return p;
}

}  // namespace

TrafficBarChart::TrafficBarChart(QWidget* parent) : QWidget(parent) {
    // Without tracking, Qt sends move events only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setMinimumHeight(120);
}

// The formatter is kept as a bare pointer and used at paint time, so it must outlive its use here;
// null just leaves the tooltip title empty. The hovered index survives the swap, so a resting
// pointer keeps its tooltip, and code that reads hovered_ must check it against the new counter
// count.
void TrafficBarChart::setData(std::vector<cg::TrafficCounter> counters, cg::TrafficChartPeriod period,
                              std::vector<cg::TrafficAxisMark> axisMarks, const cg::TrafficPeriodFormatter* formatter,
                              RateAt rateAt) {
    counters_ = std::move(counters);
    period_ = std::move(period);
    axisMarks_ = std::move(axisMarks);
    formatter_ = formatter;
    rateAt_ = std::move(rateAt);
    update();
}

QRectF TrafficBarChart::plotRect() const {
    const auto g = tp::chartGeometry(width(), counters_.size());
    // A widget 120 high leaves 120 - 4 - 18 = 98 for the plot. The floor of 1 keeps the rectangle
    // from collapsing or turning negative in a very low widget.
    return {kAxisWidth, 4, g.plotWidth, std::max(1.0, height() - 4 - kXAxisHeight)};
}

void TrafficBarChart::hoverAt(double x) {
    const QRectF plot = plotRect();
    // The slot count is raised to 1 for an empty chart, as in paintEvent, while the real counter
    // count is passed beside it.
    hovered_ = tp::hoveredSlot(x - plot.left(), plot.width(), std::max<std::size_t>(1, counters_.size()), counters_.size());
    update();
}

std::optional<QString> TrafficBarChart::hoveredRateLine() const {
    // The index is checked before the callback runs, so rateAt_ is asked only about slots that
    // exist. A missing or zero rate also yields no line, and the tooltip shrinks to match.
    if (!hovered_ || !rateAt_ || *hovered_ < 0 || *hovered_ >= static_cast<long long>(counters_.size())) return std::nullopt;
    auto rate = rateAt_(*hovered_);
    if (!rate || rate->isZero()) return std::nullopt;
    return QStringLiteral("avg \u2191 ") + tp::rateText(static_cast<double>(rate->bytesOut)) + QStringLiteral("  \u2193 ") +
           tp::rateText(static_cast<double>(rate->bytesIn));
}

void TrafficBarChart::clearHover() {
    hovered_.reset();
    update();
}

void TrafficBarChart::mouseMoveEvent(QMouseEvent* event) { hoverAt(event->position().x()); }
void TrafficBarChart::leaveEvent(QEvent*) { clearHover(); }

// Later layers cover earlier ones: tracks, bars, zero line, axis labels, then the highlight and
// the tooltip card on top.
void TrafficBarChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor label = systemColor(SystemColor::label);
    const QRectF plot = plotRect();
    const std::size_t n = counters_.size();
    const std::size_t slotCount = std::max<std::size_t>(1, n);
    const auto g = tp::chartGeometry(width(), n);
    const double yMax = tp::chartUpperBound(counters_);
    const double mid = plot.center().y();
    const double half = plot.height() / 2;
    // Gives the centre of a slot, hence the added half. With a plot 480 wide and 24 slots, index 0
    // lies 10 from the left edge and index 1 lies 30. slotCount is at least 1, so an empty chart
    // doesn't divide by zero.
    auto xOf = [&](double index) { return plot.left() + (index + 0.5) * plot.width() / slotCount; };

    QFont small = font();
    small.setPointSizeF(9);
    small.setWeight(QFont::Medium);
    p.setFont(small);
    const QFontMetricsF fm(small);

    // Slot tracks.
    if (n > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(label, 0.05));
        for (std::size_t i = 0; i < n; ++i) {
            p.drawRoundedRect(QRectF(xOf(i) - g.barWidth / 2, plot.top(), g.barWidth, plot.height()), g.barWidth / 2,
                              g.barWidth / 2);
        }
    }
    // Bars.
    const QColor sent = trafficSentColor(), received = trafficReceivedColor();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = counters_[i];
        const double x = xOf(i) - g.barWidth / 2;
        if (c.bytesOut > 0) {
            // barHeight answers in the units of yMax, so dividing by yMax gives the share of one
            // half of the plot. A result of a quarter of yMax, with half at 49, draws 12.25 high.
            const double h = tp::barHeight(c.bytesOut, yMax) / yMax * half;
            const QRectF r(x, mid - h, g.barWidth, h);
            QLinearGradient gradient(r.bottomLeft(), r.topLeft());
            gradient.setColorAt(0, alpha(sent, 0.75));
            gradient.setColorAt(1, sent);
            p.fillPath(bar(r, g.barWidth / 2, true), gradient);
        }
        if (c.bytesIn > 0) {
            const double h = tp::barHeight(c.bytesIn, yMax) / yMax * half;
            const QRectF r(x, mid, g.barWidth, h);
            // Runs bottom to top like the sent gradient but with the stops swapped, so both bars
            // are strongest at their outer end and fade towards the zero line.
            QLinearGradient gradient(r.bottomLeft(), r.topLeft());
            gradient.setColorAt(0, received);
            gradient.setColorAt(1, alpha(received, 0.75));
            p.fillPath(bar(r, g.barWidth / 2, false), gradient);
        }
    }
    p.setPen(QPen(alpha(label, 0.2), 0.5));
    p.drawLine(QPointF(plot.left(), mid), QPointF(plot.right(), mid));

    // Y axis: top, zero, bottom.
    p.setPen(systemColor(SystemColor::secondaryLabel));
    const QString top = tp::bytesText(static_cast<std::uint64_t>(yMax));
    auto yLabel = [&](double y, const QString& text) {
        p.drawText(QRectF(0, y - fm.height() / 2, kAxisWidth - 6, fm.height()), Qt::AlignRight | Qt::AlignVCenter, text);
    };
    // The end labels are moved inwards by half a text height, less 2, so they overhang the plot by
    // only 2 instead of being cut off at the widget's edge.
    yLabel(plot.top() + fm.height() / 2 - 2, top);
    yLabel(mid, QStringLiteral("0"));
    yLabel(plot.bottom() - fm.height() / 2 + 2, top);

    // X axis labels at the marks; the first label of an index counts.
    std::map<long long, QString> labels;
    for (const auto& m : axisMarks_) labels.emplace(m.index, QString::fromStdString(m.label));
    // A label that would run into the one before it is left out.
    double previousRight = -1e9;
    // Skipping relies on the marks coming in ascending index order, since each label is compared
    // only with the last one drawn.
    for (const auto& m : axisMarks_) {
        const QString text = labels[m.index];
        const double x = xOf(static_cast<double>(m.index));
        const double w = fm.horizontalAdvance(text);
        double left = x - w / 2;
        // Labels near either end would stick out if centred. The last two slots end their text at
        // the slot centre and the first two start it there; with 24 slots, indices 22 and 23 are
        // right-aligned.
        if (m.index >= static_cast<long long>(n) - 2) {
            left = x - w;
        } else if (m.index < 2) {
            left = x;
        }
        // Keeps a gap of 6: after a label ending at 100, the next must start at 106 or later. The
        // very low starting value lets the first label through.
        if (left < previousRight + 6) continue;
        previousRight = left + w;
        p.drawText(QPointF(left, plot.bottom() + 2 + fm.ascent()), text);
    }

    // Hover highlight and tooltip.
    if (hovered_ && *hovered_ >= 0 && *hovered_ < static_cast<long long>(n)) {
        const long long k = *hovered_;
        const double c = xOf(static_cast<double>(k));
        // With many narrow slots the highlight stays at least 5 wide, even if it then overlaps its
        // neighbours.
        const double w = std::max(5.0, g.slotWidth);
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(label, 0.08));
        p.drawRoundedRect(QRectF(c - w / 2, plot.top(), w, plot.height()), 3, 3);

        const QString title = formatter_ ? QString::fromStdString(formatter_->slotLabel(period_, k)) : QString();
        const auto& counter = counters_[static_cast<std::size_t>(k)];
        const QString up = QStringLiteral("\u2191 ") + tp::bytesText(counter.bytesOut);
        const QString down = QStringLiteral("\u2193 ") + tp::bytesText(counter.bytesIn);
        const std::optional<QString> rateLine = hoveredRateLine();
        QFont titleFont = font();
        titleFont.setPointSizeF(11);
        titleFont.setWeight(QFont::DemiBold);
        const QFontMetricsF tf(titleFont);
        const double rowWidth = tf.horizontalAdvance(up) + 10 + tf.horizontalAdvance(down);
        double tw = std::max(tf.horizontalAdvance(title), rowWidth);
        // The rate line is measured with the small font because it is drawn with it; the other
        // rows use the title font.
        if (rateLine) tw = std::max(tw, fm.horizontalAdvance(*rateLine));
        tw += 20;
        // Must match the steps of y below: 7 above and below, two title-font rows with 4 between
        // them, and another 4 plus a small row when there is a rate.
        const double th = 14 + tf.height() * 2 + 4 + (rateLine ? fm.height() + 4 : 0);
        const double x0 = tp::tooltipLeft(c, tw, plot.left(), plot.right());
        const QRectF box(x0, plot.top() + 4, tw, th);
        p.setPen(QPen(alpha(label, 0.12), 0.5));
        QColor card = palette().color(QPalette::Base);
        card.setAlphaF(0.97f);
        p.setBrush(card);
        p.drawRoundedRect(box, 10, 10);
        double y = box.top() + 7;
        p.setFont(titleFont);
        p.setPen(label);
        p.drawText(QPointF(box.left() + 10, y + tf.ascent()), title);
        y += tf.height() + 4;
        p.setPen(sent);
        p.drawText(QPointF(box.left() + 10, y + tf.ascent()), up);
        p.setPen(received);
        p.drawText(QPointF(box.left() + 10 + tf.horizontalAdvance(up) + 10, y + tf.ascent()), down);
        if (rateLine) {
            y += tf.height() + 4;
            p.setFont(small);
            p.setPen(systemColor(SystemColor::secondaryLabel));
            p.drawText(QPointF(box.left() + 10, y + fm.ascent()), *rateLine);
        }
    }
}

}  // namespace brenvik::views
