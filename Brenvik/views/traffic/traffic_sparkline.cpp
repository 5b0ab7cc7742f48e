/*
 * Paints the bars left to right, each as a faint full-height track with its level drawn over it,
 * in opacities that rise with the flash `f`.
 */
#include "views/traffic/traffic_sparkline.h"

#include <QPainter>

#include <algorithm>

#include "views/common/theme.h"

namespace brenvik::views {

void paintTrafficSparkline(QPainter& p, const QRectF& rect, const cg::TrafficSparklineSnapshot& snapshot,
                           bool onSelection, double f, const QColor& primary) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor base = onSelection ? QColor(Qt::white) : primary;
    const double track = (onSelection ? 0.25 : 0.09) + 0.14 * f;
    // Capped because setAlphaF() takes 0 to 1: on a selected row at f = 1 the sum would be 1.3.
    const double recent = std::min((onSelection ? 1.0 : 0.72) + 0.3 * f, 1.0);
    const double older = std::min((onSelection ? 0.8 : 0.42) + 0.5 * f, 1.0);
    if (f > 0) {
        QColor glow = primary;
        glow.setAlphaF(static_cast<float>(0.1 * f));
        p.setBrush(glow);
        p.drawRoundedRect(rect.adjusted(-2, -2, 2, 2), 3, 3);
    }
    const int n = static_cast<int>(snapshot.levels.size());
    const double h = rect.height();
    for (int i = 0; i < n; ++i) {
        // A bar is 2 wide with a gap of 1.5, so 14 bars span 13 * 3.5 + 2 = 47.5, the width of
        // kSparklineSize.
        const double x = rect.left() + 3.5 * i;
        QColor c = base;
        c.setAlphaF(static_cast<float>(track));
        p.setBrush(c);
        p.drawRoundedRect(QRectF(x, rect.top(), 2, h), 1, 1);
        const double level = snapshot.levels[static_cast<std::size_t>(i)];
        if (level > 0) {
            // A nonzero level is drawn at least 2 high: 0.05 of a height of 16 would be only 0.8.
            const double bh = std::max(level * h, 2.0);
            c = base;
            // With 14 levels and recentActiveBars 3, bars 11 to 13 take the `recent` opacity.
            c.setAlphaF(static_cast<float>(i < n - snapshot.recentActiveBars ? older : recent));
            p.setBrush(c);
            p.drawRoundedRect(QRectF(x, rect.bottom() - bh, 2, bh), 1, 1);
        }
    }
    p.restore();
}

}  // namespace brenvik::views
