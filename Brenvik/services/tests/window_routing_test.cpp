/*
 * Checks which windows open, close or stay away as the filter's status, the permission and the way
 * of starting change. Routing reads status and permission through functions and acts on a
 * recording window system, whose open windows and call list the tests compare. The advance service
 * decides whether startup windows are held back and whether the app keeps its taskbar entry.
 * Opening the main window is delayed, so the virtual queue has to be advanced before it shows.
 */
#include <gtest/gtest.h>

#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "recording_window_system.h"
#include "services/advance_service.h"
#include "services/window_ids.h"
#include "services/window_routing.h"

namespace brenvik::services {
namespace {

using namespace std::chrono_literals;
using Status = cg::NetworkExtensionStatus;
namespace id = window_id;

struct Routed {
    testing::VirtualMainQueue main;
    std::shared_ptr<testing::RecordingWindowSystem> windows = std::make_shared<testing::RecordingWindowSystem>();
    bool hideDock = false;
    bool atLogin = false;
    // Both preferences are read through functions, so a test may set them after construction. The
    // tray function is left empty here.
    AdvanceService advance{{[this] { return hideDock; }, [this] { return atLogin; }, {}}};
    Status status = Status::unknown();
    bool permission = false;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();
    // Holds a plain pointer to the advance service, which is declared earlier and therefore
    // destroyed later.
    std::shared_ptr<WindowRouting> routing;
    int sheetsClosed = 0;
    cg::ObserverToken sheets;

    Routed() {
        advance.setWindowSystem(windows);
        routing = WindowRouting::create({[this] { return status; }, [this] { return permission; }, &advance, windows,
                                         center, nullptr, nullptr});
        sheets = center->addObserver(cg::notifications::closeAllSheetsNotification,
                                     [this](const cg::Notification&) { ++sheetsClosed; });
    }
    // Status and permission are stored first because routing fetches them during the call.
    void route(Status s, bool granted) {
        status = std::move(s);
        permission = granted;
        routing->routeWindowsForExtensionStatus();
    }
};

// Which window routing leaves open, by status, permission and a background start.
TEST(WindowRoutingTest, DecisionTable) {
    struct Case {
        const char* name;
        Status status;
        bool permission;
        bool suppressed;
        bool mainOpen;
        bool permissionOpen;
        // Differs from mainOpen in the ready background start: the main window is the right one to
        // show, yet suppression keeps it closed.
        bool shouldShowMain;
    };
    // An error asks for the permission window even when permission is granted. Installed without
    // permission opens neither window.
    const Case cases[] = {
        {"checking", Status::isCheckingStatus(), true, false, false, false, false},
        {"ready", Status::installed(), true, false, true, false, true},
        {"ready, background start", Status::installed(), true, true, false, false, true},
        {"installed, not allowed", Status::installed(), false, false, false, false, false},
        {"installed, not allowed, background start", Status::installed(), false, true, false, false, false},
        {"not installed", Status::notInstalled(), false, false, false, true, false},
        {"needs approval", Status::needsUserApproval(), false, false, false, true, false},
        {"error", Status::error("denied"), true, false, false, true, false},
        {"error, background start", Status::error("denied"), false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Routed r;
        r.atLogin = c.suppressed;
        r.hideDock = c.suppressed;
        // Must come before routing, which depends on the captured result. The argument list is
        // empty, so the two preferences alone decide.
        r.advance.captureStartupWindowSuppression({});
        r.route(c.status, c.permission);
        // Longer than the 200 ms opening delay, so a main window that is still closed was not
        // merely pending.
        r.main.advance(1s);
        EXPECT_EQ(r.windows->isOpen(id::mainWindow), c.mainOpen);
        EXPECT_EQ(r.windows->isOpen(id::networkExtensionPermission), c.permissionOpen);
        EXPECT_EQ(r.routing->shouldShowMainWindow(), c.shouldShowMain);
    }
}

TEST(WindowRoutingTest, ReadyOpensTheMainWindowAfterADelayOnceAndClosesSheetsFirst) {
    Routed r;
    r.route(Status::notInstalled(), false);
    r.main.runAll();
    ASSERT_TRUE(r.windows->isOpen(id::networkExtensionPermission));

    r.route(Status::installed(), true);
    // The sheets are closed during the routing call itself, before any of the delay has passed.
    EXPECT_EQ(r.sheetsClosed, 1);
    // Stops one millisecond short, which together with the next step pins the delay at exactly 200
    // ms.
    r.main.advance(199ms);
    EXPECT_FALSE(r.windows->isOpen(id::mainWindow));
    r.main.advance(1ms);
    EXPECT_TRUE(r.windows->isOpen(id::mainWindow));
    EXPECT_FALSE(r.windows->isOpen(id::networkExtensionPermission));
    EXPECT_EQ(r.windows->calls.back(), "activate");

    // The same readiness again opens nothing more.
    r.windows->calls.clear();
    // Routing remembers that it was already ready, so repeating the same state makes no window
    // call and closes no sheets.
    r.route(Status::installed(), true);
    r.main.advance(1s);
    EXPECT_TRUE(r.windows->calls.empty());
    EXPECT_EQ(r.sheetsClosed, 1);
}

TEST(WindowRoutingTest, ACheckInBetweenClosesTheMainWindowAndTheReturnReopensIt) {
    Routed r;
    r.route(Status::installed(), true);
    r.main.advance(1s);
    r.route(Status::isCheckingStatus(), true);
    // Closing has no delay: the queue is not advanced before this check.
    EXPECT_FALSE(r.windows->isOpen(id::mainWindow));
    // The check in between ended the earlier readiness. Without it, this call would be a repeat
    // and open nothing.
    r.route(Status::installed(), true);
    r.main.advance(200ms);
    EXPECT_TRUE(r.windows->isOpen(id::mainWindow));
}

TEST(WindowRoutingTest, AVisiblePermissionWindowIsNotOpenedTwice) {
    Routed r;
    // The identifier carries a suffix, and the window must still be recognised as the permission
    // window.
    r.windows->windowList.push_back({id::networkExtensionPermission + "-1", "x", true, false});
    r.windows->windowList.push_back({id::mainWindow, "Brenvik", true, false});
    r.route(Status::error("failed"), false);
    for (const auto& call : r.windows->calls) EXPECT_NE(call, "open " + id::networkExtensionPermission);
    // The main window was listed as open before, so the error status closed it.
    EXPECT_FALSE(r.windows->isOpen(id::mainWindow));
    // Matched by title too.
    EXPECT_TRUE(r.routing->isWindowVisible("other", "x"));
    // The window stays in the list, which shows that being listed is not enough to count as
    // visible.
    r.windows->windowList.front().visible = false;
    EXPECT_FALSE(r.routing->isWindowVisible(id::networkExtensionPermission, "Filter Service Permission"));
}

TEST(AdvanceServiceTest, StartupSuppressionTable) {
    struct Case {
        bool hideDock;
        bool atLogin;
        QStringList arguments;
        bool suppressed;
    };
    // Suppression needs either a hidden taskbar entry together with a login start, or the exact
    // argument --automation-launch. The form with =1 does not match, and a login start with the
    // entry shown does not suppress.
    const Case cases[] = {
        {false, false, {"brenvik"}, false},
        {false, true, {"brenvik", "--launched-at-login"}, false},
        {true, true, {"brenvik", "--launched-at-login"}, true},
        {true, false, {"brenvik"}, false},
        {false, false, {"brenvik", "--automation-launch"}, true},
        {false, false, {"brenvik", "--automation-launch=1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString() + (c.hideDock ? " hidden" : " shown"));
        AdvanceService advance({[&] { return c.hideDock; }, [&] { return c.atLogin; }, {}});
        advance.captureStartupWindowSuppression(c.arguments);
        EXPECT_EQ(advance.suppressStartupWindows(), c.suppressed);
        // A window the user asks for ends the suppression, however it came about.
        advance.prepareForUserWindow();
        EXPECT_FALSE(advance.suppressStartupWindows());
    }
}

TEST(AdvanceServiceTest, BackgroundModeDropsTheTaskbarEntryAndClosesOnlySceneWindows) {
    auto windows = std::make_shared<testing::RecordingWindowSystem>();
    bool hideDock = false;
    AdvanceService advance({[&] { return hideDock; }, [] { return false; }, {}});
    // With neither a window system nor an opener set, requests report false.
    EXPECT_FALSE(advance.requestWindow(id::aboutView));
    EXPECT_FALSE(advance.requestSettings());
    advance.setWindowSystem(windows);
    // One visible scene window, one scene window that is not visible, and one window without an
    // identifier, such as a file dialog. Background mode closes the first and leaves the other
    // two.
    windows->windowList = {{id::mainWindow, "Brenvik", true, false},
                           {id::rulesWindow, "Rules", false, false},
                           {QString(), "Open File", true, false}};
    advance.enterBackgroundMode();
    EXPECT_EQ(windows->policy, ActivationPolicy::accessory);
    EXPECT_EQ(windows->calls, (std::vector<QString>{"accessory", "close mainWindow"}));
    ASSERT_EQ(windows->windowList.size(), 2u);

    // The next window the user asks for brings the entry back.
    advance.prepareForUserWindow();
    EXPECT_EQ(windows->policy, ActivationPolicy::regular);
    QString opened;
    // The opener receives the identifier unchanged, and the request now reports true.
    advance.setWindowOpener([&](const QString& identifier) { opened = identifier; });
    EXPECT_TRUE(advance.requestWindow(id::aboutView));
    EXPECT_EQ(opened, id::aboutView);
}

// With no tray on the desktop, background mode and a hidden taskbar entry left the app running
// with nothing to bring it back.
TEST(AdvanceServiceTest, WithoutATrayTheWindowsKeepTheirTaskbarEntries) {
    auto windows = std::make_shared<testing::RecordingWindowSystem>();
    bool tray = false;
    AdvanceService advance({[] { return true; }, [] { return false; }, [&] { return tray; }});
    advance.setWindowSystem(windows);
    windows->windowList = {{id::mainWindow, "Brenvik", true, false}, {QString(), "Open File", true, false}};
    advance.enterBackgroundMode();
    // The window is minimized instead of closed, and the list holds no change of policy, so the
    // user still has an entry to click. The dialog without an identifier is left alone here too.
    EXPECT_EQ(windows->calls, std::vector<QString>{"minimize mainWindow"});
    EXPECT_TRUE(windows->isOpen(id::mainWindow));
    advance.prepareForUserWindow();
    EXPECT_EQ(windows->policy, ActivationPolicy::regular) << "the taskbar entry stays although the preference hides it";

    // The tray is asked about on each call, so one that appears later takes effect without a new
    // service.
    tray = true;
    windows->calls.clear();
    advance.prepareForUserWindow();
    EXPECT_EQ(windows->policy, ActivationPolicy::accessory);
    advance.enterBackgroundMode();
    // The first accessory comes from prepareForUserWindow, the second from enterBackgroundMode,
    // which then closes the window now that a tray can bring it back.
    EXPECT_EQ(windows->calls, (std::vector<QString>{"accessory", "accessory", "close mainWindow"}));
}

}  // namespace
}  // namespace brenvik::services
