// The app shell's controls pressed as a person reaches them (the tray menu, the menu bar, the
// toolbar, the alerts' buttons) through the whole composition, and what each one does to the
// services, the settings and the windows.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QStyleOptionButton>
#include <QTest>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unordered_set>

#include "app/app_alerts.h"
#include "app/configuration_transfer_host.h"
#include "app/status_menu_controller.h"
#include "approval_records.h"
#include "database/recent_blocked_service.h"
#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "policy/connection_policy_service.h"
#include "recording_desktop.h"
#include "recording_file_panel.h"
#include "services/interactive_connection_alert_center.h"
#include "services/release_check.h"
#include "services/running_process_monitor.h"
#include "services/window_ids.h"
#include "shell_fixture.h"
#include "viewmodels/activity_table.h"
#include "viewmodels/rules_window_model.h"
#include "viewmodels/settings_models.h"
#include "views/activity/activity_panel.h"
#include "views/activity/main_window.h"
#include "views/settings/settings_window.h"
#include "views/settings/connection_mode_controls.h"

namespace brenvik::app {
namespace {

namespace id = services::window_id;
using brenvik::testing::Shell;
using brenvik::testing::shownText;
using Mode = cg::ConnectionHandlingMode;
using Kind = cg::ExtensionRequestKind;
using viewmodels::RuleListTab;

// The visible alert that offers a button with that text, and the button.
std::pair<QMessageBox*, QAbstractButton*> visibleAlertButton(const QString& text) {
    // Dialogs are top-level windows even when they have a parent, so this list covers them all.
    // Hidden boxes are passed over, and the first visible one with the button wins.
    for (auto* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (!box || !box->isVisible()) continue;
        for (auto* button : box->buttons()) {
            if (shownText(button->text()) == text) return {box, button};
        }
    }
    return {nullptr, nullptr};
}

// Returns false when no visible alert offers the button, so a caller can assert on it. After the
// click the pending events are processed, so what the press set off has had its turn.
bool pressAlertButton(const QString& text) {
    auto [box, button] = visibleAlertButton(text);
    if (!button) return false;
    button->click();
    QApplication::processEvents();
    return true;
}

// Presses the button as soon as an alert run by a nested event loop shows it.
void pressWhenShown(const QString& text) {
    // An alert run by a nested event loop doesn't return until it is answered, so this has to be
    // called before the action that opens it. The timer fires inside that nested loop, looks every
    // 5 ms, and deletes itself after the one press.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, text] {
        if (!visibleAlertButton(text).second) return;
        // Stopped before the press, because the press processes events and another timeout in
        // there could press a second time.
        timer->stop();
        timer->deleteLater();
        pressAlertButton(text);
    });
    timer->start(5);
}

// Compares the text as shown, exactly, so the four spaces that indent a submenu's rows are part of
// the name. A null menu or a missing entry gives null, which `trigger` reports as a failure.
QAction* entryOf(QMenu* menu, const QString& text) {
    if (!menu) return nullptr;
    for (auto* action : menu->actions()) {
        if (shownText(action->text()) == text) return action;
    }
    return nullptr;
}

// An entry of the main window's menu bar, as the person opens the menu.
QAction* menuBarEntry(Shell& shell, const QString& menu, const QString& entry) {
    auto* window = qobject_cast<QMainWindow*>(shell.shown(id::mainWindow));
    if (!window) return nullptr;
    for (auto* top : window->menuBar()->actions()) {
        // A menu that is hidden can't be opened by a person, so it doesn't count even when its
        // title matches.
        if (shownText(top->text()) != menu || !top->isVisible()) continue;
        // Opening the menu reads each entry's enabled state.
        emit top->menu()->aboutToShow();
        return entryOf(top->menu(), entry);
    }
    return nullptr;
}

// Looks among the entries as they stand, without the refresh that opening the menu brings. Rows
// that depend on that refresh need `traySubmenuEntry`.
QAction* trayEntry(Shell& shell, const QString& entry) {
    return shell.app->state().statusMenu ? entryOf(shell.app->state().statusMenu->menu(), entry) : nullptr;
}

// An entry of a tray submenu, read as the person opens the tray menu.
QAction* traySubmenuEntry(Shell& shell, const QString& submenu, const QString& entry) {
    auto* menu = shell.app->state().statusMenu ? shell.app->state().statusMenu->menu() : nullptr;
    if (!menu) return nullptr;
    // The waiting and blocked entries are brought up to date when the tray menu opens, so the
    // signal has to come before the submenu is looked up.
    emit menu->aboutToShow();
    auto* parent = entryOf(menu, submenu);
    return parent ? entryOf(parent->menu(), entry) : nullptr;
}

// The waiting apps on screen: as the main window's sheet while it is in front, else their window.
bool approvalShown(Shell& shell) {
    return services::InteractiveConnectionAlertCenter::shared().isSheetPresented() || shell.shown(id::interactiveConnectionAlerts);
}

// Null when the window isn't up. Cases ask for it anew at each use, since closing and reopening
// may give another object.
views::MainWindow* mainWindow(Shell& shell) { return qobject_cast<views::MainWindow*>(shell.shown(id::mainWindow)); }

// Presses an entry and lets its consequences play out: the queued work first, then 200 ms of the
// shell's clock for short delays. The enabled check matters because trigger() on a disabled action
// does nothing and gives no sign of it. A failed ASSERT leaves only this helper; the case goes on
// to its effect.
void trigger(Shell& shell, QAction* action) {
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->isEnabled());
    action->trigger();
    shell.main.runAll();
    shell.main.advance(std::chrono::milliseconds(200));
}

// The counterpart of `trigger` for buttons. click() also works on a hidden button, so the
// visibility check is what ties the press to something a person could reach.
void click(Shell& shell, QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    button->click();
    shell.main.runAll();
    shell.main.advance(std::chrono::milliseconds(200));
}

// Three rules in a Little Snitch export: two for the Block List, one for the Allow List.
constexpr const char* kLittleSnitchRules = R"({
  "name": "Exported",
  "rules": [
    {"action": "deny", "process": "any", "remote-hosts": "ads.shell-import.example"},
    {"action": "deny", "process": "any", "remote-hosts": "tracker.shell-import.example"},
    {"action": "allow", "process": "/usr/bin/curl", "remote-hosts": "api.shell-import.example"}
  ]
})";

// A release service that answers every check at once with "nothing newer", and what it showed.
struct CountingReleaseCheck final : services::ReleaseCheckClient, services::UpdatePresenter {
    void checkNewUpdates(std::function<void(services::ReleaseCheckResult)> completion) override {
        ++checks;
        // Answers inside the call, so the test neither uses the network nor waits for a reply.
        completion(services::ReleaseCheckResult::success(false));
    }
    void showNewerReleaseAvailable(const std::string&) override {}
    void showUpToDate() override { ++upToDate; }
    void showUpdateCheckFailed() override {}
    int checks = 0;
    int upToDate = 0;
};

// What the table's file panel hands out and was asked, and what a row noted before its press.
struct Controls {
    // The three recorders are shared pointers because the app's state or the update service holds
    // them too. They are made anew for each case, so their counts and lists start empty.
    std::shared_ptr<testing::RecordingFilePanel> panel = std::make_shared<testing::RecordingFilePanel>();
    std::shared_ptr<testing::RecordingDesktop> desktop = std::make_shared<testing::RecordingDesktop>();
    std::shared_ptr<CountingReleaseCheck> releases = std::make_shared<CountingReleaseCheck>();
    // The app's release service, while a row stands in its own.
    std::shared_ptr<services::AppUpdateService> updatesBefore;
    // Some effects are a difference from the state before the press, not a fixed value. The case's
    // prepare step stores the earlier state in this field or in `mapBefore`.
    std::size_t requestsBefore = 0;
    bool mapBefore = false;
    // A program that is not on disk: its signature check ends at once, before the binary does.
    cg::InteractiveConnectionAlert waiting = testing::waitingAlert(
        testing::program("shell-approval-tool", "/nonexistent/shell-approval-tool"),
        {testing::destination("api.shell-approval.example"), testing::destination("cdn.shell-approval.example")}, 2);
};

// The imported rules go again, so each case starts from the lists it found.
void removeImportedRules() {
    // Ids are gathered first and deleted after the loops, so no list changes while it is walked.
    // The ending "shell-import.example" fits the three hosts in `kLittleSnitchRules` (ads, tracker
    // and api), and rules from elsewhere stay. It runs after each case, so finding nothing is
    // normal and deletes nothing.
    std::unordered_set<cg::UUID> block, allow;
    for (const auto& rule : cg::BlockRuleService::shared().blockRules()) {
        if (rule.domain && (*rule.domain).ends_with("shell-import.example")) block.insert(rule.id);
    }
    for (const auto& rule : cg::AllowRuleService::shared().allowRules()) {
        if (rule.domain && (*rule.domain).ends_with("shell-import.example")) allow.insert(rule.id);
    }
    if (!block.empty()) cg::BlockRuleService::shared().deleteRules(block);
    if (!allow.empty()) cg::AllowRuleService::shared().deleteRules(allow);
}

// Asks the view model and not the rule service, so it shows that the imported rules reached the
// list on screen and not only the store.
bool hasBlockRule(Shell& shell, const std::string& domain) {
    for (const auto& rule : shell.app->state().blockListViewModel->blockRules()) {
        if (rule.domain == domain) return true;
    }
    return false;
}

// Clicks the toolbar's mode capsule and gives the popover that opens under it.
views::ConnectionModePopoverView* openModePopover(Shell& shell) {
    // The popover sits in a window of its own, so it is searched for under the top-level windows.
    // Only a visible one counts. Null means it didn't open.
    click(shell, mainWindow(shell)->modeButton());
    for (auto* window : QApplication::topLevelWidgets()) {
        if (auto* found = window->findChild<views::ConnectionModePopoverView*>(); found && found->isVisible()) return found;
    }
    return nullptr;
}

// Presses a key on what has the keyboard focus, which must be the given mode's button with its
// focus ring showing.
void pressOnMode(Shell& shell, views::ConnectionModePopoverView& popover, Mode focused, Qt::Key key) {
    // The key goes to the widget that really has the focus, and the check before it names the
    // button that should. In a row of calls each one therefore proves where the previous key moved
    // the focus.
    QWidget* focus = QApplication::focusWidget();
    ASSERT_EQ(focus, popover.modeButton(focused));
    QStyleOptionButton look;
    // Fills the option from the widget as a style would get it for painting. The keyboard-focus
    // flag comes from the window, so a button can have the focus and still lack it.
    look.initFrom(focus);
    EXPECT_TRUE(look.state & QStyle::State_HasFocus);
    EXPECT_TRUE(look.state & QStyle::State_KeyboardFocusChange) << "the style draws no focus ring without it";
    QTest::keyClick(focus, key);
    shell.main.runAll();
}

// Runs a table of controls, each through the same steps: stored preferences, app start, prepare,
// press, effect, clean-up. Every step but the effect may be null. The settings, the policy and
// several services are shared by the whole process, so a new case that changes one of them needs
// it put back at the end of the loop.
TEST(AppShellControlsTest, EachControlReachesItsAction) {
    struct Case {
        const char* control;
        const char* reach;
        // Before the app is built (the stored preferences a start finds).
        std::function<void()> beforeStart;
        // Once the main window is up.
        std::function<void(Shell&, Controls&)> prepare;
        std::function<void(Shell&, Controls&)> press;
        std::function<void(Shell&, Controls&)> effect;
        // Builds the shell with the app's own quit alert. Cases that press that alert's buttons
        // need it; the others pass null to the shell.
        bool realQuitQuestion = false;
        // The filter host is installed but has not said whether it may filter: no main window,
        // and the effect settles it.
        bool hostNotSettled = false;
    };
    auto& config = cg::AppConfig::shared();
    auto& policy = cg::ConnectionPolicyService::shared();
    // Makes a prepare step that stores the given mode. The mode is captured by value because the
    // parameter is gone by the time the step runs.
    auto setMode = [&policy](Mode mode) {
        return [&policy, mode](Shell& shell, Controls&) {
            ASSERT_TRUE(policy.setMode(mode));
            shell.main.runAll();
        };
    };
    // Writes the export into the shell's own folder and queues it in the recording panel, from
    // which the import command takes it.
    auto importFile = [](Shell& shell, Controls& c) {
        const auto file = shell.dir.path() / "exported.lsrules";
        std::ofstream(file) << kLittleSnitchRules;
        c.panel->files.push_back(file);
    };
    // Makes the press step for an import: run the command, wait for the summary, answer it with
    // the given button. Both import cases share it and differ only in the answer and what follows
    // from it.
    auto runImport = [](const char* answer) {
        return [answer](Shell& shell, Controls&) {
            trigger(shell, menuBarEntry(shell, "Tools", "Import Little Snitch Rules…"));
            // The import may take longer than the time `trigger` allows, so the step waits for the
            // summary's own button before it touches the box.
            ASSERT_TRUE(shell.main.runUntil([] { return visibleAlertButton("Show Block List").second != nullptr; }));
            auto [box, button] = visibleAlertButton("Show Block List");
            // Three is the two "deny" rules and the one "allow" rule in `kLittleSnitchRules`, so
            // nothing was skipped.
            EXPECT_EQ(box->text(), "Imported 3 Little Snitch Rules");
            EXPECT_TRUE(visibleAlertButton("OK").second);
            ASSERT_TRUE(pressAlertButton(answer));
            shell.main.runAll();
        };
    };
    const Case cases[] = {
        // The Require Approval quit question, answered on its own alert.
        {"\"Keep Running\"", "tray \"Quit Brenvik\" in Require Approval, then the alert's button", nullptr, setMode(Mode::askUnknown),
         [](Shell& shell, Controls&) {
             // Must come before the trigger: the quit question runs its own event loop inside it,
             // and without a waiting press the call would not return.
             pressWhenShown("Keep Running");
             trigger(shell, trayEntry(shell, "Quit Brenvik"));
         },
         [&policy](Shell& shell, Controls&) {
             // Keeping the app running must leave both things alone: no exit, and the mode still
             // Require Approval.
             EXPECT_EQ(shell.exits, 0);
             EXPECT_EQ(policy.mode(), Mode::askUnknown);
         },
         true},
        {"\"Quit & Switch to Allow All\"", "tray \"Quit Brenvik\" in Require Approval, then the alert's button", nullptr,
         setMode(Mode::askUnknown),
         [](Shell& shell, Controls&) {
             pressWhenShown("Quit & Switch to Allow All");
             trigger(shell, trayEntry(shell, "Quit Brenvik"));
         },
         [&policy](Shell& shell, Controls&) {
             // One exit, and the mode already changed, since Require Approval needs the app
             // running to answer for it.
             EXPECT_EQ(shell.exits, 1);
             EXPECT_EQ(policy.mode(), Mode::allowAll);
         },
         true},

        // Uninstalling the app: only "Uninstall" starts it (the filter host's removal comes
        // first; refused here, so the user's data stays and the report says so).
        {"\"Cancel\" of \"Uninstall Brenvik\"", "menu Help > \"Uninstall Brenvik...\", then the dialog's button", nullptr, nullptr,
         [](Shell& shell, Controls&) {
             trigger(shell, menuBarEntry(shell, "Help", "Uninstall Brenvik..."));
             // Unlike the quit question, this dialog doesn't hold up the trigger that opens it, so
             // it is pressed afterwards in the ordinary way.
             ASSERT_TRUE(pressAlertButton("Cancel"));
             shell.main.runAll();
         },
         [](Shell& shell, Controls&) {
             EXPECT_FALSE(shell.app->uninstallBrenvikConfirmation());
             // No removal request may have reached the system. The press would have let a queued
             // one through before this count is read.
             EXPECT_EQ(shell.extensions->count(Kind::deactivation), 0u);
             EXPECT_EQ(shell.app->presentedDialog(BrenvikApp::kUninstallReportDialog), nullptr);
         }},
        {"\"Uninstall\" of \"Uninstall Brenvik\"", "menu Help > \"Uninstall Brenvik...\", then the dialog's button", nullptr, nullptr,
         [](Shell& shell, Controls&) {
             trigger(shell, menuBarEntry(shell, "Help", "Uninstall Brenvik..."));
             ASSERT_TRUE(pressAlertButton("Uninstall"));
             shell.main.runAll();
         },
         [](Shell& shell, Controls&) {
             EXPECT_FALSE(shell.app->uninstallBrenvikConfirmation());
             // Asserted before `last()` is used, so the answer below goes to the removal request
             // and not to an earlier one.
             ASSERT_EQ(shell.extensions->count(Kind::deactivation), 1u);
             shell.extensions->delegate()->requestDidFail(shell.extensions->last().request, {"denied", "Not authorized"});
             shell.main.runAll();
             EXPECT_NE(shell.app->presentedDialog(BrenvikApp::kUninstallReportDialog), nullptr);
         }},

        // The Tools menu's Little Snitch import: the lists reloaded, then the summary's buttons.
        {"\"Show Block List\" of the import summary", "menu Tools > \"Import Little Snitch Rules…\", a file, the alert's button",
         nullptr, importFile, runImport("Show Block List"),
         [](Shell& shell, Controls& c) {
             // Exactly one question for a file; asserted first, because the next line reads that
             // entry.
             ASSERT_EQ(c.panel->fileRequests.size(), 1u);
             EXPECT_EQ(c.panel->fileRequests[0].title, "Select Little Snitch Rules");
             EXPECT_TRUE(hasBlockRule(shell, "ads.shell-import.example"));
             // The export also holds an allow rule. Equal sizes show that the allow list on screen
             // was loaded again after the import and didn't stay at its earlier count.
             EXPECT_EQ(shell.app->state().allowListViewModel->allowRules().size(), cg::AllowRuleService::shared().allowRules().size());
             EXPECT_TRUE(shell.shown(id::rulesWindow));
             EXPECT_EQ(viewmodels::RulesWindowModel::shared().selectedTab(), RuleListTab::blockList);
         }},
        {"\"OK\" of the import summary", "menu Tools > \"Import Little Snitch Rules…\", a file, the alert's button", nullptr,
         importFile, runImport("OK"),
         [](Shell& shell, Controls&) {
             // The rules are in the list with either answer; "OK" differs only in leaving the
             // rules window closed.
             EXPECT_TRUE(hasBlockRule(shell, "tracker.shell-import.example"));
             EXPECT_FALSE(shell.shown(id::rulesWindow));
         }},

        // The main window's toolbar in each mode: the rules button's title and tab, the
        // capsule's word; and the toolbar following a change made in the capsule's popover.
        {"rules button in Allow All", "toolbar click", nullptr, setMode(Mode::allowAll),
         [](Shell& shell, Controls&) { click(shell, mainWindow(shell)->rulesButton()); },
         [](Shell& shell, Controls&) {
             // The mode decides the button's title and the tab it opens: Allow All gives the Block
             // List, Block All the Allow List, and Require Approval the Decisions. This case and
             // the next two check one pair each.
             EXPECT_EQ(mainWindow(shell)->rulesButton()->text(), "Block List");
             EXPECT_EQ(mainWindow(shell)->modeButton()->accessibleName(), "Connection Mode: Allow All");
             EXPECT_TRUE(shell.shown(id::rulesWindow));
             EXPECT_EQ(viewmodels::RulesWindowModel::shared().selectedTab(), RuleListTab::blockList);
         }},
        {"rules button in Block All", "toolbar click", nullptr, setMode(Mode::blockAll),
         [](Shell& shell, Controls&) { click(shell, mainWindow(shell)->rulesButton()); },
         [](Shell& shell, Controls&) {
             EXPECT_EQ(mainWindow(shell)->rulesButton()->text(), "Allow List");
             EXPECT_EQ(mainWindow(shell)->modeButton()->accessibleName(), "Connection Mode: Block All");
             // The word the capsule draws.
             EXPECT_EQ(viewmodels::connectionModeLook(mainWindow(shell)->modeButton()->mode()).word, "Block");
             EXPECT_TRUE(shell.shown(id::rulesWindow));
             EXPECT_EQ(viewmodels::RulesWindowModel::shared().selectedTab(), RuleListTab::allowList);
         }},
        {"rules button in Require Approval", "toolbar click", nullptr, setMode(Mode::askUnknown),
         [](Shell& shell, Controls&) { click(shell, mainWindow(shell)->rulesButton()); },
         [](Shell& shell, Controls&) {
             EXPECT_EQ(mainWindow(shell)->rulesButton()->text(), "Decisions");
             EXPECT_EQ(mainWindow(shell)->modeButton()->accessibleName(), "Connection Mode: Require Approval");
             // The word the capsule draws.
             EXPECT_EQ(viewmodels::connectionModeLook(mainWindow(shell)->modeButton()->mode()).word, "Approval");
             EXPECT_TRUE(shell.shown(id::rulesWindow));
             EXPECT_EQ(viewmodels::RulesWindowModel::shared().selectedTab(), RuleListTab::decisions);
         }},
        {"\"Block All\" in the mode popover", "toolbar capsule click, then the popover's choice", nullptr, setMode(Mode::allowAll),
         [](Shell& shell, Controls&) {
             click(shell, mainWindow(shell)->modeButton());
             views::ConnectionModePopoverView* popover = nullptr;
             for (auto* window : QApplication::topLevelWidgets()) {
                 // The popover may be a child of a top-level window or be that window itself.
                 // findChild looks only at children, so the second test covers the other
                 // arrangement.
                 if (auto* found = window->findChild<views::ConnectionModePopoverView*>(); found && found->isVisible()) popover = found;
                 if (auto* self = qobject_cast<views::ConnectionModePopoverView*>(window); self && self->isVisible()) popover = self;
             }
             ASSERT_NE(popover, nullptr);
             click(shell, popover->modeButton(Mode::blockAll));
             // The popover would otherwise stay open, since the clean-up after a case closes only
             // message boxes.
             if (auto* window = popover->window()) window->close();
         },
         [&policy](Shell& shell, Controls&) {
             EXPECT_EQ(policy.mode(), Mode::blockAll);
             // The main window was open during the change, so its rules button and capsule must
             // follow the policy without being reopened.
             EXPECT_EQ(mainWindow(shell)->rulesButton()->text(), "Allow List");
             EXPECT_EQ(mainWindow(shell)->modeButton()->accessibleName(), "Connection Mode: Block All");
         }},

        // By keyboard the popover took the focus with no ring, Down and Space did nothing until
        // Tab, and then each arrow applied the mode it reached (Block All on the way to Require
        // Approval). Arrows move, Space or Return applies.
        {"Down, Down, Return in the mode popover", "toolbar capsule click, then keys", nullptr, setMode(Mode::allowAll),
         [&policy](Shell& shell, Controls&) {
             auto* popover = openModePopover(shell);
             ASSERT_NE(popover, nullptr);
             // The focus starts on the mode in force, Allow All. Down moves it to Block All, the
             // next Down to Require Approval, and only Return applies. The policy is checked after
             // each move, which would catch Block All being applied on the way.
             pressOnMode(shell, *popover, Mode::allowAll, Qt::Key_Down);
             EXPECT_EQ(policy.mode(), Mode::allowAll) << "moving applies nothing";
             pressOnMode(shell, *popover, Mode::blockAll, Qt::Key_Down);
             EXPECT_EQ(policy.mode(), Mode::allowAll) << "moving applies nothing";
             pressOnMode(shell, *popover, Mode::askUnknown, Qt::Key_Return);
             if (auto* window = popover->window()) window->close();
         },
         [&policy](Shell& shell, Controls&) {
             EXPECT_EQ(policy.mode(), Mode::askUnknown);
             EXPECT_EQ(mainWindow(shell)->modeButton()->accessibleName(), "Connection Mode: Require Approval");
         }},
        {"Up, Space in the mode popover", "toolbar capsule click, then keys", nullptr, setMode(Mode::askUnknown),
         [&policy](Shell& shell, Controls&) {
             auto* popover = openModePopover(shell);
             ASSERT_NE(popover, nullptr);
             // The same way back: from Require Approval, Up reaches Block All and changes nothing,
             // then Space applies it.
             pressOnMode(shell, *popover, Mode::askUnknown, Qt::Key_Up);
             EXPECT_EQ(policy.mode(), Mode::askUnknown) << "moving applies nothing";
             pressOnMode(shell, *popover, Mode::blockAll, Qt::Key_Space);
             if (auto* window = popover->window()) window->close();
         },
         [&policy](Shell& shell, Controls&) {
             EXPECT_EQ(policy.mode(), Mode::blockAll);
             EXPECT_EQ(mainWindow(shell)->modeButton()->accessibleName(), "Connection Mode: Block All");
         }},

        // The import panel lists folders and files ending in ".config", in any letter case, under a
        // type box that says so.
        {"\"Import Settings…\"", "menu Tools > \"Import Settings…\"", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Tools", "Import Settings…")); },
         [](Shell& shell, Controls&) {
             // This is Qt's own file dialog, found among the open windows, and not the recording
             // panel the case's shell also holds.
             QFileDialog* panel = nullptr;
             for (auto* window : QApplication::topLevelWidgets()) {
                 if (auto* dialog = qobject_cast<QFileDialog*>(window); dialog && dialog->isVisible()) panel = dialog;
             }
             ASSERT_NE(panel, nullptr);
             // The type box named what the list shows, not "All Files (*)".
             EXPECT_EQ(panel->nameFilters().join(", ").toStdString(), "Brenvik configuration (*.config)");
             const auto folder = shell.dir.path() / "choices";
             std::filesystem::create_directories(folder / "folder");
             // Two names should pass: "saved.config" and, despite its capitals, "OLD.CONFIG".
             // "notes.txt" has another ending, and "config" has no dot, so it is a bare name and
             // not an ending. With the folder that makes three entries.
             for (const char* name : {"saved.config", "OLD.CONFIG", "notes.txt", "config"}) std::ofstream(folder / name) << "{}";
             panel->setDirectory(QString::fromStdString(folder.string()));
             // The dialog shows the files through a filtering proxy. The rows have to be counted
             // on the proxy, while the folder can only be looked up by path in the file model
             // beneath it. Without a proxy this is null and the case stops here.
             auto* files = qobject_cast<QFileSystemModel*>(panel->proxyModel() ? panel->proxyModel()->sourceModel() : nullptr);
             ASSERT_NE(files, nullptr);
             const QString path = QString::fromStdString(folder.string());
             QStringList listed;
             // Files are read on a thread of their own and in real time, so the shell's clock is
             // no help. The loop waits up to 200 rounds of 10 ms, about 2 seconds, and ends once
             // three names are listed.
             for (int round = 0; round < 200 && listed.size() < 3; ++round) {
                 QTest::qWait(10);
                 // Mapped again in each round, because an index taken before the folder was read
                 // may not stay valid.
                 const QModelIndex parent = panel->proxyModel()->mapFromSource(files->index(path));
                 listed.clear();
                 for (int row = 0; row < panel->proxyModel()->rowCount(parent); ++row) {
                     listed << panel->proxyModel()->index(row, 0, parent).data().toString();
                 }
             }
             // Sorted by character code, capitals first, so the expected list starts with
             // "OLD.CONFIG" and "folder" comes before "saved.config".
             listed.sort();
             EXPECT_EQ(listed, (QStringList{"OLD.CONFIG", "folder", "saved.config"}));
             // Closed here, because the clean-up after a case closes only message boxes and the
             // panel would still be found by a later search.
             panel->reject();
         }},

        // The running-program watch runs while the main window is up (without it every row
        // reads as running).
        {"main window", "closed, then tray \"Show App Window…\"", nullptr,
         [](Shell& shell, Controls&) {
             shell.app->router().dismissWindow(id::mainWindow);
             // An object given to deleteLater() goes only when control returns to an event loop.
             // Sending the deferred deletions by hand makes a closed window really go now, and
             // what stops with it stop.
             QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
             shell.main.runAll();
             // Shows that the watch was off before the press, so finding it on afterwards proves
             // that reopening the window started it.
             ASSERT_FALSE(services::RunningProcessMonitor::shared().isStarted());
         },
         [](Shell& shell, Controls&) { trigger(shell, trayEntry(shell, "Show App Window…")); },
         [](Shell& shell, Controls&) {
             EXPECT_TRUE(shell.shown(id::mainWindow));
             EXPECT_TRUE(services::RunningProcessMonitor::shared().isStarted());
         }},

        // First start: crash reports and background mode on; a start after the person turned
        // them off keeps them off.
        {"first start", "the app starts with nothing stored",
         [&config] {
             // nullopt takes the stored value away, which is what a first start finds. It differs
             // from a stored false, the state of the next case.
             config.setIsUseCrashReport(std::nullopt);
             config.setBackgroundModeEnabled(std::nullopt);
         },
         nullptr, nullptr,
         [&config](Shell&, Controls&) {
             // Compares with a filled optional, so the start must have stored the value; a mere
             // default for a missing one would not pass.
             EXPECT_EQ(config.isUseCrashReport(), std::optional<bool>(true));
             EXPECT_EQ(config.backgroundModeEnabled(), std::optional<bool>(true));
         }},
        {"a later start", "the app starts with both turned off",
         [&config] {
             config.setIsUseCrashReport(false);
             config.setBackgroundModeEnabled(false);
         },
         nullptr, nullptr,
         [&config](Shell&, Controls&) {
             // The stored false must survive the start: the first-start defaults may fill only
             // what is missing.
             EXPECT_EQ(config.isUseCrashReport(), std::optional<bool>(false));
             EXPECT_EQ(config.backgroundModeEnabled(), std::optional<bool>(false));
         }},

        // The menu bar's entries, each opened from its menu.
        {"\"Settings…\"", "menu Brenvik > \"Settings…\"", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Brenvik", "Settings…")); },
         [](Shell& shell, Controls&) { EXPECT_TRUE(shell.shown(id::settings)); }},
        {"\"Check for Updates…\"", "menu Brenvik > \"Check for Updates…\"", nullptr,
         [](Shell&, Controls& c) {
             // The update service is shared by the process. The one in place is kept in the case's
             // controls, and the loop puts it back after the effect.
             c.updatesBefore = services::AppUpdateService::shared();
             // One object is passed twice, as the client that answers the check and as the
             // presenter that shows the result, so both counts are in one place.
             services::AppUpdateService::setShared(services::AppUpdateService::create(c.releases, c.releases));
         },
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Brenvik", "Check for Updates…")); },
         [](Shell&, Controls& c) {
             // One press makes one check, not also one from the start, because the counting
             // service came in only after the launch.
             EXPECT_EQ(c.releases->checks, 1);
             EXPECT_EQ(c.releases->upToDate, 1) << "a check the person asked for tells its outcome";
         }},
        {"\"Clear All…\"", "menu Tools > \"Clear All…\"", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Tools", "Clear All…")); },
         [](Shell& shell, Controls&) {
             // Only the question is expected. It is left unanswered, and closing the message boxes
             // after the case takes it away.
             auto* question = mainWindow(shell)->clearAllAlert();
             ASSERT_NE(question, nullptr);
             EXPECT_TRUE(question->isVisible());
         }},
        {"\"Install Filter Service…\"", "menu Help > \"Install Filter Service…\"", nullptr,
         [](Shell& shell, Controls& c) { c.requestsBefore = shell.extensions->count(Kind::activation); },
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Help", "Install Filter Service…")); },
         [](Shell& shell, Controls& c) { EXPECT_EQ(shell.extensions->count(Kind::activation), c.requestsBefore + 1); }},
        {"\"Uninstall Filter Service…\"", "menu Help > \"Uninstall Filter Service…\"", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Help", "Uninstall Filter Service…")); },
         [](Shell& shell, Controls&) {
             // Asked for by its kind among the dialogs the app presents; asserted before use, as
             // null means the question never came up.
             auto* question = shell.app->presentedDialog(BrenvikApp::kUninstallNetworkExtensionDialog);
             ASSERT_NE(question, nullptr);
             EXPECT_TRUE(question->isVisible());
             EXPECT_EQ(shell.extensions->count(Kind::deactivation), 0u) << "only asked, not yet removed";
         }},
        {"\"Bug Report or Feedback…\"", "menu Help > \"Bug Report or Feedback…\"", nullptr,
         [](Shell& shell, Controls& c) { shell.app->state().desktopActions = c.desktop; },
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Help", "Bug Report or Feedback…")); },
         [](Shell&, Controls& c) {
             // Compares the whole list, so the page must be opened once and nothing else with it.
             EXPECT_EQ(c.desktop->opened, std::vector<std::string>{viewmodels::ProductPages::issueTracker().toStdString()});
         }},
        {"\"Export Settings…\"", "menu Tools > \"Export Settings…\"", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Tools", "Export Settings…")); },
         [](Shell& shell, Controls&) {
             // The sheet belongs to the host object and not to the app's dialogs, so it is reached
             // through the host's own type. A host of another type gives null and stops the case.
             auto* host = qobject_cast<ConfigurationTransferHost*>(shell.app->state().configurationTransferHost.get());
             ASSERT_NE(host, nullptr);
             QDialog* sheet = host->exportSheet();
             ASSERT_NE(sheet, nullptr);
             EXPECT_TRUE(sheet->isVisible());
             EXPECT_EQ(sheet->parentWidget(), mainWindow(shell));
             // Closed by hand: the sheet is no message box, so the loop's clean-up would pass it
             // over.
             sheet->reject();
         }},
        // The Tools entries that ask the main window or the settings through a notice.
        {"\"Block List\"", "menu Tools > \"Block List\"", nullptr,
         [](Shell&, Controls&) { viewmodels::RulesWindowModel::shared().setSelectedTab(RuleListTab::decisions); },
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Tools", "Block List")); },
         [](Shell& shell, Controls&) {
             // The tab is kept in a model shared by the cases. Prepare set it to Decisions, so
             // finding the Block List here can only come from the command. The two cases after
             // this one use the same trick with another starting tab.
             EXPECT_TRUE(shell.shown(id::rulesWindow));
             EXPECT_EQ(viewmodels::RulesWindowModel::shared().selectedTab(), RuleListTab::blockList);
         }},
        {"\"Allow List\"", "menu Tools > \"Allow List\"", nullptr,
         [](Shell&, Controls&) { viewmodels::RulesWindowModel::shared().setSelectedTab(RuleListTab::blockList); },
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Tools", "Allow List")); },
         [](Shell& shell, Controls&) {
             EXPECT_TRUE(shell.shown(id::rulesWindow));
             EXPECT_EQ(viewmodels::RulesWindowModel::shared().selectedTab(), RuleListTab::allowList);
         }},
        {"\"App Connection Decisions\"", "menu Tools > \"App Connection Decisions\"", nullptr,
         [](Shell&, Controls&) { viewmodels::RulesWindowModel::shared().setSelectedTab(RuleListTab::blockList); },
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Tools", "App Connection Decisions")); },
         [](Shell& shell, Controls&) {
             EXPECT_TRUE(shell.shown(id::rulesWindow));
             EXPECT_EQ(viewmodels::RulesWindowModel::shared().selectedTab(), RuleListTab::decisions);
         }},
        {"\"Toggle Map View\"", "menu Tools > \"Toggle Map View\"", nullptr,
         [](Shell& shell, Controls& c) { c.mapBefore = mainWindow(shell)->isShowingMap(); },
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Tools", "Toggle Map View")); },
         [](Shell& shell, Controls& c) { EXPECT_EQ(mainWindow(shell)->isShowingMap(), !c.mapBefore); }},
        {"\"Connection Mode Settings\"", "menu Tools > \"Connection Mode Settings\"", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Tools", "Connection Mode Settings")); },
         [](Shell& shell, Controls&) {
             // The window alone is not enough: the command must also bring up its own tab, which
             // it asks for by a notice after opening the settings.
             auto* settings = qobject_cast<views::SettingsWindow*>(shell.shown(id::settings));
             ASSERT_NE(settings, nullptr);
             EXPECT_EQ(settings->model().selectedTab(), viewmodels::SettingsTab::connectionMode);
         }},

        // The tray menu's entries and rows.
        {"\"Brenvik Settings…\"", "tray \"Brenvik Settings…\"", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, trayEntry(shell, "Brenvik Settings…")); },
         [](Shell& shell, Controls&) { EXPECT_TRUE(shell.shown(id::settings)); }},
        {"a destination of a waiting app", "tray \"Waiting Approval\" submenu, the destination's row", nullptr,
         [&policy](Shell& shell, Controls& c) {
             ASSERT_TRUE(policy.setMode(Mode::askUnknown));
             // Hands the alert center one waiting app with two destinations directly, in place of
             // news from the filter host. The mode goes first, since the app's waiting list
             // belongs to Require Approval.
             services::InteractiveConnectionAlertCenter::shared().applySnapshot({c.waiting}, 2);
             shell.main.runAll();
         },
         [](Shell& shell, Controls&) {
             // The name is the row's exact text: four spaces of indent, the host, and the port. It
             // is the second destination's row, so a command that always opened the first would be
             // caught by the effect.
             trigger(shell, traySubmenuEntry(shell, "Waiting Approval", "    cdn.shell-approval.example:443"));
         },
         [](Shell& shell, Controls& c) {
             EXPECT_TRUE(approvalShown(shell));
             const auto& request = services::InteractiveConnectionAlertCenter::shared().selectionRequest();
             // The request is optional and is read through below, so it is asserted first.
             ASSERT_TRUE(request);
             EXPECT_EQ(request->alertID, c.waiting.id);
             // Index 1 is "cdn.shell-approval.example", the row that was pressed; index 0 would be
             // the "api" host.
             EXPECT_EQ(request->destinationID, std::optional<std::string>(c.waiting.destinations[1].id));
         }},
        {"\"Open Waiting Approval…\"", "tray \"Waiting Approval\" submenu", nullptr,
         [&policy](Shell& shell, Controls& c) {
             ASSERT_TRUE(policy.setMode(Mode::askUnknown));
             // The submenu needs something waiting, so the same app is put in as in the case
             // before.
             services::InteractiveConnectionAlertCenter::shared().applySnapshot({c.waiting}, 2);
             shell.main.runAll();
         },
         [](Shell& shell, Controls&) { trigger(shell, traySubmenuEntry(shell, "Waiting Approval", "Open Waiting Approval…")); },
         [](Shell& shell, Controls&) { EXPECT_TRUE(approvalShown(shell)); }},
        // A reveal clears what would hide the row: the search typed before is gone.
        {"a recently blocked destination", "tray \"Recently Blocked\" submenu, the destination's row", nullptr,
         [](Shell& shell, Controls&) {
             auto history = cg::RecentBlockedService::shared();
             const double now = static_cast<double>(std::time(nullptr));
             ASSERT_TRUE(history->record(cg::RecentBlockedEntry::make(testing::program("curl"),
                                                                      testing::destination("blocked.shell-history.example"),
                                                                      cg::RecentBlockedScope::domain, std::nullopt, now, now, 1)));
             // Makes sure that the record is taken in before the menu is read; the submenu would
             // otherwise have no such row to press.
             history->flush();
             QTest::keyClicks(mainWindow(shell)->panel()->searchField(), "zzz");
             // The typed text reaches the view model only after the shell's clock has moved on.
             // The assertion after it makes sure that there is a search to clear, without which
             // the effect would pass for nothing.
             shell.main.advance(std::chrono::seconds(1));
             ASSERT_EQ(shell.app->state().flowListViewModel->searchText(), "zzz");
         },
         [](Shell& shell, Controls&) {
             trigger(shell, traySubmenuEntry(shell, "Recently Blocked", "    blocked.shell-history.example"));
         },
         [](Shell& shell, Controls&) {
             // The reveal has to bring up the main window and drop the search: no row for the
             // blocked host would match "zzz".
             EXPECT_TRUE(shell.shown(id::mainWindow));
             EXPECT_EQ(shell.app->state().flowListViewModel->searchText(), "");
         }},
        {"\"Clear Recently Blocked\"", "tray \"Recently Blocked\" submenu", nullptr,
         [](Shell&, Controls&) {
             auto history = cg::RecentBlockedService::shared();
             const double now = static_cast<double>(std::time(nullptr));
             ASSERT_TRUE(history->record(cg::RecentBlockedEntry::make(testing::program("curl"),
                                                                      testing::destination("blocked.shell-history.example"),
                                                                      cg::RecentBlockedScope::domain, std::nullopt, now, now, 1)));
             history->flush();
             // The history must hold something before the press, or the empty list in the effect
             // would prove nothing.
             ASSERT_FALSE(history->entries().empty());
         },
         [](Shell& shell, Controls&) { trigger(shell, traySubmenuEntry(shell, "Recently Blocked", "Clear Recently Blocked")); },
         [](Shell&, Controls&) { EXPECT_TRUE(cg::RecentBlockedService::shared()->entries().empty()); }},

        // The main window's map: the toolbar's choice is stored, and a start opens with it.
        {"map button", "toolbar click", nullptr,
         [&config](Shell& shell, Controls& c) {
             c.mapBefore = mainWindow(shell)->isShowingMap();
             // The stored choice and the window agree at the start, so the effect can check the
             // stored value alone against `mapBefore`.
             ASSERT_EQ(config.mapViewIsOpen(), c.mapBefore);
         },
         [](Shell& shell, Controls&) { click(shell, mainWindow(shell)->mapButton()); },
         [&config](Shell&, Controls& c) { EXPECT_EQ(config.mapViewIsOpen(), !c.mapBefore); }},
        {"a start with the map stored open", "the app starts", [&config] { config.setMapViewIsOpen(true); }, nullptr, nullptr,
         [](Shell& shell, Controls&) {
             // The value was stored before the app was built, so the window can only have read it
             // at its start. The button is checked too, since it could disagree with the view it
             // controls.
             EXPECT_TRUE(mainWindow(shell)->isShowingMap());
             EXPECT_TRUE(mainWindow(shell)->mapButton()->isChecked());
         }},

        // Before the filter host has settled: the settings window opens with every control off,
        // and they come on without reopening it once the host is there.
        {"settings before the filter host settled", "tray \"Brenvik Settings…\", then the host answers", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, trayEntry(shell, "Brenvik Settings…")); },
         [](Shell& shell, Controls&) {
             auto* settings = qobject_cast<views::SettingsWindow*>(shell.shown(id::settings));
             ASSERT_NE(settings, nullptr);
             // This pointer is kept through the whole effect. The same widget is off now and on at
             // the end, which shows that the tab came on without the window being reopened.
             auto* general = settings->tabContent(viewmodels::SettingsTab::general);
             ASSERT_NE(general, nullptr);
             EXPECT_FALSE(general->isEnabled());
             // The launch left a load of the filter's state unanswered. Answering it here plays
             // the part of the host's settling.
             ASSERT_FALSE(shell.filter->pendingLoads.empty());
             shell.filter->answerLoad();
             shell.main.runAll();
             // The answer may lead the app to save the filter's settings. If it did, nullopt
             // answers that the save had no error; if not, there is nothing to answer.
             if (shell.filter->pendingSaves.size()) shell.filter->answerSave(std::nullopt);
             shell.main.advance(std::chrono::seconds(1));
             EXPECT_TRUE(general->isEnabled());
         },
         false, true},
        // The main window before the host settled, with no rows yet, says it is loading.
        {"main window before the filter host settled", "the router opens it, then the host answers", nullptr, nullptr,
         [](Shell& shell, Controls&) {
             // The main window doesn't come up by itself in this state, so the router is told to
             // open it.
             shell.app->router().openWindow(id::mainWindow);
             shell.main.runAll();
         },
         [](Shell& shell, Controls&) {
             ASSERT_TRUE(mainWindow(shell));
             // The loading text stands in for rows that are missing, so the case has meaning only
             // while the table is empty.
             ASSERT_TRUE(shell.app->state().flowListViewModel->tableItems().empty());
             // Looks the window up at each call and so serves before and after the host's answer.
             // A label that exists but is hidden doesn't count as loading.
             const auto loading = [&shell] {
                 for (auto* label : mainWindow(shell)->findChildren<QLabel*>()) {
                     if (label->text() == QStringLiteral("Loading…") && label->isVisible()) return true;
                 }
                 return false;
             };
             EXPECT_TRUE(loading());
             ASSERT_FALSE(shell.filter->pendingLoads.empty());
             shell.filter->answerLoad();
             shell.main.runAll();
             if (shell.filter->pendingSaves.size()) shell.filter->answerSave(std::nullopt);
             shell.main.advance(std::chrono::seconds(1));
             // Asked again because the settled host may have changed what is on screen; `loading`
             // would otherwise go through a null window.
             ASSERT_TRUE(mainWindow(shell));
             EXPECT_FALSE(loading());
         },
         false, true},
        // Outside /usr and /opt (where the test binary runs) the permission window asks to move the app.
        {"the installed-location check", "menu Help > \"Show Filter Service Permission…\"", nullptr, nullptr,
         [](Shell& shell, Controls&) { trigger(shell, menuBarEntry(shell, "Help", "Show Filter Service Permission…")); },
         [](Shell& shell, Controls&) {
             ASSERT_TRUE(shell.shown(id::networkExtensionPermission));
             // The alert is a second dialog on top of the permission window, so it is asked for by
             // its kind among those the app presents.
             auto* alert = shell.app->presentedDialog(BrenvikApp::kApplicationsFolderAlert);
             ASSERT_NE(alert, nullptr);
             EXPECT_TRUE(alert->isVisible());
         }},
    };

    // The four stored values are read once, before any case, and put back after each one. Every
    // case thus starts from the same settings, whatever the one before it did.
    const Mode modeBefore = policy.mode();
    const bool mapBefore = config.mapViewIsOpen();
    const auto crashReportsBefore = config.isUseCrashReport();
    const auto backgroundBefore = config.backgroundModeEnabled();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " (" + c.reach + ")");
        // Runs before the shell is built, since the app reads these preferences while starting.
        if (c.beforeStart) c.beforeStart();
        // Declared before the shell and so destroyed after it: the recorders are still there while
        // the app shuts down.
        Controls controls;
        Shell shell(true, {"brenvik"}, c.realQuitQuestion ? std::make_shared<QuitConfirmationAlert>() : nullptr);
        shell.app->state().filePanel = controls.panel;
        if (c.hostNotSettled) {
            // Installed, its filter's state not yet read.
            shell.app->finishLaunching();
            // The host reports itself as running, but the load of its filter's state stays
            // unanswered. That keeps the app between installed and settled until the effect
            // answers.
            shell.extensions->delegate()->requestFoundProperties(shell.extensions->last().request, {testing::runningHost()});
            shell.main.runAll();
        } else {
            shell.launchReady();
            ASSERT_TRUE(mainWindow(shell));
        }
        if (c.prepare) c.prepare(shell, controls);
        // A failed ASSERT inside a step returns from that step's lambda only. The later steps
        // still run, and so does the clean-up, which keeps one failure from spoiling the cases
        // after it.
        if (c.press) c.press(shell, controls);
        c.effect(shell, controls);
        // Alerts left open would be found by `visibleAlertButton` in the next case, which searches
        // all windows of the process.
        for (auto* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(window) && window->isVisible()) window->close();
        }
        // Closing the uninstall report quits at once; the next app must not inherit that.
        cg::AppUtilityService::shared().setShouldTerminateNow(false);
        removeImportedRules();
        // An empty snapshot takes away the waiting app that some cases put in; the blocked history
        // is emptied after it for the same reason.
        services::InteractiveConnectionAlertCenter::shared().applySnapshot({}, 0);
        cg::RecentBlockedService::shared()->requestClear();
        // Set only by the case that swapped the update service; the others leave the shared one
        // alone.
        if (controls.updatesBefore) services::AppUpdateService::setShared(controls.updatesBefore);
        config.setMapViewIsOpen(mapBefore);
        policy.setMode(modeBefore);
        config.setIsUseCrashReport(crashReportsBefore);
        config.setBackgroundModeEnabled(backgroundBefore);
    }
}

}  // namespace
}  // namespace brenvik::app
