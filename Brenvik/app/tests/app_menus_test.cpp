// The app's menus on widgets: the menu bar's three menus in order, every shortcut reaching its
// command from a window that carries the actions, and a disabled command's shortcut doing
// nothing.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "app/app_menus.h"
#include "qt_test_support.h"

namespace brenvik::app {
namespace {

using viewmodels::AppCommand;

TEST(AppMenusTest, ShortcutsReachTheirCommandsAndTheMenuBarListsTheMenus) {
    testing::VirtualMainQueue time;
    std::vector<std::string> log;
    bool clearPending = true;
    // Each callback writes to the same log, so a comparison checks which calls were made, how
    // often and in which order.
    viewmodels::AppMenuCommands::Environment env;
    env.openWindow = [&](const QString& id) { log.push_back("open " + id.toStdString()); };
    env.openSettings = [&] { log.push_back("settings"); };
    env.post = [&](std::string_view name) { log.push_back(std::string(name)); };
    env.quitFromAppMenu = [&] { log.push_back("quit"); };
    // Captures the flag by reference, so changing `clearPending` later changes the answer.
    env.isClearAllPending = [&] { return clearPending; };
    env.showClearAllConfirmation = [&] { log.push_back("clear all?"); };
    AppMenus menus(std::make_shared<viewmodels::AppMenuCommands>(std::move(env)));

    QMainWindow window;
    window.setMenuBar(menus.createMenuBar(&window));
    menus.attach(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    // Qt delivers window shortcuts only to the active window; without this wait the keys below
    // could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    QStringList titles;
    for (auto* action : window.menuBar()->actions()) titles << action->text();
    EXPECT_EQ(titles, (QStringList{"&Brenvik", "&Tools", "&Help"}));
    EXPECT_FALSE(menus.action(AppCommand::clearAll)->isEnabled()) << "a clear request is pending";

    struct Case {
        const char* keys;
        std::vector<std::string> expected;
    };
    // The order in each list matters: the window or the settings open first, and the notice that
    // tells them what to show follows.
    const Case cases[] = {
        {"Ctrl+,", {"settings"}},
        {"Ctrl+Shift+B", {"open mainWindow", "ShowBlockListFromMenuNotification"}},
        {"Ctrl+Shift+A", {"open mainWindow", "ShowAllowListFromMenuNotification"}},
        {"Ctrl+Shift+M", {"open mainWindow", "ToggleMapViewFromMenuNotification"}},
        {"Ctrl+Alt+,", {"settings", "ShowConnectionModeSettingsFromMenuNotification"}},
        {"Ctrl+Q", {"quit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        log.clear();
        // PortableText reads the "Ctrl" and "Shift" names the same way in any language.
        QTest::keySequence(&window, QKeySequence(QString::fromUtf8(c.keys), QKeySequence::PortableText));
        // Queued work and short delays run out before the comparison, so a late or doubled command
        // would show in the log.
        time.runAll();
        time.advance(std::chrono::milliseconds(100));
        EXPECT_EQ(log, c.expected);
    }

    // A disabled command stays unreachable until its state changes.
    log.clear();
    // trigger() does nothing on a disabled action, so the log stays empty.
    menus.action(AppCommand::clearAll)->trigger();
    EXPECT_TRUE(log.empty());
    clearPending = false;
    // Asks `isClearAllPending` again, which now says no, and so enables the action.
    menus.refreshEnabled();
    EXPECT_TRUE(menus.action(AppCommand::clearAll)->isEnabled());
    menus.action(AppCommand::clearAll)->trigger();
    EXPECT_EQ(log, (std::vector<std::string>{"open mainWindow", "clear all?"}));
}

}  // namespace
}  // namespace brenvik::app
