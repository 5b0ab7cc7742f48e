#pragma once
// Icons by the symbol names the screens use ("shield.lefthalf.filled", "xmark.circle", ...),
// drawn from bundled SVGs of the Lucide set (resources/). Nothing is fetched at run time.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <optional>

#include "views/common/theme.h"

class QLabel;

namespace brenvik::views {

// True when the registry maps the symbol name to a bundled SVG.
bool hasSymbol(const QString& symbolName);
// Every symbol name the registry knows.
QStringList knownSymbols();
// The icon tinted in `color`. An unknown name gives a null icon and a logged warning.
QIcon symbolIcon(const QString& symbolName, const QColor& color);
// The icon in the named colour (the text colour when none) of the appearance it is drawn in:
// it follows a switch between light and dark.
QIcon symbolIcon(const QString& symbolName, std::optional<SystemColor> color = std::nullopt);
QPixmap symbolPixmap(const QString& symbolName, int pixelSize, const QColor& color = {});
// The label shows the symbol in the named colour of the current appearance, following it.
void setSymbolPixmap(QLabel& label, const QString& symbolName, int pixelSize, SystemColor color);
// The label shows the icon at `pixelSize`, drawn again when the appearance changes (a symbol
// icon takes the new colours).
void setIconPixmap(QLabel& label, const QIcon& icon, int pixelSize);

}  // namespace brenvik::views
