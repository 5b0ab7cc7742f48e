#include <gtest/gtest.h>

#include "flow/app_setting_service.h"
#include "platform/base64.h"
#include "settings_fixture.h"

namespace cg {
namespace {

using nlohmann::json;

class RuleListsWriteTest : public testing::SettingsFixture {};

template <typename Rule>
std::vector<std::reference_wrapper<const Rule>> references(const std::vector<Rule>& rules) {
    return {rules.begin(), rules.end()};
}

// An import's one write: what the setters would store, read back by them, with one announcement
// per list and no copy of the list in it.
TEST_F(RuleListsWriteTest, BothListsAndTheSwitchInOneWriteStoredAsTheSettersStoreThem) {
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    BlockRule untilQuit(std::nullopt, "/usr/bin/tool");
    untilQuit.setUntilQuitSince(1.7e9);
    const std::vector<BlockRule> blockRules{
        BlockRule("ads.example"), BlockRule("*.ads.example"), BlockRule("quote\"and\\back.example"), BlockRule("bücher.example"),
        BlockRule("a.example", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/b", "/opt/B.app")), untilQuit};
    const std::vector<AllowRule> allowRules{AllowRule("ok.example"), AllowRule(std::nullopt, "/usr/bin/curl")};
    const auto blockReferences = references(blockRules);
    const auto allowReferences = references(allowRules);
    ASSERT_TRUE(settings->setAllowDNSTraffic(false));
    mainQueue->runAll();
    posted.clear();

    ASSERT_TRUE(settings->setRuleLists({true, &blockReferences, &allowReferences}));
    EXPECT_TRUE(settings->isBlockListEnabled());
    EXPECT_EQ(settings->blockRules(), blockRules);
    EXPECT_EQ(settings->globalAllowRules(), allowRules);
    EXPECT_FALSE(settings->allowDNSTraffic());
    // The stored text is the one the setters write.
    EXPECT_EQ(storedSettings()["blockRules"], encodeSettingsList(blockRules));
    EXPECT_EQ(storedSettings()["globalAllowRules"], encodeSettingsList(allowRules));
    EXPECT_EQ(postedNames(true), (std::vector<std::string>{"BlockRuleDataIsUpdatedFromMainApp",
                                                           "ConnectionPolicyDataIsUpdatedFromMainApp"}));
    mainQueue->runAll();
    for (const auto& post : posted) EXPECT_FALSE(post.object.has_value()) << post.name;

    // A list many times the writer's buffer, of elements whose lengths fall at every point of a
    // base64 group, is stored as the setters store it.
    std::vector<BlockRule> many;
    for (std::size_t i = 0; i < 5000; ++i) many.emplace_back(std::string(1 + i % 7, 'x') + std::to_string(i) + ".example");
    const auto manyReferences = references(many);
    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &manyReferences, nullptr}));
    EXPECT_EQ(storedSettings()["blockRules"], encodeSettingsList(many));
    EXPECT_EQ(settings->blockRules(), many);

    // The switch alone, and an empty list.
    const std::vector<std::reference_wrapper<const BlockRule>> none;
    ASSERT_TRUE(settings->setRuleLists({false, &none, nullptr}));
    EXPECT_FALSE(settings->isBlockListEnabled());
    EXPECT_TRUE(settings->blockRules().empty());
    EXPECT_EQ(settings->globalAllowRules(), allowRules);
}

// A list found as this service wrote it is not decoded again to find what to keep; one that
// another writer changed since still keeps the elements that do not decode.
TEST_F(RuleListsWriteTest, ElementsAnotherWriterStoredSinceAreKept) {
    const std::vector<BlockRule> first{BlockRule("a.example")};
    const std::vector<BlockRule> second{BlockRule("b.example"), BlockRule("a.example")};
    const auto firstReferences = references(first);
    const auto secondReferences = references(second);
    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &firstReferences, nullptr}));
    const json foreign = json::parse(R"({"domain": 7})");
    SettingsFileError error;
    ASSERT_TRUE(encryption->updateSettings(
        [&](json& stored) {
            stored["blockRules"] = encodeSettingsList(first, json::array({foreign}));
            return true;
        },
        error));

    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &secondReferences, nullptr}));
    EXPECT_EQ(storedSettings()["blockRules"], encodeSettingsList(second, json::array({foreign})));
    // Written with the element kept: the next write looks again, and keeps it again.
    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &firstReferences, nullptr}));
    EXPECT_EQ(storedSettings()["blockRules"], encodeSettingsList(first, json::array({foreign})));
}

// One add to a large list must not decrypt and parse the whole file again: a list written onto
// the file this process wrote last reads nothing. A file another writer (the filter host, a
// second app) replaced since is read, and what it changed is kept.
TEST_F(RuleListsWriteTest, AListWrittenOntoTheFileThisProcessWroteReadsNothingAgain) {
    const std::vector<BlockRule> first{BlockRule("a.example")};
    const std::vector<BlockRule> second{BlockRule("b.example"), BlockRule("a.example")};
    const std::vector<AllowRule> allowed{AllowRule("ok.example")};
    const auto firstReferences = references(first);
    const auto secondReferences = references(second);
    const auto allowedReferences = references(allowed);
    ASSERT_TRUE(settings->setAllowDNSTraffic(false));
    ASSERT_TRUE(settings->setRuleLists({true, &firstReferences, &allowedReferences}));

    const int reads = settingsReads;
    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &secondReferences, &allowedReferences}));
    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &firstReferences, &allowedReferences}));
    EXPECT_EQ(settingsReads, reads);
    EXPECT_EQ(storedSettings()["blockRules"], encodeSettingsList(first));
    EXPECT_EQ(storedSettings()["globalAllowRules"], encodeSettingsList(allowed));
    EXPECT_EQ(storedSettings()["allowDNSTraffic"], false);
    EXPECT_EQ(storedSettings()["isBlockListEnabled"], true);

    // The other process writes the file: the next list write reads it and keeps its change.
    const json foreign = json::parse(R"({"domain": 7})");
    EncryptionService other(std::string("0123456789abcdef0123456789ABCDEF"), [this] { return settingsPath; });
    SettingsFileError error;
    ASSERT_TRUE(other.updateSettings(
        [&](json& stored) {
            stored["connectionHandlingMode"] = "blockAll";
            stored["blockRules"] = encodeSettingsList(first, json::array({foreign}));
            return true;
        },
        error));
    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &secondReferences, nullptr}));
    EXPECT_GT(settingsReads, reads);
    EXPECT_EQ(storedSettings()["connectionHandlingMode"], "blockAll");
    EXPECT_EQ(storedSettings()["blockRules"], encodeSettingsList(second, json::array({foreign})));
    EXPECT_EQ(storedSettings()["globalAllowRules"], encodeSettingsList(allowed));

    // Again when the write streams every list this process last streamed, so that only the
    // file's identity tells it was replaced: the other writer's change is kept.
    ASSERT_TRUE(other.updateSettings(
        [&](json& stored) {
            stored["blockRules"] = encodeSettingsList(first);
            return true;
        },
        error));
    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &firstReferences, nullptr}));
    ASSERT_TRUE(other.updateSettings(
        [](json& stored) {
            stored["allowDNSTraffic"] = true;
            return true;
        },
        error));
    ASSERT_TRUE(settings->setRuleLists({std::nullopt, &secondReferences, nullptr}));
    EXPECT_EQ(storedSettings()["allowDNSTraffic"], true);
    EXPECT_EQ(storedSettings()["connectionHandlingMode"], "blockAll");
    EXPECT_EQ(storedSettings()["blockRules"], encodeSettingsList(second));
}

TEST_F(RuleListsWriteTest, AFailedWriteChangesNothingAndSaysWhy) {
    const std::vector<BlockRule> blockRules{BlockRule("ads.example")};
    const auto blockReferences = references(blockRules);
    settingsPath = dir / "missing" / "appsettings";
    SettingsFileError error;
    EXPECT_FALSE(settings->setRuleLists({true, &blockReferences, nullptr}, &error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(error.description.empty());
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(std::filesystem::exists(settingsPath));
}

}  // namespace
}  // namespace cg
