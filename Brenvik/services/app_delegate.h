#pragma once
// The app's life around its windows: the launch sequence, becoming active, the quit decision,
// reopening, the reaction to filter host status changes, and the clean-up at termination.
// Services that later parts of the app provide plug into LaunchSteps; a step nobody provided
// is skipped.

#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "flow/connection_values.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/notification_center.h"
#include "foundation/runtime_diagnostics.h"
#include "integration/network_extension_status.h"
#include "platform/dispatch.h"
#include "services/advance_service.h"
#include "services/main_app.h"
#include "services/session_activity.h"

namespace cg {
struct SettingsFileError;
}  // namespace cg

namespace brenvik::services {

enum class UserTerminationBehavior {
    // The tray menu's Quit: quit even with background mode on.
    immediate,
    // The app menu's Quit: stay in the background when background mode is on.
    respectsBackgroundMode,
};

enum class TerminationReply { terminateNow, cancel };

// Where a termination request came from. The session manager (log-out, restart, shut-down) and
// termination signals are the system's; everything else is the user's or another program's.
enum class TerminationOrigin { user, sessionEnd, signal };

// Asks, in Require Approval mode, whether to keep running; true means "Quit & Switch to Allow
// All". The app shows a modal alert; tests answer with a recorder.
class QuitConfirmation {
public:
    virtual ~QuitConfirmation() = default;
    virtual bool confirmQuitAndSwitchToAllowAll() = 0;
    // The switch to Allow All was not stored, so the app keeps running; message says why.
    virtual void showSwitchNotSaved(const std::string& message) = 0;
};

struct RuntimeCounts {
    std::uint64_t processes = 0;
    std::uint64_t flows = 0;
};

// The launch steps that other parts of the app provide.
struct LaunchSteps {
    std::function<void()> startAutomationServer;
    // The tray icon: created when its rules allow, removed, and its "show main window" action
    // (the main window, or the permission window while the filter host is not ready).
    std::function<void()> setupStatusItem;
    std::function<void()> removeStatusItem;
    std::function<void()> showMainWindow;
    std::function<void()> startTrafficMonitor;
    std::function<void()> startHealthMonitor;
    // Watches running programs for "Block Until Quit" rules and removes the expired ones now.
    std::function<void()> startRunningApplicationsWatch;
    std::function<void()> startBlocklistManager;
    // Starts the bandwidth monitor when the filter host is installed (5 s after launch).
    std::function<void()> startNetworkMonitorIfInstalled;
    std::function<void()> terminateNetworkMonitor;
    // The release check (1 s after launch).
    std::function<void()> checkForUpdatesInBackground;
    // Makes sure the approval centre exists before the filter host is asked for its alerts.
    std::function<void()> ensureAlertCenter;
    // For the runtime line: the main table's processes and flows, the live traffic subjects.
    std::function<RuntimeCounts()> runtimeCounts;
    std::function<std::uint64_t()> liveTrafficSubjectCount;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    struct Environment {
        QStringList arguments;
        std::function<cg::NetworkExtensionStatus()> extensionStatus;
        std::function<bool()> isExtensionReady;
        AdvanceService* advance = nullptr;
        std::shared_ptr<MainApp> mainApp;
        std::shared_ptr<cg::NotificationCenter> center;
        std::shared_ptr<cg::DistributedNotificationCenter> distributed;
        std::shared_ptr<cg::platform::Queue> mainQueue;
        // Where the runtime sampler reads the process memory.
        std::shared_ptr<cg::platform::Queue> utilityQueue;
        std::function<cg::ConnectionHandlingMode()> connectionMode;
        // False when the settings file did not take the mode; error then says why.
        std::function<bool(cg::ConnectionHandlingMode, cg::SettingsFileError* error)> setConnectionMode;
        std::function<bool()> shouldTerminateNow;
        std::function<std::optional<bool>()> backgroundModeEnabled;
        std::function<bool()> hideDockIcon;
        std::function<void(const std::vector<std::string>&)> captureLaunchContext;
        std::function<std::optional<cg::RuntimeMemorySnapshot>()> processMemory;
        std::shared_ptr<QuitConfirmation> quitConfirmation;
        // Ends the event loop (the decision was to terminate).
        std::function<void()> exitApplication;
        // The user's session leaving and coming back to the front; null: not watched.
        std::shared_ptr<SessionActivitySource> sessionActivity;
        bool isDesignTimePreview = false;
        LaunchSteps steps;
    };

    static constexpr auto kRuntimeSamplerInterval = std::chrono::seconds(60);
    static constexpr auto kNetworkMonitorDelay = std::chrono::seconds(5);
    static constexpr auto kReleaseCheckDelay = std::chrono::seconds(1);
    static constexpr auto kAppMenuQuitDelay = std::chrono::milliseconds(150);

    // Null parts of the environment fall back to the process's shared services.
    static std::shared_ptr<AppDelegate> create(Environment environment);

    void finishLaunching();
    void applicationDidBecomeActive();
    void applicationWillTerminate();
    // The quit decision for one termination request.
    TerminationReply applicationShouldTerminate(TerminationOrigin origin);
    // Asks to terminate: decides, and ends the event loop when the answer is to terminate.
    void requestTermination(TerminationOrigin origin = TerminationOrigin::user);
    // The app was started again while running (a second launch hands over here).
    void reopenMainWindow();
    void handleNEStatusChanged();
    void handleLogoutNotification() { isUserLoggingOut_ = true; }
    void handleSessionDidBecomeActive() { isUserLoggingOut_ = false; }

    // Quit commands.
    void quitFromStatusMenu();
    void quitFromAppMenu();

    bool isUserLoggingOut() const { return isUserLoggingOut_; }
    std::optional<UserTerminationBehavior> pendingUserTerminationBehavior() const { return pending_; }
    void setPendingUserTerminationBehavior(std::optional<UserTerminationBehavior> b) { pending_ = b; }
    bool isRuntimeSamplerRunning() const { return static_cast<bool>(runtimeSampler_); }
    const LaunchSteps& steps() const { return env_.steps; }
    LaunchSteps& steps() { return env_.steps; }

private:
    explicit AppDelegate(Environment environment);
    void writeStartupLine();
    void startRuntimeSampler();
    void scheduleRuntimeTick();
    void writeRuntimeLine(std::optional<cg::RuntimeMemorySnapshot> memory);
    bool isSystemLoggingOut(TerminationOrigin origin) const;
    TerminationReply confirmQuitInRequireApprovalMode();

    Environment env_;
    bool isUserLoggingOut_ = false;
    std::optional<UserTerminationBehavior> pending_;
    std::shared_ptr<cg::platform::WorkItem> runtimeSampler_;
    cg::ObserverToken statusObserver_;
    cg::ObserverToken sessionResignedObserver_;
    cg::ObserverToken sessionBecameActiveObserver_;
    bool launched_ = false;
};

}  // namespace brenvik::services
