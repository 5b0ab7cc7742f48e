/*
 * Checks how settings are stored, read back, imported and announced, using a real settings file in
 * the fixture's folder. Data goes in through the setters, or past them through
 * encryption->writeSettings when a test needs contents the setters would not produce; it is
 * checked through the getters or raw through storedSettings(). Notifications named with record()
 * before the write are collected in posted, each marked as distributed or local. Distributed posts
 * are there at once, while local ones wait for mainQueue->runAll(), so a test that counts local
 * posts, or expects none, has to run the queue first.
 */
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

// Has to be a valid UUID, since the result of UUID::fromString is dereferenced unchecked. The
// upper case matters too: the id is compared as text with what the service stored.
constexpr const char* kRuleID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

class AppSettingServiceTest : public SettingsFixture {};

// loadBlocklistSettings gives an optional, so comparing it with an empty vector asks for a value
// that is empty. A missing file must not give nullopt, which is the answer for a file that can't
// be read.
TEST_F(AppSettingServiceTest, WithoutAFileEverySettingReadsItsDefault) {
    EXPECT_FALSE(settings->isBlockListEnabled());
    EXPECT_TRUE(settings->blockRules().empty());
    EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::allowAll);
    EXPECT_EQ(settings->connectionHandlingModeRawValue(), "allowAll");
    EXPECT_TRUE(settings->allowApplePrograms());
    EXPECT_TRUE(settings->allowDNSTraffic());
    EXPECT_TRUE(settings->globalAllowRules().empty());
    EXPECT_TRUE(settings->blocklistSubscriptions().empty());
    // Mends: a fresh install logged "The settings can't be read" at every start of both programs.
    EXPECT_EQ(settings->loadBlocklistSettings(), std::vector<BlocklistSubscription>{});
}

TEST_F(AppSettingServiceTest, FirstWriteCreatesAFileWithOnlyThatKey) {
    ASSERT_TRUE(settings->setAllowDNSTraffic(false));
    EXPECT_EQ(storedSettings(), json::parse(R"({"allowDNSTraffic":false})"));
    EXPECT_FALSE(settings->allowDNSTraffic());
    // The file now exists but lacks the subscriptions key, which also counts as an empty list and
    // not as a failure.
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
    // Both sides are parsed, so key order and spacing don't matter, but an extra key would fail:
    // optional parts of a rule that are unset must be left out, not stored as null.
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
    // This text is also cut after its eighth character below. That falls between two groups of
    // four base64 characters, so the line break is the one thing wrong with that case.
    const std::string good = platform::base64Encode(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}])");
    const Case cases[] = {
        {"array instead of string", json::parse(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}])")},
        {"line break in base64", good.substr(0, 8) + "\n" + good.substr(8)},
        {"not base64", "%%%"},
        {"base64 of an object", platform::base64Encode(R"({"id":"x"})")},
        {"base64 of bad JSON", platform::base64Encode("[{")},
    };
    for (const auto& c : cases) {
        // Written past the setters, which could not produce these shapes. Nothing is converted on
        // reading: the text "true" is not the boolean and leaves the switch off, and the number 3
        // gives the default mode.
        ASSERT_TRUE(encryption->writeSettings(json{{"blockRules", c.value}, {"globalAllowRules", c.value},
                                                   {"connectionHandlingMode", 3}, {"isBlockListEnabled", "true"}}));
        EXPECT_TRUE(settings->blockRules().empty()) << c.name;
        EXPECT_TRUE(settings->globalAllowRules().empty()) << c.name;
        EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::allowAll) << c.name;
        EXPECT_FALSE(settings->isBlockListEnabled()) << c.name;
    }
}

TEST_F(AppSettingServiceTest, ModeTextsOtherThanTheRawValuesReadAsAllowAll) {
    // Matching is exact, without trimming or case folding: "BlockAll" and "blockAll " both fall
    // back to allowAll and do not block. The last entry is a raw value itself and reads as what it
    // says.
    for (const char* text : {"askunknown", "BlockAll", "", "blockAll ", "allowAll"}) {
        ASSERT_TRUE(encryption->writeSettings(json{{"connectionHandlingMode", text}}));
        EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::allowAll) << text;
    }
    ASSERT_TRUE(encryption->writeSettings(json{{"connectionHandlingMode", "askUnknown"}}));
    EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::askUnknown);
    ASSERT_TRUE(settings->setConnectionHandlingMode(ConnectionHandlingMode::blockAll));
    EXPECT_EQ(storedSettings()["connectionHandlingMode"], "blockAll");
}

// The list stored under key, as raw JSON elements.
json storedArray(const json& settings, const char* key) {
    // Throws if the key is missing or its value is no string, which fails the test. Text that is
    // not base64 gives a null JSON value, whose size is 0, so a size check on the result catches
    // it.
    const auto bytes = platform::base64Decode(settings.at(key).get<std::string>());
    return bytes ? json::parse(*bytes) : json();
}

// A change that writes the Block List, each way a list is written.
struct ListWrite {
    const char* name;
    // Returns whether the change was saved and describes a failure through the pointer, so the
    // tests can treat the different ways of writing alike.
    std::function<bool(AppSettingService&, SettingsFileError*)> write;
};
// Each entry must leave a rule for d.com as the last good one, because the tests below look for it
// at the end of the list.
const ListWrite kBlockListWrites[] = {
    {"setter", [](AppSettingService& s, SettingsFileError* e) { return s.setBlockRules({BlockRule("d.com")}, e); }},
    {"in place", [](AppSettingService& s, SettingsFileError* e) {
         // The list handed to the callback holds the rules that decoded. Elements that did not
         // decode are not visible here, yet have to survive the write.
         return s.modifyBlockRules([](std::vector<BlockRule>& list) { list.emplace_back("d.com"); }, e);
     }},
    {"rule file import", [](AppSettingService& s, SettingsFileError* e) {
         const BlockRule rule("d.com");
         const std::vector<std::reference_wrapper<const BlockRule>> rules{rule};
         RuleListsUpdate update;
         // The update holds a pointer to the vector, which in turn refers to the rule, so both
         // locals must live until setRuleLists returns.
         update.blockRules = &rules;
         return s.setRuleLists(update, e);
     }},
    {"configuration import", [](AppSettingService& s, SettingsFileError* e) {
         ConfigurationImportPlan plan;
         plan.blockList = BlockListConfiguration{true, {BlockRule("d.com")}};
         // applyImportPlan has no result and reports a failed write by throwing, so this turns the
         // exception into the bool and error that the other entries give.
         try {
             s.applyImportPlan(plan);
             return true;
         } catch (const SettingsWriteError& error) {
             if (e) *e = error.error();
             return false;
         }
     }},
};

// Mends: an element that did not decode vanished from the file at the next change.
TEST_F(AppSettingServiceTest, BadRulesAreSkippedWhenReadAndKeptByEveryWrite) {
    // One element fails on its id, which is no UUID, the other on its domain, which is a number.
    // Both sit between good rules, so the test can see them move to the end of the list when it is
    // written.
    const json bad1 = json::parse(R"({"id":"broken","domain":"b.com"})");
    const json bad2 = json::parse(R"({"id":"8E2A6F0C-1B7D-4E55-9A3C-2F1D0B9C8A77","domain":7})");
    const json array = json::array({json::parse(std::string(R"({"id":")") + kRuleID + R"(","domain":"a.com"})"), bad1, bad2,
                                    json::parse(R"({"id":"8E2A6F0C-1B7D-4E55-9A3C-2F1D0B9C8A78","domain":"c.com"})")});
    for (const auto& write : kBlockListWrites) {
        SCOPED_TRACE(write.name);
        // Starts over for each way of writing, since the previous round left its own d.com rule in
        // the file.
        ASSERT_TRUE(encryption->writeSettings(json{{"blockRules", platform::base64Encode(array.dump())}}));
        platform::ScopedLogCapture log;
        const auto rules = settings->blockRules();
        ASSERT_EQ(rules.size(), 2u);
        EXPECT_EQ(rules[0].domain, "a.com");
        EXPECT_EQ(rules[1].domain, "c.com");
        EXPECT_TRUE(log.contains("Skipped 2 element(s) of \"blockRules\""));

        SettingsFileError error;
        ASSERT_TRUE(write.write(*settings, &error)) << error.description;
        EXPECT_TRUE(log.contains("Kept 2 element(s) of \"blockRules\" that do not decode"));
        const json stored = storedArray(storedSettings(), "blockRules");
        // The good rules as the change left them, then the bad ones exactly as they were.
        ASSERT_GE(stored.size(), 3u);
        // Counted from the end because the number of good rules differs. The setter replaces them,
        // giving d.com, bad1, bad2, so 3 elements; the change in place appends, giving a.com,
        // c.com, d.com, bad1, bad2, so 5.
        EXPECT_EQ(stored[stored.size() - 2], bad1);
        EXPECT_EQ(stored[stored.size() - 1], bad2);
        EXPECT_EQ(settings->blockRules().back().domain, "d.com");
    }
}

// Mends: a stored list value that did not decode at all was replaced by the change alone.
TEST_F(AppSettingServiceTest, StoredListThatIsNoListIsKeptAsideAndTheChangeFails) {
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    // One value for each stage at which reading can stop: the base64, the JSON type inside it, the
    // JSON syntax, and a stored value that is an array instead of a string.
    const json values[] = {"%%%", platform::base64Encode(R"({"id":"x"})"), platform::base64Encode("[{"), json::array({1, 2})};
    for (const auto& write : kBlockListWrites) {
        for (const auto& value : values) {
            SCOPED_TRACE(std::string(write.name) + " over " + value.dump());
            // The second key is a witness: it must still be there after the failed change.
            ASSERT_TRUE(encryption->writeSettings(json{{"blockRules", value}, {"allowDNSTraffic", false}}));
            platform::ScopedLogCapture log;
            SettingsFileError error;
            EXPECT_FALSE(write.write(*settings, &error));
            EXPECT_EQ(error.kind, SettingsFileError::Kind::movedAside);
            EXPECT_NE(error.description.find("blockRules.unreadable"), std::string::npos) << error.description;
            EXPECT_TRUE(log.contains("kept aside as \"blockRules.unreadable\""));
            // Nothing of the change was written, nothing of the file was lost.
            EXPECT_EQ(storedSettings(), (json{{"blockRules.unreadable", value}, {"allowDNSTraffic", false}}));

            // The next change starts a new list beside it.
            ASSERT_TRUE(write.write(*settings, &error)) << error.description;
            // One rule even for the change in place, which shows that the value kept aside no
            // longer feeds into the list.
            EXPECT_EQ(settings->blockRules().size(), 1u);
            EXPECT_EQ(storedSettings()["blockRules.unreadable"], value);
        }
    }
    mainQueue->runAll();
    // Only the second writes posted, and a configuration import never does.
    EXPECT_EQ(postedNames(false).size(), 12u);
}

TEST_F(AppSettingServiceTest, AppWritesPostLocallyWithTheValueAndToOtherProcesses) {
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    const std::vector<BlockRule> rules{BlockRule("a.com")};
    ASSERT_TRUE(settings->setBlockRules(rules));
    ASSERT_TRUE(settings->setBlockRules(rules));  // unchanged: written and posted again
    ASSERT_TRUE(settings->setIsBlockListEnabled(true));
    // Two rule writes and one switch write. Rules and switch are announced under the same name, so
    // a listener has to tell them apart by the object.
    EXPECT_EQ(postedNames(true).size(), 3u);
    EXPECT_TRUE(postedNames(false).empty());  // local posts wait for the main thread
    mainQueue->runAll();
    ASSERT_EQ(postedNames(false).size(), 3u);
    std::vector<const Posted*> local;
    for (const auto& p : posted) {
        if (!p.distributed) local.push_back(&p);
    }
    // any_cast needs the exact type and throws otherwise, so these lines also pin the type that
    // listeners receive.
    EXPECT_EQ(std::any_cast<std::vector<BlockRule>>(local[0]->object), rules);
    EXPECT_EQ(std::any_cast<std::vector<BlockRule>>(local[1]->object), rules);
    EXPECT_EQ(std::any_cast<bool>(local[2]->object), true);
}

TEST_F(AppSettingServiceTest, FilterHostWritesPostOnlyInItsOwnProcess) {
    // From here on the service acts as the filter host. Under the app's identifier, setters like
    // these would post to other processes as well.
    platform::setMainBundleIdentifier(testing::kExtensionBundle);
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    record(notifications::BlocklistDataIsUpdatedFromMainApp);
    ASSERT_TRUE(settings->setAllowApplePrograms(false));
    ASSERT_TRUE(settings->setGlobalAllowRules({AllowRule("a.com")}));
    ASSERT_TRUE(settings->setBlocklistSubscriptions({}));
    mainQueue->runAll();
    EXPECT_TRUE(postedNames(true).empty());
    // The first two writes share one name, as both belong to the connection policy. Storing an
    // empty subscription list is announced too.
    EXPECT_EQ(postedNames(false),
              (std::vector<std::string>{"ConnectionPolicyDataIsUpdatedFromMainApp", "ConnectionPolicyDataIsUpdatedFromMainApp",
                                        "BlocklistDataIsUpdatedFromMainApp"}));
}

TEST_F(AppSettingServiceTest, ModeChangeOnTheMainThreadReachesOtherProcessesFirst) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    mainQueue->async([&] {
        // A failed ASSERT leaves just this lambda, not the test; the size check after runAll()
        // then still runs.
        ASSERT_TRUE(settings->setConnectionHandlingMode(ConnectionHandlingMode::askUnknown));
        // On the main thread: the distributed post went out, the local one is still queued.
        EXPECT_EQ(postedNames(true).size(), 1u);
        EXPECT_TRUE(postedNames(false).empty());
    });
    mainQueue->runAll();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_TRUE(posted[0].distributed);
    EXPECT_FALSE(posted[1].distributed);
    // The object is the mode's raw text as a std::string, not the enum value.
    EXPECT_EQ(std::any_cast<std::string>(posted[1].object), "askUnknown");
}

TEST_F(AppSettingServiceTest, ARefusedWriteIsReportedAndPostsNothing) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    // Points the settings at a folder that does not exist. A write must fail there and not create
    // the folder.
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

// Mends: a setter onto an unreadable file moved it aside and saved nothing, so the mode set
// (answered as done by its callers) was gone at the next start and never reached the filter host.
TEST_F(AppSettingServiceTest, SetterOntoAnUnreadableFileSavesItsChangeInANewFile) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    testing::writeFile(settingsPath, std::string(48, 'x'));
    // A plain getter hides the damage behind its default, whereas the load functions report it.
    // Callers that must not mistake damage for default settings need the latter.
    EXPECT_FALSE(settings->isBlockListEnabled());
    EXPECT_FALSE(settings->loadBlocklistSettings());
    SettingsFileError loadError;
    EXPECT_FALSE(settings->loadFilteringSettings(&loadError));
    EXPECT_EQ(loadError.kind, SettingsFileError::Kind::decryptionFailed);
    EXPECT_TRUE(loadError.isDamaged());

    SettingsFileError error;
    ASSERT_TRUE(settings->setConnectionHandlingMode(ConnectionHandlingMode::blockAll, &error)) << error.description;
    // After a successful save the error object tests false, yet its movedAsideTo is filled in: it
    // tells where the old file went. Checking the error alone would miss that.
    EXPECT_FALSE(error);
    EXPECT_EQ(testing::readFile(error.movedAsideTo), std::string(48, 'x'));
    EXPECT_EQ(storedSettings(), json::parse(R"({"connectionHandlingMode":"blockAll"})"));
    // A new service, as after a restart, reads what was set.
    AppSettingService restarted(*encryption, nullptr, nullptr);
    EXPECT_EQ(restarted.connectionHandlingMode(), ConnectionHandlingMode::blockAll);
    mainQueue->runAll();
    // The Block List name is recorded as well, so this also shows that the mode change announced
    // nothing about rules.
    EXPECT_EQ(postedNames(true), std::vector<std::string>{"ConnectionPolicyDataIsUpdatedFromMainApp"});

    // So does an import onto unreadable settings.
    testing::writeFile(settingsPath, std::string(20, 'y'));
    ConfigurationImportPlan plan;
    plan.allowList = std::vector<AllowRule>{AllowRule("imported.com")};
    ASSERT_NO_THROW(settings->applyImportPlan(plan));
    ASSERT_EQ(settings->globalAllowRules().size(), 1u);
    EXPECT_EQ(settings->globalAllowRules()[0].domain, "imported.com");
    // The different letter and length tell this copy from the 48 bytes moved aside earlier.
    EXPECT_EQ(testing::readFile(encryption->lastMovedAside()), std::string(20, 'y'));
}

TEST_F(AppSettingServiceTest, LoadTellsAnUnreadableFileFromNoFile) {
    auto loaded = settings->loadFilteringSettings();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->connectionHandlingMode, ConnectionHandlingMode::allowAll);
    EXPECT_TRUE(loaded->allowApplePrograms);
    EXPECT_TRUE(loaded->blockRules.empty());

    ASSERT_TRUE(settings->setConnectionHandlingMode(ConnectionHandlingMode::askUnknown));
    ASSERT_TRUE(settings->setBlockRules({BlockRule("a.com")}));
    ASSERT_TRUE(settings->setAllowDNSTraffic(false));
    loaded = settings->loadFilteringSettings();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->connectionHandlingMode, ConnectionHandlingMode::askUnknown);
    EXPECT_EQ(loaded->connectionHandlingModeRawValue, "askUnknown");
    EXPECT_EQ(loaded->blockRules.at(0).domain, "a.com");
    EXPECT_FALSE(loaded->allowDNSTraffic);

    // Reads now fail although the file itself is intact. Unlike the damaged file above, it must
    // stay in place, because a new file would replace settings that may be readable again later.
    failSettingsReads = true;
    SettingsFileError error;
    EXPECT_FALSE(settings->loadFilteringSettings(&error));
    EXPECT_EQ(error.kind, SettingsFileError::Kind::unreadable);
    // A setter fails too, and touches nothing.
    EXPECT_FALSE(settings->setAllowDNSTraffic(true, &error));
    EXPECT_EQ(error.kind, SettingsFileError::Kind::unreadable);
    // Has to be reset before the getters are used. While reads fail they return defaults, and
    // allowDNSTraffic would read true whatever the file holds.
    failSettingsReads = false;
    EXPECT_FALSE(settings->allowDNSTraffic());
    EXPECT_EQ(settings->blockRules().size(), 1u);
}

TEST_F(AppSettingServiceTest, ImportPlanWritesOnlyItsPartsAndPostsNothing) {
    record(notifications::BlockRuleDataIsUpdatedFromMainApp);
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    // A plan without parts does not even create the file.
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
    // The second plan had no allow list, so the entry from the first one stays.
    EXPECT_EQ(settings->globalAllowRules().size(), 1u);
    // Without this, local posts would still be queued and the check for none would prove nothing.
    mainQueue->runAll();
    EXPECT_TRUE(posted.empty());
}

TEST_F(AppSettingServiceTest, FailedImportThrowsAndLeavesTheFile) {
    ASSERT_TRUE(encryption->writeSettings(json{{"allowDNSTraffic", false}}));
    // A folder where the lock file belongs makes every update fail.
    std::filesystem::remove(dir / "appsettings.lock");
    std::filesystem::create_directory(dir / "appsettings.lock");
    ConfigurationImportPlan plan;
    // Set but empty, which differs from unset: it is a part to be written. With an unset list the
    // plan would have nothing to write and could not fail here.
    plan.allowList = std::vector<AllowRule>{};
    EXPECT_THROW(settings->applyImportPlan(plan), SettingsWriteError);
    EXPECT_EQ(storedSettings(), json::parse(R"({"allowDNSTraffic":false})"));
}

}  // namespace
}  // namespace cg
