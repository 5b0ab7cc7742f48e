#pragma once
// Render tests build a window, sheet or popover from fixture models, check it through the
// widget tree, and grab it to a PNG when BRENVIK_SCREENSHOTS=<folder> is set, for a person to
// look at (never compared pixel by pixel).

#include <QRectF>
#include <QString>

#include <functional>
#include <vector>

class QWidget;

namespace brenvik::testing {

enum class Appearance { light, dark };

// Installs the light or dark palette of the app (views/common/theme) on the application.
void setAppearance(Appearance appearance);

// Lays out and shows the widget offscreen, then grabs it to <folder>/<name>.png when
// BRENVIK_SCREENSHOTS is set. Returns the path written, or an empty string.
QString renderForReview(QWidget& widget, const QString& name);

// The application font of a build: the tests' default, or the larger one many desktops set
// (11-12 pt), which screens must survive as well.
enum class FontSize { standard, large };

// A text as a widget paints it itself (a list paints its rows through its delegate on its
// viewport), with the box it covers in the widget's coordinates.
struct PaintedText {
    QString text;
    QRectF box;
};
// The texts `widget` paints, without those of its children.
std::vector<PaintedText> paintedTexts(QWidget& widget);

// Fails the test for every visible text of `root` that its widget cuts: a label or button
// narrower or lower than its text, a wrapped label lower than its lines, a widget squeezed
// below its least height, a text pushed out of its parent, or a text that one of our own widgets
// or a list's item delegate paints elided or past its edge (a row's edge, in a list). A widget
// whose text is meant to end in an ellipsis says so with views::allowTruncation.
void expectTextsFit(QWidget& root, const QString& name);

// Builds the widget once in each appearance and at each font size and grabs every build
// (<name>-light.png, <name>-dark.png, <name>-light-large.png, <name>-dark-large.png); `check`
// runs on each build (assert texts and states there). Each build also fails the test when a
// visible control says nothing to a screen reader (a button showing a symbol alone without a
// name, a field with neither a name nor a description) and when a text does not fit
// (expectTextsFit).
void renderInBothAppearances(const QString& name, const std::function<QWidget*()>& make,
                             const std::function<void(QWidget&)>& check = {});

// Builds the widget in the light appearance, switches the application to the dark one and
// fails the test for every colour it shows that differs from a build made in dark (a label's
// text colour, a symbol's ink, a style sheet, the rows a list's delegate paints), then the same
// back to light. Grabs the switched widget (<name>-light-to-dark.png, <name>-dark-to-light.png).
void expectFollowsAppearanceChange(const QString& name, const std::function<QWidget*()>& make);

}  // namespace brenvik::testing
