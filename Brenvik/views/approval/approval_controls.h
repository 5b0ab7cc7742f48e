#pragma once
// The small controls the approval window shares: the "Allowed" / "Blocked" chip, the split
// button that decides one app or, from its menu, every waiting app, and the line that recalls
// the keyboard shortcuts.

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

#include "approval/interactive_connection_alerts.h"

class QLabel;
class QPainter;
class QPushButton;
class QToolButton;

namespace brenvik::views {

using Action = cg::InteractiveConnectionDecisionAction;

// The decision colours of the split buttons.
QColor blockTint();
QColor allowTint();

// The chip's size in the given font, and the chip drawn into rect (its left edge at rect.left).
QSize ruleChipSize(const QFont& font, Action action);
void paintRuleChip(QPainter& painter, const QRect& rect, Action action, const QFont& font);

class RuleChip : public QWidget {
    Q_OBJECT
public:
    explicit RuleChip(Action action, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    Action action() const { return action_; }
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Action action_;
};

// A coloured button whose main part decides one app and whose chevron opens a menu with one
// entry deciding every waiting app.
class DecisionComboButton : public QWidget {
    Q_OBJECT
public:
    DecisionComboButton(const QString& title, const QString& symbol, const QColor& tint, const QString& menuTitle,
                        std::function<void()> primaryAction, std::function<void()> menuAction, QWidget* parent = nullptr);
    QPushButton* primaryButton() const { return primary_; }
    QToolButton* menuButton() const { return chevron_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
    QPushButton* primary_;
    QToolButton* chevron_;
};

// The four shortcut hints, on one line when they fit, else on two.
class ShortcutHints : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutHints(QWidget* parent = nullptr);
    bool isOnOneLine() const { return oneLine_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int oneLineWidth() const;
    bool oneLine_ = true;
};

}  // namespace brenvik::views
