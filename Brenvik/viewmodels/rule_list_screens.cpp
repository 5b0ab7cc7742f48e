/*
 * Turns rules and subscribed blocklists into list rows, and turns selections and menu actions into
 * calls on the view models, the blocklist manager and the desktop. The Allow List rebuilds its
 * rows in place. The Block List keeps its section rows apart from its rule rows, so a blocklist
 * change reuses the rule rows, and long rule lists are built on a row queue. There a build is
 * numbered in buildRuleRows, applied in applyRuleRows if no newer one has started, and published
 * straight away or joined to a newer section by publishRows. The helpers at the top are templates
 * because both screens share them for their two rule types.
 */
#include "viewmodels/rule_list_screens.h"

#include <QPointer>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "platform/memory.h"
#include "services/file_manager.h"
#include "viewmodels/rule_groups.h"

namespace brenvik::viewmodels {

namespace {

// Rows beyond this many hand the memory their building freed back to the system.
constexpr std::size_t kLargeRowCount = 10000;

// Gives one line per rule: its domain if it has one, otherwise its app path. A domain rule limited
// to an app therefore copies as the domain alone.
template <typename Rule>
std::string copyTextOf(const std::vector<Rule>& rules) {
    std::string joined;
    for (const auto& rule : rules) {
        const auto path = appRulePath(rule);
        if (!rule.domain && !path) continue;
        // The separator depends on the text so far, not on the position, so a skipped first rule
        // leaves no blank line: a skipped rule, then "a.com" and "/opt/x", give "a.com\n/opt/x".
        joined += (joined.empty() ? "" : "\n") + (rule.domain ? std::string(*rule.domain) : *path);
    }
    return joined;
}

// Keeps the app paths that exist at the time of the call. The error_code overload makes a failed
// check count as "does not exist" instead of throwing.
template <typename Rule>
std::vector<std::string> revealable(const std::vector<Rule>& rules) {
    std::vector<std::string> paths;
    for (const auto& rule : rules) {
        const auto path = appRulePath(rule);
        std::error_code error;
        if (path && std::filesystem::exists(*path, error)) paths.push_back(*path);
    }
    return paths;
}

// Shared by both lists. The two menuFor methods leave out empty rule lists beforehand; an empty
// one would still get a menu here, reading "Remove 0 Rules".
template <typename Rule>
std::vector<MenuItem> contextMenu(const std::vector<Rule>& rules, bool offersBlockForGood) {
    std::vector<MenuItem> items;
    const bool hasUntilQuit = std::any_of(rules.begin(), rules.end(), [](const Rule& r) { return isUntilQuit(r); });
    // The size is tested first, so front() is read only when there is exactly one rule.
    const char* copyTitle = rules.size() == 1 ? (rules.front().domain ? "Copy Domain" : "Copy Path") : "Copy";
    items.push_back({copyTitle, "doc.on.doc", "copy"});
    if (!revealable(rules).empty()) items.push_back({"Show in File Manager", "folder", "reveal"});
    // One until-quit rule among the selected ones is enough to offer this, because perform picks
    // out the until-quit rules before acting.
    if (offersBlockForGood && hasUntilQuit) {
        items.push_back(MenuItem::separator());
        MenuItem blockForGood{"Block for Good", "hand.raised.fill", "blockForGood"};
        blockForGood.tooltip = "Keep blocking the app after it quits";
        items.push_back(blockForGood);
    }
    items.push_back(MenuItem::separator());
    items.push_back({rules.size() == 1 ? QStringLiteral("Remove Rule") : QStringLiteral("Remove %1 Rules").arg(rules.size()), "trash", "remove",
                     true, true});
    return items;
}

// Collects the domains of rules without an app scope, the only ones sent to the "Used by" lookup.
// Duplicates are kept.
template <typename Rule>
std::vector<std::string> everyAppDomains(const std::vector<Rule>& rules) {
    std::vector<std::string> domains;
    for (const auto& rule : rules) {
        if (rule.domain && !rule.appScope()) domains.emplace_back(*rule.domain);
    }
    return domains;
}

// Keeps the list's order, so comparing two results also notices a reordering, not just added or
// removed rules.
template <typename Rule>
std::vector<cg::UUID> idsOf(const std::vector<Rule>& rules) {
    std::vector<cg::UUID> ids;
    ids.reserve(rules.size());
    for (const auto& r : rules) ids.push_back(r.id);
    return ids;
}

// Only 1 takes the singular: 0 gives "0 rules", 1 "1 rule", 5 "5 rules".
std::string countPhrase(std::size_t n, const char* one, const char* many) {
    return n == 1 ? std::string("1 ") + one : std::to_string(n) + " " + many;
}

}  // namespace

// The result of one build, complete enough that applying it needs no further walk over the rules.
// It keeps its own copy of the section it was built under, so applyRuleRows can tell whether that
// section is still the current one.
struct BuiltRuleRows {
    std::vector<RuleListRow> section;  // the rows the rule rows follow
    std::vector<RuleListRow> rows;     // the section's, then the rules'
    // Positions count the section's rows too, so the index holds only while exactly this section
    // stands above the rule rows.
    RuleListModel::TagIndex rowByTag;
    std::vector<cg::UUID> ids;
    std::set<std::string> usageDomains;  // what the "Used by" lookup is asked for
};

namespace {

// Works from its arguments alone and reads no member of a screen, which lets buildRuleRows run it
// on the row queue.
template <typename Rule>
BuiltRuleRows builtRuleRows(const std::vector<Rule>& rules, const AppNamesByDomain& appNamesByDomain,
                            std::vector<RuleListRow> section) {
    BuiltRuleRows built;
    auto ruleRows = ruleGroupRows(rules, groupedRules(rules), appNamesByDomain);
    built.rows.reserve(section.size() + ruleRows.size());
    // Copied, not moved, because the section itself is kept in built.section below.
    built.rows.insert(built.rows.end(), section.begin(), section.end());
    built.rows.insert(built.rows.end(), std::make_move_iterator(ruleRows.begin()), std::make_move_iterator(ruleRows.end()));
    built.section = std::move(section);
    // Made after both inserts, since it records final row positions.
    built.rowByTag = RuleListModel::tagIndex(built.rows);
    built.ids = idsOf(rules);
    built.usageDomains = RuleDomainUsage::lookupDomains(everyAppDomains(rules));
    return built;
}

}  // namespace

std::vector<MenuItem> ruleContextMenuItems(const std::vector<cg::BlockRule>& rules, bool offersBlockForGood) {
    return contextMenu(rules, offersBlockForGood);
}

// Allow rules never offer "Block for Good".
std::vector<MenuItem> ruleContextMenuItems(const std::vector<cg::AllowRule>& rules) { return contextMenu(rules, false); }
std::string ruleCopyText(const std::vector<cg::BlockRule>& rules) { return copyTextOf(rules); }
std::string ruleCopyText(const std::vector<cg::AllowRule>& rules) { return copyTextOf(rules); }
std::vector<std::string> revealablePaths(const std::vector<cg::BlockRule>& rules) { return revealable(rules); }
std::vector<std::string> revealablePaths(const std::vector<cg::AllowRule>& rules) { return revealable(rules); }

// ---- Pending removal ----

std::string PendingRemoval::title() const {
    // Rules without blocklists need no wording of their own, as removeSelection removes those
    // without asking. Two rules and one blocklist read "Remove 2 rules and 1 blocklist?".
    const std::size_t r = ruleIDs.size();
    const std::size_t b = blocklists.size();
    if (r == 0 && b == 1) return "Remove “" + blocklists.front().name + "”?";
    if (r == 0) return "Remove " + countPhrase(b, "blocklist", "blocklists") + "?";
    return "Remove " + countPhrase(r, "rule", "rules") + " and " + countPhrase(b, "blocklist", "blocklists") + "?";
}

std::string PendingRemoval::confirmTitle() const {
    // With rules in the removal the button can't name blocklists alone, so it stays general.
    if (!ruleIDs.empty()) return "Remove";
    return blocklists.size() == 1 ? "Remove Blocklist" : "Remove Blocklists";
}

std::string PendingRemoval::message() const {
    return blocklists.size() == 1 ? "Brenvik stops blocking the list's entries and deletes the downloaded list."
                                  : "Brenvik stops blocking the lists' entries and deletes the downloaded lists.";
}

// ---- Allow List ----

AllowListScreenModel::AllowListScreenModel(AllowListViewModel& allowList, std::unique_ptr<RuleDomainUsage> usage, QObject* parent)
    : QObject(parent), allowList_(allowList), usage_(std::move(usage)) {
    // Holds the empty state last announced, so the change signal goes out only when the state
    // flips.
    wasEmpty_ = showsEmptyState();
    rebuild(true);
    connect(&allowList_, &AllowListViewModel::allowRulesChanged, this, [this] {
        // Taken before the rebuild, which replaces ruleIDs_. Going from 3 rules to 4 scrolls to
        // the first rule; a removal or a one-for-one swap does not scroll.
        const std::size_t before = ruleIDs_.size();
        rebuild(true);
        const auto& rules = allowList_.allowRules();
        if (!rules.empty() && rules.size() > before) emit scrollRequested(rows_.rowOf(BlockListItem::rule(rules.front().id)), true);
        if (wasEmpty_ != showsEmptyState()) {
            wasEmpty_ = showsEmptyState();
            emit showsEmptyStateChanged();
        }
    });
    // The names changed but the list did not: false makes rebuild renew the rows all the same and
    // send no further lookup request.
    connect(usage_.get(), &RuleDomainUsage::appNamesByDomainChanged, this, [this] { rebuild(false); });
}

// Two separate decisions: the rows are renewed when the list was replaced, when only the names
// changed or when there are no rows yet; the lookup is requested when the ids differ.
void AllowListScreenModel::rebuild(bool requestUsage) {
    const auto& rules = allowList_.allowRules();
    // The model announces every re-read, most of them of an unchanged list.
    if (!requestUsage || allowList_.sharedAllowRules() != grouped_ || rows_.rows().empty()) {
        grouped_ = allowList_.sharedAllowRules();
        rows_.setRows(ruleGroupRows(rules, groupedRules(rules), usage_->appNamesByDomain()));
    }
    auto ids = idsOf(rules);
    // A replaced list with the same ids in the same order gets new rows but no new lookup.
    if (requestUsage && ids != ruleIDs_) {
        ruleIDs_ = std::move(ids);
        usage_->request(everyAppDomains(rules));
    }
}

// Setting the selection it already has does nothing, so a view that echoes the selection back
// starts no loop.
void AllowListScreenModel::setSelection(std::set<cg::UUID> selection) {
    if (selection == selection_) return;
    selection_ = std::move(selection);
    emit selectionChanged();
    // The row scrolled to belongs to the lowest id in the set's order, which need not be the
    // topmost selected row.
    if (!selection_.empty()) emit scrollRequested(rows_.rowOf(BlockListItem::rule(*selection_.begin())), true);
}

// Selects the rule the view model names as the next one, or clears the selection when it names
// none.
void AllowListScreenModel::removeRules(const std::set<cg::UUID>& ids) {
    const auto next = allowList_.deleteRulesReturningNext(ids);
    setSelection(next ? std::set<cg::UUID>{*next} : std::set<cg::UUID>{});
}

// Walks the list rather than the ids, so the result is in list order and ids no longer in the list
// drop out.
std::vector<cg::AllowRule> AllowListScreenModel::rulesOf(const std::set<cg::UUID>& ids) const {
    std::vector<cg::AllowRule> rules;
    for (const auto& rule : allowList_.allowRules()) {
        if (ids.count(rule.id)) rules.push_back(rule);
    }
    return rules;
}

std::vector<MenuItem> AllowListScreenModel::menuFor(const std::set<cg::UUID>& ids) const {
    const auto rules = rulesOf(ids);
    if (rules.empty()) return {};
    return ruleContextMenuItems(rules);
}

// The rules are looked up again at the time of the action, so copying and revealing cover those
// still in the list. An unknown action id does nothing.
void AllowListScreenModel::perform(const MenuItem& item, const std::set<cg::UUID>& ids, services::DesktopActions& desktop) {
    const auto rules = rulesOf(ids);
    if (item.actionID == "copy") {
        desktop.copyText(ruleCopyText(rules));
    } else if (item.actionID == "reveal") {
        // Without a shared file manager the action does nothing.
        if (auto files = services::FileManager::shared()) files->selectFiles(revealablePaths(rules));
    } else if (item.actionID == "remove") {
        removeRules(ids);
    }
}

// ---- Block List ----

BlockListScreenModel::BlockListScreenModel(BlockListViewModel& blockList, services::BlocklistManager& manager,
                                           std::unique_ptr<RuleDomainUsage> usage, std::shared_ptr<cg::platform::WallClock> wallClock,
                                           std::shared_ptr<cg::platform::Queue> rowQueue, QObject* parent)
    : QObject(parent),
      blockList_(blockList),
      manager_(manager),
      usage_(std::move(usage)),
      wallClock_(std::move(wallClock)),
      rowQueue_(rowQueue ? std::move(rowQueue) : std::make_shared<cg::platform::SerialQueue>("com.corvane.brenvik.rule-rows")) {
    // The order below matters: buildRuleRows takes a copy of sectionRows_ and dereferences
    // grouped_, so both are set before it runs.
    wasEmpty_ = showsEmptyState();
    rebuildSection();
    // The screen opens with its rows.
    grouped_ = blockList_.sharedBlockRules();
    // Builds on the calling thread whatever the length, so the rows are there when the constructor
    // returns.
    buildRuleRows(false);

    connect(&blockList_, &BlockListViewModel::blockRulesChanged, this, &BlockListScreenModel::rebuildRules);
    connect(&blockList_, &BlockListViewModel::isBlockListEnabledChanged, this, &BlockListScreenModel::isDimmedChanged);
    connect(&blockList_, &BlockListViewModel::ruleIDsToRevealChanged, this, &BlockListScreenModel::revealPendingRules);
    connect(&manager_, &services::BlocklistManager::subscriptionsChanged, this, &BlockListScreenModel::subscriptionsChanged);
    connect(&manager_, &services::BlocklistManager::activitiesChanged, this, [this] {
        // Activity touches only the section; publishRows puts the new section above the rule rows
        // already there.
        rebuildSection();
        publishRows();
    });
    connect(usage_.get(), &RuleDomainUsage::appNamesByDomainChanged, this, [this] { buildRuleRows(); });
    // Picks up rules marked for revealing before the connection above existed. It comes last so
    // that their rows can already be found.
    revealPendingRules();
}

BlockListScreenModel::~BlockListScreenModel() = default;

// Skips the work when the list is the one already grouped and its rows exist or are on their way.
// Otherwise grouped_ is replaced first, because buildRuleRows reads the rules from it.
void BlockListScreenModel::rebuildRules() {
    // Rule rows are either waiting to be published or stand below the section: with 4 section
    // rows, 4 published rows mean none and 24 mean 20.
    const bool hasRuleRows = pendingRuleRows_ ? !pendingRuleRows_->empty() : rows_.rows().size() > publishedSectionRows_;
    // The two numbers differ from the start of a build until its result is applied.
    const bool building = ruleRowsApplied_ != ruleRowsBuild_;
    if (blockList_.sharedBlockRules() == grouped_ && (hasRuleRows || building)) return;  // a re-read of the same list
    grouped_ = blockList_.sharedBlockRules();
    buildRuleRows();
}

// Builds rows for the rules in grouped_, at once or on the row queue. The section is made anew
// when the rules went from none to some or back since the last applied build; otherwise the
// current one is copied.
void BlockListScreenModel::buildRuleRows(bool inBackground) {
    // Numbers the builds so that only the newest is applied: if build 6 starts while 5 is still
    // queued, 5 finds the number changed and is dropped.
    const std::uint64_t build = ++ruleRowsBuild_;
    const auto rules = grouped_;
    // The section the rows will follow: its "Rules" heading comes and goes with the rules.
    auto section = ruleIDs_.empty() != rules->empty()
                       ? blocklistSectionRows(manager_, !rules->empty(), wallClock_->secondsSince1970())
                       : sectionRows_;
    // 10,000 rules are still built in place; 10,001 go to the queue.
    if (!inBackground || rules->size() <= kLargeRowCount) {
        applyRuleRows(builtRuleRows(*rules, usage_->appNamesByDomain(), std::move(section)));
        return;
    }
    // The screen may be destroyed while the build runs. The pointer is tested only back on the
    // main queue, before the build number is read through it.
    QPointer<BlockListScreenModel> weak(this);
    // The rules, names and section are all captured here, so the queued work reads no member that
    // the main thread may be changing.
    rowQueue_->async([weak, build, rules, names = usage_->sharedAppNamesByDomain(), section = std::move(section)]() mutable {
        auto built = std::make_shared<BuiltRuleRows>(builtRuleRows(*rules, *names, std::move(section)));
        cg::platform::mainQueue()->async([weak, build, built] {
            if (weak && weak->ruleRowsBuild_ == build) weak->applyRuleRows(std::move(*built));
        });
    });
}

// Takes over a finished build. The steps are ordered: ids and lookup first, then the section, then
// the rows, and only then the scroll request, which needs the new rows to find its target.
void BlockListScreenModel::applyRuleRows(BuiltRuleRows built) {
    // Only the newest build gets here, so its number is the current one; from now on rebuildRules
    // sees no build under way.
    ruleRowsApplied_ = ruleRowsBuild_;
    const std::size_t before = ruleIDs_.size();
    // A build caused by new app names has the same ids and asks for no lookup, which keeps a
    // lookup's answer from starting the next one.
    if (built.ids != ruleIDs_) {
        ruleIDs_ = std::move(built.ids);
        usage_->requestLookup(std::move(built.usageDomains));
    } else if (built.usageDomains.size() > kLargeRowCount) {
        // Not asked for again: the domains of a long list are freed on the row queue too.
        rowQueue_->async([domains = std::make_shared<std::set<std::string>>(std::move(built.usageDomains))]() mutable { domains.reset(); });
    }
    // Must come before the comparison below: the build was given a section with the heading
    // already added or dropped, and sectionRows_ has to catch up to match it.
    if ((before > 0) != !ruleIDs_.empty()) rebuildSection();  // the "Rules" heading
    if (built.section == sectionRows_) {
        // Published as made: a long list is neither moved nor indexed here.
        release(rows_.setRows(std::move(built.rows), std::move(built.rowByTag)));
        publishedSectionRows_ = sectionRows_.size();
        // Rule rows still waiting from an earlier build are older than the ones just published.
        pendingRuleRows_.reset();
    } else {
        // The blocklists changed meanwhile: their new rows go above the rules'.
        pendingRuleRows_.emplace(std::make_move_iterator(built.rows.begin() + static_cast<std::ptrdiff_t>(built.section.size())),
                                 std::make_move_iterator(built.rows.end()));
        // Goes through the setRows that makes its own index, because the one made with the build
        // counts from the old section's length.
        publishRows();
    }
    // Still the list this build was made from: rebuildRules starts a new build whenever it
    // replaces grouped_, and that voids earlier ones.
    const auto& rules = *grouped_;
    if (!rules.empty() && rules.size() > before) emit scrollRequested(rows_.rowOf(BlockListItem::rule(rules.front().id)), true);
    if (wasEmpty_ != showsEmptyState()) {
        wasEmpty_ = showsEmptyState();
        emit showsEmptyStateChanged();
    }
}

// Only renews sectionRows_; the list shows it once publishRows or applyRuleRows has run. The
// heading follows the view model's current rules, even while their rows are still being built.
void BlockListScreenModel::rebuildSection() {
    sectionRows_ = blocklistSectionRows(manager_, !blockList_.blockRules().empty(), wallClock_->secondsSince1970());
}

// Puts the current section above the rule rows, which are the waiting ones if there are any,
// otherwise the part of the published rows below the old section. With 4 section rows and 20 rule
// rows published, a section of 5 gives 25 rows and a new boundary of 5.
void BlockListScreenModel::publishRows() {
    const auto& published = rows_.rows();
    const auto publishedRules = published.begin() + static_cast<std::ptrdiff_t>(publishedSectionRows_);
    std::vector<RuleListRow> rows;
    rows.reserve(sectionRows_.size() + (pendingRuleRows_ ? pendingRuleRows_->size() : published.size() - publishedSectionRows_));
    rows.insert(rows.end(), sectionRows_.begin(), sectionRows_.end());
    if (pendingRuleRows_) {
        rows.insert(rows.end(), std::make_move_iterator(pendingRuleRows_->begin()), std::make_move_iterator(pendingRuleRows_->end()));
        pendingRuleRows_.reset();
    } else {
        // Copied, because the published rows must stay intact for setRows to compare the new ones
        // with.
        rows.insert(rows.end(), publishedRules, published.end());
    }
    // Changed only now, since the old boundary was needed above to find where the rule rows begin.
    publishedSectionRows_ = sectionRows_.size();
    release(rows_.setRows(std::move(rows)));
}

// Short lists are simply freed on return. The length before and after both count: emptying a list
// of 12,000 rows goes to the queue, and so does filling an empty one with 12,000.
void BlockListScreenModel::release(RuleListModel::Released released) {
    if (released.rows.size() <= kLargeRowCount && rows_.rows().size() <= kLargeRowCount) return;
    // The rows of a long list are freed on the row queue, and what building them freed on the
    // way (as much again) goes back to the system there.
    rowQueue_->async([released = std::make_shared<RuleListModel::Released>(std::move(released))]() mutable {
        // Freed first, so that the memory of these rows is part of what the next call hands back.
        released.reset();
        cg::platform::releaseFreedMemory();
    });
}

// Publishes the new rows first, then drops blocklists no longer subscribed from the selection.
// Selected rules are kept without a check, as subscriptions don't affect them.
void BlockListScreenModel::subscriptionsChanged() {
    rebuildSection();
    publishRows();
    std::set<BlockListItem> kept;
    for (const auto& item : selection_) {
        if (item.kind == BlockListItem::Kind::rule || manager_.isSubscribed(item.blocklistID)) kept.insert(item);
    }
    if (kept != selection_) setSelection(std::move(kept));
    if (wasEmpty_ != showsEmptyState()) {
        wasEmpty_ = showsEmptyState();
        emit showsEmptyStateChanged();
    }
}

// Unlike on the Allow List, selecting doesn't scroll; revealPendingRules asks for that itself.
void BlockListScreenModel::setSelection(std::set<BlockListItem> selection) {
    if (selection == selection_) return;
    selection_ = std::move(selection);
    emit selectionChanged();
}

// Follows the manager's order and ignores rule items and blocklists that are no longer subscribed.
std::vector<cg::BlocklistSubscription> BlockListScreenModel::selectedBlocklists(const std::set<BlockListItem>& items) const {
    std::vector<cg::BlocklistSubscription> result;
    for (const auto& s : manager_.subscriptions()) {
        if (items.count(BlockListItem::blocklist(s.id))) result.push_back(s);
    }
    return result;
}

// Selects and scrolls to the rules the view model wants shown, then counts the reveal.
void BlockListScreenModel::revealPendingRules() {
    const auto ids = blockList_.ruleIDsToReveal();
    if (ids.empty()) return;
    // Cleared before acting on it. If clearing announces a change, this method is entered again
    // and returns at the empty check; ids is a copy and outlives the clearing.
    blockList_.setRuleIDsToReveal({});
    std::set<BlockListItem> items;
    for (const auto& id : ids) items.insert(BlockListItem::rule(id));
    setSelection(std::move(items));
    // Goes up even when the rules were already selected, a case in which setSelection emits
    // nothing.
    ++revealCount_;
    scrollToFirstSelectedRule(true);
}

// Picks the selected rule that comes first in the list, not the lowest id. With no rule selected
// it does nothing. rowOf gives -1 for a rule whose row is still being built.
void BlockListScreenModel::scrollToFirstSelectedRule(bool animated) {
    for (const auto& rule : blockList_.blockRules()) {
        if (selection_.count(BlockListItem::rule(rule.id))) {
            emit scrollRequested(rows_.rowOf(BlockListItem::rule(rule.id)), animated);
            return;
        }
    }
}

void BlockListScreenModel::removeRulesAndSelectNext(const std::set<cg::UUID>& ids) {
    const auto next = blockList_.deleteRulesReturningNext(ids);
    setSelection(next ? std::set<BlockListItem>{BlockListItem::rule(*next)} : std::set<BlockListItem>{});
}

// Only records the request; nothing is removed until confirmRemoval.
void BlockListScreenModel::requestBlocklistRemoval(const std::vector<cg::BlocklistSubscription>& blocklists) {
    pendingRemoval_ = PendingRemoval{{}, blocklists};
    emit pendingRemovalChanged();
}

// Rules alone are removed at once. As soon as one subscribed blocklist is selected, the whole
// selection, rules included, waits for confirmation.
void BlockListScreenModel::removeSelection() {
    std::set<cg::UUID> ruleIDs;
    for (const auto& item : selection_) {
        if (item.kind == BlockListItem::Kind::rule) ruleIDs.insert(item.ruleID);
    }
    auto subs = selectedBlocklists(selection_);
    if (subs.empty()) {
        removeRulesAndSelectNext(ruleIDs);
        return;
    }
    pendingRemoval_ = PendingRemoval{ruleIDs, std::move(subs)};
    emit pendingRemovalChanged();
}

void BlockListScreenModel::confirmRemoval() {
    if (!pendingRemoval_) return;
    // Copied and cleared before the removal runs, so signals sent during it find nothing pending,
    // and a second confirmation does nothing.
    const auto removal = *pendingRemoval_;
    pendingRemoval_.reset();
    emit pendingRemovalChanged();
    performRemoval(removal);
}

void BlockListScreenModel::cancelRemoval() {
    if (!pendingRemoval_) return;
    pendingRemoval_.reset();
    emit pendingRemovalChanged();
}

// Rules go first, which moves the selection to the next rule; the blocklists follow.
void BlockListScreenModel::performRemoval(const PendingRemoval& removal) {
    if (!removal.ruleIDs.empty()) removeRulesAndSelectNext(removal.ruleIDs);
    for (const auto& s : removal.blocklists) manager_.remove(s.id);
    // Read only after the removals, as they may have changed the selection. If no rules were
    // removed, selected items other than these blocklists stay selected.
    auto kept = selection_;
    for (const auto& s : removal.blocklists) kept.erase(BlockListItem::blocklist(s.id));
    setSelection(std::move(kept));
}

// Adds a new rule for each given one, carrying over only the executable and app paths. The given
// rules themselves are not changed here.
void BlockListScreenModel::blockForGood(const std::vector<cg::BlockRule>& rules) {
    std::vector<cg::BlockRule> permanent;
    for (const auto& rule : rules) {
        cg::BlockRule copy(std::nullopt, rule.executablePath(), rule.appPath(), std::nullopt);
        permanent.push_back(std::move(copy));
    }
    blockList_.addRules(permanent);
}

std::vector<cg::BlockRule> BlockListScreenModel::rulesOf(const std::set<BlockListItem>& items) const {
    std::vector<cg::BlockRule> rules;
    for (const auto& rule : blockList_.blockRules()) {
        if (items.count(BlockListItem::rule(rule.id))) rules.push_back(rule);
    }
    return rules;
}

// Rules and blocklists together share just one action, removal, counted as a whole: 2 rules and 1
// blocklist give "Remove 3 Items…". When nothing in the selection exists any more, the menu is
// empty.
BlockListScreenModel::Menu BlockListScreenModel::menuFor(const std::set<BlockListItem>& items) const {
    const auto rules = rulesOf(items);
    const auto subs = selectedBlocklists(items);
    if (!rules.empty() && !subs.empty()) {
        return {MenuKind::mixed, {{QStringLiteral("Remove %1 Items…").arg(rules.size() + subs.size()), "trash", "removeItems", true, true}}};
    }
    if (!rules.empty()) return {MenuKind::rules, ruleContextMenuItems(rules, true)};
    if (!subs.empty()) return {MenuKind::blocklists, blocklistMenuItems(subs, manager_)};
    return {};
}

// Looks up the rules and blocklists anew, so an action reaches only what still exists. Rules are
// removed directly, while both removals that involve blocklists only set pendingRemoval_ and wait
// for confirmRemoval.
void BlockListScreenModel::perform(const MenuItem& item, const std::set<BlockListItem>& items, services::DesktopActions& desktop) {
    const auto subs = selectedBlocklists(items);
    const auto rules = rulesOf(items);
    std::set<cg::UUID> ruleIDs;
    for (const auto& rule : rules) ruleIDs.insert(rule.id);
    const QString& id = item.actionID;
    if (id == "copy") {
        desktop.copyText(ruleCopyText(rules));
    } else if (id == "reveal") {
        if (auto files = services::FileManager::shared()) files->selectFiles(revealablePaths(rules));
    } else if (id == "blockForGood") {
        // The menu offers this for a mixed selection too, so rules that are already permanent are
        // left out here.
        std::vector<cg::BlockRule> untilQuit;
        for (const auto& rule : rules) {
            if (rule.isUntilQuit()) untilQuit.push_back(rule);
        }
        blockForGood(untilQuit);
    } else if (id == "remove") {
        removeRulesAndSelectNext(ruleIDs);
    } else if (id == "removeItems") {
        // The same pending state that removeSelection sets, so one confirmation serves the menu
        // and the selection.
        pendingRemoval_ = PendingRemoval{ruleIDs, subs};
        emit pendingRemovalChanged();
    } else if (id == "turnOn" || id == "turnOff") {
        for (const auto& s : subs) manager_.setEnabled(id == "turnOn", s.id);
    } else if (id == "updateNow") {
        for (const auto& s : subs) manager_.enqueueInstall(s.id);
    } else if (id == "copyURL") {
        // Applies to a single blocklist with a custom URL; otherwise the clipboard is left alone.
        if (subs.size() == 1 && subs.front().customURL) desktop.copyText(*subs.front().customURL);
    } else if (id == "visitWebsite" || id == "license") {
        if (subs.size() != 1) return;
        // A blocklist without a catalog entry has no page to open, so nothing happens.
        if (auto entry = manager_.catalogEntry(subs.front())) desktop.openURL(id == "license" ? entry->licenseURL : entry->homepage);
    } else if (id == "removeBlocklists") {
        requestBlocklistRemoval(subs);
    }
}

}  // namespace brenvik::viewmodels
