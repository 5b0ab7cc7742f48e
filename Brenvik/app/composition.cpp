#include "app/composition.h"

#include "integration/network_extension_health.h"
#include "services/blocklist_manager.h"
#include "services/release_check.h"
#include "services/traffic_monitor.h"
#include "services/window_ids.h"

namespace brenvik::app {

using namespace services::window_id;

void createStateObjects(AppState& state) {
    (void)state;
}

void registerWindows(WindowRouter& router, AppState& state) {
    (void)router;
    (void)state;
    // router.registerWindow(mainWindow, [&state] { return new views::MainWindow(...); });
}

void connectLaunchSteps(services::LaunchSteps& steps, AppState& state) {
    (void)state;
    steps.startTrafficMonitor = [] { services::TrafficMonitor::shared().start(); };
    steps.liveTrafficSubjectCount = [] {
        return static_cast<std::uint64_t>(services::TrafficMonitor::shared().store().trackedSubjectCount());
    };
    steps.startHealthMonitor = [] { cg::NetworkExtensionHealthMonitor::shared()->start(); };
    steps.startBlocklistManager = [] { services::BlocklistManager::shared().start(); };
    steps.checkForUpdatesInBackground = [] {
        if (auto updates = services::AppUpdateService::shared()) updates->checkInBackground();
    };
}

}  // namespace brenvik::app
