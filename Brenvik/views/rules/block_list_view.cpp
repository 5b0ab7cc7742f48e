/*
 * Shows the Block List as an empty state or a list of rules and blocklists, and passes what the
 * user does to the screen model, the block list or the manager. Model signals drive the widgets in
 * return: selection, dimming, the visible page and the removal question are all set from the
 * screen's state. A removal may need an answer first, in which case the screen sets a pending
 * removal and showPendingRemoval asks. Since signals report only later changes, the constructor
 * ends by reading the current state once.
 */
#include "views/rules/block_list_view.h"

#include "views/common/alert_box.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "views/common/menu_items.h"
#include "views/common/text_styles.h"
#include "views/rules/add_blocklists_sheet.h"
#include "views/rules/add_entries_sheets.h"
#include "views/rules/import_progress_sheet.h"
#include "views/rules/rule_list_widget.h"
#include "views/rules/rule_screen_parts.h"

namespace brenvik::views {

namespace {

const QString kExplanation = QStringLiteral("Block List allows you to create rules to block all connection to domains, or entire apps.");

}  // namespace

// The context's blockList, manager, imports and filePanel must be set, as they are dereferenced
// while the members are built. An empty makeDomainUsage is allowed and replaced by a plain
// RuleDomainUsage.
BlockListView::BlockListView(const RuleScreensContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      screen_(std::make_unique<viewmodels::BlockListScreenModel>(
          *context.blockList, *context.manager,
          context.makeDomainUsage ? context.makeDomainUsage() : std::make_unique<viewmodels::RuleDomainUsage>(), context.wallClock)),
      imports_(*context.blockList, *context.imports, *context.filePanel) {
    setObjectName(QStringLiteral("blockListView"));
    setMinimumSize(400, 500);
    stack_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);

    // Empty state.
    auto* addNew = filledButton(QStringLiteral("plus"), QStringLiteral("Add new Rule"), true);
    addNew->setObjectName(QStringLiteral("addNewRuleButton"));
    connect(addNew, &QToolButton::clicked, this, &BlockListView::addRule);
    auto* browse = filledButton(QStringLiteral("shield.lefthalf.filled"), QStringLiteral("Browse Ready-Made Lists…"), false);
    browse->setObjectName(QStringLiteral("browseButton"));
    browse->setToolTip(QStringLiteral("Block ads, trackers and malware with a ready-made list"));
    connect(browse, &QToolButton::clicked, this, &BlockListView::addBlocklists);
    // This menu is not shared with the list page: the LuLu entry calls a different import method
    // here than in the menu below the list.
    auto* emptyImport = importMenuButton(
        {}, true,
        {{QStringLiteral("Little Snitch Rules…"), [this] { importLittleSnitch(); }},
         {QStringLiteral("LuLu Rules…"), [this] { views::showImportOutcome(this, imports_.importLuLuFromEmptyScreen()); }}});
    // Page 0 of the stack, with the list page added after it as page 1; showState picks by these
    // numbers.
    stack_->addWidget(emptyStatePage(QStringLiteral("hand.raised.fill"), QStringLiteral("Block List"),
                                     {kExplanation, QStringLiteral("Or block ads, trackers and malware in every app with lists kept by "
                                                                   "their publishers.")},
                                     {addNew, browse, emptyImport}));

    // The list.
    auto* listPage = new QWidget;
    auto* listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    auto* header = new QVBoxLayout;
    header->setContentsMargins(16, 16, 16, 8);
    header->setSpacing(8);
    switch_ = new SwitchButton(QStringLiteral("Block List"), textFont(TextStyle::title, QFont::DemiBold));
    switch_->setObjectName(QStringLiteral("blockListSwitch"));
    // A click goes to the block list itself. The state shown comes back through isDimmedChanged,
    // so the switch also follows changes made elsewhere.
    connect(switch_, &SwitchButton::clicked, this, [this](bool on) { context_.blockList->setBlockListEnabled(on); });
    header->addWidget(switch_, 0, Qt::AlignLeft);
    header->addWidget(secondaryText(kExplanation));
    listLayout->addLayout(header);
    list_ = new RuleListWidget(screen_->rows(), listPage);
    list_->setObjectName(QStringLiteral("blockRulesList"));
    listLayout->addWidget(list_, 1);
    auto* add = symbolButton(QStringLiteral("plus"), QStringLiteral("Add new rule"));
    add->setObjectName(QStringLiteral("addButton"));
    connect(add, &QToolButton::clicked, this, &BlockListView::addRule);
    remove_ = symbolButton(QStringLiteral("minus"), QStringLiteral("Remove the selected rules and blocklists"));
    remove_->setObjectName(QStringLiteral("removeButton"));
    // This may not remove anything yet: where the screen wants an answer first, it announces a
    // pending removal and the work goes on in showPendingRemoval.
    connect(remove_, &QToolButton::clicked, this, [this] { screen_->removeSelection(); });
    auto* menuImport = importMenuButton(
        QStringLiteral("Import rules from Little Snitch or LuLu"), false,
        {{QStringLiteral("Little Snitch Rules…"), [this] { importLittleSnitch(); }},
         {QStringLiteral("LuLu Rules…"), [this] { views::showImportOutcome(this, imports_.importLuLuFromMenu()); }}});
    listLayout->addWidget(bottomBar({add, remove_}, {menuImport}));
    stack_->addWidget(listPage);

    // Items are passed on unfiltered, because a selection here can hold blocklists as well as
    // rules.
    connect(list_, &RuleListWidget::itemsSelected, this, [this](const auto& items) { screen_->setSelection(items); });
    // As the minus button: the same question first where the screen asks one.
    connect(list_, &RuleListWidget::deleteRequested, this, [this] { screen_->removeSelection(); });
    connect(screen_.get(), &viewmodels::BlockListScreenModel::selectionChanged, this, [this] {
        list_->setSelectedItems(screen_->selection());
        remove_->setEnabled(!screen_->selection().empty());
    });
    // New rows come without Qt's selection, so the screen's is put back on them. The next
    // connection does the same after rows were removed, when Qt may have changed its own
    // selection.
    connect(&screen_->rows(), &QAbstractItemModel::rowsInserted, this, [this] { list_->setSelectedItems(screen_->selection()); });
    connect(&screen_->rows(), &QAbstractItemModel::rowsRemoved, this, [this] { list_->setSelectedItems(screen_->selection()); });
    connect(screen_.get(), &viewmodels::BlockListScreenModel::scrollRequested, list_, &RuleListWidget::scrollToRow);
    connect(screen_.get(), &viewmodels::BlockListScreenModel::showsEmptyStateChanged, this, &BlockListView::showState);
    connect(screen_.get(), &viewmodels::BlockListScreenModel::isDimmedChanged, this, [this] {
        // Switch and dimming are opposites of one value: with isDimmed true the list is dimmed and
        // the switch is off.
        list_->setDimmed(screen_->isDimmed());
        switch_->setChecked(!screen_->isDimmed());
    });
    connect(screen_.get(), &viewmodels::BlockListScreenModel::pendingRemovalChanged, this, &BlockListView::showPendingRemoval);
    connect(list_, &RuleListWidget::contextMenuRequested, this, [this](const auto& items, const QPoint& at) {
        const auto menu = screen_->menuFor(items);
        if (menu.items.empty()) return;
        auto* qmenu = new QMenu(this);
        qmenu->setAttribute(Qt::WA_DeleteOnClose);
        // The callback runs after this handler has returned, as popup does not wait, so it keeps
        // its own copy of the items. The action therefore applies to what was clicked, not to
        // whatever is selected by then.
        fillMenu(*qmenu, menu.items, [this, items](const viewmodels::MenuItem& item) { screen_->perform(item, items, *context_.desktop); });
        qmenu->popup(at);
    });
    connect(list_, &RuleListWidget::browseClicked, this, &BlockListView::addBlocklists);
    connect(list_, &RuleListWidget::blocklistMenuClicked, this, &BlockListView::showBlocklistMenu);
    connect(list_, &RuleListWidget::blocklistSwitchClicked, this,
            [this](const std::string& id, bool on) { context_.manager->setEnabled(on, id); });
    connect(list_, &RuleListWidget::retryClicked, this, [this](const std::string& id) { context_.manager->enqueueInstall(id); });

    // The screen may already hold a selection or be dimmed when the view is built, and no signal
    // will repeat that, so each widget is set from it here.
    list_->setDimmed(screen_->isDimmed());
    switch_->setChecked(!screen_->isDimmed());
    list_->setSelectedItems(screen_->selection());
    remove_->setEnabled(!screen_->selection().empty());
    showState();
}

BlockListView::~BlockListView() = default;

// Runs at each show event, not just the first, so coming back to the view scrolls to the selected
// rule again.
void BlockListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Once the rows are laid out: the rule a reveal request selected comes into view.
    QTimer::singleShot(0, this, [this] { screen_->scrollToFirstSelectedRule(false); });
}

void BlockListView::showState() { stack_->setCurrentIndex(screen_->showsEmptyState() ? 0 : 1); }

void BlockListView::addRule() {
    auto* sheet = new AddBlockListEntriesSheet(*context_.blockList, *context_.filePanel, context_.center, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void BlockListView::addBlocklists() {
    auto* sheet = new AddBlocklistsSheet(*context_.manager, *context_.desktop, context_.center, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void BlockListView::showBlocklistMenu(const std::string& id, const QPoint& at) {
    // The set holds just the blocklist whose button was clicked, so the menu acts on that one
    // whatever else is selected. Both the menu's content and its actions then take the same path
    // as the context menu.
    const std::set<viewmodels::BlockListItem> items{viewmodels::BlockListItem::blocklist(id)};
    const auto menu = screen_->menuFor(items);
    auto* qmenu = new QMenu(this);
    qmenu->setObjectName(QStringLiteral("blocklistMenu"));
    qmenu->setAttribute(Qt::WA_DeleteOnClose);
    fillMenu(*qmenu, menu.items, [this, items](const viewmodels::MenuItem& item) { screen_->perform(item, items, *context_.desktop); });
    qmenu->popup(at);
}

// Runs whenever the pending removal changes and brings the question in line with it: pending and
// no box opens one, pending with a box open keeps that box, and nothing pending closes a box that
// is still open.
void BlockListView::showPendingRemoval() {
    const auto& pending = screen_->pendingRemoval();
    if (!pending) {
        // Closing also emits finished, so the handler below runs with the confirm button not
        // clicked and takes the cancel branch.
        if (confirmation_) confirmation_->close();
        return;
    }
    if (confirmation_) return;
    confirmation_ = makeTitledAlert(QMessageBox::Warning, QString::fromStdString(pending->title()),
                                    QString::fromStdString(pending->message()), this);
    confirmation_->setObjectName(QStringLiteral("removalConfirmation"));
    auto* confirm = confirmation_->addButton(QString::fromStdString(pending->confirmTitle()), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    // The one button with the reject role also serves as the escape button; without it Escape and
    // the window's close button would do nothing.
    confirmation_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_->setWindowModality(Qt::WindowModal);
    connect(confirmation_, &QMessageBox::finished, this, [this, confirm] {
        // The clicked button is compared because the result code of a custom button does not tell
        // which one it was. Cancel, Escape and closing the window all count as a no. The box still
        // exists here, as its deletion on close comes after finished.
        const bool confirmed = confirmation_->clickedButton() == confirm;
        // Must be cleared before the screen is told: confirming or cancelling can change the
        // pending removal and so call showPendingRemoval again, which would otherwise find the
        // finished box and close it or refuse to open a new one.
        confirmation_ = nullptr;
        if (confirmed) {
            screen_->confirmRemoval();
        } else {
            screen_->cancelRemoval();
        }
    });
    confirmation_->open();
}

void BlockListView::importLittleSnitch() {
    // Guards the alert against a view destroyed during the import; the completion closes the
    // progress sheet in either case and shows the outcome only if the view is still there.
    QPointer<BlockListView> self(this);
    ImportProgressSheet::runOver(this, QStringLiteral("Importing Little Snitch Rules…"), [&](auto progress, auto close) {
        return imports_.importLittleSnitch(std::move(progress), [self, close](const viewmodels::ImportOutcome& outcome) {
            close();
            if (self) views::showImportOutcome(self, outcome);
        });
    });
}

}  // namespace brenvik::views
