/*
 * Picks the image for an icon reference by its kind. A kind that yields no icon leaves it null,
 * and one check after the switch turns that into the generic symbol.
 */
#include "views/common/icon_reference.h"

#include <QFileIconProvider>
#include <QFileInfo>

#include "views/common/symbol_icons.h"

namespace brenvik::views {

QIcon iconFor(const cg::IconReference& reference) {
    const QString value = QString::fromStdString(reference.value);
    QIcon icon;
    switch (reference.kind) {
        case cg::IconReference::Kind::symbol: icon = hasSymbol(value) ? symbolIcon(value) : QIcon(); break;
        case cg::IconReference::Kind::themeIcon: icon = QIcon::fromTheme(value); break;
        case cg::IconReference::Kind::imageFile: icon = QIcon(value); break;
        case cg::IconReference::Kind::fileIcon: icon = QFileIconProvider().icon(QFileInfo(value)); break;
        case cg::IconReference::Kind::genericApplication:
        case cg::IconReference::Kind::genericExecutable: break;
    }
    // Catches the two generic kinds, which set nothing above, as well as an unknown symbol or a
    // theme icon the desktop lacks.
    if (icon.isNull()) icon = symbolIcon(QStringLiteral("app.badge"));
    return icon;
}

}  // namespace brenvik::views
