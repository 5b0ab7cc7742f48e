// The app's windows through the whole shell: closing them from the keyboard, and the main
// window following the app menus' requests.

#include <gtest/gtest.h>

#include <QTest>

#include <chrono>

#include "foundation/app_config.h"
#include "foundation/notification_names.h"
#include "services/window_ids.h"
#include "shell_fixture.h"
#include "viewmodels/rules_window_model.h"
#include "views/activity/main_window.h"

namespace brenvik::app {
namespace {

namespace id = services::window_id;
namespace names = cg::notifications;
using brenvik::testing::Shell;
using namespace std::chrono_literals;

// Only the window manager's close button closed Settings, About and the rules window.
TEST(ShellWindowsTest, EscapeAndCtrlWCloseTheInformationWindows) {
    struct Case {
        const QString& window;
        QKeySequence keys;
        bool closes;
    };
    const Case cases[] = {
        {id::settings, QKeySequence(Qt::Key_Escape), true},
        {id::settings, QKeySequence(Qt::CTRL | Qt::Key_W), true},
        {id::aboutView, QKeySequence(Qt::Key_Escape), true},
        {id::rulesWindow, QKeySequence(Qt::CTRL | Qt::Key_W), true},
        {id::rulesWindow, QKeySequence(Qt::Key_Escape), true},
        // The main window is where the app lives: Escape there is the table's.
        {id::mainWindow, QKeySequence(Qt::Key_Escape), false},
    };
    Shell shell(true);
    shell.launchReady();
    for (const auto& c : cases) {
        SCOPED_TRACE((c.window + " " + c.keys.toString()).toStdString());
        shell.app->router().openWindow(c.window);
        QWidget* window = shell.shown(c.window);
        ASSERT_TRUE(window);
        QApplication::setActiveWindow(window);
        QTest::keySequence(window, c.keys);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(shell.shown(c.window) == nullptr, c.closes);
    }
}

// Nothing reached the main window's handling of the Tools menu's requests.
TEST(ShellWindowsTest, MainWindowFollowsTheMenuRequests) {
    auto& config = cg::AppConfig::shared();
    const bool mapWasOpen = config.mapViewIsOpen();
    Shell shell(true);
    shell.launchReady();
    auto* main = dynamic_cast<views::MainWindow*>(shell.shown(id::mainWindow));
    ASSERT_TRUE(main);
    auto center = cg::NotificationCenter::defaultCenter();
    const std::pair<std::string_view, viewmodels::RuleListTab> lists[] = {
        {names::ShowBlockListFromMenuNotification, viewmodels::RuleListTab::blockList},
        {names::ShowAllowListFromMenuNotification, viewmodels::RuleListTab::allowList},
        {names::ShowInteractiveConnectionDecisionsFromMenuNotification, viewmodels::RuleListTab::decisions},
    };
    for (const auto& [notification, tab] : lists) {
        SCOPED_TRACE(std::string(notification));
        shell.app->router().dismissWindow(id::rulesWindow);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        center->post(notification);
        EXPECT_TRUE(shell.shown(id::rulesWindow));
        EXPECT_EQ(viewmodels::RulesWindowModel::shared().selectedTab(), tab);
    }
    const bool before = main->isShowingMap();
    center->post(names::ToggleMapViewFromMenuNotification);
    shell.main.advance(1s);
    EXPECT_EQ(main->isShowingMap(), !before);
    center->post(names::ToggleMapViewFromMenuNotification);
    shell.main.advance(1s);
    EXPECT_EQ(main->isShowingMap(), before);
    config.setMapViewIsOpen(mapWasOpen);
}

}  // namespace
}  // namespace brenvik::app
