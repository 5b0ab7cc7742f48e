/*
 * Lays out widgets offscreen, saves pictures of them on request, and reports as test failures
 * unnamed controls, cut texts and colours that do not follow a palette change. renderForReview()
 * brings a widget to its final size, and the checks then read that geometry, so they come after
 * it. Standard widgets are judged from their size hints and font metrics. Widgets of the app and
 * item views are also painted onto a recording device, which yields the texts as drawn with their
 * boxes. Font and palette belong to the whole application, and the two functions that run the
 * scenarios reset what they change.
 */
#include "render_for_review.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QLabel>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLayout>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "views/common/truncation.h"
#include "views/common/theme.h"

namespace brenvik::testing {

// The palette is set on the application, so it reaches widgets that already exist as well as later
// ones. expectFollowsAppearanceChange() relies on that.
void setAppearance(Appearance appearance) {
    QApplication::setPalette(appearance == Appearance::dark ? views::darkPalette() : views::lightPalette());
}

// Returns the path of the picture, or an empty string when no folder is set. The widget is shown
// and sized in both cases, and stays shown for the checks that follow.
QString renderForReview(QWidget& widget, const QString& name) {
    // The offscreen screen keeps the pointer at (10,10), over the first control of a window at
    // the origin, which then showed hovered in the pictures (a raised first tab read as a second
    // selection): the pointer is put off the screen.
    QCursor::setPos(-100, -100);
    // Style and fonts must be applied before the size is worked out.
    widget.ensurePolished();
    // A size set with resize() marks the widget as resized and is kept. A widget that was never
    // given one takes its size hint.
    if (widget.size().isEmpty() || !widget.testAttribute(Qt::WA_Resized)) widget.adjustSize();
    widget.show();
    // Delivers the pending layout requests, so the measurements below see the final geometry.
    QApplication::processEvents();
    // A fixed-width panel takes the height its wrapped lines need at that width once shown, as
    // the popup that hosts it does.
    if (widget.layout() && widget.layout()->hasHeightForWidth() && widget.minimumWidth() == widget.maximumWidth() &&
        widget.minimumHeight() != widget.maximumHeight()) {
        // The height only grows: a panel shown 80 px high whose lines need 120 becomes 120, and
        // one shown at 150 stays as it is.
        const int height = std::max(widget.heightForWidth(widget.width()), widget.minimumSizeHint().height());
        if (widget.height() < height) {
            widget.resize(widget.width(), height);
            QApplication::processEvents();
        }
    }
    const QByteArray folder = qgetenv("BRENVIK_SCREENSHOTS");
    if (folder.isEmpty()) return {};
    QDir().mkpath(QString::fromLocal8Bit(folder));
    const QString path = QDir(QString::fromLocal8Bit(folder)).filePath(name + ".png");
    widget.grab().save(path);
    return path;
}

namespace {

// What a screen reader says of each control: a button needs a name (its text, or one given
// when it shows a symbol alone), a field a name or a description (a line edit's placeholder is
// its description).
void expectControlsNamed(QWidget& root, const QString& name) {
    // Expects a widget that has been shown, since hidden children are passed over.
    for (auto* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&root)) continue;
        auto* accessible = QAccessible::queryAccessibleInterface(widget);
        if (!accessible) continue;
        const auto role = accessible->role();
        const bool field = role == QAccessible::EditableText || role == QAccessible::ComboBox || role == QAccessible::SpinBox;
        const bool named = !accessible->text(QAccessible::Name).isEmpty();
        const bool described = !accessible->text(QAccessible::Description).isEmpty();
        // A button passes only with a name, a field with a name or a description, and other roles
        // pass as they are.
        if (qobject_cast<QAbstractButton*>(widget) ? named : !field || named || described) continue;
        ADD_FAILURE() << name.toStdString() << ": a " << widget->metaObject()->className()
                      << " says nothing to a screen reader (tooltip \"" << widget->toolTip().toStdString() << "\", object \""
                      << widget->objectName().toStdString() << "\")";
    }
}

// A button's text as drawn: "&&" is an ampersand, a single "&" marks a mnemonic.
QString drawnText(const QString& text) {
    QString shown = text;
    // "Save && Quit" becomes "Save & Quit" and "&Open" becomes "Open". Measuring the raw text
    // would count ampersands that are not drawn.
    shown.replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1"));
    return shown;
}

QString describe(const QWidget& widget, const QString& text) {
    return QStringLiteral("%1 \"%2\" (%3x%4)")
        .arg(QString::fromLatin1(widget.metaObject()->className()), text)
        .arg(widget.width())
        .arg(widget.height());
}

// Goes by the meta-object, so a subclass without Q_OBJECT is known by the name of its nearest base
// that has it.
bool isOurs(const QWidget& widget) { return QString::fromLatin1(widget.metaObject()->className()).startsWith(QStringLiteral("brenvik::")); }

// What the widget's own rectangle cuts of its text, or an empty string.
QString ownCut(const QWidget& widget) {
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        if (label->text().isEmpty()) return {};
        // contentsRect() leaves out the frame but not the label's margin, which is taken off each
        // side: 100 px of contents with a margin of 4 leave 92 for text.
        const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
        if (label->wordWrap()) {
            // A wrapped label can be cut in two ways: too little height for its lines, or a single
            // word wider than a line.
            const int lines = label->heightForWidth(label->width());
            if (lines > label->height()) return QStringLiteral("its lines need %1 px of height").arg(lines);
            // Rich text is left out because splitting it at blanks would measure its tags as
            // words.
            if (label->textFormat() != Qt::RichText && !Qt::mightBeRichText(label->text())) {
                // A zero-width space is a break opportunity as a blank is.
                for (const auto& word : label->text().split(QRegularExpression(QStringLiteral("[\\s\\x{200B}]+")), Qt::SkipEmptyParts)) {
                    if (label->fontMetrics().horizontalAdvance(word) > room.width())
                        return QStringLiteral("the word \"%1\" is wider than a line").arg(word);
                }
            }
            return {};
        }
        // Without wrapping the size hint already includes text or picture, margin and frame, so it
        // is compared with the whole label.
        const QSize need = label->sizeHint();
        if (need.width() > label->width() || need.height() > label->height())
            return QStringLiteral("it needs %1x%2").arg(need.width()).arg(need.height());
        return {};
    }
    if (const auto* button = qobject_cast<const QPushButton*>(&widget)) {
        if (button->text().isEmpty()) return {};
        QStyleOptionButton option;
        option.initFrom(button);
        option.features = button->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
        option.text = button->text();
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        // The room inside the button as the style computes it, without frame and padding, because
        // a button may be narrower than its size hint and still show its text whole.
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const QFontMetrics metrics = button->fontMetrics();
        int width = metrics.horizontalAdvance(drawnText(button->text()));
        // Four pixels stand for the gap between icon and text: a text of 60 px beside a 16 px icon
        // needs 80.
        if (!button->icon().isNull()) width += button->iconSize().width() + 4;
        const int height = std::max(metrics.height(), button->icon().isNull() ? 0 : button->iconSize().height());
        if (width > room.width() || height > room.height())
            return QStringLiteral("it needs %1x%2 inside, has %3x%4").arg(width).arg(height).arg(room.width()).arg(room.height());
        return {};
    }
    // A tool button set to show its icon alone does not draw its text, so the text counts only in
    // another style or when there is no icon.
    const bool toolText = [&] {
        const auto* tool = qobject_cast<const QToolButton*>(&widget);
        return tool && !tool->text().isEmpty() &&
               (tool->toolButtonStyle() != Qt::ToolButtonIconOnly || tool->icon().isNull());
    }();
    if (toolText || qobject_cast<const QCheckBox*>(&widget) || qobject_cast<const QRadioButton*>(&widget)) {
        const QSize need = widget.sizeHint();
        if (need.width() > widget.width() || need.height() > widget.height())
            return QStringLiteral("it needs %1x%2").arg(need.width()).arg(need.height());
        return {};
    }
    // Our own widgets that paint text say in their least size what that text needs, and those
    // whose height follows their width how high they must be.
    if (isOurs(widget)) {
        // Widgets with a layout are left out here, as their children are measured one by one.
        if (!widget.layout() && widget.hasHeightForWidth() && widget.heightForWidth(widget.width()) > widget.height())
            return QStringLiteral("its lines need %1 px of height").arg(widget.heightForWidth(widget.width()));
        const QSize least = widget.minimumSizeHint();
        // An invalid hint means the widget states no least size, so there is nothing to compare.
        if (least.isValid() && (least.height() > widget.height() || least.width() > widget.width()))
            return QStringLiteral("it is squeezed below its least size %1x%2").arg(least.width()).arg(least.height());
    }
    return {};
}

QString shownTextOf(const QWidget& widget) {
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return button->text();
    return widget.accessibleName();
}

// The part of `widget` that an ancestor cuts off (outside a scrolled viewport, whose content
// may lie out of view on purpose).
QString parentCut(const QWidget& widget, const QWidget& root) {
    // The rectangle is moved into the coordinates of each ancestor in turn. A child at x = 90 that
    // is 20 px wide in a parent of 100 px reaches 10 px past the edge and is reported.
    QRect rect(QPoint(0, 0), widget.size());
    const QWidget* child = &widget;
    for (const QWidget* parent = widget.parentWidget(); parent; child = parent, parent = parent->parentWidget()) {
        if (child->isWindow()) break;
        rect.translate(child->pos());
        // The parent is a scroll area's viewport, so being outside it says nothing about a cut.
        if (qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) &&
            static_cast<const QAbstractScrollArea*>(parent->parentWidget())->viewport() == parent)
            break;
        if (!QRect(QPoint(0, 0), parent->size()).contains(rect))
            return QStringLiteral("it lies outside its parent %1 (%2x%3)")
                .arg(QString::fromLatin1(parent->metaObject()->className()))
                .arg(parent->width())
                .arg(parent->height());
        // The root has been compared by now; what lies above it is not part of the check.
        if (parent == &root) break;
    }
    return {};
}

// The texts a widget paints itself are caught by rendering it onto a device whose engine only
// records them: how item delegates and our own widgets draw (and elide) their texts is seen
// nowhere else.
class TextRecorder : public QPaintEngine {
public:
    // An engine that claims all features is handed the drawing as it is, without QPainter first
    // emulating what is missing.
    TextRecorder() : QPaintEngine(AllFeatures) {}
    std::vector<PaintedText> texts;

    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    // The defaults of these two call each other.
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath&) override {}
    void drawTextItem(const QPointF& origin, const QTextItem& item) override {
        // The origin lies on the baseline, so the box begins one ascent above it: a baseline at 20
        // with ascent 12 and descent 3 gives a top of 8 and a height of 15.
        const QRectF box(origin.x(), origin.y() - item.ascent(), item.width(), item.ascent() + item.descent());
        // Mapped to device coordinates, since painters often translate before drawing and the
        // boxes are later compared with widget and row rectangles.
        texts.push_back({item.text(), state->transform().mapRect(box)});
    }
    Type type() const override { return User; }
};

// A paint device that reports the measures of `like`, which must outlive it.
class TextCanvas : public QPaintDevice {
public:
    explicit TextCanvas(const QWidget& like) : like_(like) {}
    QPaintEngine* paintEngine() const override { return &recorder_; }
    std::vector<PaintedText>& texts() { return recorder_.texts; }

protected:
    // Size and resolution come from the real widget, so that fonts get the same pixel size and
    // texts elide as they do on screen.
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth: return like_.width();
            case PdmHeight: return like_.height();
            case PdmWidthMM: return like_.widthMM();
            case PdmHeightMM: return like_.heightMM();
            case PdmNumColors: return INT_MAX;
            case PdmDepth: return 32;
            case PdmDpiX: return like_.logicalDpiX();
            case PdmDpiY: return like_.logicalDpiY();
            case PdmPhysicalDpiX: return like_.physicalDpiX();
            case PdmPhysicalDpiY: return like_.physicalDpiY();
            // With a ratio of 1 the recorded boxes are in the widget's own pixels.
            case PdmDevicePixelRatio: return 1;
            case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    const QWidget& like_;
    // Mutable because paintEngine() is const but has to hand out an engine that collects texts.
    mutable TextRecorder recorder_;
};

}  // namespace

std::vector<PaintedText> paintedTexts(QWidget& widget) {
    TextCanvas canvas(widget);
    // The empty flags leave out the background and, above all, the children, so the result holds
    // the texts this widget paints itself. Drawing at the origin keeps the boxes in its
    // coordinates.
    widget.render(&canvas, QPoint(), QRegion(), {});
    return std::move(canvas.texts());
}

namespace {

constexpr QChar kEllipsis(0x2026);

// An ellipsis that is not part of the text the widget stands for was put there by eliding.
bool elided(const QString& painted, const QStringList& wholeTexts) {
    if (!painted.contains(kEllipsis)) return false;
    return std::none_of(wholeTexts.begin(), wholeTexts.end(), [&](const QString& whole) { return whole.contains(painted); });
}

// A box that leaves `room` by more than a pixel is cut there.
bool outside(const QRectF& box, const QRect& room) { return !QRectF(room).adjusted(-1, -1, 1, 1).contains(box); }

// What our own widget cuts of the texts it paints.
QString paintedCut(QWidget& widget) {
    // A widget that paints a text with an ellipsis of its own must carry that text in its
    // accessible name or tooltip, or it is reported as elided.
    const QStringList whole{widget.accessibleName(), widget.toolTip()};
    for (const auto& painted : paintedTexts(widget)) {
        if (elided(painted.text, whole)) return QStringLiteral("it paints \"%1\"").arg(painted.text);
        if (outside(painted.box, widget.rect())) return QStringLiteral("it paints \"%1\" past its edge").arg(painted.text);
    }
    return {};
}

// The style options a view gives its delegate (a protected member of the view).
struct ViewOptions : QAbstractItemView {
    // Naming the member through a derived struct satisfies the access rule, and the resulting
    // pointer still works on any view. The call is virtual, so the view's own override fills in
    // the option. No ViewOptions object is ever made.
    static void init(const QAbstractItemView& view, QStyleOptionViewItem* option) { (view.*&ViewOptions::initViewItemOption)(option); }
};

// The texts the delegate paints for `index` in a row far wider than any text: what it shows there
// with an ellipsis is its whole text.
QStringList textsOfAWideRow(QAbstractItemView& view, const QModelIndex& index) {
    auto* delegate = view.itemDelegateForIndex(index);
    if (!delegate) return {};
    QStyleOptionViewItem option;
    ViewOptions::init(view, &option);
    option.index = index;
    option.rect = view.visualRect(index);
    // Only the width is changed, so the delegate lays out the row at its real height.
    option.rect.setWidth(10000);
    TextCanvas canvas(*view.viewport());
    {
        // The painter ends with this block, before the recorded texts are read.
        QPainter painter(&canvas);
        delegate->paint(&painter, option, index);
    }
    QStringList texts;
    for (const auto& painted : canvas.texts()) texts << painted.text;
    return texts;
}

// What a list or table cuts of the texts its delegate paints in the rows in view.
QStringList rowCuts(QAbstractItemView& view) {
    QStringList cuts;
    QWidget* viewport = view.viewport();
    for (const auto& painted : paintedTexts(*viewport)) {
        // A text belongs to the row under the middle of its box, so one that runs a little over
        // the edge is still matched to its own row.
        const QModelIndex index = view.indexAt(painted.box.center().toPoint());
        QRect room = viewport->rect();
        QStringList whole;
        // Header texts, and texts that belong to no row, are compared with the whole viewport
        // instead.
        if (index.isValid() && !qobject_cast<QHeaderView*>(&view)) {
            room = view.visualRect(index);
            if (!viewport->rect().contains(room)) continue;  // a row partly scrolled out of view
            // The second painting is needed only for a text with an ellipsis, to tell one that
            // belongs to the item from one put there by eliding.
            if (painted.text.contains(kEllipsis)) whole = textsOfAWideRow(view, index);
        }
        if (elided(painted.text, whole)) {
            cuts << QStringLiteral("a row paints \"%1\"").arg(painted.text);
        } else if (outside(painted.box, room) && viewport->rect().intersects(painted.box.toAlignedRect())) {
            // A text wholly outside the viewport is not seen at all and is not reported as cut.
            cuts << QStringLiteral("a row paints \"%1\" past its edge").arg(painted.text);
        }
    }
    return cuts;
}

// Widgets of the app always count, because what they paint can only be learnt by painting them.
bool hasText(const QWidget& widget) {
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) return !label->text().isEmpty();
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return !button->text().isEmpty();
    return isOurs(widget);
}

}  // namespace

// Call it after renderForReview(), since the checks use the sizes the layout settled on. A widget
// gets at most one failure, except item views, which get one for each cut text.
void expectTextsFit(QWidget& root, const QString& name) {
    auto widgets = root.findChildren<QWidget*>();
    // findChildren() does not include the root, which may paint texts of its own.
    widgets.prepend(&root);
    for (auto* widget : widgets) {
        if (!widget->isVisibleTo(&root) && widget != &root) continue;
        // Skips widgets marked as allowed to shorten their text, and child windows, which are not
        // laid out inside the root.
        if (views::truncationAllowed(*widget) || (widget->isWindow() && widget != &root)) continue;
        if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
            for (const auto& cut : rowCuts(*view)) {
                ADD_FAILURE() << name.toStdString() << ": " << describe(*widget, widget->accessibleName()).toStdString() << " cuts a text: "
                              << cut.toStdString();
            }
            // The texts of an item view are its rows, so the checks for single widgets do not
            // apply to it. Its child widgets come up in the loop on their own.
            continue;
        }
        if (!hasText(*widget)) continue;
        QString cut = ownCut(*widget);
        // The cheaper geometry check goes first, and each later one runs only if nothing was
        // found. The root is not compared with a parent.
        if (cut.isEmpty() && isOurs(*widget)) cut = paintedCut(*widget);
        if (cut.isEmpty() && widget != &root) cut = parentCut(*widget, root);
        if (cut.isEmpty()) continue;
        ADD_FAILURE() << name.toStdString() << ": " << describe(*widget, shownTextOf(*widget)).toStdString() << " is cut: "
                      << cut.toStdString();
    }
}

// Builds the widget anew for each of the four combinations, so code that reads font or palette
// while constructing is covered too. For the name "panel" the pictures are "panel-light",
// "panel-dark", "panel-light-large" and "panel-dark-large".
void renderInBothAppearances(const QString& name, const std::function<QWidget*()>& make,
                             const std::function<void(QWidget&)>& check) {
    const QFont standard = QApplication::font();
    // 12 pt on a desktop whose default is 9 pt.
    QFont large = standard;
    // A standard font of 10 pt becomes 13.3 pt.
    large.setPointSizeF(standard.pointSizeF() * 1.33);
    for (auto size : {FontSize::standard, FontSize::large}) {
        QApplication::setFont(size == FontSize::large ? large : standard);
        for (auto appearance : {Appearance::light, Appearance::dark}) {
            SCOPED_TRACE(QStringLiteral("%1, %2 appearance, %3 font")
                             .arg(name, appearance == Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                  size == FontSize::large ? QStringLiteral("large") : QStringLiteral("standard"))
                             .toStdString());
            setAppearance(appearance);
            std::unique_ptr<QWidget> widget(make());
            // Runs before the widget is shown, so it can still fill or change what is then
            // rendered and measured.
            if (check) check(*widget);
            const QString build = name + (appearance == Appearance::dark ? "-dark" : "-light") +
                                  (size == FontSize::large ? QStringLiteral("-large") : QString());
            renderForReview(*widget, build);
            expectControlsNamed(*widget, name);
            expectTextsFit(*widget, build);
        }
    }
    // Font and palette outlive this function, so they are put back for the tests that run next.
    QApplication::setFont(standard);
    setAppearance(Appearance::light);
}

namespace {

// The colour of a picture's most opaque pixel: the ink a symbol was tinted in.
QString ink(const QImage& picture) {
    // This format keeps colours unmultiplied by their alpha, so the value read is the ink itself.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    QRgb best = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Edge pixels are partly transparent, so the most opaque one carries the full tint.
            // The strict comparison keeps the first of equals, and a fully transparent picture
            // yields #00000000.
            if (qAlpha(pixel) > qAlpha(best)) best = pixel;
        }
    }
    return QColor::fromRgba(best).name(QColor::HexArgb);
}

// The hash reveals any changed pixel and the ink makes a failure readable. Converting to one
// format first makes equal pictures give equal bytes.
QString pictureLook(const QImage& picture) {
    if (picture.isNull()) return QStringLiteral("none");
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const QByteArray bits(reinterpret_cast<const char*>(image.constBits()), static_cast<int>(image.sizeInBytes()));
    return QStringLiteral("ink %1, drawing %2").arg(ink(image)).arg(qHash(bits));
}

// A disabled button is compared by its disabled pixmap, which is the one it shows.
QString iconLook(const QIcon& icon, QSize size, bool enabled) {
    if (icon.isNull()) return QStringLiteral("none");
    return pictureLook(icon.pixmap(size, enabled ? QIcon::Normal : QIcon::Disabled).toImage());
}

QString colour(const QWidget& widget, QPalette::ColorRole role) { return widget.palette().color(role).name(QColor::HexArgb); }

// Each visible widget's colours as it shows them, one line each, in the order of the tree.
std::vector<std::string> coloursShown(QWidget& root) {
    std::vector<std::string> lines;
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (auto* widget : widgets) {
        if (widget != &root && !widget->isVisibleTo(&root)) continue;
        QString where = QString::fromLatin1(widget->metaObject()->className());
        if (!widget->objectName().isEmpty()) where += QStringLiteral(" #") + widget->objectName();
        QStringList look;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            where += QStringLiteral(" \"%1\"").arg(label->text().left(40));
            look << QStringLiteral("text %1").arg(colour(*label, QPalette::WindowText));
            look << QStringLiteral("picture %1").arg(pictureLook(label->pixmap().toImage()));
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            where += QStringLiteral(" \"%1\"").arg(button->text().isEmpty() ? button->accessibleName() : button->text());
            look << QStringLiteral("text %1").arg(colour(*button, QPalette::ButtonText));
            look << QStringLiteral("icon %1").arg(iconLook(button->icon(), button->iconSize(), button->isEnabled()));
        } else {
            look << QStringLiteral("text %1").arg(colour(*widget, QPalette::WindowText));
        }
        // A widget that does not fill its background shows its parent's, so its own window colour
        // would say nothing.
        if (widget->autoFillBackground()) look << QStringLiteral("fill %1").arg(colour(*widget, QPalette::Window));
        // Rows are painted by their delegate, which may keep pictures of its own: what it paints.
        if (auto* list = qobject_cast<QAbstractItemView*>(widget)) {
            look << QStringLiteral("rows %1").arg(pictureLook(list->viewport()->grab().toImage()));
        }
        // A style sheet may hold colours written out as text, which a new palette does not change,
        // so the whole sheet is compared.
        if (!widget->styleSheet().isEmpty()) look << QStringLiteral("style %1").arg(widget->styleSheet());
        for (auto* action : widget->actions()) {
            // Menu icons are drawn at a fixed 16x16, since an action has no icon size of its own.
            if (!action->icon().isNull()) look << QStringLiteral("menu \"%1\" %2").arg(action->text(), iconLook(action->icon(), {16, 16}, true));
        }
        lines.push_back((where + QStringLiteral(": ") + look.join(QStringLiteral("; "))).toStdString());
    }
    return lines;
}

}  // namespace

// Compares two builds: one made in the target appearance, as the reference, and one made in the
// other and switched while it exists. Their lines must match one by one, so `make` has to build
// the same tree each time.
void expectFollowsAppearanceChange(const QString& name, const std::function<QWidget*()>& make) {
    struct Switch {
        Appearance from, to;
        const char* suffix;
    };
    for (const Switch& s : {Switch{Appearance::light, Appearance::dark, "-light-to-dark"}, Switch{Appearance::dark, Appearance::light, "-dark-to-light"}}) {
        SCOPED_TRACE(name.toStdString() + s.suffix);
        setAppearance(s.to);
        std::unique_ptr<QWidget> built(make());
        renderForReview(*built, name + QStringLiteral("-built-") + (s.to == Appearance::dark ? "dark" : "light"));
        const auto expected = coloursShown(*built);
        // The reference is gone before the palette changes again, so it takes no part in the
        // switch.
        built.reset();

        setAppearance(s.from);
        std::unique_ptr<QWidget> switched(make());
        // Shown and painted before the switch, so that pictures and colours made on first show
        // exist in the old appearance and have to be renewed.
        renderForReview(*switched, name + QStringLiteral("-before") + s.suffix);
        setAppearance(s.to);
        // Lets updates that were queued by the palette change run before the colours are read.
        QApplication::processEvents();
        renderForReview(*switched, name + s.suffix);
        const auto shown = coloursShown(*switched);
        EXPECT_EQ(shown.size(), expected.size()) << "the switched build shows other widgets";
        // The size check above does not stop the test, so the loop stays within the shorter list
        // and still reports the lines both have.
        for (std::size_t i = 0; i < std::min(shown.size(), expected.size()); ++i) {
            EXPECT_EQ(shown[i], expected[i]) << "after the switch, not as built in that appearance";
        }
    }
    setAppearance(Appearance::light);
}

}  // namespace brenvik::testing
