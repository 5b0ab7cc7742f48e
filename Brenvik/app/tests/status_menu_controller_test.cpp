#include "app/status_menu_controller.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QSystemTrayIcon>

#include "app_services_fixture.h"
#include "approval_records.h"
#include "foundation/notification_names.h"
#include "qt_test_support.h"

namespace brenvik::app {
namespace {

namespace names = cg::notifications;

QStringList titles(QMenu* menu) {
    QStringList out;
    for (auto* a : menu->actions()) {
        if (a->isVisible()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    }
    return out;
}

struct TrayFixture {
    testing::VirtualMainQueue main;
    bool reduceMotion = false;
    bool showStatus = true, hideDock = false;
    cg::NetworkExtensionStatus status = cg::NetworkExtensionStatus::installed();
    cg::NetworkExtensionHealth health = cg::NetworkExtensionHealth::running;
    cg::ConnectionHandlingMode mode = cg::ConnectionHandlingMode::askUnknown;
    std::vector<cg::InteractiveConnectionAlert> alerts;
    std::size_t badge = 0;
    std::vector<cg::RecentBlockedMenuGroup> groups;
    std::vector<std::string> calls;
    int monitorStarts = 0;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();
    std::unique_ptr<StatusMenuController> controller;

    explicit TrayFixture(services::InteractiveConnectionAlertCenter* alertCenter = nullptr) {
        StatusMenuController::Environment env;
        env.alertCenter = alertCenter;
        env.clock = main.clock();
        env.reduceMotion = [this] { return reduceMotion; };
        env.showStatusInMenuBar = [this] { return showStatus; };
        env.hideDockIcon = [this] { return hideDock; };
        env.displayMode = [] { return std::int64_t{0}; };
        env.showArrows = [] { return false; };
        env.extensionStatus = [this] { return status; };
        env.health = [this] { return health; };
        env.connectionMode = [this] { return mode; };
        env.alerts = [this] { return alerts; };
        env.totalPendingAlertCount = [this, alertCenter] {
            return alertCenter ? alertCenter->totalPendingAlertCount() : static_cast<std::int64_t>(alerts.size());
        };
        env.recentBlockedBadgeCount = [this] { return badge; };
        env.recentBlockedGroups = [this] { return groups; };
        env.showMainWindow = [this] { calls.push_back("main"); };
        env.revealRecentBlocked = [this](const std::string& p, const std::string& d) { calls.push_back("reveal " + p + " " + d); };
        env.quit = [this] { calls.push_back("quit"); };
        env.startNetworkMonitorIfInstalled = [this] { ++monitorStarts; };
        env.center = center;
        controller = std::make_unique<StatusMenuController>(std::move(env));
    }
};

TEST(StatusMenuControllerTest, WhenTheItemExists) {
    struct Case {
        const char* name;
        bool showStatus, hideDock;
        cg::NetworkExtensionStatus status;
        bool expected;
    };
    const Case cases[] = {
        {"taskbar entry shown, status off", false, false, cg::NetworkExtensionStatus::installed(), false},
        {"taskbar entry hidden, status off, not installed", false, true, cg::NetworkExtensionStatus::notInstalled(), true},
        {"status on, waiting for approval", true, false, cg::NetworkExtensionStatus::needsUserApproval(), false},
        {"status on, installed", true, false, cg::NetworkExtensionStatus::installed(), true},
    };
    for (const auto& c : cases) {
        TrayFixture f;
        f.showStatus = c.showStatus;
        f.hideDock = c.hideDock;
        f.status = c.status;
        f.controller->setupStatusItem();
        EXPECT_EQ(f.controller->hasStatusItem(), c.expected) << c.name;
        f.main.advance(std::chrono::seconds(5));
        EXPECT_EQ(f.monitorStarts, 1) << c.name;  // scheduled on every call
        if (c.expected) {
            EXPECT_EQ(f.controller->indicatorState().showNetworkStatus, c.showStatus) << c.name;
        }
    }
}

TEST(StatusMenuControllerTest, MenuEntriesFollowHealthApprovalsAndHistory) {
    TrayFixture f;
    f.controller->setupStatusItem();
    ASSERT_TRUE(f.controller->menu());
    EXPECT_EQ(titles(f.controller->menu()).mid(1),
              (QStringList{"---", "Waiting Approval", "Recently Blocked", "---", "Show App Window…", "Brenvik Settings…",
                           "---", "Quit Brenvik"}));
    auto* waiting = f.controller->menu()->findChild<QAction*>("waitingApproval");
    EXPECT_EQ(titles(waiting->menu()),
              (QStringList{"Open Waiting Approval…", "---", "No connections awaiting approval"}));
    EXPECT_FALSE(waiting->menu()->actions().front()->isEnabled());
    auto* recent = f.controller->menu()->findChild<QAction*>("recentlyBlocked");
    EXPECT_EQ(titles(recent->menu()), QStringList{"No recently blocked connections"});
    EXPECT_TRUE(recent->icon().isNull());

    // Not filtering: the warning with its tooltip, and the red badge on the icon.
    f.health = cg::NetworkExtensionHealth::notRunning;
    f.center->post(names::NetworkExtensionHealthDidChangeNotification);
    f.main.runAll();
    auto* warning = f.controller->menu()->findChild<QAction*>("warning");
    EXPECT_TRUE(warning->isVisible());
    EXPECT_TRUE(warning->toolTip().contains("stopped running"));
    EXPECT_EQ(f.controller->indicatorState().badge, views::StatusIndicatorState::Badge::notFiltering);
    // Turned off: the tooltip named a settings pane this system doesn't have.
    f.health = cg::NetworkExtensionHealth::turnedOff;
    f.center->post(names::NetworkExtensionHealthDidChangeNotification);
    f.main.runAll();
    EXPECT_EQ(warning->toolTip(),
              "Its filter is turned off in the filter service, so new connections aren't filtered or listed.");
    f.health = cg::NetworkExtensionHealth::notRunning;
    f.center->post(names::NetworkExtensionHealthDidChangeNotification);
    f.main.runAll();

    // Block All hides Waiting Approval.
    f.mode = cg::ConnectionHandlingMode::blockAll;
    f.controller->updateWaitingApprovalItem();
    EXPECT_FALSE(waiting->isVisible());

    // A history change with entries flashes the icon red for 0.2 s; an emptied one does not.
    cg::RecentBlockedMenuGroup group;
    group.title = "curl & co";
    group.processID = "/usr/bin/curl";
    group.details.push_back({"example.com", "example.com", 1, 0, std::string("Ads")});
    f.groups = {group};
    f.badge = 1;
    f.center->post(names::RecentBlockedHistoryDidChangeNotification);
    f.main.runAll();
    EXPECT_TRUE(f.controller->blockedActivity().isHighlighted());
    f.main.advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(f.controller->blockedActivity().isHighlighted());
    EXPECT_EQ(titles(recent->menu()),
              (QStringList{"curl && co", "    example.com", "---", "Clear Recently Blocked"}));
    EXPECT_EQ(recent->menu()->actions()[1]->toolTip(), QStringLiteral("Blocked by the blocklist \u201CAds\u201D"));
    recent->menu()->actions()[1]->trigger();
    EXPECT_EQ(f.calls, (std::vector<std::string>{"main", "reveal /usr/bin/curl example.com"}));

    f.badge = 0;
    f.groups.clear();
    f.center->post(names::RecentBlockedHistoryDidChangeNotification);
    f.main.runAll();
    EXPECT_FALSE(f.controller->blockedActivity().isHighlighted());

    f.controller->removeStatusItem();
    EXPECT_FALSE(f.controller->hasStatusItem());
}

// The icon turned red and back in one step; it fades in over 0.08 s and out over 0.3 s, and
// only with reduced motion does it switch at once.
TEST(StatusMenuControllerTest, BlockFlashFadesRedInAndOut) {
    struct Case {
        const char* name;
        bool reduceMotion;
        // The red of the icon at these times after the block (the flash ends at 200 ms).
        std::vector<std::pair<int, double>> expected;
    };
    const Case cases[] = {
        {"animated", false, {{0, 0.0}, {40, 0.25}, {80, 1.0}, {200, 1.0}, {350, 0.25}, {500, 0.0}}},
        {"reduced motion", true, {{0, 1.0}, {40, 1.0}, {199, 1.0}, {200, 0.0}, {500, 0.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayFixture f;
        f.reduceMotion = c.reduceMotion;
        f.controller->setupStatusItem();
        f.badge = 1;
        f.center->post(names::RecentBlockedHistoryDidChangeNotification);
        f.main.runAll();
        int now = 0;
        for (const auto& [at, red] : c.expected) {
            f.main.advance(std::chrono::milliseconds(at - now));
            now = at;
            EXPECT_NEAR(f.controller->indicatorState().highlight, red, 0.06) << "at " << at << " ms";
        }
    }
}

// The triangle changed only when something else redrew the icon.
TEST(StatusMenuControllerTest, WarningTriangleFollowsTheApprovalCentre) {
    testing::AppServices services;
    services::InteractiveConnectionAlertCenter alertCenter{{services.store.get(), services.allowRules.get(),
                                                            services.blockRules.get(), services.center, services.distributed,
                                                            services.wallClock}};
    TrayFixture f(&alertCenter);
    f.controller->setupStatusItem();
    EXPECT_EQ(f.controller->indicatorState().badge, views::StatusIndicatorState::Badge::none);
    alertCenter.applySnapshot({testing::waitingAlert("curl", 1, {"api.example.com"})}, 1);
    EXPECT_EQ(f.controller->indicatorState().badge, views::StatusIndicatorState::Badge::waiting);
    alertCenter.applySnapshot({}, 0);
    EXPECT_EQ(f.controller->indicatorState().badge, views::StatusIndicatorState::Badge::none);
}

TEST(StatusMenuControllerTest, CountBadgeWidens) {
    EXPECT_TRUE(StatusMenuController::countBadge(0).isNull());
    const auto one = StatusMenuController::countBadge(1).availableSizes().front();
    const auto many = StatusMenuController::countBadge(12345).availableSizes().front();
    EXPECT_EQ(one.height(), many.height());
    EXPECT_GT(many.width(), one.width());
}

}  // namespace
}  // namespace brenvik::app
