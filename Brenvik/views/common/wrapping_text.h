#pragma once
// Selectable plain text that wraps at word boundaries and, where one word is longer than the
// line (an address, a path), anywhere inside it; its height follows its width, so a layout
// gives it exactly the lines it needs. QLabel wraps at word boundaries only and cuts such words.

#include <QTextEdit>

namespace brenvik::views {

class WrappingText : public QTextEdit {
    Q_OBJECT

public:
    explicit WrappingText(const QString& text, QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
};

}  // namespace brenvik::views
