#pragma once
// Small pieces the settings, About, setup and transfer screens share: text styles relative to
// the application font, plain-text labels, and a row of a checkbox with a wrapping caption.

#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QString>

#include "views/common/theme.h"

class QBoxLayout;
class QFrame;

namespace brenvik::views::settings_ui {

enum class TextStyle { title, title2, title3, headline, body, callout, subheadline, caption, caption2 };

QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
// A plain-text label (nothing in it is read as markup).
QLabel* label(const QString& text, TextStyle style = TextStyle::body, QFont::Weight weight = QFont::Normal,
              QWidget* parent = nullptr);
// A wrapping caption in the secondary colour.
QLabel* caption(const QString& text, QWidget* parent = nullptr);
void setTextColor(QWidget* widget, SystemColor color);
QFrame* divider(QWidget* parent = nullptr);
// A label showing a symbol at `pixelSize` in `color`.
QLabel* symbol(const QString& name, int pixelSize, SystemColor color, QWidget* parent = nullptr);

// A checkbox above (indented under) its explanation.
struct CheckboxWithCaption {
    QWidget* widget = nullptr;
    QCheckBox* checkbox = nullptr;
    QLabel* caption = nullptr;
};
CheckboxWithCaption checkboxWithCaption(const QString& title, const QString& caption, int spacing,
                                        QWidget* parent = nullptr);

}  // namespace brenvik::views::settings_ui
