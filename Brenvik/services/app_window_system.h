#pragma once
// What services need of the app's windows, without widgets: open, close and find windows by
// identifier, and whether the app has a taskbar entry. The app shell implements it with its
// window router; tests with a recorder.

#include <QString>

#include <vector>

namespace brenvik::services {

// Regular: the app's windows have taskbar entries. Accessory: they carry none (the app lives in
// its tray icon).
enum class ActivationPolicy { regular, accessory };

struct AppWindowState {
    // Empty for windows that are not one of the app's scenes (menus, panels, popups).
    QString identifier;
    QString title;
    bool visible = false;
    bool minimized = false;
};

class AppWindowSystem {
public:
    virtual ~AppWindowSystem() = default;
    // Creates the window on first use, shows it and brings it to the front.
    virtual void openWindow(const QString& identifier) = 0;
    // Closes the window when it is open; nothing otherwise.
    virtual void dismissWindow(const QString& identifier) = 0;
    virtual void openSettings() = 0;
    // The app's top-level windows in stacking order, front first.
    virtual std::vector<AppWindowState> windows() const = 0;
    // Asks the window to close as its close button would.
    virtual void performClose(const QString& identifier) = 0;
    // Minimises the window to its taskbar entry.
    virtual void miniaturize(const QString& identifier) = 0;
    // Restores a minimised window, raises it and gives it the focus.
    virtual void bringToFront(const QString& identifier) = 0;
    // Activates the app with all its windows in front.
    virtual void activateAllWindows() = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
};

}  // namespace brenvik::services
