#pragma once
// One entry of a context menu as a model returns it: views build their QMenu from a list of
// these, so what a menu offers is tested without widgets.

#include <QString>

namespace brenvik::viewmodels {

struct MenuItem {
    QString title;
    QString symbol;
    QString actionID;
    bool enabled = true;
    bool destructive = false;
    bool isSeparator = false;
    QString tooltip = {};

    static MenuItem separator() {
        MenuItem item;
        item.isSeparator = true;
        return item;
    }
    bool operator==(const MenuItem&) const = default;
};

}  // namespace brenvik::viewmodels
