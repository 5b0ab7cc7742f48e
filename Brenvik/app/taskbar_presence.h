#pragma once
// Whether a window has a taskbar entry. On X11 the window carries the EWMH skip-taskbar and
// skip-pager states; other platforms have no such hint and keep their entries.

class QWidget;

namespace brenvik::app {

void setTaskbarEntryHidden(QWidget& window, bool hidden);

}  // namespace brenvik::app
