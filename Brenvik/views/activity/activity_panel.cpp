/*
 * Builds the activity screen from a filter bar, a health banner and a stack that shows either the
 * table or one of three empty pages. Controls write to the list model, and its change signals come
 * back through refreshToolbar and refreshContent, so the widgets are drawn from the model's state
 * rather than from the clicks. Popovers and the scroll position meet in updateRowOrderFreeze,
 * which decides whether rows may change places. Region codes travel to and from the map as
 * notifications on the environment's center. Work put on the main queue holds guarded pointers,
 * because the panel or model may be gone when it runs.
 */
#include "views/activity/activity_panel.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "foundation/app_config.h"
#include "foundation/notification_names.h"
#include "platform/dispatch.h"
#include "views/activity/activity_fonts.h"
#include "views/activity/activity_table_view.h"
#include "views/common/app_icon.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"
#include "views/traffic/traffic_popover_presenter.h"
#include "views/traffic/traffic_popover_view.h"

namespace brenvik::views {

using viewmodels::ActivityContent;

namespace {

// QLabel guesses the format of its text by default. Fixing it to plain text makes a search term or
// rule title such as "<b>x</b>" appear as typed instead of turning bold.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Takes the colour by value, so the caller's colour stays opaque. `alpha` runs from 0 (clear) to 1
// (opaque).
QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// The line is the widget's own background, 1 by 20 pixels. The frame shape is switched off and the
// fill switched on, so the Window palette role alone gives the colour.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedSize(1, 20);
    line->setFrameShape(QFrame::NoFrame);
    line->setAutoFillBackground(true);
    setPaletteColor(*line, QPalette::Window, SystemColor::separator);
    return line;
}

// Tab reaches these buttons but a click does not focus them, so pressing one while typing leaves
// the keyboard in the search field.
QToolButton* squareButton(QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setFixedSize(28, 28);
    b->setIconSize(QSize(15, 15));
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(activity_fonts::body(b->font()));
    setPaletteColor(*b, QPalette::ButtonText, SystemColor::accent);
    return b;
}

// A centred column: a large symbol, a title and what follows.
QWidget* emptyState(QWidget* parent, QLabel** symbol, QLabel** title, QVBoxLayout** layout) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->setSpacing(16);
    // This stretch is item 0, the symbol 1, the title 2 and the closing stretch 3. Callers insert
    // their own widgets at index 3, which puts them below the title and above the closing stretch,
    // and so keeps the column centred. Another fixed item here would shift that index and the
    // count of 4 in rebuildNoResults.
    column->addStretch();
    *symbol = new QLabel(page);
    (*symbol)->setAlignment(Qt::AlignCenter);
    column->addWidget(*symbol);
    *title = plainLabel({}, page);
    (*title)->setFont(activity_fonts::title2(page->font()));
    (*title)->setAlignment(Qt::AlignCenter);
    column->addWidget(*title);
    column->addStretch();
    *layout = column;
    return page;
}

// Takes its font from the parent, so the parent must not be null. The text wraps, with 32 pixels
// kept free on both sides.
QLabel* explanation(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    label->setFont(activity_fonts::body(parent->font()));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    setPaletteColor(*label, QPalette::WindowText, SystemColor::secondaryLabel);
    label->setContentsMargins(32, 0, 32, 0);
    return label;
}

}  // namespace

// ---- banner ----

NetworkExtensionHealthBanner::NetworkExtensionHealthBanner(std::function<void()> turnOn, std::function<void()> startService,
                                                           QWidget* parent)
    : QFrame(parent) {
    setAccessibleName(QStringLiteral("Brenvik isn't filtering"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    symbol_ = new QLabel(this);
    setSymbolPixmap(*symbol_, QStringLiteral("exclamationmark.triangle.fill"), 17, SystemColor::orange);
    symbol_->setContentsMargins(0, 1, 0, 0);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    title_ = plainLabel({}, this);
    title_->setFont(activity_fonts::sized(font(), 13, QFont::DemiBold));
    message_ = plainLabel({}, this);
    message_->setFont(activity_fonts::sized(font(), 12));
    message_->setWordWrap(true);
    setPaletteColor(*message_, QPalette::WindowText, SystemColor::secondaryLabel);
    action_ = new QPushButton(this);
    action_->setFont(activity_fonts::sized(font(), 11));
    // One button serves two remedies. The choice is made at the click from the health stored last:
    // `notRunning` starts the service, other states turn the filter on. An empty callback makes
    // the click do nothing.
    connect(action_, &QPushButton::clicked, this, [this, turnOn = std::move(turnOn), startService = std::move(startService)] {
        const auto& act = health_ == cg::NetworkExtensionHealth::notRunning ? startService : turnOn;
        if (act) act();
    });
    // The answer to the last click (or to the start-up's own switch): who must allow it.
    failure_ = plainLabel({}, this);
    failure_->setFont(activity_fonts::sized(font(), 12));
    failure_->setWordWrap(true);
    column->addWidget(title_);
    column->addWidget(message_);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 4, 0, 0);
    buttonRow->addWidget(action_);
    buttonRow->addStretch();
    column->addLayout(buttonRow);
    column->addWidget(failure_);
    row->addLayout(column, 1);
}

// A health warning takes precedence over rules that were not taken: the rules text appears only
// when the health itself is no warning. With neither, the texts end up empty, and it is the panel
// that hides the banner's holder.
void NetworkExtensionHealthBanner::setHealth(cg::NetworkExtensionHealth health, const std::optional<std::string>& failure,
                                             const std::optional<std::string>& rulesNotTaken) {
    // Stored before the early return, because the click handler reads it later.
    health_ = health;
    if (!cg::isWarning(health) && rulesNotTaken) {
        title_->setText(tr("Brenvik isn't applying your rules"));
        message_->setText(QString::fromStdString(*rulesNotTaken));
        // The rules message has no remedy to offer, so the button and the answer to an earlier
        // click are hidden. The path below sets the visibility of both again when a health warning
        // follows.
        action_->setVisible(false);
        failure_->setVisible(false);
        return;
    }
    title_->setText(QString::fromStdString(cg::warningTitle(health).value_or("")));
    message_->setText(QString::fromStdString(cg::warningMessage(health).value_or("")));
    const auto action = cg::warningAction(health);
    action_->setText(QString::fromStdString(action.value_or("")));
    action_->setVisible(action.has_value());
    failure_->setText(QString::fromStdString(failure.value_or("")));
    // The failure answers a click on the button, so it stays hidden when the current health offers
    // no action, even if an old failure text is still supplied.
    failure_->setVisible(action.has_value() && failure.has_value());
}

void NetworkExtensionHealthBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor orange = systemColor(SystemColor::orange);
    p.setPen(QPen(withAlpha(orange, 0.4), 1));
    p.setBrush(withAlpha(orange, 0.12));
    // A 1-pixel pen is centred on its path. Inset by half a pixel, the outline of a 100-pixel-wide
    // banner runs from 0.5 to 99.5 and covers the pixels 0 to 1 and 99 to 100 whole, instead of
    // being cut at the edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---- panel ----

namespace {

// The bar's outline: a rounded rectangle in the separator colour.
class BarFrame : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(systemColor(SystemColor::separator), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

}  // namespace

// Keeps references to `actions` and to its table model, so both must outlive the panel. The
// widgets are created first, then connected, and the first refresh comes last because it touches
// nearly all of them.
ActivityPanel::ActivityPanel(viewmodels::ActivityTableActions& actions, Environment environment, QWidget* parent)
    : QWidget(parent), actions_(actions), model_(actions.table()), env_(std::move(environment)) {
    // Settled before anything else, since the map observer and the notifications posted below use
    // the center without checking it.
    if (!env_.center) env_.center = cg::NotificationCenter::defaultCenter();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Bar.
    auto* barHolder = new QWidget(this);
    auto* barMargins = new QVBoxLayout(barHolder);
    barMargins->setContentsMargins(20, 4, 20, 0);
    auto* bar = new BarFrame(barHolder);
    barMargins->addWidget(bar);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 4, 0);
    row->setSpacing(5);

    auto* searchGroup = new QWidget(bar);
    auto* searchRow = new QHBoxLayout(searchGroup);
    searchRow->setContentsMargins(8, 5, 4, 5);
    searchRow->setSpacing(6);
    auto* glass = new QLabel(searchGroup);
    setSymbolPixmap(*glass, QStringLiteral("magnifyingglass"), 15, SystemColor::secondaryLabel);
    search_ = new QLineEdit(searchGroup);
    search_->setFrame(false);
    search_->setPlaceholderText(QStringLiteral("Filter processes, domains (Ctrl+F)"));
    search_->setFont(activity_fonts::body(font()));
    search_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // A transparent base lets the bar show through, so the field and the magnifying glass look
    // like one control.
    QPalette sp = search_->palette();
    sp.setColor(QPalette::Base, Qt::transparent);
    search_->setPalette(sp);
    // Lets eventFilter catch Tab before the field would pass the focus to the next control.
    search_->installEventFilter(this);
    clearSearch_ = new QToolButton(searchGroup);
    clearSearch_->setAutoRaise(true);
    clearSearch_->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), SystemColor::tertiaryLabel));
    clearSearch_->setToolTip(QStringLiteral("Clear"));
    clearSearch_->setAccessibleName(QStringLiteral("Clear Search"));
    searchRow->addWidget(glass);
    searchRow->addWidget(search_, 1);
    searchRow->addWidget(clearSearch_);
    row->addWidget(searchGroup, 1);
    row->addWidget(divider(bar));
    outcome_ = squareButton(bar);
    // On whole pixels of its drawing, so the octagon's sides stay straight.
    outcome_->setIconSize(QSize(16, 16));
    row->addWidget(outcome_);
    row->addWidget(divider(bar));
    clearAll_ = squareButton(bar);
    clearAll_->setIcon(symbolIcon(QStringLiteral("trash"), SystemColor::secondaryLabel));
    clearAll_->setToolTip(QStringLiteral("Clear all network activity"));
    clearAll_->setAccessibleName(QStringLiteral("Clear All"));
    row->addWidget(clearAll_);
    row->addWidget(divider(bar));
    timeRange_ = new QToolButton(bar);
    timeRange_->setAutoRaise(true);
    // The button has no action of its own; a press opens the menu at once.
    timeRange_->setPopupMode(QToolButton::InstantPopup);
    timeRange_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    timeRange_->setIcon(symbolIcon(QStringLiteral("clock"), SystemColor::secondaryLabel));
    timeRange_->setIconSize(QSize(14, 14));
    // At least 60 wide, wider when a larger font needs it.
    timeRange_->setMinimumWidth(60);
    // With a fixed policy the button keeps to its size hint, which follows the short name
    // refreshToolbar puts on it, and does not take room from the search field.
    timeRange_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timeRange_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    timeRange_->setToolTip(QStringLiteral("Change the time range for network activity"));
    auto* rangeMenu = new QMenu(timeRange_);
    const cg::RecentFlowsTimeInterval ranges[] = {cg::RecentFlowsTimeInterval::last15Minutes, cg::RecentFlowsTimeInterval::lastHour,
                                                  cg::RecentFlowsTimeInterval::last24Hours, cg::RecentFlowsTimeInterval::last7Days,
                                                  cg::RecentFlowsTimeInterval::last30Days};
    for (auto range : ranges) {
        // Separators before these two ranges give three groups: 15 minutes and an hour, then 24
        // hours, then 7 and 30 days.
        if (range == cg::RecentFlowsTimeInterval::last24Hours || range == cg::RecentFlowsTimeInterval::last7Days) rangeMenu->addSeparator();
        QAction* action = rangeMenu->addAction(QString::fromStdString(viewmodels::timeIntervalDisplayName(range)));
        // refreshToolbar compares this number with the selected range to place the checkmark, so
        // the cast must be the same in both places.
        action->setData(static_cast<int>(range));
        // The selection changes at once, which updates the button's text through the model's
        // signal. The refetch is queued instead of running inside the menu's signal, and is
        // dropped if the model has been destroyed by then.
        connect(action, &QAction::triggered, this, [this, range] {
            model_.setSelectedTimeInterval(range);
            cg::platform::mainQueue()->async([model = QPointer<viewmodels::FlowListViewModel>(&model_)] {
                if (model) model->refetchProcesses();
            });
        });
    }
    timeRange_->setMenu(rangeMenu);
    row->addWidget(timeRange_);
    column->addWidget(barHolder);

    // Banner.
    auto* bannerHolder = new QWidget(this);
    auto* bannerMargins = new QVBoxLayout(bannerHolder);
    bannerMargins->setContentsMargins(20, 8, 20, 0);
    // The banner sits in a holder that carries the margins. setHealth shows and hides this parent,
    // so no empty strip stays behind when there is nothing to warn about.
    banner_ = new NetworkExtensionHealthBanner(env_.turnOnFilter, env_.startFilterService, bannerHolder);
    bannerMargins->addWidget(banner_);
    column->addWidget(bannerHolder);
    bannerHolder->hide();
    connect(banner_, &QObject::destroyed, bannerHolder, [] {});

    // Content.
    stack_ = new QStackedWidget(this);
    tree_ = new viewmodels::ActivityTreeModel(&model_, this);
    tree_->setTrafficMonitor(env_.trafficMonitor);
    table_ = new ActivityTableView(tree_, &actions_, env_.trafficMonitor, stack_, env_.clock);
    table_->setInternetAccessPolicies(env_.policies);
    if (env_.runningPrograms) {
        // Repaints the visible rows without rebuilding the model when the set of running programs
        // has a new revision.
        connect(env_.runningPrograms, &services::RunningProcessMonitor::revisionChanged, table_->viewport(), qOverload<>(&QWidget::update));
    }
    stack_->addWidget(table_);

    QLabel* symbol = nullptr;
    QLabel* title = nullptr;
    QVBoxLayout* layout = nullptr;
    // The locals `symbol`, `title` and `layout` are filled anew for the pages that follow. What
    // must change later is kept in members: here the layout, for the outcome page its symbol and
    // title.
    noResults_ = emptyState(stack_, &symbol, &title, &layout);
    setSymbolPixmap(*symbol, QStringLiteral("magnifyingglass"), 48, SystemColor::secondaryLabel);
    title->setText(QStringLiteral("No Results Found"));
    noResultsLayout_ = layout;
    stack_->addWidget(noResults_);

    noActivity_ = emptyState(stack_, &symbol, &title, &layout);
    setSymbolPixmap(*symbol, QStringLiteral("network.slash"), 48, SystemColor::secondaryLabel);
    title->setText(QStringLiteral("No Network Activity"));
    noActivityMessage_ = explanation({}, noActivity_);
    // Index 3 is the place between the title and the closing stretch. The text is empty until
    // setHealth fills it at the end of the constructor.
    layout->insertWidget(3, noActivityMessage_);
    stack_->addWidget(noActivity_);

    outcomeEmpty_ = emptyState(stack_, &outcomeEmptySymbol_, &outcomeEmptyTitle_, &layout);
    auto* showAll = linkButton(QStringLiteral("Show All Connections"), outcomeEmpty_);
    layout->insertWidget(3, showAll, 0, Qt::AlignHCenter);
    connect(showAll, &QPushButton::clicked, this,
            [this] { model_.setConnectionOutcomeFilterEnabled(!model_.isConnectionOutcomeFilterEnabled()); });
    stack_->addWidget(outcomeEmpty_);
    column->addWidget(stack_, 1);

    // Controls to model.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setSearchText(text.toStdString()); });
    // Empties the model's search text, not the field. The field follows through searchTextChanged
    // and refreshToolbar.
    connect(clearSearch_, &QToolButton::clicked, this, [this] { model_.setSearchText(""); });
    connect(outcome_, &QToolButton::clicked, this,
            [this] { model_.setConnectionOutcomeFilterEnabled(!model_.isConnectionOutcomeFilterEnabled()); });
    // Clears nothing itself; it raises the model's confirmation flag.
    connect(clearAll_, &QToolButton::clicked, this, [this] { model_.setShowingClearAllConfirmation(true); });
    auto* find = new QShortcut(QKeySequence::Find, this);
    // Selecting the old text lets the next keystroke replace it.
    connect(find, &QShortcut::activated, this, [this] {
        search_->setFocus(Qt::ShortcutFocusReason);
        search_->selectAll();
    });

    // Model to controls.
    for (auto signal : {&viewmodels::FlowListViewModel::searchTextChanged, &viewmodels::FlowListViewModel::connectionOutcomeFilterEnabledChanged,
                        &viewmodels::FlowListViewModel::connectionHandlingModeChanged, &viewmodels::FlowListViewModel::clearAllRequestIDChanged,
                        &viewmodels::FlowListViewModel::selectedTimeIntervalChanged}) {
        connect(&model_, signal, this, &ActivityPanel::refreshToolbar);
    }
    // These signals can change which page is due or what it says. The search text and the outcome
    // settings are in both loops because they affect the bar as well as the content.
    for (auto signal : {&viewmodels::FlowListViewModel::filteredTableItemsUpdated, &viewmodels::FlowListViewModel::searchTextChanged,
                        &viewmodels::FlowListViewModel::connectionOutcomeFilterEnabledChanged,
                        &viewmodels::FlowListViewModel::connectionHandlingModeChanged}) {
        connect(&model_, signal, this, &ActivityPanel::refreshContent);
    }
    connect(&model_, &viewmodels::FlowListViewModel::selectionChanged, this, &ActivityPanel::postMapSelection);
    connect(&model_, &viewmodels::FlowListViewModel::rowToRevealChanged, this, &ActivityPanel::revealRequestedRow);
    // Block rules are used twice: the no-results page lists those that match the search, and the
    // table's rows are repainted. For the allow list a repaint is enough.
    connect(&actions_.blockList(), &viewmodels::BlockListViewModel::blockRulesChanged, this, &ActivityPanel::refreshContent);
    connect(&actions_.blockList(), &viewmodels::BlockListViewModel::blockRulesChanged, table_->viewport(), qOverload<>(&QWidget::update));
    connect(&actions_.allowList(), &viewmodels::AllowListViewModel::allowRulesChanged, table_->viewport(), qOverload<>(&QWidget::update));

    // The map's pick filters the table.
    QPointer<ActivityPanel> self(this);
    // A missing or non-array `regionCodes` gives an empty set, and entries that are not strings
    // are skipped: ["DE", 5, "FR"] becomes {"DE", "FR"}. The guarded pointer covers a notification
    // that arrives after the panel is gone.
    mapPickObserver_ = env_.center->addObserver(cg::notifications::MapEndpointSelectedNotification, [self](const cg::Notification& n) {
        if (!self) return;
        std::set<std::string> codes;
        const auto it = n.userInfo.find("regionCodes");
        if (it != n.userInfo.end() && it->is_array()) {
            for (const auto& code : *it) {
                if (code.is_string()) codes.insert(code.get<std::string>());
            }
        }
        self->model_.setMapSelectedRegionCodesFilter(std::move(codes));
    });

    // Row order held while the user looks further down or at a row's popover.
    table_->onScrolledAwayChange = [this](bool) { updateRowOrderFreeze(); };
    table_->onShowTrafficPopover = [this](const viewmodels::HierarchicalTableItem& row) { showTrafficPopover(row); };
    auto& presenter = TrafficPopoverPresenter::shared();
    // The presenter is shared and holds one handler. An id means a popover is showing, no id that
    // it has closed; either way the freeze is worked out again.
    presenter.onPresentedRowChange = [self](const std::optional<QVariant>& id) {
        if (!self) return;
        self->trafficPopoverOpen_ = id.has_value();
        self->updateRowOrderFreeze();
    };
    // A popover may already be open when the panel is built, and the handler above hears only of
    // later changes.
    trafficPopoverOpen_ = presenter.presentedRowID().has_value();

    // Fills the widgets from the present state, since the connections above report only changes
    // from now on. Without a health source the state is `notApplicable`.
    setHealth(env_.health ? env_.health() : cg::NetworkExtensionHealth::notApplicable);
    refreshToolbar();
    refreshContent();
    updateRowOrderFreeze();
    // A request made before the panel existed has sent its signal already, so it is picked up
    // here.
    if (model_.rowToReveal()) revealRequestedRow();
}

// Empties the shared presenter's handler, so that later popover changes are not sent to a
// destroyed panel.
ActivityPanel::~ActivityPanel() {
    auto& presenter = TrafficPopoverPresenter::shared();
    presenter.onPresentedRowChange = nullptr;
}

QWidget* ActivityPanel::currentContent() const { return stack_->currentWidget(); }

// Passes the health on to the banner and to the no-activity page. The failure and the refused
// rules are asked for afresh on each call, so calling this again with the same health also brings
// those texts up to date. A source that is not set counts as having nothing to report.
void ActivityPanel::setHealth(cg::NetworkExtensionHealth health) {
    health_ = health;
    const auto notTaken = env_.rulesNotTaken ? env_.rulesNotTaken() : std::nullopt;
    banner_->setHealth(health, env_.filterFailure ? env_.filterFailure() : std::nullopt, notTaken);
    // Rules that were not taken are enough to show the banner, even when the health is no warning.
    banner_->parentWidget()->setVisible(cg::isWarning(health) || notTaken.has_value());
    noActivityMessage_->setText(viewmodels::noNetworkActivityMessage(health));
}

void ActivityPanel::refreshToolbar() {
    const QString text = QString::fromStdString(model_.searchText());
    // setText moves the cursor to the end and drops the undo history, so it is skipped when the
    // field already holds the text, as it does while the user types. The field reports to the
    // model through textEdited, which setText does not emit, so this write does not loop back.
    if (search_->text() != text) search_->setText(text);
    clearSearch_->setVisible(!text.isEmpty());
    const cg::ConnectionOutcomeFilterTarget target(model_.connectionHandlingMode());
    const auto look = viewmodels::outcomeFilterLook(target, model_.isConnectionOutcomeFilterEnabled());
    SystemColor tint = SystemColor::secondaryLabel;
    // No tint leaves the secondary colour; a tint other than red is drawn green.
    if (look.tint) tint = *look.tint == viewmodels::Tint::red ? SystemColor::red : SystemColor::green;
    outcome_->setIcon(symbolIcon(look.symbol, tint));
    outcome_->setToolTip(look.tooltip);
    outcome_->setAccessibleName(look.tooltip);
    outcome_->setAccessibleDescription(look.accessibilityValue);
    // Disabled for as long as the model holds a clear-all request, so a second one can't be
    // started from here meanwhile.
    clearAll_->setEnabled(!model_.clearAllRequestID().has_value());
    timeRange_->setText(QString::fromStdString(viewmodels::timeIntervalShortName(model_.selectedTimeInterval())));
    for (QAction* action : timeRange_->menu()->actions()) {
        if (action->isSeparator()) continue;
        const bool current = action->data().toInt() == static_cast<int>(model_.selectedTimeInterval());
        // The null icon removes the checkmark from the range chosen before.
        action->setIcon(current ? symbolIcon(QStringLiteral("checkmark")) : QIcon());
    }
}

void ActivityPanel::refreshContent() {
    switch (viewmodels::activityContent(model_)) {
        case ActivityContent::table: stack_->setCurrentWidget(table_); break;
        case ActivityContent::noResults:
            // Rebuilt before the page is shown and on each refresh that ends here, because the
            // sentence and the matches depend on the search text, the range and the block rules.
            rebuildNoResults();
            stack_->setCurrentWidget(noResults_);
            break;
        case ActivityContent::noNetworkActivity: stack_->setCurrentWidget(noActivity_); break;
        case ActivityContent::outcomeEmpty: {
            // The look is asked for as if the filter were on, since this page describes what the
            // filter left empty.
            const auto look = viewmodels::outcomeFilterLook(cg::ConnectionOutcomeFilterTarget(model_.connectionHandlingMode()), true);
            setSymbolPixmap(*outcomeEmptySymbol_, look.emptySymbol, 48, SystemColor::secondaryLabel);
            outcomeEmptyTitle_->setText(look.emptyTitle);
            stack_->setCurrentWidget(outcomeEmpty_);
            break;
        }
    }
}

void ActivityPanel::rebuildNoResults() {
    // Everything after the symbol and the title is rebuilt: the sentence, the matches, the button.
    while (noResultsLayout_->count() > 4) {
        // The layout starts with 4 items. A sentence, a match box and a button make 7, so index 3
        // is taken three times, until the closing stretch is back at 3. The widgets go through
        // deleteLater because the "Clear Search" button can be the sender of the signal that led
        // here. takeAt hands over the layout item, which must be deleted separately.
        QLayoutItem* item = noResultsLayout_->takeAt(3);
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    // Counts up with each insertion: the sentence goes to 3, the match box, if there is one, to 4,
    // and the button after them.
    int at = 3;
    noResultsLayout_->insertWidget(at++, explanation(viewmodels::noResultsMessage(model_.searchText(), model_.selectedTimeInterval()), noResults_));
    const auto matches = viewmodels::blockRulesMatchingSearch(actions_.blockList(), model_.searchText());
    if (!matches.empty()) {
        const bool enabled = actions_.blockList().isBlockListEnabled();
        auto* box = new QFrame(noResults_);
        box->setMaximumWidth(360);
        followAppearance(*box, [box, enabled] {
            const QColor red = systemColor(SystemColor::red);
            // The selector names the box because QLabel is itself a QFrame: a plain QFrame rule
            // would draw a border round the labels inside too. The colours are fixed text once
            // written into the sheet, so they are computed inside this callback. HexArgb keeps the
            // alpha, which is about half as strong when the block list is off.
            box->setStyleSheet(QStringLiteral("QFrame#matches { background: %1; border: 1px solid %2; border-radius: 8px; }")
                                   .arg(withAlpha(red, enabled ? 0.08 : 0.04).name(QColor::HexArgb),
                                        withAlpha(red, enabled ? 0.3 : 0.15).name(QColor::HexArgb)));
        });
        box->setObjectName(QStringLiteral("matches"));
        auto* lines = new QVBoxLayout(box);
        lines->setContentsMargins(12, 12, 12, 12);
        lines->setSpacing(10);
        // At most three matches get a line. With 5 matches there are three lines and "and 2 more";
        // with exactly 3 the extra line is left out.
        for (std::size_t i = 0; i < std::min<std::size_t>(3, matches.size()); ++i) {
            const auto& rule = matches[i];
            auto* line = new QHBoxLayout;
            line->setSpacing(10);
            auto* icon = new QLabel(box);
            icon->setObjectName(QStringLiteral("blockListMatchIcon"));
            icon->setFixedSize(24, 24);
            icon->setAlignment(Qt::AlignCenter);
            // An app rule shows the app's own icon; a domain rule, even one limited to an app, the globe.
            if (rule.executablePath()) {
                setIconPixmap(*icon, iconFor(rule.appIconImage()), 24);
            } else {
                setSymbolPixmap(*icon, QStringLiteral("globe"), 16, SystemColor::secondaryLabel);
            }
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* ruleTitle = plainLabel(viewmodels::blockListMatchTitle(rule), box);
            QFont medium = ruleTitle->font();
            medium.setWeight(QFont::Medium);
            ruleTitle->setFont(medium);
            auto* subtitle = plainLabel(viewmodels::blockListMatchSubtitle(enabled), box);
            subtitle->setFont(activity_fonts::caption(font()));
            texts->addWidget(ruleTitle);
            texts->addWidget(subtitle);
            line->addWidget(icon);
            line->addLayout(texts, 1);
            lines->addLayout(line);
        }
        if (matches.size() >= 4) {
            auto* more = plainLabel(QStringLiteral("and %1 more").arg(matches.size() - 3), box);
            more->setFont(activity_fonts::caption(font()));
            lines->addWidget(more);
        }
        auto* show = linkButton(QStringLiteral("Show in Block List"), box);
        std::set<cg::UUID> ids;
        // Collects the ids of all matches, including those summed up as "more". The button's
        // handler keeps its own copy, since `matches` ends with this method.
        for (const auto& rule : matches) ids.insert(rule.id);
        connect(show, &QPushButton::clicked, this, [this, ids] {
            // The ids are set before the notification is posted, so they are in place when the
            // block list is asked to show.
            actions_.blockList().setRuleIDsToReveal(ids);
            env_.center->post(cg::notifications::ShowBlockListFromMenuNotification);
        });
        lines->addWidget(show, 0, Qt::AlignLeft);
        // The holder gives the centred box the same 32-pixel side margins as the sentence above
        // it.
        auto* holder = new QWidget(noResults_);
        auto* holderRow = new QHBoxLayout(holder);
        holderRow->setContentsMargins(32, 0, 32, 0);
        holderRow->addWidget(box, 0, Qt::AlignHCenter);
        noResultsLayout_->insertWidget(at++, holder);
    }
    auto* clear = linkButton(QStringLiteral("Clear Search"), noResults_);
    connect(clear, &QPushButton::clicked, this, [this] { model_.setSearchText(""); });
    noResultsLayout_->insertWidget(at, clear, 0, Qt::AlignHCenter);
}

// Tracks one popover at a time; a new one replaces the last, whose events are then no longer
// watched. Null and the popover already tracked are ignored, which avoids a second connection to
// `destroyed`. The closing update is needed because the popover may be visible already, with its
// Show event past.
void ActivityPanel::holdRowOrderWhileOpen(QWidget* popover) {
    if (!popover || popover == appInfoPopover_) return;
    if (appInfoPopover_) appInfoPopover_->removeEventFilter(this);
    appInfoPopover_ = popover;
    popover->installEventFilter(this);
    connect(popover, &QObject::destroyed, this, &ActivityPanel::updateRowOrderFreeze);
    updateRowOrderFreeze();
}

// The order is frozen while at least one of three reasons holds: the traffic popover, the tracked
// popover, or a table scrolled away from its top. Callers report that something changed, and the
// answer is computed here from the current state.
void ActivityPanel::updateRowOrderFreeze() {
    const bool appInfoOpen = appInfoPopover_ && appInfoPopover_->isVisible();
    const bool frozen = trafficPopoverOpen_ || appInfoOpen || table_->isAwayFromTop();
    const bool was = model_.isRowOrderFrozen();
    model_.setRowOrderFrozen(frozen);
    // Fetches only on the step from frozen to free. If a popover closes while the table is
    // scrolled down, the order stays frozen and nothing is fetched; scrolling back to the top then
    // frees it and queues one fetch.
    if (was && !frozen) {
        cg::platform::mainQueue()->async([model = QPointer<viewmodels::FlowListViewModel>(&model_)] {
            if (model) model->fetchNewFlows();
        });
    }
}

void ActivityPanel::postMapSelection() {
    // Starts as an array, so an empty selection is posted as [] and not as null.
    nlohmann::json codes = nlohmann::json::array();
    for (const auto& code : actions_.selectedRegionCodes()) codes.push_back(code);
    env_.center->post(cg::notifications::MapSelectionChangedNotification, {}, {{"selectedRegionCodes", codes}});
}

void ActivityPanel::revealRequestedRow() {
    const auto id = model_.rowToReveal();
    if (!id) return;
    // Runs later from the main queue with its own copy of the id, as the model's request may
    // change in between.
    cg::platform::mainQueue()->async([self = QPointer<ActivityPanel>(this), id = *id] {
        if (!self) return;
        self->table_->revealRow(id);
        // Cleared only if it is still the request just served. If row B was requested while row A
        // waited, B stays for its own queued call.
        if (self->model_.rowToReveal() == id) self->model_.setRowToReveal(std::nullopt);
    });
}

// Rows without a traffic target are ignored. The id and the target are copied, because the delayed
// part below must not rely on `row` still being there.
void ActivityPanel::showTrafficPopover(const viewmodels::HierarchicalTableItem& row) {
    auto target = viewmodels::trafficTarget(row);
    if (!target) return;
    const viewmodels::RowID id = row.id();
    model_.setSelection({id});
    auto& presenter = TrafficPopoverPresenter::shared();
    QPointer<ActivityPanel> self(this);
    // Sets the handler again, since another user of the shared presenter may have replaced or
    // emptied it after the constructor ran.
    presenter.onPresentedRowChange = [self](const std::optional<QVariant>& shown) {
        if (!self) return;
        self->trafficPopoverOpen_ = shown.has_value();
        self->updateRowOrderFreeze();
    };
    cg::platform::mainQueue()->asyncAfter(std::chrono::milliseconds(50), [self, id, target = *target] {
        if (!self) return;
        auto* view = self->table_;
        // Looked up from the id after the delay, because rows may have moved during those 50
        // milliseconds. The button's rectangle below comes from the same index.
        const QModelIndex index = self->tree_->indexForRowID(id);
        // Creates the view when the presenter calls it, and gives null if the panel has gone by
        // then.
        auto build = [self, target]() -> QWidget* {
            if (!self) return nullptr;
            auto& config = cg::AppConfig::shared();
            // Opens on the timeframe stored last, or on an hour when none is stored. The view's
            // callback below stores a new choice.
            const auto timeframe = config.trafficPopoverTimeframe().value_or(cg::TrafficTimeframe::hour);
            auto popoverModel = std::make_unique<viewmodels::TrafficPopoverViewModel>(target, timeframe);
            QPointer<viewmodels::FlowListViewModel> table(&self->model_);
            return new TrafficPopoverView(
                std::move(popoverModel),
                [table](const std::string& key) -> std::optional<viewmodels::TrafficAppInfo> {
                    // The popover can outlast the table model; names and icons then simply have no
                    // answer.
                    if (!table) return std::nullopt;
                    return table->trafficAppInfo(key);
                },
                [](cg::TrafficTimeframe t) { cg::AppConfig::shared().setTrafficPopoverTimeframe(t); }, self->env_.trafficMonitor);
        };
        TrafficPopoverPresenter::shared().togglePopover(QString::fromStdString(id), view, index, build, view->trafficButtonRect(index));
    });
}

// Show and Hide of the tracked popover are observed and passed on. Tab in the search field is
// consumed, even with an empty table, so the focus then stays where it is. Shift+Tab arrives as a
// different key and still moves the focus backwards.
bool ActivityPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == appInfoPopover_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) updateRowOrderFreeze();
    if (watched == search_ && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab) {
        handleSearchTab();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Selects the first filtered row before focusing the table, so the arrow keys have a row to start
// from. With no rows, both selection and focus are left alone.
void ActivityPanel::handleSearchTab() {
    const auto& items = model_.filteredTableItems();
    if (items.empty()) return;
    model_.setSelection({items.front().id()});
    table_->setFocus(Qt::TabFocusReason);
}

}  // namespace brenvik::views
