/*
 * Picks the entry window from the filter host's status, the permission and the start-up
 * suppression, tested in that order of precedence: checking, suppressed, ready, not ready.
 * shouldShowMainWindow_ remembers the last decision, so repeated calls while ready open the main
 * window once.
 */
#include "services/window_routing.h"

#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "services/window_ids.h"

namespace brenvik::services {

using Case = cg::NetworkExtensionStatus::Case;

std::shared_ptr<WindowRouting> WindowRouting::create(Environment environment) {
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<WindowRouting>(new WindowRouting(std::move(environment)));
}

WindowRouting::WindowRouting(Environment environment) : env_(std::move(environment)) {
    // Only these three have defaults. The caller must set status, isPermissionGranted and windows,
    // which are used without a check.
    if (!env_.center) env_.center = cg::NotificationCenter::defaultCenter();
    if (!env_.mainQueue) env_.mainQueue = cg::platform::mainQueue();
    if (!env_.advance) env_.advance = &AdvanceService::shared();
}

bool WindowRouting::isWindowVisible(const QString& identifier, const QString& title) const {
    for (const auto& window : env_.windows->windows()) {
        const bool matches = (!window.identifier.isEmpty() && window.identifier.startsWith(identifier)) ||
                             window.title == title;
        if (matches && window.visible) return true;
    }
    return false;
}

void WindowRouting::routeWindowsForExtensionStatus() {
    if (env_.status().kind() == Case::isCheckingStatus) {
        // Clearing the flag lets the next ready status open the main window again.
        shouldShowMainWindow_ = false;
        env_.windows->dismissWindow(window_id::mainWindow);
        return;
    }
    const bool ready = env_.status().kind() == Case::installed &&
                       (env_.isPermissionGranted() || (env_.filterSetupFailed && env_.filterSetupFailed()));

    if (env_.advance->suppressStartupWindows()) {
        // The flag follows readiness even though no window opens, so a later call that is still
        // ready returns early.
        shouldShowMainWindow_ = ready;
        env_.windows->dismissWindow(window_id::mainWindow);
        env_.windows->dismissWindow(window_id::networkExtensionPermission);
        return;
    }

    if (ready) {
        if (shouldShowMainWindow_) return;
        shouldShowMainWindow_ = true;
        cg::Logger::debug("✅ Extension ready - opening main window");
        env_.center->post(cg::notifications::closeAllSheetsNotification);
        // Queued steps run even if another routing happens meanwhile. They hold the window
        // system weakly: a step still queued when the app (or a test) lets it go must not keep
        // its windows alive past the application object.
        std::weak_ptr<AppWindowSystem> weakWindows = env_.windows;
        auto queue = env_.mainQueue;
        queue->asyncAfter(kMainWindowDelay, [weakWindows, queue] {
            auto windows = weakWindows.lock();
            if (!windows) return;
            // Opens the main window before the permission window is dismissed, so the change does
            // not pass through a state with neither. Activation waits for a later turn of the
            // queue.
            windows->openWindow(window_id::mainWindow);
            queue->async([weakWindows] {
                if (auto w = weakWindows.lock()) w->activateAllWindows();
            });
            windows->dismissWindow(window_id::networkExtensionPermission);
        });
        return;
    }

    shouldShowMainWindow_ = false;
    // Installed but with the permission still open: no window is opened or dismissed here.
    if (env_.status().kind() == Case::installed) return;
    cg::Logger::debug("⚠️ Extension not ready - opening permission window");
    // Skipped when the window is already visible, so repeated status changes do not keep pulling
    // it to the front.
    if (!isWindowVisible(window_id::networkExtensionPermission, QStringLiteral("Filter Service Permission"))) {
        env_.windows->openWindow(window_id::networkExtensionPermission);
        std::weak_ptr<AppWindowSystem> weakWindows = env_.windows;
        env_.mainQueue->async([weakWindows] {
            if (auto windows = weakWindows.lock()) windows->activateAllWindows();
        });
    }
    env_.windows->dismissWindow(window_id::mainWindow);
}

}  // namespace brenvik::services
