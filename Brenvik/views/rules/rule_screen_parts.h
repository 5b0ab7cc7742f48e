#pragma once
// Pieces the rule screens share: the empty-state page, the filled buttons of empty states,
// the bar under a list, the switch, and the import menu button.

#include <QAbstractButton>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace brenvik::views {

// A switch: a rounded track with a knob, and its label.
class SwitchButton : public QAbstractButton {
    Q_OBJECT

public:
    SwitchButton(const QString& label, const QFont& font, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    bool keyboardFocus_ = false;
};

// Symbol and text on a filled rounded rectangle: the accent colour (primary) or grey at 20 %.
QToolButton* filledButton(const QString& symbol, const QString& text, bool primary);

// A button whose face is the symbol and the text and which opens its menu on a click.
QToolButton* importMenuButton(const QString& tooltip, bool filled,
                              const std::vector<std::pair<QString, std::function<void()>>>& items);

// A small borderless button showing one symbol in a 16 x 16 frame.
QToolButton* symbolButton(const QString& symbol, const QString& tooltip);

// Title, explanation and a column of controls, centred with space above and below.
QWidget* emptyStatePage(const QString& symbol, const QString& title, const std::vector<QString>& texts,
                        const std::vector<QWidget*>& controls);

// The bar under a list: buttons on the leading side, more on the trailing side, a hairline on top.
QWidget* bottomBar(const std::vector<QWidget*>& leading, const std::vector<QWidget*>& trailing);

QLabel* secondaryText(const QString& text, bool wrap = true);

}  // namespace brenvik::views
