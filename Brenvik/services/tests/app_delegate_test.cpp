/*
 * Drives the app delegate through launch, minute-by-minute logging, status changes, reopening and
 * termination, with the surroundings replaced by recorders. The Launch fixture wires an in-memory
 * bus, a recording window system and named steps into the delegate's environment; the tests then
 * call the delegate or post notifications and compare the recorded steps, window calls, bus
 * messages and log lines. Time is virtual and moves through tick(), so delays are checked to the
 * millisecond without waiting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/app_config.h"
#include "foundation/notification_names.h"
#include "platform/bus.h"
#include "platform/log.h"
#include "qt_test_support.h"
#include "recording_window_system.h"
#include "services/app_delegate.h"
#include "services/window_ids.h"
#include "temp_dir.h"

namespace brenvik::services {
namespace {

using namespace std::chrono_literals;
namespace n = cg::notifications;

// The environment's callbacks capture this and read the fields when called, so a test can change
// status, ready, hideDock or memory after construction. For the same reason a Launch has to stay
// at its address. The delegate is declared last and so its pointer is released first, before the
// fields those callbacks read.
struct Launch {
    testing::VirtualMainQueue main;
    // Shares the main queue's clock, so one advance moves the delayed work of both queues. This
    // needs main to be declared first.
    std::shared_ptr<cg::platform::ManualQueue> utility =
        std::make_shared<cg::platform::ManualQueue>("utility", main.clock());
    std::shared_ptr<testing::RecordingWindowSystem> windows = std::make_shared<testing::RecordingWindowSystem>();
    bool hideDock = false;
    AdvanceService advance{{[this] { return hideDock; }, [] { return false; }, {}}};
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();
    std::shared_ptr<cg::platform::InMemoryBus> bus = cg::platform::InMemoryBus::create();
    std::shared_ptr<cg::DistributedNotificationCenter> distributed = std::make_shared<cg::DistributedNotificationCenter>(
        bus->connect(::getuid(), 77), cg::DistributedNotificationCenter::Options{cg::ProcessRole::app, {}});
    cg::testing::TempDir home;
    cg::NetworkExtensionStatus status = cg::NetworkExtensionStatus::notInstalled();
    bool ready = false;
    std::vector<std::string> steps;
    // Given in bytes: 50 shifted left by 20 is 50 MiB, which the runtime line prints as rssMB=50.
    std::optional<cg::RuntimeMemorySnapshot> memory = cg::RuntimeMemorySnapshot{50ull << 20, 30ull << 20};
    std::shared_ptr<SessionActivityObservers> session = std::make_shared<SessionActivityObservers>();
    std::shared_ptr<AppDelegate> delegate;

    explicit Launch(QStringList arguments = {"brenvik"}) {
        advance.setWindowSystem(windows);
        AppDelegate::Environment env;
        env.arguments = std::move(arguments);
        env.extensionStatus = [this] { return status; };
        env.isExtensionReady = [this] { return ready; };
        env.advance = &advance;
        // Makes a callback that appends its name to steps when it runs, so the order of the names
        // is the order of the calls.
        auto step = [this](std::string name) { return [this, name] { steps.push_back(name); }; };
        // These three steps belong to MainApp and land in the same list as the delegate's own. The
        // folder and the process id given here are what the hand-shake is expected to announce.
        env.mainApp = MainApp::create({distributed, nullptr, step("crash reports"), step("database"), step("recent blocked"),
                                       [this] { return home.path() / "app"; }, [] { return 4242; }, session});
        env.center = center;
        env.distributed = distributed;
        env.utilityQueue = utility;
        env.sessionActivity = session;
        env.connectionMode = [] { return cg::ConnectionHandlingMode::allowAll; };
        env.setConnectionMode = [](cg::ConnectionHandlingMode, cg::SettingsFileError*) { return true; };
        env.shouldTerminateNow = [] { return false; };
        env.backgroundModeEnabled = [] { return std::optional<bool>(true); };
        env.hideDockIcon = [this] { return hideDock; };
        // This callback takes arguments, so it cannot be a step itself; it makes one and runs it
        // on the spot.
        env.captureLaunchContext = [step](const std::vector<std::string>&) { step("launch context")(); };
        env.processMemory = [this] { return memory; };
        env.steps.startAutomationServer = step("automation server");
        env.steps.setupStatusItem = step("status item");
        env.steps.removeStatusItem = step("remove status item");
        env.steps.startTrafficMonitor = step("traffic monitor");
        env.steps.startHealthMonitor = step("health monitor");
        env.steps.startRunningApplicationsWatch = step("running applications");
        env.steps.startBlocklistManager = step("blocklist manager");
        env.steps.startNetworkMonitorIfInstalled = step("network monitor");
        env.steps.terminateNetworkMonitor = step("stop network monitor");
        env.steps.checkForUpdatesInBackground = step("release check");
        env.steps.ensureAlertCenter = step("alert center");
        env.steps.runtimeCounts = [] { return RuntimeCounts{2, 9}; };
        env.steps.liveTrafficSubjectCount = [] { return std::uint64_t{5}; };
        delegate = AppDelegate::create(std::move(env));
    }
    // The utility queue runs before the main queue, so what utility work hands to the main queue
    // is still done within the same tick. Work going the other way waits for the next tick.
    void tick(cg::platform::Duration d) {
        main.clock()->advance(d);
        utility->runAll();
        main.runAll();
    }
};

TEST(AppDelegateTest, LaunchRunsItsStepsInOrderAndTheDelayedOnesLater) {
    cg::platform::ScopedLogCapture log;
    std::vector<nlohmann::json> exchanges;
    Launch launch;
    // The token is kept in a variable because dropping it would end the observation. This
    // connection stands in for the filter host's side of the bus.
    auto seen = launch.bus->connect(0, 1, true)->observe(
        n::ExchangeDataNotification, [&](std::string_view, const nlohmann::json& info, const auto&) { exchanges.push_back(info); });
    // The startup line below prints nil from this shared setting, although the environment's own
    // backgroundModeEnabled answers true.
    cg::AppConfig::shared().setBackgroundModeEnabled(std::nullopt);
    // Nothing watches the session before the launch.
    launch.session->post(SessionActivityChange::didResignActive);
    // The change posted above had no effect, so the flag is still at its initial value.
    EXPECT_FALSE(launch.delegate->isUserLoggingOut());
    launch.delegate->finishLaunching();
    // The first three names come from MainApp and the others from the delegate's environment. The
    // delayed steps must be absent here.
    EXPECT_EQ(launch.steps, (std::vector<std::string>{"crash reports", "database", "recent blocked", "launch context",
                                                      "automation server", "status item", "traffic monitor",
                                                      "health monitor", "running applications", "blocklist manager"}));
    EXPECT_TRUE(log.contains("[Startup][MainApp] selectedInterval=last15Minutes backgroundMode=nil "
                                    "verboseRuntimeLogging=false"));
    // The hand-shake: the data folder (created private) and the process id.
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0]["applicationSupportURL"], (launch.home.path() / "app").string());
    EXPECT_EQ(exchanges[0]["pid"], 4242);
    struct stat st {};
    ASSERT_EQ(::stat((launch.home.path() / "app").c_str(), &st), 0);
    // The mask strips the file type bits, leaving the permissions: full access for the owner and
    // none for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Emptied so that the following checks see just the delayed steps.
    launch.steps.clear();
    // 999 ms and then 1 ms bracket the release check at exactly one second after launch. The 4 s
    // after that reach five seconds, by which time the network monitor has started.
    launch.tick(999ms);
    EXPECT_TRUE(launch.steps.empty());
    launch.tick(1ms);
    EXPECT_EQ(launch.steps, std::vector<std::string>{"release check"});
    launch.tick(4s);
    EXPECT_EQ(launch.steps, (std::vector<std::string>{"release check", "network monitor"}));

    // The filter host asks again: the folder is announced again.
    launch.bus->connect(0, 1, true)->post(n::RequestExchangeDataFromNetworkExtensionNotification, nlohmann::json::object());
    // The answer to the bus request is looked for after the main queue has run. The session
    // changes further down are checked with no queue run in between.
    launch.main.runAll();
    EXPECT_EQ(exchanges.size(), 2u);
    // The user switches to another session and back: logging out is assumed while away, and the
    // folder is announced again on the way back (only then).
    launch.session->post(SessionActivityChange::didResignActive);
    EXPECT_TRUE(launch.delegate->isUserLoggingOut());
    EXPECT_EQ(exchanges.size(), 2u);
    launch.session->post(SessionActivityChange::didBecomeActive);
    EXPECT_FALSE(launch.delegate->isUserLoggingOut());
    EXPECT_EQ(exchanges.size(), 3u);
    // Launching twice does nothing the second time.
    launch.delegate->finishLaunching();
    EXPECT_EQ(exchanges.size(), 3u);
}

TEST(AppDelegateTest, RuntimeLineEveryMinuteUntilTermination) {
    cg::platform::ScopedLogCapture log;
    Launch launch;
    launch.delegate->finishLaunching();
    // 59 s show nothing and one more second brings the line, so the first sample comes a full
    // minute after launch and not at launch.
    launch.tick(59s);
    EXPECT_FALSE(log.contains("[Runtime][MainApp]"));
    launch.tick(1s);
    EXPECT_TRUE(log.contains(
        "[Runtime][MainApp] rssMB=50 footprintMB=30 processes=2 flows=9 liveTrafficSubjects=5"));
    // Without a memory reading the line is still written, with zeros for both sizes and the counts
    // unchanged.
    launch.memory.reset();
    launch.tick(60s);
    EXPECT_TRUE(log.contains("[Runtime][MainApp] rssMB=0 footprintMB=0 processes=2"));

    launch.delegate->applicationWillTerminate();
    EXPECT_FALSE(launch.delegate->isRuntimeSamplerRunning());
    EXPECT_EQ(launch.steps.back(), "stop network monitor");
    // Two whole sampling periods pass after termination; an unchanged number of log lines shows
    // that no sample was taken in them.
    const auto lines = log.messages().size();
    launch.tick(120s);
    EXPECT_EQ(log.messages().size(), lines);
}

TEST(AppDelegateTest, StartupWindowSuppressionAndTaskbarPolicyAtLaunch) {
    // The launch argument suppresses the startup windows but leaves the taskbar policy regular.
    // The second launch shows the reverse: a hidden taskbar entry gives the accessory policy and
    // suppresses nothing.
    Launch automation({"brenvik", "--automation-launch"});
    automation.delegate->finishLaunching();
    EXPECT_TRUE(automation.advance.suppressStartupWindows());
    EXPECT_EQ(automation.windows->policy, ActivationPolicy::regular);

    Launch hidden;
    hidden.hideDock = true;
    hidden.delegate->finishLaunching();
    EXPECT_FALSE(hidden.advance.suppressStartupWindows());
    EXPECT_EQ(hidden.windows->policy, ActivationPolicy::accessory);
}

TEST(AppDelegateTest, StatusChangesKeepTheTrayIconOnlyWhenInstalledOrTheTaskbarEntryIsHidden) {
    struct Case {
        cg::NetworkExtensionStatus status;
        bool hideDock;
        const char* step;
    };
    // The last case differs from the launch default in hideDock alone: nothing is installed, yet
    // the hidden taskbar entry is enough to keep the icon.
    const Case cases[] = {
        {cg::NetworkExtensionStatus::installed(), false, "status item"},
        {cg::NetworkExtensionStatus::needsUserApproval(), false, "remove status item"},
        {cg::NetworkExtensionStatus::error("x"), false, "remove status item"},
        {cg::NetworkExtensionStatus::notInstalled(), true, "status item"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.caseName());
        Launch launch;
        launch.delegate->finishLaunching();
        // Launching has already recorded a status item step, which would otherwise hide what the
        // status change does.
        launch.steps.clear();
        launch.status = c.status;
        launch.hideDock = c.hideDock;
        launch.center->post(n::NEStatusChangedNotification);
        EXPECT_EQ(launch.steps, std::vector<std::string>{c.step});
    }
}

TEST(AppDelegateTest, ReopenBringsTheMainWindowBackOrOpensTheEntryWindow) {
    Launch launch({"brenvik", "--automation-launch"});
    launch.delegate->finishLaunching();
    launch.windows->windowList = {{window_id::mainWindow, "Brenvik", true, true}};
    // Launching has made window calls of its own; emptied, the list can be compared as a whole
    // with the two calls of reopening.
    launch.windows->calls.clear();
    launch.delegate->reopenMainWindow();
    // The automation argument had switched suppression on, so reopening has to lift it for windows
    // to appear again.
    EXPECT_FALSE(launch.advance.suppressStartupWindows());
    EXPECT_EQ(launch.windows->calls, (std::vector<QString>{"regular", "front mainWindow"}));
    EXPECT_FALSE(launch.windows->windowList[0].minimized);

    // No main window: the permission window while the filter host is not ready.
    launch.windows->windowList.clear();
    launch.windows->calls.clear();
    launch.advance.setWindowOpener([&](const QString& id) { launch.windows->openWindow(id); });
    launch.delegate->reopenMainWindow();
    EXPECT_TRUE(launch.windows->isOpen(window_id::networkExtensionPermission));
    // The permission window opened just before does not pass for the main window: once the filter
    // host is ready, the same call opens the main one.
    launch.ready = true;
    launch.delegate->reopenMainWindow();
    EXPECT_TRUE(launch.windows->isOpen(window_id::mainWindow));
}

// finishLaunching() is not called here, so the steps list holds nothing but what becoming active
// does. Two activations give two requests: a repeated one is not swallowed.
TEST(AppDelegateTest, BecomingActiveAsksTheFilterHostForItsWaitingConnections) {
    Launch launch;
    int requests = 0;
    auto seen = launch.bus->connect(0, 1, true)->observe(n::InteractiveConnectionAlertsSnapshotRequestNotification,
                                                         [&](std::string_view, const auto&, const auto&) { ++requests; });
    launch.delegate->applicationDidBecomeActive();
    launch.delegate->applicationDidBecomeActive();
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(launch.steps, (std::vector<std::string>{"alert center", "alert center"}));
}

}  // namespace
}  // namespace brenvik::services
