/*
 * Makes a read-only QTextEdit behave like a label that asks its layout for height by width.
 * heightForWidth() measures the text in a document of its own, sizeHint() builds on it, and a
 * resize or a new font calls updateGeometry() so that the layout asks again.
 */
#include "views/common/wrapping_text.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextDocument>

#include <cmath>

namespace brenvik::views {

WrappingText::WrappingText(const QString& text, QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setPlainText(text);
    setFrameShape(QFrame::NoFrame);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
    // Must equal the margin in heightForWidth(), or the measured height is off.
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    // The width hint is ignored, so long text never widens the layout.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingText::heightForWidth(int width) const {
    // A scratch document leaves the widget's live layout untouched while other widths are tried.
    QTextDocument measure;
    measure.setDocumentMargin(0);
    measure.setDefaultFont(font());
    QTextOption option = measure.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    measure.setDefaultTextOption(option);
    measure.setPlainText(toPlainText());
    measure.setTextWidth(std::max(1, width));
    // Rounded up, as 31.2 cut to 31 would clip the last line.
    return static_cast<int>(std::ceil(measure.size().height()));
}

QSize WrappingText::sizeHint() const {
    const int w = width() > 0 ? width() : 240;
    return {w, heightForWidth(w)};
}

QSize WrappingText::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void WrappingText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // A new width may need another number of lines.
    if (heightForWidth(width()) != height()) updateGeometry();
    verticalScrollBar()->setValue(0);
}

void WrappingText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) updateGeometry();
}

}  // namespace brenvik::views
