#include "views/common/symbol_icons.h"

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QtDebug>

namespace brenvik::views {

namespace {

// Symbol name -> Lucide icon file name (resources/symbols/<name>.svg).
const QHash<QString, QString>& registry() {
    static const QHash<QString, QString> table = {
    };
    return table;
}

}  // namespace

bool hasSymbol(const QString& symbolName) { return registry().contains(symbolName); }

QStringList knownSymbols() { return registry().keys(); }

QPixmap symbolPixmap(const QString& symbolName, int pixelSize, const QColor& color) {
    const auto it = registry().find(symbolName);
    if (it == registry().end()) {
        qWarning() << "unknown symbol" << symbolName;
        return {};
    }
    QFile file(QStringLiteral(":/symbols/%1.svg").arg(*it));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QColor tint = color.isValid() ? color : QGuiApplication::palette().color(QPalette::WindowText);
    // Lucide draws with currentColor strokes: set the colour before rendering.
    QByteArray svg = file.readAll();
    svg.replace("currentColor", tint.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QPixmap pixmap(pixelSize, pixelSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setOpacity(tint.alphaF());
    renderer.render(&painter);
    return pixmap;
}

QIcon symbolIcon(const QString& symbolName, const QColor& color) {
    if (!hasSymbol(symbolName)) {
        qWarning() << "unknown symbol" << symbolName;
        return {};
    }
    QIcon icon;
    for (int size : {16, 22, 32, 64}) icon.addPixmap(symbolPixmap(symbolName, size, color));
    return icon;
}

}  // namespace brenvik::views
