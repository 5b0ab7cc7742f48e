// What the Allow List and Block List screens decide: removal and the next selection, the
// confirmation of blocklist removals, menus of mixed selections, reveal requests, and the
// summaries of rule imports.

#include <gtest/gtest.h>

#include <algorithm>

#include <QSignalSpy>

#include "recording_desktop.h"
#include "rule_models_fixture.h"
#include "services/blocklist_manager.h"
#include "viewmodels/rule_groups.h"
#include "viewmodels/rule_list_screens.h"
#include "viewmodels/rule_sheets.h"

namespace brenvik::viewmodels {
namespace {

using cg::BlockRule;
using testing::RecordingDesktop;

// The lookup knows no app names, and its queue is made inline where no test can reach it, so
// nothing here ever runs a "Used by" lookup to its end.
std::unique_ptr<RuleDomainUsage> idleUsage() {
    return std::make_unique<RuleDomainUsage>([](const std::vector<std::string>&) { return RuleDomainUsage::AppNames{}; },
                                             std::make_shared<cg::platform::ManualQueue>("usage"));
}

// Puts five rules, r0 to r4, and two blocklists, the first on and the second off, behind one
// screen. Tests act through the screen or directly on blockList and manager; the screen has to
// follow both.
class BlockScreenTest : public ::testing::Test, protected testing::RuleModelsFixture {
protected:
    BlockScreenTest() {
        auto env = blocklistManagerEnvironment();
        env.workQueue = std::make_shared<cg::platform::ManualQueue>("never");
        env.wallClock = std::make_shared<cg::platform::ManualWallClock>();
        manager = std::make_unique<services::BlocklistManager>(env);
        manager->setSubscriptions({{"custom-11111111", "Family List", std::string("https://lists.example/family.txt"), true, false,
                                    std::nullopt},
                                   {"custom-22222222", "Work List", std::string("https://lists.example/work.txt"), false, false,
                                    std::nullopt}});
        for (int i = 0; i < 5; ++i) rules5.emplace_back("r" + std::to_string(i) + ".example");
        blockList->addRules(rules5);
        // Read back from the model and not from rules5, so an index is a place in the list: ids[0]
        // is r0.example, as the copied text in the menu test confirms.
        ids = blockIDs();
        screen = std::make_unique<BlockListScreenModel>(*blockList, *manager, idleUsage());
    }
    std::vector<cg::UUID> blockIDs() const {
        std::vector<cg::UUID> out;
        for (const auto& r : blockList->blockRules()) out.push_back(r.id);
        return out;
    }

    // Declared before screen because members are destroyed in reverse order: the screen reacts to
    // changes of the manager and has to go first.
    std::unique_ptr<services::BlocklistManager> manager;
    std::vector<BlockRule> rules5;
    std::vector<cg::UUID> ids;
    std::unique_ptr<BlockListScreenModel> screen;
    RecordingDesktop desktop;
};

// The next selection is the rule now at the lowest removed place. Removing r1 and r2 leaves r0,
// r3, r4, where place 1 holds r3. Removing r4 then leaves nothing at place 2, so the last rule,
// again r3, is taken.
TEST_F(BlockScreenTest, RulesAloneAreRemovedAtOnceAndTheNextRuleSelected) {
    screen->setSelection({BlockListItem::rule(ids[1]), BlockListItem::rule(ids[2])});
    screen->removeSelection();
    EXPECT_FALSE(screen->pendingRemoval());
    EXPECT_EQ(screen->selection(), std::set<BlockListItem>{BlockListItem::rule(ids[3])});
    screen->setSelection({BlockListItem::rule(ids[4])});
    screen->removeSelection();
    EXPECT_EQ(screen->selection(), std::set<BlockListItem>{BlockListItem::rule(ids[3])});
}

TEST_F(BlockScreenTest, BlocklistRemovalsAreConfirmedWithTheirTexts) {
    const auto& subs = manager->subscriptions();
    struct Case {
        std::set<cg::UUID> rules;
        std::vector<cg::BlocklistSubscription> lists;
        std::string title, confirm, message;
    };
    // The message depends on the number of blocklists alone: three rules with one blocklist still
    // get the singular text.
    const std::string one = "Brenvik stops blocking the list's entries and deletes the downloaded list.";
    const std::string many = "Brenvik stops blocking the lists' entries and deletes the downloaded lists.";
    // The button names blocklists only when no rule goes with them; a mixed removal has the bare
    // "Remove", whatever the counts.
    for (const auto& c : std::vector<Case>{
             {{}, {subs[0]}, "Remove “Family List”?", "Remove Blocklist", one},
             {{}, {subs[0], subs[1]}, "Remove 2 blocklists?", "Remove Blocklists", many},
             {{ids[0], ids[1], ids[2]}, {subs[0]}, "Remove 3 rules and 1 blocklist?", "Remove", one},
             {{ids[0]}, {subs[0], subs[1]}, "Remove 1 rule and 2 blocklists?", "Remove", many},
         }) {
        const PendingRemoval removal{c.rules, c.lists};
        EXPECT_EQ(removal.title(), c.title);
        EXPECT_EQ(removal.confirmTitle(), c.confirm);
        EXPECT_EQ(removal.message(), c.message);
    }

    // Cancelling keeps everything; confirming removes rules and lists and moves the selection.
    const std::set<BlockListItem> selected{BlockListItem::rule(ids[0]), BlockListItem::rule(ids[1]), BlockListItem::rule(ids[2]),
                                           BlockListItem::blocklist("custom-11111111"), BlockListItem::blocklist("custom-22222222")};
    screen->setSelection(selected);
    screen->removeSelection();
    ASSERT_TRUE(screen->pendingRemoval());
    EXPECT_EQ(screen->pendingRemoval()->title(), "Remove 3 rules and 2 blocklists?");
    // Cancelling must leave the selection untouched, since the second removeSelection takes its
    // targets from it again.
    screen->cancelRemoval();
    EXPECT_EQ(screen->selection(), selected);
    EXPECT_EQ(manager->subscriptions().size(), 2u);

    screen->removeSelection();
    screen->confirmRemoval();
    EXPECT_TRUE(manager->subscriptions().empty());
    EXPECT_EQ(blockList->blockRules().size(), 2u);
    // With r0 to r2 gone, r3 stands at place 0, the lowest removed one. The removed blocklists
    // leave nothing selected.
    EXPECT_EQ(screen->selection(), std::set<BlockListItem>{BlockListItem::rule(ids[3])});
    EXPECT_FALSE(screen->pendingRemoval());
}

// The menu is built from the items passed to menuFor, not from the screen's own selection, and
// perform is given the items again. Removal titles end in an ellipsis when a confirmation follows;
// rules alone are removed without one.
TEST_F(BlockScreenTest, MenusByWhatIsSelected) {
    // An app rule without a domain that is also temporary, so this one rule brings in both "Show
    // in File Manager" and "Block for Good".
    BlockRule untilQuit(std::nullopt, std::string("/bin/sh"));
    untilQuit.setUntilQuitSince(1'700'000'000);
    blockList->addRules({untilQuit});

    auto mixed = screen->menuFor({BlockListItem::rule(ids[0]), BlockListItem::rule(ids[1]), BlockListItem::blocklist("custom-11111111")});
    EXPECT_EQ(mixed.kind, BlockListScreenModel::MenuKind::mixed);
    ASSERT_EQ(mixed.items.size(), 1u);
    EXPECT_EQ(mixed.items[0].title.toStdString(), "Remove 3 Items…");
    screen->perform(mixed.items[0], {BlockListItem::rule(ids[0]), BlockListItem::blocklist("custom-11111111")}, desktop);
    ASSERT_TRUE(screen->pendingRemoval());
    screen->cancelRemoval();

    auto titles = [](const std::vector<MenuItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.title.toStdString());
        return out;
    };
    // An action is offered as soon as one selected rule can use it: r0 has no app and is not
    // temporary, yet both entries appear.
    auto rulesMenu = screen->menuFor({BlockListItem::rule(untilQuit.id), BlockListItem::rule(ids[0])});
    EXPECT_EQ(rulesMenu.kind, BlockListScreenModel::MenuKind::rules);
    EXPECT_EQ(titles(rulesMenu.items), (std::vector<std::string>{"Copy", "Show in File Manager", "", "Block for Good", "", "Remove 2 Rules"}));
    // The copied lines follow the order of the list, where the rule just added stands ahead of r0.
    // An app rule gives its path, a domain rule its domain.
    screen->perform(rulesMenu.items[0], {BlockListItem::rule(untilQuit.id), BlockListItem::rule(ids[0])}, desktop);
    EXPECT_EQ(desktop.copied.back(), "/bin/sh\nr0.example");
    // "Block for Good" has index 3 because the entry between the groups takes index 2. The rule
    // keeps its id and place, so a selection holding that id still finds it.
    screen->perform(rulesMenu.items[3], {BlockListItem::rule(untilQuit.id), BlockListItem::rule(ids[0])}, desktop);
    ASSERT_EQ(blockList->blockRules().front().id, untilQuit.id);  // made permanent in place
    EXPECT_FALSE(blockList->blockRules().front().isUntilQuit());

    EXPECT_EQ(titles(screen->menuFor({BlockListItem::rule(ids[1])}).items), (std::vector<std::string>{"Copy Domain", "", "Remove Rule"}));

    auto one = screen->menuFor({BlockListItem::blocklist("custom-11111111")});
    EXPECT_EQ(titles(one.items), (std::vector<std::string>{"Turn Off", "Update Now", "Copy URL", "", "Remove Blocklist…"}));
    // A single blocklist gets just the switch that changes its state. These two differ, one on and
    // one off, so both switches are offered.
    auto several = screen->menuFor({BlockListItem::blocklist("custom-11111111"), BlockListItem::blocklist("custom-22222222")});
    EXPECT_EQ(titles(several.items), (std::vector<std::string>{"Turn On", "Turn Off", "", "Remove 2 Blocklists…"}));
    screen->perform(several.items[1], {BlockListItem::blocklist("custom-11111111"), BlockListItem::blocklist("custom-22222222")}, desktop);
    EXPECT_FALSE(manager->subscriptions()[0].isEnabled);
    EXPECT_TRUE(screen->menuFor({}).items.empty());
}

TEST_F(BlockScreenTest, RevealRequestSelectsTheRulesOnce) {
    // Attached before the blocklist is selected, so the single signal counted below also shows
    // that setSelection asked for no scroll here, unlike on the Allow List screen.
    QSignalSpy scrolls(screen.get(), &BlockListScreenModel::scrollRequested);
    screen->setSelection({BlockListItem::blocklist("custom-11111111")});
    blockList->setRuleIDsToReveal({ids[3], ids[1]});
    EXPECT_EQ(screen->selection(), (std::set<BlockListItem>{BlockListItem::rule(ids[1]), BlockListItem::rule(ids[3])}));
    EXPECT_TRUE(blockList->ruleIDsToReveal().empty());
    EXPECT_EQ(screen->revealCount(), 1);
    ASSERT_EQ(scrolls.count(), 1);
    // Two rules are revealed but one row is scrolled to: that of r1, the upper one, although the
    // request names r3 first.
    EXPECT_EQ(scrolls[0][0].toInt(), screen->rows().rowOf(BlockListItem::rule(ids[1])));

    // A request made while the screen is closed is carried out when it comes on screen.
    screen.reset();
    blockList->setRuleIDsToReveal({ids[4]});
    // The constructor itself has to pick up the waiting request, since the selection is read right
    // after it with no further change of the list.
    BlockListScreenModel later(*blockList, *manager, idleUsage());
    EXPECT_EQ(later.selection(), std::set<BlockListItem>{BlockListItem::rule(ids[4])});
}

TEST_F(BlockScreenTest, EmptyStateAndSelectionFollowTheLists) {
    QSignalSpy empty(screen.get(), &BlockListScreenModel::showsEmptyStateChanged);
    screen->setSelection({BlockListItem::blocklist("custom-22222222"), BlockListItem::rule(ids[0])});
    // This removal goes past the screen, so no next row is chosen: the vanished blocklist drops
    // out of the selection and r0 stays.
    manager->remove("custom-22222222");
    EXPECT_EQ(screen->selection(), std::set<BlockListItem>{BlockListItem::rule(ids[0])});
    manager->remove("custom-11111111");
    // Only with the rules gone as well does the screen count as empty. The signal marks that
    // change of state, so it comes once for the whole series of removals.
    blockList->deleteRules({ids.begin(), ids.end()});
    EXPECT_TRUE(screen->showsEmptyState());
    EXPECT_EQ(empty.count(), 1);
    blockList->addRules({BlockRule("new.example")});
    EXPECT_FALSE(screen->showsEmptyState());
}

// The rule rows are kept once, in the published rows: a change of the blocklists above them
// carries them over as they were, and a change of the rules replaces them.
TEST_F(BlockScreenTest, PublishedRowsEndWithTheRuleRowsThroughEveryChange) {
    // Makes the rule rows afresh from the current rules and compares them with the tail of the
    // published rows; what stands before belongs to the blocklists. The size check comes first, as
    // the subtraction would otherwise reach before the beginning.
    const auto endsWithRuleRows = [&] {
        const auto& rules = blockList->blockRules();
        const auto expected = ruleGroupRows(rules, groupedRules(rules), {});
        const auto& rows = screen->rows().rows();
        return rows.size() >= expected.size() &&
               std::equal(expected.begin(), expected.end(), rows.end() - static_cast<std::ptrdiff_t>(expected.size()));
    };
    ASSERT_TRUE(endsWithRuleRows());
    const std::size_t before = screen->rows().rows().size();
    manager->remove("custom-22222222");
    EXPECT_LT(screen->rows().rows().size(), before);
    EXPECT_TRUE(endsWithRuleRows());
    blockList->addRules({BlockRule("new.example")});
    EXPECT_TRUE(endsWithRuleRows());
    manager->remove("custom-11111111");
    EXPECT_TRUE(endsWithRuleRows());
    blockList->deleteRules({ids[0]});
    EXPECT_TRUE(endsWithRuleRows());
}

// A list of many thousand rules (a large import) is grouped and its rows made on the screen's
// row queue, not in the main thread's turn; only the newest list is published, once made, and
// its "Used by" lookup is asked for then.
TEST_F(BlockScreenTest, ALongListIsMadeIntoRowsOffTheMainThread) {
    // The fixture's screen follows the same blockList and would react to the large batches too, so
    // it is closed first.
    screen.reset();
    auto rowQueue = std::make_shared<cg::platform::ManualQueue>("rows");
    auto usageQueue = std::make_shared<cg::platform::ManualQueue>("usage");
    auto usage = std::make_unique<RuleDomainUsage>([](const std::vector<std::string>&) { return RuleDomainUsage::AppNames{}; }, usageQueue);
    // Taken before the move. Moving a unique_ptr hands over ownership but leaves the object where
    // it is, so the reference holds as long as the new owner keeps it.
    const RuleDomainUsage& lookups = *usage;
    BlockListScreenModel large(*blockList, *manager, std::move(usage), cg::platform::WallClock::system(), rowQueue);
    QSignalSpy scrolls(&large, &BlockListScreenModel::scrollRequested);
    // A copy, so the later comparison is with the rows as they were. Five rules are few enough to
    // be handled in the constructor: their domains are already asked for though rowQueue has not
    // run.
    const auto shown = large.rows().rows();
    ASSERT_EQ(lookups.requestedDomains()->size(), 5u);

    std::vector<BlockRule> many;
    for (int i = 0; i < 10'001; ++i) many.emplace_back("bulk-" + std::to_string(i) + ".example");
    blockList->addRules(many);
    const BlockRule last("last.example");
    blockList->addRules({last});
    // Nothing of either list is made or shown in the turns that changed it.
    EXPECT_TRUE(large.rows().rows() == shown);
    EXPECT_EQ(rowQueue->pendingCount(), 2u);
    EXPECT_EQ(lookups.requestedDomains()->size(), 5u);

    // The first list's rows arrive after the second list came: they are dropped.
    rowQueue->runAll();
    // The row queue makes the rows and the main queue publishes them, so both have to run, in this
    // order.
    main.runAll();
    const auto& rules = blockList->blockRules();
    const auto expected = ruleGroupRows(rules, groupedRules(rules), {});
    const auto& rows = large.rows().rows();
    ASSERT_GT(rows.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rows.end() - static_cast<std::ptrdiff_t>(expected.size())));
    EXPECT_GE(large.rows().rowOf(BlockListItem::rule(last.id)), 0);
    // 5 + 10,001 + 1 = 10,007 rules, each with its own domain, hence as many domains asked for as
    // rules.
    EXPECT_EQ(lookups.requestedDomains()->size(), rules.size());
    EXPECT_EQ(scrolls.count(), 1);
}

// The rules are kept here with their ids, so after restore the same ids[i] names the same rule
// again.
class AllowScreenTest : public ::testing::Test, protected testing::RuleModelsFixture {
protected:
    AllowScreenTest() {
        for (const char* domain : {"a.example", "b.example", "c.example", "d.example", "e.example"}) five.emplace_back(std::string(domain));
        for (const auto& rule : five) ids.push_back(rule.id);
        restore();
        screen = std::make_unique<AllowListScreenModel>(*allowList, idleUsage());
    }
    void restore() {
        // The store is written first and read by reload after; the other way round allowList would
        // keep the old rules.
        rules.allowRules->replaceRules(five);
        allowList->reload();
    }
    std::vector<cg::AllowRule> five;
    std::vector<cg::UUID> ids;
    std::unique_ptr<AllowListScreenModel> screen;
};

TEST_F(AllowScreenTest, RemovalSelectsTheRuleNowAtTheFirstRemovedPlace) {
    struct Case {
        const char* name;
        std::vector<int> removed;
        std::optional<int> selected;
    };
    // Both columns are indexes into the original five. Removing 1 and 3 leaves a, c, e, and place
    // 1 holds c, index 2. Removing 3 and 4 leaves place 3 vacant, so the last rule, also c, is
    // selected.
    const Case cases[] = {
        {"one in the middle: the rule that moved into its place", {1}, 2},
        {"the last rows: the new last rule", {3, 4}, 2},
        {"several: the rule now at the lowest removed place", {1, 3}, 2},
        {"all: nothing, and the empty state", {0, 1, 2, 3, 4}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        std::set<cg::UUID> removed;
        for (int i : c.removed) removed.insert(ids[i]);
        screen->setSelection(removed);
        screen->removeRules(screen->selection());
        EXPECT_EQ(allowList->allowRules().size(), five.size() - removed.size());
        EXPECT_EQ(screen->selection(), c.selected ? std::set<cg::UUID>{ids[*c.selected]} : std::set<cg::UUID>{});
        EXPECT_EQ(screen->showsEmptyState(), !c.selected);
    }
}

TEST_F(AllowScreenTest, MenusOfRulesThatAreGoneAndScrolling) {
    EXPECT_FALSE(screen->menuFor({ids[0]}).empty());
    const auto gone = ids[0];
    screen->removeRules({gone});
    EXPECT_TRUE(screen->menuFor({gone}).empty()) << "a menu for ids that no longer exist shows nothing";
    EXPECT_TRUE(screen->menuFor({}).empty());

    QSignalSpy scrolls(screen.get(), &AllowListScreenModel::scrollRequested);
    screen->setSelection({ids[3]});
    ASSERT_EQ(scrolls.count(), 1);
    // The signal carries a row of the published rows, not a place in the rule list, so rowOf has
    // to translate.
    EXPECT_EQ(scrolls[0][0].toInt(), screen->rows().rowOf(BlockListItem::rule(ids[3])));
    screen->setSelection({});
    EXPECT_EQ(scrolls.count(), 1) << "an empty selection does not scroll";
}

TEST(ImportSummaries, LittleSnitchAndLuLuTexts) {
    cg::LittleSnitchImportCounts result;
    result.blockRules = 3;
    result.allowRules = 1;
    result.skippedReasons = {{"Rules for specific ports", 2}, {"Disabled rules", 1}};
    auto summary = littleSnitchSummary(result);
    // The title counts what was taken in, 3 + 1 = 4; skipped rules appear only beside their
    // reasons.
    EXPECT_EQ(summary.title, "Imported 4 Little Snitch Rules");
    EXPECT_EQ(summary.message,
              "Block List: 3 rules\nAllow List: 1 rule\n\nLeft out, because Brenvik can't match them exactly:\n"
              "• Rules for specific ports: 2\n• Disabled rules: 1\n\n"
              "Domains include their subdomains, as in Little Snitch. Rules for one app only apply to that app.");
    // Two summaries of the same result get different ids: the id stands for the summary, not its
    // contents.
    EXPECT_NE(littleSnitchSummary(result).id, summary.id);

    // Without skipped reasons the whole "Left out" paragraph disappears, while counts of zero are
    // still written out.
    summary = littleSnitchSummary({});
    EXPECT_EQ(summary.title, "No Rules Imported");
    EXPECT_EQ(summary.message,
              "Block List: 0 rules\nAllow List: 0 rules\n\nDomains include their subdomains, as in Little Snitch. Rules for one app "
              "only apply to that app.");

    cg::LuLuAllowImportResult lulu;
    lulu.rules = {cg::AllowRule("a.example"), cg::AllowRule("b.example")};
    // The arguments are the number added, then the number already listed. The title uses the
    // first, so it reports no import although lulu.rules holds two rules.
    summary = luLuAllowSummary(0, 2, lulu);
    EXPECT_EQ(summary.title, "No Rules Imported");
    EXPECT_EQ(summary.message,
              "Allow List: 0 rules\nAlready listed: 2\n\nLuLu's block rules go to the Block List: use Import there. Rules for one "
              "host only apply to that app.");
    lulu.skippedReasons = {{"Rules for every app", 3}};
    summary = luLuAllowSummary(1, 1, lulu);
    EXPECT_EQ(summary.title, "Imported 1 LuLu Rule");
    // The closing sentences were compared in full above, so the text is cut off before them.
    EXPECT_EQ(summary.message.substr(0, summary.message.find("\n\nLuLu")),
              "Allow List: 1 rule\nAlready listed: 1\n\nLeft out, because Brenvik can't match them exactly:\n• Rules for every app: 3");
}

}  // namespace
}  // namespace brenvik::viewmodels
