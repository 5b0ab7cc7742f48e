#include "app/composition.h"

#include <QCoreApplication>

#include "app/approval_window_host.h"
#include "app/desktop_actions.h"
#include "app/desktop_file_manager.h"
#include "app/qt_file_panel.h"
#include "app/status_menu_controller.h"
#include "database/recent_blocked_service.h"
#include "flow/app_setting_service.h"
#include "foundation/app_config.h"
#include "foundation/logger.h"
#include "integration/network_extension_health.h"
#include "services/advance_service.h"
#include "services/blocklist_manager.h"
#include "services/interactive_connection_alert_center.h"
#include "services/network_monitor_service.h"
#include "services/release_check.h"
#include "services/traffic_monitor.h"
#include "services/until_quit_block_service.h"
#include "services/window_ids.h"
#include "transfer/rule_file_import.h"
#include "views/approval/approval_window.h"
#include "views/decisions/decision_list_view.h"
#include "views/rules/rules_window.h"

namespace brenvik::app {

using namespace services::window_id;

namespace {

// The main window, or the permission window while the filter host is not ready.
void showMainWindow(const AppState& state) {
    auto& advance = services::AdvanceService::shared();
    advance.prepareForUserWindow();
    const bool ready = state.networkExtensionService && state.networkExtensionService->isExtensionReady();
    advance.requestWindow(ready ? mainWindow : networkExtensionPermission);
}

bool extensionInstalled(const AppState& state) {
    return state.networkExtensionService &&
           state.networkExtensionService->networkExtensionStatus().kind() == cg::NetworkExtensionStatus::Case::installed;
}

void startNetworkMonitorIfInstalled(const AppState& state) {
    if (!extensionInstalled(state)) return;
    viewmodels::NetworkMonitorViewModel::shared().start();
}

}  // namespace

void createStateObjects(AppState& state) {
    state.mapViewModel = std::make_shared<viewmodels::MapViewModel>();
    const auto rules = viewmodels::RuleServices::shared();
    state.blockListViewModel = std::make_shared<viewmodels::BlockListViewModel>(rules);
    state.allowListViewModel = std::make_shared<viewmodels::AllowListViewModel>(rules);
    state.filePanel = std::make_shared<QtFilePanel>();
    state.desktopActions = std::make_shared<QtDesktopActions>();

    StatusMenuController::Environment tray;
    auto& config = cg::AppConfig::shared();
    tray.showStatusInMenuBar = [&config] { return config.showStatusInMenuBar(); };
    tray.hideDockIcon = [&config] { return config.hideDockIcon(); };
    tray.displayMode = [&config] { return config.statusBarDisplayMode(); };
    tray.showArrows = [&config] { return config.showArrowsInMenuBar(); };
    auto extension = state.networkExtensionService;
    tray.extensionStatus = [extension] {
        return extension ? extension->networkExtensionStatus() : cg::NetworkExtensionStatus::notInstalled();
    };
    tray.health = [] { return cg::NetworkExtensionHealthMonitor::shared()->health(); };
    tray.connectionMode = [] { return cg::AppSettingService::shared().connectionHandlingMode(); };
    tray.alerts = [] { return services::InteractiveConnectionAlertCenter::shared().alerts(); };
    tray.totalPendingAlertCount = [] { return services::InteractiveConnectionAlertCenter::shared().totalPendingAlertCount(); };
    tray.recentBlockedBadgeCount = [] { return cg::RecentBlockedService::shared()->badgeCount(); };
    tray.recentBlockedGroups = [] { return cg::RecentBlockedService::shared()->menuGroups(); };
    tray.showMainWindow = [&state] { showMainWindow(state); };
    tray.openSettings = [] {
        if (!services::AdvanceService::shared().requestSettings()) {
            cg::Logger::debug("MenuActionHandler: Settings opener is not registered");
        }
    };
    tray.showAlerts = [](std::optional<std::string> alertID, std::optional<std::string> destinationID) {
        services::AdvanceService::shared().prepareForUserWindow();
        cg::platform::mainQueue()->async([alertID, destinationID] {
            services::InteractiveConnectionAlertCenter::shared().showAlerts(alertID, destinationID);
        });
    };
    tray.revealRecentBlocked = [&state](const std::string& processID, const std::string& destination) {
        cg::platform::mainQueue()->async([&state, processID, destination] {
            if (state.revealRecentBlocked) state.revealRecentBlocked(processID, destination);
        });
    };
    tray.clearRecentBlocked = [] { cg::RecentBlockedService::shared()->requestClear(); };
    tray.quit = [] { QCoreApplication::quit(); };
    tray.startNetworkMonitorIfInstalled = [&state] { startNetworkMonitorIfInstalled(state); };
    tray.bandwidth = &viewmodels::NetworkMonitorViewModel::shared();
    state.statusMenu = std::make_shared<StatusMenuController>(std::move(tray));
    std::weak_ptr<StatusMenuController> menu = state.statusMenu;
    state.showTrafficPanel = [menu] {
        if (auto m = menu.lock()) m->showTrafficPanel();
    };
    if (!services::FileManager::shared()) services::FileManager::setShared(std::make_shared<DesktopFileManager>());

    automation::AutomationController::Environment automationEnvironment;
    std::weak_ptr<cg::NetworkExtensionService> weakExtension = state.networkExtensionService;
    automationEnvironment.router.extensionService = [weakExtension] { return weakExtension.lock(); };
    state.automationController = std::make_shared<automation::AutomationController>(std::move(automationEnvironment));
    automation::AutomationController::setShared(state.automationController.get());
}

views::RuleScreensContext ruleScreensContext(AppState& state) {
    views::RuleScreensContext context;
    context.blockList = state.blockListViewModel.get();
    context.allowList = state.allowListViewModel.get();
    context.manager = &services::BlocklistManager::shared();
    context.imports = &cg::ImportService::shared();
    context.filePanel = state.filePanel.get();
    context.desktop = state.desktopActions.get();
    context.center = cg::NotificationCenter::defaultCenter();
    return context;
}

void registerWindows(WindowRouter& router, AppState& state) {
    auto& alertCenter = services::InteractiveConnectionAlertCenter::shared();
    router.registerWindow(interactiveConnectionAlerts, [&alertCenter] { return new views::ApprovalWindow(alertCenter); });
    state.approvalWindowHost = std::make_shared<ApprovalWindowHost>(alertCenter, router);
    // router.registerWindow(mainWindow, [&state] { return new views::MainWindow(...); });
    router.registerWindow(rulesWindow, [&state] {
        auto context = ruleScreensContext(state);
        context.makeDecisionsScreen = [](QWidget* parent) -> QWidget* {
            return new views::InteractiveConnectionDecisionListView({}, parent);
        };
        return new views::RulesWindow(context, viewmodels::RulesWindowModel::shared());
    });
    state.openRulesWindow = [&router](viewmodels::RuleListTab tab) {
        viewmodels::RulesWindowModel::shared().setSelectedTab(tab);
        router.openWindow(rulesWindow);
    };
}

void connectLaunchSteps(services::LaunchSteps& steps, AppState& state) {
    std::weak_ptr<StatusMenuController> menu = state.statusMenu;
    steps.setupStatusItem = [menu] {
        if (auto m = menu.lock()) m->setupStatusItem();
    };
    steps.removeStatusItem = [menu] {
        if (auto m = menu.lock()) m->removeStatusItem();
    };
    steps.showMainWindow = [&state] { showMainWindow(state); };
    std::weak_ptr<automation::AutomationController> automationController = state.automationController;
    steps.startAutomationServer = [automationController] {
        if (auto controller = automationController.lock()) controller->start();
    };
    steps.startNetworkMonitorIfInstalled = [&state] { startNetworkMonitorIfInstalled(state); };
    steps.terminateNetworkMonitor = [] { services::NetworkMonitorService::shared().terminate(); };
    steps.startTrafficMonitor = [] { services::TrafficMonitor::shared().start(); };
    steps.liveTrafficSubjectCount = [] {
        return static_cast<std::uint64_t>(services::TrafficMonitor::shared().store().trackedSubjectCount());
    };
    steps.startHealthMonitor = [] { cg::NetworkExtensionHealthMonitor::shared()->start(); };
    steps.startBlocklistManager = [] { services::BlocklistManager::shared().start(); };
    steps.ensureAlertCenter = [] { services::InteractiveConnectionAlertCenter::shared(); };
    steps.startRunningApplicationsWatch = [] { services::UntilQuitBlockService::shared().startObserving(); };
    steps.checkForUpdatesInBackground = [] {
        if (auto updates = services::AppUpdateService::shared()) updates->checkInBackground();
    };
}

}  // namespace brenvik::app
