#pragma once
// The two general settings that change the app's presence on the desktop. The settings screen
// and the automation tool change them through these setters, which announce each change so
// the tray icon and the settings screen follow it. Main thread only.

namespace brenvik::services {

// Stores the preference, announces it (the tray icon appears before the taskbar entry goes),
// applies the taskbar policy, then announces a general settings change. Also for an unchanged
// value.
void setHideDockIcon(bool hide);
// Stores the preference and announces it; the tray icon redraws itself.
void setShowStatusInMenuBar(bool show);

}  // namespace brenvik::services
