#pragma once
// The app's windows by identifier. Each exists at most once; opening an open one brings it to
// the front. Titles and default sizes are what a window shows before its screen says more.

#include <QSize>
#include <QString>

#include <array>

namespace brenvik::services {

namespace window_id {
inline const QString mainWindow = QStringLiteral("mainWindow");
inline const QString rulesWindow = QStringLiteral("rulesWindow");
inline const QString interactiveConnectionAlerts = QStringLiteral("interactiveConnectionAlerts");
inline const QString networkExtensionPermission = QStringLiteral("networkExtensionPermission");
inline const QString aboutView = QStringLiteral("aboutView");
// The settings window (the platform's own on other systems).
inline const QString settings = QStringLiteral("settings");
}  // namespace window_id

struct WindowDescription {
    QString identifier;
    QString title;
    QSize defaultSize;
    // The window keeps the size of its content (no resizing).
    bool fixedSize = false;
    // Opens centred on the screen.
    bool centred = false;
    // Escape and Ctrl+W close it (the windows that show settings and information).
    bool closesFromKeyboard = false;
};

// Every window of the app, in declaration order.
const std::array<WindowDescription, 6>& windowDescriptions();
// The description of an identifier; nullptr for an unknown one.
const WindowDescription* windowDescription(const QString& identifier);

}  // namespace brenvik::services
