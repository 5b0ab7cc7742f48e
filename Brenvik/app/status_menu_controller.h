#pragma once
// The app's tray icon and its menu: the live traffic indicator (or the shield) painted into
// the icon, the warning while the filter host is not filtering, the Waiting Approval and
// Recently Blocked entries with their counts, and the commands behind them. A click on the
// icon opens the traffic panel beside the pointer. Without a system tray the app runs on; the
// panel stays reachable through `showTrafficPanel` (the main window's menu).

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "database/recent_blocked_entry.h"
#include "flow/connection_values.h"
#include "foundation/notification_center.h"
#include "integration/network_extension_status.h"
#include "services/interactive_connection_alert_center.h"
#include "viewmodels/network_monitor_view_model.h"
#include "viewmodels/status_bar_blocked_activity_model.h"
#include "views/traffic/status_bar_indicator.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace brenvik::views {
class TrafficPanel;
}

namespace brenvik::app {

class StatusMenuController : public QObject {
    Q_OBJECT

public:
    struct Environment {
        std::function<bool()> showStatusInMenuBar;
        std::function<bool()> hideDockIcon;
        std::function<std::int64_t()> displayMode;
        std::function<bool()> showArrows;
        std::function<cg::NetworkExtensionStatus()> extensionStatus;
        std::function<cg::NetworkExtensionHealth()> health;
        std::function<cg::ConnectionHandlingMode()> connectionMode;
        std::function<std::vector<cg::InteractiveConnectionAlert>()> alerts;
        std::function<std::int64_t()> totalPendingAlertCount;
        std::function<std::size_t()> recentBlockedBadgeCount;
        std::function<std::vector<cg::RecentBlockedMenuGroup>()> recentBlockedGroups;
        // Commands.
        std::function<void()> showMainWindow;
        std::function<void()> openSettings;
        std::function<void(std::optional<std::string> alertID, std::optional<std::string> destinationID)> showAlerts;
        std::function<void(const std::string& processID, const std::string& destination)> revealRecentBlocked;
        std::function<void()> clearRecentBlocked;
        std::function<void()> quit;
        std::function<void()> startNetworkMonitorIfInstalled;
        std::shared_ptr<cg::NotificationCenter> center;
        viewmodels::NetworkMonitorViewModel* bandwidth = nullptr;
        // Null: whether the desktop has a system tray now.
        std::function<bool()> trayAvailable;
        // After the icon was put on the desktop or taken off: whether the app needs a taskbar
        // entry depends on it.
        std::function<void()> trayChanged;
        // Redraws the warning triangle when the count of waiting connections changes.
        services::InteractiveConnectionAlertCenter* alertCenter = nullptr;
        // The red fade after a block; null: the steady clock, and the desktop's animation setting.
        std::shared_ptr<cg::platform::Clock> clock;
        std::function<bool()> reduceMotion;
    };

    explicit StatusMenuController(Environment environment, QObject* parent = nullptr);
    ~StatusMenuController() override;

    void setupStatusItem();
    void removeStatusItem();
    bool hasStatusItem() const { return tray_ != nullptr; }
    // The icon exists and the desktop has a tray to show it in.
    bool isTrayShown() const { return tray_ && env_.trayAvailable(); }
    void showTrafficPanel();

    // For tests and the smoke run: the menu as built, the icon's state.
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    const views::StatusIndicatorState& indicatorState() const { return indicator_; }
    viewmodels::StatusBarBlockedActivityModel& blockedActivity() { return blockedActivity_; }

    // Entry refreshes (all run when the menu opens).
    void updateExtensionWarningItems();
    void updateWaitingApprovalItem();
    void updateRecentlyBlockedItem();
    void updateStatusItemView();

    static QIcon countBadge(std::int64_t count);

private:
    void buildMenu();
    void handleRecentBlockedHistoryChange();
    void fadeHighlight(bool on);
    void fadeFrame();
    bool extensionNotFiltering() const;
    // While the icon exists: looks every few seconds whether the desktop's tray came or went (a
    // tray host started after the app), since only then may the taskbar entry go or must it return.
    void watchTrayAvailability();

    Environment env_;
    viewmodels::StatusBarBlockedActivityModel blockedActivity_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    QPointer<QAction> trafficItem_;
    std::vector<QPointer<QAction>> warningItems_;
    QPointer<QAction> waitingItem_;
    QPointer<QAction> recentItem_;
    std::unique_ptr<QMenu> waitingMenu_;
    std::unique_ptr<QMenu> recentMenu_;
    std::unique_ptr<views::TrafficPanel> panel_;
    views::StatusIndicatorState indicator_;
    bool indicatorDrawn_ = false;
    std::vector<cg::ObserverToken> observers_;
    std::shared_ptr<cg::platform::WorkItem> monitorStart_;
    std::shared_ptr<cg::platform::WorkItem> trayWatch_;
    bool trayWasAvailable_ = false;
    struct Fade {
        double from = 0, to = 0;
        cg::platform::TimePoint start;
        cg::platform::Duration duration{};
        bool easeIn = false;
    };
    double highlight_ = 0;
    Fade fade_;
    std::shared_ptr<cg::platform::WorkItem> fadeStep_;
};

}  // namespace brenvik::app
