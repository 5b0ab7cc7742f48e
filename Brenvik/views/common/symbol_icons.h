#pragma once
// Icons by the symbol names the screens use ("shield.lefthalf.filled", "xmark.circle", ...),
// drawn from bundled SVGs of the Lucide set (resources/). Nothing is fetched at run time.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace brenvik::views {

// True when the registry maps the symbol name to a bundled SVG.
bool hasSymbol(const QString& symbolName);
// Every symbol name the registry knows.
QStringList knownSymbols();
// The icon tinted in `color` (the palette's text colour when invalid). An unknown name gives
// a null icon and a logged warning.
QIcon symbolIcon(const QString& symbolName, const QColor& color = {});
QPixmap symbolPixmap(const QString& symbolName, int pixelSize, const QColor& color = {});

}  // namespace brenvik::views
