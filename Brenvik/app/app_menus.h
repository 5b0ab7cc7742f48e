#pragma once
// The app's menus with their shortcuts, from the command data (viewmodels/app_menu_commands):
// a menu bar for windows that have one, and the same actions on every window the router
// opens, so a shortcut works whichever of the app's windows is in front.

#include <QHash>
#include <QObject>

#include <memory>

#include "viewmodels/app_menu_commands.h"

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace brenvik::app {

class AppMenus : public QObject {
    Q_OBJECT
public:
    explicit AppMenus(std::shared_ptr<viewmodels::AppMenuCommands> commands, QObject* parent = nullptr);

    viewmodels::AppMenuCommands& commands() const { return *commands_; }
    QAction* action(viewmodels::AppCommand command) const { return actions_.value(static_cast<int>(command)); }
    // A menu bar with the three menus (the caller owns it).
    QMenuBar* createMenuBar(QWidget* parent) const;
    // The shortcuts on a window without a menu bar.
    void attach(QWidget* window) const;
    // Reads every command's enabled state into its action.
    void refreshEnabled() const;

private:
    QMenu* createMenu(viewmodels::AppMenu menu, QWidget* parent) const;
    std::shared_ptr<viewmodels::AppMenuCommands> commands_;
    QHash<int, QAction*> actions_;
};

}  // namespace brenvik::app
