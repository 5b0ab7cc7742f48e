#pragma once
// Which entry window the app shows: the filter host permission window while the filter host is
// not installed, the main window once it runs and switching its filter on was allowed or
// refused; none while start-up windows are suppressed. Runs on every change of the filter
// host's status or permission.

#include <QString>

#include <functional>
#include <memory>

#include "foundation/notification_center.h"
#include "integration/network_extension_status.h"
#include "platform/dispatch.h"
#include "services/advance_service.h"
#include "services/app_window_system.h"

namespace brenvik::services {

class WindowRouting : public std::enable_shared_from_this<WindowRouting> {
public:
    struct Environment {
        std::function<cg::NetworkExtensionStatus()> status;
        std::function<bool()> isPermissionGranted;
        AdvanceService* advance = nullptr;
        std::shared_ptr<AppWindowSystem> windows;
        // Null: the process's defaults.
        std::shared_ptr<cg::NotificationCenter> center;
        std::shared_ptr<cg::platform::Queue> mainQueue;
        // True when switching the running host's filter on was refused or went unanswered: the
        // main window shows then too, with its health banner, rather than no window at all.
        std::function<bool()> filterSetupFailed;
    };

    static constexpr auto kMainWindowDelay = std::chrono::milliseconds(200);

    static std::shared_ptr<WindowRouting> create(Environment environment);

    // True once routing has decided for the main window for the current readiness.
    bool shouldShowMainWindow() const { return shouldShowMainWindow_; }
    void routeWindowsForExtensionStatus();
    // A window matches when its identifier starts with `identifier` or its title equals `title`;
    // true at the first matching visible window.
    bool isWindowVisible(const QString& identifier, const QString& title) const;

private:
    explicit WindowRouting(Environment environment);
    Environment env_;
    bool shouldShowMainWindow_ = false;
};

}  // namespace brenvik::services
