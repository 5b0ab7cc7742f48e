/*
 * Gives the font for a named text style by changing the size, and for the headline the weight, of
 * the application font. The font is read at the call, so one handed out earlier doesn't follow a
 * later change.
 */
#include "views/common/text_styles.h"

#include <QApplication>

namespace brenvik::views {

QFont textFont(TextStyle style) {
    QFont font = QApplication::font();
    switch (style) {
        case TextStyle::largeTitle: font.setPointSizeF(26); break;
        case TextStyle::title: font.setPointSizeF(22); break;
        case TextStyle::title2: font.setPointSizeF(17); break;
        case TextStyle::title3: font.setPointSizeF(15); break;
        case TextStyle::headline:
            font.setPointSizeF(13);
            font.setWeight(QFont::Bold);
            break;
        case TextStyle::body: font.setPointSizeF(13); break;
        case TextStyle::callout: font.setPointSizeF(12); break;
        case TextStyle::subheadline: font.setPointSizeF(11); break;
        case TextStyle::footnote: font.setPointSizeF(10); break;
        case TextStyle::caption: font.setPointSizeF(10); break;
        case TextStyle::caption2: font.setPointSizeF(10); break;
    }
    return font;
}

QFont textFont(TextStyle style, QFont::Weight weight) {
    // The style comes first and the weight last, so the given weight wins: a headline asked for in
    // Normal is 13 points and not bold.
    QFont font = textFont(style);
    font.setWeight(weight);
    return font;
}

}  // namespace brenvik::views
