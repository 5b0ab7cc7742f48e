#pragma once
// The text styles the screens name ("title", "headline", "caption" ...), in points, derived
// from the application font so the desktop's font family is kept.

#include <QFont>

namespace brenvik::views {

enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, subheadline, footnote, caption, caption2 };

QFont textFont(TextStyle style);
QFont textFont(TextStyle style, QFont::Weight weight);

}  // namespace brenvik::views
