#pragma once
// The approval centre's window side in the app: the standalone approval window through the
// window router, the sheet as a window-modal dialog on the main window, and attention through
// the taskbar entry (QApplication::alert) rather than by taking the focus.

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>

#include "app/window_router.h"
#include "services/approval_interface_host.h"
#include "services/interactive_connection_alert_center.h"
#include "views/approval/interactive_connection_alert_window_view.h"

namespace brenvik::app {

class ApprovalWindowHost final : public QObject, public services::ApprovalInterfaceHost {
    Q_OBJECT
public:
    // Installs itself as the centre's window side until it is destroyed; follows the app's focus
    // so the sheet gives way to the window when the user turns to another app.
    // isApplicationActive: null asks the application (tests stand in for the focus of the session).
    ApprovalWindowHost(services::InteractiveConnectionAlertCenter& center, WindowRouter& router,
                       views::InteractiveConnectionAlertWindowView::Options viewOptions = {},
                       std::function<bool()> isApplicationActive = nullptr);
    ~ApprovalWindowHost() override;

    bool isApplicationActive() const override;
    std::vector<WindowInfo> windows() const override;
    bool openStandaloneWindow(bool activate) override;
    QObject* beginSheet(QObject* parent, const QString& title) override;
    void endSheet(QObject* sheet) override;
    void closeWindow(QObject* window) override;
    void setWindowTitle(QObject* window, const QString& title) override;
    void keepAbove(QObject* window) override;
    void bringToFront(QObject* window, bool activate) override;
    void requestAttention() override;

    // The screen area the sheet is bounded by; null: the available geometry of its parent's screen.
    void setAvailableArea(std::function<QRect()> area) { availableArea_ = std::move(area); }

private:
    services::InteractiveConnectionAlertCenter& center_;
    QPointer<WindowRouter> router_;
    views::InteractiveConnectionAlertWindowView::Options viewOptions_;
    std::function<bool()> isApplicationActive_;
    std::function<QRect()> availableArea_;
};

}  // namespace brenvik::app
