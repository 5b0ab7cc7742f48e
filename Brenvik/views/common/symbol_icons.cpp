/*
 * Turns symbol names into pixmaps and icons by recolouring bundled SVG drawings. The registry
 * gives the drawing's file name, and symbolPixmap loads, tints and renders it for the icon and
 * label functions here. There are two sorts of icon: one tinted once in a given colour, and one
 * whose engine looks up its colour at each drawing and so follows the appearance. The engine keeps
 * its results in the application-wide pixmap cache. Labels hold a finished pixmap, so they
 * register a step with followAppearance that makes it anew.
 */
#include "views/common/symbol_icons.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>
#include <QPalette>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QtDebug>

#include <algorithm>

// Resources compiled into a static library register only when asked to.
static void initSymbolResources() { Q_INIT_RESOURCE(symbols); }

namespace brenvik::views {

namespace {

// Symbol name -> Lucide icon file name (resources/symbols/<name>.svg). Lucide draws outlines
// only, so a filled symbol and its outline share a drawing unless listed in isFilledShape() or
// given a drawing of its own whose filled shape (id "shape") has its marks cut out.
const QHash<QString, QString>& registry() {
    // Built at the first call and shared from then on. Several names may lead to one drawing, as
    // "app" and "app.badge" do. A value must match the name of a file in the symbols resource:
    // hasSymbol looks at this table alone, so an entry without a file would pass there and still
    // give a null pixmap.
    static const QHash<QString, QString> table = {
        {QStringLiteral("app"), QStringLiteral("app-window")},
        {QStringLiteral("app.badge"), QStringLiteral("app-window")},
        {QStringLiteral("app.dashed"), QStringLiteral("square-dashed")},
        {QStringLiteral("apple.logo"), QStringLiteral("apple")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("rotate-cw")},
        {QStringLiteral("arrow.down"), QStringLiteral("arrow-down")},
        {QStringLiteral("arrow.down.circle.fill"), QStringLiteral("circle-arrow-down")},
        {QStringLiteral("arrow.down.doc"), QStringLiteral("file-down")},
        {QStringLiteral("arrow.down.right.and.arrow.up.left"), QStringLiteral("minimize-2")},
        {QStringLiteral("arrow.up"), QStringLiteral("arrow-up")},
        {QStringLiteral("arrow.up.circle.fill"), QStringLiteral("circle-arrow-up")},
        {QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("maximize-2")},
        {QStringLiteral("arrow.up.right"), QStringLiteral("arrow-up-right")},
        {QStringLiteral("arrow.up.right.square"), QStringLiteral("square-arrow-out-up-right")},
        {QStringLiteral("arrow.uturn.backward"), QStringLiteral("undo-2")},
        {QStringLiteral("chart.bar.xaxis"), QStringLiteral("chart-column")},
        {QStringLiteral("checkmark"), QStringLiteral("check")},
        {QStringLiteral("checkmark.circle"), QStringLiteral("circle-check")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("circle-check")},
        {QStringLiteral("checkmark.seal.fill"), QStringLiteral("badge-check")},
        {QStringLiteral("checkmark.shield"), QStringLiteral("shield-check")},
        {QStringLiteral("checkmark.shield.fill"), QStringLiteral("shield-check")},
        {QStringLiteral("checkmark.square.fill"), QStringLiteral("square-check")},
        {QStringLiteral("chevron.down"), QStringLiteral("chevron-down")},
        {QStringLiteral("chevron.left"), QStringLiteral("chevron-left")},
        {QStringLiteral("chevron.left.circle.fill"), QStringLiteral("circle-chevron-left")},
        {QStringLiteral("chevron.left.forwardslash.chevron.right"), QStringLiteral("code-xml")},
        {QStringLiteral("chevron.right"), QStringLiteral("chevron-right")},
        {QStringLiteral("circle"), QStringLiteral("circle")},
        {QStringLiteral("circle.fill"), QStringLiteral("circle")},
        {QStringLiteral("clock"), QStringLiteral("clock")},
        {QStringLiteral("clock.fill"), QStringLiteral("clock")},
        {QStringLiteral("cursorarrow.click"), QStringLiteral("mouse-pointer-click")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("copy")},
        {QStringLiteral("doc.text"), QStringLiteral("file-text")},
        {QStringLiteral("ellipsis.circle"), QStringLiteral("circle-ellipsis")},
        {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("circle-alert")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("triangle-alert")},
        {QStringLiteral("folder"), QStringLiteral("folder")},
        {QStringLiteral("gear"), QStringLiteral("settings")},
        {QStringLiteral("gearshape.2.fill"), QStringLiteral("cog")},
        {QStringLiteral("globe"), QStringLiteral("globe")},
        {QStringLiteral("hand.raised"), QStringLiteral("hand")},
        {QStringLiteral("hand.raised.circle"), QStringLiteral("circle-slash")},
        {QStringLiteral("hand.raised.fill"), QStringLiteral("hand")},
        {QStringLiteral("hand.raised.slash"), QStringLiteral("shield-ban")},
        {QStringLiteral("hand.raised.slash.fill"), QStringLiteral("shield-ban")},
        {QStringLiteral("hand.raised.square.on.square"), QStringLiteral("copy-x")},
        {QStringLiteral("info.circle"), QStringLiteral("info")},
        {QStringLiteral("iphone"), QStringLiteral("smartphone")},
        {QStringLiteral("info.circle.fill"), QStringLiteral("info")},
        {QStringLiteral("largecircle.fill.circle"), QStringLiteral("circle-dot")},
        {QStringLiteral("line.3.horizontal.decrease"), QStringLiteral("list-filter")},
        {QStringLiteral("link"), QStringLiteral("link")},
        {QStringLiteral("list.bullet.rectangle"), QStringLiteral("list")},
        {QStringLiteral("list.bullet.rectangle.portrait"), QStringLiteral("clipboard-list")},
        {QStringLiteral("list.bullet.rectangle.portrait.fill"), QStringLiteral("clipboard-list")},
        {QStringLiteral("location.fill"), QStringLiteral("navigation")},
        {QStringLiteral("macbook.gen1"), QStringLiteral("laptop")},
        {QStringLiteral("macmini"), QStringLiteral("monitor")},
        {QStringLiteral("macwindow"), QStringLiteral("app-window")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("search")},
        {QStringLiteral("map"), QStringLiteral("map")},
        {QStringLiteral("map.fill"), QStringLiteral("map")},
        {QStringLiteral("minus"), QStringLiteral("minus")},
        {QStringLiteral("network"), QStringLiteral("network")},
        {QStringLiteral("network.badge.shield.half.filled"), QStringLiteral("globe-lock")},
        {QStringLiteral("network.slash"), QStringLiteral("wifi-off")},
        {QStringLiteral("number"), QStringLiteral("hash")},
        {QStringLiteral("pause.circle"), QStringLiteral("circle-pause")},
        {QStringLiteral("person"), QStringLiteral("user")},
        {QStringLiteral("play.circle"), QStringLiteral("circle-play")},
        {QStringLiteral("play.circle.fill"), QStringLiteral("circle-play")},
        {QStringLiteral("plus"), QStringLiteral("plus")},
        {QStringLiteral("plus.circle"), QStringLiteral("circle-plus")},
        {QStringLiteral("questionmark.circle"), QStringLiteral("circle-question-mark")},
        {QStringLiteral("questionmark.circle.fill"), QStringLiteral("circle-question-mark")},
        {QStringLiteral("questionmark.diamond.fill"), QStringLiteral("badge-question-mark")},
        {QStringLiteral("safari"), QStringLiteral("compass")},
        {QStringLiteral("shield"), QStringLiteral("shield")},
        {QStringLiteral("shield.checkered"), QStringLiteral("shield-half")},
        {QStringLiteral("shield.lefthalf.filled"), QStringLiteral("shield-half")},
        {QStringLiteral("shield.lefthalf.filled.badge.checkmark"), QStringLiteral("shield-check")},
        {QStringLiteral("shield.slash"), QStringLiteral("shield-off")},
        {QStringLiteral("signature"), QStringLiteral("signature")},
        {QStringLiteral("square"), QStringLiteral("square")},
        {QStringLiteral("square.and.arrow.down"), QStringLiteral("download")},
        {QStringLiteral("square.and.arrow.up"), QStringLiteral("upload")},
        {QStringLiteral("square.grid.2x2.fill"), QStringLiteral("layout-grid")},
        {QStringLiteral("terminal"), QStringLiteral("terminal")},
        {QStringLiteral("trash"), QStringLiteral("trash-2")},
        {QStringLiteral("waveform.path.ecg"), QStringLiteral("activity")},
        {QStringLiteral("wifi"), QStringLiteral("wifi")},
        {QStringLiteral("xmark.circle"), QStringLiteral("circle-x")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("circle-x")},
        {QStringLiteral("xmark.octagon"), QStringLiteral("octagon-x")},
        {QStringLiteral("xmark.octagon.fill"), QStringLiteral("octagon-x-fill")},
    };
    return table;
}

// Symbols whose Lucide drawing is one closed outline, filled for the ".fill" variant (a filled
// glyph with an inner mark would hide the mark).
bool isFilledShape(const QString& symbolName) { return symbolName == QLatin1String("circle.fill"); }

}  // namespace

bool hasSymbol(const QString& symbolName) { return registry().contains(symbolName); }

// QHash keeps its keys in no particular order, so sort the list where the order shows.
QStringList knownSymbols() { return registry().keys(); }

// Edits the SVG as text, then renders it to a square pixmap with a transparent ground. An unknown
// name or a drawing that can't be opened gives a null pixmap. The colour is fixed in the result:
// whoever keeps the pixmap has to ask again after a change of appearance.
QPixmap symbolPixmap(const QString& symbolName, int pixelSize, const QColor& color) {
    const auto it = registry().find(symbolName);
    if (it == registry().end()) {
        qWarning() << "unknown symbol" << symbolName;
        return {};
    }
    // The comma expression registers the resources once, at the first call, and must come before
    // the file is opened: until then the path below leads nowhere. The helper stands outside the
    // namespace because Q_INIT_RESOURCE can't be used inside one.
    static const bool resourcesReady = (initSymbolResources(), true);
    (void)resourcesReady;
    QFile file(QStringLiteral(":/symbols/%1.svg").arg(*it));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // An invalid colour, the default argument, means the text colour of the palette in use now.
    const QColor tint = color.isValid() ? color : QGuiApplication::palette().color(QPalette::WindowText);
    // Lucide draws with currentColor strokes: set the colour before rendering.
    QByteArray svg = file.readAll();
    // Goes before the tinting: the fill becomes currentColor here, and the next replacement
    // colours it together with the stroke.
    if (isFilledShape(symbolName)) svg.replace("fill=\"none\"", "fill=\"currentColor\"");
    // The name is written as #rrggbb, without alpha; a translucent colour gets its share back from
    // the painter's opacity below.
    svg.replace("currentColor", tint.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QPixmap pixmap(pixelSize, pixelSize);
    // A new pixmap holds undefined content, so it is cleared before the drawing goes over it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setOpacity(tint.alphaF());
    renderer.render(&painter);
    // Matches a self-closing path whose first attribute is id="shape", written exactly so. A
    // drawing with its attributes in another order would be left as plain strokes over the fill.
    const QRegularExpression shape(QStringLiteral("<path id=\"shape\"[^>]*/>"));
    if (QString::fromUtf8(svg).contains(shape)) {
        // The marks show through the filled shape, as the background would.
        QSvgRenderer marks(QString::fromUtf8(svg).remove(shape).toUtf8());
        // Back to full opacity, or a translucent tint would cut the marks out in part: at 0.6 they
        // would keep 40% of the fill.
        painter.setOpacity(1);
        // DestinationOut lowers what is already painted by the alpha of what is drawn, so the
        // colour of the marks doesn't matter here, just their coverage.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        marks.render(&painter);
    }
    return pixmap;
}

// Renders four sizes up front in one colour, which stays as it is when the appearance changes. An
// invalid colour takes the text colour of this moment.
QIcon symbolIcon(const QString& symbolName, const QColor& color) {
    if (!hasSymbol(symbolName)) {
        qWarning() << "unknown symbol" << symbolName;
        return {};
    }
    QIcon icon;
    for (int size : {16, 22, 32, 64}) icon.addPixmap(symbolPixmap(symbolName, size, color));
    return icon;
}

namespace {

// Draws the symbol when painted, in the colour of the palette in use then: an icon tinted once
// kept the light appearance's ink on a dark window.
class SymbolIconEngine final : public QIconEngine {
public:
    // The colour is kept by name and not as a QColor, so that it can be resolved again at each
    // drawing.
    SymbolIconEngine(QString symbolName, std::optional<SystemColor> color) : symbolName_(std::move(symbolName)), color_(color) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        // Symbols are square and take the shorter side: 24 by 20 gives 20. At least 1 is kept, as
        // an empty size would give no pixmap to paint on.
        const int side = std::max(1, std::min(size.width(), size.height()));
        const QColor tint = color_ ? systemColor(*color_) : QGuiApplication::palette().color(QPalette::WindowText);
        // The key holds what changes the picture: name, side, colour with its alpha, and mode.
        // After a switch between light and dark the colour differs, the lookup misses and the
        // symbol is drawn anew. The state is left out because on and off look the same.
        const QString key = QStringLiteral("brenvik-symbol:%1:%2:%3:%4").arg(symbolName_).arg(side).arg(tint.name(QColor::HexArgb)).arg(int(mode));
        QPixmap pm;
        if (QPixmapCache::find(key, &pm)) return pm;
        // Drawn at the sizes the tinted icons carry and scaled down, as those were.
        int drawn = 64;
        // Takes the smallest size that covers the side: 20 is drawn at 22 and scaled down, 33 at
        // 64. Above 64 nothing matches and 64 stays.
        for (int available : {16, 22, 32, 64}) {
            if (available >= side) {
                drawn = available;
                break;
            }
        }
        pm = symbolPixmap(symbolName_, drawn, tint);
        // Scales down and never up: a side of 100 returns the 64 pixel drawing, and paint()
        // stretches it to its rectangle.
        if (drawn > side) pm = pm.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The normal and active modes show the plain tint. Others, such as disabled, are derived
        // by the application's style from this pixmap and the current palette.
        if (mode != QIcon::Normal && mode != QIcon::Active) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            if (auto* style = QApplication::style()) pm = style->generatedIconPixmap(mode, pm, &option);
        }
        // Stored after the mode was applied, so a hit needs no further work.
        QPixmapCache::insert(key, pm);
        return pm;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // The pixmap is asked for in device pixels: a 16 by 16 rectangle on a screen with ratio 2
        // needs 32 by 32. Without this, symbols would be blurred on dense screens.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap pm = pixmap(rect.size() * ratio, mode, state);
        // Tells Qt that the pixels are device pixels, matching the enlarged request above.
        pm.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, pm);
    }

    // Reports the square that pixmap() aims for, so that layouts and styles reserve no room for
    // the longer side.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {{16, 16}, {22, 22}, {32, 32}, {64, 64}}; }

    // QIcon asks for a copy when a shared icon is about to be changed. Name and colour are all the
    // state there is; drawn pixmaps live in the cache and serve both engines.
    QIconEngine* clone() const override { return new SymbolIconEngine(symbolName_, color_); }
    QString key() const override { return QStringLiteral("brenvik-symbol"); }

private:
    QString symbolName_;
    std::optional<SystemColor> color_;
};

}  // namespace

// Renders nothing yet: the engine draws on demand. A call with a name alone lands here, since the
// QColor overload has no default for its colour. A change to that default would make such calls
// ambiguous.
QIcon symbolIcon(const QString& symbolName, std::optional<SystemColor> color) {
    if (!hasSymbol(symbolName)) {
        qWarning() << "unknown symbol" << symbolName;
        return {};
    }
    // The icon takes ownership of the engine.
    return QIcon(new SymbolIconEngine(symbolName, color));
}

// The step runs at once and again after each change of appearance. It holds the label by
// reference, which works because the follower that keeps the step is a child of the label and goes
// with it.
void setSymbolPixmap(QLabel& label, const QString& symbolName, int pixelSize, SystemColor color) {
    followAppearance(
        label, [&label, symbolName, pixelSize, color] { label.setPixmap(symbolPixmap(symbolName, pixelSize, systemColor(color))); },
        QStringLiteral("symbol pixmap"));
}

void setIconPixmap(QLabel& label, const QIcon& icon, int pixelSize) {
    // Shares its step name with setSymbolPixmap, so a later call of either replaces the earlier
    // one; under two names both would run after a change and compete for the label's pixmap. The
    // icon is copied into the step and asked for its pixmap anew, which is where an icon with the
    // engine above picks up the new colour. An icon made of fixed pixmaps just gives the same
    // picture again.
    followAppearance(label, [&label, icon, pixelSize] { label.setPixmap(icon.pixmap(pixelSize, pixelSize)); }, QStringLiteral("symbol pixmap"));
}

}  // namespace brenvik::views
