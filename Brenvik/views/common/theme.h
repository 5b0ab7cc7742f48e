#pragma once
// The app's look: Fusion with a light or dark palette, and the one table of the named system
// colours the screens use ("system red", "secondary label", ...), each resolved for the
// palette in use.

#include <QColor>
#include <QPalette>
#include <QString>

#include <functional>
#include <optional>

class QStyle;
class QWidget;

namespace brenvik::views {

// Fusion, with a focus ring that shows where the keyboard is: Fusion's own is a faint wash of
// the highlight colour, invisible on the light palette and in the dark one much like a
// selected tab. The caller owns the style (QApplication::setStyle takes it).
QStyle* createAppStyle();
// Marks a checkable push button as a segment of a segmented control: the style fills the chosen
// one with the accent colour.
void markAsSegment(QWidget& button);

QPalette lightPalette();
QPalette darkPalette();
// True when the application palette is the dark one (window colour darker than its text).
bool isDarkAppearance();

// The contrast of two colours as the accessibility guidelines measure it (1 to 21), over an
// opaque colour when one is translucent.
double contrastRatio(const QColor& a, const QColor& b);
// The outline of an unchecked check box or radio button, and of a control that marks its state
// by its edge alone: between the window and its text, at least 3:1 against the window (Fusion's
// own, the window colour darkened, all but vanished on a dark palette: 1.1:1).
QColor controlOutline(const QPalette& palette);

enum class SystemColor {
    red,
    green,
    orange,
    yellow,
    blue,
    purple,
    pink,
    gray,
    label,
    secondaryLabel,
    tertiaryLabel,
    separator,
    controlBackground,
    windowBackground,
    accent,
};

// The colour for the current appearance.
QColor systemColor(SystemColor color);

// The traffic charts' palette: sent (bytes out) and received (bytes in).
QColor trafficSentColor();
QColor trafficReceivedColor();

// The world map: sea, land, borders, and the slate of its markers.
enum class MapColor { sea, land, border, slate };
QColor mapColor(MapColor color);

// Runs `apply` now and again whenever the appearance changes while `widget` lives (the desktop
// switched between light and dark, or the style changed): whatever a widget takes from the
// palette once (a label's colour, a tinted pixmap, a style sheet) is taken again from the new one.
// A named `step` given again replaces the earlier one of that name.
void followAppearance(QWidget& widget, std::function<void()> apply, const QString& step = {});
// The widget's text drawn in `color` (WindowText, Text and ButtonText), following the appearance.
void setTextColor(QWidget& widget, SystemColor color);
// The widget's `role` in `color` (at `alpha` when given), following the appearance.
void setPaletteColor(QWidget& widget, QPalette::ColorRole role, SystemColor color, std::optional<float> alpha = std::nullopt);

}  // namespace brenvik::views
