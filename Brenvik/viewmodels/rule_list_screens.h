#pragma once
// What the Allow List and Block List screens decide: which state they show, the rows, the
// selection and what removal does to it, the menus of selected rows and their actions, the
// confirmation of blocklist removals, reveal requests, and when the list scrolls. The widgets
// only draw this and forward clicks.

#include <QObject>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "services/blocklist_manager.h"
#include "services/desktop_actions.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "viewmodels/menu_item.h"
#include "viewmodels/rule_domain_usage.h"
#include "viewmodels/rule_list_model.h"

namespace brenvik::viewmodels {

// The context menu of selected rules: copy, show in the file manager, block for good (Block
// List only, for "Block Until Quit" rules), remove. Action ids: "copy", "reveal",
// "blockForGood", "remove"; the Block List's mixed selection has "removeItems".
std::vector<MenuItem> ruleContextMenuItems(const std::vector<cg::BlockRule>& rules, bool offersBlockForGood);
std::vector<MenuItem> ruleContextMenuItems(const std::vector<cg::AllowRule>& rules);
// One line per rule: its domain, else its app path; rules with neither add nothing.
std::string ruleCopyText(const std::vector<cg::BlockRule>& rules);
std::string ruleCopyText(const std::vector<cg::AllowRule>& rules);
// The app paths of the rules that exist on disk.
std::vector<std::string> revealablePaths(const std::vector<cg::BlockRule>& rules);
std::vector<std::string> revealablePaths(const std::vector<cg::AllowRule>& rules);

// The rows of a rule list with what the screen checks against them; made off the main thread
// for a long list.
struct BuiltRuleRows;

// A removal that involves at least one blocklist, waiting for the user's confirmation.
struct PendingRemoval {
    std::set<cg::UUID> ruleIDs;
    std::vector<cg::BlocklistSubscription> blocklists;  // in the manager's order

    std::string title() const;
    std::string confirmTitle() const;
    std::string message() const;
};

class AllowListScreenModel : public QObject {
    Q_OBJECT

public:
    AllowListScreenModel(AllowListViewModel& allowList, std::unique_ptr<RuleDomainUsage> usage, QObject* parent = nullptr);

    AllowListViewModel& allowList() { return allowList_; }
    bool showsEmptyState() const { return allowList_.allowRules().empty(); }
    RuleListModel& rows() { return rows_; }
    RuleDomainUsage& domainUsage() { return *usage_; }

    const std::set<cg::UUID>& selection() const { return selection_; }
    void setSelection(std::set<cg::UUID> selection);

    // Deletes the rules and selects the rule that took the first one's place.
    void removeRules(const std::set<cg::UUID>& ids);
    // The menu for the rules the menu was opened on (empty: no menu).
    std::vector<MenuItem> menuFor(const std::set<cg::UUID>& ids) const;
    void perform(const MenuItem& item, const std::set<cg::UUID>& ids, services::DesktopActions& desktop);

signals:
    void showsEmptyStateChanged();
    void selectionChanged();
    void scrollRequested(int row, bool animated);

private:
    void rebuild(bool requestUsage);
    std::vector<cg::AllowRule> rulesOf(const std::set<cg::UUID>& ids) const;

    AllowListViewModel& allowList_;
    std::unique_ptr<RuleDomainUsage> usage_;
    RuleListModel rows_;
    std::set<cg::UUID> selection_;
    std::vector<cg::UUID> ruleIDs_;
    std::shared_ptr<const std::vector<cg::AllowRule>> grouped_;  // the rules the rows were made from
    bool wasEmpty_ = true;
};

class BlockListScreenModel : public QObject {
    Q_OBJECT

public:
    enum class MenuKind { none, mixed, rules, blocklists };
    struct Menu {
        MenuKind kind = MenuKind::none;
        std::vector<MenuItem> items;
    };

    BlockListScreenModel(BlockListViewModel& blockList, services::BlocklistManager& manager, std::unique_ptr<RuleDomainUsage> usage,
                         std::shared_ptr<cg::platform::WallClock> wallClock = cg::platform::WallClock::system(),
                         std::shared_ptr<cg::platform::Queue> rowQueue = nullptr, QObject* parent = nullptr);
    ~BlockListScreenModel() override;

    BlockListViewModel& blockList() { return blockList_; }
    services::BlocklistManager& manager() { return manager_; }
    // Neither a rule nor a subscribed list: the empty screen.
    bool showsEmptyState() const { return blockList_.blockRules().empty() && manager_.subscriptions().empty(); }
    // The list is drawn grey and half transparent while the Block List is off.
    bool isDimmed() const { return !blockList_.isBlockListEnabled(); }
    RuleListModel& rows() { return rows_; }
    RuleDomainUsage& domainUsage() { return *usage_; }

    const std::set<BlockListItem>& selection() const { return selection_; }
    void setSelection(std::set<BlockListItem> selection);
    std::int64_t revealCount() const { return revealCount_; }
    const std::optional<PendingRemoval>& pendingRemoval() const { return pendingRemoval_; }

    std::vector<cg::BlocklistSubscription> selectedBlocklists(const std::set<BlockListItem>& items) const;
    void revealPendingRules();
    void removeRulesAndSelectNext(const std::set<cg::UUID>& ids);
    void requestBlocklistRemoval(const std::vector<cg::BlocklistSubscription>& blocklists);
    void removeSelection();
    void confirmRemoval();
    void cancelRemoval();
    void blockForGood(const std::vector<cg::BlockRule>& rules);
    // Asks for a scroll to the first selected rule in the model's order.
    void scrollToFirstSelectedRule(bool animated);

    Menu menuFor(const std::set<BlockListItem>& items) const;
    void perform(const MenuItem& item, const std::set<BlockListItem>& items, services::DesktopActions& desktop);

signals:
    void showsEmptyStateChanged();
    void isDimmedChanged();
    void selectionChanged();
    void pendingRemovalChanged();
    void scrollRequested(int row, bool animated);

private:
    // Makes the rows again unless the rules are those the rows were made from.
    void rebuildRules();
    // The rows of a list longer than a few thousand rules are made on rowQueue_ and published
    // once made (the newest list wins): grouping and making the rows of a 350,000-rule import
    // held the main thread for seconds.
    void buildRuleRows(bool inBackground = true);
    void applyRuleRows(BuiltRuleRows built);
    void release(RuleListModel::Released released);
    void rebuildSection();
    void publishRows();
    void subscriptionsChanged();
    void performRemoval(const PendingRemoval& removal);
    std::vector<cg::BlockRule> rulesOf(const std::set<BlockListItem>& items) const;

    BlockListViewModel& blockList_;
    services::BlocklistManager& manager_;
    std::unique_ptr<RuleDomainUsage> usage_;
    std::shared_ptr<cg::platform::WallClock> wallClock_;
    std::shared_ptr<cg::platform::Queue> rowQueue_;
    std::uint64_t ruleRowsBuild_ = 0;    // the newest rows asked for
    std::uint64_t ruleRowsApplied_ = 0;  // the rows shown
    RuleListModel rows_;
    std::vector<RuleListRow> sectionRows_;
    // Rule rows built and not yet published; once published, rows_ holds the only copy (a list
    // of a hundred thousand rules makes rows of as many megabytes), after its section rows.
    std::optional<std::vector<RuleListRow>> pendingRuleRows_;
    std::size_t publishedSectionRows_ = 0;
    std::set<BlockListItem> selection_;
    std::int64_t revealCount_ = 0;
    std::optional<PendingRemoval> pendingRemoval_;
    std::vector<cg::UUID> ruleIDs_;
    std::shared_ptr<const std::vector<cg::BlockRule>> grouped_;  // the rules the rows were made from
    bool wasEmpty_ = true;
};

}  // namespace brenvik::viewmodels
