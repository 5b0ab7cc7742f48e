/*
 * Builds the small text, line and symbol widgets of the settings screens, with each font derived
 * from the application font so that sizes follow it. caption and checkboxWithCaption rest on
 * label, which rests on font.
 */
#include "views/settings/settings_widgets.h"

#include <QApplication>
#include <QFrame>
#include <QVBoxLayout>

#include "views/common/symbol_icons.h"

namespace brenvik::views::settings_ui {

// A text style is a factor on the application font's point size: at 10 pt, title gives 21 pt and
// caption 8.5 pt.
QFont font(TextStyle style, QFont::Weight weight) {
    QFont f = QApplication::font();
    double factor = 1.0;
    switch (style) {
        case TextStyle::title: factor = 2.1; break;
        case TextStyle::title2: factor = 1.65; break;
        case TextStyle::title3: factor = 1.45; break;
        case TextStyle::headline:
            // A headline differs by weight, not by size. Only the default Normal is raised to
            // DemiBold; another weight the caller names, such as Medium, is kept.
            if (weight == QFont::Normal) weight = QFont::DemiBold;
            break;
        case TextStyle::body: factor = 1.0; break;
        case TextStyle::callout: factor = 0.95; break;
        case TextStyle::subheadline: factor = 0.92; break;
        case TextStyle::caption: factor = 0.85; break;
        case TextStyle::caption2: factor = 0.8; break;
    }
    f.setPointSizeF(f.pointSizeF() * factor);
    f.setWeight(weight);
    return f;
}

QLabel* label(const QString& text, TextStyle style, QFont::Weight weight, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(style, weight));
    return l;
}

// Not a recursion: the dereferenced widget selects the overload that takes a reference.
void setTextColor(QWidget* widget, SystemColor color) { setTextColor(*widget, color); }

QLabel* caption(const QString& text, QWidget* parent) {
    auto* l = label(text, TextStyle::caption, QFont::Normal, parent);
    l->setWordWrap(true);
    setTextColor(l, SystemColor::secondaryLabel);
    return l;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setPaletteColor(*line, QPalette::WindowText, SystemColor::separator);
    return line;
}

QLabel* symbol(const QString& name, int pixelSize, SystemColor color, QWidget* parent) {
    auto* l = new QLabel(parent);
    setSymbolPixmap(*l, name, pixelSize, color);
    l->setFixedSize(pixelSize, pixelSize);
    return l;
}

CheckboxWithCaption checkboxWithCaption(const QString& title, const QString& text, int spacing, QWidget* parent) {
    CheckboxWithCaption row;
    // The checkbox and the caption are children of this widget, so a caller adds only row.widget
    // to its layout.
    row.widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(row.widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    row.checkbox = new QCheckBox(title, row.widget);
    layout->addWidget(row.checkbox);
    row.caption = caption(text, row.widget);
    // Under the checkbox's text, not under its box.
    row.caption->setContentsMargins(22, 0, 0, 0);
    layout->addWidget(row.caption);
    return row;
}

}  // namespace brenvik::views::settings_ui
