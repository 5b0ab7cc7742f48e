#pragma once
// A QMenu made from the menu entries a model returns; choosing an entry hands it back.

#include <QMenu>

#include <functional>
#include <vector>

#include "viewmodels/menu_item.h"

namespace brenvik::views {

// Menus and buttons take '&' as the mark of a keyboard shortcut: a text shown as written (a
// name from outside, "Quit & Switch") has it doubled.
QString shownAsWritten(QString text);

void fillMenu(QMenu& menu, const std::vector<viewmodels::MenuItem>& items,
              const std::function<void(const viewmodels::MenuItem&)>& chosen);

}  // namespace brenvik::views
