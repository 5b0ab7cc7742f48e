#pragma once
// The two general settings that change the app's presence on the desktop. The settings screen
// and the automation tool change them through these setters, which announce each change so
// the tray icon and the settings screen follow it. Main thread only.

namespace cg {
struct SettingsFileError;
}

namespace brenvik::services {

// Stores the preference, announces it (the tray icon appears before the taskbar entry goes),
// applies the taskbar policy, then announces a general settings change. Also for an unchanged
// value. When the preferences file does not take it, nothing changes and false says so.
bool setHideDockIcon(bool hide, cg::SettingsFileError* error = nullptr);
// Stores the preference and announces it; the tray icon redraws itself.
bool setShowStatusInMenuBar(bool show, cg::SettingsFileError* error = nullptr);

}  // namespace brenvik::services
