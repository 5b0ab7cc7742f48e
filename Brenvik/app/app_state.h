#pragma once
// The app's state objects: created once when the app starts, alive until it ends, handed to
// the windows that show them. Screens add their models here and create them in
// createStateObjects (app/composition.cpp).

#include <functional>
#include <memory>

#include "automation/automation_controller.h"
#include "integration/network_extension_health.h"
#include "integration/network_extension_service.h"
#include "services/approval_interface_host.h"
#include "services/configuration_transfer_flow.h"
#include "services/desktop_actions.h"
#include "services/file_panel.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "viewmodels/flow_list_view_model.h"
#include "viewmodels/map_view_model.h"
#include "viewmodels/rules_window_model.h"

class QObject;
class QWidget;

namespace brenvik::app {

class StatusMenuController;

struct AppState {
    std::shared_ptr<cg::NetworkExtensionService> networkExtensionService;
    // Whether that host still runs and filters: the main window's banner and the tray's warning.
    std::shared_ptr<cg::NetworkExtensionHealthMonitor> healthMonitor;
    // The tray's traffic panel, as a popup beside the pointer; the main window's menu offers it
    // too, so it stays reachable on desktops without a system tray.
    std::function<void()> showTrafficPanel;
    // The tray icon and its menu; created with the state objects.
    std::shared_ptr<StatusMenuController> statusMenu;
    // Whether the desktop has a system tray to show the icon in; null: ask the desktop.
    std::function<bool()> trayAvailable;
    // The activity table's model: rows of the activity database for the main window, the map,
    // the tray's reveal of a recently blocked destination and the automation tools.
    std::shared_ptr<viewmodels::FlowListViewModel> flowListViewModel;
    // The world map's model, shared by the main window's views for the app's whole life.
    std::shared_ptr<viewmodels::MapViewModel> mapViewModel;
    // The Block List and Allow List models the app's windows share.
    std::shared_ptr<viewmodels::BlockListViewModel> blockListViewModel;
    std::shared_ptr<viewmodels::AllowListViewModel> allowListViewModel;
    // The file panels and desktop hand-offs of the rule screens.
    std::shared_ptr<services::FilePanel> filePanel;
    std::shared_ptr<services::DesktopActions> desktopActions;
    // The tray menu's "Quit Brenvik": the delegate's quit decision (it may ask first); set once
    // the delegate exists.
    std::function<void()> quitFromStatusMenu;
    // Opens the rules window at a tab (the toolbar's rules button, the Show ... List commands).
    std::function<void(viewmodels::RuleListTab)> openRulesWindow;
    // Set by the main table's owner: reveals a recently blocked destination in the table.
    std::function<void(const std::string& processID, const std::string& destination)> revealRecentBlocked;
    // The settings window's MCP tab over the automation controller; null until the automation
    // server is composed.
    std::function<QWidget*()> makeMcpSettingsTab;
    // The configuration export and import: its state (the sheets and the alert) and its
    // presentation on the main window.
    std::shared_ptr<services::ConfigurationTransferFlow> configurationTransfer;
    std::shared_ptr<QObject> configurationTransferHost;
    // Set by the main table's owner: whether a clear-all request waits for the filter host,
    // and the confirmation of "Clear All…".
    std::function<bool()> isClearAllPending;
    std::function<void()> showClearAllConfirmation;
    // The approval centre's window side (the approval window and its sheet).
    std::shared_ptr<services::ApprovalInterfaceHost> approvalWindowHost;
    // The automation server the command-line tool and the MCP server talk to.
    std::shared_ptr<automation::AutomationController> automationController;
};

}  // namespace brenvik::app
