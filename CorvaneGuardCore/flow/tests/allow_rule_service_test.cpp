#include "flow/allow_rule_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "record_builders.h"
#include "settings_fixture.h"

namespace cg {
namespace {

using AllowRuleServiceTest = testing::RuleServiceFixture<AllowRuleService>;

using testing::flow;
using testing::process;

const std::string kAppA = "/Applications/A.app/Contents/MacOS/A";

TEST_F(AllowRuleServiceTest, LookupsByKindOfRule) {
    service->replaceRules({AllowRule("scoped.com", std::nullopt, std::nullopt, RuleAppScope(kAppA, std::nullopt)),
                           AllowRule("198.51.100.4"), AllowRule("*.cdn.net"), AllowRule(std::nullopt, "/bin/tool")});
    const auto a = process(kAppA);
    const auto other = process("/bin/other");
    const auto tool = process("/bin/tool");

    EXPECT_TRUE(service->isAllowed(flow("scoped.com").get(), a.get()));
    EXPECT_EQ(service->matchingAppScopedValue(flow("scoped.com").get(), a.get()), "scoped.com");
    EXPECT_FALSE(service->isAllowed(flow("scoped.com").get(), other.get()));
    EXPECT_FALSE(service->isAllowed(flow("scoped.com").get(), nullptr));
    EXPECT_FALSE(service->isAllowedByAppScopedRule(flow("scoped.com").get(), nullptr));

    // An IP rule allows the address whatever the host name; the mapped form too.
    EXPECT_TRUE(service->isAllowed(flow("anything.org", "198.51.100.4").get(), other.get()));
    EXPECT_TRUE(service->isDestinationAllowed(flow(std::nullopt, "::ffff:198.51.100.4").get()));

    EXPECT_TRUE(service->isDestinationAllowed(flow("img.cdn.net").get()));
    EXPECT_FALSE(service->isDestinationAllowed(flow("scoped.com").get()));
    EXPECT_FALSE(service->isDestinationAllowed(flow("unrelated.org").get()));
    EXPECT_FALSE(service->isDestinationAllowed(nullptr));

    // A program allowed by its path, also without a flow.
    EXPECT_TRUE(service->isAllowedByGlobalRule(nullptr, tool.get()));
    EXPECT_TRUE(service->isAllowed(flow("unrelated.org").get(), tool.get()));
    EXPECT_FALSE(service->isDestinationAllowed(flow("unrelated.org").get()));
    EXPECT_TRUE(service->snapshot()->indexes.executablePaths.contains("/bin/tool"));
}

TEST_F(AllowRuleServiceTest, MatchingRuleIDsFindsEveryMatchingRule) {
    const AllowRule scoped("*.Example.com", std::nullopt, std::nullopt, RuleAppScope(kAppA, std::nullopt));
    const AllowRule domain("www.example.com");
    const AllowRule trailingDot("*.example.com.");
    const AllowRule appRule(std::nullopt, kAppA);
    const AllowRule bundleRule(std::nullopt, std::nullopt, "/Applications/A.app");
    const AllowRule unrelated("other.org");
    service->replaceRules({scoped, domain, trailingDot, appRule, bundleRule, unrelated});
    const auto a = process(kAppA);

    EXPECT_EQ(service->matchingRuleIDs(flow("www.example.com").get(), a.get()),
              (std::unordered_set<UUID>{scoped.id, domain.id, trailingDot.id, appRule.id, bundleRule.id}));
    // Without a flow only path rules match; scoped rules never do.
    EXPECT_EQ(service->matchingRuleIDs(nullptr, a.get()), (std::unordered_set<UUID>{appRule.id, bundleRule.id}));
    EXPECT_EQ(service->matchingRuleIDs(flow("www.example.com").get(), nullptr),
              (std::unordered_set<UUID>{domain.id, trailingDot.id}));
    // A rule for one app is not another app's, however well its domain fits.
    EXPECT_EQ(service->matchingRuleIDs(flow("www.example.com").get(), process("/bin/other").get()),
              (std::unordered_set<UUID>{domain.id, trailingDot.id}));
}

TEST_F(AllowRuleServiceTest, LookupsAndMatchingRuleIDsAgreeOnStoredWildcardTexts) {
    const AllowRule trailingDot(" *.Example.com. ");
    service->replaceRules({trailingDot});
    const auto f = flow("api.example.com");
    EXPECT_TRUE(service->isAllowed(f.get(), nullptr));
    EXPECT_EQ(service->matchingRuleIDs(f.get(), nullptr), std::unordered_set<UUID>{trailingDot.id});
}

TEST_F(AllowRuleServiceTest, AddingAndDeletingSaveAndAnnounce) {
    record(notifications::AllowRulesDidChangeNotification);
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    ASSERT_TRUE(service->addRules({AllowRule("a.com"), AllowRule("b.com")}));
    ASSERT_TRUE(service->addRule(AllowRule("c.com")));
    ASSERT_EQ(service->allowRules().size(), 3u);
    EXPECT_EQ(service->allowRules()[0].domain, "c.com");
    EXPECT_EQ(service->allowRules()[1].domain, "a.com");
    EXPECT_EQ(settings->globalAllowRules(), service->allowRules());
    mainQueue->runAll();
    const auto postsAfterAdds = posted.size();
    EXPECT_EQ(postedNames(true).size(), 2u);

    // Equal target: nothing written, nothing posted.
    ASSERT_TRUE(service->addRule(AllowRule("B.COM.")));
    mainQueue->runAll();
    EXPECT_EQ(posted.size(), postsAfterAdds);

    // Deleting absent ids still saves and announces.
    posted.clear();
    ASSERT_TRUE(service->deleteRules({UUID::random()}));
    mainQueue->runAll();
    EXPECT_EQ(postedNames(false),
              (std::vector<std::string>{"ConnectionPolicyDataIsUpdatedFromMainApp", "AllowRulesDidChangeNotification"}));
    EXPECT_EQ(postedNames(true), std::vector<std::string>{"ConnectionPolicyDataIsUpdatedFromMainApp"});
}

// Both forms of addRules, the copied one and the moved one the text import uses, keep the first
// rule of each new target in front; the announcement carries no copy of the list (a list of a
// million rules would otherwise be held again until the main queue delivers it).
TEST_F(AllowRuleServiceTest, AddedRulesGoInFrontOnceAndTheAnnouncementCarriesNoList) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "copied");
        service->replaceRules({AllowRule("a.com")});
        std::vector<AllowRule> added{AllowRule("x.com"), AllowRule("A.COM."), AllowRule("x.com"), AllowRule(std::nullopt, "/bin/tool")};
        const UUID firstX = added[0].id;
        posted.clear();
        ASSERT_TRUE(moved ? service->addRules(std::move(added)) : service->addRules(added));
        const auto rules = service->allowRules();
        ASSERT_EQ(rules.size(), 3u);
        EXPECT_EQ(rules[0].id, firstX);
        EXPECT_EQ(rules[1].executablePath(), "/bin/tool");
        EXPECT_EQ(rules[2].domain, "a.com");
        EXPECT_EQ(settings->globalAllowRules(), rules);
        mainQueue->runAll();
        ASSERT_FALSE(posted.empty());
        for (const auto& p : posted) EXPECT_FALSE(p.object.has_value()) << p.name;
    }
}

// Mends: a change the file did not take stayed in memory and was announced, so the app showed it
// as made while the filter host, which reads the file, went on as before.
TEST_F(AllowRuleServiceTest, AChangeTheFileDoesNotTakeChangesNothing) {
    struct Case {
        const char* name;
        std::function<bool(AllowRuleService&)> change;
    };
    const std::vector<Case> cases{
        {"add", [](AllowRuleService& s) { return s.addRule(AllowRule("new.com")); }},
        {"add moved", [](AllowRuleService& s) { return s.addRules(std::vector<AllowRule>{AllowRule("new.com")}); }},
        {"delete", [](AllowRuleService& s) { return s.deleteRules({s.allowRules().front().id}); }},
    };
    ASSERT_TRUE(settings->setGlobalAllowRules({AllowRule("stored.com")}));
    mainQueue->runAll();
    testing::refuseSettingsWrites(settingsPath);
    record(notifications::AllowRulesDidChangeNotification);
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AllowRuleService fresh(*settings, center, distributed);
        posted.clear();
        EXPECT_FALSE(c.change(fresh));
        mainQueue->runAll();
        EXPECT_TRUE(posted.empty());
        const auto rules = fresh.allowRules();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].domain, "stored.com");
        EXPECT_TRUE(fresh.isDestinationAllowed(testing::flow("stored.com").get()));
        EXPECT_FALSE(fresh.isDestinationAllowed(testing::flow("new.com").get()));
    }
}

TEST_F(AllowRuleServiceTest, OnlyTheFilterHostReloadsOnPolicyAnnouncements) {
    ASSERT_TRUE(settings->setGlobalAllowRules({AllowRule("new.com")}));
    peer->post(notifications::ConnectionPolicyDataIsUpdatedFromMainApp, nlohmann::json::object());
    EXPECT_TRUE(service->allowRules().empty());

    platform::setMainBundleIdentifier(testing::kExtensionBundle);
    // A mode change travels with the same announcement and re-reads the Allow List too.
    ASSERT_TRUE(settings->setConnectionHandlingMode(ConnectionHandlingMode::blockAll));
    EXPECT_TRUE(service->allowRules().empty());  // the filter host's own writes are not distributed
    peer->post(notifications::ConnectionPolicyDataIsUpdatedFromMainApp, nlohmann::json::object());
    EXPECT_TRUE(service->isDestinationAllowed(flow("new.com").get()));
}

// Mends: as for the Block List, a change saved an empty list over rules it could not read.
TEST_F(AllowRuleServiceTest, ChangesWaitForAListThatCouldNotBeRead) {
    ASSERT_TRUE(settings->setGlobalAllowRules({AllowRule("stored.com")}));
    failSettingsReads = true;
    AllowRuleService fresh(*settings, center, distributed);
    EXPECT_FALSE(fresh.addRule(AllowRule("new.com")));
    EXPECT_TRUE(fresh.allowRules().empty());
    failSettingsReads = false;
    ASSERT_TRUE(fresh.addRule(AllowRule("new.com")));
    EXPECT_EQ(settings->globalAllowRules().size(), 2u);
}

}  // namespace
}  // namespace cg
