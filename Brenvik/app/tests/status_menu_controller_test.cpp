/*
 * Drives a StatusMenuController through a fake environment and checks the tray icon, its tooltip,
 * its menus and the callbacks they run. A test sets fields of the fixture, posts a notification or
 * feeds a sample, and then reads the controller's state. Work queued for the main queue runs only
 * when the test calls runAll() or advance(), so delays and fades are checked at exact virtual
 * times. Some tests leave runAll() out on purpose, to prove that a change takes effect within the
 * call that announces it.
 */
#include "app/status_menu_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app_services_fixture.h"
#include "approval_records.h"
#include "foundation/notification_names.h"
#include "qt_test_support.h"

namespace brenvik::app {
namespace {

namespace names = cg::notifications;

// Lists a menu the way a user sees it: hidden entries are left out and separators become "---".
// Texts are taken raw, so an ampersand escaped for Qt shows up doubled in the expected lists.
QStringList titles(QMenu* menu) {
    QStringList out;
    for (auto* a : menu->actions()) {
        if (a->isVisible()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    }
    return out;
}

// Holds what the controller reads and records what it calls. The closures capture this and read
// the fields at each call, so a test can change a field after construction, but the fixture must
// stay at its address. The controller is declared last and so is destroyed first, while the fields
// and the queue its closures use still exist.
struct TrayFixture {
    testing::VirtualMainQueue main;
    bool reduceMotion = false;
    bool showStatus = true, hideDock = false;
    std::int64_t displayMode = 0;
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

    explicit TrayFixture(services::InteractiveConnectionAlertCenter* alertCenter = nullptr,
                         viewmodels::NetworkMonitorViewModel* bandwidth = nullptr) {
        StatusMenuController::Environment env;
        env.alertCenter = alertCenter;
        env.bandwidth = bandwidth;
        env.clock = main.clock();
        env.reduceMotion = [this] { return reduceMotion; };
        env.showStatusInMenuBar = [this] { return showStatus; };
        env.hideDockIcon = [this] { return hideDock; };
        env.displayMode = [this] { return displayMode; };
        env.showArrows = [] { return false; };
        env.extensionStatus = [this] { return status; };
        env.health = [this] { return health; };
        env.connectionMode = [this] { return mode; };
        env.alerts = [this] { return alerts; };
        // With an approval centre the count is the centre's own, while env.alerts still returns
        // the field; without one the count is the size of that field.
        env.totalPendingAlertCount = [this, alertCenter] {
            return alertCenter ? alertCenter->totalPendingAlertCount() : static_cast<std::int64_t>(alerts.size());
        };
        env.recentBlockedBadgeCount = [this] { return badge; };
        env.recentBlockedGroups = [this] { return groups; };
        env.showMainWindow = [this] { calls.push_back("main"); };
        // A missing id is recorded as "-", so "alerts - -" means the window was opened at no
        // particular app or destination.
        env.showAlerts = [this](std::optional<std::string> alert, std::optional<std::string> destination) {
            calls.push_back("alerts " + alert.value_or("-") + " " + destination.value_or("-"));
        };
        env.revealRecentBlocked = [this](const std::string& p, const std::string& d) { calls.push_back("reveal " + p + " " + d); };
        env.quit = [this] { calls.push_back("quit"); };
        env.startNetworkMonitorIfInstalled = [this] { ++monitorStarts; };
        env.center = center;
        controller = std::make_unique<StatusMenuController>(std::move(env));
    }
};

// A hidden taskbar entry is enough for an item, even with the extension not installed. The status
// display alone brings one only once the extension is installed: waiting for approval gives none.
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
        // Virtual time, so this takes no real waiting. The monitor start is expected in the cases
        // without an item too.
        f.main.advance(std::chrono::seconds(5));
        EXPECT_EQ(f.monitorStarts, 1) << c.name;  // scheduled on every call
        if (c.expected) {
            EXPECT_EQ(f.controller->indicatorState().showNetworkStatus, c.showStatus) << c.name;
        }
    }
}

// An idle network still adds a sample a second to the history, and the tray host draws every
// icon it is sent again: the icon goes out only when its picture changes, the tooltip with the rates.
TEST(StatusMenuControllerTest, TheIconIsSentAgainOnlyWhenItsPictureChanges) {
    auto clock = std::make_shared<cg::platform::ManualClock>();
    // The view model runs on its own manual clock, apart from the fixture's queue, so moving one
    // does not move the other.
    viewmodels::NetworkMonitorViewModel bandwidth({[](services::NetworkMonitorService::Delegate) {}, [] {}, clock});
    TrayFixture f(nullptr, &bandwidth);
    f.controller->setupStatusItem();
    ASSERT_TRUE(f.controller->trayIcon());
    // Each sample lands one second after the last, as from a live monitor; the second pair stays
    // zero throughout.
    auto sample = [&](std::int64_t upload, std::int64_t download) {
        clock->advance(std::chrono::seconds(1));
        bandwidth.receive({{upload, download}, {0, 0}});
    };
    for (int i = 0; i < 8; ++i) sample(0, 0);
    // cacheKey() identifies an icon's contents, and a newly built icon gets a new key even if it
    // looks the same. An equal key therefore shows that no fresh icon was set. It is read after
    // eight idle samples, so that changes while the history first fills don't count.
    const auto sent = f.controller->trayIcon()->icon().cacheKey();
    for (int i = 0; i < 30; ++i) sample(0, 0);
    EXPECT_EQ(f.controller->trayIcon()->icon().cacheKey(), sent) << "thirty idle seconds";
    sample(0, 50000);
    EXPECT_NE(f.controller->trayIcon()->icon().cacheKey(), sent);
    EXPECT_TRUE(f.controller->trayIcon()->toolTip().contains(viewmodels::bandwidthText(50000)));
}

// A graph style chosen in Settings redraws the tray icon when it is announced, without waiting
// for the next sample.
TEST(StatusMenuControllerTest, TheIconIsRedrawnWhenTheGraphStyleChanges) {
    auto clock = std::make_shared<cg::platform::ManualClock>();
    viewmodels::NetworkMonitorViewModel bandwidth({[](services::NetworkMonitorService::Delegate) {}, [] {}, clock});
    TrayFixture f(nullptr, &bandwidth);
    // The history is filled before the item exists, so the first icon already has something to
    // draw: upload climbs from 0 to 21000 in steps of 3000 while download stays at 90000.
    for (int i = 0; i < 8; ++i) {
        clock->advance(std::chrono::seconds(1));
        bandwidth.receive({{3000 * i, 90000}, {0, 0}});
    }
    f.controller->setupStatusItem();
    ASSERT_TRUE(f.controller->trayIcon());
    const auto bars = f.controller->trayIcon()->icon().cacheKey();
    // No sample arrives between the two keys, so only the new style can account for a different
    // icon.
    f.displayMode = 2;
    f.center->post(names::StatusBarDisplayModeChangedNotification);
    f.main.runAll();
    EXPECT_NE(f.controller->trayIcon()->icon().cacheKey(), bars);
}

// The tray's current rates read "0 B", a byte count: they read as rates, idle and busy, in the
// menu's first entry and in the icon's tooltip.
TEST(StatusMenuControllerTest, TheCurrentRatesReadAsRates) {
    auto clock = std::make_shared<cg::platform::ManualClock>();
    viewmodels::NetworkMonitorViewModel bandwidth({[](services::NetworkMonitorService::Delegate) {}, [] {}, clock});
    TrayFixture f(nullptr, &bandwidth);
    f.controller->setupStatusItem();
    ASSERT_TRUE(f.controller->menu());
    for (const std::int64_t download : {0, 50000}) {
        SCOPED_TRACE(download);
        clock->advance(std::chrono::seconds(1));
        bandwidth.receive({{0, download}, {0, 0}});
        // The menu is never opened here, so the signal Qt sends just before showing one is emitted
        // by hand; the traffic entry is read after it.
        emit f.controller->menu()->aboutToShow();
        QAction* traffic = f.controller->menu()->findChild<QAction*>(QStringLiteral("traffic"));
        ASSERT_TRUE(traffic);
        for (const QString& text : {traffic->text(), f.controller->trayIcon()->toolTip()}) {
            // Two matches, one for each direction. An idle direction must carry the suffix as
            // well, which is why zero is among the downloads.
            EXPECT_EQ(text.count(QStringLiteral("/s")), 2) << text.toStdString();
        }
    }
}

TEST(StatusMenuControllerTest, MenuEntriesFollowHealthApprovalsAndHistory) {
    TrayFixture f;
    f.controller->setupStatusItem();
    ASSERT_TRUE(f.controller->menu());
    // mid(1) drops the first entry, the current traffic, which has a test of its own.
    EXPECT_EQ(titles(f.controller->menu()).mid(1),
              (QStringList{"---", "Waiting Approval", "Recently Blocked", "---", "Show App Window…", "Brenvik Settings…",
                           "---", "Quit Brenvik"}));
    auto* waiting = f.controller->menu()->findChild<QAction*>("waitingApproval");
    EXPECT_EQ(titles(waiting->menu()),
              (QStringList{"Open Waiting Approval…", "---", "No connections awaiting approval"}));
    // With nothing waiting the entry that opens the window is disabled; it is enabled once there
    // are rows below it.
    EXPECT_FALSE(waiting->menu()->actions().front()->isEnabled());
    auto* recent = f.controller->menu()->findChild<QAction*>("recentlyBlocked");
    EXPECT_EQ(titles(recent->menu()), QStringList{"No recently blocked connections"});
    EXPECT_TRUE(recent->icon().isNull());

    // Not filtering: the warning with its tooltip, and the red badge on the icon.
    f.health = cg::NetworkExtensionHealth::notRunning;
    // The notification prompts the controller to read the health again through its environment,
    // and runAll() carries out what that queued.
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
    // The pointer found earlier is used again, so the warning must be updated in place: an entry
    // replaced on each health change would leave it dangling.
    EXPECT_EQ(warning->toolTip(),
              "Its filter is turned off in the filter service, so new connections aren't filtered or listed.");
    f.health = cg::NetworkExtensionHealth::notRunning;
    f.center->post(names::NetworkExtensionHealthDidChangeNotification);
    f.main.runAll();

    // Block All hides Waiting Approval.
    f.mode = cg::ConnectionHandlingMode::blockAll;
    // No notification is posted for the mode here, so the update is asked for directly.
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
    // Qt takes a single ampersand in an action's text as a shortcut mark, so the title must arrive
    // doubled to be shown as "curl & co". Destinations are set apart from their app by four
    // spaces.
    EXPECT_EQ(titles(recent->menu()),
              (QStringList{"curl && co", "    example.com", "---", "Clear Recently Blocked"}));
    EXPECT_EQ(recent->menu()->actions()[1]->toolTip(), QStringLiteral("Blocked by the blocklist \u201CAds\u201D"));
    // Entry 0 is the app's title and entry 1 its destination. The main window has to be shown
    // before the reveal, and the recorded calls check that order.
    recent->menu()->actions()[1]->trigger();
    EXPECT_EQ(f.calls, (std::vector<std::string>{"main", "reveal /usr/bin/curl example.com"}));

    // Count and groups are cleared together, so the same notification now reports an empty history
    // and must not start a flash.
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
    // The animated values are curved, not linear. At 40 ms the fade in is half done and the red is
    // 0.5 * 0.5 = 0.25. The fade out starts at 200 ms, so 350 ms is halfway through its 300 ms and
    // again leaves 0.25; by 500 ms it is over.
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
            // The times in the table count from the block, while advance() takes a step: going
            // from 80 to 200 moves the queue by 120 ms.
            f.main.advance(std::chrono::milliseconds(at - now));
            now = at;
            // The tolerance is loose enough for small timing differences, yet a linear fade, at
            // 0.5 halfway, would still fail.
            EXPECT_NEAR(f.controller->indicatorState().highlight, red, 0.06) << "at " << at << " ms";
        }
    }
}

// The triangle changed only when something else redrew the icon.
TEST(StatusMenuControllerTest, WarningTriangleFollowsTheApprovalCentre) {
    testing::AppServices services;
    // Declared before the fixture so that it outlives the controller, which holds a pointer to it.
    services::InteractiveConnectionAlertCenter alertCenter{{services.store.get(), services.allowRules.get(),
                                                            services.blockRules.get(), services.center, services.distributed,
                                                            services.wallClock}};
    TrayFixture f(&alertCenter);
    f.controller->setupStatusItem();
    EXPECT_EQ(f.controller->indicatorState().badge, views::StatusIndicatorState::Badge::none);
    // The main queue is not run after a snapshot, so the badge has to change before
    // applySnapshot() returns.
    alertCenter.applySnapshot({testing::waitingAlert("curl", 1, {"api.example.com"})}, 1);
    EXPECT_EQ(f.controller->indicatorState().badge, views::StatusIndicatorState::Badge::waiting);
    alertCenter.applySnapshot({}, 0);
    EXPECT_EQ(f.controller->indicatorState().badge, views::StatusIndicatorState::Badge::none);
}

// The badge was drawn in 9 pt bold.
TEST(StatusMenuControllerTest, CountBadgeIsAPillAroundItsCount) {
    // A count of zero gives a null icon, so the menu entry shows no empty pill.
    EXPECT_TRUE(StatusMenuController::countBadge(0).isNull());
    // Has to match the font the badge is drawn in, because the expected width is measured with it.
    QFont font;
    font.setPointSizeF(11);
    font.setWeight(QFont::DemiBold);
    for (std::int64_t count : {1, 100, 12345}) {
        SCOPED_TRACE(count);
        // The size asked for is an upper bound: an icon may return a smaller pixmap but does not
        // scale one up. The generous width thus lets the pill's own width come through.
        const QPixmap badge = StatusMenuController::countBadge(count).pixmap(QSize(200, 16));
        const double textWidth = QFontMetricsF(font).horizontalAdvance(QString::number(count));
        // The pill is the text's width rounded up plus 10, but at least 22. A text 7.2 wide gives
        // 8 + 10 = 18 and so 22; one 30.4 wide gives 31 + 10 = 41. Sizes are compared without the
        // screen's scale factor.
        EXPECT_EQ(badge.deviceIndependentSize().toSize(),
                  QSize(std::max(22, static_cast<int>(std::ceil(textWidth)) + 10), 16));
    }
}

// The rows of the Waiting Approval submenu: one per app with its icon, one per destination.
TEST(StatusMenuControllerTest, WaitingApprovalRowsOpenTheApprovalWindowAtTheirAppOrDestination) {
    TrayFixture f;
    auto curl = testing::waitingAlert("curl", 3, {"api.example.com", "cdn.example.com"});
    // With an empty name the destination is listed by its address, and without the ":443" the
    // named ones carry.
    curl.destinations.push_back(testing::destination("", "198.51.100.4", std::nullopt, std::nullopt));
    f.alerts = {curl, testing::waitingAlert("R&D tool", 1, {"example.org"})};
    f.controller->setupStatusItem();
    auto* waiting = f.controller->menu()->findChild<QAction*>("waitingApproval");
    ASSERT_TRUE(waiting && waiting->menu());
    EXPECT_FALSE(waiting->icon().isNull()) << "count badge";
    // Positions follow the list below: 0 opens the window, 1 is the separator, 2 is curl with
    // destinations at 3 to 5, and 6 is the second app with its destination at 7.
    const auto rows = waiting->menu()->actions();
    EXPECT_EQ(titles(waiting->menu()),
              (QStringList{"Open Waiting Approval…", "---", "curl", "    api.example.com:443", "    cdn.example.com:443",
                           "    198.51.100.4", "R&&D tool", "    example.org:443"}));
    EXPECT_TRUE(rows[0]->isEnabled());
    // Apps show their icon (the generic one for a program without a desktop entry); destinations none.
    EXPECT_FALSE(rows[2]->icon().isNull());
    EXPECT_FALSE(rows[6]->icon().isNull());
    EXPECT_TRUE(rows[3]->icon().isNull());

    rows[0]->trigger();
    rows[2]->trigger();
    rows[4]->trigger();
    // The general entry passes no id, an app's row only the alert's id, and a destination's row
    // both. Row 4 is curl's second destination, hence index 1.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"alerts - -", "alerts " + curl.id + " -",
                                                 "alerts " + curl.id + " " + curl.destinations[1].id}));
}

// The preferences the menu follows: the handlers ran a main-queue turn after the setter had
// already applied the taskbar policy.
TEST(StatusMenuControllerTest, PreferenceChangesActDuringTheirAnnouncement) {
    struct Case {
        const char* name;
        bool itemBefore;
        std::string_view notification;
        bool value;
        bool itemAfter;
        bool showsNetworkStatus;
    };
    const Case cases[] = {
        {"status on, no item: created", false, names::ShowStatusInMenuBarChangedNotification, true, true, true},
        {"status off, no item: none", false, names::ShowStatusInMenuBarChangedNotification, false, false, false},
        {"status off, item: kept as the shield", true, names::ShowStatusInMenuBarChangedNotification, false, true, false},
        {"entry hidden, filter host missing: created", false, names::DockIconPreferenceChangedNotification, true, true, false},
        {"entry shown, item: kept", true, names::DockIconPreferenceChangedNotification, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayFixture f;
        // A hidden entry with the status display off lets setupStatusItem() create the item, so
        // the same start serves the cases that need one beforehand.
        f.showStatus = false;
        f.hideDock = true;
        if (c.itemBefore) f.controller->setupStatusItem();
        ASSERT_EQ(f.controller->hasStatusItem(), c.itemBefore);
        // For the taskbar entry cases the extension is missing, so an item that appears is owed to
        // the hidden entry alone.
        f.status = cg::NetworkExtensionStatus::notInstalled();
        if (c.notification == names::ShowStatusInMenuBarChangedNotification) {
            f.showStatus = c.value;
            // The entry is shown again, so the status display is the only reason left to create an
            // item. With it off, setupStatusItem() would create none, yet an item already there
            // stays.
            f.hideDock = false;
            f.status = cg::NetworkExtensionStatus::installed();
        } else {
            f.hideDock = c.value;
        }
        // The field is set first, so the handler finds the stored preference and the announced
        // value in agreement. There is no runAll(): a handler that put its work on the queue would
        // fail the next check.
        f.center->post(c.notification, c.value);
        EXPECT_EQ(f.controller->hasStatusItem(), c.itemAfter);
        if (c.itemAfter) {
            EXPECT_EQ(f.controller->indicatorState().showNetworkStatus, c.showsNetworkStatus);
        }
    }
}

}  // namespace
}  // namespace brenvik::app
