/*
 * Paints the tray icon into a transparent square image from a plain state struct, without any
 * widget. setBandwidth copies history, scale and current rates into the state;
 * paintStatusIndicator then lays down the plate, the bars, rate rows or shield on top of it, and
 * the warning triangle last. paintsAlike repeats the painter's choices on two states without
 * drawing. The two have to change together: a field that is drawn but not compared would leave an
 * outdated icon in the tray.
 */
#include "views/traffic/status_bar_indicator.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "viewmodels/network_monitor_view_model.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace {

constexpr int kBarCount = 7;

QColor red() { return QColor(0xFF, 0x3B, 0x30); }
QColor pink() { return QColor(0xFF, 0x2D, 0x55); }
QColor blue() { return QColor(0x0A, 0x84, 0xFF); }

// `from` turned `level` of the way to system red.
QColor towardsRed(const QColor& from, double level) {
    // A level outside 0 to 1 counts as the nearer end. White at level 0.5 gets a green part of 1 +
    // (0.231 - 1) * 0.5, about 0.62; the alpha stays that of `from`.
    const double t = std::clamp(level, 0.0, 1.0);
    const QColor to = red();
    return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * t),
                            static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * t),
                            static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * t), from.alphaF());
}

// The tray does not tell the app what colour its panel is, and the app's own palette says
// nothing about it: black marks vanished on a dark panel, grey ones on a light one. The marks
// are light on a dark plate of their own, which reads on any panel.
QColor ink(const StatusIndicatorState& s) { return towardsRed(Qt::white, s.highlight); }
QColor plate() { return QColor(0x1C, 0x1C, 0x1E, 224); }

// The bars stand on whole pixels with a gap of at least one between them: at tray sizes a
// fractional bar smears into grey stripes. Each bar keeps a two-pixel foot in the panel's ink,
// so an idle icon still reads as the bar strip, and the headroom is the ink at 50 % over the
// plate.
void drawBars(QPainter& p, const StatusIndicatorState& s, QRectF area) {
    const QColor base = ink(s);
    QColor headroom = base;
    headroom.setAlphaF(0.5f);
    // Rounding outwards to whole pixels: a 22-pixel icon gives an area from 1.375 to 20.625, so
    // left is 1 and width 20.
    const int left = static_cast<int>(std::floor(area.left()));
    const int top = static_cast<int>(std::floor(area.top()));
    const int width = static_cast<int>(std::ceil(area.right())) - left;
    const int height = static_cast<int>(std::ceil(area.bottom())) - top;
    // The added 1 stands for a gap after the last bar, so that all seven bars take equal shares.
    // Width 20 gives 21 / 7 - 1 = 2 pixels a bar and a pitch of 3; the strip is then 7 * 3 - 1 =
    // 20 wide.
    const int barWidth = std::max(1, (width + 1) / kBarCount - 1);
    const int pitch = barWidth + 1;
    const int x0 = left + (width - (kBarCount * pitch - 1)) / 2;
    const int foot = std::min(height, std::max(2, height / 8));
    // Index of the oldest sample still drawn. drawnHeights has to pick the same window, or
    // paintsAlike would compare other samples than those painted.
    const std::size_t first = s.heights.size() > kBarCount ? s.heights.size() - kBarCount : 0;
    const std::size_t n = s.heights.size() - first;
    // At least 1, since the model may report a scale of 0 and the heights are divided by it.
    const double max = std::max<std::int64_t>(1, s.maxValue);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    for (std::size_t i = 0; i < kBarCount; ++i) {
        const int x = x0 + static_cast<int>(i) * pitch;
        // With fewer than seven samples the bars fill from the left, and the slots left over stand
        // at their foot. Negative samples count as 0, those above the scale as full.
        const double v = i < n ? std::clamp(static_cast<double>(s.heights[first + i]), 0.0, max) : 0.0;
        // The sample scales only the part above the foot. In a height of 18 with a foot of 2, a
        // quarter of the scale gives 16 * 0.25 + 2 = 6 pixels, and the full scale gives 18.
        const int h = std::max(foot, static_cast<int>(std::lround((height - foot) * v / max)) + foot);
        p.fillRect(QRect(x, top, barWidth, height - h), headroom);
        QColor c = base;
        // Samples before the newest are slightly dimmed; the newest and the slots without a sample
        // keep the full ink.
        if (i + 1 < n) c.setAlphaF(0.8f);
        p.fillRect(QRect(x, top + height - h, barWidth, h), c);
    }
    // Brings antialiasing back for the triangle, which is drawn after the bars with the same
    // painter.
    p.restore();
}

// Modes 1 and 2 in a square: a row per direction, a marker and a bar as long as the rate.
void drawRateRows(QPainter& p, const StatusIndicatorState& s, QRectF area) {
    const double max = std::max<std::int64_t>(1, s.maxValue);
    const double rowHeight = area.height() / 2;
    const QColor text = ink(s);
    struct Row {
        std::int64_t value;
        QColor color;
        bool up;
    };
    const Row rows[] = {{s.upload, pink(), true}, {s.download, blue(), false}};
    for (int r = 0; r < 2; ++r) {
        const QRectF row(area.left(), area.top() + r * rowHeight, area.width(), rowHeight);
        const double marker = std::max(3.0, rowHeight * 0.55);
        const QRectF m(row.left(), row.center().y() - marker / 2, marker, marker);
        p.setPen(Qt::NoPen);
        // With arrows the shape tells the direction, so both are in ink; without them only the
        // dot's colour does, and it too turns red with the highlight.
        if (s.showArrows) {
            QPainterPath arrow;
            if (rows[r].up) {
                arrow.moveTo(m.center().x(), m.top());
                arrow.lineTo(m.right(), m.bottom());
                arrow.lineTo(m.left(), m.bottom());
            } else {
                arrow.moveTo(m.left(), m.top());
                arrow.lineTo(m.right(), m.top());
                arrow.lineTo(m.center().x(), m.bottom());
            }
            arrow.closeSubpath();
            p.setBrush(text);
            p.drawPath(arrow);
        } else {
            p.setBrush(towardsRed(rows[r].color, s.highlight));
            p.drawEllipse(m);
        }
        const double left = m.right() + marker * 0.4;
        const double full = row.right() - left;
        // A rate of 0 still leaves one pixel, and a rate above the scale stops at the track's end.
        // 80000 of 100000 fills 0.8 of the track.
        const double len = std::max(1.0, full * std::clamp(static_cast<double>(rows[r].value) / max, 0.0, 1.0));
        QColor track = text;
        track.setAlphaF(0.25f);
        const double barHeight = std::max(2.0, rowHeight * 0.4);
        p.fillRect(QRectF(left, row.center().y() - barHeight / 2, full, barHeight), track);
        p.fillRect(QRectF(left, row.center().y() - barHeight / 2, len, barHeight), text);
    }
}

// The heights drawBars draws: the newest kBarCount.
std::vector<std::int64_t> drawnHeights(const StatusIndicatorState& s) {
    const auto first = s.heights.size() > kBarCount ? s.heights.end() - kBarCount : s.heights.begin();
    return {first, s.heights.end()};
}

}  // namespace

void setBandwidth(StatusIndicatorState& state, const viewmodels::NetworkMonitorViewModel& bandwidth) {
    // Only the measured fields are written; mode, badge, highlight and arrows keep what the caller
    // set.
    state.heights = bandwidth.statusBarActivityHeights();
    state.maxValue = bandwidth.chartMaxDisplayValue();
    const auto& usage = bandwidth.networkUsage();
    // Before the first measurement there is no usage, and both rates read 0.
    state.upload = usage ? usage->bandwidth.upload : 0;
    state.download = usage ? usage->bandwidth.download : 0;
}

QImage paintStatusIndicator(const StatusIndicatorState& s, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double inset = std::max(1.0, size / 16.0);
    // The plate is inset once at top and bottom, the marks twice, so the marks keep a rim of plate
    // above and below them.
    const QRectF area(inset, inset * 2, size - 2 * inset, size - 4 * inset);
    p.setPen(Qt::NoPen);
    p.setBrush(plate());
    p.drawRoundedRect(QRectF(0, 0, size, size).adjusted(0, inset, 0, -inset), size / 8.0, size / 8.0);
    if (s.showNetworkStatus) {
        if (s.displayMode == 1 || s.displayMode == 2) {
            // Mode 1 gives the rows the upper 45 % and the bars the lower 45 %, with a tenth of
            // the height free between them.
            drawRateRows(p, s, s.displayMode == 1 ? QRectF(area.left(), area.top(), area.width(), area.height() * 0.45)
                                                  : area);
            if (s.displayMode == 1) {
                drawBars(p, s, QRectF(area.left(), area.top() + area.height() * 0.55, area.width(), area.height() * 0.45));
            }
        } else {
            drawBars(p, s, area);
        }
    } else {
        const QColor color = ink(s);
        const QPixmap shield = symbolPixmap(QStringLiteral("shield.lefthalf.filled.badge.checkmark"), size, color);
        p.drawPixmap(QRectF(0, 0, size, size).adjusted(inset, inset, -inset, -inset), shield, QRectF(shield.rect()));
    }
    if (s.badge != StatusIndicatorState::Badge::none) {
        // The triangle covers the lower right quarter of the icon, 11 by 11 pixels at size 22, and
        // lies over whatever marks are there.
        const double b = std::max(6.0, size * 0.5);
        const QRectF t(size - b, size - b, b, b);
        QPainterPath triangle;
        triangle.moveTo(t.center().x(), t.top());
        triangle.lineTo(t.right(), t.bottom());
        triangle.lineTo(t.left(), t.bottom());
        triangle.closeSubpath();
        p.setPen(QPen(QColor(0, 0, 0, 178), std::max(1.0, size / 22.0)));
        p.setBrush(s.badge == StatusIndicatorState::Badge::notFiltering ? red() : QColor(0xFF, 0xCC, 0x00));
        p.drawPath(triangle);
        p.setPen(QPen(Qt::black, std::max(1.0, size / 16.0)));
        p.drawLine(QPointF(t.center().x(), t.top() + b * 0.35), QPointF(t.center().x(), t.top() + b * 0.68));
        p.drawPoint(QPointF(t.center().x(), t.top() + b * 0.84));
    }
    return image;
}

// Compares what goes into the picture, not its pixels: a sample that changes too little to move a
// bar by one pixel still counts as a difference.
bool paintsAlike(const StatusIndicatorState& a, const StatusIndicatorState& b) {
    if (a.showNetworkStatus != b.showNetworkStatus || a.highlight != b.highlight || a.badge != b.badge) return false;
    if (!a.showNetworkStatus) return true;
    // Unknown modes fold into 0 just as the painter treats them, so a change from 0 to 7 is no
    // difference.
    auto mode = [](std::int64_t m) { return m == 1 || m == 2 ? m : 0; };
    if (mode(a.displayMode) != mode(b.displayMode)) return false;
    const bool rates = mode(a.displayMode) != 0;
    const bool bars = mode(a.displayMode) != 2;
    // Rows and bars are both measured against this scale, so it counts in each of the three modes.
    if (a.maxValue != b.maxValue) return false;
    if (rates && (a.upload != b.upload || a.download != b.download || a.showArrows != b.showArrows)) return false;
    return !bars || drawnHeights(a) == drawnHeights(b);
}

}  // namespace brenvik::views
