/*
 * Exercises ConfigurationTransferService with an in-memory store, a hand-set clock and a temporary
 * folder. Export reads the store's state, keeps the selected sections and yields the document as
 * text or as a file. Import validates a document, works out a ConfigurationTransferPlan from it,
 * the current state and the list mode, and hands that plan to the store. Tests look at the plan or
 * at the state afterwards, and for refused imports they check that no plan arrived. The last test
 * covers the path rules of ConfigurationFilePanels.
 */
#include "transfer/configuration_transfer_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.h"
#include "transfer_fixtures.h"

namespace cg {
namespace {

using namespace transfer_testing;
using Mode = ConfigurationListImportMode;
using Action = InteractiveConnectionDecisionAction;

// A store over plain values: apply writes the plan into the state as the live store would.
class MemoryStore final : public ConfigurationTransferStore {
public:
    ConfigurationTransferState currentState() override {
        ++reads;
        return state;
    }
    void apply(const ConfigurationTransferPlan& plan) override {
        // The plan is recorded before it takes effect, so an empty applied proves that the service
        // refused. Block List and Allow List arrive complete, already merged with the user's
        // entries, and take the old list's place; an absent section leaves the state untouched.
        applied.push_back(plan);
        if (plan.blockList) state.blockList = *plan.blockList;
        if (plan.allowList) state.allowList = *plan.allowList;
        if (plan.requiredPermissionList) {
            // In append mode the plan holds just the new decisions, so assigning them would lose
            // the user's own. The service's merge joins the two lists according to the mode.
            state.requiredPermissionList = ConfigurationTransferService::mergedDecisions(state.requiredPermissionList,
                                                                                         *plan.requiredPermissionList,
                                                                                         plan.requiredPermissionListMode);
        }
        if (plan.appSettings) state.appSettings = *plan.appSettings;
    }

    ConfigurationTransferState state;
    std::vector<ConfigurationTransferPlan> applied;
    int reads = 0;
};

class ConfigurationTransferServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    // This is 2026-03-01 09:30:00 UTC plus 0.75 seconds. Exports show 09:30:00Z, so the fraction
    // is cut off and not rounded up.
    std::shared_ptr<platform::ManualWallClock> clock = std::make_shared<platform::ManualWallClock>(1772357400.75);
    // Members are constructed in the order of declaration, so store and clock must stay above the
    // service that is built from them.
    ConfigurationTransferService service{store, clock};
    testing::TempDir dir;
};

BrenvikConfiguration document() {
    // Has a header but no section, so it cannot be imported until a test adds one.
    BrenvikConfiguration c;
    c.exportedAt = at(2026, 3, 1, 9, 30, 0);
    return c;
}

TEST_F(ConfigurationTransferServiceTest, SelectionMembers) {
    ConfigurationExportSelection selection;
    EXPECT_TRUE(selection.isEmpty());
    EXPECT_FALSE(selection.selectsAll());
    selection.setSelectsAll(true);
    EXPECT_EQ(selection, ConfigurationExportSelection::all());
    EXPECT_TRUE(selection.includesAll());
    // With three of four sections chosen the selection is neither full nor empty, so the two
    // questions are not opposites of each other.
    selection.includesAllowList = false;
    EXPECT_FALSE(selection.selectsAll());
    EXPECT_FALSE(selection.isEmpty());
    selection.setSelectsAll(false);
    EXPECT_TRUE(selection.isEmpty());
}

TEST_F(ConfigurationTransferServiceTest, EmptySelectionReadsAndWritesNothing) {
    const auto target = dir / "existing.config";
    // The old content is the witness: an export that replaced the target before checking the
    // selection would destroy it.
    testing::writeFile(target, "previous");
    // EXPECT_THROW checks the type and not the value, so the inner handler compares the error and
    // throws it again for the macro to see.
    EXPECT_THROW(
        {
            try {
                service.exportConfiguration({}, target);
            } catch (const ConfigurationTransferError& error) {
                EXPECT_EQ(error, ConfigurationTransferError::noDataSelected());
                throw;
            }
        },
        ConfigurationTransferError);
    EXPECT_EQ(store->reads, 0);
    EXPECT_EQ(testing::readFile(target), "previous");
}

TEST_F(ConfigurationTransferServiceTest, GoldenExportBytes) {
    auto quitRule = blockRule(2, std::nullopt, "/opt/Tool/bin/tool", "/opt/Tool");
    quitRule.setUntilQuitSince(1772357000);
    store->state.blockList = {true, {blockRule(1, "ads.example.com"), quitRule}};
    store->state.allowList = {allowRule(3, "cdn.example.net", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/app", std::nullopt))};
    store->state.requiredPermissionList = {appDecision(4, "/usr/bin/app", Action::allow, 1772356000)};
    store->state.appSettings = sampleAppSettings();
    // The comparison is byte for byte: sorted keys, two spaces per level, no newline at the end,
    // and absent fields left out instead of written as null. Rule 1, for example, has just a
    // domain and an id. Times such as 1772356000 are floating-point values and end in .0. A writer
    // change that alters any of this fails here even if the result still decodes.
    const std::string expected = R"({
  "allowList": [
    {
      "appScope": {
        "executablePath": "/usr/bin/app"
      },
      "domain": "cdn.example.net",
      "id": "00000000-0000-0000-0000-000000000003"
    }
  ],
  "appSettings": {
    "allowsApplePrograms": false,
    "allowsDNSTraffic": true,
    "connectionHandlingMode": "askUnknown",
    "hidesDockIcon": true,
    "isBackgroundModeEnabled": false,
    "isCrashReportingEnabled": true,
    "isLaunchAtLoginEnabled": true,
    "isMapViewOpen": true,
    "isSortedAlphabetically": true,
    "selectedTimeInterval": "last24Hours",
    "showsArrowsInMenuBar": true,
    "showsStatusInMenuBar": false,
    "statusBarDisplayMode": 2
  },
  "blockList": {
    "isEnabled": true,
    "rules": [
      {
        "domain": "ads.example.com",
        "id": "00000000-0000-0000-0000-000000000001"
      },
      {
        "appPath": "/opt/Tool",
        "executablePath": "/opt/Tool/bin/tool",
        "id": "00000000-0000-0000-0000-000000000002",
        "untilQuitSince": 1772357000.0
      }
    ]
  },
  "exportedAt": "2026-03-01T09:30:00Z",
  "format": "com.corvane.brenvik.configuration",
  "requiredPermissionList": [
    {
      "action": "allow",
      "alertID": "alert-4",
      "createdAt": 1772356000.0,
      "id": "00000000-0000-0000-0000-000000000004",
      "process": {
        "executablePath": "/usr/bin/app",
        "id": "/usr/bin/app",
        "name": "App",
        "uid": 1000
      },
      "scope": "application"
    }
  ],
  "version": 1
})";
    EXPECT_EQ(service.exportData(ConfigurationExportSelection::all()), expected);
}

TEST_F(ConfigurationTransferServiceTest, ExportCarriesOnlySelectedSections) {
    // The Allow List and the decisions stay empty, yet the third case expects both sections. A
    // selected empty list is written as an empty list, which a replacing import reads differently
    // from an absent one.
    store->state.blockList = {true, {blockRule(1, "a.example")}};
    store->state.appSettings = sampleAppSettings();
    struct Case {
        ConfigurationExportSelection selection;
        bool block, allow, decisions, settings;
    };
    const Case cases[] = {
        {{false, false, false, true}, false, false, false, true},
        {{true, false, false, false}, true, false, false, false},
        {{false, true, true, false}, false, true, true, false},
    };
    for (const auto& c : cases) {
        const auto decoded = service.decodeConfiguration(service.exportData(c.selection));
        EXPECT_EQ(decoded.blockList.has_value(), c.block);
        EXPECT_EQ(decoded.allowList.has_value(), c.allow);
        EXPECT_EQ(decoded.requiredPermissionList.has_value(), c.decisions);
        EXPECT_EQ(decoded.appSettings.has_value(), c.settings);
        if (c.settings) {
            EXPECT_EQ(decoded.appSettings, sampleAppSettings());
        }
    }
}

TEST_F(ConfigurationTransferServiceTest, MergeTable) {
    const RuleAppScope scope("/usr/bin/app", std::nullopt);
    struct Case {
        const char* name;
        ConfigurationTransferState state;
        BrenvikConfiguration document;
        Mode mode;
        ConfigurationTransferPlan expected;
    };
    auto doc = [](auto change) {
        auto d = document();
        change(d);
        return d;
    };
    auto planOf = [](auto change) {
        ConfigurationTransferPlan p;
        change(p);
        return p;
    };
    // The switch is off here and on in the file, so the result shows whose switch won: append
    // keeps the user's false because the list already has a rule, and replace takes the file's
    // true.
    ConfigurationTransferState withBlockRules;
    withBlockRules.blockList = {false, {blockRule(1, "a.example")}};
    ConfigurationTransferState withAllowRules;
    withAllowRules.allowList = {allowRule(1, "Example.com", "/usr/bin/app", std::nullopt, scope)};
    ConfigurationTransferState withForeignName;
    withForeignName.allowList = {allowRule(1, "Example.com", "/usr/bin/app", std::nullopt, scope), allowRule(2, "Bücher.example")};
    ConfigurationTransferState withDecisions;
    withDecisions.requiredPermissionList = {appDecision(1, "/Apps/Mail.app", Action::allow),
                                            destinationDecision(2, "/usr/bin/app", "Tracker.example"),
                                            destinationDecision(3, "/usr/bin/app", std::nullopt, "192.0.2.9")};

    // In append mode a file rule is skipped if its id or its normalised content is already there,
    // and new rules go behind the user's. In replace mode the user's list plays no part, but
    // repeats within the file are still dropped: of rules 8 and 9, both x.example once trimmed and
    // lower-cased, the first stays.
    const Case cases[] = {
        {"append into an empty Block List takes the file's switch", {},
         doc([](auto& d) { d.blockList = BlockListConfiguration{true, {blockRule(5, "b.example")}}; }), Mode::append,
         planOf([](auto& p) { p.blockList = BlockListConfiguration{true, {blockRule(5, "b.example")}}; })},
        {"append into a non-empty Block List keeps the user's switch", withBlockRules,
         doc([](auto& d) { d.blockList = BlockListConfiguration{true, {blockRule(5, "b.example")}}; }), Mode::append,
         planOf([](auto& p) { p.blockList = BlockListConfiguration{false, {blockRule(1, "a.example"), blockRule(5, "b.example")}}; })},
        {"replace takes the file's switch and list", withBlockRules,
         doc([](auto& d) { d.blockList = BlockListConfiguration{true, {blockRule(5, "b.example")}}; }), Mode::replace,
         planOf([](auto& p) { p.blockList = BlockListConfiguration{true, {blockRule(5, "b.example")}}; })},
        {"replace with an empty, switched-off Block List empties it", withBlockRules,
         doc([](auto& d) { d.blockList = BlockListConfiguration{false, {}}; }), Mode::replace,
         planOf([](auto& p) { p.blockList = BlockListConfiguration{false, {}}; })},
        {"append skips a domain differing only in case and spaces, adds a path differing in case", withAllowRules,
         doc([&](auto& d) {
             // Rule 6 becomes example.com once trimmed and lower-cased and equals rule 1 in path
             // and scope, so it is skipped. Rule 7 differs in the path, APP against app, and paths
             // in rules are case-sensitive, so it is added.
             d.allowList = std::vector<AllowRule>{allowRule(6, "  example.COM\n", "/usr/bin/app", std::nullopt, scope),
                                                  allowRule(7, "example.com", "/usr/bin/APP", std::nullopt, scope)};
         }),
         Mode::append, planOf([&](auto& p) {
             p.allowList = std::vector<AllowRule>{allowRule(1, "Example.com", "/usr/bin/app", std::nullopt, scope),
                                                  allowRule(7, "example.com", "/usr/bin/APP", std::nullopt, scope)};
         })},
        {"append skips a name the user's list holds in another script or with a final dot", withForeignName,
         doc([&](auto& d) {
             // Rule 13 equals rule 1 once its final dot and letter case are set aside. Rule 14 is
             // the ASCII form of the name in rule 2. Nothing is new, so the plan holds the user's
             // list as it was.
             d.allowList = std::vector<AllowRule>{allowRule(13, "EXAMPLE.com.", "/usr/bin/app", std::nullopt, scope),
                                                  allowRule(14, "xn--bcher-kva.example")};
         }),
         Mode::append, planOf([&](auto& p) { p.allowList = withForeignName.allowList; })},
        {"append skips a rule with an existing id whatever its target", withAllowRules,
         doc([](auto& d) { d.allowList = std::vector<AllowRule>{allowRule(1, "other.example")}; }), Mode::append,
         planOf([&](auto& p) { p.allowList = std::vector<AllowRule>{allowRule(1, "Example.com", "/usr/bin/app", std::nullopt, scope)}; })},
        {"replace with an empty Allow List empties it", withAllowRules,
         doc([](auto& d) { d.allowList = std::vector<AllowRule>{}; }), Mode::replace,
         planOf([](auto& p) { p.allowList = std::vector<AllowRule>{}; })},
        {"replace keeps the first of two file rules with one key", {},
         doc([](auto& d) { d.allowList = std::vector<AllowRule>{allowRule(8, "x.example"), allowRule(9, " X.example ")}; }),
         Mode::replace, planOf([](auto& p) { p.allowList = std::vector<AllowRule>{allowRule(8, "x.example")}; })},
        {"a bar inside a field never joins two different rules", {},
         doc([](auto& d) {
             // Joined with a plain bar, the paths of rules 10 and 11 would both read /x|/y|/z,
             // which is also the whole executable path of rule 12. The comparison has to keep the
             // fields apart, or different rules would be dropped as repeats.
             d.blockList = BlockListConfiguration{
                 true, {blockRule(10, std::nullopt, "/x|/y", "/z"), blockRule(11, std::nullopt, "/x", "/y|/z"),
                        blockRule(12, std::nullopt, "/x|/y|/z")}};
         }),
         Mode::replace, planOf([](auto& p) {
             p.blockList = BlockListConfiguration{
                 true, {blockRule(10, std::nullopt, "/x|/y", "/z"), blockRule(11, std::nullopt, "/x", "/y|/z"),
                        blockRule(12, std::nullopt, "/x|/y|/z")}};
         })},
        {"append skips a decision about an app the user has decided", withDecisions,
         doc([](auto& d) {
             // App paths in decisions are trimmed and compared without regard to case, unlike the
             // paths in allow rules. The action is not compared, so the file's block does not
             // override the user's allow.
             d.requiredPermissionList = std::vector<InteractiveConnectionDecision>{appDecision(20, " /apps/mail.app ", Action::block)};
         }),
         Mode::append, planOf([](auto& p) {
             p.requiredPermissionList = std::vector<InteractiveConnectionDecision>{};
             p.requiredPermissionListMode = Mode::append;
         })},
        {"destination decisions match on the host name in any case, else on the address", withDecisions,
         doc([](auto& d) {
             // Decision 21 matches decision 2 by host name although the file gives its own
             // address. Decision 22 has no host name and matches decision 3 by address. Decision
             // 23 has an address not held yet and is the one kept.
             d.requiredPermissionList = std::vector<InteractiveConnectionDecision>{
                 destinationDecision(21, "/usr/bin/app", "tracker.EXAMPLE", "198.51.100.1", Action::allow),
                 destinationDecision(22, "/usr/bin/app", std::nullopt, "192.0.2.9", Action::allow),
                 destinationDecision(23, "/usr/bin/app", std::nullopt, "192.0.2.10", Action::allow)};
         }),
         Mode::append, planOf([](auto& p) {
             p.requiredPermissionList = std::vector<InteractiveConnectionDecision>{
                 destinationDecision(23, "/usr/bin/app", std::nullopt, "192.0.2.10", Action::allow)};
             // The plan carries the mode because the list alone does not tell the store whether to
             // add to the user's decisions or to replace them.
             p.requiredPermissionListMode = Mode::append;
         })},
        {"another app's decision about the same destination is its own", withDecisions,
         doc([](auto& d) {
             // The host name matches decision 2 but the app does not. Both belong to the
             // comparison, so this decision is new.
             d.requiredPermissionList =
                 std::vector<InteractiveConnectionDecision>{destinationDecision(24, "/usr/bin/other", "tracker.example")};
         }),
         Mode::append, planOf([](auto& p) {
             p.requiredPermissionList =
                 std::vector<InteractiveConnectionDecision>{destinationDecision(24, "/usr/bin/other", "tracker.example")};
             p.requiredPermissionListMode = Mode::append;
         })},
        {"only app settings leaves every list alone", withDecisions, doc([](auto& d) { d.appSettings = sampleAppSettings(); }),
         Mode::replace, planOf([](auto& p) { p.appSettings = sampleAppSettings(); })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConfigurationTransferService::plan(c.document, c.state, c.mode), c.expected) << c.name;
    }
}

TEST_F(ConfigurationTransferServiceTest, ImportingTheSameFileTwiceInAppendModeChangesNothingMore) {
    store->state.blockList = {true, {blockRule(1, "a.example")}};
    store->state.allowList = {allowRule(2, "b.example")};
    store->state.requiredPermissionList = {appDecision(3, "/usr/bin/app")};
    auto file = document();
    // Rule 5 repeats the user's rule 1 in another letter case and must be skipped. The switch is
    // off here, while the user's is on and has to stay on.
    file.blockList = BlockListConfiguration{false, {blockRule(4, "c.example"), blockRule(5, "A.example")}};
    file.allowList = std::vector<AllowRule>{allowRule(6, "d.example")};
    file.requiredPermissionList = std::vector<InteractiveConnectionDecision>{destinationDecision(7, "/usr/bin/app", "e.example")};
    file.appSettings = sampleAppSettings();
    service.importConfiguration(file, Mode::append);
    const auto first = store->state;
    EXPECT_EQ(first.blockList, (BlockListConfiguration{true, {blockRule(1, "a.example"), blockRule(4, "c.example")}}));
    service.importConfiguration(file, Mode::append);
    // The second import finds the file's list entries by id or content and adds none. The settings
    // are written again with equal values.
    EXPECT_EQ(store->state, first);
}

TEST_F(ConfigurationTransferServiceTest, ImportValidatesADocumentThatWasNotDecoded) {
    auto file = document();
    EXPECT_THROW(service.importConfiguration(file, Mode::append), ConfigurationTransferError);
    // With settings added, the version is the one thing left to refuse, and the error has to carry
    // the number 3.
    file.version = 3;
    file.appSettings = sampleAppSettings();
    try {
        service.importConfiguration(file, Mode::append);
        ADD_FAILURE() << "imported a document of version 3";
    } catch (const ConfigurationTransferError& error) {
        EXPECT_EQ(error, ConfigurationTransferError::unsupportedVersion(3));
    }
    EXPECT_TRUE(store->applied.empty());
}

TEST_F(ConfigurationTransferServiceTest, ConflictingLists) {
    store->state.allowList = {allowRule(1, "a.example")};
    store->state.requiredPermissionList = {appDecision(2, "/usr/bin/app")};
    struct Case {
        std::function<void(BrenvikConfiguration&)> change;
        std::vector<ConfigurationListKind> expected;
    };
    // A list conflicts when the file has the section and the user's list has entries. The file's
    // list may be empty, as in the first case, since replacing with it would still delete the
    // user's rules. Settings are not a list, and a Block List conflicts with nothing while the
    // user has no block rules. The comparison depends on order, with the Allow List before the
    // decisions.
    const Case cases[] = {
        {[](auto& d) { d.allowList = std::vector<AllowRule>{}; }, {ConfigurationListKind::allowList}},
        {[](auto& d) { d.appSettings = sampleAppSettings(); }, {}},
        {[](auto& d) { d.blockList = BlockListConfiguration{true, {blockRule(3, "x.example")}}; }, {}},
        {[](auto& d) {
             d.blockList = BlockListConfiguration{};
             d.allowList = std::vector<AllowRule>{};
             d.requiredPermissionList = std::vector<InteractiveConnectionDecision>{};
         },
         {ConfigurationListKind::allowList, ConfigurationListKind::requiredPermissionList}},
    };
    for (const auto& c : cases) {
        auto d = document();
        c.change(d);
        EXPECT_EQ(service.conflictingLists(d), c.expected);
    }
}

TEST_F(ConfigurationTransferServiceTest, DecisionsThatCouldNotBeReadAreNeverWrittenOver) {
    // The state shows no decisions, but with this flag off that does not mean the user has none.
    // An append cannot be worked out against a list that is unknown.
    store->state.isRequiredPermissionListReadable = false;
    auto file = document();
    // This list could be imported by itself. It shows that the import is refused as a whole:
    // applied stays empty, so the readable part is not written either.
    file.allowList = std::vector<AllowRule>{allowRule(1, "a.example")};
    file.requiredPermissionList = std::vector<InteractiveConnectionDecision>{appDecision(2, "/usr/bin/app")};
    EXPECT_THROW(service.importConfiguration(file, Mode::append), UnreadableDecisionsError);
    EXPECT_TRUE(store->applied.empty());
    // Replacing asks for the user's list to go, whatever it held.
    service.importConfiguration(file, Mode::replace);
    ASSERT_EQ(store->applied.size(), 1u);
    EXPECT_EQ(store->applied[0].requiredPermissionList, file.requiredPermissionList);
    // Without decisions in the file the unread list does not matter.
    file.requiredPermissionList.reset();
    // The flag is still false, as apply does not touch it, so it is the absent section that lets
    // this append through.
    service.importConfiguration(file, Mode::append);
    EXPECT_EQ(store->applied.size(), 2u);
}

TEST_F(ConfigurationTransferServiceTest, ExportToAFileAndImportItBack) {
    store->state.blockList = {false, {blockRule(1, "a.example"), blockRule(2, std::nullopt, "/opt/x/bin/x", "/opt/x")}};
    store->state.allowList = {allowRule(3, "b.example", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/app", "/usr/lib/app"))};
    store->state.requiredPermissionList = {destinationDecision(4, "/usr/bin/app", "c.example")};
    store->state.appSettings = sampleAppSettings();
    const auto exported = store->state;
    const auto path = dir / "backup.config";
    service.exportConfiguration(ConfigurationExportSelection::all(), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits. Mode 0600 lets the owner alone read and write the
    // exported rules and decisions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto file = service.configuration(path);
    EXPECT_EQ(file.exportedAt, at(2026, 3, 1, 9, 30, 0));
    // Appending to an empty state adds every entry and takes the file's Block List switch, so the
    // result must equal the exported state, switched-off list included.
    store->state = {};
    service.importConfiguration(file, Mode::append);
    EXPECT_EQ(store->state, exported);
}

TEST_F(ConfigurationTransferServiceTest, ImportReadsOnlyRegularFilesUpToTheCap) {
    using Reason = ConfigurationFileError::Reason;
    const auto large = dir / "large.config";
    {
        std::ofstream out(large);
    }
    // truncate grows the empty file to one byte over the cap without writing that much content.
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(ConfigurationTransferService::kMaxFileBytes + 1)), 0);
    const auto fifo = dir / "pipe.config";
    // Opening a pipe for reading normally waits for a writer, and there is none here. A service
    // that simply opened the path would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = dir / "link.config";
    // The link's target is a valid export, read successfully further down, so the refusal is due
    // to the link and not to what it points at.
    testing::writeFile(dir / "target.config", service.exportData({false, false, false, true}));
    std::filesystem::create_symlink(dir / "target.config", link);
    std::filesystem::create_directory(dir / "folder.config");
    struct Case {
        std::filesystem::path path;
        Reason reason;
    };
    const Case cases[] = {
        {dir / "missing.config", Reason::notFound},
        {dir / "folder.config", Reason::notRegularFile},
        {fifo, Reason::notRegularFile},
        {link, Reason::notRegularFile},
        {large, Reason::tooLarge},
    };
    for (const auto& c : cases) {
        try {
            service.configuration(c.path);
            ADD_FAILURE() << c.path << " was read";
        } catch (const ConfigurationFileError& error) {
            EXPECT_EQ(error.reason(), c.reason) << c.path;
            EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos);
        }
    }
    EXPECT_TRUE(service.configuration(dir / "target.config").appSettings);
    // An ordinary file with the wrong content passes the file checks and fails in decoding, so the
    // error is a ConfigurationTransferError and no longer a ConfigurationFileError.
    testing::writeFile(dir / "text.config", "not a configuration");
    EXPECT_THROW(service.configuration(dir / "text.config"), ConfigurationTransferError);
}

TEST_F(ConfigurationTransferServiceTest, ExportRefusesTargetsThatAreNotFiles) {
    std::filesystem::create_directory(dir / "folder.config");
    // A folder at the target gives a ConfigurationFileError and has to survive the attempt. A
    // missing parent folder comes out as std::filesystem::filesystem_error instead, so callers
    // have two types to handle.
    EXPECT_THROW(service.exportConfiguration(ConfigurationExportSelection::all(), dir / "folder.config"), ConfigurationFileError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.config"));
    EXPECT_THROW(service.exportConfiguration(ConfigurationExportSelection::all(), dir / "missing" / "x.config"),
                 std::filesystem::filesystem_error);
}

TEST(ConfigurationFilePanelsTest, SelectableFilesAndExportNames) {
    testing::TempDir dir;
    // The folder has to exist on disk, because its name has no extension to go by. The /x paths
    // are judged by name and need not exist.
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        std::filesystem::path path;
        bool selectable;
    };
    // The extension counts in either letter case. The path /x/config is not selectable because
    // config is its whole name there and not an extension.
    const Case selectable[] = {
        {dir / "folder", true}, {"/x/a.config", true}, {"/x/a.CONFIG", true}, {"/x/a.json", false}, {"/x/a", false}, {"/x/config", false},
    };
    for (const auto& c : selectable) EXPECT_EQ(ConfigurationFilePanels::isSelectableConfigurationPath(c.path), c.selectable) << c.path;
    struct Name {
        const char* chosen;
        const char* saved;
    };
    // The extension is added unless the name already ends in it, whatever the letter case, so
    // .Config stays as typed. Another extension is kept and extended: backup.json becomes
    // backup.json.config.
    const Name names[] = {{"/x/backup", "/x/backup.config"}, {"/x/backup.Config", "/x/backup.Config"}, {"/x/backup.json", "/x/backup.json.config"}};
    for (const auto& n : names) EXPECT_EQ(ConfigurationFilePanels::exportPathWithExtension(n.chosen), n.saved);
}

}  // namespace
}  // namespace cg
