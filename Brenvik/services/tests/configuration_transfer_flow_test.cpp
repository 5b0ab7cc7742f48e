// The configuration transfer as the menus drive it, over private rule services, decisions and
// preferences: an export read back in replace mode restores the same setup, a damaged file
// is refused with the invalid-file alert and changes nothing, the conflict sheet's choices,
// and the file names an export is written under.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "flow/flow.h"
#include "flow/process.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "qt_test_support.h"
#include "rule_services_fixture.h"
#include "services/configuration_transfer_flow.h"
#include "transfer/live_configuration_transfer_store.h"

namespace brenvik::services {
namespace {

namespace fs = std::filesystem;
using Mode = cg::ConnectionHandlingMode;
using Kind = cg::ConfigurationListKind;

// Answers the file panels as the user would, and counts them.
class RecordingPanels final : public cg::ConfigurationFilePanels {
public:
    // Answers on the caller's stack before returning, so a test sets the answer first. An unset
    // answer reaches the flow as nullopt, the same as a cancelled panel.
    void chooseFileToImport(std::function<void(std::optional<fs::path>)> completion) override {
        ++importAsked;
        completion(importAnswer);
    }
    void chooseExportDestination(std::function<void(std::optional<fs::path>)> completion) override {
        ++exportAsked;
        completion(exportAnswer);
    }
    std::optional<fs::path> importAnswer;
    std::optional<fs::path> exportAnswer;
    int importAsked = 0;
    int exportAsked = 0;
};

class ConfigurationTransferFlowTest : public ::testing::Test {
protected:
    // Builds the stack bottom up: preferences, utility service, live store, transfer service,
    // flow. Each layer takes pointers to the ones before it, so every object must exist before the
    // next line uses it.
    ConfigurationTransferFlowTest() {
        config = std::make_unique<cg::AppConfig>(std::make_shared<cg::platform::DefaultsStore>(
            rules.dir / "defaults.json", [this](const fs::path& file, std::string_view text) {
                // The flag is read on each write, not when the store is built, so a test can seed
                // with working preferences and make later writes fail.
                if (!preferencesTake) return std::make_error_code(std::errc::read_only_file_system);
                return cg::platform::writeFileAtomically(file, text, 0600);
            }));
        cg::AppUtilityService::Dependencies deps;
        // Launch at login ends in the same preferences file as the other app settings, so a
        // refused write affects it too.
        deps.setLaunchAtLoginPreference = [this](bool on) { config->setLaunchAtLogin(on); };
        deps.local = rules.center;
        utility = std::make_unique<cg::AppUtilityService>(deps);
        cg::LiveConfigurationTransferStore::Services live;
        // These are raw pointers. The store owns none of the services, which the fixture has to
        // keep alive for as long as the store is used.
        live.settings = rules.settings.get();
        live.blockRules = rules.blockRules.get();
        live.allowRules = rules.allowRules.get();
        live.decisions = rules.decisions.get();
        live.appConfig = config.get();
        live.appUtility = utility.get();
        live.applyImportedPolicy = [this](Mode mode, bool apple, bool dns) { rules.policy->applyImportedPolicy(mode, apple, dns); };
        live.center = rules.center;
        live.isMainApp = [] { return false; };
        store = std::make_shared<cg::LiveConfigurationTransferStore>(std::move(live));
        // The service gets the manual queue, so import work waits until the test runs it. That
        // lets a test look at the state between a user's choice and its outcome.
        service = std::make_unique<cg::ConfigurationTransferService>(store, nullptr, importQueue);
        flow = std::make_unique<ConfigurationTransferFlow>(ConfigurationTransferFlow::Dependencies{
            service.get(), panels, [this] { ++activationPolicyApplied; }});
    }

    // Gives both lists entries, so an import that carries lists has conflicts to ask about. Later
    // checks rely on these numbers: two block rules, and one allow rule that has a program path
    // but no domain. The final drain lets work queued by the setters finish before a test takes
    // its snapshot.
    void seedSetup() {
        ASSERT_TRUE(rules.blockRules->addRules({cg::BlockRule("tracker.example.com"), cg::BlockRule("ads.example.net")}));
        ASSERT_TRUE(rules.allowRules->addRule(cg::AllowRule(std::nullopt, std::string("/usr/bin/curl"))));
        rules.policy->setMode(Mode::blockAll);
        rules.policy->setAllowDNSTraffic(false);
        config->setStatusBarDisplayMode(2);
        config->setHideDockIcon(true);
        time.runAll();
    }

    // The flow asks for a destination only after a 0.1 s delay, so the virtual clock must move 100
    // ms before the panel answers and the file is written.
    void exportAll(const fs::path& path) {
        panels->exportAnswer = path;
        flow->exportSelection(cg::ConfigurationExportSelection::all());
        time.advance(std::chrono::milliseconds(100));
    }

    // Runs the main queue and the import queue until neither has work: the file is read and
    // imported on the one, the outcome handed back on the other.
    void settle() {
        // The main queue runs first in each round. With one import waiting, the first round runs
        // it, the second delivers its outcome and finds the import queue empty, and the loop ends
        // with both idle.
        do {
            time.runAll();
        } while (importQueue->runAll() > 0);
    }

    // Raw bytes of the stored settings, so a test can notice a rewrite that comparing loaded
    // values would miss. A missing file reads as an empty string.
    std::string settingsFileBytes() const {
        std::ifstream in(rules.dir / "appsettings", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // Members are destroyed in reverse order, so the flow goes first, then the service and store
    // it reaches, then the preferences and rule services, and the virtual main queue last. Keep
    // users declared below what they use.
    testing::VirtualMainQueue time;
    std::shared_ptr<cg::platform::ManualQueue> importQueue = std::make_shared<cg::platform::ManualQueue>("imports");
    brenvik::testing::RuleServicesFixture rules;
    std::unique_ptr<cg::AppConfig> config;
    std::unique_ptr<cg::AppUtilityService> utility;
    std::shared_ptr<cg::LiveConfigurationTransferStore> store;
    std::unique_ptr<cg::ConfigurationTransferService> service;
    std::shared_ptr<RecordingPanels> panels = std::make_shared<RecordingPanels>();
    std::unique_ptr<ConfigurationTransferFlow> flow;
    int activationPolicyApplied = 0;
    // False: the preferences file takes no write.
    bool preferencesTake = true;
};

TEST_F(ConfigurationTransferFlowTest, ExportThenReplaceImportGivesBackTheSameRulesAndSettings) {
    seedSetup();
    // Taken before the drift below. The final comparison can hold only if replace mode also
    // removes the two rules added later, not merely restores the missing ones.
    const auto before = store->currentState();
    const auto file = rules.dir / "Brenvik Configuration.config";
    exportAll(file);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(flow->showingAlert()) << "a successful export shows nothing";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The setup drifts: other rules, another mode, other preferences.
    ASSERT_TRUE(rules.blockRules->addRule(cg::BlockRule("later.example.org")));
    ASSERT_TRUE(rules.allowRules->addRule(cg::AllowRule("cdn.example.com")));
    rules.policy->setMode(Mode::askUnknown);
    config->setStatusBarDisplayMode(0);
    config->setHideDockIcon(false);
    time.runAll();

    panels->importAnswer = file;
    flow->showImportPanel();
    settle();
    ASSERT_TRUE(flow->pendingImport().has_value()) << "lists with entries ask first";
    EXPECT_EQ(flow->pendingImport()->conflictingLists, (std::vector<Kind>{Kind::blockList, Kind::allowList}));
    // The pending import is cleared during this call, but the import itself waits for the queues,
    // which is why no alert is expected until the next settle.
    flow->resolve(cg::ConfigurationListImportMode::replace);
    EXPECT_FALSE(flow->pendingImport().has_value());
    EXPECT_FALSE(flow->showingAlert()) << "the choice is applied on the next turn of the main queue";
    settle();

    ASSERT_TRUE(flow->showingAlert());
    EXPECT_EQ(*flow->alert(), ConfigurationTransferAlert::imported());
    EXPECT_EQ(activationPolicyApplied, 1) << "the taskbar entry follows the imported preference";
    EXPECT_EQ(store->currentState(), before);
    EXPECT_EQ(rules.policy->mode(), Mode::blockAll);
    EXPECT_FALSE(rules.policy->allowDNSTraffic());
    EXPECT_TRUE(config->hideDockIcon());

    // What a restarted app reads from the settings file.
    cg::AppSettingService restarted(*rules.encryption, cg::NotificationCenter::create(), nullptr);
    // This service has its own notification center and shares only the encryption with the
    // fixture, so the mode has to come from what was stored and not from a live object.
    EXPECT_EQ(restarted.connectionHandlingMode(), Mode::blockAll);

    flow->dismissAlert();
    EXPECT_FALSE(flow->alert().has_value()) << "OK clears the alert";
}

TEST_F(ConfigurationTransferFlowTest, DamagedFilesAreRefusedAndChangeNothing) {
    seedSetup();
    // Both snapshots are taken before the export, so the comparisons in the loop also show that
    // exporting leaves the setup and the settings file alone.
    const auto before = store->currentState();
    const auto settingsBefore = settingsFileBytes();
    exportAll(rules.dir / "good.config");
    std::ifstream goodIn(rules.dir / "good.config", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(goodIn)), {});
    ASSERT_NE(good.find("\"version\""), std::string::npos);

    auto versionTwo = good;
    // The replaced text is exactly 12 characters long and is spelled as the exporter writes it,
    // with one space after the colon. If that spacing changes, find returns npos and replace
    // throws std::out_of_range.
    versionTwo.replace(versionTwo.find("\"version\": 1"), 12, "\"version\": 2");
    auto wrongFormat = good;
    // Both identifiers have 33 characters, the second padded with two dots, so only the format
    // name differs from the good file and its length stays the same.
    wrongFormat.replace(wrongFormat.find("com.corvane.brenvik.configuration"), 33, "com.example.other.configuration..");

    struct Case {
        const char* name;
        std::string bytes;
        const ConfigurationTransferAlert& alert;
    };
    const Case cases[] = {
        {"not JSON", "this is not a configuration", ConfigurationTransferAlert::invalidFile()},
        {"cut short", good.substr(0, good.size() / 2), ConfigurationTransferAlert::invalidFile()},
        {"version 2", versionTwo, ConfigurationTransferAlert::invalidFile()},
        {"another format", wrongFormat, ConfigurationTransferAlert::invalidFile()},
        {"empty", "", ConfigurationTransferAlert::invalidFile()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = rules.dir / "damaged.config";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the flow reads them. Truncating matters because the cases share one path and a
        // shorter case must not keep the tail of a longer one.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        panels->importAnswer = path;
        flow->showImportPanel();
        settle();
        ASSERT_TRUE(flow->showingAlert());
        EXPECT_EQ(*flow->alert(), c.alert);
        // The seeded lists have entries, so a valid file with lists would ask here. A damaged one
        // is refused before that question.
        EXPECT_FALSE(flow->pendingImport().has_value());
        // Clears the alert so that the next case can't pass on the one left over from this case.
        flow->dismissAlert();
        EXPECT_EQ(store->currentState(), before);
        EXPECT_EQ(settingsFileBytes(), settingsBefore);
    }

    // A file that cannot be read at all (a folder, a missing file) is an import failure.
    for (const auto& path : {rules.dir / "folder.config", rules.dir / "missing.config"}) {
        SCOPED_TRACE(path.filename().string());
        fs::create_directories(rules.dir / "folder.config");
        // Skips the panel and hands over the path directly. Creating the folder on both passes is
        // harmless, since create_directories accepts one that already exists.
        flow->readConfigurationForImport(path);
        settle();
        ASSERT_TRUE(flow->showingAlert());
        EXPECT_EQ(*flow->alert(), ConfigurationTransferAlert::importFailed());
        flow->dismissAlert();
    }
    EXPECT_EQ(store->currentState(), before);
    EXPECT_EQ(activationPolicyApplied, 0);
}

TEST_F(ConfigurationTransferFlowTest, ConflictSheetCancelImportsNothingAndNoConflictImportsAtOnce) {
    seedSetup();
    exportAll(rules.dir / "mine.config");
    panels->importAnswer = rules.dir / "mine.config";
    flow->showImportPanel();
    settle();
    ASSERT_TRUE(flow->pendingImport().has_value());
    const auto before = store->currentState();
    flow->clearPendingImport();  // Cancel
    time.runAll();
    EXPECT_FALSE(flow->showingAlert());
    EXPECT_EQ(store->currentState(), before);

    // Only the app settings: nothing to ask, imported in append mode at once.
    panels->exportAnswer = rules.dir / "settings-only.config";
    cg::ConfigurationExportSelection settingsOnly;
    // A default selection includes nothing, so this flag alone makes a file without lists. That
    // leaves no conflict to ask about even though both lists have entries.
    settingsOnly.includesAppSettings = true;
    flow->exportSelection(settingsOnly);
    time.advance(std::chrono::milliseconds(100));
    // Moves the mode away from the exported blockAll, so finding blockAll after the import shows
    // that the file was applied.
    rules.policy->setMode(Mode::allowAll);
    time.runAll();
    panels->importAnswer = rules.dir / "settings-only.config";
    flow->showImportPanel();
    settle();
    EXPECT_FALSE(flow->pendingImport().has_value());
    ASSERT_TRUE(flow->showingAlert());
    EXPECT_EQ(*flow->alert(), ConfigurationTransferAlert::imported());
    EXPECT_EQ(rules.policy->mode(), Mode::blockAll);
    EXPECT_EQ(rules.blockRules->blockRules().size(), 2u) << "lists not in the file stay as they are";
}

// Mends: the import stored "*" and names holding controls on the lists without a word; in Block
// All an Allow List "*" then let every connection through, bare addresses included.
TEST_F(ConfigurationTransferFlowTest, RulesThatAreNoHostNameAreLeftOutAndTheAlertCountsThem) {
    seedSetup();
    const auto rule = [](const std::string& domain) {
        return nlohmann::json{{"id", cg::UUID::random().uuidString()}, {"domain", domain}};
    };
    // Written by hand to hold rules the lists should not take. The JSON library turns a brace list
    // into an object when every element is a pair starting with a string; the list of rule objects
    // therefore stays an array.
    const nlohmann::json document{{"format", "com.corvane.brenvik.configuration"},
                                  {"version", 1},
                                  {"exportedAt", "2026-03-01T09:30:00Z"},
                                  {"allowList", {rule("*"), rule("evil\u202Etxt.example"), rule("good.example")}},
                                  {"blockList", {{"isEnabled", true}, {"rules", {rule("*.*")}}}}};
    const auto file = rules.dir / "hostile.config";
    std::ofstream(file) << document.dump();

    panels->importAnswer = file;
    flow->showImportPanel();
    settle();
    ASSERT_TRUE(flow->pendingImport().has_value());
    flow->resolve(cg::ConfigurationListImportMode::append);
    settle();

    ASSERT_TRUE(flow->showingAlert());
    EXPECT_EQ(flow->alert()->title, ConfigurationTransferAlert::imported().title);
    // One count per reason: the name with U+202E is no valid host name, "*" on the Allow List
    // would allow everything, and "*.*" on the Block List would block everything. Only
    // "good.example" is kept.
    EXPECT_EQ(flow->alert()->message, ConfigurationTransferAlert::imported().message +
                                          "\n\nLeft out, because Brenvik can't match them exactly:\n"
                                          "• Names that aren't valid host names: 1\n"
                                          "• Rules that allow every connection: 1\n"
                                          "• Rules that block every connection: 1");
    std::vector<std::string> allowed;
    for (const auto& kept : rules.allowRules->allowRules()) allowed.push_back(kept.domain ? std::string(*kept.domain) : "");
    // The empty string is the seeded curl rule, which has no domain. Append mode keeps it first
    // and adds the one accepted name after it.
    EXPECT_EQ(allowed, (std::vector<std::string>{"", "good.example"}));
    EXPECT_EQ(rules.blockRules->blockRules().size(), 2u);
    const auto wget = std::make_shared<cg::Process>(1, "wget", "/usr/bin/wget", 1000, 0, 0, 0);
    const auto address = std::make_shared<cg::Flow>(0, 0, 0, std::nullopt, std::nullopt, "203.0.113.7", cg::Flow::SocketProtocol::tcp,
                                                    cg::Flow::Direction::outbound, 0, 0, std::nullopt);
    // The document has no app settings, so the seeded blockAll mode still applies. Neither the
    // curl path nor "good.example" covers wget connecting to a bare address, so the mode decides.
    EXPECT_EQ(rules.policy->decision(address.get(), wget.get()), cg::ConnectionPolicyDecision::blockedByBlockAll);
}

// Mends: with the preferences file taking no write, the alert said "imported and reloaded" while
// none of the app settings was stored.
TEST_F(ConfigurationTransferFlowTest, TheAlertNamesTheAppSettingsThePreferencesFileDidNotTake) {
    seedSetup();
    panels->exportAnswer = rules.dir / "settings-only.config";
    cg::ConfigurationExportSelection settingsOnly;
    settingsOnly.includesAppSettings = true;
    flow->exportSelection(settingsOnly);
    time.advance(std::chrono::milliseconds(100));
    // Switched off only after seeding and exporting, so the import is the first step whose
    // preference writes are refused.
    preferencesTake = false;

    panels->importAnswer = rules.dir / "settings-only.config";
    flow->showImportPanel();
    settle();

    ASSERT_TRUE(flow->showingAlert());
    EXPECT_EQ(flow->alert()->title, ConfigurationTransferAlert::imported().title);
    const QString message = flow->alert()->message;
    // The usual success text comes first and the failed settings follow after a blank line. The
    // reason in brackets is the message of the error code that the fixture's writer returns.
    EXPECT_TRUE(message.startsWith(ConfigurationTransferAlert::imported().message + "\n\n")) << message.toStdString();
    for (const char* setting : {"Tray graph style", "Hide taskbar entry", "Launch at login"}) {
        EXPECT_TRUE(message.contains(QString::fromUtf8(setting) +
                                     " could not be saved in the preferences file (Read-only file system), so the change is not in effect."))
            << message.toStdString();
    }
    // The mode lives in the settings file, which took it.
    EXPECT_EQ(rules.policy->mode(), Mode::blockAll);
}

TEST_F(ConfigurationTransferFlowTest, ExportFileNamesAndFailures) {
    struct Case {
        const char* typed;
        const char* written;
    };
    // The ending is added when missing, matched without regard to case, and put after another
    // extension instead of replacing it: "data.json" becomes "data.json.config".
    const Case cases[] = {
        {"plain", "plain.config"},
        {"Shouting.CONFIG", "Shouting.CONFIG"},
        {"data.json", "data.json.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        exportAll(rules.dir / c.typed);
        EXPECT_TRUE(fs::exists(rules.dir / c.written));
        EXPECT_FALSE(flow->showingAlert());
    }

    // The save panel opens only after the sheet had 0.1 s to close.
    panels->exportAnswer = std::nullopt;
    // The cases above have already opened the panel, so the check compares against this count and
    // not against zero.
    const int asked = panels->exportAsked;
    flow->exportSelection(cg::ConfigurationExportSelection::all());
    EXPECT_EQ(panels->exportAsked, asked);
    time.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(panels->exportAsked, asked + 1);
    EXPECT_FALSE(flow->showingAlert()) << "a cancelled panel writes and shows nothing";

    // A folder where the file would go is never replaced.
    fs::create_directories(rules.dir / "taken.config");
    exportAll(rules.dir / "taken.config");
    ASSERT_TRUE(flow->showingAlert());
    EXPECT_EQ(*flow->alert(), ConfigurationTransferAlert::exportFailed());
    EXPECT_TRUE(fs::is_directory(rules.dir / "taken.config"));
    flow->dismissAlert();

    // No time is advanced here: an empty selection fails at once, without waiting for the delay or
    // asking for a destination.
    flow->exportSelection(cg::ConfigurationExportSelection{});
    ASSERT_TRUE(flow->showingAlert()) << "nothing selected";
    EXPECT_EQ(*flow->alert(), ConfigurationTransferAlert::exportFailed());
}

}  // namespace
}  // namespace brenvik::services
