/*
 * Builds the detail pane once in the constructor and refills it whenever setInputs hands over a
 * new state. rebuild empties three layouts (facts, destination rules, bottom bar) and fills them
 * again from inputs_, while the header widgets stay and just change their content. The signature
 * lookup runs beside this: loadSignatureInfo sends it to the lookup queue, the result comes back
 * over the main queue, and a load ID decides whether it still counts. The summary line and the
 * popup both take their state from refreshSignatureViews, so whatever changes the signature fields
 * calls that afterwards. Button clicks look up their callback in inputs_ at the moment of the
 * click.
 */
#include "views/approval/approval_detail_pane.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "viewmodels/approval_list.h"
#include "views/approval/approval_controls.h"
#include "views/approval/approval_fonts.h"
#include "views/approval/trust_views.h"
#include "views/common/app_icon.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"
#include "views/common/truncation.h"

namespace brenvik::views {

namespace list = viewmodels::approval_list;
namespace fonts = approval_fonts;

namespace {

// Left to itself, QLabel guesses whether a text is rich text. Names and hosts come from outside,
// so a "<b>" in one of them has to show as typed and not as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setColor(QWidget* widget, SystemColor color) {
    setPaletteColor(*widget, QPalette::WindowText, color);
}

// A plain frame line is drawn in the WindowText colour, which is why setColor, otherwise used for
// text, also colours the divider.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setColor(line, SystemColor::separator);
    return line;
}

// Empties a layout down to its nested rows. Deleting a layout leaves its widgets alive under their
// parent, so each widget has to be taken out by hand; takeAt(0) returns null once nothing is left,
// which also makes an empty layout fine.
void clear(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        // Detached at once (a button may be inside its own click), deleted later.
        if (auto* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // A nested row is its own layout item: it is emptied first, since the delete below frees
        // the row but not the buttons in it.
        if (auto* l = item->layout()) {
            clear(l);
        }
        delete item;
    }
}

// Runs a callback of the inputs from a copy: what the callback sets off can give the pane new
// inputs, which destroyed the running callback and the alert it had captured (a click on a
// destination's Block read freed memory).
template <typename Callback, typename Argument>
void runCopy(const Callback& callback, Argument argument) {
    // An unset callback is skipped. The argument is taken by value too, so it does not depend on
    // inputs_ while the callback runs.
    if (Callback copy = callback) copy(argument);
}

// An empty symbol gives a button without an icon. The text goes to QPushButton unchanged, where a
// single "&" marks a shortcut letter, so text from outside needs its "&" doubled by the caller.
QPushButton* button(const QString& text, const QString& symbol, const QString& name, QWidget* parent) {
    auto* b = new QPushButton(symbol.isEmpty() ? QIcon() : symbolIcon(symbol), text, parent);
    b->setObjectName(name);
    return b;
}

// One line that ends in an ellipsis when it does not fit.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        // With the Ignored policy the layout disregards the text's width, so a long name is cut to
        // the room there is and does not widen the pane.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        allowTruncation(*this);
    }
    QSize minimumSizeHint() const override { return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()}; }

protected:
    // The ellipsis is made while painting; text() keeps the whole name, and a wider pane shows
    // more of it without further work.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
    }
};

// A button whose text ends in an ellipsis when the row is narrower than it ("Block " and a
// 60-character host), the whole text in its tooltip and for a screen reader: at its full width
// it widened the facts beside it, which then scrolled sideways and cut every label.
class ElidingButton : public QPushButton {
public:
    // text arrives with each "&" doubled, as buttons want it, and whole_ keeps that form. The
    // tooltip and the accessible name get single ones: "R&&D" reads "R&D" there.
    ElidingButton(const QIcon& icon, const QString& text, QWidget* parent) : QPushButton(icon, text, parent), whole_(text) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setToolTip(QString(text).replace(QLatin1String("&&"), QLatin1String("&")));
        setAccessibleName(toolTip());
        allowTruncation(*this);
    }
    // The button may shrink to about twelve average characters plus the icon, but a text shorter
    // than that keeps its full width, so a short host is not padded.
    QSize minimumSizeHint() const override {
        const QSize full = QPushButton::sizeHint();
        return {std::min(full.width(), fontMetrics().averageCharWidth() * 12 + iconSize().width()), full.height()};
    }
    // Measured on a throwaway button with the whole text. The base class would measure the text
    // now shown, so a button once shortened would ask for the short width and not grow back when
    // room returns.
    QSize sizeHint() const override {
        QPushButton probe(icon(), whole_);
        probe.setFont(font());
        probe.setIconSize(iconSize());
        return probe.sizeHint();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPushButton::resizeEvent(event);
        // What the button needs besides its text: icon, gaps and margins. At a width of 200 with
        // 40 of these, 160 pixels are left for the text; the max keeps a very narrow button from
        // passing a negative width.
        const int chrome = QPushButton::sizeHint().width() - fontMetrics().horizontalAdvance(text());
        // Shortening works on single "&" and doubles them again afterwards. Done on the doubled
        // text, the cut could split a pair, and the lone "&" would turn into a shortcut mark.
        const QString shown = QString(whole_).replace(QLatin1String("&&"), QLatin1String("&"));
        const QString elided = fontMetrics().elidedText(shown, Qt::ElideMiddle, std::max(0, width() - chrome));
        setText(QString(elided).replace(QLatin1Char('&'), QLatin1String("&&")));
    }

private:
    QString whole_;
};

}  // namespace

// Sets up the parts that stay for the pane's life. facts_, rules_ and bottom_ remain empty until
// the first setInputs, and no lookup starts here.
ApprovalDetailPane::ApprovalDetailPane(SignatureProvider provider, std::shared_ptr<cg::platform::Queue> lookupQueue, QWidget* parent)
    : QWidget(parent), provider_(std::move(provider)), lookupQueue_(std::move(lookupQueue)) {
    setObjectName(QStringLiteral("approvalDetailPane"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    icon_ = new QLabel(this);
    icon_->setFixedSize(44, 44);
    header->addWidget(icon_);
    auto* who = new QVBoxLayout;
    who->setSpacing(3);
    name_ = new ElidedLabel(this);
    name_->setObjectName(QStringLiteral("appName"));
    name_->setFont(fonts::title3(font()));
    bundle_ = plainLabel(QString(), this);
    bundle_->setFont(fonts::callout(font()));
    setColor(bundle_, SystemColor::secondaryLabel);
    summary_ = new TrustSummary(this);
    summary_->setObjectName(QStringLiteral("trustSummary"));
    who->addWidget(name_);
    who->addWidget(bundle_);
    header->addLayout(who, 1);
    seeSignature_ = button(QStringLiteral("See signature"), QStringLiteral("signature"), QStringLiteral("seeSignatureButton"), this);
    connect(seeSignature_, &QPushButton::clicked, this, &ApprovalDetailPane::openSignaturePopover);
    header->addWidget(seeSignature_, 0, Qt::AlignVCenter);
    // The verdict a person reads before allowing a program gets the pane's full width under the
    // name: beside the icon and the button it was cut in the middle at the default window size.
    auto* top = new QVBoxLayout;
    top->setSpacing(6);
    top->addLayout(header);
    top->addWidget(summary_);
    column->addLayout(top);
    column->addWidget(divider(this));

    auto* scroll = factsScroll_ = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("factsScrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The facts take the viewport's width, so with the horizontal bar off their lines have to fit
    // that width instead of running out of sight.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* factsHost = new QWidget(scroll);
    factsHost->setAutoFillBackground(false);
    facts_ = new QVBoxLayout(factsHost);
    facts_->setContentsMargins(0, 0, 0, 0);
    facts_->setSpacing(8);
    scroll->setWidget(factsHost);
    scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
    // A selected destination's rule buttons and their sentence stay under the facts, always in
    // view: at the end of the scrolled facts they lay below a box of 160 px, 3 px of them shown.
    rulesHost_ = new QWidget(this);
    rulesHost_->setObjectName(QStringLiteral("destinationRules"));
    rules_ = new QVBoxLayout(rulesHost_);
    rules_->setContentsMargins(0, 0, 0, 0);
    rules_->setSpacing(6);
    // Hidden while no destination is selected; a hidden widget takes neither height nor spacing in
    // the column.
    rulesHost_->hide();
    column->addWidget(rulesHost_);
    column->addWidget(divider(this));

    auto* bottomHost = new QWidget(this);
    bottom_ = new QVBoxLayout(bottomHost);
    bottom_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(bottomHost);
}

// Computed from inputs_ on each call, so the answer changes as soon as inputs_ is replaced, before
// the signature fields have caught up.
std::string ApprovalDetailPane::signaturePath() const { return list::signaturePath(inputs_.alert.process); }

// Shows a new state and starts a package check when the path differs or on the first call. The
// same path keeps the finished or running lookup, so frequent refreshes do not repeat it.
void ApprovalDetailPane::setInputs(Inputs inputs) {
    // Must come before the move below: signaturePath() reads inputs_, and afterwards both sides
    // would be the new path.
    const bool pathChanged = !hasInputs_ || list::signaturePath(inputs.alert.process) != signaturePath();
    inputs_ = std::move(inputs);
    hasInputs_ = true;
    rebuild();
    if (pathChanged) {
        resetSignatureState();
        loadSignatureInfo();
    }
}

// Discards and recreates the widgets below the header on every call, so pointers to them must not
// be kept across it. Only shownDestinationID_ carries over from one run to the next.
void ApprovalDetailPane::rebuild() {
    const auto& process = inputs_.alert.process;
    const QLocale locale = this->locale();
    setIconPixmap(*icon_, appIconForPath(signaturePath()), 44);
    name_->setText(QString::fromStdString(process.name));
    bundle_->setVisible(process.bundleID.has_value());
    bundle_->setText(process.bundleID ? QString::fromStdString(*process.bundleID) : QString());

    clear(facts_);
    clear(rules_);
    // The app's facts show whole (at a larger font the last one was cut in half); what a
    // selected destination adds scrolls.
    int appFactsHeight = 0;
    // Adds up the lines' heights with the spacing between them, none before the first: three lines
    // of 20 at a spacing of 8 give 20, 48, then 76.
    for (const auto& [label, value] : list::appFacts(inputs_.alert, inputs_.selectedDestination, locale)) {
        auto* line = new DetailLine(label, value, this);
        appFactsHeight += (appFactsHeight ? facts_->spacing() : 0) + line->minimumSizeHint().height();
        facts_->addWidget(line);
    }
    factsScroll_->setMinimumHeight(appFactsHeight);
    if (const auto& destination = inputs_.selectedDestination) {
        // The rule controls under the facts take room of their own: the facts scroll from three
        // lines up, so at a larger font the decision bar below is not pushed out of the window.
        int threeLines = 0;
        // facts_ holds just the app's lines at this point, so this has to stay ahead of the
        // spacing and divider added below. With five lines of 20 at a spacing of 8 the full height
        // is 132 and three lines are 76, so the minimum drops to 76; with fewer than three lines
        // both sums agree.
        for (int i = 0; i < std::min(3, facts_->count()); ++i) {
            if (auto* w = facts_->itemAt(i)->widget()) threeLines += (threeLines ? facts_->spacing() : 0) + w->minimumSizeHint().height();
        }
        factsScroll_->setMinimumHeight(std::min(appFactsHeight, threeLines));
        facts_->addSpacing(3);
        auto* destinationStart = divider(this);
        facts_->addWidget(destinationStart);
        facts_->addSpacing(3);
        for (const auto& [label, value] : list::destinationFacts(*destination, locale, canDrawFlags())) facts_->addWidget(new DetailLine(label, value, this));
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        const auto rule = inputs_.destinationRule;
        // The host's "&" is doubled, as the button shows a single one as a shortcut mark.
        auto* block = new ElidingButton(symbolIcon(QStringLiteral("hand.raised")),
                                        QStringLiteral("Block %1").arg(list::destinationHost(*destination).replace('&', QLatin1String("&&"))),
                                        rulesHost_);
        block->setObjectName(QStringLiteral("blockDestinationButton"));
        // The button of the rule already in force is greyed out. Without a rule neither comparison
        // matches and both buttons can be clicked.
        block->setEnabled(rule != Action::block);
        connect(block, &QPushButton::clicked, this, [this] { runCopy(inputs_.onDestinationRule, Action::block); });
        auto* allow = button(QStringLiteral("Allow"), QStringLiteral("checkmark.shield"), QStringLiteral("allowDestinationButton"), rulesHost_);
        allow->setEnabled(rule != Action::allow);
        connect(allow, &QPushButton::clicked, this, [this] { runCopy(inputs_.onDestinationRule, Action::allow); });
        // Block has the stretch, so spare width goes to the button whose host may be shortened.
        buttons->addWidget(block, 1);
        buttons->addWidget(allow);
        // Offered just when the destination has a rule of its own; the click passes nullopt,
        // meaning no rule, where the other two pass an action.
        if (rule) {
            auto* none = button(QStringLiteral("Use App's Decision"), QString(), QStringLiteral("useAppsDecisionButton"), rulesHost_);
            none->setFlat(true);
            connect(none, &QPushButton::clicked, this, [this] { runCopy(inputs_.onDestinationRule, std::nullopt); });
            buttons->addWidget(none);
        }
        buttons->addStretch(0);
        rules_->addLayout(buttons);
        auto* sentence = plainLabel(list::destinationRuleSentence(QString::fromStdString(process.name), *destination, rule,
                                                                  inputs_.decidedAction.has_value()),
                                    rulesHost_);
        sentence->setObjectName(QStringLiteral("destinationRuleSentence"));
        sentence->setWordWrap(true);
        sentence->setFont(fonts::caption(font()));
        setColor(sentence, SystemColor::secondaryLabel);
        rules_->addWidget(sentence);
        rulesHost_->show();
        // The destination's facts lie below the app's: a newly selected destination's are
        // scrolled into view once laid out, up and down only.
        if (shownDestinationID_ != destination->id) {
            shownDestinationID_ = destination->id;
            QPointer<ApprovalDetailPane> self(this);
            QPointer<QWidget> first(destinationStart);
            // Put off to a later turn of the main queue because the new lines have no position
            // yet. Pane and divider may both be gone by then, hence the two guarded pointers.
            cg::platform::mainQueue()->async([self, first] {
                if (!self || !first) return;
                // A rebuild since has taken these facts out of the pane.
                if (!self->factsScroll_->widget()->isAncestorOf(first)) return;
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // where the new facts lie
                auto* bar = self->factsScroll_->verticalScrollBar();
                // With the divider at 150, content 400 high and a viewport of 200, the furthest
                // scroll is 200 and the bar goes to 150, the divider at the top. With the divider
                // at 300 it stops at 200, the end of the content.
                const int top = first->mapTo(self->factsScroll_->widget(), QPoint(0, 0)).y();
                const int bottom = self->factsScroll_->widget()->height();
                const int room = self->factsScroll_->viewport()->height();
                // As much of the destination as fits, from its start.
                bar->setValue(std::min(top, std::max(0, bottom - room)));
            });
        }
    } else {
        // Forgotten on deselecting, so choosing the same destination again scrolls to it once
        // more.
        shownDestinationID_.reset();
        rulesHost_->hide();
    }
    // Takes up the spare height, keeping the lines together at the top.
    facts_->addStretch(1);

    clear(bottom_);
    const QString appName = QString::fromStdString(process.name);
    switch (list::bottomBar(inputs_.isDecided, inputs_.decidedAction)) {
        case list::BottomBar::decidedApp: {
            // Read without a check: this case relies on list::bottomBar answering decidedApp only
            // when decidedAction holds a value.
            const Action action = *inputs_.decidedAction;
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            row->addWidget(new RuleChip(action, this));
            auto* text = plainLabel(appName + (action == Action::block ? QStringLiteral(" is blocked.") : QStringLiteral(" is allowed.")), this);
            text->setObjectName(QStringLiteral("decidedText"));
            text->setFont(fonts::callout(font()));
            row->addWidget(text, 1);
            const bool blocked = action == Action::block;
            auto* instead = button(blocked ? QStringLiteral("Allow Instead") : QStringLiteral("Block Instead"),
                                   blocked ? QStringLiteral("checkmark.shield.fill") : QStringLiteral("hand.raised.fill"),
                                   blocked ? QStringLiteral("allowInsteadButton") : QStringLiteral("blockInsteadButton"), this);
            // The click sends the opposite of the decision shown. blocked is captured by value, so
            // the action matches the button's label.
            connect(instead, &QPushButton::clicked, this, [this, blocked] { runCopy(inputs_.onDecision, blocked ? Action::allow : Action::block); });
            row->addWidget(instead);
            bottom_->addLayout(row);
            break;
        }
        // Reached without a decision for the app as a whole, so both choices are offered here, not
        // just the opposite one.
        case list::BottomBar::decidedDestinations: {
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            auto* text = plainLabel(appName + QStringLiteral(" will ask again for other URLs."), this);
            text->setObjectName(QStringLiteral("decidedText"));
            text->setWordWrap(true);
            text->setFont(fonts::callout(font()));
            setColor(text, SystemColor::secondaryLabel);
            row->addWidget(text, 1);
            auto* block = button(QStringLiteral("Block App"), QStringLiteral("hand.raised.fill"), QStringLiteral("blockAppButton"), this);
            connect(block, &QPushButton::clicked, this, [this] { runCopy(inputs_.onDecision, Action::block); });
            auto* allow = button(QStringLiteral("Allow App"), QStringLiteral("checkmark.shield.fill"), QStringLiteral("allowAppButton"), this);
            connect(allow, &QPushButton::clicked, this, [this] { runCopy(inputs_.onDecision, Action::allow); });
            row->addWidget(block);
            row->addWidget(allow);
            bottom_->addLayout(row);
            break;
        }
        case list::BottomBar::waiting: {
            bottom_->setSpacing(7);
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            // The first callback, for the main part, decides this app through onDecision; the
            // second, for the menu entry, goes to onResolveAll and covers the waiting apps.
            // Swapping them would decide far more than the label says.
            auto* block = new DecisionComboButton(
                QStringLiteral("Block this app"), QStringLiteral("hand.raised.fill"), blockTint(), QStringLiteral("Block all waiting apps"),
                [this] { runCopy(inputs_.onDecision, Action::block); }, [this] { runCopy(inputs_.onResolveAll, Action::block); }, this);
            block->setObjectName(QStringLiteral("blockCombo"));
            auto* allow = new DecisionComboButton(
                QStringLiteral("Allow this app"), QStringLiteral("checkmark.shield.fill"), allowTint(), QStringLiteral("Allow all waiting apps"),
                [this] { runCopy(inputs_.onDecision, Action::allow); }, [this] { runCopy(inputs_.onResolveAll, Action::allow); }, this);
            allow->setObjectName(QStringLiteral("allowCombo"));
            row->addWidget(block);
            row->addStretch(1);
            row->addWidget(allow);
            bottom_->addLayout(row);
            bottom_->addWidget(new ShortcutHints(this));
            break;
        }
    }
}

// --- The package check ---

std::optional<cg::CodeSignatureInfo> ApprovalDetailPane::currentSignatureInfo() const {
    // The stored result counts only for the path it was looked up for. While setInputs runs
    // rebuild, inputs_ is already new and signatureInfo_ may still be the previous app's; the
    // comparison keeps that verdict from being shown for the new one.
    if (signatureInfoPath_ && *signatureInfoPath_ == signaturePath()) return signatureInfo_;
    return std::nullopt;
}

bool ApprovalDetailPane::isLoadingCurrentSignature() const {
    return signatureInfoPath_ && *signatureInfoPath_ == signaturePath() && isLoadingSignatureInfo_;
}

// Drops everything known about the previous path. The fresh ID matches no lookup under way, so a
// late result for the old program is ignored.
void ApprovalDetailPane::resetSignatureState() {
    signatureLoadID_ = QUuid::createUuid();
    signatureInfo_.reset();
    signatureInfoPath_.reset();
    isLoadingSignatureInfo_ = false;
    // The popup describes the previous program, so it goes too; it deletes itself on closing and
    // popover_ then becomes null.
    if (popover_) popover_->close();
    refreshSignatureViews();
}

// Starts a lookup for the current path and shows the loading state right away. The ID, the path
// and the flag are set before the work is queued, so the result finds the state it belongs to.
void ApprovalDetailPane::loadSignatureInfo() {
    const auto path = signaturePath();
    const auto loadID = QUuid::createUuid();
    signatureLoadID_ = loadID;
    signatureInfoPath_ = path;
    signatureInfo_.reset();
    isLoadingSignatureInfo_ = true;
    refreshSignatureViews();
    QPointer<ApprovalDetailPane> self(this);
    // The provider and the path are copied into the task, so the lookup thread need not read the
    // pane's fields. The pane may be destroyed meanwhile; self is tested only back on the main
    // queue, where widgets may be touched.
    lookupQueue_->async([self, provider = provider_, path, loadID] {
        auto info = provider(path);
        cg::platform::mainQueue()->async([self, loadID, info = std::move(info)] {
            if (self) self->applySignatureInfo(loadID, info);
        });
    });
}

// Example: the lookup for one app is still running when another app is selected. The second load
// has set a new ID, so the first result arrives with the old one and is dropped, in whichever
// order the two finish.
void ApprovalDetailPane::applySignatureInfo(const QUuid& loadID, const cg::CodeSignatureInfo& info) {
    if (loadID != signatureLoadID_) return;  // a newer lookup owns the state
    signatureInfo_ = info;
    isLoadingSignatureInfo_ = false;
    refreshSignatureViews();
}

// Brings both views in line with the signature fields. The summary gets the path-checked values;
// the popup shows the stored path, or the current one when none is stored.
void ApprovalDetailPane::refreshSignatureViews() {
    summary_->setState(currentSignatureInfo(), isLoadingCurrentSignature());
    // popover_ must be tested, not just popoverContent_: the content is a child of the popup and
    // dies with it, but its plain pointer is not cleared, while the guarded one is.
    if (popoverContent_ && popover_) {
        popoverContent_->setState(QString::fromStdString(signatureInfoPath_.value_or(signaturePath())), isLoadingSignatureInfo_, signatureInfo_);
        popover_->adjustSize();
    }
}

SignaturePopoverContent* ApprovalDetailPane::signaturePopover() const { return popover_ ? popoverContent_ : nullptr; }

// Creates the popup on demand; one that still exists is reused, refreshed and placed again.
void ApprovalDetailPane::openSignaturePopover() {
    if (!popover_) {
        popover_ = new QFrame(this, Qt::Popup);
        popover_->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(popover_);
        layout->setContentsMargins(0, 0, 0, 0);
        popoverContent_ = new SignaturePopoverContent(popover_);
        layout->addWidget(popoverContent_);
    }
    refreshSignatureViews();
    // The size must be settled before the position is worked out, since that uses the popup's
    // width.
    popover_->adjustSize();
    // Lines up the right edges: with a button 120 wide and a popup 300 wide, x is -180 from the
    // button's left, so the popup extends leftwards under it.
    const QPoint below = seeSignature_->mapToGlobal(QPoint(seeSignature_->width() - popover_->width(), seeSignature_->height()));
    popover_->move(below);
    popover_->show();
    // Looks up again only if this path has neither a result nor a lookup under way.
    if (!currentSignatureInfo() && !isLoadingCurrentSignature()) loadSignatureInfo();
}

}  // namespace brenvik::views
