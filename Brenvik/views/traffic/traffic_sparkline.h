#pragma once
// The small live graph of one traffic scope in a table row (14 bars of 4 seconds, the newest
// on the right, flashing when new traffic arrives), painted by the table's delegate; the rows'
// model says it to screen readers.

#include <QColor>
#include <QRectF>

#include "traffic/sparklines.h"
#include "viewmodels/traffic_presentation.h"

class QPainter;

namespace brenvik::views {

using viewmodels::traffic_presentation::kSparklineBars;
using viewmodels::traffic_presentation::kSparklineSecondsPerBar;
inline constexpr QSizeF kSparklineSize{47.5, 16};

// Bars and tracks into `rect`; `flash` 0 … 1 is the flash's intensity.
void paintTrafficSparkline(QPainter& painter, const QRectF& rect, const cg::TrafficSparklineSnapshot& snapshot,
                           bool onSelection, double flash, const QColor& primary);

}  // namespace brenvik::views
