#pragma once
// The type sizes the approval screens use, relative to the application font.

#include <QFont>

namespace brenvik::views::approval_fonts {

inline QFont scaled(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}
inline QFont title3(const QFont& base) { return scaled(base, 1.45, QFont::DemiBold); }
inline QFont headline(const QFont& base) { return scaled(base, 1.0, QFont::DemiBold); }
inline QFont callout(const QFont& base, QFont::Weight weight = QFont::Normal) { return scaled(base, 0.95, weight); }
inline QFont caption(const QFont& base, QFont::Weight weight = QFont::Normal) { return scaled(base, 0.85, weight); }

}  // namespace brenvik::views::approval_fonts
