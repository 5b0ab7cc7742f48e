// Every screen action that changes the filtering settings, with the settings file readable but
// no write taking: what the screens show afterwards is what the file holds, and the rows of the
// app and connection acted on keep the state they had.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "rule_models_fixture.h"
#include "services/blocklist_manager.h"
#include "viewmodels/blocklist_pages.h"
#include "viewmodels/rule_actions.h"
#include "viewmodels/rule_list_screens.h"
#include "viewmodels/settings_models.h"

namespace brenvik::viewmodels {
namespace {

using testing::ruleIDs;
using testing::subscriptionStates;

// The fixture base is built first and destroyed last, so its rules, blockList and allowList exist
// when the constructor below uses them and outlive the models made here.
class UnsavedScreenChangesTest : public ::testing::Test, protected testing::RuleModelsFixture {
protected:
    UnsavedScreenChangesTest() {
        // Stored while writes still succeed, so the later cases that switch off and remove
        // "adaway" have a subscription to act on. It is an EXPECT because gtest's fatal assertions
        // cannot be used in a constructor.
        EXPECT_TRUE(rules.settings->setBlocklistSubscriptions({cg::subscriptionFor(*cg::BlocklistCatalog::entry("adaway"))}));
        auto env = blocklistManagerEnvironment();
        // The test keeps no pointer to this queue and does not run it, so its results do not
        // depend on work the manager puts there.
        env.workQueue = std::make_shared<cg::platform::ManualQueue>("never");
        env.wallClock = std::make_shared<cg::platform::ManualWallClock>();
        manager = std::make_unique<services::BlocklistManager>(env);
        modes = std::make_unique<ConnectionModeSettingsModel>(
            ConnectionModeSettingsModel::Services{rules.settings.get(), rules.policy.get(), rules.center});
        screen = std::make_unique<BlockListScreenModel>(
            *blockList, *manager,
            std::make_unique<RuleDomainUsage>([](const std::vector<std::string>&) { return RuleDomainUsage::AppNames{}; },
                                              std::make_shared<cg::platform::ManualQueue>("usage")));
    }

    // Reads the settings again on each call and compares the models with that, not with fixed
    // values, so one helper serves all the cases. A failed ASSERT_TRUE leaves this helper, not the
    // loop that calls it.
    void expectScreensHoldTheFile() {
        const auto stored = rules.settings->loadFilteringSettings();
        ASSERT_TRUE(stored);
        EXPECT_EQ(ruleIDs(blockList->blockRules()), ruleIDs(stored->blockRules));
        EXPECT_EQ(blockList->isBlockListEnabled(), stored->isBlockListEnabled);
        EXPECT_EQ(ruleIDs(allowList->allowRules()), ruleIDs(stored->globalAllowRules));
        EXPECT_EQ(modes->mode(), stored->connectionHandlingMode);
        EXPECT_EQ(modes->allowApplePrograms(), stored->allowApplePrograms);
        EXPECT_EQ(modes->allowDNSTraffic(), stored->allowDNSTraffic);
        // The policy is checked beside the settings model, since a refused mode must not stay in
        // force there either.
        EXPECT_EQ(rules.policy->mode(), stored->connectionHandlingMode);
        EXPECT_EQ(subscriptionStates(manager->subscriptions()), subscriptionStates(stored->blocklistSubscriptions));
    }

    // Members are destroyed in reverse order, so screen goes before the manager it was given by
    // reference. Keep this order.
    std::unique_ptr<services::BlocklistManager> manager;
    std::unique_ptr<ConnectionModeSettingsModel> modes;
    std::unique_ptr<BlockListScreenModel> screen;
};

// Mends: a switch, an addition or a removal the file did not take was shown as made ("Block
// List (off)", the rule gone, the app unblocked) until the app restarted.
TEST_F(UnsavedScreenChangesTest, ActionsTheFileDoesNotTakeLeaveTheScreensShowingTheFile) {
    // One app is blocked, one allowed and one has no rule, and the connections follow the same
    // pattern. Each action thus gets a target it would change if the write succeeded: blocking
    // otherTool, for instance, would turn its flag from false to true.
    const auto blockedTool = process("/usr/bin/blocked-tool", "blocked-tool");
    const auto allowedTool = process("/usr/bin/allowed-tool", "allowed-tool");
    const auto otherTool = process("/usr/bin/other-tool", "other-tool");
    const auto blockedSite = flow(std::string("blocked.example"));
    const auto allowedSite = flow(std::string("allowed.example"));
    const auto newSite = flow(std::string("new.example"));
    ASSERT_TRUE(blockList->addRules({cg::BlockRule("blocked.example"), cg::BlockRule(*blockedTool)}));
    ASSERT_TRUE(allowList->allowProcess(*allowedTool));
    ASSERT_TRUE(allowList->allowFlow(*allowedSite, nullptr));
    // Differs from the blockAll chosen later, so that case asks for a real change.
    ASSERT_TRUE(modes->selectMode(cg::ConnectionHandlingMode::askUnknown));
    // The flags are set by hand to match the rules added above; the checks in the loop expect
    // these values to survive.
    blockedTool->setIsBlocked(true);
    blockedSite->setIsBlocked(true);
    // Finishes main-queue work left by the setup, so it cannot run inside the first case.
    main.runAll();

    // Must follow the whole setup, which needs its own writes to succeed.
    cg::testing::refuseSettingsWrites(rules.dir / "appsettings");
    const auto before = rules.encryption->readSettings();
    ASSERT_TRUE(before);

    using P = ProcessRuleAction;
    using A = AllAppsRuleAction;
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    // The cases run in order on the same models. Each one relies on the earlier ones having
    // changed nothing, so a failure in one can bring down those after it. The perform functions
    // are judged by the checks in the loop alone.
    const std::vector<Case> cases{
        {"Block List switch", [&] { EXPECT_FALSE(blockList->setBlockListEnabled(false)); }},
        {"block an app", [&] { performProcessAction(P::blockApp, *otherTool, *blockList, *allowList); }},
        {"unblock an app", [&] { performProcessAction(P::unblockApp, *blockedTool, *blockList, *allowList); }},
        {"allow an app", [&] { performProcessAction(P::allowApp, *otherTool, *blockList, *allowList); }},
        {"stop allowing an app", [&] { performProcessAction(P::stopAllowingApp, *allowedTool, *blockList, *allowList); }},
        {"block a connection", [&] { performFlowAction(false, *newSite, otherTool.get(), *blockList, *allowList); }},
        {"unblock a connection", [&] { performFlowAction(true, *blockedSite, nullptr, *blockList, *allowList); }},
        {"block in all apps", [&] { performFlowActionInAllApps(A::blockInAllApps, *newSite, *blockList, *allowList); }},
        {"remove from the Block List", [&] { performFlowActionInAllApps(A::removeFromBlockList, *blockedSite, *blockList, *allowList); }},
        {"remove from the Allow List", [&] { performFlowActionInAllApps(A::removeFromAllowList, *allowedSite, *blockList, *allowList); }},
        {"remove selected rules",
         [&] {
             // The id is looked up when the case runs, and front() needs the Block List to still
             // hold a rule by then.
             screen->setSelection({BlockListItem::rule(blockList->blockRules().front().id)});
             screen->removeSelection();
         }},
        {"connection mode", [&] { EXPECT_FALSE(modes->selectMode(cg::ConnectionHandlingMode::blockAll)); }},
        {"exemption", [&] { EXPECT_FALSE(modes->setAllowDNSTraffic(false)); }},
        {"blocklist switch", [&] { EXPECT_FALSE(manager->setEnabled(false, "adaway")); }},
        {"blocklist removal", [&] { EXPECT_FALSE(manager->remove("adaway")); }},
        {"blocklist from the catalogue",
         [&] {
             BlocklistCatalogPageModel page(*manager);
             page.toggle("kadhosts");
             EXPECT_FALSE(page.add());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        // Runs what the action queued before checking, so a change that arrives late is seen here
        // and not in the next case.
        main.runAll();
        EXPECT_EQ(rules.encryption->readSettings(), before);
        expectScreensHoldTheFile();
        EXPECT_TRUE(blockedTool->isBlocked());
        EXPECT_FALSE(otherTool->isBlocked());
        EXPECT_FALSE(allowedTool->isBlocked());
        EXPECT_TRUE(blockedSite->isBlocked());
        EXPECT_FALSE(allowedSite->isBlocked());
        EXPECT_FALSE(newSite->isBlocked());
    }
}

}  // namespace
}  // namespace brenvik::viewmodels
