#pragma once
// What the approval centre needs of the app's windows. The app implements it with widgets (the
// approval window, its sheet, the window router); tests implement it with a recorder. Windows
// are QObjects the host owns; the centre only ever holds them weakly.

#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

namespace brenvik::services {

class ApprovalInterfaceHost {
public:
    struct WindowInfo {
        QPointer<QObject> window;
        QString identifier;
        QString title;
        bool isVisible = false;
        bool isMinimized = false;
        bool canBecomeKey = true;
        bool isKey = false;
        bool hasAttachedSheet = false;
        // The window this one is a sheet of, if it is one.
        QPointer<QObject> sheetParent;
    };

    virtual ~ApprovalInterfaceHost() = default;

    // The app has the keyboard focus.
    virtual bool isApplicationActive() const = 0;
    // The app's top-level windows, in the order the app keeps them.
    virtual std::vector<WindowInfo> windows() const = 0;
    // Asks the window router for the standalone approval window ("interactiveConnectionAlerts"),
    // taking the keyboard focus only when activate is true. False when no router is registered.
    virtual bool openStandaloneWindow(bool activate) = 0;
    // Builds the approval sheet ("interactiveConnectionAlertSheet") with that title as a
    // window-modal dialog on parent and shows it; gives the sheet.
    virtual QObject* beginSheet(QObject* parent, const QString& title) = 0;
    // Detaches the sheet from its parent and closes it.
    virtual void endSheet(QObject* sheet) = 0;
    virtual void closeWindow(QObject* window) = 0;
    virtual void setWindowTitle(QObject* window, const QString& title) = 0;
    // Keeps the window above ordinary windows, on whichever desktop is current.
    virtual void keepAbove(QObject* window) = 0;
    // Restores a minimised window, shows and raises it; it takes the keyboard focus only when
    // activate is true, so a window that opens by itself never steals typing from another app.
    virtual void bringToFront(QObject* window, bool activate) = 0;
    // Marks the app as wanting attention (the taskbar entry), without taking the focus.
    virtual void requestAttention() = 0;
};

}  // namespace brenvik::services
