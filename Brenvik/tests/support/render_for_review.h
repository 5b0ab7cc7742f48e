#pragma once
// Render tests build a window, sheet or popover from fixture models, check it through the
// widget tree, and grab it to a PNG when BRENVIK_SCREENSHOTS=<folder> is set, for a person to
// look at (never compared pixel by pixel).

#include <QString>

#include <functional>

class QWidget;

namespace brenvik::testing {

enum class Appearance { light, dark };

// Installs the light or dark palette of the app (views/common/theme) on the application.
void setAppearance(Appearance appearance);

// Lays out and shows the widget offscreen, then grabs it to <folder>/<name>.png when
// BRENVIK_SCREENSHOTS is set. Returns the path written, or an empty string.
QString renderForReview(QWidget& widget, const QString& name);

// Builds the widget once in each appearance and grabs both (<name>-light.png, <name>-dark.png);
// `check` runs on each build (assert texts and states there). Each build also fails the test
// when a visible control says nothing to a screen reader: a button showing a symbol alone
// without a name, a field with neither a name nor a description.
void renderInBothAppearances(const QString& name, const std::function<QWidget*()>& make,
                             const std::function<void(QWidget&)>& check = {});

}  // namespace brenvik::testing
