#pragma once
// The icon of a program for the screens that list apps: its desktop entry's icon (from the icon
// theme or an image file), a symbol or a file's own icon, else a generic symbol.

#include <QIcon>
#include <QString>

#include "foundation/system_utility.h"

namespace brenvik::views {

QIcon iconFor(const cg::IconReference& reference);
// The icon of the program at a path (app bundle or executable); the generic app symbol for a
// blank path.
QIcon appIconForPath(const std::string& path);

// Whether an installed font draws country flags (regional indicator pairs); without one they
// would show as empty boxes.
bool canDrawFlags();

}  // namespace brenvik::views
