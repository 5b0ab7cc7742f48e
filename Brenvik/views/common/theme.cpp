/*
 * Holds the app's look: the palettes, a style drawn over Fusion, named colours, and what keeps
 * widgets in step with a change of appearance. Light or dark is read from the application palette
 * in use, so named colours follow whichever palette is set. A step given to followAppearance runs
 * at once and is kept in a follower owned by the widget. When the application palette changes, one
 * shared watcher waits for the event loop, polishes widgets with style sheets again, then runs the
 * followers. The application object must exist before the style is created or a step is
 * registered.
 */
#include "views/common/theme.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace brenvik::views {

namespace {

// The mark between markAsSegment, which sets it, and AppStyle, which reads it while drawing.
constexpr const char* kSegmentProperty = "brenvikSegment";

// Spreads seven colours over the palette's roles; links take the highlight colour, and tooltips
// share the base and text colours.
QPalette makePalette(QColor window, QColor base, QColor alternate, QColor text, QColor button, QColor highlight,
                     QColor disabledText) {
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, alternate);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabledText);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, highlight);
    // A colour set without a group goes to all groups, the disabled one included. This loop must
    // therefore come after the plain text colours, or they would overwrite it.
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    return p;
}

}  // namespace

QPalette lightPalette() {
    return makePalette(QColor(0xEC, 0xEC, 0xEC), Qt::white, QColor(0xF4, 0xF5, 0xF5), QColor(0x1D, 0x1D, 0x1F),
                       QColor(0xF6, 0xF6, 0xF6), QColor(0x00, 0x7A, 0xFF), QColor(0x9A, 0x9A, 0x9E));
}

QPalette darkPalette() {
    return makePalette(QColor(0x26, 0x26, 0x28), QColor(0x1E, 0x1E, 0x1E), QColor(0x2A, 0x2A, 0x2C),
                       QColor(0xEB, 0xEB, 0xF0), QColor(0x3A, 0x3A, 0x3C), QColor(0x0A, 0x84, 0xFF),
                       QColor(0x7C, 0x7C, 0x80));
}

namespace {

// Relative luminance from 0 for black to 1 for white. The channels are made linear before they are
// weighted, as stored sRGB values don't grow evenly with light. Alpha plays no part.
double luminance(const QColor& colour) {
    auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// Blends channel by channel: share 0 gives the first colour, 1 the second. The result is opaque,
// whatever alpha the two had.
QColor mixed(const QColor& from, const QColor& to, double share) {
    return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * share),
                            static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * share),
                            static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * share));
}

}  // namespace

// The order of the two colours doesn't matter. Equal colours give 1, black and white 1.05 / 0.05 =
// 21; the added 0.05 also keeps black from dividing by zero.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

// The first step from `from` towards `towards` that stands `ratio` to 1 from `against`.
QColor standingOut(const QColor& from, const QColor& towards, const QColor& against, double ratio) {
    // Starts at share 0, so a colour that already stands out is kept. When no step up to about 95%
    // reaches the ratio, the target itself is returned, and that may fall short of the ratio too.
    for (double share = 0; share < 1.0; share += 0.05) {
        const QColor colour = mixed(from, towards, share);
        if (contrastRatio(colour, against) >= ratio) return colour;
    }
    return towards;
}

}  // namespace

// The search begins 35% of the way from window to text, and its steps cover the rest: the second
// one lies at 35% + 5% of 65%, about 38%.
QColor controlOutline(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    // The faintest step towards the text that stands out from the window; 4.5:1 for the colour,
    // so the smoothed edge of a thin line still shows 3:1.
    return standingOut(mixed(window, palette.color(QPalette::WindowText), 0.35), palette.color(QPalette::WindowText), window, 4.5);
}

namespace {

// The chosen segment: the accent, lightened on a dark palette until it stands 3.5:1 from the
// unchosen segments' face (the accent alone gave 2.4:1 there).
QColor chosenSegmentFill(const QPalette& palette) {
    // On the light palette the unchosen face comes out white, and the accent stands about 4.0:1
    // from it, so the first step already passes and the accent stays unchanged.
    return standingOut(palette.color(QPalette::Highlight), Qt::white, palette.color(QPalette::Button).lighter(115), 3.5);
}

// Changes the look of check boxes, radio buttons, the focus ring and chosen segments, and leaves
// other drawing to Fusion. The colours come from the option's palette, so a widget with a palette
// of its own is drawn in that one.
class AppStyle final : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style it wraps.
    AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton) {
            // Fusion draws first, with its check mark or dot; the outline then covers just the
            // edge.
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            // Fusion's edge over it, in a colour that shows on every palette.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing, true);
            painter->setBrush(Qt::NoBrush);
            const bool enabled = option->state & State_Enabled;
            QColor outline = controlOutline(option->palette);
            if (!enabled) outline.setAlphaF(0.5);
            painter->setPen(QPen(outline, 1));
            // Half a pixel inwards puts the middle of the 1 pixel pen on pixel centres: the line
            // is sharp and stays inside the rectangle.
            const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
            if (element == PE_IndicatorRadioButton) {
                // The indicator's rectangle may not be square: a box of 15 by 13 gets a circle of
                // 13 around its centre, not an ellipse.
                const qreal side = std::min(box.width(), box.height());
                painter->drawEllipse(QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side));
            } else {
                painter->drawRoundedRect(box, 2, 2);
            }
            painter->restore();
            return;
        }
        if (element != PE_FrameFocusRect) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // Only after a key moved the focus, as Fusion does; a ring, never a fill.
        if (!(option->state & State_KeyboardFocusChange)) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(option->palette.color(QPalette::Highlight), 2));
        // The inset of 1 is half the pen's width, so the ring isn't clipped at the widget's edge.
        painter->drawRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), 3, 3);
        painter->restore();
    }

    // The chosen segment of a segmented control (push buttons marked "segment") is filled with
    // the accent: Fusion's sunken bevel differed from the others by 64 against 76 on the dark
    // palette and 225 against 248 on the light one.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const override {
        // The widget may be null, as styles can be asked to draw without one; the test for it has
        // to come first.
        const bool chosenSegment = widget && widget->property(kSegmentProperty).toBool() && (option->state & State_On);
        if (chosenSegment && element == CE_PushButtonBevel) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing, true);
            painter->setPen(Qt::NoPen);
            QColor fill = chosenSegmentFill(option->palette);
            if (!(option->state & State_Enabled)) fill.setAlphaF(0.5);
            painter->setBrush(fill);
            painter->drawRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), 3, 3);
            painter->restore();
            // Returns without calling Fusion, whose sunken bevel would cover the fill.
            return;
        }
        if (chosenSegment && element == CE_PushButtonLabel) {
            // The cast gives null for an option of another type; the label is then drawn the usual
            // way below.
            if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                // The option belongs to the caller and is const, so the text colour is changed in
                // a copy.
                QStyleOptionButton chosen(*button);
                const QColor fill = chosenSegmentFill(option->palette);
                // Takes white or black, whichever contrasts more with the fill. On the light
                // palette's accent white gives about 4.0 and black about 5.2, so the text is
                // black; a tie goes to white.
                chosen.palette.setColor(QPalette::ButtonText,
                                        contrastRatio(fill, Qt::white) >= contrastRatio(fill, Qt::black) ? QColor(Qt::white) : QColor(Qt::black));
                QProxyStyle::drawControl(element, &chosen, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

}  // namespace

// Setting a property doesn't repaint the button, so mark it before it is shown.
void markAsSegment(QWidget& button) { button.setProperty(kSegmentProperty, true); }

// Compares the window with its text instead of asking the desktop, so it holds for a palette set
// by the app as well. The light palette has lightness 236 against 30 and counts as light, as does
// a palette where both are equal.
bool isDarkAppearance() {
    const QPalette p = QGuiApplication::palette();
    return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
}

// The hues are fixed pairs for light and dark; the label, background and accent colours come from
// the palette. The result is valid for the current appearance: code that stores it should do so in
// a step of followAppearance.
QColor systemColor(SystemColor color) {
    const bool dark = isDarkAppearance();
    const QPalette p = QGuiApplication::palette();
    switch (color) {
        case SystemColor::red: return dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
        case SystemColor::green: return dark ? QColor(0x30, 0xD1, 0x58) : QColor(0x28, 0xA7, 0x45);
        case SystemColor::orange: return dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xF0, 0x8A, 0x00);
        case SystemColor::yellow: return dark ? QColor(0xFF, 0xD6, 0x0A) : QColor(0xD9, 0xA4, 0x00);
        case SystemColor::blue: return dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x7A, 0xFF);
        case SystemColor::purple: return dark ? QColor(0xBF, 0x5A, 0xF2) : QColor(0xAF, 0x52, 0xDE);
        case SystemColor::pink: return dark ? QColor(0xFF, 0x37, 0x5F) : QColor(0xFF, 0x2D, 0x55);
        case SystemColor::gray: return dark ? QColor(0x98, 0x98, 0x9D) : QColor(0x8E, 0x8E, 0x93);
        case SystemColor::label: return p.color(QPalette::WindowText);
        case SystemColor::secondaryLabel: {
            QColor c = p.color(QPalette::WindowText);
            // The weaker labels are the text colour made translucent, so they blend with any
            // background. Callers must carry the alpha along; a colour name without it would give
            // the full text colour.
            c.setAlphaF(0.6);
            return c;
        }
        case SystemColor::tertiaryLabel: {
            QColor c = p.color(QPalette::WindowText);
            c.setAlphaF(0.35);
            return c;
        }
        case SystemColor::separator: {
            QColor c = p.color(QPalette::WindowText);
            c.setAlphaF(0.12);
            return c;
        }
        case SystemColor::controlBackground: return p.color(QPalette::Base);
        case SystemColor::windowBackground: return p.color(QPalette::Window);
        case SystemColor::accent: return p.color(QPalette::Highlight);
    }
    return p.color(QPalette::WindowText);
}

namespace {

// Re-runs its widget's colour step on an appearance change. The palette the step sets on the
// widget itself sends a PaletteChange too; that one is not an appearance change.
class AppearanceFollower final : public QObject {
public:
    // Being a child of the widget, the follower is deleted with it, which lets the step hold a
    // plain reference to the widget.
    AppearanceFollower(QWidget& widget, std::function<void()> apply) : QObject(&widget), apply_(std::move(apply)) {
        widget.installEventFilter(this);
    }

    void replace(std::function<void()> apply) {
        apply_ = std::move(apply);
        run();
    }

    void run() {
        // A step that sets the palette brings a PaletteChange back to the filter below while it
        // still runs. Without this guard it would call itself again and again.
        if (applying_) return;
        applying_ = true;
        apply_();
        applying_ = false;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // StyleChange counts as well, since a new style or style sheet can reset the palette the
        // step had set. The event is passed on in any case.
        if (watched == parent() && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)) run();
        return false;
    }

private:
    std::function<void()> apply_;
    bool applying_ = false;
};

// A widget hears of a new application palette only when its own palette changes by it. A widget
// with a style sheet was given its whole palette when polished and hears nothing: its text and
// the sheet's palette() colours stayed those of the old appearance. After each change, once the
// windows took the new palette, such widgets are polished again and every colour step runs.
class AppearanceWatcher final : public QObject {
public:
    static AppearanceWatcher& shared() {
        // Created at the first call and owned by the application object, which must exist by then.
        static auto* watcher = new AppearanceWatcher;
        return *watcher;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A filter on the application object sees the events of all objects in the main thread,
        // hence the test for the receiver. While a refresh is waiting, further palette changes
        // join it.
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !pending_) {
            pending_ = true;
            // Queued, so that it runs after the current event was handled; called directly, it
            // would still find the old palette in the windows.
            QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    AppearanceWatcher() : QObject(qApp) { qApp->installEventFilter(this); }

    void refresh() {
        // Cleared before the work, so a palette change that arrives during the refresh queues
        // another one.
        pending_ = false;
        for (auto* widget : QApplication::allWidgets()) {
            // Setting the same sheet again makes Qt polish the widget anew. This whole pass comes
            // before the colour steps, because polishing may replace a palette that a step has
            // set.
            if (!widget->styleSheet().isEmpty()) widget->setStyleSheet(widget->styleSheet());
        }
        for (auto* widget : QApplication::allWidgets()) {
            for (auto* child : widget->children()) {
                // The follower has no Q_OBJECT macro, so qobject_cast can't be used for it;
                // dynamic_cast finds it among the other children.
                if (auto* follower = dynamic_cast<AppearanceFollower*>(child)) follower->run();
            }
        }
    }

    bool pending_ = false;
};

}  // namespace

QStyle* createAppStyle() {
    // Started together with the style, so widgets with a style sheet are refreshed even where no
    // colour step was ever registered.
    AppearanceWatcher::shared();
    return new AppStyle;
}

// A named step exists once per widget: calling setTextColor twice leaves three followers, not six.
// With an empty name another follower is added at each call, and the earlier ones keep running.
void followAppearance(QWidget& widget, std::function<void()> apply, const QString& step) {
    if (!step.isEmpty()) {
        // A step set again (a label given another colour) replaces the one it set before.
        for (auto* child : widget.children()) {
            auto* follower = dynamic_cast<AppearanceFollower*>(child);
            if (follower && follower->objectName() == step) {
                follower->replace(std::move(apply));
                return;
            }
        }
    }
    AppearanceWatcher::shared();
    auto* follower = new AppearanceFollower(widget, std::move(apply));
    follower->setObjectName(step);
    // Runs at once, so the widget has its colours before any change of appearance.
    follower->run();
}

// Each role has a step name of its own, so setting one role leaves the others' steps in place. A
// given alpha replaces the colour's own: secondaryLabel with 0.3 has alpha 0.3, not 0.6 times
// that.
void setPaletteColor(QWidget& widget, QPalette::ColorRole role, SystemColor color, std::optional<float> alpha) {
    followAppearance(
        widget,
        [&widget, role, color, alpha] {
            // Starts from the widget's present palette and changes one role, so the steps for
            // several roles add up.
            QPalette p = widget.palette();
            QColor c = systemColor(color);
            if (alpha) c.setAlphaF(*alpha);
            p.setColor(role, c);
            widget.setPalette(p);
        },
        QStringLiteral("palette %1").arg(int(role)));
}

void setTextColor(QWidget& widget, SystemColor color) {
    // Widgets take their text colour from different roles: a label from WindowText, an entry field
    // from Text, a button from ButtonText.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) setPaletteColor(widget, role, color);
}

// The two traffic colours are the same in light and dark, so they need no step to follow the
// appearance.
QColor trafficSentColor() { return QColor::fromRgbF(0.93f, 0.38f, 0.86f); }
QColor trafficReceivedColor() { return QColor::fromRgbF(0.20f, 0.56f, 1.00f); }

QColor mapColor(MapColor color) {
    const bool dark = isDarkAppearance();
    switch (color) {
        case MapColor::sea: return dark ? QColor(0x1B, 0x24, 0x30) : QColor(0xC9, 0xDD, 0xEE);
        case MapColor::land: return dark ? QColor(0x3A, 0x40, 0x48) : QColor(0xF1, 0xEE, 0xE6);
        case MapColor::border: return dark ? QColor(0x52, 0x5A, 0x64) : QColor(0xC4, 0xBE, 0xB2);
        // One grey for both appearances, unlike the pairs above.
        case MapColor::slate: return QColor(158, 169, 179);
    }
    // A value without a case gives an invalid colour, which isValid() can tell.
    return {};
}

}  // namespace brenvik::views
