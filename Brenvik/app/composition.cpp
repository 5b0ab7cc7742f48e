/*
 * Wires the app's shared state, services, tray, windows and launch steps together by handing each
 * of them small functions to call. createStateObjects fills AppState, and registerWindows and
 * connectLaunchSteps then read what it stored, so it has to run before both. Windows are not built
 * here: the router gets factories, and control reaches services through the stored functions. Most
 * of these hold weak pointers and look their target up at each call, so a stopped host or
 * controller yields a fallback value, not a dangling access. Others capture the state by
 * reference, so it must outlive the tray, the windows and the steps.
 */
#include "app/composition.h"

#include <QPointer>

#include "app/approval_window_host.h"
#include "app/configuration_transfer_host.h"
#include "app/desktop_actions.h"
#include "app/desktop_file_manager.h"
#include "app/qt_file_panel.h"
#include "app/status_menu_controller.h"
#include "database/recent_blocked_service.h"
#include "flow/app_setting_service.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "foundation/logger.h"
#include "integration/network_extension_health.h"
#include "policy/connection_policy_service.h"
#include "services/advance_service.h"
#include "services/blocklist_manager.h"
#include "services/file_manager.h"
#include "services/interactive_connection_alert_center.h"
#include "services/network_monitor_service.h"
#include "services/release_check.h"
#include "services/running_process_monitor.h"
#include "services/traffic_monitor.h"
#include "services/until_quit_block_service.h"
#include "services/window_ids.h"
#include "transfer/rule_file_import.h"
#include "views/activity/main_window.h"
#include "views/app_info/app_info_popover_view.h"
#include "views/approval/approval_window.h"
#include "views/decisions/decision_list_view.h"
#include "views/rules/rules_window.h"
#include "views/settings/connection_mode_controls.h"
#include "views/settings/info_windows.h"
#include "views/settings/mcp_settings_view.h"
#include "views/settings/settings_window.h"

namespace brenvik::app {

using namespace services::window_id;

namespace {

// The main window, or the permission window while the filter host is not ready.
void showMainWindow(const AppState& state) {
    // The app is prepared for a user window before one is requested. With no service at all,
    // settled is false, so the permission window is requested.
    auto& advance = services::AdvanceService::shared();
    advance.prepareForUserWindow();
    // A running host whose filter stayed off has the main window too: its banner says why.
    const bool settled = state.networkExtensionService && state.networkExtensionService->isFilterHostSettled();
    advance.requestWindow(settled ? mainWindow : networkExtensionPermission);
}

// A missing service counts as not installed, and so does every status other than installed. This
// is a narrower question than isFilterHostSettled, which picks the window to show.
bool extensionInstalled(const AppState& state) {
    return state.networkExtensionService &&
           state.networkExtensionService->networkExtensionStatus().kind() == cg::NetworkExtensionStatus::Case::installed;
}

// Used both by the tray and by the launch steps, so the check for an installed extension sits here
// and neither caller has to repeat it.
void startNetworkMonitorIfInstalled(const AppState& state) {
    if (!extensionInstalled(state)) return;
    viewmodels::NetworkMonitorViewModel::shared().start();
}

// Calls back after the filter host controller's state changes, until the function it gives runs.
std::function<std::function<void()>(std::function<void()>)> extensionObservation(std::weak_ptr<cg::NetworkExtensionService> extension) {
    // The outer function subscribes and the inner one unsubscribes by the id it got. Both hold the
    // service weakly, so a subscription never keeps it alive. If the service is already gone, the
    // result is an empty function, which must be tested before it is called.
    return [extension](std::function<void()> changed) -> std::function<void()> {
        auto e = extension.lock();
        if (!e) return {};
        const auto id = e->addObserver(std::move(changed));
        return [extension, id] {
            if (auto still = extension.lock()) still->removeObserver(id);
        };
    };
}

}  // namespace

// The service, the health monitor and trayAvailable must already be in the state, because they are
// copied out of it here; setting them later would not reach the tray or the view models. The order
// inside matters too: the menu is built before the functions that hold it weakly.
void createStateObjects(AppState& state) {
    // The table marks blocked only what the host blocked: the check every row and tool reads.
    viewmodels::FlowListViewModel::Dependencies table;
    std::weak_ptr<cg::NetworkExtensionService> host = state.networkExtensionService;
    // A reason in rulesNotApplied makes this false; no reason makes it true. A service that is
    // gone also gives true, so the table then treats the rules as applied.
    table.hostAppliesRules = [host] {
        auto e = host.lock();
        return !(e && e->rulesNotApplied());
    };
    table.observeHostAppliesRules = extensionObservation(host);
    // The rows a block marks at once follow the same check.
    auto rules = viewmodels::RuleServices::shared();
    // Copied from the table's dependencies before they are moved into the view model on the next
    // line; after that move the function could no longer be read from there. The local rules
    // object then serves both list models, so the table and the two lists give the same answer.
    rules.hostAppliesRules = table.hostAppliesRules;
    state.flowListViewModel = std::make_shared<viewmodels::FlowListViewModel>(std::move(table));
    state.mapViewModel = std::make_shared<viewmodels::MapViewModel>();
    state.blockListViewModel = std::make_shared<viewmodels::BlockListViewModel>(rules);
    state.allowListViewModel = std::make_shared<viewmodels::AllowListViewModel>(rules);
    state.filePanel = std::make_shared<QtFilePanel>();
    state.desktopActions = std::make_shared<QtDesktopActions>();

    StatusMenuController::Environment tray;
    auto& config = cg::AppConfig::shared();
    // The settings are read at each call and not captured as values, so the tray sees a changed
    // setting the next time it asks.
    tray.showStatusInMenuBar = [&config] { return config.showStatusInMenuBar(); };
    tray.hideDockIcon = [&config] { return config.hideDockIcon(); };
    tray.displayMode = [&config] { return config.statusBarDisplayMode(); };
    tray.showArrows = [&config] { return config.showArrowsInMenuBar(); };
    // This copy is a strong pointer, unlike the weak ones around it: the tray's function keeps the
    // service alive for as long as the function itself exists.
    auto extension = state.networkExtensionService;
    tray.extensionStatus = [extension] {
        return extension ? extension->networkExtensionStatus() : cg::NetworkExtensionStatus::notInstalled();
    };
    std::weak_ptr<cg::NetworkExtensionHealthMonitor> health = state.healthMonitor;
    // Without a monitor the health reads as notApplicable, the same fallback the main window uses,
    // so the tray and the banner agree.
    tray.health = [health] {
        auto monitor = health.lock();
        return monitor ? monitor->health() : cg::NetworkExtensionHealth::notApplicable;
    };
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
    // The app is prepared at once, while showing the alerts is left to the main queue. The two ids
    // are captured by value because the queued work may run after this function has returned.
    tray.showAlerts = [](std::optional<std::string> alertID, std::optional<std::string> destinationID) {
        services::AdvanceService::shared().prepareForUserWindow();
        cg::platform::mainQueue()->async([alertID, destinationID] {
            services::InteractiveConnectionAlertCenter::shared().showAlerts(alertID, destinationID);
        });
    };
    // The arguments are references that may end with the call, so the queued work takes copies of
    // both strings. The state's function is looked up when the work runs, since registerWindows
    // sets it later than this code; until then a click does nothing.
    tray.revealRecentBlocked = [&state](const std::string& processID, const std::string& destination) {
        cg::platform::mainQueue()->async([&state, processID, destination] {
            if (state.revealRecentBlocked) state.revealRecentBlocked(processID, destination);
        });
    };
    tray.clearRecentBlocked = [] { cg::RecentBlockedService::shared()->requestClear(); };
    // Tested at the time of the click, so quitFromStatusMenu may be set after the tray has been
    // built.
    tray.quit = [&state] {
        if (state.quitFromStatusMenu) state.quitFromStatusMenu();
    };
    tray.startNetworkMonitorIfInstalled = [&state] { startNetworkMonitorIfInstalled(state); };
    tray.trayAvailable = state.trayAvailable;
    // The taskbar entry can go only once the icon is there to reach the app by, and must come
    // back when the icon goes.
    tray.trayChanged = [] { services::AdvanceService::shared().applyActivationPolicy(); };
    tray.bandwidth = &viewmodels::NetworkMonitorViewModel::shared();
    tray.alertCenter = &services::InteractiveConnectionAlertCenter::shared();
    // The environment is moved into the controller, so every field of it has to be filled above
    // this line.
    state.statusMenu = std::make_shared<StatusMenuController>(std::move(tray));
    std::weak_ptr<StatusMenuController> menu = state.statusMenu;
    state.showTrafficPanel = [menu] {
        if (auto m = menu.lock()) m->showTrafficPanel();
    };
    // A menu that no longer exists counts as not shown, so the activation policy does not rely on
    // an icon that is gone.
    services::AdvanceService::shared().setTrayShown([menu] {
        auto m = menu.lock();
        return m && m->isTrayShown();
    });
    // A file manager that was set earlier is kept; the desktop one is only the default when there
    // is none.
    if (!services::FileManager::shared()) services::FileManager::setShared(std::make_shared<DesktopFileManager>());

    automation::AutomationController::Environment automationEnvironment;
    std::weak_ptr<cg::NetworkExtensionService> weakExtension = state.networkExtensionService;
    automationEnvironment.router.extensionService = [weakExtension] { return weakExtension.lock(); };
    state.automationController = std::make_shared<automation::AutomationController>(std::move(automationEnvironment));
    // The shared pointer is a raw one and the state is the owner, so whoever reads it depends on
    // the state keeping the controller.
    automation::AutomationController::setShared(state.automationController.get());

    // The settings window's MCP tab reads the controller through the tab's model.
    std::weak_ptr<automation::AutomationController> controller = state.automationController;
    // Each call builds a new model and a new view, and the raw pointer goes to the caller. Every
    // function of the source holds the controller weakly, so a tab that outlives it shows
    // disabled, a default status and no activities.
    state.makeMcpSettingsTab = [&state, controller]() -> QWidget* {
        viewmodels::McpSettingsModel::Source source;
        source.isEnabled = [controller] {
            auto c = controller.lock();
            return c && c->isEnabled();
        };
        source.state = [controller] {
            viewmodels::AutomationServerStatus status;
            if (auto c = controller.lock()) {
                const auto& s = c->state();
                // The kind is carried over by its number, so both enums must give the same number
                // to the same kind: value 2 there becomes value 2 here. Inserting a kind in only
                // one of them would silently shift the meaning of those after it.
                status.kind = static_cast<viewmodels::AutomationServerStatus::Kind>(s.kind);
                status.port = s.port;
                status.message = s.message;
            }
            return status;
        };
        source.activities = [controller] {
            std::vector<viewmodels::AutomationCallRow> rows;
            if (auto c = controller.lock()) {
                for (const auto& a : c->activities()) {
                    // The row is filled by position, so the order of these values must follow the
                    // order of the fields in AutomationCallRow.
                    rows.push_back({a.id.uuidString(), a.date, a.caller, a.tool, a.arguments, a.error});
                }
            }
            return rows;
        };
        source.setEnabled = [controller](bool on) {
            if (auto c = controller.lock()) c->setEnabled(on);
        };
        source.regenerateToken = [controller] {
            if (auto c = controller.lock()) c->regenerateToken();
        };
        source.clearActivities = [controller] {
            if (auto c = controller.lock()) c->clearActivities();
        };
        source.observe = [controller](std::function<void()> changed) -> std::function<void()> {
            auto c = controller.lock();
            if (!c) return {};
            // The relay is the context of all three connections, so deleting it cuts them
            // together. It is also a child of the controller and dies with it; the QPointer is
            // null by then, and deleting null does nothing, so stopping late is harmless.
            auto* relay = new QObject(c.get());
            QObject::connect(c.get(), &automation::AutomationController::isEnabledChanged, relay, changed);
            QObject::connect(c.get(), &automation::AutomationController::stateChanged, relay, changed);
            QObject::connect(c.get(), &automation::AutomationController::activitiesChanged, relay, changed);
            QPointer<QObject> weakRelay(relay);
            return [weakRelay] { delete weakRelay.data(); };
        };
        auto model = std::make_shared<viewmodels::McpSettingsModel>(viewmodels::McpSettingsModel::Services{std::move(source), nullptr, {}});
        auto copy = [&state](const QString& text) {
            if (state.desktopActions) state.desktopActions->copyText(text.toStdString());
        };
        // An empty address is dropped here and never reaches the desktop.
        auto open = [&state](const QString& url) {
            if (state.desktopActions && !url.isEmpty()) state.desktopActions->openURL(url.toStdString());
        };
        return new views::McpSettingsView(std::move(model), copy, open);
    };
}

// The context borrows raw pointers from the state and the shared services and owns none of them.
// Called before createStateObjects, it would carry null for the lists, the file panel and the
// desktop actions.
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

namespace {

// Run by the main window's factory, so values copied here are as they stand when a window is made,
// while the functions ask again at each call.
views::MainWindow::Environment mainWindowEnvironment(AppState& state) {
    views::MainWindow::Environment env;
    env.table = state.flowListViewModel.get();
    env.showConnectionModePopover = [](QWidget* anchor) {
        if (anchor) views::ConnectionModePopoverView::present(*anchor);
    };
    env.blockList = state.blockListViewModel.get();
    env.allowList = state.allowListViewModel.get();
    // One store is made per window environment, and the app details opened from that window share
    // it through the captured pointer.
    env.policies = std::make_shared<viewmodels::InternetAccessPolicyStore>(viewmodels::InternetAccessPolicyStore::systemLookup());
    // The lists and the store are captured on their own, not through env, which is a local that is
    // returned. Both list pointers are dereferenced below, so they must not be null.
    env.showAppDetails = [blockList = env.blockList, allowList = env.allowList, policies = env.policies](
                             const viewmodels::ProcessPtr& process, const QRect& row, QWidget* parent) -> QWidget* {
        auto model = std::make_unique<viewmodels::AppInfoPopoverModel>(process, *blockList, *allowList,
                                                                       &services::InteractiveConnectionAlertCenter::shared(),
                                                                       viewmodels::AppInfoPopoverModel::Signatures::system());
        // Has to come before the model is moved into the view on the next line.
        model->setInternetAccessPolicies(policies);
        return views::AppInfoPopoverView::present(std::move(model), row, parent)->window();
    };
    env.map = state.mapViewModel.get();
    std::weak_ptr<cg::NetworkExtensionHealthMonitor> health = state.healthMonitor;
    std::weak_ptr<cg::NetworkExtensionService> extension = state.networkExtensionService;
    // No value means either that the rules are in force or that the service is gone. A text is the
    // reason they are not applied.
    auto rulesNotTaken = [extension]() -> std::optional<std::string> {
        auto e = extension.lock();
        return e ? e->rulesNotApplied() : std::nullopt;
    };
    env.sources = viewmodels::RowStatusSources::shared();
    // Where the host applies none of this user's rules, a connection it let through must not
    // read "Blocked by your rules": what the rules would say is not what happened.
    env.sources.verdict = [verdict = env.sources.verdict, rulesNotTaken](const cg::Flow* flow, const cg::Process* process) {
        if (rulesNotTaken()) return cg::ConnectionPolicyDecision::allowed;
        return verdict ? verdict(flow, process) : cg::ConnectionPolicyDecision::allowed;
    };
    env.rulesNotTaken = rulesNotTaken;
    env.trafficMonitor = &services::TrafficMonitor::shared();
    env.runningPrograms = &services::RunningProcessMonitor::shared();
    env.center = cg::NotificationCenter::defaultCenter();
    env.mode = [] { return cg::ConnectionPolicyService::shared().mode(); };
    env.health = [health] {
        auto monitor = health.lock();
        return monitor ? monitor->health() : cg::NetworkExtensionHealth::notApplicable;
    };
    env.filterFailure = [extension]() -> std::optional<std::string> {
        // No value covers both a missing service and a setup that did not fail; only a recorded
        // failure is turned into a message.
        auto e = extension.lock();
        if (!e || !e->filterSetupFailure()) return std::nullopt;
        return cg::filterChangeFailureMessage(*e->filterSetupFailure());
    };
    // The banner follows the health and the answer to the last switch or restart.
    env.observeHealth = [health, extension](std::function<void()> changed) -> std::function<void()> {
        auto monitor = health.lock();
        auto service = extension.lock();
        const auto monitorID = monitor ? monitor->addObserver(changed) : 0;
        const auto serviceID = service ? service->addObserver(changed) : 0;
        return [health, extension, monitorID, serviceID] {
            if (auto m = health.lock(); m && monitorID) m->removeObserver(monitorID);
            if (auto e = extension.lock(); e && serviceID) e->removeObserver(serviceID);
        };
    };
    env.turnOnFilter = [extension] {
        if (auto e = extension.lock()) e->startFilterManager();
    };
    env.startFilterService = [extension] {
        if (auto e = extension.lock()) e->restartFilterHost();
    };
    env.isExtensionReady = [extension] {
        auto e = extension.lock();
        return e && e->isFilterHostSettled();
    };
    // The state's function is set by registerWindows and tested at the click.
    env.openRulesWindow = [&state](viewmodels::RuleListTab tab) {
        services::AdvanceService::shared().prepareForUserWindow();
        if (state.openRulesWindow) state.openRulesWindow(tab);
    };
    auto desktop = state.desktopActions;
    env.copyText = [desktop](const QString& text) {
        if (desktop) desktop->copyText(text.toStdString());
    };
    env.revealInFileManager = [](const std::string& path) {
        if (auto files = services::FileManager::shared()) files->selectFiles({path});
    };
    // Copied as a value, so createStateObjects must have set it before a main window is made.
    env.showTrafficPanel = state.showTrafficPanel;
    std::weak_ptr<viewmodels::FlowListViewModel> table = state.flowListViewModel;
    // Observation starts before the refetch, so a change that arrives while the rows are being
    // loaded is not lost. Without a table nothing here starts, the process monitor included.
    env.onAppear = [table] {
        if (auto model = table.lock()) {
            model->startObservingDatabaseChanges();
            services::RunningProcessMonitor::shared().start();
            model->refetchProcesses();
        }
    };
    // The process monitor is stopped even when the table is already gone, so it does not run on
    // without a window.
    env.onDisappear = [table] {
        if (auto model = table.lock()) model->stopObservingDatabaseChanges();
        services::RunningProcessMonitor::shared().stop();
    };
    auto& config = cg::AppConfig::shared();
    // This is the value at creation; the two functions after it read and write the live setting.
    env.mapViewIsOpen = config.mapViewIsOpen();
    env.mapViewIsOpenNow = [&config] { return config.mapViewIsOpen(); };
    env.storeMapViewIsOpen = [&config](bool open) { config.setMapViewIsOpen(open); };
    return env;
}

}  // namespace

// The factories run when a window is needed, not here, so they capture the state by reference and
// read its members at that time. The router is captured by reference as well in openRulesWindow
// and has to outlive that function.
void registerWindows(WindowRouter& router, AppState& state) {
    // The transfer's panels, sheets and alert hang on the main window while it is open.
    QPointer<WindowRouter> weakRouter(&router);
    // Gives null when the router is gone, the window has not been made or it is hidden, so panels
    // and sheets are never hung on a window the user can't see.
    auto mainWindowHost = [weakRouter]() -> QWidget* {
        if (!weakRouter) return nullptr;
        QWidget* window = weakRouter->window(mainWindow);
        return window && window->isVisible() ? window : nullptr;
    };
    services::ConfigurationTransferFlow::Dependencies transfer;
    transfer.panels = std::make_shared<DesktopConfigurationFilePanels>(mainWindowHost);
    state.configurationTransfer = std::make_shared<services::ConfigurationTransferFlow>(std::move(transfer));
    state.configurationTransferHost = std::make_shared<ConfigurationTransferHost>(state.configurationTransfer, mainWindowHost);

    auto& alertCenter = services::InteractiveConnectionAlertCenter::shared();
    router.registerWindow(interactiveConnectionAlerts, [&alertCenter] { return new views::ApprovalWindow(alertCenter); });
    // Created after its window has been registered, so the router already knows the alert window
    // when this host starts to work with it.
    state.approvalWindowHost = std::make_shared<ApprovalWindowHost>(alertCenter, router);
    router.registerWindow(mainWindow, [&state] { return new views::MainWindow(mainWindowEnvironment(state)); });
    std::weak_ptr<viewmodels::FlowListViewModel> clearTable = state.flowListViewModel;
    // Pending means that the table holds a clear-all request id; a missing table has nothing
    // pending.
    state.isClearAllPending = [clearTable] {
        auto model = clearTable.lock();
        return model && model->clearAllRequestID().has_value();
    };
    state.showClearAllConfirmation = [clearTable] {
        if (auto model = clearTable.lock()) model->setShowingClearAllConfirmation(true);
    };
    std::weak_ptr<viewmodels::FlowListViewModel> table = state.flowListViewModel;
    // The table is checked first, so no window opens when there is nothing to reveal in. The
    // window is requested before the row is revealed. While the filter host is not settled,
    // showMainWindow brings up the permission window instead, and the model still receives the
    // request.
    state.revealRecentBlocked = [&state, table](const std::string& processID, const std::string& destination) {
        auto model = table.lock();
        if (!model) return;
        showMainWindow(state);
        model->revealRecentBlocked(processID, destination);
    };
    router.registerWindow(settings, [&state] {
        std::weak_ptr<cg::NetworkExtensionService> extension = state.networkExtensionService;
        views::SettingsWindow::Tabs tabs;
        tabs.window = std::make_shared<viewmodels::SettingsWindowModel>(viewmodels::SettingsWindowModel::Services{
            nullptr,
            // A running host whose filter stayed off leaves the settings usable: the automation
            // server is switched on here, and the filter's state is the main window's banner.
            [extension] {
                auto e = extension.lock();
                return e && e->isFilterHostSettled();
            },
            [extension](std::function<void()> changed) -> std::function<void()> {
                auto e = extension.lock();
                if (!e) return {};
                const auto id = e->addObserver(std::move(changed));
                return [extension, id] {
                    if (auto still = extension.lock()) still->removeObserver(id);
                };
            }});
        // Without a factory in the state the tab's function is left as it is.
        if (state.makeMcpSettingsTab) tabs.makeMcpTab = state.makeMcpSettingsTab;
        tabs.openURL = [&state](const QString& url) {
            if (state.desktopActions && !url.isEmpty()) state.desktopActions->openURL(url.toStdString());
        };
        return new views::SettingsWindow(std::move(tabs));
    });
    auto openURL = [&state](const QString& url) {
        if (state.desktopActions && !url.isEmpty()) state.desktopActions->openURL(url.toStdString());
    };
    router.registerWindow(aboutView, [&state, openURL] {
        return new views::AboutView(std::make_shared<viewmodels::AboutModel>(), openURL, [&state](const QString& text) {
            if (state.desktopActions) state.desktopActions->copyText(text.toStdString());
        });
    });
    router.registerWindow(networkExtensionPermission, [&state, openURL] {
        std::weak_ptr<cg::NetworkExtensionService> extension = state.networkExtensionService;
        views::ExtensionSetup setup;
        setup.status = [extension] {
            auto e = extension.lock();
            return e ? e->networkExtensionStatus() : cg::NetworkExtensionStatus::notInstalled();
        };
        setup.observe = extensionObservation(extension);
        setup.install = [extension] {
            if (auto e = extension.lock()) e->installNetworkExtension();
        };
        setup.isInstalledInsideApplicationsFolder = [] { return cg::AppUtilityService::isInstalledInsideApplicationsFolder(); };
        setup.quitAppImmediately = [] { cg::AppUtilityService::shared().quitAppImmediately(); };
        setup.openURL = openURL;
        return new views::NetworkExtensionPermissionView(std::move(setup));
    });
    router.registerWindow(rulesWindow, [&state] {
        auto context = ruleScreensContext(state);
        // ruleScreensContext does not fill this one, so the rules window adds it to its own copy
        // of the context.
        context.makeDecisionsScreen = [](QWidget* parent) -> QWidget* {
            return new views::InteractiveConnectionDecisionListView({}, parent);
        };
        return new views::RulesWindow(context, viewmodels::RulesWindowModel::shared());
    });
    // The tab is set on the shared model first, the same model the window is built with, so a
    // window made by the next line comes up on the right tab.
    state.openRulesWindow = [&router](viewmodels::RuleListTab tab) {
        viewmodels::RulesWindowModel::shared().setSelectedTab(tab);
        router.openWindow(rulesWindow);
    };
}

// The menu, the controller and the health monitor are captured weakly at this moment. Were this to
// run before createStateObjects, the first two would be empty and their steps would do nothing,
// without an error.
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
    // The table's cache as it is when the line is written; no table, no counts.
    steps.runtimeCounts = [] {
        services::RuntimeCounts counts;
        const auto* table = viewmodels::FlowListViewModel::current();
        if (!table) return counts;
        for (const auto& [id, process] : table->processesCache()) {
            ++counts.processes;
            // A process with 3 flows and 2 addresses adds 1 to the processes and 5 to the flows.
            // The address list may be null and then adds 0.
            counts.flows += process->flows().size() + (process->ips() ? process->ips()->size() : 0);
        }
        return counts;
    };
    std::weak_ptr<cg::NetworkExtensionHealthMonitor> health = state.healthMonitor;
    steps.startHealthMonitor = [health] {
        if (auto monitor = health.lock()) monitor->start();
    };
    steps.startBlocklistManager = [] { services::BlocklistManager::shared().start(); };
    // Only the access counts here; the returned reference is dropped.
    steps.ensureAlertCenter = [] { services::InteractiveConnectionAlertCenter::shared(); };
    steps.startRunningApplicationsWatch = [] { services::UntilQuitBlockService::shared().startObserving(); };
    // The update service may be absent, in which case the check is skipped.
    steps.checkForUpdatesInBackground = [] {
        if (auto updates = services::AppUpdateService::shared()) updates->checkInBackground();
    };
}

}  // namespace brenvik::app
