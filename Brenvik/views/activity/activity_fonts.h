#pragma once
// The type styles of the main window, in pixels equal to the points the screens name (a Linux desktop at 96 dpi draws its own
// 10-point text at the size of those points), grown or shrunk with the desktop's font: at a 12-point desktop the rows and
// status lines are a fifth larger, as its menus and toolbar are.

#include <QApplication>
#include <QFont>

#include <cmath>

namespace brenvik::views::activity_fonts {

// The desktop font size the pixel sizes below are given for.
inline constexpr double kReferencePoints = 10.0;

// How much larger the desktop's font is than the reference (1 when it gives no point size).
inline double desktopScale() {
    const double points = QApplication::font().pointSizeF();
    return points > 0 ? points / kReferencePoints : 1.0;
}

inline QFont sized(QFont font, double points, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(static_cast<int>(std::lround(points * desktopScale())));
    font.setWeight(weight);
    return font;
}
inline QFont body(const QFont& base) { return sized(base, 13); }
inline QFont title3(const QFont& base) { return sized(base, 15, QFont::Medium); }
inline QFont title2(const QFont& base) { return sized(base, 17, QFont::Medium); }
inline QFont headline(const QFont& base) { return sized(base, 13, QFont::DemiBold); }
inline QFont caption(const QFont& base) { return sized(base, 10); }

}  // namespace brenvik::views::activity_fonts
