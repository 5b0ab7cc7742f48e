/*
 * Maps an icon reference from the core to a QIcon and tells whether country flags can be drawn. A
 * program's path is first resolved to a reference by the shared SystemUtility, then iconFor picks
 * the drawing by its kind.
 */
#include "views/common/app_icon.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontDatabase>
#include <QRawFont>

#include "approval/text_case.h"
#include "views/common/symbol_icons.h"

namespace brenvik::views {

namespace {
QIcon generic() { return symbolIcon(QStringLiteral("app.badge")); }
}  // namespace

QIcon iconFor(const cg::IconReference& reference) {
    using Kind = cg::IconReference::Kind;
    const auto value = QString::fromStdString(reference.value);
    switch (reference.kind) {
        case Kind::themeIcon: return QIcon::fromTheme(value, generic());
        // QIcon loads a file on demand, so a missing one is caught here by its path, before an
        // icon that draws nothing is handed out.
        case Kind::imageFile: return QFileInfo(value).isFile() ? QIcon(value) : generic();
        case Kind::symbol: return hasSymbol(value) ? symbolIcon(value) : generic();
        case Kind::fileIcon: {
            const QIcon icon = QFileIconProvider().icon(QFileInfo(value));
            return icon.isNull() ? generic() : icon;
        }
        case Kind::genericExecutable:
        case Kind::genericApplication: break;
    }
    return generic();
}

bool canDrawFlags() {
    // Worked out at the first call and kept for the life of the process, so an emoji font
    // installed meanwhile counts after a restart.
    static const bool can = [] {
        for (const auto& family : QFontDatabase::families()) {
            if (!family.contains(QLatin1String("emoji"), Qt::CaseInsensitive)) continue;
            if (QRawFont::fromFont(QFont(family)).supportsCharacter(char32_t(0x1F1E9))) return true;
        }
        return false;
    }();
    return can;
}

QIcon appIconForPath(const std::string& path) {
    if (cg::approval_text::trimmed(path).empty()) return generic();
    return iconFor(cg::SystemUtility::shared().getIconForProcess(path));
}

}  // namespace brenvik::views
