#pragma once
// The app's menus as data: the "Brenvik" menu (the app menu), "Tools" and "Help", each item
// with its title, shortcut, whether it may be used now, and what it does. Most commands bring
// the main window up first and then ask it, 0.1 s later, to show a list or the map; the
// others open a window, start a filter host operation or a dialog, or quit. The widgets that
// show the menus (app/) only read this and forward clicks.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace brenvik::viewmodels {

enum class AppCommand {
    about,
    settings,
    checkForUpdates,
    releaseNotes,
    quit,
    bugReport,
    showPermission,
    installExtension,
    uninstallExtension,
    uninstallBrenvik,
    clearAll,
    blockList,
    allowList,
    decisions,
    toggleMap,
    connectionModeSettings,
    importSettings,
    importLittleSnitchRules,
    exportSettings,
};

enum class AppMenu { app, tools, help };

struct AppMenuItem {
    // None: a separator.
    std::optional<AppCommand> command;
    QString title;
    // Portable key text ("Ctrl+Shift+B"); empty when the item has none. Command is Ctrl here.
    QString shortcut;

    bool isSeparator() const { return !command.has_value(); }
};

class AppMenuCommands : public QObject {
    Q_OBJECT
public:
    struct Environment {
        // Ends the start-up suppression and re-applies the taskbar preference.
        std::function<void()> prepareForUserWindow;
        std::function<void(const QString& identifier)> openWindow;
        std::function<void()> activateAllWindows;
        std::function<void()> openSettings;
        // Posts on the in-process center, no object.
        std::function<void(std::string_view name)> post;
        // Opens a web page; an empty address does nothing.
        std::function<void(const QString& url)> openURL;
        QString releaseNotesURL;
        QString issueTrackerURL;
        std::function<void()> installExtension;
        std::function<void()> confirmUninstallExtension;
        std::function<void()> confirmUninstallBrenvik;
        std::function<void()> quitFromAppMenu;
        std::function<bool()> canCheckForUpdates;
        std::function<void()> checkForUpdates;
        // A clear request waits for the filter host.
        std::function<bool()> isClearAllPending;
        std::function<void()> showClearAllConfirmation;
        std::function<void()> showImportPanel;
        std::function<void()> showExportSheet;
        std::function<void()> importLittleSnitchRules;
        bool isDesignTimePreview = false;
    };

    explicit AppMenuCommands(Environment environment, QObject* parent = nullptr);

    static QString menuTitle(AppMenu menu);
    // The items of a menu in order, separators included.
    std::vector<AppMenuItem> items(AppMenu menu) const;
    // Every command with its item.
    std::vector<AppMenuItem> allCommands() const;
    bool isEnabled(AppCommand command) const;
    // Does nothing for a command that is not enabled now.
    void perform(AppCommand command);

private:
    void openWindowForUser(const QString& identifier);
    void openMainWindowThen(std::function<void()> action);
    Environment env_;
};

}  // namespace brenvik::viewmodels
