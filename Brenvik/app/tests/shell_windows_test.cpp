// The app's windows through the whole shell: closing them from the keyboard, and the main
// window following the app menus' requests and a configuration import.

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QFileDialog>
#include <QMessageBox>
#include <QSet>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "flow/block_rule_service.h"
#include "foundation/app_config.h"
#include "foundation/notification_names.h"
#include "services/configuration_transfer_flow.h"
#include "services/window_ids.h"
#include "transfer/configuration_transfer_service.h"
#include "shell_fixture.h"
#include "viewmodels/rules_window_model.h"
#include "views/activity/main_window.h"
#include "views/transfer/configuration_transfer_sheets.h"

namespace brenvik::app {
namespace {

namespace id = services::window_id;
namespace names = cg::notifications;
using brenvik::testing::Shell;
using namespace std::chrono_literals;

// Runs the main queue, with its delays and Qt's events, until done() holds: what an import's
// thread hands back comes when it comes.
bool settle(Shell& shell, const std::function<bool()>& done) {
    return shell.main.runUntil(
        [&] {
            shell.main.advance(1s);
            QApplication::processEvents();
            return done();
        },
        10s);
}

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

// A configuration import stores whether the map is open; the main window shows it so at once,
// as it does the imported mode and table settings.
TEST(ShellWindowsTest, TheMapFollowsAConfigurationImport) {
    auto& config = cg::AppConfig::shared();
    const bool mapWasOpen = config.mapViewIsOpen();
    config.setMapViewIsOpen(false);
    Shell shell(true);
    shell.launchReady();
    auto* main = dynamic_cast<views::MainWindow*>(shell.shown(id::mainWindow));
    ASSERT_TRUE(main);
    ASSERT_FALSE(main->isShowingMap());
    // The user's own app settings, as an export of them holds them, with the map's state changed.
    const auto document = [](bool mapOpen) {
        auto json = nlohmann::json::parse(cg::ConfigurationTransferService::shared().exportData({false, false, false, true}));
        json["appSettings"]["isMapViewOpen"] = mapOpen;
        return json.dump();
    };
    for (const bool imported : {true, false}) {
        SCOPED_TRACE(imported ? "imported with the map open" : "imported with the map closed");
        const auto file = shell.dir.path() / "settings.config";
        std::ofstream(file) << document(imported);
        shell.app->state().configurationTransfer->readConfigurationForImport(file);
        EXPECT_TRUE(shell.main.runUntil([&] { return config.mapViewIsOpen() == imported; }, 10s)) << "the import stored it";
        shell.main.advance(1s);
        QApplication::processEvents();
        // The map's side of the window and its toolbar button (the offscreen screen, 800 px wide,
        // is too narrow to lay the map out beside the table).
        EXPECT_EQ(main->isShowingMap(), imported);
        EXPECT_EQ(main->mapButton()->isChecked(), imported);
    }
    config.setMapViewIsOpen(mapWasOpen);
}

// Mends: a second configuration import chosen while the first was still being read lost its
// question: the first one's end closed the second file's conflict sheet, and only the first's
// "Configuration Imported" was shown. The second now asks once the first has ended, and each
// shows its own outcome.
TEST(ShellWindowsTest, ASecondConfigurationImportKeepsItsQuestionAndItsOutcome) {
    auto& blockRules = cg::BlockRuleService::shared();
    const auto rulesBefore = blockRules.blockRules();
    const bool enabledBefore = blockRules.isBlockListEnabled();
    Shell shell(true);
    shell.launchReady();
    QWidget* main = shell.shown(id::mainWindow);
    ASSERT_TRUE(main);
    // The first file holds app settings only (it asks nothing); the second a Block List, which
    // meets the current one and so asks Replace or Append.
    auto& transfer = cg::ConfigurationTransferService::shared();
    const auto settingsFile = shell.dir.path() / "settings.config";
    const auto rulesFile = shell.dir.path() / "rules.config";
    std::ofstream(settingsFile) << transfer.exportData({false, false, false, true});
    blockRules.replaceRules({cg::BlockRule("second.example.org")}, true);
    std::ofstream(rulesFile) << transfer.exportData({true, false, false, false});
    blockRules.replaceRules({cg::BlockRule("kept.example.com")}, true);
    shell.main.runAll();

    const auto visible = [](auto* widget) { return widget && widget->isVisible(); };
    const auto panels = [&] {
        QList<QFileDialog*> open;
        for (auto* dialog : main->findChildren<QFileDialog*>()) {
            if (visible(dialog)) open.push_back(dialog);
        }
        return open;
    };
    const auto sheet = [&]() -> views::ConfigurationImportConflictView* {
        for (auto* found : main->findChildren<views::ConfigurationImportConflictView*>()) {
            if (visible(found)) return found;
        }
        return nullptr;
    };
    const auto alert = [&]() -> QMessageBox* {
        for (auto* box : main->findChildren<QMessageBox*>(QStringLiteral("configurationTransferAlert"))) {
            if (visible(box)) return box;
        }
        return nullptr;
    };
    QAction* importEntry = nullptr;
    for (auto* top : qobject_cast<QMainWindow*>(main)->menuBar()->actions()) {
        if (top->menu() && top->text().remove('&') == "Tools") {
            for (auto* entry : top->menu()->actions()) {
                if (entry->text() == "Import Settings…") importEntry = entry;
            }
        }
    }
    ASSERT_TRUE(importEntry);
    // Both files are chosen before the first one's reading has come back.
    for (int i = 0; i < 2; ++i) {
        importEntry->trigger();
        shell.main.advance(1s);
    }
    const auto open = panels();
    ASSERT_EQ(open.size(), 2);
    for (const auto& [panel, file] : {std::pair{open[0], settingsFile}, std::pair{open[1], rulesFile}}) {
        panel->selectFile(QString::fromStdString(file.string()));
        static_cast<QDialog*>(panel)->accept();
    }

    ASSERT_TRUE(shell.main.runUntil([&] { return sheet() != nullptr && alert() != nullptr; }, 10s));
    shell.main.advance(1s);
    QApplication::processEvents();
    ASSERT_TRUE(sheet()) << "the first import's end left the second one's question open";
    EXPECT_EQ(alert()->text(), "Configuration Imported");
    sheet()->appendButton()->click();
    ASSERT_TRUE(shell.main.runUntil([&] { return blockRules.blockRules().size() == 2; }, 10s)) << "the second file was imported";
    shell.main.advance(1s);
    // The first outcome's OK brings the second's, which waited behind it (or comes once the
    // import's end, written on its own thread, reaches the main queue).
    alert()->buttons().front()->click();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(settle(shell, [&] { return alert() != nullptr; })) << "the second import's outcome was lost";
    EXPECT_EQ(alert()->text(), "Configuration Imported");
    alert()->buttons().front()->click();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    shell.main.advance(1s);
    EXPECT_FALSE(alert());
    EXPECT_FALSE(sheet());
    blockRules.replaceRules(rulesBefore, enabledBefore);
}

// Mends: closing the main window took the conflict sheet and the outcome alert with it
// unanswered, so the import's question was lost and a later import's question or outcome
// waited behind it; each is shown again, free-standing.
TEST(ShellWindowsTest, AQuestionOrOutcomeOnAClosedMainWindowIsShownAgain) {
    auto& blockRules = cg::BlockRuleService::shared();
    const auto rulesBefore = blockRules.blockRules();
    const bool enabledBefore = blockRules.isBlockListEnabled();
    Shell shell(true);
    shell.launchReady();
    ASSERT_TRUE(shell.shown(id::mainWindow));
    const auto file = shell.dir.path() / "rules.config";
    blockRules.replaceRules({cg::BlockRule("second.example.org")}, true);
    std::ofstream(file) << cg::ConfigurationTransferService::shared().exportData({true, false, false, false});
    blockRules.replaceRules({cg::BlockRule("kept.example.com")}, true);
    shell.main.runAll();

    const auto shownOnItsOwn = [](auto* type) -> decltype(type) {
        for (auto* window : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<decltype(type)>(window); found && found->isVisible()) return found;
        }
        return nullptr;
    };
    const auto closeMainWindow = [&] {
        shell.app->router().dismissWindow(id::mainWindow);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        shell.main.advance(1s);
        QApplication::processEvents();
    };
    shell.app->state().configurationTransfer->readConfigurationForImport(file);
    ASSERT_TRUE(shell.main.runUntil([&] { return shell.shown(id::mainWindow)->findChild<views::ConfigurationImportConflictView*>(); }, 10s));
    shell.main.advance(1s);
    closeMainWindow();
    auto* sheet = shownOnItsOwn(static_cast<views::ConfigurationImportConflictView*>(nullptr));
    ASSERT_TRUE(sheet) << "the question went with the window";

    // Answered with the main window open again: the outcome is shown on it, and goes with it.
    shell.app->router().openWindow(id::mainWindow);
    shell.main.advance(1s);
    QApplication::processEvents();
    sheet->appendButton()->click();
    ASSERT_TRUE(settle(shell, [&] {
        return shell.shown(id::mainWindow)->findChild<QMessageBox*>(QStringLiteral("configurationTransferAlert")) != nullptr;
    }));
    EXPECT_EQ(blockRules.blockRules().size(), 2u);
    closeMainWindow();
    auto* alert = shownOnItsOwn(static_cast<QMessageBox*>(nullptr));
    ASSERT_TRUE(alert) << "the outcome went with the window";
    EXPECT_EQ(alert->text(), "Configuration Imported");
    alert->buttons().front()->click();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    shell.main.advance(1s);
    EXPECT_FALSE(shownOnItsOwn(static_cast<QMessageBox*>(nullptr)));
    blockRules.replaceRules(rulesBefore, enabledBefore);
}

// Clear All that timed out while the main window was closed set the failure with nobody to see
// it: reopening showed nothing, and every later failure of the run was silent too, the flag
// already being set. Each failure is now shown, when the window opens if it was closed.
TEST(ShellWindowsTest, EveryClearAllFailureIsShownAlsoWhenTheWindowWasClosed) {
    Shell shell(true);
    shell.launchReady();
    auto& table = *shell.app->state().flowListViewModel;
    const auto failedAlert = [&]() -> QMessageBox* {
        auto* main = dynamic_cast<views::MainWindow*>(shell.shown(id::mainWindow));
        QMessageBox* box = main ? main->clearAllAlert() : nullptr;
        return box && box->isVisible() && box->text() == "Couldn't Clear Network Activity" ? box : nullptr;
    };
    for (const bool windowOpen : {false, true, false, false}) {
        SCOPED_TRACE(windowOpen ? "window open" : "window closed");
        if (!windowOpen) {
            shell.app->router().dismissWindow(id::mainWindow);
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            ASSERT_FALSE(shell.shown(id::mainWindow));
        } else {
            shell.app->router().openWindow(id::mainWindow);
        }
        table.clearAllActivity();
        shell.main.advance(11s);  // the filter host never answers
        if (!windowOpen) shell.app->router().openWindow(id::mainWindow);
        QApplication::processEvents();
        QMessageBox* box = failedAlert();
        ASSERT_TRUE(box) << "the failure was not shown";
        box->buttons().front()->click();  // OK
        QApplication::processEvents();
        EXPECT_FALSE(table.showingClearAllError()) << "OK ends it";
    }
}

// Only View had a mnemonic: the other menus could not be opened with Alt and a letter, nor the
// menu bar with F10.
TEST(ShellWindowsTest, EveryMenuOfTheMainWindowOpensWithAltAndItsLetter) {
    Shell shell(true);
    shell.launchReady();
    auto* main = dynamic_cast<QMainWindow*>(shell.shown(id::mainWindow));
    ASSERT_TRUE(main);
    QApplication::setActiveWindow(main);
    QSet<QChar> letters;
    const auto menus = main->menuBar()->actions();
    ASSERT_GE(menus.size(), 4);
    for (QAction* menu : menus) {
        SCOPED_TRACE(menu->text().toStdString());
        const qsizetype mark = menu->text().indexOf(QLatin1Char('&'));
        ASSERT_GE(mark, 0) << "no mnemonic";
        const QChar letter = menu->text().at(mark + 1).toLower();
        EXPECT_FALSE(letters.contains(letter)) << "the letter is taken";
        letters.insert(letter);
        QTest::keyClick(main, static_cast<Qt::Key>(letter.toUpper().unicode()), Qt::AltModifier);
        QApplication::processEvents();
        EXPECT_EQ(main->menuBar()->activeAction(), menu);
        if (menu->menu()) menu->menu()->close();
        QApplication::processEvents();
    }
    // F10 opened nothing: it opens the menu bar at its first menu.
    main->menuBar()->setActiveAction(nullptr);
    QTest::keyClick(main, Qt::Key_F10);
    QApplication::processEvents();
    EXPECT_EQ(main->menuBar()->activeAction(), menus.first());
}

}  // namespace
}  // namespace brenvik::app
