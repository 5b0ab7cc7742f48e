/*
 * Fills a QMenu from a list of entries and passes the chosen entry to a callback. Titles go in as
 * they are, so a literal '&' must be doubled with shownAsWritten beforehand.
 */
#include "views/common/menu_items.h"

#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace brenvik::views {

QString shownAsWritten(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

void fillMenu(QMenu& menu, const std::vector<viewmodels::MenuItem>& items,
              const std::function<void(const viewmodels::MenuItem&)>& chosen) {
    menu.setToolTipsVisible(true);
    for (const auto& item : items) {
        if (item.isSeparator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(item.title);
        // Asking the registry first leaves an unknown symbol without an icon and without a logged
        // warning.
        if (!item.symbol.isEmpty() && hasSymbol(item.symbol)) {
            action->setIcon(symbolIcon(item.symbol, item.destructive ? systemColor(SystemColor::red) : QColor()));
        }
        action->setEnabled(item.enabled);
        action->setObjectName(item.actionID);
        if (!item.tooltip.isEmpty()) action->setToolTip(item.tooltip);
        // The callback and the entry are copied, as the list may be gone when the menu is used;
        // the connection ends with the menu.
        QObject::connect(action, &QAction::triggered, &menu, [chosen, item] { chosen(item); });
    }
}

}  // namespace brenvik::views
