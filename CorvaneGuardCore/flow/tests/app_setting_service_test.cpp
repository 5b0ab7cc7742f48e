#include "flow/app_setting_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base64.h"
#include "platform/log.h"
#include "settings_fixture.h"

namespace cg {
namespace {

using nlohmann::json;
using testing::SettingsFixture;

constexpr const char* kRuleID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

class AppSettingServiceTest : public SettingsFixture {};

TEST_F(AppSettingServiceTest, WithoutAFileEverySettingReadsItsDefault) {
    EXPECT_FALSE(settings->isBlockListEnabled());
    EXPECT_TRUE(settings->blockRules().empty());
    EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::allowAll);
    EXPECT_EQ(settings->connectionHandlingModeRawValue(), "allowAll");
    EXPECT_TRUE(settings->allowApplePrograms());
    EXPECT_TRUE(settings->allowDNSTraffic());
    EXPECT_TRUE(settings->globalAllowRules().empty());
    EXPECT_TRUE(settings->blocklistSubscriptions().empty());
    EXPECT_FALSE(settings->loadBlocklistSettings());
}

TEST_F(AppSettingServiceTest, FirstWriteCreatesAFileWithOnlyThatKey) {
    ASSERT_TRUE(settings->setAllowDNSTraffic(false));
    EXPECT_EQ(storedSettings(), json::parse(R"({"allowDNSTraffic":false})"));
    EXPECT_FALSE(settings->allowDNSTraffic());
    EXPECT_EQ(settings->loadBlocklistSettings(), std::vector<BlocklistSubscription>{});
}

TEST_F(AppSettingServiceTest, ListsAreStoredAsBase64OfTheirJSONAndReadBack) {
    BlockRule rule("ads.example");
    rule.id = *UUID::fromString(kRuleID);
    ASSERT_TRUE(settings->setBlockRules({rule}));
    const json stored = storedSettings()["blockRules"];
    ASSERT_TRUE(stored.is_string());
    const auto bytes = platform::base64Decode(stored.get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(json::parse(*bytes), json::parse(std::string(R"([{"id":")") + kRuleID + R"(","domain":"ads.example"}])"));
    EXPECT_EQ(settings->blockRules(), std::vector<BlockRule>{rule});

    BlocklistSubscription subscription{"adaway", "AdAway", std::nullopt, true, false, std::nullopt};
    ASSERT_TRUE(settings->setBlocklistSubscriptions({subscription}));
    EXPECT_EQ(settings->blocklistSubscriptions(), std::vector<BlocklistSubscription>{subscription});
    EXPECT_EQ(settings->loadBlocklistSettings(), std::vector<BlocklistSubscription>{subscription});
}

TEST_F(AppSettingServiceTest, StoredValuesOfTheWrongShapeReadAsDefaults) {
    struct Case {
        const char* name;
        json value;
    };
    const std::string good = platform::base64Encode(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}])");
    const Case cases[] = {
        {"array instead of string", json::parse(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}])")},
        {"line break in base64", good.substr(0, 8) + "\n" + good.substr(8)},
        {"not base64", "%%%"},
        {"base64 of an object", platform::base64Encode(R"({"id":"x"})")},
        {"base64 of bad JSON", platform::base64Encode("[{")},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(encryption->writeSettings(json{{"blockRules", c.value}, {"globalAllowRules", c.value},
                                                   {"connectionHandlingMode", 3}, {"isBlockListEnabled", "true"}}));
        EXPECT_TRUE(settings->blockRules().empty()) << c.name;
        EXPECT_TRUE(settings->globalAllowRules().empty()) << c.name;
        EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::allowAll) << c.name;
        EXPECT_FALSE(settings->isBlockListEnabled()) << c.name;
    }
}

TEST_F(AppSettingServiceTest, ModeTextsOtherThanTheRawValuesReadAsAllowAll) {
    for (const char* text : {"askunknown", "BlockAll", "", "blockAll ", "allowAll"}) {
        ASSERT_TRUE(encryption->writeSettings(json{{"connectionHandlingMode", text}}));
        EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::allowAll) << text;
    }
    ASSERT_TRUE(encryption->writeSettings(json{{"connectionHandlingMode", "askUnknown"}}));
    EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::askUnknown);
    ASSERT_TRUE(settings->setConnectionHandlingMode(ConnectionHandlingMode::blockAll));
    EXPECT_EQ(storedSettings()["connectionHandlingMode"], "blockAll");
}

TEST_F(AppSettingServiceTest, OneBadRuleIsSkippedAndLoggedNotTheWholeList) {
    const json array = json::parse(std::string(R"([{"id":")") + kRuleID +
                                   R"(","domain":"a.com"},{"id":"broken","domain":"b.com"},{"id":"8E2A6F0C-1B7D-4E55-9A3C-2F1D0B9C8A77","domain":7},
                                       {"id":"8E2A6F0C-1B7D-4E55-9A3C-2F1D0B9C8A78","domain":"c.com"}])");
    ASSERT_TRUE(encryption->writeSettings(json{{"blockRules", platform::base64Encode(array.dump())}}));
    platform::ScopedLogCapture log;
    const auto rules = settings->blockRules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].domain, "a.com");
    EXPECT_EQ(rules[1].domain, "c.com");
    EXPECT_TRUE(log.contains("Skipped element 1 of \"blockRules\""));
    EXPECT_TRUE(log.contains("Skipped element 2 of \"blockRules\""));

    // An edit keeps the good rules rather than starting from an empty list.
    ASSERT_TRUE(settings->modifyBlockRules([](std::vector<BlockRule>& list) { list.emplace_back("d.com"); }));
    EXPECT_EQ(settings->blockRules().size(), 3u);
}

TEST_F(AppSettingServiceTest, AppWritesPostLocallyWithTheValueAndToOtherProcesses) {
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    const std::vector<BlockRule> rules{BlockRule("a.com")};
    ASSERT_TRUE(settings->setBlockRules(rules));
    ASSERT_TRUE(settings->setBlockRules(rules));  // unchanged: written and posted again
    ASSERT_TRUE(settings->setIsBlockListEnabled(true));
    EXPECT_EQ(postedNames(true).size(), 3u);
    EXPECT_TRUE(postedNames(false).empty());  // local posts wait for the main thread
    mainQueue->runAll();
    ASSERT_EQ(postedNames(false).size(), 3u);
    std::vector<const Posted*> local;
    for (const auto& p : posted) {
        if (!p.distributed) local.push_back(&p);
    }
    EXPECT_EQ(std::any_cast<std::vector<BlockRule>>(local[0]->object), rules);
    EXPECT_EQ(std::any_cast<std::vector<BlockRule>>(local[1]->object), rules);
    EXPECT_EQ(std::any_cast<bool>(local[2]->object), true);
}

TEST_F(AppSettingServiceTest, FilterHostWritesPostOnlyInItsOwnProcess) {
    platform::setMainBundleIdentifier(testing::kExtensionBundle);
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    record(notifications::BlocklistDataIsUpdatedFromMainApp);
    ASSERT_TRUE(settings->setAllowApplePrograms(false));
    ASSERT_TRUE(settings->setGlobalAllowRules({AllowRule("a.com")}));
    ASSERT_TRUE(settings->setBlocklistSubscriptions({}));
    mainQueue->runAll();
    EXPECT_TRUE(postedNames(true).empty());
    EXPECT_EQ(postedNames(false),
              (std::vector<std::string>{"ConnectionPolicyDataIsUpdatedFromMainApp", "ConnectionPolicyDataIsUpdatedFromMainApp",
                                        "BlocklistDataIsUpdatedFromMainApp"}));
}

TEST_F(AppSettingServiceTest, ModeChangeOnTheMainThreadReachesOtherProcessesFirst) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    mainQueue->async([&] {
        ASSERT_TRUE(settings->setConnectionHandlingMode(ConnectionHandlingMode::askUnknown));
        // On the main thread: the distributed post went out, the local one is still queued.
        EXPECT_EQ(postedNames(true).size(), 1u);
        EXPECT_TRUE(postedNames(false).empty());
    });
    mainQueue->runAll();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_TRUE(posted[0].distributed);
    EXPECT_FALSE(posted[1].distributed);
    EXPECT_EQ(std::any_cast<std::string>(posted[1].object), "askUnknown");
}

TEST_F(AppSettingServiceTest, ARefusedWriteIsReportedAndPostsNothing) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    settingsPath = dir / "missing-folder" / "appsettings";
    EXPECT_FALSE(settings->setAllowDNSTraffic(false));
    EXPECT_FALSE(settings->modifyGlobalAllowRules([](auto& rules) { rules.emplace_back("a.com"); }));
    mainQueue->runAll();
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(std::filesystem::exists(settingsPath));
}

TEST_F(AppSettingServiceTest, UnknownKeysSurviveEveryWrite) {
    ASSERT_TRUE(encryption->writeSettings(json{{"futureSetting", {{"a", 1}}}}));
    ASSERT_TRUE(settings->setIsBlockListEnabled(true));
    ASSERT_TRUE(settings->setBlockRules({}));
    ASSERT_TRUE(settings->setConnectionHandlingMode(ConnectionHandlingMode::blockAll));
    ASSERT_TRUE(settings->modifyBlocklistSubscriptions([](auto&) {}));
    EXPECT_EQ(storedSettings()["futureSetting"], json({{"a", 1}}));
}

TEST_F(AppSettingServiceTest, UndecryptableFileReadsAsDefaultsAndIsNotOverwrittenInPlace) {
    testing::writeFile(settingsPath, std::string(48, 'x'));
    EXPECT_FALSE(settings->isBlockListEnabled());
    EXPECT_FALSE(settings->loadBlocklistSettings());
    ASSERT_TRUE(settings->setIsBlockListEnabled(true));
    EXPECT_EQ(storedSettings(), json::parse(R"({"isBlockListEnabled":true})"));
    // The unreadable file was moved aside, not written over.
    int asideFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().find("unreadable") != std::string::npos) ++asideFiles;
    }
    EXPECT_EQ(asideFiles, 1);
}

TEST_F(AppSettingServiceTest, ImportPlanWritesOnlyItsPartsAndPostsNothing) {
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    settings->applyImportPlan({});
    EXPECT_FALSE(std::filesystem::exists(settingsPath));

    ASSERT_TRUE(encryption->writeSettings(json{{"isBlockListEnabled", true}, {"connectionHandlingMode", "blockAll"}}));
    ConfigurationImportPlan allowOnly;
    allowOnly.allowList = std::vector<AllowRule>{AllowRule("allowed.com")};
    settings->applyImportPlan(allowOnly);
    EXPECT_TRUE(settings->isBlockListEnabled());
    EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::blockAll);
    ASSERT_EQ(settings->globalAllowRules().size(), 1u);

    ConfigurationImportPlan full;
    full.blockList = BlockListConfiguration{false, {BlockRule("blocked.com")}};
    AppSettingsConfiguration app;
    app.connectionHandlingMode = ConnectionHandlingMode::askUnknown;
    app.allowsApplePrograms = false;
    app.allowsDNSTraffic = false;
    full.appSettings = app;
    settings->applyImportPlan(full);
    EXPECT_FALSE(settings->isBlockListEnabled());
    EXPECT_EQ(settings->blockRules().at(0).domain, "blocked.com");
    EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::askUnknown);
    EXPECT_FALSE(settings->allowApplePrograms());
    EXPECT_FALSE(settings->allowDNSTraffic());
    EXPECT_EQ(settings->globalAllowRules().size(), 1u);
    mainQueue->runAll();
    EXPECT_TRUE(posted.empty());
}

TEST_F(AppSettingServiceTest, FailedImportThrowsAndLeavesTheFile) {
    ASSERT_TRUE(encryption->writeSettings(json{{"allowDNSTraffic", false}}));
    // A folder where the lock file belongs makes every update fail.
    std::filesystem::remove(dir / "appsettings.lock");
    std::filesystem::create_directory(dir / "appsettings.lock");
    ConfigurationImportPlan plan;
    plan.allowList = std::vector<AllowRule>{};
    EXPECT_THROW(settings->applyImportPlan(plan), SettingsWriteError);
    EXPECT_EQ(storedSettings(), json::parse(R"({"allowDNSTraffic":false})"));
}

}  // namespace
}  // namespace cg
