/*
 * Builds the small widgets and pages the rule screens are put together from. The free functions
 * return widgets without a parent, so the caller owns them until a layout or window takes them;
 * the page and bar builders take over the controls handed to them in the same way. The switch and
 * the bar look their colours up while painting, and the filled button rebuilds its style sheet
 * through followAppearance. importMenuButton starts from filledButton when a filled face is
 * wanted, and emptyStatePage makes its texts with secondaryText.
 */
#include "views/rules/rule_screen_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QFocusEvent>
#include <QPainterPath>
#include <QVBoxLayout>

#include "views/common/symbol_icons.h"
#include "views/common/text_styles.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace {

// sizeHint and paintEvent both use the track's size; if they disagreed, the label would be cut off
// or run under the track.
constexpr int kTrackWidth = 32;
constexpr int kTrackHeight = 18;

// Paints its own background first and the line over it. The colours are asked for on each paint,
// so none is stored that could go stale.
class HairlineBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), systemColor(SystemColor::windowBackground));
        QColor line = systemColor(SystemColor::gray);
        line.setAlphaF(0.2);
        p.fillRect(QRect(0, 0, width(), 1), line);
    }
};

}  // namespace

// Being checkable lets the base class flip the state on a click or Space. StrongFocus accepts
// focus from a click as well as from Tab, which is why the reason for the focus is remembered for
// the ring.
SwitchButton::SwitchButton(const QString& label, const QFont& font, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setFont(font);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(label);
}

QSize SwitchButton::sizeHint() const {
    const QFontMetrics fm(font());
    // The 12 covers a gap of 10 before the track and 2 after it. The extra 4 in height leaves 2
    // above and below the track for the focus ring: a font 15 high gives max(15, 18) + 4 = 22, and
    // the track starts at (22 - 18) / 2 = 2.
    return QSize(fm.horizontalAdvance(text()) + 12 + kTrackWidth, std::max(fm.height(), kTrackHeight) + 4);
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics fm(font());
    p.drawText(QRect(0, 0, width() - kTrackWidth - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    const QRect track(width() - kTrackWidth - 2, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? systemColor(SystemColor::accent) : systemColor(SystemColor::tertiaryLabel));
    p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
    const int knob = kTrackHeight - 4;
    p.setBrush(Qt::white);
    // QRect::right() is left + width - 1, hence the extra 1 when checked. In a widget 144 wide the
    // track spans 110 to 141 and the knob is 14 wide: it starts at 112 when off and at 126 when
    // on, 2 from the edge either way.
    p.drawEllipse(QRect(isChecked() ? track.right() - knob - 1 : track.left() + 2, track.top() + 2, knob, knob));
    // keyboardFocus_ keeps its value after focus has left, so hasFocus() has to be asked too.
    if (hasFocus() && keyboardFocus_) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(systemColor(SystemColor::accent), 1.5));
        p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), kTrackHeight / 2.0 + 2, kTrackHeight / 2.0 + 2);
    }
}

void SwitchButton::focusInEvent(QFocusEvent* event) {
    // The ring marks focus reached from the keyboard, not the window's first focus.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                     event->reason() == Qt::ShortcutFocusReason;
    // The base class schedules the repaint that shows or drops the ring.
    QAbstractButton::focusInEvent(event);
}

QToolButton* filledButton(const QString& symbol, const QString& text, bool primary) {
    auto* button = new QToolButton;
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIcon(primary ? symbolIcon(symbol, QColor(Qt::white)) : symbolIcon(symbol, SystemColor::label));
    button->setIconSize(QSize(14, 14));
    button->setCursor(Qt::PointingHandCursor);
    // The style sheet holds resolved colour values, so it is made in a callback that can run again
    // when the appearance changes. The button's own pointer is captured, not owned.
    followAppearance(*button, [button, primary] {
        const QColor fg = primary ? QColor(Qt::white) : systemColor(SystemColor::label);
        QColor bg = primary ? systemColor(SystemColor::accent) : systemColor(SystemColor::gray);
        if (!primary) bg.setAlphaF(0.2);
        // HexArgb keeps the alpha: grey at 0.2 is written with 33 (51 of 255) in front, where the
        // plain form would come out opaque. The indicator rule hides the arrow Qt draws once the
        // button has a menu.
        button->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 10px 16px; }"
                                             "QToolButton::menu-indicator { image: none; width: 0; }")
                                  .arg(bg.name(QColor::HexArgb), fg.name(QColor::HexArgb)));
    });
    return button;
}

QToolButton* importMenuButton(const QString& tooltip, bool filled, const std::vector<std::pair<QString, std::function<void()>>>& items) {
    QToolButton* button = filled ? filledButton(QStringLiteral("square.and.arrow.down"), QStringLiteral("Import"), false) : new QToolButton;
    if (!filled) {
        button->setText(QStringLiteral("Import"));
        button->setIcon(symbolIcon(QStringLiteral("square.and.arrow.down")));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    }
    button->setObjectName(QStringLiteral("importMenu"));
    button->setToolTip(tooltip);
    button->setPopupMode(QToolButton::InstantPopup);
    // setMenu does not take ownership, so the menu is made a child of the button and goes with it.
    auto* menu = new QMenu(button);
    for (const auto& [title, action] : items) {
        // An empty title stands for a separator, and its action is ignored.
        if (title.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        menu->addAction(title, button, action);
    }
    button->setMenu(menu);
    return button;
}

QToolButton* symbolButton(const QString& symbol, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setIcon(symbolIcon(symbol));
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(24, 22);
    button->setToolTip(tooltip);
    // With no text on the button, the tooltip is also what a screen reader announces.
    button->setAccessibleName(tooltip);
    return button;
}

QLabel* secondaryText(const QString& text, bool wrap) {
    auto* label = new QLabel(text);
    // Plain text keeps Qt from reading angle brackets in the text as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setFont(textFont(TextStyle::callout));
    setPaletteColor(*label, QPalette::WindowText, SystemColor::gray);
    return label;
}

QWidget* emptyStatePage(const QString& symbol, const QString& title, const std::vector<QString>& texts,
                        const std::vector<QWidget*>& controls) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(16);
    layout->addStretch(1);
    auto* icon = new QLabel;
    setSymbolPixmap(*icon, symbol, 60, SystemColor::gray);
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(8);
    auto* titleLabel = new QLabel(title);
    titleLabel->setFont(textFont(TextStyle::title, QFont::DemiBold));
    titleLabel->setAlignment(Qt::AlignCenter);
    textColumn->addWidget(titleLabel);
    for (const auto& text : texts) {
        auto* label = secondaryText(text);
        label->setAlignment(Qt::AlignCenter);
        label->setContentsMargins(40, 0, 40, 0);
        textColumn->addWidget(label);
    }
    layout->addLayout(textColumn);
    auto* controlColumn = new QVBoxLayout;
    controlColumn->setSpacing(12);
    // The top margin adds to the page's spacing, so the controls stand 16 + 8 = 24 below the
    // texts.
    controlColumn->setContentsMargins(0, 8, 0, 0);
    for (auto* control : controls) controlColumn->addWidget(control, 0, Qt::AlignHCenter);
    layout->addLayout(controlColumn);
    layout->addStretch(1);
    return page;
}

QWidget* bottomBar(const std::vector<QWidget*>& leading, const std::vector<QWidget*>& trailing) {
    auto* bar = new HairlineBar;
    bar->setObjectName(QStringLiteral("bottomBar"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);
    for (auto* w : leading) layout->addWidget(w);
    layout->addStretch();
    for (auto* w : trailing) layout->addWidget(w);
    return bar;
}

}  // namespace brenvik::views
