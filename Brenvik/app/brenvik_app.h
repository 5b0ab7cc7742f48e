#pragma once
// The app: its state objects, windows, app-level dialogs and life cycle, created once by
// main(). The window routing follows the filter host's status; the delegate runs the launch
// sequence and decides about quitting.

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>

#include "app/app_menus.h"
#include "app/app_state.h"
#include "foundation/app_utility_service.h"
#include "app/window_router.h"
#include "services/app_delegate.h"
#include "services/session_activity.h"
#include "services/settings_file_notice.h"
#include "services/window_routing.h"

class QMessageBox;
class QWidget;

namespace cg {
class NotificationCenter;
}
namespace brenvik::viewmodels {
struct ImportSummary;
}

namespace brenvik::app {

class BrenvikApp final : public QObject {
    Q_OBJECT
public:
    struct Options {
        QStringList arguments;
        // Null: the process's filter host controller.
        std::shared_ptr<cg::NetworkExtensionService> networkExtensionService;
        // Null: the process's health monitor of the filter host.
        std::shared_ptr<cg::NetworkExtensionHealthMonitor> healthMonitor;
        // Where the app's dialogs are shown (tests keep them from blocking).
        std::shared_ptr<services::QuitConfirmation> quitConfirmation;
        // Where a moved-aside settings file is told (null: an alert window).
        std::shared_ptr<services::SettingsFileAlertPresenter> settingsFileAlerts;
        // Null: the login manager's view of the user's session.
        std::shared_ptr<services::SessionActivitySource> sessionActivity;
        // Whether the desktop has a system tray; null: ask the desktop.
        std::function<bool()> trayAvailable;
        bool isDesignTimePreview = false;
        // Ends the event loop when the app terminates.
        std::function<void()> exitApplication;
    };

    explicit BrenvikApp(Options options, QObject* parent = nullptr);
    ~BrenvikApp() override;

    // The launch sequence; call once the event loop is about to run.
    void finishLaunching();

    AppState& state() { return state_; }
    WindowRouter& router() { return *router_; }
    services::AppDelegate& delegate() { return *delegate_; }
    services::WindowRouting& routing() { return *routing_; }
    AppMenus& menus() { return *menus_; }

    // App-level dialogs, each shown while its flag is set, on the window it belongs to (the
    // main window for the uninstall dialogs, the permission window for the two alerts); a flag
    // set while that window is closed is shown when the window opens.
    void setUninstallNetworkExtensionConfirmation(bool show);
    void setUninstallBrenvikConfirmation(bool show);
    bool uninstallNetworkExtensionConfirmation() const { return uninstallNetworkExtensionConfirmation_; }
    bool uninstallBrenvikConfirmation() const { return uninstallBrenvikConfirmation_; }
    bool showApplicationsFolderAlert() const { return showApplicationsFolderAlert_; }
    bool showNetworkExtensionErrorAlert() const { return showNetworkExtensionErrorAlert_; }
    const QString& networkExtensionErrorMessage() const { return networkExtensionErrorMessage_; }

    // The dialog on screen for a flag, if any (tests press its buttons).
    QMessageBox* presentedDialog(const QString& objectName) const;

    static constexpr const char* kUninstallNetworkExtensionDialog = "uninstallNetworkExtensionDialog";
    static constexpr const char* kUninstallBrenvikDialog = "uninstallBrenvikDialog";
    static constexpr const char* kNetworkExtensionErrorAlert = "networkExtensionErrorAlert";
    static constexpr const char* kApplicationsFolderAlert = "applicationsFolderAlert";
    // How an uninstall went, shown when it has run; closing it quits.
    static constexpr const char* kUninstallReportDialog = "uninstallReportDialog";
    void showUninstallReport(const std::vector<cg::UninstallStep>& steps);

signals:
    void dialogStateChanged();

private:
    void writeFirstRunDefaults();
    void extensionStateChanged();
    void presentDialogs();
    void createMenus();
    void importLittleSnitchRules();
    void showLittleSnitchSummary(const viewmodels::ImportSummary& summary, cg::NotificationCenter& center);
    void windowOpened(QWidget* window);
    QMessageBox* present(const QString& name, const QString& hostWindow, const std::function<QMessageBox*()>& make);

    Options options_;
    AppState state_;
    std::shared_ptr<WindowRouter> router_;
    std::shared_ptr<services::WindowRouting> routing_;
    std::shared_ptr<services::AppDelegate> delegate_;
    std::shared_ptr<AppMenus> menus_;
    std::shared_ptr<cg::AppLifecycleHost> lifecycleHost_;
    std::shared_ptr<services::SettingsFileNotice> settingsFileNotice_;
    std::uint64_t extensionObserver_ = 0;
    cg::NetworkExtensionStatus lastStatus_;
    bool lastPermission_ = false;
    bool lastFilterSetupFailed_ = false;

    bool uninstallNetworkExtensionConfirmation_ = false;
    bool uninstallBrenvikConfirmation_ = false;
    bool showApplicationsFolderAlert_ = false;
    bool showNetworkExtensionErrorAlert_ = false;
    QString networkExtensionErrorMessage_;
    QHash<QString, QPointer<QMessageBox>> dialogs_;
};

}  // namespace brenvik::app
