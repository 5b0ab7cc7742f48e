// The app's menus as data: every command with its menu, title, shortcut and enabled state in
// one table, and what each command does, in virtual time (the lists and the map are asked
// for 0.1 s after the main window was opened).

#include <gtest/gtest.h>

#include <map>

#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "viewmodels/app_menu_commands.h"

namespace brenvik::viewmodels {
namespace {

namespace n = cg::notifications;
using C = AppCommand;

// Every effect a command can have is a callback that appends a line to one log, so a test compares
// what happened and in which order. Nothing is opened, quit or installed.
class AppMenuCommandsTest : public ::testing::Test {
protected:
    AppMenuCommands::Environment environment() {
        AppMenuCommands::Environment env;
        env.prepareForUserWindow = [this] { log.push_back("prepare"); };
        env.openWindow = [this](const QString& id) { log.push_back("open " + id.toStdString()); };
        env.activateAllWindows = [this] { log.push_back("activate"); };
        env.openSettings = [this] { log.push_back("settings"); };
        env.post = [this](std::string_view name) { log.push_back("post " + std::string(name)); };
        env.openURL = [this](const QString& url) { log.push_back("url " + url.toStdString()); };
        env.releaseNotesURL = "https://www.example.com/releases";
        env.issueTrackerURL = "https://www.example.com/issues";
        env.installExtension = [this] { log.push_back("install"); };
        env.confirmUninstallExtension = [this] { log.push_back("confirm uninstall extension"); };
        env.confirmUninstallBrenvik = [this] { log.push_back("confirm uninstall app"); };
        env.quitFromAppMenu = [this] { log.push_back("quit"); };
        // Read from the fixture at each call, like the pending clear request below, so a test can
        // flip the flag after the commands were built.
        env.canCheckForUpdates = [this] { return canCheck; };
        env.checkForUpdates = [this] { log.push_back("check updates"); };
        env.isClearAllPending = [this] { return clearPending; };
        env.showClearAllConfirmation = [this] { log.push_back("clear all?"); };
        env.showImportPanel = [this] { log.push_back("import panel"); };
        env.showExportSheet = [this] { log.push_back("export sheet"); };
        env.importLittleSnitchRules = [this] { log.push_back("little snitch"); };
        return env;
    }

    // Returns the log of this command alone. Work that is already due runs first; then the clock
    // moves 100 ms, just enough for the requests that wait for the main window.
    std::vector<std::string> run(C command) {
        log.clear();
        commands.perform(command);
        time.runAll();
        time.advance(std::chrono::milliseconds(100));
        return log;
    }

    // Declared before the commands, so the virtual queue exists before they are built and is still
    // there when they are destroyed.
    testing::VirtualMainQueue time;
    std::vector<std::string> log;
    bool canCheck = true;
    bool clearPending = false;
    AppMenuCommands commands{environment()};
};

TEST_F(AppMenuCommandsTest, EveryCommandWithItsMenuTitleShortcutAndEnabledState) {
    struct Row {
        AppMenu menu;
        C command;
        const char* title;
        const char* shortcut;
    };
    // The order of the rows counts: within each menu it must be the order in which the commands
    // are listed.
    const Row table[] = {
        {AppMenu::app, C::about, "About Brenvik…", ""},
        {AppMenu::app, C::settings, "Settings…", "Ctrl+,"},
        {AppMenu::app, C::checkForUpdates, "Check for Updates…", ""},
        {AppMenu::app, C::releaseNotes, "Release Notes…", ""},
        {AppMenu::app, C::quit, "Quit Brenvik", "Ctrl+Q"},
        {AppMenu::tools, C::clearAll, "Clear All…", ""},
        {AppMenu::tools, C::blockList, "Block List", "Ctrl+Shift+B"},
        {AppMenu::tools, C::allowList, "Allow List", "Ctrl+Shift+A"},
        {AppMenu::tools, C::decisions, "App Connection Decisions", ""},
        {AppMenu::tools, C::toggleMap, "Toggle Map View", "Ctrl+Shift+M"},
        {AppMenu::tools, C::connectionModeSettings, "Connection Mode Settings", "Ctrl+Alt+,"},
        {AppMenu::tools, C::importSettings, "Import Settings…", ""},
        {AppMenu::tools, C::importLittleSnitchRules, "Import Little Snitch Rules…", ""},
        {AppMenu::tools, C::exportSettings, "Export Settings…", ""},
        {AppMenu::help, C::bugReport, "Bug Report or Feedback…", ""},
        {AppMenu::help, C::showPermission, "Show Filter Service Permission…", ""},
        {AppMenu::help, C::installExtension, "Install Filter Service…", ""},
        {AppMenu::help, C::uninstallExtension, "Uninstall Filter Service…", ""},
        {AppMenu::help, C::uninstallBrenvik, "Uninstall Brenvik...", ""},
    };
    std::map<AppMenu, std::vector<C>> order;
    for (const auto& row : table) {
        SCOPED_TRACE(row.title);
        bool found = false;
        for (const auto& item : commands.items(row.menu)) {
            // A separator has no command, so it never equals the one looked for and is passed over
            // here as well.
            if (item.command != row.command) continue;
            found = true;
            EXPECT_EQ(item.title.toStdString(), row.title);
            EXPECT_EQ(item.shortcut.toStdString(), row.shortcut);
        }
        EXPECT_TRUE(found);
        EXPECT_TRUE(commands.isEnabled(row.command));
        // Collects the expected order of each menu from the table, for the comparison after the
        // loop.
        order[row.menu].push_back(row.command);
    }
    for (const auto menu : {AppMenu::app, AppMenu::tools, AppMenu::help}) {
        std::vector<C> listed;
        for (const auto& item : commands.items(menu)) {
            // Separators are left out, so they can be moved without touching the table; the
            // command is read only once it is known to be there.
            if (!item.isSeparator()) listed.push_back(*item.command);
        }
        EXPECT_EQ(listed, order[menu]) << "menu order";
    }
    // Catches a command that was added to the menus without a row in the table, which the loops by
    // row would not notice on their own.
    EXPECT_EQ(commands.allCommands().size(), std::size(table));

    // The two commands that are not always available.
    clearPending = true;
    EXPECT_FALSE(commands.isEnabled(C::clearAll)) << "a clear request waits for the filter host";
    // The enabled state only greys out the entry; perform has to check it again, because a
    // shortcut can arrive while a clear is pending. Not even the main window may be opened.
    EXPECT_TRUE(run(C::clearAll).empty()) << "its shortcut or a stale menu does nothing";
    clearPending = false;
    EXPECT_TRUE(commands.isEnabled(C::clearAll));
    canCheck = false;
    EXPECT_FALSE(commands.isEnabled(C::checkForUpdates)) << "a check is under way";

    // A preview is built from a fresh environment, because the flag is read from there and the
    // fixture's own commands are already made without it.
    auto preview = environment();
    preview.isDesignTimePreview = true;
    AppMenuCommands previewCommands(std::move(preview));
    for (const auto& item : previewCommands.items(AppMenu::app)) EXPECT_NE(item.command, C::checkForUpdates);
}

TEST_F(AppMenuCommandsTest, WhatEachCommandDoes) {
    using Log = std::vector<std::string>;
    // Most commands of the tools menu need the main window, so its log line is shared by their
    // rows.
    const std::string openMain = "open mainWindow";
    struct Case {
        C command;
        Log expected;
    };
    // Each log is compared whole, so an extra, missing or misplaced step fails. For the lists and
    // the map the post comes last, after the delay. The question before clearing and the post for
    // the connection mode settings come ahead of the activation, and the rule import opens no main
    // window.
    const Case cases[] = {
        {C::about, {"prepare", "open aboutView", "activate"}},
        {C::settings, {"settings"}},
        {C::checkForUpdates, {"check updates"}},
        {C::releaseNotes, {"url https://www.example.com/releases"}},
        {C::bugReport, {"url https://www.example.com/issues"}},
        {C::quit, {"quit"}},
        {C::showPermission, {"prepare", "open networkExtensionPermission", "activate"}},
        {C::installExtension, {"install"}},
        {C::uninstallExtension, {"confirm uninstall extension"}},
        {C::uninstallBrenvik, {"confirm uninstall app"}},
        {C::clearAll, {"prepare", openMain, "clear all?", "activate"}},
        {C::blockList, {"prepare", openMain, "activate", "post " + std::string(n::ShowBlockListFromMenuNotification)}},
        {C::allowList, {"prepare", openMain, "activate", "post " + std::string(n::ShowAllowListFromMenuNotification)}},
        {C::decisions,
         {"prepare", openMain, "activate", "post " + std::string(n::ShowInteractiveConnectionDecisionsFromMenuNotification)}},
        {C::toggleMap, {"prepare", openMain, "activate", "post " + std::string(n::ToggleMapViewFromMenuNotification)}},
        {C::connectionModeSettings,
         {"prepare", "settings", "post " + std::string(n::ShowConnectionModeSettingsFromMenuNotification), "activate"}},
        {C::importSettings, {"prepare", openMain, "activate", "import panel"}},
        {C::exportSettings, {"prepare", openMain, "activate", "export sheet"}},
        {C::importLittleSnitchRules, {"prepare", "little snitch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        // Commands run one after another on the same fixture; run() clears the log and uses up the
        // delay, so nothing of one case reaches the next.
        EXPECT_EQ(run(c.command), c.expected);
    }

    // The lists are asked for only after the main window had 0.1 s to open.
    log.clear();
    commands.perform(C::blockList);
    time.runAll();
    // One millisecond short of the delay: the window steps are done, but the list has not been
    // asked for. The next millisecond completes the 100 ms and brings the post.
    time.advance(std::chrono::milliseconds(99));
    EXPECT_EQ(log, (Log{"prepare", openMain, "activate"}));
    time.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(log.back(), "post " + std::string(n::ShowBlockListFromMenuNotification));

    // Twice in a row toggles twice.
    log.clear();
    // Both presses come before the first delay is over. Each keeps its own delayed post; if the
    // second replaced the first or were merged with it, the map would end up toggled once instead
    // of twice.
    commands.perform(C::toggleMap);
    commands.perform(C::toggleMap);
    time.runAll();
    time.advance(std::chrono::milliseconds(100));
    // Only the posts are counted, since how often the window is opened or activated on the way
    // does not matter here.
    EXPECT_EQ(std::count(log.begin(), log.end(), "post " + std::string(n::ToggleMapViewFromMenuNotification)), 2);
}

}  // namespace
}  // namespace brenvik::viewmodels
