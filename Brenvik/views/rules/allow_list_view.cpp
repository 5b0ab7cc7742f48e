/*
 * Shows the Allow List as one of two stacked pages, an empty state or the rule list, as the screen
 * model says. The list widget reports selections and requests as items; these are turned into rule
 * ids for the model, whose own selection is then written back to the widget. The model thus holds
 * the selection that counts, and the remove button follows it. Adding goes through a sheet,
 * importing through imports_, whose outcome is shown as an alert over this view.
 */
#include "views/rules/allow_list_view.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "views/common/menu_items.h"
#include "views/common/text_styles.h"
#include "views/rules/add_entries_sheets.h"
#include "views/rules/import_progress_sheet.h"
#include "views/rules/rule_list_widget.h"
#include "views/rules/rule_screen_parts.h"

namespace brenvik::views {

namespace {

const QString kExplanation = QStringLiteral(
    "Allow List creates exceptions for apps, domains, and IPs while Block All mode is active. Its domain and IP rules also unblock "
    "what a blocklist blocks, in every mode.");
const QString kImportTooltip = QStringLiteral("Import allow rules from a text or CSV file, Little Snitch or LuLu");

// The list widget speaks in BlockListItem values while the allow list's model wants bare ids.
// Items of another kind than rule have no place in that model and are dropped.
std::set<cg::UUID> ruleIDs(const std::set<viewmodels::BlockListItem>& items) {
    std::set<cg::UUID> ids;
    for (const auto& item : items) {
        if (item.kind == viewmodels::BlockListItem::Kind::rule) ids.insert(item.ruleID);
    }
    return ids;
}

// The way back from ruleIDs: each id becomes a rule item, so a set of rule items passed through
// both comes out unchanged.
std::set<viewmodels::BlockListItem> itemsOf(const std::set<cg::UUID>& ids) {
    std::set<viewmodels::BlockListItem> items;
    for (const auto& id : ids) items.insert(viewmodels::BlockListItem::rule(id));
    return items;
}

}  // namespace

// The context's allowList, imports and filePanel are dereferenced while the members are built, so
// they must be set. makeDomainUsage may be empty; a plain RuleDomainUsage then takes its place.
AllowListView::AllowListView(const RuleScreensContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      screen_(std::make_unique<viewmodels::AllowListScreenModel>(*context.allowList, context.makeDomainUsage
                                                                                          ? context.makeDomainUsage()
                                                                                          : std::make_unique<viewmodels::RuleDomainUsage>())),
      imports_(*context.allowList, *context.imports, *context.filePanel) {
    setObjectName(QStringLiteral("allowListView"));
    setMinimumSize(400, 500);
    // One set of entries feeds both import buttons, so the empty page and the list offer the same
    // imports.
    auto importItems = std::vector<std::pair<QString, std::function<void()>>>{
        {QStringLiteral("Text or CSV File…"), [this] { views::showImportOutcome(this, imports_.importTextFile()); }},
        {QString(), {}},
        {QStringLiteral("Little Snitch Rules…"), [this] { importLittleSnitch(); }},
        {QStringLiteral("LuLu Rules…"), [this] { views::showImportOutcome(this, imports_.importLuLu()); }},
    };

    stack_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);

    // Empty state.
    auto* addNew = filledButton(QStringLiteral("plus"), QStringLiteral("Add new rule"), true);
    addNew->setObjectName(QStringLiteral("addNewRuleButton"));
    connect(addNew, &QToolButton::clicked, this, &AllowListView::addRule);
    auto* emptyImport = importMenuButton(kImportTooltip, true, importItems);
    // Added first and therefore page 0; the list page below becomes page 1. showState relies on
    // this order.
    stack_->addWidget(emptyStatePage(QStringLiteral("checkmark.shield.fill"), QStringLiteral("Allow List"), {kExplanation}, {addNew, emptyImport}));

    // The list.
    auto* listPage = new QWidget;
    auto* listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    auto* header = new QVBoxLayout;
    header->setContentsMargins(16, 16, 16, 8);
    header->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Allow List"));
    title->setFont(textFont(TextStyle::title, QFont::DemiBold));
    header->addWidget(title);
    header->addWidget(secondaryText(kExplanation));
    listLayout->addLayout(header);
    list_ = new RuleListWidget(screen_->rows(), listPage);
    list_->setObjectName(QStringLiteral("allowRulesList"));
    listLayout->addWidget(list_, 1);
    auto* add = symbolButton(QStringLiteral("plus"), QStringLiteral("Add new rule"));
    add->setObjectName(QStringLiteral("addButton"));
    connect(add, &QToolButton::clicked, this, &AllowListView::addRule);
    remove_ = symbolButton(QStringLiteral("minus"), QStringLiteral("Remove selected rule"));
    remove_->setObjectName(QStringLiteral("removeButton"));
    connect(remove_, &QToolButton::clicked, this, [this] { screen_->removeRules(screen_->selection()); });
    listLayout->addWidget(bottomBar({add, remove_}, {importMenuButton(kImportTooltip, false, importItems)}));
    stack_->addWidget(listPage);

    connect(list_, &RuleListWidget::itemsSelected, this, [this](const auto& items) { screen_->setSelection(ruleIDs(items)); });
    // Removes the items the list names in its request, whereas the minus button removes the
    // model's selection.
    connect(list_, &RuleListWidget::deleteRequested, this, [this](const auto& items) { screen_->removeRules(ruleIDs(items)); });
    connect(screen_.get(), &viewmodels::AllowListScreenModel::selectionChanged, this, [this] {
        list_->setSelectedItems(itemsOf(screen_->selection()));
        remove_->setEnabled(!screen_->selection().empty());
    });
    // Rebuilt rows come without Qt's selection; the screen's is shown on them again.
    connect(&screen_->rows(), &QAbstractItemModel::rowsInserted, this, [this] { list_->setSelectedItems(itemsOf(screen_->selection())); });
    connect(screen_.get(), &viewmodels::AllowListScreenModel::scrollRequested, list_, &RuleListWidget::scrollToRow);
    connect(screen_.get(), &viewmodels::AllowListScreenModel::showsEmptyStateChanged, this, &AllowListView::showState);
    connect(list_, &RuleListWidget::contextMenuRequested, this, [this](const auto& items, const QPoint& at) {
        // The ids are taken once and copied into the action's callback. popup returns while the
        // menu is still open, so the callback runs after this handler has ended, and acts on the
        // rules that were clicked even if the selection has changed since.
        const auto ids = ruleIDs(items);
        const auto menuItems = screen_->menuFor(ids);
        if (menuItems.empty()) return;
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        fillMenu(*menu, menuItems, [this, ids](const viewmodels::MenuItem& item) { screen_->perform(item, ids, *context_.desktop); });
        menu->popup(at);
    });
    // selectionChanged reports changes only, so the button's first state is set by hand.
    remove_->setEnabled(false);
    showState();
}

AllowListView::~AllowListView() = default;

void AllowListView::showState() { stack_->setCurrentIndex(screen_->showsEmptyState() ? 0 : 1); }

void AllowListView::addRule() {
    // Each call makes a new sheet with an empty box. open does not block, and the sheet deletes
    // itself when closed, so no pointer to it is kept.
    auto* sheet = new AddAllowListEntriesSheet(*context_.allowList, *context_.filePanel, context_.center, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void AllowListView::importLittleSnitch() {
    // The import may finish after this view is destroyed; the QPointer lets the completion notice
    // that.
    QPointer<AllowListView> self(this);
    // The outer lambda borrows this function's locals and must run before runOver returns. The
    // inner one holds copies of self and close, so it may run later.
    ImportProgressSheet::runOver(this, QStringLiteral("Importing Little Snitch Rules…"), [&](auto progress, auto close) {
        return imports_.importLittleSnitch(std::move(progress), [self, close](const viewmodels::ImportOutcome& outcome) {
            // The progress sheet is closed first, so it does not stand in the way of the alert,
            // and it is closed even when the view is gone.
            close();
            if (self) views::showImportOutcome(self, outcome);
        });
    });
}

}  // namespace brenvik::views
