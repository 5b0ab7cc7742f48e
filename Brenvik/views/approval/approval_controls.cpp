/*
 * Draws the controls with which the approval views show and take a decision: a coloured pill
 * naming a rule's action, a two-part button and a set of keyboard hints. The pill's size and its
 * painting draw on the same helpers, and RuleChip is a thin widget over them, so code that has
 * only a painter gets the same picture. The button keeps no decision of its own and just runs the
 * two callbacks it was given. The hints switch between one line and two on resize, and painting
 * follows that flag. Measuring and painting repeat the same gaps, so they have to change together.
 */
#include "views/approval/approval_controls.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>

#include "viewmodels/approval_list.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace list = viewmodels::approval_list;

QColor blockTint() { return QColor::fromRgbF(0.75f, 0.16f, 0.13f); }
QColor allowTint() { return QColor::fromRgbF(0.09f, 0.46f, 0.20f); }

namespace {

QString chipText(Action action) { return action == Action::block ? QStringLiteral("Blocked") : QStringLiteral("Allowed"); }
QString chipSymbol(Action action) { return action == Action::block ? QStringLiteral("hand.raised.fill") : QStringLiteral("checkmark.shield.fill"); }
QColor chipColor(Action action) { return systemColor(action == Action::block ? SystemColor::red : SystemColor::green); }

// Expects the unscaled font, in points: pointSizeF() is -1 for a font set in pixels, and a chip
// font passed in again would shrink to 0.85 * 0.85, about 0.72 of the base.
QFont chipFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

QSize ruleChipSize(const QFont& font, Action action) {
    const QFontMetrics metrics(chipFont(font));
    const int icon = metrics.height();
    // Padding 7, a square icon as high as the text, gap 4, text, padding 7. With a text height of
    // 14 and a width of 40 that gives 72 by 20 pixels.
    return {7 + icon + 4 + metrics.horizontalAdvance(chipText(action)) + 7, metrics.height() + 6};
}

void paintRuleChip(QPainter& painter, const QRect& rect, Action action, const QFont& font) {
    const QFont f = chipFont(font);
    const QFontMetrics metrics(f);
    const QSize size = ruleChipSize(font, action);
    const QRect chip(rect.left(), rect.center().y() - size.height() / 2, size.width(), size.height());
    QColor fill = chipColor(action);
    fill.setAlphaF(0.12);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(chip, chip.height() / 2.0, chip.height() / 2.0);
    const int icon = metrics.height();
    const QRect iconRect(chip.left() + 7, chip.center().y() - icon / 2, icon, icon);
    symbolIcon(chipSymbol(action), chipColor(action)).paint(&painter, iconRect);
    painter.setFont(f);
    painter.setPen(chipColor(action));
    // QRect::right() is the last column inside the icon, so 5 more makes the gap of 4 that
    // ruleChipSize() counts: an icon in columns 7 to 20 puts the text at 25.
    painter.drawText(QRect(iconRect.right() + 5, chip.top(), chip.right() - iconRect.right() - 5, chip.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, chipText(action));
    painter.restore();
}

RuleChip::RuleChip(Action action, QWidget* parent) : QWidget(parent), action_(action) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(chipText(action));
}

QSize RuleChip::sizeHint() const { return ruleChipSize(font(), action_); }
QString RuleChip::text() const { return chipText(action_); }

void RuleChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintRuleChip(painter, rect(), action_, font());
}

DecisionComboButton::DecisionComboButton(const QString& title, const QString& symbol, const QColor& tint, const QString& menuTitle,
                                         std::function<void()> primaryAction, std::function<void()> menuAction, QWidget* parent)
    : QWidget(parent), tint_(tint) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The buttons are transparent so that the tint painted by the parent shows through as one
    // shape; the menu indicator is hidden because the chevron icon stands in for it.
    const QString style = QStringLiteral(
        "QPushButton, QToolButton { color: white; background: transparent; border: none; }"
        "QPushButton:pressed, QToolButton:pressed { background: rgba(0,0,0,40); }"
        "QPushButton:focus, QToolButton:focus { background: rgba(255,255,255,40); }"
        "QToolButton::menu-indicator { image: none; width: 0; }");
    primary_ = new QPushButton(symbolIcon(symbol, Qt::white), title, this);
    primary_->setIconSize(QSize(18, 18));
    primary_->setStyleSheet(style + QStringLiteral("QPushButton { padding: 0 13px 0 11px; }"));
    primary_->setFixedHeight(32);
    primary_->setCursor(Qt::PointingHandCursor);
    // The callback is stored by copy and called unchecked; an empty std::function would throw
    // std::bad_function_call on the click.
    connect(primary_, &QPushButton::clicked, this, [primaryAction] { primaryAction(); });
    layout->addWidget(primary_);

    auto* separator = new QWidget(this);
    separator->setFixedSize(1, 18);
    separator->setStyleSheet(QStringLiteral("background: rgba(255,255,255,71);"));
    layout->addWidget(separator, 0, Qt::AlignVCenter);

    chevron_ = new QToolButton(this);
    chevron_->setIcon(symbolIcon(QStringLiteral("chevron.down"), Qt::white));
    chevron_->setIconSize(QSize(12, 12));
    chevron_->setFixedSize(32, 32);
    chevron_->setStyleSheet(style);
    chevron_->setPopupMode(QToolButton::InstantPopup);
    chevron_->setAccessibleName(menuTitle);
    chevron_->setToolTip(menuTitle);
    // QToolButton::setMenu() doesn't take ownership, so the menu gets the chevron as its parent to
    // be deleted with it.
    auto* menu = new QMenu(chevron_);
    menu->addAction(menuTitle, this, [menuAction] { menuAction(); });
    chevron_->setMenu(menu);
    layout->addWidget(chevron_);
}

void DecisionComboButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint_);
    painter.drawRoundedRect(rect(), 9, 9);
}

namespace {
QFont hintFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.8);
    return font;
}
}  // namespace

ShortcutHints::ShortcutHints(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

int ShortcutHints::oneLineWidth() const {
    const QFontMetrics m(hintFont(font()));
    // Gaps of 14 within each pair and 24 between the pairs. With four hints 50 wide the line needs
    // 4 * 50 + 14 + 24 + 14 = 252.
    return m.horizontalAdvance(list::shortcutHint(true, false)) + 14 + m.horizontalAdvance(list::shortcutHint(true, true)) + 12 + 12 +
           m.horizontalAdvance(list::shortcutHint(false, false)) + 14 + m.horizontalAdvance(list::shortcutHint(false, true));
}

QSize ShortcutHints::sizeHint() const {
    const QFontMetrics m(hintFont(font()));
    return {oneLineWidth(), m.height() + 4};
}

QSize ShortcutHints::minimumSizeHint() const {
    const QFontMetrics m(hintFont(font()));
    const int left = std::max(m.horizontalAdvance(list::shortcutHint(true, false)), m.horizontalAdvance(list::shortcutHint(true, true)));
    const int right = std::max(m.horizontalAdvance(list::shortcutHint(false, false)), m.horizontalAdvance(list::shortcutHint(false, true)));
    return {left + 12 + right, 2 * m.height() + 3 + 4};
}

int ShortcutHints::heightForWidth(int width) const {
    const QFontMetrics m(hintFont(font()));
    // Uses the same limit as resizeEvent(). With a text height of 12 and a one-line width of 252,
    // a width of 252 gives 16 and 251 gives 2 * 12 + 3 + 4 = 31.
    return width >= oneLineWidth() ? m.height() + 4 : 2 * m.height() + 3 + 4;
}

void ShortcutHints::resizeEvent(QResizeEvent* event) {
    const bool fits = event->size().width() >= oneLineWidth();
    // The layout is told only when the arrangement flips, as that alone changes the height needed;
    // otherwise each step of a resize would ask for a new layout pass.
    if (fits != oneLine_) {
        oneLine_ = fits;
        updateGeometry();
    }
    QWidget::resizeEvent(event);
}

void ShortcutHints::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFont f = hintFont(font());
    painter.setFont(f);
    painter.setPen(systemColor(SystemColor::secondaryLabel));
    const QFontMetrics m(f);
    const QRect area = rect().adjusted(0, 4, 0, 0);
    auto line = [&](int top, const QStringList& left, const QStringList& right) {
        int x = area.left();
        for (const auto& text : left) {
            painter.drawText(QPoint(x, top + m.ascent()), text);
            x += m.horizontalAdvance(text) + 14;
        }
        int rightWidth = 0;
        for (const auto& text : right) rightWidth += m.horizontalAdvance(text) + 14;
        // The loop adds a gap after the last hint too; taking it off lets the group end at the
        // right edge. Two hints 50 wide: 64 + 64 - 14 = 114.
        rightWidth -= 14;
        x = area.right() - rightWidth;
        for (const auto& text : right) {
            painter.drawText(QPoint(x, top + m.ascent()), text);
            x += m.horizontalAdvance(text) + 14;
        }
    };
    if (oneLine_) {
        line(area.top(), {list::shortcutHint(true, false), list::shortcutHint(true, true)},
             {list::shortcutHint(false, false), list::shortcutHint(false, true)});
    } else {
        line(area.top(), {list::shortcutHint(true, false)}, {list::shortcutHint(false, false)});
        line(area.top() + m.height() + 3, {list::shortcutHint(true, true)}, {list::shortcutHint(false, true)});
    }
}

}  // namespace brenvik::views
