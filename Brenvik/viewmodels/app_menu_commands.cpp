/*
 * Builds the three menus as lists of items and carries out a chosen command through the callbacks
 * in the environment. Each command passes the same availability test in perform that a view can
 * read through isEnabled. Commands aimed at the main window open it first and act after a short
 * delay, either by posting a notification or by calling a panel callback. Callbacks are tested
 * before they are called, so an unset one is skipped.
 */
#include "viewmodels/app_menu_commands.h"

#include <QPointer>

#include <chrono>

#include "foundation/notification_names.h"
#include "platform/dispatch.h"
#include "services/window_ids.h"

namespace brenvik::viewmodels {

namespace n = cg::notifications;
using C = AppCommand;
using namespace services::window_id;

namespace {

// A fixed wait, not a sign that the window is ready: if it is too short, a notification may go out
// before a newly opened window listens for it.
constexpr auto kMenuHandOff = std::chrono::milliseconds(100);

AppMenuItem item(C command, const char* title, const char* shortcut = "") {
    return {command, QString::fromUtf8(title), QString::fromUtf8(shortcut)};
}
AppMenuItem separator() { return {}; }

}  // namespace

AppMenuCommands::AppMenuCommands(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {}

QString AppMenuCommands::menuTitle(AppMenu menu) {
    switch (menu) {
        case AppMenu::app: return QStringLiteral("Brenvik");
        case AppMenu::tools: return QStringLiteral("Tools");
        case AppMenu::help: return QStringLiteral("Help");
    }
    return {};
}

std::vector<AppMenuItem> AppMenuCommands::items(AppMenu menu) const {
    switch (menu) {
        case AppMenu::app: {
            std::vector<AppMenuItem> list{item(C::about, "About Brenvik…"), item(C::settings, "Settings…", "Ctrl+,"),
                                          separator()};
            // The preview lacks this entry, and isEnabled refuses the command there as well, so
            // calling perform directly does nothing either.
            if (!env_.isDesignTimePreview) list.push_back(item(C::checkForUpdates, "Check for Updates…"));
            list.push_back(item(C::releaseNotes, "Release Notes…"));
            list.push_back(separator());
            list.push_back(item(C::quit, "Quit Brenvik", "Ctrl+Q"));
            return list;
        }
        case AppMenu::tools:
            return {item(C::clearAll, "Clear All…"),
                    separator(),
                    item(C::blockList, "Block List", "Ctrl+Shift+B"),
                    item(C::allowList, "Allow List", "Ctrl+Shift+A"),
                    item(C::decisions, "App Connection Decisions"),
                    separator(),
                    item(C::toggleMap, "Toggle Map View", "Ctrl+Shift+M"),
                    item(C::connectionModeSettings, "Connection Mode Settings", "Ctrl+Alt+,"),
                    separator(),
                    item(C::importSettings, "Import Settings…"),
                    item(C::importLittleSnitchRules, "Import Little Snitch Rules…"),
                    item(C::exportSettings, "Export Settings…")};
        case AppMenu::help:
            return {item(C::bugReport, "Bug Report or Feedback…"),
                    separator(),
                    item(C::showPermission, "Show Filter Service Permission…"),
                    separator(),
                    item(C::installExtension, "Install Filter Service…"),
                    item(C::uninstallExtension, "Uninstall Filter Service…"),
                    separator(),
                    item(C::uninstallBrenvik, "Uninstall Brenvik...")};
    }
    return {};
}

std::vector<AppMenuItem> AppMenuCommands::allCommands() const {
    std::vector<AppMenuItem> all;
    for (const auto menu : {AppMenu::app, AppMenu::tools, AppMenu::help}) {
        // items returns a fresh vector that lives until the loop ends, so its elements can be
        // moved out without emptying a shared list.
        for (auto& i : items(menu)) {
            if (!i.isSeparator()) all.push_back(std::move(i));
        }
    }
    return all;
}

bool AppMenuCommands::isEnabled(C command) const {
    switch (command) {
        // The two callbacks differ when unset: without canCheckForUpdates the update command is
        // disabled, while without isClearAllPending the clear command stays enabled.
        case C::checkForUpdates: return !env_.isDesignTimePreview && env_.canCheckForUpdates && env_.canCheckForUpdates();
        case C::clearAll: return !(env_.isClearAllPending && env_.isClearAllPending());
        default: return true;
    }
}

void AppMenuCommands::openWindowForUser(const QString& identifier) {
    // Comes before opening, because it ends the start-up suppression that a window requested by
    // the user must not fall under.
    if (env_.prepareForUserWindow) env_.prepareForUserWindow();
    if (env_.openWindow) env_.openWindow(identifier);
    auto activate = env_.activateAllWindows;
    // Queued rather than called, so activation runs after the current handler has returned. The
    // lambda holds a copy of the callback and does not need this object to live on.
    if (activate) cg::platform::mainQueue()->async([activate] { activate(); });
}

void AppMenuCommands::openMainWindowThen(std::function<void()> action) {
    openWindowForUser(mainWindow);
    // Posted even when the main window did not open; it reacts only when it exists.
    QPointer<AppMenuCommands> self(this);
    // The action is dropped if this object is destroyed during the delay. An empty action is
    // allowed: the main window still opens and nothing follows.
    cg::platform::mainQueue()->asyncAfter(kMenuHandOff, [self, action = std::move(action)] {
        if (self && action) action();
    });
}

void AppMenuCommands::perform(C command) {
    // Availability can change between showing a menu and the click, so it is tested again here.
    if (!isEnabled(command)) return;
    // Returns a function to run later. It copies the poster but keeps only a view of the name, so
    // the characters must outlive the delay; pass constants, not temporary strings.
    auto post = [this](std::string_view name) {
        auto poster = env_.post;
        return [poster, name] {
            if (poster) poster(name);
        };
    };
    auto call = [](const std::function<void()>& f) {
        if (f) f();
    };
    switch (command) {
        case C::about: openWindowForUser(aboutView); break;
        case C::settings: call(env_.openSettings); break;
        case C::checkForUpdates: call(env_.checkForUpdates); break;
        case C::releaseNotes:
            if (env_.openURL && !env_.releaseNotesURL.isEmpty()) env_.openURL(env_.releaseNotesURL);
            break;
        case C::bugReport:
            if (env_.openURL && !env_.issueTrackerURL.isEmpty()) env_.openURL(env_.issueTrackerURL);
            break;
        case C::quit: call(env_.quitFromAppMenu); break;
        case C::showPermission: openWindowForUser(networkExtensionPermission); break;
        case C::installExtension: call(env_.installExtension); break;
        case C::uninstallExtension: call(env_.confirmUninstallExtension); break;
        case C::uninstallBrenvik: call(env_.confirmUninstallBrenvik); break;
        case C::clearAll:
            // Here the confirmation is requested straight after opening the window, without the
            // delay the list commands use.
            openWindowForUser(mainWindow);
            call(env_.showClearAllConfirmation);
            break;
        case C::blockList: openMainWindowThen(post(n::ShowBlockListFromMenuNotification)); break;
        case C::allowList: openMainWindowThen(post(n::ShowAllowListFromMenuNotification)); break;
        case C::decisions: openMainWindowThen(post(n::ShowInteractiveConnectionDecisionsFromMenuNotification)); break;
        case C::toggleMap: openMainWindowThen(post(n::ToggleMapViewFromMenuNotification)); break;
        case C::connectionModeSettings: {
            call(env_.prepareForUserWindow);
            call(env_.openSettings);
            auto show = post(n::ShowConnectionModeSettingsFromMenuNotification);
            auto activate = env_.activateAllWindows;
            // Activation waits until the notification has been posted. The lambda holds copies
            // only, so unlike the action in openMainWindowThen it runs even if this object is gone
            // by then.
            cg::platform::mainQueue()->asyncAfter(kMenuHandOff, [show, activate] {
                show();
                if (activate) activate();
            });
            break;
        }
        case C::importSettings: openMainWindowThen(env_.showImportPanel); break;
        case C::exportSettings: openMainWindowThen(env_.showExportSheet); break;
        // Prepares for a user window but does not open the main one, unlike the other import and
        // the export.
        case C::importLittleSnitchRules:
            call(env_.prepareForUserWindow);
            call(env_.importLittleSnitchRules);
            break;
    }
}

}  // namespace brenvik::viewmodels
