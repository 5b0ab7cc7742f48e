#pragma once
// The type styles of the main window, in pixels equal to the points the screens name (a Linux desktop at 96 dpi draws its own
// 10-point text at the size of those points).

#include <QFont>

namespace brenvik::views::activity_fonts {

inline QFont sized(QFont font, double points, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(static_cast<int>(points));
    font.setWeight(weight);
    return font;
}
inline QFont body(const QFont& base) { return sized(base, 13); }
inline QFont title3(const QFont& base) { return sized(base, 15, QFont::Medium); }
inline QFont title2(const QFont& base) { return sized(base, 17, QFont::Medium); }
inline QFont headline(const QFont& base) { return sized(base, 13, QFont::DemiBold); }
inline QFont caption(const QFont& base) { return sized(base, 10); }

}  // namespace brenvik::views::activity_fonts
