// The Allow List and Block List models and the block and unblock actions built on them.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "approval/interactive_connection_records.h"
#include "rule_models_fixture.h"
#include "viewmodels/rule_actions.h"

namespace brenvik::viewmodels {
namespace {

using cg::AllowRule;
using cg::BlockRule;
using cg::RuleAppScope;
using Mode = cg::ConnectionHandlingMode;

// The models and the services behind them come from the fixture base. Some tests add rules through
// the models, which show them straight away; others write directly to the rule stores and call
// reload() before reading the model.
class RuleModelsTest : public ::testing::Test, protected testing::RuleModelsFixture {
protected:
    std::vector<cg::UUID> allowIDs() const {
        std::vector<cg::UUID> ids;
        for (const auto& r : allowList->allowRules()) ids.push_back(r.id);
        return ids;
    }
    std::vector<cg::UUID> blockIDs() const {
        std::vector<cg::UUID> ids;
        for (const auto& r : blockList->blockRules()) ids.push_back(r.id);
        return ids;
    }
    std::vector<cg::InteractiveConnectionDecision> decisions() const { return rules.decisions->decisions(); }
};

TEST_F(RuleModelsTest, DeleteReturningNextSelectsTheRowThatTookThePlace) {
    std::vector<AllowRule> five;
    for (int i = 0; i < 5; ++i) five.emplace_back("d" + std::to_string(i) + ".example");
    struct Case {
        const char* name;
        std::vector<int> remove;  // positions; -1 for an id not in the list
        std::optional<int> next;  // position in the list before the removal
    };
    // The chosen row is the one that follows the removal, position 2 after removing 0 and 1. If
    // nothing follows, it is the last one left, 3 after removing 4. An emptied list gives none,
    // and ids that match nothing give the first row.
    for (const auto& c : std::vector<Case>{{"first two", {0, 1}, 2}, {"the last", {4}, 3}, {"every row", {0, 1, 2, 3, 4}, std::nullopt},
                                           {"unknown ids", {-1}, 0}}) {
        SCOPED_TRACE(c.name);
        rules.allowRules->replaceRules({});
        rules.allowRules->addRules(five);
        allowList->reload();
        const auto before = allowIDs();
        std::set<cg::UUID> ids;
        for (int p : c.remove) ids.insert(p < 0 ? cg::UUID::random() : before[static_cast<std::size_t>(p)]);
        const auto next = allowList->deleteRulesReturningNext(ids);
        EXPECT_EQ(next, c.next ? std::optional<cg::UUID>(before[static_cast<std::size_t>(*c.next)]) : std::nullopt);

        // The Block List behaves the same.
        rules.blockRules->replaceRules({}, false);
        std::vector<BlockRule> blocks;
        for (int i = 0; i < 5; ++i) blocks.emplace_back("b" + std::to_string(i) + ".example");
        blockList->addRules(blocks);
        const auto blockBefore = blockIDs();
        std::set<cg::UUID> blockRemove;
        for (int p : c.remove) blockRemove.insert(p < 0 ? cg::UUID::random() : blockBefore[static_cast<std::size_t>(p)]);
        EXPECT_EQ(blockList->deleteRulesReturningNext(blockRemove),
                  c.next ? std::optional<cg::UUID>(blockBefore[static_cast<std::size_t>(*c.next)]) : std::nullopt);
    }
}

TEST_F(RuleModelsTest, MatchingRulesNameExactlyThisDestinationForThisAppChoice) {
    auto app = process("/usr/bin/curl");
    const AllowRule global("Example.COM.");
    const AllowRule scoped("example.com", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/curl", std::nullopt));
    const AllowRule wildcard("*.example.com");
    const AllowRule parent("com");
    const AllowRule address("203.0.113.7");
    // The related rules share one store so that each query has to pick out a single one. Asking
    // without an app returns only the global rule and asking with one returns only the rule scoped
    // to it, not both. The global rule matches despite its capitals and final dot.
    rules.allowRules->addRules({global, scoped, wildcard, parent, address});
    allowList->reload();

    EXPECT_EQ(allowList->ruleIDsMatchingFlow(*flow("example.com"), nullptr), std::vector<cg::UUID>{global.id});
    EXPECT_EQ(allowList->ruleIDsMatchingFlow(*flow("example.com"), app.get()), std::vector<cg::UUID>{scoped.id});
    // Neither "*.example.com" nor "com" is returned, although both look related: the lookup wants
    // a rule that names this very host, not one that would cover it.
    EXPECT_TRUE(allowList->ruleIDsMatchingFlow(*flow("www.example.com"), nullptr).empty());
    // Without a host name the address is compared; a host-name rule never matches it.
    EXPECT_EQ(allowList->ruleIDsMatchingFlow(*flow(std::nullopt), nullptr), std::vector<cg::UUID>{address.id});
}

TEST_F(RuleModelsTest, BlockListOperations) {
    QSignalSpy enabled(blockList.get(), &BlockListViewModel::isBlockListEnabledChanged);
    ASSERT_FALSE(blockList->isBlockListEnabled());
    // Adding a rule also turns on a list that was off; both the model and the store behind it must
    // report that.
    blockList->addRules({BlockRule("ads.example")});
    EXPECT_TRUE(blockList->isBlockListEnabled());
    EXPECT_TRUE(rules.blockRules->isBlockListEnabled());
    EXPECT_EQ(blockList->blockRules().size(), 1u);
    EXPECT_GE(enabled.count(), 1);

    // A second instance follows through the notification.
    BlockListViewModel other(services);
    blockList->addRules({BlockRule("more.example")});
    EXPECT_EQ(other.blockRules().size(), 2u);

    // Unblocking an app removes its whole-app rules only; an app blocked by Block All alone is untouched.
    auto app = process("/opt/Tool.app/Contents/MacOS/Tool");
    blockList->addRules({BlockRule(*app)});
    // The flag is set by hand after the rule is added, so finding it cleared below is the work of
    // unblockProcess. Of three rules only the app's goes, leaving the two domain rules.
    app->setIsBlocked(true);
    blockList->unblockProcess(*app);
    EXPECT_FALSE(app->isBlocked());
    EXPECT_EQ(blockList->blockRules().size(), 2u);
    auto unruled = process("/usr/bin/other");
    unruled->setIsBlocked(true);
    blockList->unblockProcess(*unruled);
    EXPECT_TRUE(unruled->isBlocked());

    // An empty app path never matches by app path.
    BlockRule emptyAppPath(std::nullopt, std::string("/usr/bin/x"), std::string(""), std::nullopt);
    blockList->addRules({emptyAppPath});
    // Were the empty text taken as equal to a missing app path, this call for /usr/bin/y would
    // delete the rule for /usr/bin/x. The count of three, two domains and that rule, shows it
    // survives.
    auto noApp = process("/usr/bin/y");
    blockList->unblockProcess(*noApp);
    EXPECT_EQ(blockList->blockRules().size(), 3u);
}

TEST_F(RuleModelsTest, BlockStatusByModeAndVerdict) {
    auto app = process("/usr/bin/wget");
    rules.blocklists->listed.insert("tracker.example");
    rules.blockRules->setIsBlockListEnabled(true);
    rules.blockRules->addRules({BlockRule("blocked.example")});
    blockList->reload();
    struct Case {
        Mode mode;
        std::string host;
        bool allowApp;
        RuleBlockStatus status;
    };
    // The cases share one store, and the rule added for allowApp is not removed again. The case
    // that needs it must stay last, or the one expecting blockedWithoutRule for fine.example under
    // blockAll would find the app allowed.
    for (const auto& c : std::vector<Case>{
             {Mode::allowAll, "tracker.example", false, RuleBlockStatus::blockedWithoutRule},
             {Mode::blockAll, "tracker.example", false, RuleBlockStatus::blockedWithoutRule},
             {Mode::allowAll, "blocked.example", false, RuleBlockStatus::blockedByRule},
             {Mode::allowAll, "fine.example", false, RuleBlockStatus::notBlocked},
             {Mode::askUnknown, "fine.example", false, RuleBlockStatus::notBlocked},
             {Mode::blockAll, "fine.example", false, RuleBlockStatus::blockedWithoutRule},
             {Mode::blockAll, "fine.example", true, RuleBlockStatus::allowedByRule},
         }) {
        SCOPED_TRACE(c.host);
        setMode(c.mode);
        ASSERT_EQ(blockList->connectionHandlingMode(), c.mode);
        if (c.allowApp) rules.allowRules->addRules({AllowRule(*app)});
        // A subscribed list and Block All both count as blocked without a rule, since no rule on
        // the Block List names the host. In askUnknown a host that nothing names is reported as
        // not blocked.
        EXPECT_EQ(blockList->blockStatus(flow(c.host).get(), app.get()), c.status);
    }
}

TEST_F(RuleModelsTest, ProcessActionsKeepTheRememberedDecisionInStep) {
    auto app = process("/usr/bin/ssh", "ssh");
    // Outside Require Approval nothing is remembered.
    setMode(Mode::allowAll);
    performProcessAction(ProcessRuleAction::blockApp, *app, *blockList, *allowList);
    EXPECT_TRUE(decisions().empty());
    EXPECT_TRUE(app->isBlocked());
    performProcessAction(ProcessRuleAction::unblockApp, *app, *blockList, *allowList);
    EXPECT_TRUE(allowList->allowRules().empty());  // not asked about in Allow All: no allow rule

    setMode(Mode::askUnknown);
    performProcessAction(ProcessRuleAction::blockApp, *app, *blockList, *allowList);
    ASSERT_EQ(decisions().size(), 1u);
    EXPECT_EQ(decisions().front().action, cg::InteractiveConnectionDecisionAction::block);
    EXPECT_EQ(decisions().front().scope, cg::InteractiveConnectionDecisionScope::application);

    // Unblocking an app that would then be asked about allows it.
    performProcessAction(ProcessRuleAction::unblockApp, *app, *blockList, *allowList);
    EXPECT_EQ(allowList->allowRules().size(), 1u);
    // Still one: the allow takes the place of the earlier block instead of standing beside it, so
    // the two cannot disagree.
    ASSERT_EQ(decisions().size(), 1u);
    EXPECT_EQ(decisions().front().action, cg::InteractiveConnectionDecisionAction::allow);

    // Stopping allowing it removes its app-wide decisions and keeps its destination decisions.
    cg::InteractiveConnectionDecision destination;
    destination.id = cg::UUID::random();
    // The new decision copies the alert and process of the app-wide one, so scope and destination
    // are what set them apart. A removal that went by process alone would take both.
    destination.alertID = decisions().front().alertID;
    destination.scope = cg::InteractiveConnectionDecisionScope::destination;
    destination.process = decisions().front().process;
    destination.destination = cg::InteractiveConnectionDestination::make(std::string("a.example"), "203.0.113.1", std::nullopt, 443, "tcp", 1, 0, 0);
    destination.destinationID = destination.destination->id;
    ASSERT_FALSE(rules.decisions->record(destination));
    performProcessAction(ProcessRuleAction::stopAllowingApp, *app, *blockList, *allowList);
    ASSERT_EQ(decisions().size(), 1u);
    EXPECT_EQ(decisions().front().scope, cg::InteractiveConnectionDecisionScope::destination);
    EXPECT_TRUE(app->isBlocked());
}

TEST_F(RuleModelsTest, ConnectionActions) {
    auto app = process("/usr/bin/curl", "curl");
    auto listed = flow("tracker.example");
    rules.blocklists->listed.insert("tracker.example");
    rules.blockRules->setIsBlockListEnabled(true);

    // Blocking what a subscribed list already blocks only drops the app's allow rules for it.
    allowList->allowFlow(*listed, app.get());
    // The first argument says whether the connection is blocked now, so false asks to block it and
    // true, further down, to unblock it.
    performFlowAction(false, *listed, app.get(), *blockList, *allowList);
    EXPECT_TRUE(allowList->ruleIDsMatchingFlow(*listed, app.get()).empty());
    EXPECT_TRUE(blockList->blockRules().empty());
    EXPECT_FALSE(listed->isBlocked());

    // Blocking a connection of no app adds a global rule even though a global allow rule names it.
    auto orphan = flow("orphan.example");
    allowList->allowFlow(*orphan, nullptr);
    performFlowAction(false, *orphan, nullptr, *blockList, *allowList);
    // Both lists now name the host. The allow rule is left alone here, unlike the listed case
    // above, where dropping it was the whole action.
    EXPECT_EQ(blockList->ruleIDsMatchingFlow(*orphan, nullptr).size(), 1u);
    EXPECT_EQ(allowList->ruleIDsMatchingFlow(*orphan, nullptr).size(), 1u);
    EXPECT_TRUE(orphan->isBlocked());

    // Unblocking a connection blocked only by Block All adds an allow rule limited to its app.
    setMode(Mode::blockAll);
    auto plain = flow("plain.example");
    plain->setIsBlocked(true);
    performFlowAction(true, *plain, app.get(), *blockList, *allowList);
    // Asked with the app, the lookup finds only scoped rules, so one result shows that the new
    // rule is limited to curl rather than global.
    EXPECT_EQ(allowList->ruleIDsMatchingFlow(*plain, app.get()).size(), 1u);
    EXPECT_FALSE(plain->isBlocked());
}

TEST_F(RuleModelsTest, CommandForAllAppsAndTitles) {
    auto app = process("/usr/bin/curl", "curl");
    auto f = flow("shop.example");
    setMode(Mode::allowAll);
    allowList->allowFlow(*f, nullptr);
    // The command offered depends on the mode as well as the rules. In Allow All the existing
    // allow rule does not change the offer, so blocking comes up; once a block rule names the
    // host, removing that rule is offered.
    EXPECT_EQ(flowRuleStateInAllApps(*f, *blockList, *allowList), AllAppsRuleAction::blockInAllApps);
    performFlowActionInAllApps(AllAppsRuleAction::blockInAllApps, *f, *blockList, *allowList);
    EXPECT_EQ(flowRuleStateInAllApps(*f, *blockList, *allowList), AllAppsRuleAction::removeFromBlockList);
    performFlowActionInAllApps(AllAppsRuleAction::removeFromBlockList, *f, *blockList, *allowList);
    EXPECT_FALSE(f->isBlocked());

    setMode(Mode::blockAll);
    // Under Block All the allow rule is what lets the host through, so the offer is to remove it.
    // A host that no rule names is offered an allow rule instead.
    EXPECT_EQ(flowRuleStateInAllApps(*f, *blockList, *allowList), AllAppsRuleAction::removeFromAllowList);
    auto other = flow("other.example");
    EXPECT_EQ(flowRuleStateInAllApps(*other, *blockList, *allowList), AllAppsRuleAction::allowInAllApps);
    // This is not the command offered for the host. Run anyway, it finds no rule to remove and
    // must leave the blocked flag as it was.
    performFlowActionInAllApps(AllAppsRuleAction::removeFromAllowList, *other, *blockList, *allowList);
    EXPECT_FALSE(other->isBlocked());  // nothing named it: nothing changes

    // The wording follows the mode: lifting a block in an app reads "Unblock" under Block All and
    // "Allow" under Allow All. Without an app, the part naming it is left off.
    EXPECT_EQ(flowActionTitle(true, app.get(), *blockList), "Unblock in curl");
    setMode(Mode::allowAll);
    EXPECT_EQ(flowActionTitle(true, app.get(), *blockList), "Allow in curl");
    EXPECT_EQ(flowActionTitle(true, nullptr, *blockList), "Allow");
    EXPECT_EQ(flowActionTitle(false, app.get(), *blockList), "Block in curl");
}

}  // namespace
}  // namespace brenvik::viewmodels
