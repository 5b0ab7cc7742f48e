/*
 * Runs the launch sequence, the quit decision, the reopening of the main window and a periodic
 * memory log line, working through an environment whose gaps the constructor fills.
 * finishLaunching() starts the steps once and registers the observers; timers and observers hold
 * weak pointers, so they do not keep the delegate alive. The menu quit commands store a pending
 * behaviour and call requestTermination(), and applicationShouldTerminate() uses it up. The
 * session observers feed the same decision through isUserLoggingOut_.
 */
#include "services/app_delegate.h"

#include <string>
#include <vector>

#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "foundation/encryption_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "integration/network_extension_service.h"
#include "policy/connection_policy_service.h"
#include "services/window_ids.h"

namespace brenvik::services {

namespace n = cg::notifications;
using Case = cg::NetworkExtensionStatus::Case;

namespace {

// One serial queue for the process, shared by the delegates that were given no utilityQueue.
std::shared_ptr<cg::platform::Queue> runtimeSamplerQueue() {
    static auto queue = std::make_shared<cg::platform::SerialQueue>("com.corvane.CorvaneGuard.runtime-sampler");
    return queue;
}

}  // namespace

// The constructor is private, which rules out std::make_shared. Ownership by a shared_ptr is
// required, because the timers and observers get their weak pointers from weak_from_this().
std::shared_ptr<AppDelegate> AppDelegate::create(Environment environment) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment)));
}

AppDelegate::AppDelegate(Environment environment) : env_(std::move(environment)) {
    if (!env_.extensionStatus) {
        env_.extensionStatus = [] { return cg::NetworkExtensionService::shared()->networkExtensionStatus(); };
    }
    if (!env_.isExtensionReady) env_.isExtensionReady = [] { return cg::NetworkExtensionService::shared()->isExtensionReady(); };
    if (!env_.advance) env_.advance = &AdvanceService::shared();
    if (!env_.center) env_.center = cg::NotificationCenter::defaultCenter();
    if (!env_.distributed) env_.distributed = cg::DistributedNotificationCenter::defaultCenter();
    if (!env_.mainQueue) env_.mainQueue = cg::platform::mainQueue();
    if (!env_.utilityQueue) env_.utilityQueue = runtimeSamplerQueue();
    // Has to follow the defaults for the distributed centre and the main queue, since it is handed
    // both; placed higher, it could receive null pointers.
    if (!env_.mainApp) env_.mainApp = MainApp::create({env_.distributed, env_.mainQueue, {}, {}, {}, {}, {}, env_.sessionActivity});
    if (!env_.connectionMode) env_.connectionMode = [] { return cg::ConnectionPolicyService::shared().mode(); };
    if (!env_.setConnectionMode) {
        env_.setConnectionMode = [](cg::ConnectionHandlingMode mode, cg::SettingsFileError* error) {
            return cg::ConnectionPolicyService::shared().setMode(mode, error);
        };
    }
    if (!env_.shouldTerminateNow) env_.shouldTerminateNow = [] { return cg::AppUtilityService::shared().shouldTerminateNow(); };
    if (!env_.backgroundModeEnabled) env_.backgroundModeEnabled = [] { return cg::AppConfig::shared().backgroundModeEnabled(); };
    if (!env_.hideDockIcon) env_.hideDockIcon = [] { return cg::AppConfig::shared().hideDockIcon(); };
    if (!env_.captureLaunchContext) {
        env_.captureLaunchContext = [](const std::vector<std::string>& arguments) {
            cg::AppUtilityService::shared().captureLaunchContext(arguments);
        };
    }
    if (!env_.processMemory) env_.processMemory = [] { return cg::RuntimeDiagnostics::currentProcessMemory(); };
}

void AppDelegate::finishLaunching() {
    // A second call would run the start steps again and queue both delayed ones twice.
    if (env_.isDesignTimePreview || launched_) return;
    launched_ = true;
    auto& steps = env_.steps;
    auto run = [](const std::function<void()>& step) {
        if (step) step();
    };
    std::weak_ptr<AppDelegate> weak = weak_from_this();

    writeStartupLine();
    startRuntimeSampler();
    env_.mainApp->start();
    std::vector<std::string> arguments;
    for (const auto& argument : env_.arguments) arguments.push_back(argument.toStdString());
    // Goes before the suppression is captured: by default this call and the login question behind
    // the suppression both go to AppUtilityService, and the answer is taken only once, on the next
    // line.
    env_.captureLaunchContext(arguments);
    env_.advance->captureStartupWindowSuppression(env_.arguments);
    env_.advance->applyActivationPolicy();
    run(steps.startAutomationServer);
    run(steps.setupStatusItem);
    run(steps.startTrafficMonitor);
    run(steps.startHealthMonitor);
    run(steps.startRunningApplicationsWatch);
    run(steps.startBlocklistManager);
    statusObserver_ = env_.center->addObserver(n::NEStatusChangedNotification, [weak](const cg::Notification&) {
        if (auto self = weak.lock()) self->handleNEStatusChanged();
    });
    // The step is looked up when the timer fires, so one plugged in through steps() during the
    // wait still runs. The release check is queued later but has the shorter delay, so it comes
    // due first.
    env_.mainQueue->asyncAfter(kNetworkMonitorDelay, [weak] {
        auto self = weak.lock();
        if (self && self->env_.steps.startNetworkMonitorIfInstalled) self->env_.steps.startNetworkMonitorIfInstalled();
    });
    // Without a source nothing is observed, and isUserLoggingOut_ changes only when its handlers
    // are called directly.
    if (env_.sessionActivity) {
        sessionResignedObserver_ = env_.sessionActivity->addObserver(SessionActivityChange::didResignActive, [weak] {
            if (auto self = weak.lock()) self->handleLogoutNotification();
        });
        sessionBecameActiveObserver_ = env_.sessionActivity->addObserver(SessionActivityChange::didBecomeActive, [weak] {
            if (auto self = weak.lock()) self->handleSessionDidBecomeActive();
        });
    }
    env_.mainQueue->asyncAfter(kReleaseCheckDelay, [weak] {
        auto self = weak.lock();
        if (self && self->env_.steps.checkForUpdatesInBackground) self->env_.steps.checkForUpdatesInBackground();
    });
}

void AppDelegate::writeStartupLine() {
    auto& config = cg::AppConfig::shared();
    // An unset value is logged as nil to tell it from false, although the quit decision treats the
    // two alike.
    const auto background = config.backgroundModeEnabled();
    cg::Logger::info("[Startup][MainApp] selectedInterval=" + std::string(cg::rawValue(config.selectedTimeInterval())) +
                     " backgroundMode=" + (background ? (*background ? "true" : "false") : "nil") +
                     " verboseRuntimeLogging=" + (config.verboseRuntimeLogging() ? "true" : "false"));
}

void AppDelegate::startRuntimeSampler() {
    // The item stays non-null while the timer waits and while a reading is under way, so a second
    // chain of ticks cannot start beside the first.
    if (runtimeSampler_) return;
    scheduleRuntimeTick();
}

void AppDelegate::scheduleRuntimeTick() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto readMemory = env_.processMemory;
    auto mainQueue = env_.mainQueue;
    // One round waits 60 s, reads the memory on the utility queue, then logs and queues the next
    // round on the main queue. The reader and the queue are captured as copies, so the utility
    // queue never touches the delegate's members. The next wait begins only after the line is
    // written, so slow readings stretch the interval instead of piling up.
    runtimeSampler_ = env_.utilityQueue->asyncAfter(kRuntimeSamplerInterval, [weak, readMemory, mainQueue] {
        auto memory = readMemory();
        mainQueue->async([weak, memory] {
            auto self = weak.lock();
            // Termination cancels the sampler; a reading already on its way is dropped.
            if (!self || !self->runtimeSampler_) return;
            self->writeRuntimeLine(memory);
            self->scheduleRuntimeTick();
        });
    });
}

// A failed memory reading and a missing counter are both logged as 0, so a zero here can also mean
// unknown.
void AppDelegate::writeRuntimeLine(std::optional<cg::RuntimeMemorySnapshot> memory) {
    const RuntimeCounts counts = env_.steps.runtimeCounts ? env_.steps.runtimeCounts() : RuntimeCounts{};
    const std::uint64_t subjects = env_.steps.liveTrafficSubjectCount ? env_.steps.liveTrafficSubjectCount() : 0;
    cg::Logger::info("[Runtime][MainApp] rssMB=" + std::to_string(memory ? memory->residentSizeMB() : 0) +
                     " footprintMB=" + std::to_string(memory ? memory->physicalFootprintMB() : 0) +
                     " processes=" + std::to_string(counts.processes) + " flows=" + std::to_string(counts.flows) +
                     " liveTrafficSubjects=" + std::to_string(subjects));
}

void AppDelegate::applicationDidBecomeActive() {
    if (env_.isDesignTimePreview) return;
    if (env_.steps.ensureAlertCenter) env_.steps.ensureAlertCenter();
    if (!env_.distributed->post(n::InteractiveConnectionAlertsSnapshotRequestNotification)) {
        cg::Logger::debug("Cannot ask the filter host for its waiting connections");
    }
}

void AppDelegate::applicationWillTerminate() {
    if (runtimeSampler_) runtimeSampler_->cancel();
    // Cancelling alone does not cover a reading that has already begun; the null pointer is what
    // its main-queue half checks before it logs and schedules again.
    runtimeSampler_.reset();
    if (env_.steps.terminateNetworkMonitor) env_.steps.terminateNetworkMonitor();
}

bool AppDelegate::isSystemLoggingOut(TerminationOrigin origin) const {
    // A request of user origin also counts as the system's while the session is marked as
    // resigned.
    return origin != TerminationOrigin::user || isUserLoggingOut_;
}

TerminationReply AppDelegate::applicationShouldTerminate(TerminationOrigin origin) {
    // Taken out before any return, so that a behaviour serves a single request. Left in place, an
    // immediate quit that ended early or was cancelled would also decide the next request.
    const auto pending = std::exchange(pending_, std::nullopt);
    env_.center->post(n::closeAllSheetsNotification);
    if (!env_.isExtensionReady()) return TerminationReply::terminateNow;
    if (env_.shouldTerminateNow()) return TerminationReply::terminateNow;
    const bool requireApproval = env_.connectionMode() == cg::ConnectionHandlingMode::askUnknown;
    // Tested before the system's origin, so a menu quit in askUnknown mode is confirmed even while
    // the session is resigned. Outside that mode, respectsBackgroundMode falls through to the
    // checks below.
    if (pending) {
        if (requireApproval) return confirmQuitInRequireApprovalMode();
        if (*pending == UserTerminationBehavior::immediate) return TerminationReply::terminateNow;
    }
    if (isSystemLoggingOut(origin)) return TerminationReply::terminateNow;
    // Updates come from the package manager: no update session can be in progress here.
    if (requireApproval) return confirmQuitInRequireApprovalMode();
    // An unset optional does not equal true, so only an explicit yes keeps the app running. For
    // example, the app menu's Quit with a ready filter host, mode allowAll and the value true
    // moves the windows to the background and answers cancel.
    if (env_.backgroundModeEnabled() == true) {
        env_.advance->enterBackgroundMode();
        return TerminationReply::cancel;
    }
    return TerminationReply::terminateNow;
}

TerminationReply AppDelegate::confirmQuitInRequireApprovalMode() {
    if (env_.advance->windowSystem()) env_.advance->windowSystem()->activateAllWindows();
    // A missing dialog counts as a refusal: the mode stays as it is and the app keeps running.
    // Past this test the pointer is known to be set, which showSwitchNotSaved() below relies on.
    if (!env_.quitConfirmation || !env_.quitConfirmation->confirmQuitAndSwitchToAllowAll()) {
        return TerminationReply::cancel;
    }
    // Quitting while the filter host stays in Require Approval would leave every new connection
    // of an unknown app waiting for an answer nobody can give.
    cg::SettingsFileError error;
    if (!env_.setConnectionMode(cg::ConnectionHandlingMode::allowAll, &error)) {
        env_.quitConfirmation->showSwitchNotSaved(cg::unsavedChangeMessage("The connection mode Allow All", error) +
                                                  " Brenvik keeps running: Require Approval only works while it runs.");
        return TerminationReply::cancel;
    }
    return TerminationReply::terminateNow;
}

void AppDelegate::requestTermination(TerminationOrigin origin) {
    // The decision has effects of its own, such as closing sheets, asking the user or entering the
    // background. They happen even when no exitApplication is set.
    if (applicationShouldTerminate(origin) == TerminationReply::terminateNow && env_.exitApplication) {
        env_.exitApplication();
    }
}

void AppDelegate::quitFromStatusMenu() {
    pending_ = UserTerminationBehavior::immediate;
    requestTermination(TerminationOrigin::user);
}

void AppDelegate::quitFromAppMenu() {
    env_.center->post(n::closeAllSheetsNotification);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Gives the sheets 150 ms to close. The behaviour is stored only after the wait, so another
    // request arriving in between cannot use it up.
    env_.mainQueue->asyncAfter(kAppMenuQuitDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->pending_ = UserTerminationBehavior::respectsBackgroundMode;
        self->requestTermination(TerminationOrigin::user);
    });
}

void AppDelegate::reopenMainWindow() {
    env_.advance->prepareForUserWindow();
    auto windows = env_.advance->windowSystem();
    if (windows) {
        for (const auto& window : windows->windows()) {
            // The first window matching by title or identifier settles the search. If visible, it
            // is brought forward and the work is done; if not, the loop ends and the window is
            // requested below.
            if (window.title != QStringLiteral("Brenvik") && window.identifier != window_id::mainWindow) continue;
            if (window.visible) {
                windows->bringToFront(window.identifier);
                return;
            }
            break;
        }
    }
    if (env_.steps.showMainWindow) {
        env_.steps.showMainWindow();
        return;
    }
    // Until the tray provides its own: the main window, or the permission window while the
    // filter host is not ready.
    env_.advance->requestWindow(env_.isExtensionReady() ? window_id::mainWindow : window_id::networkExtensionPermission);
    if (windows) {
        std::weak_ptr<AppWindowSystem> weakWindows = windows;
        // Queued rather than called, so activation comes after the opener has returned. The weak
        // pointer lets the window system go away in the meantime.
        env_.mainQueue->async([weakWindows] {
            if (auto w = weakWindows.lock()) w->activateAllWindows();
        });
    }
}

void AppDelegate::handleNEStatusChanged() {
    // With the taskbar entry hidden, the tray item is kept whatever the status; otherwise only an
    // installed filter host keeps it. The previous status is not remembered, so setupStatusItem
    // can be called again while the item exists.
    const bool keepItem = env_.hideDockIcon() || env_.extensionStatus().kind() == Case::installed;
    const auto& step = keepItem ? env_.steps.setupStatusItem : env_.steps.removeStatusItem;
    if (step) step();
}

}  // namespace brenvik::services
