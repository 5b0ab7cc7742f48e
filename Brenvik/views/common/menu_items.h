#pragma once
// A QMenu made from the menu entries a model returns; choosing an entry hands it back.

#include <QMenu>

#include <functional>
#include <vector>

#include "viewmodels/menu_item.h"

namespace brenvik::views {

void fillMenu(QMenu& menu, const std::vector<viewmodels::MenuItem>& items,
              const std::function<void(const viewmodels::MenuItem&)>& chosen);

}  // namespace brenvik::views
