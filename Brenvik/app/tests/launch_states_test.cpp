// The app against the filter host's states: what it shows and what it asks of the system.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "activity_fixture.h"
#include "app/brenvik_app.h"
#include "app/status_menu_controller.h"
#include "automation/command_router.h"
#include "database/database_service.h"
#include "flow/block_rule_service.h"
#include "foundation/app_config.h"
#include "foundation/file_service.h"
#include "integration/network_extension_health.h"
#include "integration/network_extension_status.h"
#include "integration/systemd_filter_host.h"
#include "policy/connection_policy_service.h"
#include "fake_system_extensions.h"
#include "fake_systemd.h"
#include "private_bus.h"
#include "qt_test_support.h"
#include "render_for_review.h"
#include "services/window_ids.h"
#include "temp_dir.h"
#include "views/activity/activity_panel.h"
#include "views/activity/activity_table_view.h"
#include "views/activity/main_window.h"
#include "viewmodels/activity_table.h"
#include "views/settings/settings_window.h"

namespace brenvik::app {
namespace {

using namespace std::chrono_literals;
namespace id = services::window_id;
using Kind = cg::ExtensionRequestKind;

class QuitQuestion final : public services::QuitConfirmation {
public:
    bool confirmQuitAndSwitchToAllowAll() override {
        ++asked;
        return quit;
    }
    void showSwitchNotSaved(const std::string& message) override { notSaved.push_back(message); }
    int asked = 0;
    bool quit = false;
    std::vector<std::string> notSaved;
};

void writeBundle(const std::filesystem::path& bundle, const std::string& build) {
    std::filesystem::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>" << build << "</string>"
           "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>";
}

// The running host as the system names it: by a process id while the test says it runs.
class FakePresence final : public cg::FilterHostPresence {
public:
    explicit FakePresence(const bool& running) : running_(running) {}
    std::optional<pid_t> runningHostPid() const override { return running_ ? std::optional<pid_t>(4242) : std::nullopt; }
    void refresh() override {}
    cg::Subscription observeChanges(std::function<void()> callback, std::shared_ptr<cg::platform::Queue> queue) override {
        watchers.emplace_back(std::move(callback), std::move(queue));
        return cg::Subscription([] {});
    }
    // The bus says the host's name changed owner.
    void announce() {
        for (auto& [callback, queue] : watchers) queue->async(callback);
    }
    std::vector<std::pair<std::function<void()>, std::shared_ptr<cg::platform::Queue>>> watchers;

private:
    const bool& running_;
};

struct App {
    testing::VirtualMainQueue main;
    cg::testing::TempDir dir;
    std::shared_ptr<cg::testing::FakeExtensionManager> extensions = std::make_shared<cg::testing::FakeExtensionManager>();
    std::shared_ptr<cg::testing::FakeFilterManager> filter = std::make_shared<cg::testing::FakeFilterManager>();
    bool hostRunning = false;
    std::optional<std::string> storedBuild;
    std::optional<std::string> rulesNotTaken;  // why the host takes none of this user's rules
    std::shared_ptr<cg::NetworkExtensionService> service;
    std::shared_ptr<cg::NetworkExtensionHealthMonitor> health;
    std::shared_ptr<FakePresence> presence = std::make_shared<FakePresence>(hostRunning);
    std::shared_ptr<QuitQuestion> quitQuestion = std::make_shared<QuitQuestion>();
    int exits = 0;
    std::unique_ptr<BrenvikApp> app;

    // On `controller`, when given, in place of the fakes: the Linux layer on a private bus.
    explicit App(const std::string& carriedBuild = "7", std::shared_ptr<cg::SystemdFilterHost> controller = nullptr) {
        writeBundle(dir.path() / "host.systemextension", carriedBuild);
        cg::NetworkExtensionService::Environment env;
        env.extensionManager = extensions;
        env.filterManager = filter;
        env.isExtensionProcessRunning = [this] { return hostRunning; };
        if (controller) {
            env.extensionManager = controller;
            env.filterManager = controller;
            env.isExtensionProcessRunning = [controller] { return controller->runningHostPid().has_value(); };
        }
        env.embeddedExtensionBundlePath = dir.path() / "host.systemextension";
        env.loadLastInstalledBuildNumber = [this] { return storedBuild; };
        env.storeLastInstalledBuildNumber = [this](std::optional<std::string> b) { storedBuild = std::move(b); };
        // Where the app's delegate listens for status changes, as the process's own host posts.
        env.notificationCenter = cg::NotificationCenter::defaultCenter();
        env.rulesNotTakenReason = [this] { return rulesNotTaken; };
        service = cg::NetworkExtensionService::create(std::move(env));
        health = controller ? cg::NetworkExtensionHealthMonitor::create(service, controller, controller, cg::platform::mainQueue())
                            : cg::NetworkExtensionHealthMonitor::create(service, filter, presence, cg::platform::mainQueue());
        BrenvikApp::Options options;
        options.arguments = {"brenvik"};
        options.networkExtensionService = service;
        options.healthMonitor = health;
        options.quitConfirmation = quitQuestion;
        options.exitApplication = [this] { ++exits; };
        app = std::make_unique<BrenvikApp>(std::move(options));
    }
    ~App() {
        app.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The system describes the filter host (none: not installed); a save of the filter
    // configuration gets saveAnswer (none: allowed).
    void describe(std::vector<cg::ExtensionProperties> records, std::optional<cg::PlatformError> saveAnswer = std::nullopt) {
        extensions->delegate()->requestFoundProperties(extensions->last().request, records);
        if (filter->pendingLoads.size()) filter->answerLoad();
        main.runAll();
        if (filter->pendingSaves.size()) filter->answerSave(saveAnswer);
        main.advance(1s);
    }
    // Answers every load of the filter configuration asked for so far (the health monitor's).
    void answerLoads(std::optional<cg::PlatformError> error = std::nullopt) {
        while (!filter->pendingLoads.empty()) {
            filter->answerLoad(error);
            main.runAll();
        }
    }
    views::MainWindow* mainWindow() { return qobject_cast<views::MainWindow*>(app->router().window(id::mainWindow)); }
    bool isOpen(const QString& identifier) {
        QWidget* window = app->router().window(identifier);
        return window && window->isVisible();
    }
};

cg::ExtensionProperties host(bool enabled, std::string build = "7") {
    cg::ExtensionProperties p;
    p.bundleIdentifier = cg::kNetworkExtensionIdentifier;
    p.bundleVersion = std::move(build);
    p.bundleShortVersion = "1.0";
    p.isEnabled = enabled;
    return p;
}

// Why the host takes none of this user's rules, as the filter host controller says it.
const std::string kRulesOfAnotherUser = "The filter service takes the rules of the user at the console, who is another user, so "
                                        "your Block List, connection mode and other rules are not applied.";

// Launches against a host that runs and filters without this user's rules.
void launchFilteringWithoutThisUsersRules(App& a) {
    a.rulesNotTaken = kRulesOfAnotherUser;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.describe({host(true)});
    a.answerLoads();
}

// A running host whose filter the app could not switch on (no polkit, no agent, or the person
// declined) left the app with no window at all; one that already filtered was saved again.
TEST(LaunchStatesTest, WhatTheAppShowsAndRequestsForEachFilterHostState) {
    const cg::FilterConfiguration off;
    cg::FilterConfiguration onByRoot;  // "Enabled" alone, as root may have set it
    onByRoot.isEnabled = true;
    const cg::PlatformError refused{"org.freedesktop.DBus.Error.AccessDenied", "Not authorized"};
    struct Case {
        const char* name;
        std::vector<cg::ExtensionProperties> records;
        bool running;
        cg::FilterConfiguration hostHolds;
        std::optional<cg::PlatformError> saveAnswer;
        bool mainWindow;
        bool permissionWindow;
        bool ready;
        std::size_t activations;  // after the start-up re-install check
        std::size_t saves;
    };
    const Case cases[] = {
        {"absent", {}, false, off, std::nullopt, false, true, false, 0, 0},
        {"disabled", {host(false)}, false, off, std::nullopt, false, true, false, 0, 0},
        {"running", {host(true)}, true, off, std::nullopt, true, false, true, 0, 1},
        {"outdated", {host(true, "5")}, true, off, std::nullopt, true, false, true, 1, 1},
        {"switching on refused", {host(true)}, true, off, refused, true, false, false, 0, 1},
        {"already filtering", {host(true)}, true, onByRoot, std::nullopt, true, false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a;
        a.hostRunning = c.running;
        a.filter->config = c.hostHolds;
        a.app->finishLaunching();
        a.describe(c.records, c.saveAnswer);
        EXPECT_EQ(a.isOpen(id::mainWindow), c.mainWindow);
        EXPECT_EQ(a.isOpen(id::networkExtensionPermission), c.permissionWindow);
        EXPECT_EQ(a.service->isExtensionReady(), c.ready);
        EXPECT_EQ(a.filter->saved.size(), c.saves);
        if (c.saves) {
            EXPECT_TRUE(a.filter->saved.back().isEnabled);
        }
        a.main.advance(3s);
        EXPECT_EQ(a.extensions->count(Kind::activation), c.activations);
    }
}

// A running host whose filter stayed off because the start-up's switch was refused (no polkit
// agent) showed "Loading…" with no end, no banner, and Settings all disabled, so the
// automation server could not be switched on either. A Turn On refused again said nothing.
TEST(LaunchStatesTest, AHostWhoseFilterStaysOffShowsTheTableItsBannerAndWhy) {
    const cg::PlatformError noAgent{"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                                    "Interactive authentication required."};
    const cg::PlatformError refused{"org.freedesktop.DBus.Error.AccessDenied", "Not authorized"};
    App a;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.describe({host(true)}, noAgent);
    a.filter->config = {};  // what a load reads again: the host's own configuration, still off
    a.answerLoads();
    a.main.advance(1s);

    auto* window = a.mainWindow();
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_TRUE(window->splitHost()->isVisibleTo(window)) << "the table, not \"Loading…\"";
    auto* banner = window->panel()->banner();
    ASSERT_TRUE(banner->isVisibleTo(window));
    EXPECT_EQ(banner->actionButton()->text(), "Turn On");
    ASSERT_TRUE(banner->failureLabel()->isVisibleTo(window));
    EXPECT_TRUE(banner->failureLabel()->text().contains("no authentication agent answered"));

    // Turn On: asked again and refused, the banner says so.
    banner->actionButton()->click();
    EXPECT_FALSE(banner->failureLabel()->isVisibleTo(window)) << "nothing said while it is asked";
    a.answerLoads();
    ASSERT_EQ(a.filter->pendingSaves.size(), 1u);
    a.filter->answerSave(refused);
    a.filter->config = {};
    a.main.runAll();
    EXPECT_TRUE(banner->failureLabel()->isVisibleTo(window));
    EXPECT_EQ(banner->failureLabel()->text(), "An administrator must allow this, and it was refused.");
    testing::renderInBothAppearances("main-window-turn-on-refused-at-start", [&] {
        auto* copy = new views::NetworkExtensionHealthBanner({}, {});
        copy->setHealth(cg::NetworkExtensionHealth::turnedOff, banner->failureLabel()->text().toStdString());
        copy->resize(560, copy->heightForWidth(560) > 0 ? copy->heightForWidth(560) : copy->sizeHint().height());
        return copy;
    });

    // Settings are usable: the automation server is switched on there.
    a.app->router().openWindow(id::settings);
    auto* settings = qobject_cast<views::SettingsWindow*>(a.app->router().window(id::settings));
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->model().isContentEnabled());
}

// systemd said the unit was active but the host did not answer LoadConfiguration: "Loading…"
// for ever, the failure only in the log. It shows as a host that stopped, with a button that
// starts it again; a refused restart says why and leaves the app where it was.
TEST(LaunchStatesTest, AHostThatDoesNotAnswerIsShownWithAWayToStartItAgain) {
    const cg::PlatformError noReply{"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply."};
    App a;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.extensions->delegate()->requestFoundProperties(a.extensions->last().request, {host(true)});
    a.filter->answerLoad(noReply);
    a.main.runAll();
    // At once: the switch's own load already waited out its timeout, the banner waits for no other.
    EXPECT_EQ(a.health->health(), cg::NetworkExtensionHealth::notRunning);
    a.answerLoads(noReply);
    a.main.advance(1s);

    auto* window = a.mainWindow();
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_TRUE(window->splitHost()->isVisibleTo(window)) << "the table, not \"Loading…\"";
    EXPECT_EQ(a.health->health(), cg::NetworkExtensionHealth::notRunning);
    auto* banner = window->panel()->banner();
    ASSERT_TRUE(banner->isVisibleTo(window));
    EXPECT_EQ(banner->actionButton()->text(), "Start Filter Service");
    // The bus's own words named the bus name and its .service files.
    EXPECT_EQ(banner->failureLabel()->text(), "The filter service is running but not answering.");

    banner->actionButton()->click();
    ASSERT_EQ(a.extensions->count(Kind::restart), 1u);
    a.extensions->delegate()->requestDidFail(a.extensions->last().request,
                                             {"org.freedesktop.DBus.Error.AccessDenied", "Access denied"});
    a.main.runAll();
    EXPECT_EQ(a.service->networkExtensionStatus(), cg::NetworkExtensionStatus::installed());
    EXPECT_FALSE(a.app->showNetworkExtensionErrorAlert());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(banner->failureLabel()->text(), "An administrator must allow this, and it was refused.");
}

QAction* findAction(const QList<QAction*>& actions, const QString& text) {
    for (auto* action : actions) {
        if (action->text().remove(QLatin1Char('&')) == text) return action;
        if (action->menu()) {
            if (auto* found = findAction(action->menu()->actions(), text)) return found;
        }
    }
    return nullptr;
}

// Filtering switched on outside the app (root's SaveConfiguration on the host): the app's flag
// was set only by its own load and save, so Quit in Require Approval quit without the question,
// leaving held connections with nobody to answer, and the status said it was not filtering.
TEST(LaunchStatesTest, FilteringSwitchedOnOutsideTheAppIsTheAppsStateToo) {
    const cg::PlatformError noAgent{"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                                    "Interactive authentication required."};
    auto& policy = cg::ConnectionPolicyService::shared();
    const auto before = policy.mode();
    App a;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.describe({host(true)}, noAgent);
    a.filter->config = {};
    a.answerLoads();
    ASSERT_TRUE(a.isOpen(id::mainWindow));
    ASSERT_FALSE(a.service->isPermissionGranted());

    cg::FilterConfiguration onByRoot;
    onByRoot.isEnabled = true;
    a.filter->config = onByRoot;
    a.filter->announceChange();
    a.main.runAll();
    a.answerLoads();
    EXPECT_TRUE(a.service->isExtensionReady());
    EXPECT_EQ(a.health->health(), cg::NetworkExtensionHealth::running);
    EXPECT_EQ(a.filter->saved.size(), 1u) << "nothing saved over root's configuration";
    auto* banner = a.mainWindow()->panel()->banner();
    EXPECT_FALSE(banner->isVisibleTo(a.mainWindow()));

    ASSERT_TRUE(policy.setMode(cg::ConnectionHandlingMode::askUnknown));
    QAction* quit = findAction(a.mainWindow()->menuBar()->actions(), QStringLiteral("Quit Brenvik"));
    ASSERT_NE(quit, nullptr);
    quit->trigger();
    a.main.advance(1s);
    EXPECT_EQ(a.quitQuestion->asked, 1);
    EXPECT_EQ(a.exits, 0);
    policy.setMode(before);
}

// The host stopping while the app ran showed its banner some 44 s later: at the next look and
// a grace period after it. The bus says at once that the host's name lost its owner.
TEST(LaunchStatesTest, TheHostStoppingShowsItsBannerAtOnce) {
    App a;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.describe({host(true)});
    a.answerLoads();
    ASSERT_TRUE(a.isOpen(id::mainWindow));
    auto* banner = a.mainWindow()->panel()->banner();
    ASSERT_FALSE(banner->isVisibleTo(a.mainWindow()));

    a.hostRunning = false;
    a.presence->announce();
    a.main.runAll();
    a.answerLoads(cg::PlatformError{"org.freedesktop.DBus.Error.ServiceUnknown", "The name is not owned"});
    EXPECT_EQ(a.health->health(), cg::NetworkExtensionHealth::notRunning);
    EXPECT_TRUE(banner->isVisibleTo(a.mainWindow()));
    EXPECT_EQ(banner->actionButton()->text(), "Start Filter Service");

    // It comes back: the banner goes as soon as the bus says so.
    a.hostRunning = true;
    a.presence->announce();
    a.main.runAll();
    a.answerLoads();
    EXPECT_EQ(a.health->health(), cg::NetworkExtensionHealth::running);
    EXPECT_FALSE(banner->isVisibleTo(a.mainWindow()));
}

// Without systemd (the host run by hand), the host stopping replaced the main window by the
// permission window and an alert whose OK quit the app, and a host started again (which owns its
// name a moment before it answers) was never taken back. The window stays with its banner, and
// the host that comes back is the app's host again.
TEST(LaunchStatesTest, WithoutSystemdAHostThatStopsAndStartsAgainKeepsTheMainWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "the fake filter host needs root to own its bus name";
    cg::testing::PrivateBus bus;  // no systemd on it
    auto filterHost = std::make_unique<cg::testing::FakeFilterHost>();
    cg::SystemdFilterHost::Options options;
    options.embeddedExtensionBundlePath = "/nonexistent";
    auto controller = cg::SystemdFilterHost::create(options);
    App a("100", controller);
    // Virtual time moves as the bus answers, so the window's short delays pass.
    const auto settle = [&a](const std::function<bool()>& done) {
        return a.main.runUntil([&] {
            a.main.advance(250ms);
            return done();
        }, 20s);
    };
    const auto summary = [&a] {
        return cg::NetworkExtensionStatusSummary(a.service->networkExtensionStatus(), a.service->isPermissionGranted(),
                                                 a.health->health());
    };
    a.app->finishLaunching();
    ASSERT_TRUE(settle([&] { return a.isOpen(id::mainWindow) && a.health->health() == cg::NetworkExtensionHealth::running; }))
        << a.service->networkExtensionStatus().displayName();
    QPointer<views::MainWindow> window = a.mainWindow();
    auto* banner = window->panel()->banner();
    EXPECT_FALSE(banner->isVisibleTo(window));

    struct Step {
        const char* host;
        std::function<void()> act;
        cg::NetworkExtensionHealth health;
        const char* status;
        bool bannerShown;
    };
    const Step steps[] = {
        {"stopped", [&] { filterHost.reset(); }, cg::NetworkExtensionHealth::notRunning, "not_running", true},
        // A look at the host while it is away (the person's or the start of a session's).
        {"still away when looked at again", [&] { a.service->refreshStatus(); }, cg::NetworkExtensionHealth::notRunning,
         "not_running", true},
        {"started again", [&] {
             filterHost = std::make_unique<cg::testing::FakeFilterHost>(true);
             ASSERT_TRUE(settle([&] { return controller->runningHostPid().has_value(); }));
             filterHost->putObjectsOnBus();
         }, cg::NetworkExtensionHealth::running, "installed", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.host);
        step.act();
        EXPECT_TRUE(settle([&] {
            return a.health->health() == step.health &&
                   a.service->networkExtensionStatus() == cg::NetworkExtensionStatus::installed() && a.isOpen(id::mainWindow);
        })) << a.service->networkExtensionStatus().displayName();
        EXPECT_FALSE(a.isOpen(id::networkExtensionPermission));
        EXPECT_FALSE(a.app->showNetworkExtensionErrorAlert());
        EXPECT_EQ(a.exits, 0);
        EXPECT_EQ(summary().status, step.status);
        EXPECT_EQ(summary().warning.has_value(), step.bannerShown);
        ASSERT_TRUE(a.mainWindow());
        EXPECT_EQ(a.mainWindow()->panel()->banner()->isVisibleTo(a.mainWindow()), step.bannerShown);
    }
    EXPECT_EQ(a.service->activeExtensionBuildNumber(), "100") << "the build the host that came back reports";
    EXPECT_TRUE(a.service->isPermissionGranted());
}

// Where the host took none of this user's rules (no logind and several accounts, another user
// at the console), a Block List domain passed while the app said "Block List: on" and the main
// window marked the connection that passed "Blocked", with no banner.
TEST(LaunchStatesTest, WhereTheHostTakesNoneOfThisUsersRulesTheAppSaysSoAndShowsNothingBlocked) {
    auto& policy = cg::ConnectionPolicyService::shared();
    const auto before = policy.mode();
    ASSERT_TRUE(policy.setMode(cg::ConnectionHandlingMode::blockAll));
    const std::string& reason = kRulesOfAnotherUser;
    App a;
    launchFilteringWithoutThisUsersRules(a);
    ASSERT_TRUE(a.isOpen(id::mainWindow));
    auto* window = a.mainWindow();
    auto* banner = window->panel()->banner();
    ASSERT_TRUE(banner->isVisibleTo(window));
    EXPECT_EQ(banner->titleLabel()->text(), "Brenvik isn't applying your rules");
    EXPECT_EQ(banner->messageLabel()->text().toStdString(), reason);
    EXPECT_FALSE(banner->actionButton()->isVisibleTo(window));
    testing::renderInBothAppearances("main-window-rules-not-applied-banner", [&] {
        auto* copy = new views::NetworkExtensionHealthBanner({}, {});
        copy->setHealth(cg::NetworkExtensionHealth::running, std::nullopt, reason);
        copy->resize(560, copy->heightForWidth(560) > 0 ? copy->heightForWidth(560) : copy->sizeHint().height());
        return copy;
    });

    // A connection the host let through, under rules (Block All) it does not apply.
    const auto curl = std::make_shared<cg::Process>(1, "curl", "/usr/bin/curl", 1000, 0, 0, 0);
    const auto flow = std::make_shared<cg::Flow>(1, 1, 0, std::string("blocked.example"), std::nullopt, "192.0.2.9",
                                                 cg::Flow::SocketProtocol::tcp, cg::Flow::Direction::outbound, 120, 4000,
                                                 std::nullopt);
    const auto& sources = window->actions().sources();
    const auto& blockList = *a.app->state().blockListViewModel;
    EXPECT_NE(viewmodels::flowIndicator(sources, blockList, *flow, curl.get()).status, viewmodels::ConnectionRowStatus::blocked);
    EXPECT_NE(viewmodels::processIndicator(sources, blockList, *curl).status, viewmodels::ConnectionRowStatus::blocked);

    // brenvik-cli status says so too (the tools' router over the app's filter-host controller, as
    // the automation server builds it once switched on).
    automation::AutomationCommandRouter::Environment tools;
    tools.extensionService = [&a] { return a.service; };
    automation::AutomationCommandRouter router(std::move(tools));
    std::string text;
    router.execute(
        "get_status", automation::JSON::fromNlohmann(nlohmann::json::object()), ::automation::AutomationCaller(std::optional<std::string>("cli")),
        [&text](::automation::AutomationCallResponse response) { text = response.text.value_or("?"); });
    a.main.runAll();
    EXPECT_NE(text.find("\u26A0\uFE0E Your rules are not applied. " + reason), std::string::npos) << text;

    // The host takes this user's rules again (the user is back at the console): blocked rows read so.
    a.rulesNotTaken.reset();
    a.service->refreshStatus();
    a.describe({host(true)});
    a.answerLoads();
    EXPECT_FALSE(banner->isVisibleTo(window));
    EXPECT_EQ(viewmodels::flowIndicator(sources, blockList, *flow, curl.get()).status, viewmodels::ConnectionRowStatus::blocked);
    policy.setMode(before);
}

// "Show blocked connections only" kept, by this user's rules, connections that the host applying
// none of them had let through, and the rows' blocked state said so.
TEST(LaunchStatesTest, TheOutcomeFilterKeepsOnlyWhatTheHostBlocked) {
    auto& config = cg::AppConfig::shared();
    const auto range = config.selectedTimeInterval();
    config.setSelectedTimeInterval(cg::RecentFlowsTimeInterval::last15Minutes);
    auto& policy = cg::ConnectionPolicyService::shared();
    const auto mode = policy.mode();
    ASSERT_TRUE(policy.setMode(cg::ConnectionHandlingMode::allowAll));
    auto& rules = cg::BlockRuleService::shared();
    const auto previousRules = rules.blockRules();
    const bool listWasOn = rules.isBlockListEnabled();
    // Recorded in the last minutes, some of it to destinations of the fixture's Block List.
    cg::fixture::ActivityFixtureOptions options;
    options.flowCount = 80;
    options.appCount = 5;
    options.systemProgramCount = 3;
    options.trafficHistoryMinutes = 0;
    options.now = static_cast<double>(std::time(nullptr));
    auto database = cg::DatabaseService::shared();
    database->closeDatabase();
    const auto fixture = cg::fixture::writeActivityDatabase(cg::FileService::shared()->databaseURL(), options);
    rules.replaceRules(fixture.blockRules, true);
    // The shared services as the next test expects them, however this one ends.
    struct Restore {
        std::function<void()> run;
        ~Restore() { run(); }
    } restore{[&] {
        database->closeDatabase();
        rules.replaceRules(previousRules, listWasOn);
        policy.setMode(mode);
        config.setSelectedTimeInterval(range);
    }};

    App a;
    launchFilteringWithoutThisUsersRules(a);
    database->openDatabase(cg::DatabaseService::DatabaseMode::mainApp);
    auto& table = *a.app->state().flowListViewModel;
    ASSERT_TRUE(a.main.runUntil([&] { return !table.tableItems().empty(); }));
    ASSERT_TRUE(a.isOpen(id::mainWindow));
    auto* panel = a.mainWindow()->panel();
    QToolButton* filter = panel->outcomeFilterButton();
    ASSERT_EQ(filter->toolTip(), "Show blocked connections only");
    QTest::mouseClick(filter, Qt::LeftButton);
    a.main.runAll();
    ASSERT_TRUE(table.isConnectionOutcomeFilterEnabled());

    const auto markedBlocked = [&] {
        std::size_t n = 0;
        for (const auto& [id, process] : table.processesCache()) {
            n += process->isBlocked();
            for (const auto& f : process->flows()) n += f->isBlocked();
            if (process->ips()) for (const auto& f : *process->ips()) n += f->isBlocked();
        }
        return n;
    };
    struct Case {
        const char* host;
        std::optional<std::string> rulesNotTaken;
        bool blockedRowsListed;
    };
    const Case cases[] = {
        {"applies none of this user's rules", kRulesOfAnotherUser, false},
        {"takes them again (the user is back at the console)", std::nullopt, true},
        {"applies none of them again", kRulesOfAnotherUser, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.rulesNotTaken != a.rulesNotTaken) {
            a.rulesNotTaken = c.rulesNotTaken;
            a.service->refreshStatus();
            // A new look at the host closes the main window; it is gone before a new one opens.
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            a.describe({host(true)});
            a.answerLoads();
            a.main.advance(1s);
        }
        QApplication::processEvents();
        ASSERT_EQ(a.service->rulesNotApplied().has_value(), !c.blockedRowsListed);
        // A block pressed in the table marks its row by the same check.
        const auto& marksBlocked = a.app->state().blockListViewModel->services().hostAppliesRules;
        ASSERT_TRUE(marksBlocked);
        EXPECT_EQ(marksBlocked(), c.blockedRowsListed);
        ASSERT_TRUE(a.isOpen(id::mainWindow));
        panel = a.mainWindow()->panel();
        if (c.blockedRowsListed) {
            EXPECT_GT(markedBlocked(), 0u);
            EXPECT_EQ(panel->currentContent(), panel->tableView());
            EXPECT_FALSE(table.filteredTableItems().empty());
        } else {
            EXPECT_EQ(markedBlocked(), 0u);
            ASSERT_NE(panel->currentContent(), panel->tableView()) << table.filteredTableItems().size() << " rows kept";
            QStringList texts;
            for (auto* label : panel->currentContent()->findChildren<QLabel*>()) texts << label->text();
            EXPECT_TRUE(texts.contains("No Blocked Connections")) << texts.join(" | ").toStdString();
        }
        // The window as it opens in each appearance.
        const QString shot = c.blockedRowsListed ? "main-window-blocked-only" : "main-window-blocked-only-rules-not-applied";
        for (const auto appearance : {testing::Appearance::dark, testing::Appearance::light}) {
            testing::setAppearance(appearance);
            a.app->router().dismissWindow(id::mainWindow);
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            a.app->router().openWindow(id::mainWindow);
            a.main.runAll();
            ASSERT_TRUE(a.isOpen(id::mainWindow));
            testing::renderForReview(*a.mainWindow(), shot + (appearance == testing::Appearance::dark ? "-dark" : "-light"));
        }
    }
}

TEST(LaunchStatesTest, AFailedRequestIsShownOnThePermissionWindow) {
    App a;
    a.app->finishLaunching();
    // The system's error text is shown as written: it was taken as markup.
    a.extensions->delegate()->requestDidFail(a.extensions->last().request, {"denied", "Authorization was <b>denied</b>"});
    a.main.runAll();
    EXPECT_TRUE(a.isOpen(id::networkExtensionPermission));
    EXPECT_TRUE(a.app->showNetworkExtensionErrorAlert());
    QMessageBox* alert = a.app->presentedDialog(BrenvikApp::kNetworkExtensionErrorAlert);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(), "Filter service request failed: Authorization was <b>denied</b>");
    auto* message = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    testing::renderForReview(*alert, "network-extension-error-alert");
}

// The alert had no escape button: the window manager's close and Escape were refused, so it
// held the permission window until OK was clicked.
TEST(LaunchStatesTest, TheFilterServiceErrorAlertClosesAsItsOKButtonDoes) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox&)> close;
    };
    const Case cases[] = {
        {"OK", [](QMessageBox& box) {
             for (auto* button : box.buttons()) {
                 if (button->text() == "OK") button->click();
             }
         }},
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
        {"the window manager's close", [](QMessageBox& box) { box.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a;
        a.app->finishLaunching();
        a.extensions->delegate()->requestDidFail(a.extensions->last().request, {"denied", "Authorization was denied"});
        a.main.runAll();
        QPointer<QMessageBox> alert = a.app->presentedDialog(BrenvikApp::kNetworkExtensionErrorAlert);
        ASSERT_TRUE(alert && alert->isVisible());
        c.close(*alert);
        EXPECT_FALSE(alert && alert->isVisible());
        EXPECT_FALSE(a.app->showNetworkExtensionErrorAlert());
        EXPECT_EQ(a.exits, 0) << "open sheets close first";
        a.main.advance(1s);
        // The filter service is not ready, so the quit policy ends the app without a question.
        EXPECT_EQ(a.exits, 1);
        EXPECT_EQ(a.quitQuestion->asked, 0);
    }
}

TEST(LaunchStatesTest, UninstallDialogsWaitForTheMainWindowAndCancelChangesNothing) {
    App a;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.app->setUninstallNetworkExtensionConfirmation(true);
    EXPECT_EQ(a.app->presentedDialog(BrenvikApp::kUninstallNetworkExtensionDialog), nullptr);
    a.describe({host(true)});
    ASSERT_TRUE(a.isOpen(id::mainWindow));
    QMessageBox* dialog = a.app->presentedDialog(BrenvikApp::kUninstallNetworkExtensionDialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), "Uninstall Filter Service");
    const auto buttons = dialog->buttons();
    ASSERT_EQ(buttons.size(), 2);
    testing::renderInBothAppearances("uninstall-network-extension-dialog", [&] {
        auto* copy = new QMessageBox(QMessageBox::Warning, dialog->text(), dialog->text());
        copy->setInformativeText(dialog->informativeText());
        for (auto* b : buttons) copy->addButton(b->text(), dialog->buttonRole(b));
        return copy;
    });

    auto press = [&](const QString& text) {
        for (auto* b : dialog->buttons()) {
            if (b->text() == text) b->click();
        }
    };
    press("Cancel");
    EXPECT_FALSE(a.app->uninstallNetworkExtensionConfirmation());
    EXPECT_EQ(a.extensions->count(Kind::deactivation), 0u);

    a.app->setUninstallNetworkExtensionConfirmation(true);
    dialog = a.app->presentedDialog(BrenvikApp::kUninstallNetworkExtensionDialog);
    ASSERT_NE(dialog, nullptr);
    press("Uninstall");
    EXPECT_FALSE(a.app->uninstallNetworkExtensionConfirmation());
    EXPECT_EQ(a.extensions->count(Kind::deactivation), 1u);
    EXPECT_EQ(a.service->networkExtensionStatus().kind(), cg::NetworkExtensionStatus::Case::uninstalling);
}

// The tray's "Quit Brenvik" used to end the event loop itself, skipping the quit policy: in
// Require Approval held connections were left with nobody to answer them.
// The switch to Allow All that the settings file did not take quit all the same, leaving the
// filter host in Require Approval with nobody to answer.
TEST(LaunchStatesTest, TheTrayQuitGoesThroughTheQuitPolicy) {
    struct Case {
        const char* name;
        cg::ConnectionHandlingMode mode;
        bool quit;
        bool writable;
        int asked;
        int exits;
        cg::ConnectionHandlingMode after;
    };
    using Mode = cg::ConnectionHandlingMode;
    const Case cases[] = {
        {"allow all quits at once", Mode::allowAll, false, true, 0, 1, Mode::allowAll},
        {"require approval asks and stays when kept", Mode::askUnknown, false, true, 1, 0, Mode::askUnknown},
        {"require approval stays when the switch is not stored", Mode::askUnknown, true, false, 1, 0, Mode::askUnknown},
        {"require approval switches and quits", Mode::askUnknown, true, true, 1, 1, Mode::allowAll},
    };
    const auto settingsFile = cg::FileService::shared()->appSettingsURL();
    auto& policy = cg::ConnectionPolicyService::shared();
    const auto before = policy.mode();
    App a;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.describe({host(true)});
    ASSERT_TRUE(a.service->isExtensionReady());
    QMenu* menu = a.app->state().statusMenu->menu();
    ASSERT_NE(menu, nullptr);
    QAction* quit = nullptr;
    for (auto* action : menu->actions()) {
        if (action->text() == "Quit Brenvik") quit = action;
    }
    ASSERT_NE(quit, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(policy.setMode(c.mode));
        a.quitQuestion->quit = c.quit;
        a.quitQuestion->notSaved.clear();
        if (!c.writable) cg::testing::refuseSettingsWrites(settingsFile);
        const int asked = a.quitQuestion->asked, exits = a.exits;
        quit->trigger();
        a.main.runAll();
        std::filesystem::remove(settingsFile.string() + ".lock");
        EXPECT_EQ(a.quitQuestion->asked - asked, c.asked);
        EXPECT_EQ(a.exits - exits, c.exits);
        EXPECT_EQ(policy.mode(), c.after);
        if (c.writable) {
            EXPECT_TRUE(a.quitQuestion->notSaved.empty());
        } else {
            ASSERT_EQ(a.quitQuestion->notSaved.size(), 1u);
            EXPECT_TRUE(a.quitQuestion->notSaved[0].starts_with("The connection mode Allow All could not be saved in the settings file"))
                << a.quitQuestion->notSaved[0];
        }
    }
    policy.setMode(before);
}

}  // namespace
}  // namespace brenvik::app
