#pragma once
// Texts that end in an ellipsis when they do not fit, where the screen says they truncate. The
// render tests check that every other text fits its widget and leave these alone.

class QWidget;

namespace brenvik::views {

void allowTruncation(QWidget& widget);
bool truncationAllowed(const QWidget& widget);

}  // namespace brenvik::views
