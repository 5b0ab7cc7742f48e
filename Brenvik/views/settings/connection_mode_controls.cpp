#include "views/settings/connection_mode_controls.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "views/settings/settings_widgets.h"

namespace brenvik::views {

using Model = viewmodels::ConnectionModeSettingsModel;
using Mode = cg::ConnectionHandlingMode;
using namespace settings_ui;

namespace {

std::size_t indexOf(Mode mode) { return static_cast<std::size_t>(mode); }

// A checkbox beside a title and a wrapping caption; only the box toggles.
QWidget* exemptionRow(const QString& title, QCheckBox*& box, QLabel*& captionLabel, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    box = new QCheckBox(row);
    box->setAccessibleName(title);
    h->addWidget(box, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(label(title, TextStyle::body));
    captionLabel = caption(QString(), row);
    column->addWidget(captionLabel);
    h->addLayout(column, 1);
    return row;
}

// Keeps the popup under its capsule and on the capsule's screen as the popup takes its size
// (when shown, and as the exemptions come and go with the mode). Centred under the capsule,
// which ends the toolbar, a popover in a window at the screen's right edge ran past the screen
// and cut the end of its longest titles.
class ScreenPlacement final : public QObject {
public:
    ScreenPlacement(QWidget& anchor, QWidget* popup)
        : QObject(popup), popup_(popup),
          capsule_(anchor.mapToGlobal(QPoint(0, 0)), anchor.size()),
          area_(anchor.screen() ? anchor.screen()->availableGeometry() : QRect()) {
        place();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == popup_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) place();
        return false;
    }

private:
    void place() {
        const QSize size = popup_->frameGeometry().size();
        QPoint at(capsule_.center().x() + 1 - size.width() / 2, capsule_.bottom() + 1);
        if (area_.isValid()) {
            at.setX(std::max(area_.left(), std::min(at.x(), area_.right() + 1 - size.width())));
            if (at.y() + size.height() > area_.bottom() + 1) at.setY(std::max(area_.top(), capsule_.top() - size.height()));
        }
        if (popup_->pos() != at) popup_->move(at);
    }
    QWidget* popup_;
    QRect capsule_;
    QRect area_;
};

}  // namespace

ConnectionModeControlsView::ConnectionModeControlsView(std::shared_ptr<Model> model, int contentPadding,
                                                       bool hidesExceptionsForAllowAll, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), hidesExceptionsForAllowAll_(hidesExceptionsForAllowAll) {
    if (!model_) model_ = std::make_shared<Model>();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(contentPadding, contentPadding, contentPadding, contentPadding);
    contentPadding_ = contentPadding;
    outer->setSpacing(18);

    auto* modeSection = new QVBoxLayout;
    modeSection->setSpacing(8);
    modeSection->addWidget(label(tr("Connection Mode"), TextStyle::headline, QFont::Bold));
    auto* group = new QButtonGroup(this);
    for (const auto mode : cg::allConnectionHandlingModes) {
        auto* row = new QWidget(this);
        auto* v = new QVBoxLayout(row);
        v->setContentsMargins(0, 2, 0, 2);
        v->setSpacing(2);
        auto* button = new QRadioButton(Model::modeTitle(mode), row);
        group->addButton(button);
        v->addWidget(button);
        auto* text = caption(Model::modeCaption(mode), row);
        captions_.push_back(text);
        auto* indented = new QHBoxLayout;
        indented->setContentsMargins(kCaptionIndent, 0, 0, 0);
        indented->addWidget(text);
        v->addLayout(indented);
        // The whole row takes clicks, caption and gaps included.
        row->installEventFilter(this);
        text->installEventFilter(this);
        // Arrows only move between the modes: a radio group's own arrows chose each mode passed.
        button->installEventFilter(this);
        connect(button, &QRadioButton::clicked, this, [this, mode] { model_->selectMode(mode); });
        buttons_[indexOf(mode)] = button;
        rows_[indexOf(mode)] = row;
        modeSection->addWidget(row);
    }
    outer->addLayout(modeSection);

    exemptions_ = new QWidget(this);
    auto* ex = new QVBoxLayout(exemptions_);
    ex->setContentsMargins(0, 0, 0, 0);
    ex->setSpacing(14);
    ex->addWidget(divider(exemptions_));
    appleRow_ = exemptionRow(Model::appleProgramsTitle(), apple_, appleCaption_, exemptions_);
    dnsRow_ = exemptionRow(Model::dnsTrafficTitle(), dns_, dnsCaption_, exemptions_);
    ex->addWidget(appleRow_);
    ex->addWidget(dnsRow_);
    connect(apple_, &QCheckBox::clicked, this, [this](bool on) { model_->setAllowApplePrograms(on); });
    connect(dns_, &QCheckBox::clicked, this, [this](bool on) { model_->setAllowDNSTraffic(on); });
    outer->addWidget(exemptions_);
    outer->addStretch(1);

    connect(model_.get(), &Model::changed, this, [this] { refreshControls(); });
    refreshControls();
}

QRadioButton* ConnectionModeControlsView::modeButton(Mode mode) const { return buttons_[indexOf(mode)]; }

void ConnectionModeControlsView::focusMode() { buttons_[indexOf(model_->mode())]->setFocus(Qt::TabFocusReason); }
QWidget* ConnectionModeControlsView::modeRow(Mode mode) const { return rows_[indexOf(mode)]; }

void ConnectionModeControlsView::showEvent(QShowEvent* event) {
    model_->refresh();
    QWidget::showEvent(event);
}

bool ConnectionModeControlsView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto modes = cg::allConnectionHandlingModes;
        for (std::size_t i = 0; i < modes.size(); ++i) {
            if (watched != buttons_[indexOf(modes[i])]) continue;
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool back = key->key() == Qt::Key_Up || key->key() == Qt::Key_Left;
            const bool forward = key->key() == Qt::Key_Down || key->key() == Qt::Key_Right;
            if (back || forward) {
                if (back && i > 0) buttons_[indexOf(modes[i - 1])]->setFocus(Qt::TabFocusReason);
                if (forward && i + 1 < modes.size()) buttons_[indexOf(modes[i + 1])]->setFocus(Qt::TabFocusReason);
                return true;
            }
            // Space clicks the button as usual; Return does the same.
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                if (isEnabled()) model_->selectMode(modes[i]);
                return true;
            }
        }
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        for (const auto mode : cg::allConnectionHandlingModes) {
            auto* row = rows_[indexOf(mode)];
            if (watched == row || (watched->parent() == row && watched != buttons_[indexOf(mode)])) {
                if (isEnabled()) model_->selectMode(mode);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ConnectionModeControlsView::refreshControls() {
    const auto mode = model_->mode();
    for (const auto m : cg::allConnectionHandlingModes) buttons_[indexOf(m)]->setChecked(m == mode);
    exemptions_->setVisible(model_->exemptionsVisible(hidesExceptionsForAllowAll_));
    const bool enabled = model_->exemptionsEnabled();
    apple_->setChecked(model_->allowApplePrograms());
    dns_->setChecked(model_->allowDNSTraffic());
    apple_->setEnabled(enabled);
    dns_->setEnabled(enabled);
    appleCaption_->setText(Model::appleProgramsCaption(mode));
    dnsCaption_->setText(Model::dnsTrafficCaption(mode));
    for (auto* row : {appleRow_, dnsRow_}) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(row);
            row->setGraphicsEffect(effect);
        }
        effect->setOpacity(enabled ? 1.0 : 0.6);
    }
    if (layout()) layout()->activate();
    updateGeometry();
}

void ConnectionModeControlsView::keepCaptionLines(int width) {
    // Nested in its row, a wrapped caption was laid out with the height of fewer lines than it
    // draws: each keeps the height of its lines at the narrowest width the view is shown at.
    const int room = width - 2 * contentPadding_ - kCaptionIndent;
    for (auto* caption : captions_) caption->setMinimumHeight(caption->heightForWidth(room));
}

ConnectionModeSettingsView::ConnectionModeSettingsView(std::shared_ptr<Model> model, QWidget* parent)
    : ConnectionModeControlsView(std::move(model), 24, false, parent) {
    keepCaptionLines(viewmodels::SettingsWindowModel::kWidth);
}

ConnectionModePopoverView::ConnectionModePopoverView(std::shared_ptr<Model> model, QWidget* parent)
    : ConnectionModeControlsView(std::move(model), 18, true, parent) {
    // 360 wide, wider only when a larger font makes a check box's title longer than that.
    setFixedWidth(std::max(360, layout()->minimumSize().width()));
    keepCaptionLines(width());
}

// The height its wrapped lines need at its fixed width: a plain size hint counted each caption as
// one line, and a popup sized by it cut every description's last line.
QSize ConnectionModePopoverView::sizeHint() const { return {width(), layout()->totalHeightForWidth(width())}; }
QSize ConnectionModePopoverView::minimumSizeHint() const { return sizeHint(); }

void ConnectionModePopoverView::showEvent(QShowEvent* event) {
    ConnectionModeControlsView::showEvent(event);
    updateGeometry();  // polished for the screen, its lines may take another height
}

QWidget* ConnectionModePopoverView::present(QWidget& anchor, std::shared_ptr<Model> model) {
    // No frame, so the popup's size is the popover's and it is placed as measured.
    auto* popup = new QWidget(&anchor, Qt::Popup | Qt::FramelessWindowHint);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    // The popup follows the popover's height as the exemptions come and go with the mode.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new ConnectionModePopoverView(std::move(model), popup));
    popup->adjustSize();
    popup->installEventFilter(new ScreenPlacement(anchor, popup));
    popup->show();
    // Keys work from the start, on the mode in force, and its focus ring shows.
    popup->setAttribute(Qt::WA_KeyboardFocusChange);
    popup->findChild<ConnectionModePopoverView*>()->focusMode();
    return popup;
}

}  // namespace brenvik::views
