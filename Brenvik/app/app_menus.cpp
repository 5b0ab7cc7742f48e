/*
 * Turns the command data into one QAction per command and shares those actions between menus, menu
 * bars and windows. The constructor creates them, createMenuBar arranges them into menus, and
 * attach puts them on a window for their shortcuts. Enabled states are copied from the commands
 * after construction, after a triggered action and before a menu shows.
 */
#include "app/app_menus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include "views/common/menu_items.h"

namespace brenvik::app {

using viewmodels::AppMenu;

AppMenus::AppMenus(std::shared_ptr<viewmodels::AppMenuCommands> commands, QObject* parent)
    : QObject(parent), commands_(std::move(commands)) {
    for (const auto& item : commands_->allCommands()) {
        auto* action = new QAction(item.title, this);
        // Titles are the app's texts, never mnemonics.
        action->setText(views::shownAsWritten(item.title));
        if (!item.shortcut.isEmpty()) action->setShortcut(QKeySequence(item.shortcut, QKeySequence::PortableText));
        // A window shortcut fires only while a window holding the action is active, which is why
        // attach must reach each window.
        action->setShortcutContext(Qt::WindowShortcut);
        action->setMenuRole(QAction::NoRole);
        // Copied, so the handler does not refer to the loop's item.
        const auto command = *item.command;
        connect(action, &QAction::triggered, this, [this, command] {
            // A shortcut of a command that is not available now does nothing.
            if (commands_->isEnabled(command)) commands_->perform(command);
            refreshEnabled();
        });
        actions_.insert(static_cast<int>(command), action);
    }
    refreshEnabled();
}

void AppMenus::refreshEnabled() const {
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it) {
        it.value()->setEnabled(commands_->isEnabled(static_cast<viewmodels::AppCommand>(it.key())));
    }
}

QMenu* AppMenus::createMenu(AppMenu menu, QWidget* parent) const {
    // Each menu opens with Alt and its first letter (the main window's View menu takes V).
    auto* m = new QMenu(QLatin1Char('&') + viewmodels::AppMenuCommands::menuTitle(menu), parent);
    for (const auto& item : commands_->items(menu)) {
        if (item.isSeparator()) {
            m->addSeparator();
        } else {
            // The command must also be in allCommands, since the lookup gives null for one that
            // has no action.
            m->addAction(action(*item.command));
        }
    }
    connect(m, &QMenu::aboutToShow, this, [this] { refreshEnabled(); });
    return m;
}

QMenuBar* AppMenus::createMenuBar(QWidget* parent) const {
    auto* bar = new QMenuBar(parent);
    // BrenvikApp::windowOpened picks the menus by position, so this order must stay in step with
    // it.
    for (const auto menu : {AppMenu::app, AppMenu::tools, AppMenu::help}) bar->addMenu(createMenu(menu, bar));
    return bar;
}

void AppMenus::attach(QWidget* window) const {
    if (!window) return;
    for (auto* action : actions_) {
        if (!window->actions().contains(action)) window->addAction(action);
    }
}

}  // namespace brenvik::app
