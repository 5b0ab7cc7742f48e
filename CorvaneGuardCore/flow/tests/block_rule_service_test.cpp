#include "flow/block_rule_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/app_config.h"
#include "platform/log.h"
#include "record_builders.h"
#include "settings_fixture.h"

namespace cg {
namespace {

using testing::flow;
using testing::process;

class BlockRuleServiceTest : public testing::RuleServiceFixture<BlockRuleService> {
protected:
    void load(std::vector<BlockRule> rules, bool enabled = true) { service->replaceRules(std::move(rules), enabled); }
    std::optional<BlockRuleMatch> match(const std::shared_ptr<Flow>& f, const std::shared_ptr<Process>& p = nullptr) {
        return service->matchingRule(f.get(), p.get());
    }
    static BlockRuleMatch domain(std::string value) { return {BlockRuleMatchScope::domain, std::move(value)}; }
    static BlockRuleMatch application(std::string value) { return {BlockRuleMatchScope::application, std::move(value)}; }
};

TEST_F(BlockRuleServiceTest, SwitchGatesEveryLookupWithoutARebuild) {
    const auto scoped = process("/bin/a");
    load({BlockRule("a.com"), BlockRule("b.com", std::nullopt, std::nullopt, RuleAppScope("/bin/a", std::nullopt))}, false);
    EXPECT_FALSE(match(flow("a.com")));
    EXPECT_FALSE(service->isBlocked(flow("a.com").get(), nullptr));
    EXPECT_FALSE(service->matchingAppScopedRule(flow("b.com").get(), scoped.get()));
    const auto before = service->snapshot();
    ASSERT_TRUE(service->setIsBlockListEnabled(true));
    EXPECT_EQ(service->snapshot(), before);
    EXPECT_EQ(match(flow("a.com")), domain("a.com"));
    EXPECT_EQ(service->matchingAppScopedRule(flow("b.com").get(), scoped.get()), domain("b.com"));
    EXPECT_TRUE(settings->isBlockListEnabled());
}

TEST_F(BlockRuleServiceTest, DestinationMatchTable) {
    load({BlockRule(" Example.COM. "), BlockRule("*.ads.net"), BlockRule("*tracker.io"), BlockRule("cdn?.media.org"),
          BlockRule("198.51.100.*"), BlockRule("203.0.113.5"), BlockRule("[2001:DB8::1]"), BlockRule(" *.Trailing.com. "),
          BlockRule("Bücher.example"), BlockRule("*.straße.example"), BlockRule("\u200Bzw.com")});
    struct Case {
        std::optional<std::string> hostname;
        std::string ip;
        std::optional<BlockRuleMatch> expected;
    };
    const Case cases[] = {
        {"example.com", "192.0.2.10", domain("example.com")},
        {"www.example.com", "192.0.2.10", std::nullopt},
        {"com", "192.0.2.10", std::nullopt},
        {"x.y.ADS.net", "192.0.2.10", domain("*.ads.net")},
        {"ads.net", "192.0.2.10", std::nullopt},
        {"tracker.io", "192.0.2.10", domain("*tracker.io")},
        {"cdn1.media.org", "192.0.2.10", domain("cdn?.media.org")},
        {"cdn12.media.org", "192.0.2.10", std::nullopt},
        {std::nullopt, "198.51.100.77", domain("198.51.100.*")},
        {"other.org", "203.0.113.5", domain("203.0.113.5")},
        {"other.org", "2001:db8::1", domain("2001:db8::1")},
        // A pattern on the host name comes after an exact hit on the IP.
        {"x.ads.net", "203.0.113.5", domain("203.0.113.5")},
        // An IPv4-mapped address matches the IPv4 rules.
        {std::nullopt, "::ffff:203.0.113.5", domain("203.0.113.5")},
        {std::nullopt, "::ffff:198.51.100.9", domain("198.51.100.*")},
        // A wildcard rule stored with blanks and a trailing dot matches like its normal form.
        {"www.trailing.com", "192.0.2.10", domain(" *.Trailing.com. ")},
        // Mends: a name kept in another script, or behind a zero-width space, never matched the
        // ASCII name flows carry.
        {"xn--bcher-kva.example", "192.0.2.10", domain("xn--bcher-kva.example")},
        {"www.xn--strae-oqa.example", "192.0.2.10", domain("*.straße.example")},
        {"zw.com", "192.0.2.10", domain("zw.com")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match(flow(c.hostname, c.ip)), c.expected) << c.hostname.value_or("-") << " " << c.ip;
    }
}

TEST_F(BlockRuleServiceTest, RuleKindsDecideWhichConnectionsTheyBlock) {
    const std::string appA = "/Applications/A.app/Contents/MacOS/A";
    load({BlockRule("both.com", "/bin/x"),
          BlockRule("scoped.com", std::nullopt, std::nullopt, RuleAppScope(appA, std::nullopt)),
          [] {
              BlockRule pathsWithScope(std::nullopt, "/bin/y", "/Applications/Y.app");
              pathsWithScope.setAppScope(RuleAppScope("/bin/z", std::nullopt));
              return pathsWithScope;
          }(),
          BlockRule()});
    // A domain and a path without a scope: the domain for every app, and every connection of the path.
    EXPECT_EQ(match(flow("both.com"), process("/bin/other")), domain("both.com"));
    EXPECT_EQ(match(flow("unrelated.org"), process("/bin/x")), application("/bin/x"));
    // A scope limits the domain to its app.
    EXPECT_EQ(match(flow("scoped.com"), process(appA)), domain("scoped.com"));
    EXPECT_FALSE(match(flow("scoped.com"), process("/bin/other")));
    EXPECT_FALSE(match(flow("scoped.com")));
    // A scope without a domain limits nothing: the paths block for every app.
    EXPECT_EQ(match(flow("unrelated.org"), process("/bin/y")), application("/bin/y"));
    EXPECT_EQ(match(flow("unrelated.org"), process("/Applications/Y.app/Contents/MacOS/Y")), application("/Applications/Y.app"));
    EXPECT_FALSE(match(flow("unrelated.org"), process("/bin/z")));
    // The system network process is matched by its pseudo path.
    load({BlockRule(*process("  "))});
    EXPECT_EQ(match(nullptr, process("")), application("corvaneguard://system-network-process"));
}

TEST_F(BlockRuleServiceTest, AddingDuplicatesAndUntilQuitRules) {
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    BlockRule untilQuit(std::nullopt, "/bin/x");
    untilQuit.setUntilQuitSince(1.7e9);
    ASSERT_TRUE(service->addRules({BlockRule("a.com"), BlockRule("b.com"), BlockRule("A.com.")}));
    ASSERT_TRUE(service->addRule(untilQuit));
    ASSERT_EQ(service->blockRules().size(), 3u);
    EXPECT_EQ(service->blockRules()[1].domain, "a.com");
    EXPECT_EQ(service->blockRules()[2].domain, "b.com");
    EXPECT_EQ(settings->blockRules(), service->blockRules());
    mainQueue->runAll();
    const auto postsAfterAdds = posted.size();

    // Equal target: nothing stored, written or posted.
    ASSERT_TRUE(service->addRule(BlockRule(" a.com")));
    BlockRule anotherUntilQuit(std::nullopt, "/bin/x");
    anotherUntilQuit.setUntilQuitSince(1.8e9);
    ASSERT_TRUE(service->addRule(anotherUntilQuit));
    mainQueue->runAll();
    EXPECT_EQ(posted.size(), postsAfterAdds);
    EXPECT_EQ(service->blockRules().front().untilQuitSince(), 1.7e9);

    // A permanent rule for the target of a "Block Until Quit" rule makes that rule permanent.
    ASSERT_TRUE(service->addRule(BlockRule(std::nullopt, "/bin/x")));
    ASSERT_EQ(service->blockRules().size(), 3u);
    EXPECT_EQ(service->blockRules().front().id, untilQuit.id);
    EXPECT_FALSE(service->blockRules().front().untilQuitSince());
    EXPECT_FALSE(settings->blockRules().front().untilQuitSince());
}

TEST_F(BlockRuleServiceTest, DeletingSavesEvenWhenNothingMatched) {
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    load({BlockRule("a.com"), BlockRule("b.com")});
    const auto first = service->blockRules().front().id;
    ASSERT_TRUE(service->deleteRules({UUID::random()}));
    EXPECT_EQ(settings->blockRules().size(), 2u);
    ASSERT_TRUE(service->deleteRules({first}));
    EXPECT_EQ(service->blockRules().size(), 1u);
    EXPECT_EQ(settings->blockRules().at(0).domain, "b.com");
    EXPECT_FALSE(match(flow("a.com")));
    // Each save writes the switch and the rules in one update: one announcement each.
    EXPECT_EQ(postedNames(true).size(), 2u);
}

TEST_F(BlockRuleServiceTest, ReplacingAnnouncesWithoutSaving) {
    record(notifications::BlockRulesDidChangeNotification);
    load({BlockRule("a.com")});
    mainQueue->runAll();
    EXPECT_EQ(postedNames(false), std::vector<std::string>{"BlockRulesDidChangeNotification"});
    EXPECT_FALSE(std::filesystem::exists(settingsPath));
}

// Mends: a change the file did not take stayed in memory, so the app showed it as made while
// the filter host, which reads the file, went on as before.
TEST_F(BlockRuleServiceTest, AChangeTheFileDoesNotTakeChangesNothing) {
    struct Case {
        const char* name;
        std::function<bool(BlockRuleService&)> change;
    };
    const std::vector<Case> cases{
        {"add", [](BlockRuleService& s) { return s.addRule(BlockRule("new.com")); }},
        {"delete", [](BlockRuleService& s) { return s.deleteRules({s.blockRules().front().id}); }},
        {"switch off", [](BlockRuleService& s) { return s.setIsBlockListEnabled(false); }},
        {"until quit made permanent", [](BlockRuleService& s) { return s.addRule(BlockRule(std::nullopt, "/bin/q", std::nullopt, std::nullopt)); }},
    };
    BlockRule untilQuit(std::nullopt, "/bin/q", std::nullopt, std::nullopt);
    untilQuit.setUntilQuitSince(1000);
    ASSERT_TRUE(settings->setBlockRules({BlockRule("stored.com"), untilQuit}));
    ASSERT_TRUE(settings->setIsBlockListEnabled(true));
    testing::refuseSettingsWrites(settingsPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockRuleService fresh(*settings, center, distributed);
        record(notifications::BlockRuleDataIsUpdatedFromMainApp);
        posted.clear();
        EXPECT_FALSE(c.change(fresh));
        EXPECT_TRUE(posted.empty());
        EXPECT_TRUE(fresh.isBlockListEnabled());
        const auto rules = fresh.blockRules();
        ASSERT_EQ(rules.size(), 2u);
        EXPECT_EQ(rules[0].domain, "stored.com");
        EXPECT_TRUE(rules[1].untilQuitSince());
        EXPECT_EQ(fresh.matchingRule(flow("stored.com").get(), nullptr), domain("stored.com"));
        EXPECT_FALSE(fresh.matchingRule(flow("new.com").get(), nullptr));
        EXPECT_EQ(settings->blockRules().size(), 2u);
    }
}

TEST_F(BlockRuleServiceTest, OnlyTheFilterHostReloadsWhenTheAppAnnouncesAChange) {
    ASSERT_TRUE(settings->setBlockRules({BlockRule("new.com")}));
    ASSERT_TRUE(settings->setIsBlockListEnabled(true));
    // The app hears its own announcement and changes nothing.
    peer->post(notifications::BlockRuleDataIsUpdatedFromMainApp, nlohmann::json::object());
    center->post(notifications::ShouldReloadDataNotification);
    EXPECT_TRUE(service->blockRules().empty());
    EXPECT_FALSE(service->isBlockListEnabled());

    platform::setMainBundleIdentifier(testing::kExtensionBundle);
    // Another user's process cannot make the filter host reload.
    bus->connect(::getuid() + 1, 300)->post(notifications::BlockRuleDataIsUpdatedFromMainApp, nlohmann::json::object());
    EXPECT_TRUE(service->blockRules().empty());
    AppConfig::shared().setVerboseRuntimeLogging(true);
    platform::ScopedLogCapture log;
    peer->post(notifications::BlockRuleDataIsUpdatedFromMainApp, nlohmann::json::object());
    AppConfig::shared().setVerboseRuntimeLogging(false);
    EXPECT_TRUE(log.contains("✅ BlockRuleService: Loaded new data: blockRules = "));
    EXPECT_TRUE(log.contains(", isBlockListEnabled = true"));
    EXPECT_EQ(service->blockRules().size(), 1u);
    EXPECT_TRUE(service->isBlockListEnabled());
    EXPECT_EQ(match(flow("new.com")), domain("new.com"));

    ASSERT_TRUE(settings->setBlockRules({}));
    center->post(notifications::ShouldReloadDataNotification);
    EXPECT_TRUE(service->blockRules().empty());
}

TEST_F(BlockRuleServiceTest, CreationLoadsTheStoredListAndSwitch) {
    ASSERT_TRUE(settings->setBlockRules({BlockRule("stored.com")}));
    ASSERT_TRUE(settings->setIsBlockListEnabled(true));
    BlockRuleService fresh(*settings, center, distributed);
    EXPECT_EQ(fresh.matchingRule(flow("stored.com").get(), nullptr), domain("stored.com"));
}

// Mends: a list that could not be read at creation stayed empty in memory, and the next change
// saved that empty list plus the change over the user's rules.
TEST_F(BlockRuleServiceTest, ChangesWaitForAListThatCouldNotBeRead) {
    ASSERT_TRUE(settings->setBlockRules({BlockRule("stored.com")}));
    failSettingsReads = true;
    BlockRuleService fresh(*settings, center, distributed);
    EXPECT_TRUE(fresh.blockRules().empty());

    // Still unreadable: the change fails and nothing moves, in memory or on disk.
    EXPECT_FALSE(fresh.addRule(BlockRule("new.com")));
    EXPECT_FALSE(fresh.setIsBlockListEnabled(true));
    EXPECT_FALSE(fresh.deleteRules({}));
    EXPECT_TRUE(fresh.blockRules().empty());
    failSettingsReads = false;
    EXPECT_EQ(settings->blockRules().size(), 1u);

    // Readable again: the change goes onto the stored list.
    ASSERT_TRUE(fresh.addRule(BlockRule("new.com")));
    const auto stored = settings->blockRules();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].domain, "new.com");
    EXPECT_EQ(stored[1].domain, "stored.com");
}

// Mends: a change onto a damaged settings file failed as if the file might yet be read, so
// nothing could ever be added (the add tool answered "already on the Block List").
TEST_F(BlockRuleServiceTest, ChangesOntoADamagedFileStartANewList) {
    testing::writeFile(settingsPath, std::string(1000, 'd'));
    BlockRuleService fresh(*settings, center, distributed);
    ASSERT_TRUE(fresh.addRule(BlockRule("new.com")));
    ASSERT_TRUE(fresh.setIsBlockListEnabled(true));
    BlockRuleService restarted(*settings, center, distributed);
    EXPECT_TRUE(restarted.isBlockListEnabled());
    EXPECT_EQ(restarted.matchingRule(flow("new.com").get(), nullptr), domain("new.com"));
    EXPECT_EQ(testing::readFile(encryption->lastMovedAside()), std::string(1000, 'd'));
}

}  // namespace
}  // namespace cg
