/*
 * Runs an import against real settings, rule, decision, preference and login item objects, and
 * checks what ends up in the files, in memory, on the in-process center and on the bus to the
 * filter host. A fixture builds those objects in a temporary folder and hands the store pointers
 * to them, with two hooks that count calls and can make a settings write fail. Tests either call
 * apply and then finishOnMainThread with a hand-made plan, or go through
 * ConfigurationTransferService with a whole document. Posts are compared in order, after the
 * manual main queue has been run. Several tests break one step on purpose to show which earlier
 * steps are undone and which later ones never happen.
 */
#include "transfer/live_configuration_transfer_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <tuple>

#include "foundation/encryption_service.h"
#include "foundation/notification_names.h"
#include "platform/bundles.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "policy/connection_policy_service.h"
#include "temp_dir.h"
#include "transfer_fixtures.h"

namespace cg {
namespace {

using namespace transfer_testing;
namespace n = notifications;

constexpr const char* kAppBundle = "com.corvane.CorvaneGuard";

// No program is a system program here; the import never asks.
class NoSystemPrograms final : public AppleProgramInspector {
public:
    bool isAppleLocationCandidate(const std::string&) override { return false; }
    bool hasValidAppleSignature(const std::string&) override { return false; }
};

// One call to the applyImportedPolicy hook. The defaulted comparison lets a test compare the whole
// list of calls, so a second or a missing call fails as surely as a wrong argument.
struct PolicyCall {
    ConnectionHandlingMode mode;
    bool allowApplePrograms;
    bool allowDNSTraffic;
    bool operator==(const PolicyCall&) const = default;
};

// The app's real settings, rule services, decision store, preferences and login item, all in a
// private folder, with a recording of what is posted in-process and to the filter host.
class LiveStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Work sent to the main queue waits here until a test calls runAll, which lets a test
        // decide when it happens and makes the order of posts repeatable.
        mainQueue = std::make_shared<platform::ManualQueue>("main");
        platform::setMainQueue(mainQueue);
        platform::setMainBundleIdentifier(kAppBundle);
        bus = platform::InMemoryBus::create();
        // A second connection on the same bus, under another process number, stands for the filter
        // host. What it receives has really crossed the bus, so it shows apart from what is posted
        // in-process.
        peer = bus->connect(::getuid(), 200);
        distributed = std::make_shared<DistributedNotificationCenter>(bus->connect(::getuid(), 100),
                                                                      DistributedNotificationCenter::Options{ProcessRole::app, {}});
        center = NotificationCenter::create();
        // The path is given as a function over dir, so the encrypted settings live in the test's
        // own folder. Tests write junk to that same path, or remove it, to stage unreadable and
        // absent settings.
        encryption = std::make_unique<EncryptionService>(std::string("0123456789abcdef0123456789ABCDEF"),
                                                         [this] { return dir / "appsettings"; });
        settings = std::make_unique<AppSettingService>(*encryption, center, distributed);
        blockRules = std::make_unique<BlockRuleService>(*settings, center, distributed);
        allowRules = std::make_unique<AllowRuleService>(*settings, center, distributed);
        decisions = std::make_unique<InteractiveConnectionDecisionStore>(decisionsPath);
        config = std::make_unique<AppConfig>(std::make_shared<platform::DefaultsStore>(dir / "defaults.json"));
        AppUtilityService::Dependencies lifecycle;
        lifecycle.local = center;
        lifecycle.distributed = distributed;
        lifecycle.mainQueue = mainQueue;
        // Routes the login item's stored wish into the same AppConfig the store gets, so the wish
        // and the desktop entry can be set to agree or disagree.
        lifecycle.setLaunchAtLoginPreference = [this](bool value) { config->setLaunchAtLogin(value); };
        lifecycle.clearAllPreferences = [] {};
        appUtility = std::make_unique<AppUtilityService>(lifecycle);
        // Starts each test without a login item. The entry's path comes from a static function and
        // not from this fixture's folder, so an entry could otherwise carry over from one test to
        // the next.
        appUtility->configureLaunchAtLogin(false);
        classifier = std::make_unique<AppleProgramClassifier>(std::make_shared<NoSystemPrograms>());
        // The policy service gets plain pointers to objects the fixture owns, so they have to be
        // built before it and must outlive it.
        ConnectionPolicyService::Dependencies verdict;
        verdict.settings = settings.get();
        verdict.blockRules = blockRules.get();
        verdict.allowRules = allowRules.get();
        verdict.classifier = classifier.get();
        verdict.warmingQueue = mainQueue;
        verdict.logSnapshot = [](const ConnectionPolicyService&, const std::string&) {};
        policy = std::make_unique<ConnectionPolicyService>(verdict);

        // The same names are watched on both sides, in-process and over the bus. A post that goes
        // to the wrong side, or to both when one is expected, therefore shows up in the compared
        // lists instead of passing unseen.
        for (auto name : {n::BlockRulesDidChangeNotification, n::AllowRulesDidChangeNotification,
                          n::ConnectionPolicyDataIsUpdatedFromMainApp, n::BlockRuleDataIsUpdatedFromMainApp,
                          n::ConfigurationDidImportNotification, n::ShowStatusInMenuBarChangedNotification,
                          n::StatusBarDisplayModeChangedNotification, n::DockIconPreferenceChangedNotification}) {
            tokens.push_back(center->addObserver(name, [this](const Notification& note) { posted.push_back(note.name); }));
            subscriptions.push_back(peer->observe(name, [this](std::string_view name, const nlohmann::json&, const platform::BusSender&) {
                toFilterHost.push_back(std::string(name));
            }));
        }
        // The decision store announces on the process's default center.
        tokens.push_back(NotificationCenter::defaultCenter()->addObserver(
            n::InteractiveConnectionDecisionsDidChangeNotification, [this](const Notification& note) { posted.push_back(note.name); }));
    }

    void TearDown() override {
        // The policy service goes first, while the services it points to still exist. The tokens
        // are dropped next because one of them sits on the process-wide default center, which
        // outlives the fixture, and because posted is declared after tokens and would be destroyed
        // before them.
        policy.reset();
        tokens.clear();
        platform::setMainQueue(nullptr);
        platform::setMainBundleIdentifier("");
    }

    // Bundles the current objects for a store. The pointers are taken at the moment of the call,
    // so a test that replaces an object, as makeDecisionsUnwritable does with the decision store,
    // has to call this afterwards.
    LiveConfigurationTransferStore::Services services() {
        LiveConfigurationTransferStore::Services s;
        s.settings = settings.get();
        s.blockRules = blockRules.get();
        s.allowRules = allowRules.get();
        s.decisions = decisions.get();
        s.appConfig = config.get();
        s.appUtility = appUtility.get();
        // Records the call and then passes it on to the real policy service, so a test can check
        // both that the policy was applied once and that its mode changed.
        s.applyImportedPolicy = [this](ConnectionHandlingMode mode, bool apple, bool dns) {
            policyCalls.push_back({mode, apple, dns});
            policy->applyImportedPolicy(mode, apple, dns);
        };
        s.center = center;
        s.distributedCenter = distributed;
        // Counts each settings write and throws on the one whose number equals
        // failSettingsWriteNumber. The count is raised before the test, so it starts at 1 and the
        // default of 0 never fails a write. With 1 the import's own write fails; with 2 the import
        // is written and the write that should restore the old settings fails.
        s.writeImportedSettings = [this](const ConfigurationImportPlan& plan) {
            ++settingsWrites;
            if (failSettingsWriteNumber == settingsWrites) throw SettingsWriteError(SettingsFileError{SettingsFileError::Kind::writeFailed, "injected", {}, {}});
            settings->applyImportPlan(plan);
        };
        return s;
    }

    // A setup saved the way the app saves it.
    void seedUserSetup() {
        // Known starting values that the tests look for later: block rule 1 with the list on,
        // allow rule 2, Block All and decision 3. These saves don't pass through the
        // writeImportedSettings hook, so they leave settingsWrites alone.
        blockRules->replaceRules({blockRule(1, "old-block.example")}, true);
        ASSERT_TRUE(blockRules->save());
        allowRules->replaceRules({allowRule(2, "old-allow.example")});
        ASSERT_TRUE(allowRules->save());
        policy->setMode(ConnectionHandlingMode::blockAll);
        ASSERT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::blockAll);
        // The store returns an error code, so a false result means the decisions were written.
        ASSERT_FALSE(decisions->replaceDecisions({appDecision(3, "/usr/bin/old")}));
        // Saving and changing the mode cause posts of their own. They are delivered and thrown
        // away here, or they would show up in front of the import's posts in the lists a test
        // compares.
        mainQueue->runAll();
        posted.clear();
        toFilterHost.clear();
    }

    // Breaks the decisions file's folder so the next store cannot write it.
    void makeDecisionsUnwritable() {
        // The parent of the new path is an ordinary file, so no file can be created below it,
        // whatever rights the test runs with. The decision store is rebuilt on that path and has
        // none of the seeded decisions, which is why the tests using this check settings and rules
        // but not decision 3.
        decisionsPath = dir / "blocked" / "interactive_connection_decisions.json";
        testing::writeFile(dir / "blocked", "a file where the folder should be");
        decisions = std::make_unique<InteractiveConnectionDecisionStore>(decisionsPath);
    }

    // Runs the queued work first, then returns the posts and leaves the list empty for the next
    // check. It doesn't touch toFilterHost, which a test reads or clears itself, best after this
    // call so that queued work has been done.
    std::vector<std::string> drain() {
        mainQueue->runAll();
        return std::exchange(posted, {});
    }

    // Declared first, so it is destroyed last and the folder outlives the objects that use files
    // in it. The initializer of decisionsPath also needs it to exist already.
    testing::TempDir dir;
    std::filesystem::path decisionsPath = dir / "interactive_connection_decisions.json";
    std::shared_ptr<platform::ManualQueue> mainQueue;
    std::shared_ptr<platform::InMemoryBus> bus;
    std::shared_ptr<platform::DistributedBus> peer;
    std::shared_ptr<DistributedNotificationCenter> distributed;
    std::shared_ptr<NotificationCenter> center;
    std::unique_ptr<EncryptionService> encryption;
    std::unique_ptr<AppSettingService> settings;
    std::unique_ptr<BlockRuleService> blockRules;
    std::unique_ptr<AllowRuleService> allowRules;
    std::unique_ptr<InteractiveConnectionDecisionStore> decisions;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<AppUtilityService> appUtility;
    std::unique_ptr<AppleProgramClassifier> classifier;
    std::unique_ptr<ConnectionPolicyService> policy;
    std::vector<ObserverToken> tokens;
    std::vector<platform::BusSubscription> subscriptions;
    std::vector<std::string> posted;
    std::vector<std::string> toFilterHost;
    std::vector<PolicyCall> policyCalls;
    int settingsWrites = 0;
    // 0 means no write fails; otherwise the number of the write that throws, counted from 1.
    int failSettingsWriteNumber = 0;

    // The import's two steps, as the transfer service runs them.
    static std::vector<UnsavedAppSetting> applyWhole(LiveConfigurationTransferStore& store, const ConfigurationTransferPlan& plan) {
        store.apply(plan);
        return store.finishOnMainThread(plan);
    }
};

TEST_F(LiveStoreTest, CurrentStateReadsEveryOwner) {
    seedUserSetup();
    // Registered with the desktop while the stored wish says otherwise; crash reports never chosen.
    appUtility->configureLaunchAtLogin(true);
    // Set after configureLaunchAtLogin, since that call can write the wish through the preference
    // hook from SetUp. The state must then report true, from the desktop entry, although the
    // stored wish is false.
    config->setLaunchAtLogin(false);
    config->setShowArrowsInMenuBar(true);
    config->setStatusBarDisplayMode(1);
    LiveConfigurationTransferStore store(services());
    const auto state = store.currentState();
    EXPECT_EQ(state.blockList, (BlockListConfiguration{true, {blockRule(1, "old-block.example")}}));
    EXPECT_EQ(state.allowList, std::vector<AllowRule>{allowRule(2, "old-allow.example")});
    EXPECT_EQ(state.requiredPermissionList, std::vector<InteractiveConnectionDecision>{appDecision(3, "/usr/bin/old")});
    EXPECT_TRUE(state.isRequiredPermissionListReadable);
    EXPECT_TRUE(state.appSettings.isLaunchAtLoginEnabled);
    EXPECT_FALSE(state.appSettings.isCrashReportingEnabled);
    EXPECT_FALSE(state.appSettings.isBackgroundModeEnabled);
    EXPECT_TRUE(state.appSettings.showsArrowsInMenuBar);
    EXPECT_EQ(state.appSettings.statusBarDisplayMode, 1);
    EXPECT_EQ(state.appSettings.connectionHandlingMode, ConnectionHandlingMode::blockAll);

    // Another process changed the decisions file: the state reloads it.
    InteractiveConnectionDecisionStore other(decisionsPath);
    ASSERT_FALSE(other.replaceDecisions({}));
    EXPECT_TRUE(store.currentState().requiredPermissionList.empty());
}

TEST_F(LiveStoreTest, UnreadableDecisionsFileIsReportedNotTakenAsEmpty) {
    // An empty list alone could also mean that the user has no decisions, so the readable flag is
    // what tells the two apart.
    testing::writeFile(decisionsPath, "{ not a list");
    LiveConfigurationTransferStore store(services());
    auto state = store.currentState();
    EXPECT_TRUE(state.requiredPermissionList.empty());
    EXPECT_FALSE(state.isRequiredPermissionListReadable);

    // That read set the file aside, as a settings file that cannot be read is: what it held is
    // kept there, and the next state is that of no file, so an import starts a new list.
    ASSERT_FALSE(decisions->movedAsideTo().empty());
    EXPECT_EQ(testing::readFile(decisions->movedAsideTo()), "{ not a list");
    EXPECT_TRUE(store.currentState().isRequiredPermissionListReadable);
    ConfigurationTransferService service(std::make_shared<LiveConfigurationTransferStore>(services()));
    auto file = BrenvikConfiguration{};
    file.requiredPermissionList = std::vector<InteractiveConnectionDecision>{appDecision(9, "/usr/bin/new")};
    // The append starts from no file and gives one decision. The second look at the moved file
    // shows that this write went to the normal path and left the set-aside content as it was.
    service.importConfiguration(file, ConfigurationListImportMode::append);
    EXPECT_EQ(decisions->decisions().size(), 1u);
    EXPECT_EQ(testing::readFile(decisions->movedAsideTo()), "{ not a list");
}

// Mends: an append import onto settings that could not be read merged into empty lists and
// wrote them over the user's rules.
TEST_F(LiveStoreTest, UnreadableSettingsFileRefusesAnAppendImport) {
    testing::writeFile(dir / "appsettings", std::string(40, 'x'));
    LiveConfigurationTransferStore store(services());
    EXPECT_FALSE(store.currentState().isFilteringSettingsReadable);

    ConfigurationTransferService service(std::make_shared<LiveConfigurationTransferStore>(services()));
    // The block list and the allow list are tried in separate documents, so each has to cause the
    // refusal by itself. If they shared one document, a check made for just one of them would hide
    // that the other has none.
    for (int part = 0; part < 2; ++part) {
        auto file = BrenvikConfiguration{};
        if (part == 0) file.blockList = BlockListConfiguration{true, {blockRule(9, "new.example")}};
        if (part == 1) file.allowList = std::vector<AllowRule>{allowRule(9, "new.example")};
        EXPECT_THROW(service.importConfiguration(file, ConfigurationListImportMode::append), UnreadableSettingsError);
        EXPECT_EQ(testing::readFile(dir / "appsettings"), std::string(40, 'x'));
    }
    // A missing settings file counts as readable: there is nothing in it that an append could
    // lose. Only a file that exists and can't be read causes the refusal.
    std::filesystem::remove(dir / "appsettings");
    EXPECT_TRUE(store.currentState().isFilteringSettingsReadable);
}

TEST_F(LiveStoreTest, ApplyWritesEachPartAndAnnouncesIt) {
    struct Case {
        const char* name;
        ConfigurationTransferPlan plan;
        std::vector<std::string> posted;
        std::vector<std::string> toFilterHost;
    };
    ConfigurationTransferPlan decisionsOnly;
    decisionsOnly.requiredPermissionList = std::vector<InteractiveConnectionDecision>{appDecision(10, "/usr/bin/new")};
    ConfigurationTransferPlan blockOnly;
    blockOnly.blockList = BlockListConfiguration{false, {blockRule(11, "new-block.example")}};
    ConfigurationTransferPlan settingsOnly;
    settingsOnly.appSettings = sampleAppSettings();
    // Built from the single-part plans, so its expected posts can be read as theirs joined
    // together: decisions, block rules, allow rules, settings, then one closing import
    // notification. An allow list and app settings both call for the policy data message, yet it
    // is expected once.
    ConfigurationTransferPlan everything = decisionsOnly;
    everything.blockList = blockOnly.blockList;
    everything.allowList = std::vector<AllowRule>{allowRule(12, "new-allow.example")};
    everything.appSettings = sampleAppSettings();
    const std::string settingsPosts[] = {std::string(n::ShowStatusInMenuBarChangedNotification),
                                         std::string(n::StatusBarDisplayModeChangedNotification),
                                         std::string(n::DockIconPreferenceChangedNotification)};
    // The first list is what the app's own center posts and the second is what crosses the bus.
    // They differ on purpose: changed decisions are announced in-process only, and a block list
    // reaches the filter host as BlockRuleDataIsUpdatedFromMainApp, a name that is not expected
    // in-process.
    const Case cases[] = {
        {"decisions only", decisionsOnly,
         {std::string(n::InteractiveConnectionDecisionsDidChangeNotification), std::string(n::ConfigurationDidImportNotification)},
         {}},
        {"block list only", blockOnly,
         {std::string(n::BlockRulesDidChangeNotification), std::string(n::ConfigurationDidImportNotification)},
         {std::string(n::BlockRuleDataIsUpdatedFromMainApp)}},
        {"app settings only", settingsOnly,
         {settingsPosts[0], settingsPosts[1], settingsPosts[2], std::string(n::ConnectionPolicyDataIsUpdatedFromMainApp),
          std::string(n::ConfigurationDidImportNotification)},
         {std::string(n::ConnectionPolicyDataIsUpdatedFromMainApp)}},
        {"everything", everything,
         {std::string(n::InteractiveConnectionDecisionsDidChangeNotification), std::string(n::BlockRulesDidChangeNotification),
          std::string(n::AllowRulesDidChangeNotification), settingsPosts[0], settingsPosts[1], settingsPosts[2],
          std::string(n::ConnectionPolicyDataIsUpdatedFromMainApp), std::string(n::ConfigurationDidImportNotification)},
         {std::string(n::BlockRuleDataIsUpdatedFromMainApp), std::string(n::ConnectionPolicyDataIsUpdatedFromMainApp)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the same seeded setup, so a part missing from the plan can
        // be checked against its old value, such as Block All when the plan has no app settings.
        seedUserSetup();
        policyCalls.clear();
        settingsWrites = 0;
        const auto fileBefore = encryption->readSettings();
        LiveConfigurationTransferStore store(services());
        applyWhole(store, c.plan);
        // Drained before the bus list is compared, because draining runs the queued work that may
        // still send something.
        EXPECT_EQ(drain(), c.posted);
        EXPECT_EQ(std::exchange(toFilterHost, {}), c.toFilterHost);

        const auto state = store.currentState();
        if (c.plan.blockList) {
            EXPECT_EQ(state.blockList, *c.plan.blockList);
            EXPECT_EQ(settings->blockRules(), c.plan.blockList->rules);
            EXPECT_EQ(settings->isBlockListEnabled(), c.plan.blockList->isEnabled);
        }
        if (c.plan.allowList) {
            EXPECT_EQ(settings->globalAllowRules(), *c.plan.allowList);
        }
        if (c.plan.requiredPermissionList) {
            // A new store on the same path reads the file, so this checks what was written and not
            // what the fixture's store has in memory.
            EXPECT_EQ(InteractiveConnectionDecisionStore(decisionsPath).decisions(), *c.plan.requiredPermissionList);
        }
        if (c.plan.appSettings) {
            auto expected = *c.plan.appSettings;
            EXPECT_EQ(state.appSettings, expected);
            EXPECT_TRUE(config->launchAtLogin());
            EXPECT_TRUE(std::filesystem::exists(AppUtilityService::autostartEntryPath()));
            // Exactly one call is expected, with the three values of the plan.
            EXPECT_EQ(policyCalls, (std::vector<PolicyCall>{{expected.connectionHandlingMode, expected.allowsApplePrograms, expected.allowsDNSTraffic}}));
            EXPECT_EQ(policy->mode(), expected.connectionHandlingMode);
            EXPECT_EQ(policy->allowApplePrograms(), expected.allowsApplePrograms);
        } else {
            EXPECT_TRUE(policyCalls.empty());
            EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::blockAll);
            EXPECT_EQ(policy->mode(), ConnectionHandlingMode::blockAll);
        }
        // A plan of decisions alone must leave the settings as they were, here compared as a whole
        // with the copy read before the import. The three optionals are tested for presence, so an
        // empty list in a plan still counts as touching the file.
        const bool touchesSettingsFile = c.plan.blockList || c.plan.allowList || c.plan.appSettings;
        if (!touchesSettingsFile) {
            EXPECT_EQ(encryption->readSettings(), fileBefore);
        }
        // The sample settings turn the login item on. Without this, the last case would find the
        // entry left by the one before it, and its check that the file exists would prove nothing.
        appUtility->configureLaunchAtLogin(false);
    }
}

// Mends: an append import merged the decisions it read into a list of its own and then wrote that
// over the store's, so a decision made in the approval window while the import ran off the main
// thread was lost, and one removed meanwhile came back.
TEST_F(LiveStoreTest, AnAppendImportKeepsTheDecisionsChangedWhileItRan) {
    using Action = InteractiveConnectionDecisionAction;
    using List = std::vector<InteractiveConnectionDecision>;
    BrenvikConfiguration document;
    // The last argument decides the place in the list, higher first. In the first case the
    // expected order is thus 400, 300, 200 and then the seeded decision 3.
    document.requiredPermissionList = List{appDecision(9, "/usr/bin/new", Action::allow, 200),
                                           appDecision(10, "/usr/bin/mail", Action::block, 300)};
    struct Case {
        const char* name;
        std::function<std::error_code()> meanwhile;
        List expected;
    };
    const Case cases[] = {
        {"a decision about another app", [&] { return decisions->record(appDecision(11, "/usr/bin/other", Action::allow, 400)); },
         List{appDecision(11, "/usr/bin/other", Action::allow, 400), document.requiredPermissionList->at(1),
              document.requiredPermissionList->at(0), appDecision(3, "/usr/bin/old")}},
        // The user's own decision wins over the file's, as one made before the import does.
        {"a decision about an app the file decides too",
         [&] { return decisions->record(appDecision(12, "/usr/bin/mail", Action::allow, 50)); },
         List{document.requiredPermissionList->at(0), appDecision(3, "/usr/bin/old"),
              appDecision(12, "/usr/bin/mail", Action::allow, 50)}},
        {"a decision removed", [&] { return decisions->removeDecisionIDs({id(3)}); },
         List{document.requiredPermissionList->at(1), document.requiredPermissionList->at(0)}},
    };
    // Readable when they differ.
    const auto alerts = [](const List& list) {
        std::vector<std::string> ids;
        for (const auto& d : list) ids.push_back(d.alertID);
        return ids;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seedUserSetup();
        auto live = services();
        // Between the state the import planned with and its write of the decisions.
        live.writeImportedSettings = [&, write = live.writeImportedSettings](const ConfigurationImportPlan& plan) {
            std::error_code error;
            // Made on another thread, as a choice in the approval window would be, and joined at
            // once. The change is therefore complete before the import goes on, and error can be
            // read without a race.
            std::thread([&] { error = c.meanwhile(); }).join();
            EXPECT_FALSE(error) << error.message();
            write(plan);
        };
        ConfigurationTransferService service(std::make_shared<LiveConfigurationTransferStore>(live));
        service.importConfiguration(document, ConfigurationListImportMode::append);
        EXPECT_EQ(alerts(decisions->decisions()), alerts(c.expected));
        EXPECT_EQ(decisions->decisions(), c.expected);
        // Checked in memory above and in the file here, since a merge could be right in one and
        // lost in the other.
        EXPECT_EQ(InteractiveConnectionDecisionStore(decisionsPath).decisions(), c.expected);
    }
}

TEST_F(LiveStoreTest, ImportedSettingsAlwaysSetTheLoginItem) {
    LiveConfigurationTransferStore store(services());
    for (bool wanted : {true, false}) {
        // The stored wish disagrees with the desktop's entry; the import decides both.
        appUtility->configureLaunchAtLogin(!wanted);
        // The wish already equals what the import wants while the desktop entry is the opposite. A
        // store that compared only the stored wish would see nothing to do and leave the entry
        // wrong, so the test fails unless the login item is really set. Both directions are tried,
        // adding and removing.
        config->setLaunchAtLogin(wanted);
        ConfigurationTransferPlan plan;
        plan.appSettings = sampleAppSettings();
        plan.appSettings->isLaunchAtLoginEnabled = wanted;
        applyWhole(store, plan);
        EXPECT_EQ(appUtility->isLaunchAtLoginEnabled(), wanted);
        EXPECT_EQ(config->launchAtLogin(), wanted);
    }
}

TEST_F(LiveStoreTest, FailedDecisionsWriteRestoresTheSettingsFileAndChangesNothingElse) {
    seedUserSetup();
    makeDecisionsUnwritable();
    LiveConfigurationTransferStore store(services());
    ConfigurationTransferPlan plan;
    plan.blockList = BlockListConfiguration{false, {blockRule(20, "new.example")}};
    // An empty list that is present asks for the allow rules to be replaced by none. That differs
    // from leaving the part out, and makes the return of rule 2 below proof of a restore.
    plan.allowList = std::vector<AllowRule>{};
    plan.appSettings = sampleAppSettings();
    plan.requiredPermissionList = std::vector<InteractiveConnectionDecision>{appDecision(21, "/usr/bin/new")};
    EXPECT_THROW(store.apply(plan), std::system_error);
    // The first write stores the import, the second puts the old settings back after the decisions
    // could not be written. A count of 1 would mean the file had kept the import.
    EXPECT_EQ(settingsWrites, 2);

    EXPECT_EQ(settings->blockRules(), std::vector<BlockRule>{blockRule(1, "old-block.example")});
    EXPECT_TRUE(settings->isBlockListEnabled());
    EXPECT_EQ(settings->globalAllowRules(), std::vector<AllowRule>{allowRule(2, "old-allow.example")});
    EXPECT_EQ(settings->connectionHandlingMode(), ConnectionHandlingMode::blockAll);
    // The rule services keep lists of their own, so they are checked apart from the settings.
    // Policy, preferences, login item and both kinds of posts must be untouched as well, as the
    // failure comes before any of them is due.
    EXPECT_EQ(blockRules->blockRules(), std::vector<BlockRule>{blockRule(1, "old-block.example")});
    EXPECT_EQ(allowRules->allowRules(), std::vector<AllowRule>{allowRule(2, "old-allow.example")});
    EXPECT_FALSE(config->isUseCrashReport().has_value());
    EXPECT_FALSE(appUtility->isLaunchAtLoginEnabled());
    EXPECT_TRUE(policyCalls.empty());
    EXPECT_EQ(policy->mode(), ConnectionHandlingMode::blockAll);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(toFilterHost.empty());
}

TEST_F(LiveStoreTest, FailedRestoreIsReportedAndMemoryFollowsTheFile) {
    seedUserSetup();
    makeDecisionsUnwritable();
    // Write 1 stores the import, the decisions then fail, and write 2, the restore, throws. The
    // old settings can't be brought back, which leaves the import in the file.
    failSettingsWriteNumber = 2;
    LiveConfigurationTransferStore store(services());
    ConfigurationTransferPlan plan;
    plan.blockList = BlockListConfiguration{false, {blockRule(20, "new.example")}};
    plan.allowList = std::vector<AllowRule>{allowRule(22, "new-allow.example")};
    plan.appSettings = sampleAppSettings();
    plan.requiredPermissionList = std::vector<InteractiveConnectionDecision>{appDecision(21, "/usr/bin/new")};
    try {
        applyWhole(store, plan);
        ADD_FAILURE() << "a half-done import was reported as success";
    } catch (const ConfigurationRestoreError& error) {
        EXPECT_TRUE(error.decisionsError());
        EXPECT_NE(error.restoreFailure().find("injected"), std::string::npos);
    }
    // The file kept the import; memory and the filter host follow it.
    EXPECT_EQ(settings->blockRules(), plan.blockList->rules);
    EXPECT_EQ(blockRules->blockRules(), plan.blockList->rules);
    EXPECT_FALSE(blockRules->isBlockListEnabled());
    EXPECT_EQ(allowRules->allowRules(), *plan.allowList);
    EXPECT_EQ(policyCalls, (std::vector<PolicyCall>{{ConnectionHandlingMode::askUnknown, false, true}}));
    EXPECT_EQ(policy->mode(), settings->connectionHandlingMode());
    const auto posts = drain();
    // The data messages are still sent, so that listeners load what the file now holds, but the
    // notification that an import was done must not appear, because it did not succeed.
    EXPECT_EQ(std::count(posts.begin(), posts.end(), std::string(n::ConfigurationDidImportNotification)), 0);
    EXPECT_EQ(toFilterHost, (std::vector<std::string>{std::string(n::BlockRuleDataIsUpdatedFromMainApp),
                                                      std::string(n::ConnectionPolicyDataIsUpdatedFromMainApp)}));
    // Preferences and the login item are not in the file and stay as they were.
    EXPECT_FALSE(config->isUseCrashReport().has_value());
    EXPECT_FALSE(appUtility->isLaunchAtLoginEnabled());
}

TEST_F(LiveStoreTest, FailedSettingsWriteChangesNothing) {
    seedUserSetup();
    failSettingsWriteNumber = 1;
    LiveConfigurationTransferStore store(services());
    ConfigurationTransferPlan plan;
    // Both parts are present but empty, so a write that slipped through would bring a size down to
    // 0. The sizes of 1 below show that the settings are written before the decisions, and that a
    // failure there stops the rest.
    plan.blockList = BlockListConfiguration{false, {}};
    plan.requiredPermissionList = std::vector<InteractiveConnectionDecision>{};
    EXPECT_THROW(store.apply(plan), SettingsWriteError);
    EXPECT_EQ(InteractiveConnectionDecisionStore(decisionsPath).decisions().size(), 1u);
    EXPECT_EQ(blockRules->blockRules().size(), 1u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(LiveStoreTest, OutsideTheAppOnlyInProcessNotificationsArePosted) {
    // Changed after SetUp has built everything, so the identifier has to be looked up when the
    // messages are sent and not when the services are created.
    platform::setMainBundleIdentifier("com.example.other");
    LiveConfigurationTransferStore store(services());
    ConfigurationTransferPlan plan;
    plan.blockList = BlockListConfiguration{true, {blockRule(30, "x.example")}};
    // Even an empty allow list is announced. The plan has no app settings, so the policy data post
    // expected below comes from the allow list alone.
    plan.allowList = std::vector<AllowRule>{};
    applyWhole(store, plan);
    EXPECT_EQ(drain(), (std::vector<std::string>{std::string(n::BlockRulesDidChangeNotification),
                                                 std::string(n::AllowRulesDidChangeNotification),
                                                 std::string(n::ConnectionPolicyDataIsUpdatedFromMainApp),
                                                 std::string(n::ConfigurationDidImportNotification)}));
    EXPECT_TRUE(toFilterHost.empty());
}

TEST_F(LiveStoreTest, ExportThenReplaceImportRestoresTheSetup) {
    seedUserSetup();
    config->setIsUseCrashReport(true);
    config->setSelectedTimeInterval(RecentFlowsTimeInterval::last7Days);
    // A rule without a host name, tied to program paths and lasting until the program quits. It
    // has fields the plain rules leave unset, which the exported file must carry for the final
    // comparison to hold.
    auto quitRule = blockRule(4, std::nullopt, "/opt/x/bin/x", "/opt/x");
    quitRule.setUntilQuitSince(1772357000);
    blockRules->replaceRules({blockRule(1, "old-block.example"), quitRule}, true);
    ASSERT_TRUE(blockRules->save());
    ConfigurationTransferService service(std::make_shared<LiveConfigurationTransferStore>(services()));
    LiveConfigurationTransferStore store(services());
    const auto before = store.currentState();
    const auto path = dir / "setup.config";
    service.exportConfiguration(ConfigurationExportSelection::all(), path);

    ConfigurationTransferPlan other;
    // Each part is changed to something else before the import. The check that the state now
    // differs guards the end of the test: if nothing had changed, the last comparison would pass
    // without the import doing anything.
    other.blockList = BlockListConfiguration{false, {}};
    other.allowList = std::vector<AllowRule>{allowRule(40, "changed.example")};
    other.requiredPermissionList = std::vector<InteractiveConnectionDecision>{};
    other.appSettings = sampleAppSettings();
    applyWhole(store, other);
    ASSERT_NE(store.currentState(), before);

    service.importConfiguration(service.configuration(path), ConfigurationListImportMode::replace);
    EXPECT_EQ(store.currentState(), before);
}

// Mends: a configuration's rules never met the host-name check the rule imports use, so an Allow
// List entry "*" let every connection through in Block All, bare addresses included, and names
// holding controls were stored as they were. Such rules are left out and counted now. Names a
// DNS answer can carry ("-bad-.com", "xn--.com", a quote or a slash) are the app's own rules
// and stay (mends: a backup did not restore them), and every name is stored as the indexes
// match it.
TEST_F(LiveStoreTest, RulesThatAreNoHostNameAreLeftOutAndCounted) {
    policy->setMode(ConnectionHandlingMode::blockAll);
    mainQueue->runAll();
    BrenvikConfiguration document;
    document.allowList = std::vector<AllowRule>{
        allowRule(1, "*"), allowRule(2, "*.*"), allowRule(3, "."), allowRule(4, std::string("a\0b.example", 11)),
        allowRule(5, "line\nbreak.example"), allowRule(6, "evil\u202Etxt.example"), allowRule(7, "-bad-.com"),
        allowRule(8, "*", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/curl", std::nullopt)),
        allowRule(9, "Good.Example"), allowRule(10, std::nullopt, "/usr/bin/wget")};
    document.blockList = BlockListConfiguration{true, {blockRule(11, "*.*"), blockRule(12, "xn--.com"), blockRule(13, "ads.example"),
                                                      blockRule(14, "say\"hi\".example"), blockRule(15, "cdn/a.example")}};
    ConfigurationTransferService service(std::make_shared<LiveConfigurationTransferStore>(services()));

    const auto skipped = service.importConfiguration(document, ConfigurationListImportMode::append).skipped;

    // The counts add up to eight: allow rules 1 and 2, block rule 11, rule 8 for curl, and names
    // 3, 4, 5 and 6. A wildcard tied to one app is counted apart from one that covers every
    // connection.
    EXPECT_EQ(skipped, (ImportSkipCounts{{"Rules that allow every connection", 2},
                                         {"Rules that block every connection", 1},
                                         {"Rules for every host of one app", 1},
                                         {"Names that aren't valid host names", 4}}));
    std::vector<std::optional<std::string>> allowed, blocked;
    for (const auto& rule : allowRules->allowRules()) allowed.push_back(rule.domain);
    for (const auto& rule : blockRules->blockRules()) blocked.push_back(rule.domain);
    // "Good.Example" comes back in lower case, the form the indexes match. The empty entry is rule
    // 10, which names only a program; having no host name is not the same as having an invalid
    // one, so it stays.
    EXPECT_EQ(allowed, (std::vector<std::optional<std::string>>{"-bad-.com", "good.example", std::nullopt}));
    EXPECT_EQ(blocked, (std::vector<std::optional<std::string>>{"xn--.com", "ads.example", "say\"hi\".example", "cdn/a.example"}));
    // Curl is the program that rule 8 named. Had that rule or one of the open wildcards been
    // stored, these connections would be allowed. The first has only an address and the second a
    // host name that no rule lists, so in Block All both must be blocked.
    const auto curl = std::make_shared<Process>(0, "curl", "/usr/bin/curl", 1000, 0, 0, 0);
    for (const auto& [hostname, ip] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "203.0.113.7"},
                                       {"tracker.example", "203.0.113.8"}}) {
        const auto flow = std::make_shared<Flow>(0, 0, 0, hostname, std::nullopt, ip, Flow::SocketProtocol::tcp,
                                                 Flow::Direction::outbound, 0, 0, std::nullopt);
        EXPECT_EQ(policy->decision(flow.get(), curl.get()), ConnectionPolicyDecision::blockedByBlockAll) << ip;
    }
}

}  // namespace
}  // namespace cg
