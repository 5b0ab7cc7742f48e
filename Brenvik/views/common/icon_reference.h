#pragma once
// The image of an app or file as the core names it (IconReference): a symbol of the icon
// registry, a theme icon, an image file or a file's own icon, with generic fallbacks.

#include <QIcon>

#include "foundation/system_utility.h"

namespace brenvik::views {

QIcon iconFor(const cg::IconReference& reference);

}  // namespace brenvik::views
