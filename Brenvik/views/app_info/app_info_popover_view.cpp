/*
 * Builds the popover that describes one app and, on request, a second popover above it with the
 * app's code signature. The view owns its model and throws its whole body away and builds a new
 * one whenever the model signals a change; an open signature popover is refreshed and placed again
 * in the same pass. The signature content reads that same model, so it must be gone before the
 * model is. Old bodies and popups are mostly deleted later instead of at once, because the click
 * being handled may come from one of them.
 */
#include "views/app_info/app_info_popover_view.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "views/common/alert_box.h"
#include "views/common/app_icon.h"
#include "views/common/symbol_icons.h"
#include "views/common/text_styles.h"
#include "views/common/theme.h"
#include "views/common/wrapping_text.h"
#include "views/settings/internet_access_policy_views.h"

namespace brenvik::views {

namespace {

using viewmodels::AppInfoLabel;

// The format is set to plain text before the text itself, so markup in a program's name is shown
// as typed and not interpreted. Without a colour the label keeps its inherited palette and follows
// changes to it; with one, only the text colour is overridden.
QLabel* plainLabel(const QString& text, QWidget* parent, const QFont& font, std::optional<QColor> color = std::nullopt,
                   bool selectable = false) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    if (color) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *color);
        label->setPalette(palette);
    }
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QLabel* symbolLabel(const QString& symbol, int size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(symbol, size, color));
    label->setFixedSize(size, size);
    return label;
}

// Wraps to the column's width; a long word (an address, a path) must not widen the popover.
QSizePolicy wrappingPolicy() {
    // Ignored drops the label's own width hint, so the column decides the width. The
    // height-for-width flag then lets the layout ask how tall the wrapped text is at that width.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    return policy;
}

// A Plain frame is drawn in the WindowText colour, which is why the separator colour is set on
// that role.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setPaletteColor(*line, QPalette::WindowText, SystemColor::separator);
    return line;
}

// A tint colours both the symbol and the caption. Without one, symbolIcon gets an invalid QColor
// and the button's palette is left alone.
QPushButton* actionButton(const AppInfoLabel& look, QWidget* parent, std::optional<QColor> tint = std::nullopt) {
    auto* button = new QPushButton(symbolIcon(look.symbol, tint.value_or(QColor())), look.title, parent);
    button->setIconSize(QSize(14, 14));
    if (tint) {
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, *tint);
        button->setPalette(palette);
    }
    return button;
}

}  // namespace

// ---- signature popover ----

AppSignatureInfoPopoverContent::AppSignatureInfoPopoverContent(const viewmodels::AppInfoPopoverModel& model, QWidget* parent)
    : QWidget(parent), model_(model), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("signatureContent"));
    layout_->setContentsMargins(0, 0, 0, 0);
    // The width has to be fixed before refresh(), because fitHeight() measures the lines at
    // width().
    setFixedWidth(420);
    refresh();
}

// Has two forms: a busy indicator while the model has no signature info, and the verdict with its
// lines once it has. Both end in fitHeight(), since the fixed height of the previous form would
// otherwise stay.
void AppSignatureInfoPopoverContent::refresh() {
    if (body_) {
        // deleteLater() leaves the old body in the layout until control returns to the event loop.
        // Hidden, it takes no room there and is not counted in the new height.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    layout_->addWidget(body_);
    const auto& info = model_.signatureInfo();
    if (!info) {
        auto* row = new QHBoxLayout(body_);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(8);
        row->addStretch();
        auto* spinner = new QProgressBar(body_);
        // An empty range turns the bar into a busy indicator without a percentage.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(40, 8);
        row->addWidget(spinner);
        row->addWidget(plainLabel(QStringLiteral("Loading Signature"), body_, textFont(TextStyle::headline)));
        row->addStretch();
        body_->setMinimumHeight(120);
        fitHeight();
        return;
    }
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    const auto verdict = viewmodels::app_info::signatureVerdict(*info);
    auto* verdictRow = new QHBoxLayout;
    verdictRow->setSpacing(8);
    // The symbol comes from the verdict but the colour straight from isValid, so a change to the
    // verdicts has to keep the two in agreement.
    verdictRow->addWidget(symbolLabel(verdict.symbol, 16, systemColor(info->isValid ? SystemColor::green : SystemColor::red), body_));
    verdictRow->addWidget(plainLabel(verdict.title, body_, textFont(TextStyle::headline)));
    verdictRow->addStretch();
    column->addLayout(verdictRow);

    auto* lines = new QGridLayout;
    lines->setHorizontalSpacing(12);
    lines->setVerticalSpacing(7);
    // Of the 420 pixels the margins take 32, the label column at least 94 and the gap 12, so a
    // value has at most 282 pixels before it wraps.
    lines->setColumnMinimumWidth(0, 94);
    lines->setColumnStretch(1, 1);
    int row = 0;
    for (const auto& [label, value] : viewmodels::app_info::signatureLines(*info)) {
        auto* name = plainLabel(label, body_, textFont(TextStyle::callout, QFont::Medium), systemColor(SystemColor::secondaryLabel));
        // A long word (an address, a path) wraps inside the column instead of being cut.
        auto* shown = new WrappingText(value, body_);
        shown->setFont(textFont(TextStyle::callout));
        name->setBuddy(shown);  // names the value for a screen reader
        lines->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignTop);
        lines->addWidget(shown, row, 1);
        ++row;
    }
    column->addLayout(lines);

    // The divider belongs to the section: without authorities neither is added.
    if (!info->authorities.empty()) {
        column->addWidget(divider(body_));
        auto* authorities = new QVBoxLayout;
        authorities->setSpacing(5);
        authorities->addWidget(plainLabel(QStringLiteral("Authorities"), body_, textFont(TextStyle::callout, QFont::Medium),
                                          systemColor(SystemColor::secondaryLabel)));
        for (const auto& authority : info->authorities) {
            auto* line = new WrappingText(QString::fromStdString(authority), body_);
            line->setFont(textFont(TextStyle::callout));
            line->setAccessibleName(QStringLiteral("Authorities"));
            authorities->addWidget(line);
        }
        column->addLayout(authorities);
    }
    fitHeight();
}

// Must run after the body has been filled, as it measures what is in the layout at that moment and
// fixes the height to it.
void AppSignatureInfoPopoverContent::fitHeight() {
    // A body built while the popover is open stays hidden until shown, and a layout measures
    // no hidden widget: the result that ended the loading view left a popover 0 pixels high.
    body_->show();
    // As tall as the lines at the fixed width need, with nothing left over below them.
    layout_->invalidate();
    // Wrapped text needs more height the narrower it is, so its height is asked for at the real
    // width. The loading row has no wrapping text and falls back to the size hint. The minimum
    // size is a floor in both cases, which keeps the loading body's 120 pixels.
    const int h = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(width()) : layout_->totalSizeHint().height();
    setFixedHeight(std::max(h, layout_->totalMinimumSize().height()));
}

// ---- information popover ----

AppInfoPopoverView::AppInfoPopoverView(std::unique_ptr<viewmodels::AppInfoPopoverModel> model, std::function<void()> dismiss,
                                       QWidget* parent)
    : QWidget(parent), model_(std::move(model)), dismiss_(std::move(dismiss)), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("appInfoPopover"));
    setAutoFillBackground(true);
    layout_->setContentsMargins(20, 20, 20, 20);
    setFixedWidth(400);
    // Remembered before the first change can arrive, so that the handler below can tell a new path
    // from a change to anything else.
    inspectionPath_ = viewmodels::app_info::signatureInspectionPath(model_->process());
    connect(model_.get(), &viewmodels::AppInfoPopoverModel::changed, this, [this] {
        // A presenter that hands in other paths starts the signature again.
        const auto path = viewmodels::app_info::signatureInspectionPath(model_->process());
        if (path != inspectionPath_) {
            // Stored before the reset: should the reset signal a change itself, the nested call
            // finds equal paths and rebuilds instead of resetting again.
            inspectionPath_ = path;
            model_->resetSignatureInfo();
            if (signaturePopup_) signaturePopup_->close();
            return;
        }
        rebuild();
    });
    rebuild();
}

// The signature popup is a child widget and would be deleted anyway, but only by the base class
// destructor, after model_ has gone. Deleting it here keeps the model alive for as long as the
// content that reads it.
AppInfoPopoverView::~AppInfoPopoverView() {
    if (signaturePopup_) delete signaturePopup_;
}

// Builds everything anew from the model, so no single widget has to be kept up to date. Pointers
// to widgets of the old body are stale afterwards; buildActions() sets signatureButton_ again for
// that reason.
void AppInfoPopoverView::rebuild() {
    if (body_) {
        // Deleted later: a button of the old body may be the one whose click led here.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(buildHeader(body_));
    column->addWidget(divider(body_));
    column->addWidget(buildDetails(body_));
    column->addWidget(divider(body_));
    column->addWidget(buildActions(body_));
    layout_->addWidget(body_);
    adjustSize();
    // present() puts the view in a popup window of its own, which doesn't shrink or grow with the
    // new body unless told to.
    if (auto* popup = parentWidget(); popup && popup->isWindow()) popup->adjustSize();
    if (auto* content = signaturePopup_ ? signaturePopup_->findChild<AppSignatureInfoPopoverContent*>() : nullptr) {
        content->refresh();
        // The new signature button has no final position until the layout has run, and the popover
        // is placed by that button.
        layout_->activate();
        placeSignaturePopover();
    }
}

// Only the icon, the name and the kind are certain to appear. The mark, the policy badges, the
// bundle ID and the System tag each depend on the model and leave no gap when absent.
QWidget* AppInfoPopoverView::buildHeader(QWidget* parent) {
    const auto& process = model_->process();
    auto* header = new QWidget(parent);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* icon = new QLabel(header);
    icon->setPixmap(iconFor(process.appIconImage()).pixmap(64, 64));
    icon->setFixedSize(64, 64);
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    auto* name = plainLabel(model_->name(), header, textFont(TextStyle::title2, QFont::DemiBold), std::nullopt, true);
    name->setObjectName(QStringLiteral("appName"));
    name->setWordWrap(true);
    nameRow->addWidget(name);
    if (model_->isAppleApp()) {
        auto* mark = symbolLabel(QStringLiteral("checkmark.seal.fill"), 15, systemColor(SystemColor::green), header);
        mark->setObjectName(QStringLiteral("appleMark"));
        mark->setToolTip(model_->appleMarkText().toHtmlEscaped());
        mark->setAccessibleName(model_->appleMarkText());
        nameRow->addWidget(mark, 0, Qt::AlignVCenter);
    }
    // One policy gives two badges: a compact one beside the name here and a titled one below the
    // kind. They have different object names so that each can be found.
    const auto policy = model_->internetAccessPolicy();
    if (policy) {
        auto* badge = new InternetAccessPolicyBadge(*policy, false, header);
        badge->setObjectName(QStringLiteral("policyBadge"));
        nameRow->addWidget(badge, 0, Qt::AlignVCenter);
    }
    nameRow->addStretch(1);
    column->addLayout(nameRow);
    if (auto bundle = model_->bundleID()) {
        auto* line = plainLabel(*bundle, header, textFont(TextStyle::callout), systemColor(SystemColor::secondaryLabel), true);
        line->setObjectName(QStringLiteral("bundleID"));
        column->addWidget(line);
    }
    auto* kindRow = new QHBoxLayout;
    kindRow->setSpacing(8);
    const auto kind = model_->kind();
    auto* kindBox = new QHBoxLayout;
    kindBox->setSpacing(4);
    kindBox->addWidget(symbolLabel(kind.symbol, 13, systemColor(SystemColor::secondaryLabel), header));
    auto* kindText = plainLabel(kind.title, header, textFont(TextStyle::callout), systemColor(SystemColor::secondaryLabel));
    kindText->setObjectName(QStringLiteral("kind"));
    kindBox->addWidget(kindText);
    kindRow->addLayout(kindBox);
    if (model_->isSystemProcess()) {
        auto* system = new QWidget(header);
        system->setAccessibleName(QStringLiteral("System"));
        auto* box = new QHBoxLayout(system);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(4);
        box->addWidget(symbolLabel(QStringLiteral("gear"), 13, systemColor(SystemColor::orange), system));
        box->addWidget(plainLabel(QStringLiteral("System"), system, textFont(TextStyle::callout), systemColor(SystemColor::orange)));
        kindRow->addWidget(system);
    }
    kindRow->addStretch();
    column->addLayout(kindRow);
    if (policy) {
        auto* badge = new InternetAccessPolicyBadge(*policy, true, header);
        badge->setObjectName(QStringLiteral("policyTitledBadge"));
        column->addWidget(badge, 0, Qt::AlignLeft);
    }
    row->addLayout(column, 1);
    return header;
}

QWidget* AppInfoPopoverView::buildDetails(QWidget* parent) {
    auto* details = new QWidget(parent);
    details->setObjectName(QStringLiteral("details"));
    auto* grid = new QGridLayout(details);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setVerticalSpacing(8);
    grid->setHorizontalSpacing(8);
    // The view is 400 wide with margins of 20, which leaves 360. Less 80 for the labels and 8 for
    // the gap, a value gets at most 272 pixels.
    grid->setColumnMinimumWidth(0, 80);
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const auto& [label, value] : model_->detailRows()) {
        auto* name = plainLabel(label, details, textFont(TextStyle::callout, QFont::Medium), systemColor(SystemColor::secondaryLabel));
        // The choice goes by the label's exact text, colon included. If the model words one of
        // these two labels differently, its value becomes selectable wrapping text like the
        // others.
        const bool selectable = label != QLatin1String("First Seen:") && label != QLatin1String("Connections:");
        QWidget* shown = nullptr;
        if (selectable) {
            // A path is one long word: it wraps inside the word instead of being cut.
            auto* text = new WrappingText(value, details);
            text->setFont(textFont(TextStyle::callout));
            shown = text;
        } else {
            auto* label = plainLabel(value, details, textFont(TextStyle::callout), std::nullopt, false);
            label->setWordWrap(true);
            // Word wrap alone would still let a long value's width hint count; this policy leaves
            // the width to the grid.
            label->setSizePolicy(wrappingPolicy());
            shown = label;
        }
        shown->setMinimumWidth(50);
        shown->setToolTip(value.toHtmlEscaped());
        grid->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(shown, row, 1, Qt::AlignTop);
        ++row;
    }
    return details;
}

// An alert that waits for an answer replaces the list button with Block and Allow. The signature
// button is independent of that and follows either form.
QWidget* AppInfoPopoverView::buildActions(QWidget* parent) {
    auto* actions = new QWidget(parent);
    auto* column = new QVBoxLayout(actions);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    column->addLayout(row);
    // The slots hold a QPointer because handling a click can close the popover and delete this
    // view; the pointer then reads as null.
    QPointer<AppInfoPopoverView> self(this);
    if (model_->waitingAlert()) {
        auto* block = actionButton({QStringLiteral("Block this app"), QStringLiteral("hand.raised.fill")}, actions,
                                   systemColor(SystemColor::red));
        auto* allow = actionButton({QStringLiteral("Allow this app"), QStringLiteral("checkmark.shield.fill")}, actions);
        // Return presses the default button, so it answers with Allow.
        allow->setDefault(true);
        const auto answer = [self](cg::InteractiveConnectionDecisionAction action) {
            if (!self) return;
            // Resolving the alert can lead to the view's deletion, so self is tested a second time
            // before dismiss_ is touched.
            self->model_->resolveWaitingAlert(action);
            if (self && self->dismiss_) self->dismiss_();
        };
        connect(block, &QPushButton::clicked, this, [answer] { answer(cg::InteractiveConnectionDecisionAction::block); });
        connect(allow, &QPushButton::clicked, this, [answer] { answer(cg::InteractiveConnectionDecisionAction::allow); });
        row->addWidget(block);
        row->addWidget(allow);
    } else {
        // The status is captured along with the caption made from it. A click therefore asks for
        // the action the button shows, even if the status has changed since it was built.
        const auto status = model_->blockStatus();
        auto* button = actionButton(viewmodels::app_info::listActionLook(status), actions);
        button->setObjectName(QStringLiteral("listAction"));
        connect(button, &QPushButton::clicked, this, [self, status] {
            if (!self) return;
            const auto notSaved = self->model_->performListAction(status);
            // An empty result means there is nothing to report. Otherwise it holds the message for
            // the alert below.
            if (!notSaved) return;
            // Over the window the popover belongs to: a popup closes as soon as another window shows.
            QWidget* host = self->window()->parentWidget() ? self->window()->parentWidget()->window() : nullptr;
            auto* box = makeTitledAlert(QMessageBox::Warning, QStringLiteral("Couldn't Save the Change"),
                                        QString::fromStdString(*notSaved), host);
            box->setObjectName(QStringLiteral("changeNotSaved"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setDefaultButton(box->addButton(QMessageBox::Ok));
            // open() returns at once instead of waiting for an answer, so the box has to live on
            // the heap and delete itself when closed.
            box->open();
        });
        row->addWidget(button);
    }
    // The old button goes with the old body. Cleared, the pointer makes placeSignaturePopover()
    // fall back to the view itself when no new button is made.
    signatureButton_ = nullptr;
    if (model_->hasSignatureButton()) {
        signatureButton_ = actionButton({QStringLiteral("Signature"), QStringLiteral("signature")}, actions);
        signatureButton_->setObjectName(QStringLiteral("signatureButton"));
        signatureButton_->setToolTip(QStringLiteral("View code signature"));
        connect(signatureButton_, &QPushButton::clicked, this, [self] {
            if (self) self->showSignaturePopover();
        });
        row->addWidget(signatureButton_);
    }
    row->addStretch();
    // The note explains a signature button that has nothing to show, so it appears only together
    // with that button.
    if (model_->hasSignatureButton() && model_->isProgramFileGone()) {
        // Presses of Signature showed nothing for a program whose file is gone: it says so here.
        auto* gone = plainLabel(QStringLiteral("The program's file is gone, so its signature can't be checked."), actions,
                                textFont(TextStyle::callout), systemColor(SystemColor::secondaryLabel));
        gone->setObjectName(QStringLiteral("programFileGone"));
        gone->setWordWrap(true);
        column->addWidget(gone);
    }
    return actions;
}

void AppInfoPopoverView::showSignaturePopover() {
    model_->loadSignatureInfo();
    // Asked after the load, so that the answer takes in whatever the load has changed in the
    // model.
    if (!model_->hasSignatureButton()) return;
    // A popover closed by the press that led here is only waiting to be deleted: a new one opens.
    if (signaturePopup_ && !signaturePopup_->isVisible()) {
        // Cuts the destroyed connection made below, as the member is cleared by hand here and the
        // old popup's end no longer concerns this view.
        signaturePopup_->disconnect(this);
        signaturePopup_->deleteLater();
        signaturePopup_ = nullptr;
    }
    if (!signaturePopup_) {
        auto* popup = new QWidget(this, Qt::Popup);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(popup);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new AppSignatureInfoPopoverContent(*model_, popup));
        QPointer<AppInfoPopoverView> self(this);
        // Closing deletes the popup, and this keeps signaturePopup_ from outliving it. The
        // comparison protects a newer popup from being forgotten when an older one is destroyed
        // late; popup is only compared here, never dereferenced.
        connect(popup, &QObject::destroyed, this, [self, popup] {
            if (self && self->signaturePopup_ == popup) self->signaturePopup_ = nullptr;
        });
        signaturePopup_ = popup;
    }
    // Placed before it is shown, so it doesn't appear in one spot and then jump to another.
    placeSignaturePopover();
    signaturePopup_->show();
}

void AppInfoPopoverView::placeSignaturePopover() {
    if (!signaturePopup_) return;
    // The position below is worked out from the popup's width and height, so its size has to be
    // settled first.
    signaturePopup_->adjustSize();
    // Above the button, the arrow on the popover's bottom edge; a result that makes it taller
    // grows it upwards.
    QWidget* anchor = signatureButton_ ? static_cast<QWidget*>(signatureButton_) : this;
    // Centres the popup over the anchor. With a button 100 wide and a popup 420 wide, the left
    // edge lies at 50 - 210, or 160 pixels left of the button's own.
    const QPoint top = anchor->mapToGlobal(QPoint(anchor->width() / 2 - signaturePopup_->width() / 2, 0));
    // Subtracting the height puts the bottom edge at the anchor's top: a button at y 600 and a
    // popup 200 high give 400.
    signaturePopup_->move(top.x(), top.y() - signaturePopup_->height());
}

// Opens the view in a popup beside anchor, which is in global coordinates. The popup owns the view
// and the view owns the model, so closing the popup frees all three and the returned pointer is
// valid only until then.
AppInfoPopoverView* AppInfoPopoverView::present(std::unique_ptr<viewmodels::AppInfoPopoverModel> model, const QRect& anchor,
                                                QWidget* parent) {
    auto* popup = new QWidget(parent, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    QPointer<QWidget> guard(popup);
    // The dismiss callback closes the popup rather than the view, since the popup is what deletes
    // itself on closing. The guard makes a late call harmless.
    auto* view = new AppInfoPopoverView(std::move(model), [guard] {
        if (guard) guard->close();
    }, popup);
    layout->addWidget(view);
    // Sized before placing, because the checks against the screen edges need its width and height.
    popup->adjustSize();
    // Beside the row: to its right when it fits on the screen, else to its left.
    QPoint at(anchor.right() + 4, anchor.top());
    // Without a parent there is no screen to measure against, and the popup stays to the right of
    // the anchor.
    if (auto* screen = parent ? parent->screen() : nullptr) {
        const QRect available = screen->availableGeometry();
        // On a screen from 0 to 1919, an anchor from 900 to 1700 and a popup 400 wide would reach
        // 2104, so it moves to 900 - 400 - 4 = 496. If the left side has no room either, it starts
        // at the screen's left edge and may cover the anchor.
        if (at.x() + popup->width() > available.right()) at.setX(std::max(available.left(), anchor.left() - popup->width() - 4));
        // A popup 300 high at y 900 on a screen that ends at 1079 moves up to 779. One taller than
        // the screen starts at its top, so the header stays in view.
        if (at.y() + popup->height() > available.bottom()) at.setY(std::max(available.top(), available.bottom() - popup->height()));
    }
    popup->move(at);
    popup->show();
    return view;
}

}  // namespace brenvik::views
