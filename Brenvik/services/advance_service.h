#pragma once
// Opening windows from code without a view, keeping the taskbar entry in line with the user's
// preference, and keeping windows from appearing when the app was started in the background
// (at login with the taskbar entry hidden, or by an automation client).

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "services/app_window_system.h"

namespace brenvik::services {

class AdvanceService {
public:
    struct Dependencies {
        // Null: the preference and the launch context of the process.
        std::function<bool()> hideDockIcon;
        std::function<bool()> wasLaunchedAtLogin;
        // Whether the app's tray icon is on the desktop; null: it is.
        std::function<bool()> trayShown;
    };

    // The process's instance; the app installs its window system at start.
    static AdvanceService& shared();
    explicit AdvanceService(Dependencies dependencies = {});

    void setWindowSystem(std::shared_ptr<AppWindowSystem> windows) { windows_ = std::move(windows); }
    void setTrayShown(std::function<bool()> trayShown) { dependencies_.trayShown = std::move(trayShown); }
    const std::shared_ptr<AppWindowSystem>& windowSystem() const { return windows_; }

    bool suppressStartupWindows() const { return suppressStartupWindows_; }
    // Replaces (and releases) the previous opener.
    void setWindowOpener(std::function<void(const QString&)> opener) { windowOpener_ = std::move(opener); }
    void setSettingsOpener(std::function<void()> opener) { settingsOpener_ = std::move(opener); }

    // Accessory when the taskbar entry is hidden by preference and the tray icon is shown,
    // regular otherwise: without a tray the taskbar entry is all that is left of the app.
    void applyActivationPolicy();
    // Before any window the user or a client asked for: ends the start-up suppression and
    // re-applies the taskbar preference.
    void prepareForUserWindow();
    // Whether the app's tray icon is on the desktop.
    bool trayShown() const;
    // At launch, with the program's arguments.
    void captureStartupWindowSuppression(const QStringList& arguments);
    // True when an opener was registered and called.
    bool requestWindow(const QString& identifier);
    bool requestSettings();
    // No taskbar entry and every visible scene window closed; the tray icon stays. Without a
    // tray icon the windows are minimised to their taskbar entries instead.
    void enterBackgroundMode();

private:
    bool hideDockIcon() const;
    Dependencies dependencies_;
    std::shared_ptr<AppWindowSystem> windows_;
    bool suppressStartupWindows_ = false;
    std::function<void(const QString&)> windowOpener_;
    std::function<void()> settingsOpener_;
};

}  // namespace brenvik::services
