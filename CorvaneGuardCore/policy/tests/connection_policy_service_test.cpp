// The connection policy's settings, reloads, system-program exemption and warming.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "fake_dpkg.h"
#include "foundation/notification_names.h"
#include "platform/log.h"
#include "policy_fixture.h"

namespace cg {
namespace {

using D = ConnectionPolicyDecision;
using M = ConnectionHandlingMode;

// The tests share the fixture's ready-built policy, rule services, settings and fakes. Its
// notification centers deliver during the post call itself, while work on mainQueue or
// warmingQueue waits until a test calls runAll or advance. A check placed before that call
// therefore sees the state in between, and several tests rely on this.
class ConnectionPolicyServiceTest : public testing::PolicyFixture {};

TEST_F(ConnectionPolicyServiceTest, StoredModeTextReadsAsItsCaseOrAllowAll) {
    struct Case {
        std::optional<std::string> stored;
        M expected;
    };
    // The stored text must match a case exactly, letter case included: "askUnknown" is read as
    // askUnknown, while "AskUnknown" falls back to allowAll. Empty text and a missing value are
    // separate rows because the first writes a settings file and the second leaves none.
    const Case cases[] = {
        {"askUnknown", M::askUnknown}, {"blockAll", M::blockAll}, {"allowAll", M::allowAll},
        {"AskUnknown", M::allowAll},   {"BLOCKALL", M::allowAll}, {"", M::allowAll},
        {std::nullopt, M::allowAll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<missing>"));
        // Each row starts without a file. Otherwise the std::nullopt row would read the empty text
        // stored by the row before it and never test the missing value.
        std::filesystem::remove(settingsPath);
        if (c.stored) {
            ASSERT_TRUE(settings->setConnectionHandlingModeRawValue(*c.stored));
        }
        // A new policy is built for each row because the mode is loaded on construction. The
        // fixture's own policy would go on holding what it read earlier.
        EXPECT_EQ(makePolicy()->mode(), c.expected);
    }
    // Unreadable settings: the defaults, both switches on.
    cg::testing::writeFile(settingsPath, "not a settings file");
    const auto policy = makePolicy();
    EXPECT_EQ(policy->mode(), M::allowAll);
    EXPECT_TRUE(policy->allowApplePrograms());
    EXPECT_TRUE(policy->allowDNSTraffic());
}

TEST_F(ConnectionPolicyServiceTest, SettersWriteTheSettingsAndOnlyTheModeLogsASnapshot) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    policy->setMode(M::askUnknown);
    EXPECT_EQ(policy->mode(), M::askUnknown);
    EXPECT_EQ(settings->connectionHandlingModeRawValue(), "askUnknown");
    // The local announcement of the mode is queued on the main queue; the app's goes out at once.
    EXPECT_EQ(postedNames(false).size(), 0u);
    EXPECT_EQ(postedNames(true), std::vector<std::string>{"ConnectionPolicyDataIsUpdatedFromMainApp"});
    mainQueue->runAll();
    EXPECT_EQ(postedNames(false), std::vector<std::string>{"ConnectionPolicyDataIsUpdatedFromMainApp"});
    EXPECT_EQ(snapshotReasons, std::vector<std::string>{"🔁 switched mode to askUnknown"});

    // Clearing posted makes the counts below cover the two switches alone. snapshotReasons is
    // deliberately kept: its size staying at 1, from the mode change, shows that neither switch
    // logged a snapshot.
    posted.clear();
    policy->setAllowApplePrograms(false);
    policy->setAllowDNSTraffic(false);
    EXPECT_FALSE(policy->allowApplePrograms());
    EXPECT_FALSE(policy->allowDNSTraffic());
    EXPECT_FALSE(settings->allowApplePrograms());
    EXPECT_FALSE(settings->allowDNSTraffic());
    mainQueue->runAll();
    // Two setter calls, each with one local and one distributed announcement, give 2 and 2. The
    // local pair is there only because the main queue was drained first.
    EXPECT_EQ(postedNames(false).size(), 2u);
    EXPECT_EQ(postedNames(true).size(), 2u);
    EXPECT_EQ(snapshotReasons.size(), 1u);
}

// Mends: a write the file refused kept the new mode in memory, so the app showed Block All
// while the filter host, which goes by the file, never applied it; the setter now fails.
TEST_F(ConnectionPolicyServiceTest, FailedWriteLeavesTheValueInEffectAndPostsNothing) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    // The "missing" directory is never created, so the writes below have no place to go. The
    // policy was built before the path changed, so the defaults it already holds are the values
    // that have to survive.
    settingsPath = dir / "missing" / "appsettings";
    SettingsFileError error;
    EXPECT_FALSE(policy->setMode(M::blockAll, &error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(policy->setAllowDNSTraffic(false));
    EXPECT_FALSE(policy->setAllowApplePrograms(false));
    // Local announcements are queued, so posted would be empty at this point even if one was on
    // its way. Draining the queue first gives the check for no posts its meaning.
    mainQueue->runAll();
    EXPECT_EQ(policy->mode(), M::allowAll);
    EXPECT_TRUE(policy->allowDNSTraffic());
    EXPECT_TRUE(policy->allowApplePrograms());
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(snapshotReasons.empty());
}

// Mends: on a damaged settings file the mode was set in memory only and Allow All came back at
// the next start.
TEST_F(ConnectionPolicyServiceTest, ModeSetOnADamagedFileIsThereAfterARestart) {
    cg::testing::writeFile(settingsPath, std::string(1000, 'd'));
    const auto damaged = makePolicy();
    // The write succeeds although the existing content cannot be read: the damaged file is moved
    // aside and a new one takes its place. Building another policy afterwards stands for the
    // restart, since it reads the file afresh. The file moved aside must still hold the same 1000
    // bytes, so nothing the user had is lost.
    ASSERT_TRUE(damaged->setMode(M::blockAll));
    EXPECT_EQ(makePolicy()->mode(), M::blockAll);
    EXPECT_EQ(cg::testing::readFile(encryption->lastMovedAside()), std::string(1000, 'd'));
}

TEST_F(ConnectionPolicyServiceTest, ImportedPolicyChangesMemoryOnly) {
    record(notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    // All three values are replaced at once, with no write and no announcement, but a snapshot is
    // logged under its own reason. Other tests use this call to put a policy in effect without
    // touching the settings file; here memory says blockAll while the file still says allowAll.
    policy->applyImportedPolicy(M::blockAll, false, false);
    mainQueue->runAll();
    EXPECT_EQ(policy->mode(), M::blockAll);
    EXPECT_FALSE(policy->allowApplePrograms());
    EXPECT_FALSE(policy->allowDNSTraffic());
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(settings->connectionHandlingModeRawValue(), "allowAll");
    EXPECT_TRUE(settings->allowApplePrograms());
    EXPECT_EQ(snapshotReasons, std::vector<std::string>{"🔁 imported mode blockAll"});
}

TEST_F(ConnectionPolicyServiceTest, OnlyTheFilterHostReloadsAndOnlyFromBelievedSenders) {
    // The stranger is on the same bus but under a different user id from the test's own. That is
    // the difference the filter host must notice when the same notification arrives from two
    // senders.
    const auto stranger = bus->connect(::getuid() + 1, 300);
    // This writes through the settings, not through the policy's setters, so the file moves on
    // while the policy's memory stays behind. Whether the policy then shows the old or the new
    // values tells if a reload took place.
    const auto writeOthers = [&] {
        ASSERT_TRUE(settings->setConnectionHandlingMode(M::askUnknown));
        ASSERT_TRUE(settings->setAllowApplePrograms(false));
        ASSERT_TRUE(settings->setAllowDNSTraffic(false));
        mainQueue->runAll();
    };

    // The app: neither request changes anything.
    writeOthers();
    // All three ways to ask for a reload are tried in turn: the local notification, the
    // distributed one and the direct call.
    center->post(notifications::ShouldReloadDataNotification);
    peer->post(notifications::ConnectionPolicyDataIsUpdatedFromMainApp, nlohmann::json::object());
    policy->reloadData();
    EXPECT_EQ(policy->mode(), M::allowAll);
    EXPECT_TRUE(policy->allowApplePrograms());
    EXPECT_TRUE(policy->allowDNSTraffic());

    // The same policy object now acts as the filter host, so the role must be looked up when a
    // request arrives and not fixed at construction. A role stored by the constructor would make
    // the reloads below do nothing.
    platform::setMainBundleIdentifier(testing::kExtensionBundle);
    // A sender the filter host does not believe changes nothing.
    stranger->post(notifications::ConnectionPolicyDataIsUpdatedFromMainApp, nlohmann::json::object());
    EXPECT_EQ(policy->mode(), M::allowAll);
    // The app's user does.
    peer->post(notifications::ConnectionPolicyDataIsUpdatedFromMainApp, nlohmann::json::object());
    // Nothing was written since writeOthers ran, so these values can only come from reading the
    // file again on the peer's request.
    EXPECT_EQ(policy->mode(), M::askUnknown);
    EXPECT_FALSE(policy->allowApplePrograms());
    EXPECT_FALSE(policy->allowDNSTraffic());

    // The file moves on to a third mode so that the local notification is tested on its own. With
    // askUnknown still stored, a reload that never happened would look the same as one that did.
    ASSERT_TRUE(settings->setConnectionHandlingMode(M::blockAll));
    center->post(notifications::ShouldReloadDataNotification);
    EXPECT_EQ(policy->mode(), M::blockAll);

    // A policy that went away observes nothing.
    policy.reset();
    // No check follows because the posts themselves are the test: an observer still registered
    // would be called on a destroyed policy.
    center->post(notifications::ShouldReloadDataNotification);
    peer->post(notifications::ConnectionPolicyDataIsUpdatedFromMainApp, nlohmann::json::object());
}

// Mends: in the filter host a passing failure to read the settings turned on Allow All with the
// Block List off and no rules until the next change.
TEST_F(ConnectionPolicyServiceTest, FilterHostKeepsTheLastGoodSettingsWhileTheyCannotBeReadAndTriesAgain) {
    platform::setMainBundleIdentifier(testing::kExtensionBundle);
    ASSERT_TRUE(encryption->writeSettings(nlohmann::json{
        {"connectionHandlingMode", "askUnknown"}, {"allowDNSTraffic", false}, {"isBlockListEnabled", true},
        {"blockRules", encodeSettingsList(std::vector<BlockRule>{BlockRule("ads.example")})},
        {"globalAllowRules", encodeSettingsList(std::vector<AllowRule>{AllowRule("ok.example")})}}));
    center->post(notifications::ShouldReloadDataNotification);
    // Five values from three services go into one tuple, so a single comparison catches a service
    // that fell back to defaults while the others kept theirs.
    const auto inEffect = [&] {
        return std::make_tuple(policy->mode(), policy->allowDNSTraffic(), blockRules->isBlockListEnabled(),
                               blockRules->blockRules().size(), allowRules->allowRules().size());
    };
    const auto good = std::make_tuple(M::askUnknown, false, true, std::size_t{1}, std::size_t{1});
    ASSERT_EQ(inEffect(), good);

    // The app changes the file while this process cannot read it (no descriptors left, say).
    failSettingsReads = true;
    ASSERT_TRUE(encryption->writeSettings(nlohmann::json{{"connectionHandlingMode", "blockAll"}}));
    platform::ScopedLogCapture log;
    center->post(notifications::ShouldReloadDataNotification);
    EXPECT_EQ(inEffect(), good);
    EXPECT_TRUE(log.contains("ConnectionPolicyService: The settings could not be read"));
    EXPECT_TRUE(log.contains("BlockRuleService: The settings could not be read"));
    EXPECT_TRUE(log.contains("AllowRuleService: The settings could not be read"));

    // Each try that still fails keeps them too, and waits longer.
    mainQueue->advance(SettingsReadRetry::kFirstDelay);
    EXPECT_EQ(inEffect(), good);
    failSettingsReads = false;
    mainQueue->advance(SettingsReadRetry::kFirstDelay);
    EXPECT_EQ(inEffect(), good);
    mainQueue->advance(SettingsReadRetry::kFirstDelay);
    // The new file names only the mode. The other values therefore take their defaults: DNS
    // traffic allowed, Block List off and both rule lists empty.
    EXPECT_EQ(inEffect(), std::make_tuple(M::blockAll, true, false, std::size_t{0}, std::size_t{0}));

    // A missing file is no failure: it means the defaults.
    std::filesystem::remove(settingsPath);
    // The policy is first brought to askUnknown, a mode that differs from the default. Only then
    // does the later allowAll prove that the missing file was applied and the last good settings
    // were not simply kept.
    ASSERT_TRUE(encryption->writeSettings(nlohmann::json{{"connectionHandlingMode", "askUnknown"}}));
    center->post(notifications::ShouldReloadDataNotification);
    std::filesystem::remove(settingsPath);
    center->post(notifications::ShouldReloadDataNotification);
    EXPECT_EQ(policy->mode(), M::allowAll);
    // An empty queue shows that the missing file scheduled no retry, unlike the failed reads
    // above.
    EXPECT_EQ(mainQueue->pendingCount(), 0u);
}

// Mends: the services a first decision builds each read and decoded the whole settings file,
// three times for one decision; so did a reload of all three.
TEST_F(ConnectionPolicyServiceTest, ServicesLoadedTogetherShareOneReadOfTheSettings) {
    platform::setMainBundleIdentifier(testing::kExtensionBundle);
    const auto write = [&](const char* mode, const char* blocked, const char* allowed) {
        ASSERT_TRUE(encryption->writeSettings(nlohmann::json{
            {"connectionHandlingMode", mode}, {"allowDNSTraffic", false}, {"isBlockListEnabled", true},
            {"blockRules", encodeSettingsList(std::vector<BlockRule>{BlockRule(blocked), BlockRule("two.example")})},
            {"globalAllowRules", encodeSettingsList(std::vector<AllowRule>{AllowRule(allowed)})}}));
    };
    const auto inEffect = [&] {
        return std::make_tuple(policy->mode(), policy->allowDNSTraffic(), blockRules->isBlockListEnabled(),
                               blockRules->blockRules().at(0).domain, blockRules->blockRules().size(),
                               allowRules->allowRules().at(0).domain);
    };
    write("askUnknown", "ads.example", "ok.example");
    // The order matters: the policy uses the rule services and the blocklist, and the blocklist
    // refers to the block rules, so blockRules goes last. The rebuilding below runs the other way,
    // with blockRules first and the policy at the end.
    policy.reset();
    allowRules.reset();
    blocklist.reset();
    blockRules.reset();
    settingsReads = 0;
    {
        // Sharing lasts as long as this object lives, which is why it has its own block. The
        // services built inside it take their settings from one read of the file, so the count is
        // 1 where three separate loads would make it 3.
        AppSettingService::SharedFilteringLoad load(*settings);
        blockRules = std::make_unique<BlockRuleService>(*settings, center, distributed);
        allowRules = std::make_unique<AllowRuleService>(*settings, center, distributed);
        blocklist = std::make_shared<testing::FakeBlocklist>(*blockRules);
        policy = makePolicy();
    }
    EXPECT_EQ(settingsReads, 1);
    EXPECT_EQ(inEffect(), std::make_tuple(M::askUnknown, false, true, std::string("ads.example"), std::size_t{2},
                                          std::string("ok.example")));

    // A reload of all three in one load; a list asked for again reads the file again, whole.
    write("blockAll", "tracker.example", "fine.example");
    settingsReads = 0;
    {
        AppSettingService::SharedFilteringLoad load(*settings);
        center->post(notifications::ShouldReloadDataNotification);
        EXPECT_EQ(settingsReads, 1);
        EXPECT_EQ(inEffect(), std::make_tuple(M::blockAll, false, true, std::string("tracker.example"), std::size_t{2},
                                              std::string("fine.example")));
        // The block rule service has already taken this list from the shared load, so asking again
        // cannot be served from it and the count rises from 1 to 2. The size of 2 shows that the
        // caller gets the full list and not an emptied one.
        const auto again = settings->loadFilteringSettings(nullptr, AppSettingService::Lists::blockRules);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->blockRules.size(), 2u);
        EXPECT_EQ(settingsReads, 2);
    }
    // Without one, each service reads on its own.
    settingsReads = 0;
    center->post(notifications::ShouldReloadDataNotification);
    // The three reads are one each for the policy, the block rules and the allow rules.
    EXPECT_EQ(settingsReads, 3);
}

// The exemption judges the app path when there is one, even a blank one, else the executable.
TEST_F(ConnectionPolicyServiceTest, SystemProgramPathPrefersTheAppPathEvenWhenBlank) {
    struct Case {
        std::optional<std::string> appPath;
        std::string executablePath;
        std::string expected;
    };
    // Surrounding whitespace is trimmed from either path, so " /usr/bin/tool\n" becomes
    // "/usr/bin/tool". An app path of " \n" trims to nothing, and the result stays empty although
    // a usable executable path is given.
    const Case cases[] = {
        {std::nullopt, " /usr/bin/tool\n", "/usr/bin/tool"},
        {"/opt/Tool.app", "/usr/bin/tool", "/opt/Tool.app"},
        {"", "/usr/bin/tool", ""},
        {" \n", "/usr/bin/tool", ""},
        {std::nullopt, "  ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionPolicyService::appleProgramPath(c.appPath, c.executablePath), c.expected) << c.executablePath;
    }
}

TEST_F(ConnectionPolicyServiceTest, BlankProgramPathIsNeverASystemProgram) {
    policy->applyImportedPolicy(M::blockAll, true, true);
    // The fake is told that the empty path is a system path. If a blank path ever reached it, the
    // program would be exempt and the checks below would fail; the empty locationChecks shows that
    // it is turned away before classification.
    inspector->systemPaths = {"", "corvaneguard://system-network-process"};
    const auto network = makeProcess("   ");
    const auto flow = makeFlow("a.example", "192.0.2.1");
    EXPECT_EQ(policy->decision(flow.get(), network.get()), D::blockedByBlockAll);
    EXPECT_FALSE(policy->allowsProcessWithoutFlow(*network));
    EXPECT_TRUE(inspector->locationChecks.empty());
}

TEST_F(ConnectionPolicyServiceTest, ProcessWithoutFlow) {
    const std::string path = "/usr/bin/tool";
    inspector->systemPaths = {path};
    struct Case {
        const char* name;
        M mode;
        bool allowed;
        bool blocked;
        bool appleSwitch;
        bool expected;
    };
    // The rows fix an order of precedence. Under Allow All the answer is no, even with an allow
    // rule. In the other modes an allow rule wins over a block rule, and a block rule wins over
    // the system-program exemption. The exemption counts only with its switch on, while an allow
    // rule is enough with the switch off.
    const Case cases[] = {
        {"allow all, even on the Allow List", M::allowAll, true, false, true, false},
        {"block all, allowed and blocked", M::blockAll, true, true, true, true},
        {"block all, blocked system program", M::blockAll, false, true, true, false},
        {"block all, system program", M::blockAll, false, false, true, true},
        {"block all, switch off", M::blockAll, false, false, false, false},
        {"approval, allowed", M::askUnknown, true, false, false, true},
        {"approval, system program", M::askUnknown, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These rules name a path and no host, so they can match a process that has no flow. Both
        // lists are replaced for each row, with empty ones where needed, so no rule carries over.
        blockRules->replaceRules(c.blocked ? std::vector<BlockRule>{BlockRule(std::nullopt, path)} : std::vector<BlockRule>{}, true);
        allowRules->replaceRules(c.allowed ? std::vector<AllowRule>{AllowRule(std::nullopt, path)} : std::vector<AllowRule>{});
        policy->applyImportedPolicy(c.mode, c.appleSwitch, true);
        EXPECT_EQ(policy->allowsProcessWithoutFlow(*makeProcess(path)), c.expected);
    }
    // This program matches no rule and is not among the system paths, so Block All has nothing to
    // exempt it by.
    const auto other = makeProcess("/opt/vendor/tool");
    policy->applyImportedPolicy(M::blockAll, true, true);
    EXPECT_FALSE(policy->allowsProcessWithoutFlow(*other));
}

TEST_F(ConnectionPolicyServiceTest, CachedVerdictUsesOnlyWhatIsClassified) {
    policy->applyImportedPolicy(M::blockAll, true, true);
    inspector->systemPaths = {"/usr/bin/tool"};
    const auto process = makeProcess("/usr/bin/tool");
    const auto flow = makeFlow("a.example", "192.0.2.1");
    // The order of these calls is the test. Before classification, cachedDecision treats the
    // program as not exempt and answers blockedByBlockAll, while decisionFromMemory gives no
    // answer. decision then classifies the program and remembers the result, after which all three
    // agree on allowed with a single inspection. Calling decision first would hide the difference.
    EXPECT_EQ(policy->cachedDecision(flow.get(), process.get()), D::blockedByBlockAll);
    // From memory there is no verdict yet: it would have to classify first.
    const ConnectionPolicyContext https(443);
    EXPECT_EQ(policy->decisionFromMemory(flow.get(), process.get(), https), std::nullopt);
    EXPECT_TRUE(inspector->locationChecks.empty()) << "a cached verdict never classifies";
    EXPECT_EQ(policy->decision(flow.get(), process.get()), D::allowed);
    EXPECT_EQ(policy->cachedDecision(flow.get(), process.get()), D::allowed);
    EXPECT_EQ(policy->decisionFromMemory(flow.get(), process.get(), https), D::allowed);
    EXPECT_EQ(classifier->inspectionCount(), 1u);
    // Where no classification is needed, memory answers at once.
    policy->applyImportedPolicy(M::blockAll, false, true);
    const auto unknown = makeProcess("/opt/other/tool");
    EXPECT_EQ(policy->decisionFromMemory(flow.get(), unknown.get(), https), D::blockedByBlockAll);
    EXPECT_EQ(classifier->inspectionCount(), 1u);
}

// Connections known only by their address waited for their first bytes even when no name could
// change their block, so a blocked server saw every handshake. A block is final without a name
// unless an Allow List rule naming hosts could lift it.
TEST_F(ConnectionPolicyServiceTest, BlockWithoutHostnameOnlyWhereNoNameCouldLiftIt) {
    constexpr const char* kAddress = "203.0.113.7";
    constexpr const char* kPath = "/opt/tool/bin/tool";
    const RuleAppScope scope(kPath, std::nullopt);
    struct Case {
        const char* name;
        M mode;
        std::vector<BlockRule> blocks;
        std::vector<AllowRule> allows;
        bool listed;  // a subscribed blocklist holds the address
        std::optional<D> expected;
    };
    const Case cases[] = {
        {"AddressRule", M::allowAll, {BlockRule(kAddress)}, {}, false, D::blockedByBlockList},
        {"AddressRuleBeatsAllowedNames", M::allowAll, {BlockRule(kAddress)}, {AllowRule("api.example.com")}, false,
         D::blockedByBlockList},
        {"AddressRuleInAskMode", M::askUnknown, {BlockRule(kAddress)}, {AllowRule("*.example.com")}, false,
         D::blockedByBlockList},
        {"NameAllowedForTheAppCouldLiftIt", M::allowAll, {BlockRule(kAddress)},
         {AllowRule("api.example.com", std::nullopt, std::nullopt, scope)}, false, std::nullopt},
        {"BlockAllRuleCouldBeLiftedByAnAllowedName", M::blockAll, {BlockRule(kAddress)}, {AllowRule("api.example.com")},
         false, std::nullopt},
        {"BlockAll", M::blockAll, {}, {}, false, D::blockedByBlockAll},
        {"BlockAllWithOnlyAddressesAllowed", M::blockAll, {}, {AllowRule("198.51.100.9"), AllowRule("2001:db8::1")}, false,
         D::blockedByBlockAll},
        {"BlockAllWithAnAllowedName", M::blockAll, {}, {AllowRule("api.example.com")}, false, std::nullopt},
        {"BlockAllWithAnAllowedPattern", M::blockAll, {}, {AllowRule("*.example.com")}, false, std::nullopt},
        {"ListedAddress", M::allowAll, {}, {}, true, D::blockedBySubscribedBlocklist},
        {"ListedAddressWithAnAllowedName", M::allowAll, {}, {AllowRule("api.example.com")}, true, std::nullopt},
        {"Allowed", M::allowAll, {}, {}, false, std::nullopt},
        {"Asked", M::askUnknown, {}, {}, false, std::nullopt},
    };
    const auto process = makeProcess(kPath);
    const auto flow = makeFlow(std::nullopt, kAddress);
    const ConnectionPolicyContext https(443);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        blockRules->replaceRules(c.blocks, true);
        allowRules->replaceRules(c.allows);
        blocklist->listed.clear();
        if (c.listed) blocklist->listed.insert(kAddress);
        // Both switches are off, so no row depends on classifying the program, and undecided has
        // to stay false throughout.
        policy->applyImportedPolicy(c.mode, false, false);
        EXPECT_EQ(policy->blockDecisionWithoutHostname(*flow, process.get(), https), c.expected);
        bool undecided = false;
        // Passing the flag limits the call to what is already in memory. With nothing to classify,
        // it must give the same answer as the call without it.
        EXPECT_EQ(policy->blockDecisionWithoutHostname(*flow, process.get(), https, &undecided), c.expected);
        EXPECT_FALSE(undecided);
    }
    // From memory, a program still to be classified leaves it open; a classified one decides.
    blockRules->replaceRules({}, true);
    allowRules->replaceRules({});
    blocklist->listed.clear();
    policy->applyImportedPolicy(M::blockAll, true, true);
    bool undecided = false;
    // Here std::nullopt means "not known yet", and only undecided tells it apart from "no final
    // block". The next call, without the flag, may classify: it finds the program not exempt and
    // blocks it. The call after that reaches the same verdict from memory.
    EXPECT_EQ(policy->blockDecisionWithoutHostname(*flow, process.get(), https, &undecided), std::nullopt);
    EXPECT_TRUE(undecided);
    EXPECT_EQ(policy->blockDecisionWithoutHostname(*flow, process.get(), https), D::blockedByBlockAll);
    undecided = false;
    EXPECT_EQ(policy->blockDecisionWithoutHostname(*flow, process.get(), https, &undecided), D::blockedByBlockAll);
    EXPECT_FALSE(undecided);
}

// The same over a package database: a packaged program in a system location.
TEST_F(ConnectionPolicyServiceTest, SystemProgramFromPackagesIsExemptOnceClassified) {
    // The declaration order in this test matters: the service holds a plain pointer to the
    // classifier, which in turn works over the database, so each has to be declared before its
    // user and is destroyed after it.
    cg::testing::FakeDpkg dpkg(dir / "root");
    dpkg.install(cg::testing::fakePackage("coretool", {{"/usr/bin/coretool", "core tool"}}));
    platform::PackageDatabase database(dpkg.root());
    AppleProgramClassifier packages(std::make_shared<PackageAppleProgramInspector>(database));
    ConnectionPolicyService::Dependencies deps;
    deps.settings = settings.get();
    deps.blockRules = blockRules.get();
    deps.allowRules = allowRules.get();
    deps.blocklists = blocklist;
    deps.classifier = &packages;
    // applyImportedPolicy logs a snapshot through this callback. An empty body keeps this
    // service's entry out of the fixture's records.
    deps.logSnapshot = [](const ConnectionPolicyService&, const std::string&) {};
    ConnectionPolicyService service(std::move(deps));
    service.applyImportedPolicy(M::blockAll, true, true);

    const auto tool = makeProcess(dpkg.path("/usr/bin/coretool").string());
    const auto flow = makeFlow("a.example", "192.0.2.1");
    // The cached question has to come first: the program counts as blocked until decision has
    // looked it up among the packages.
    EXPECT_EQ(service.cachedDecision(flow.get(), tool.get()), D::blockedByBlockAll);
    EXPECT_EQ(service.decision(flow.get(), tool.get()), D::allowed);
    EXPECT_EQ(service.cachedDecision(flow.get(), tool.get()), D::allowed);
}

TEST_F(ConnectionPolicyServiceTest, PathsNeedingClassification) {
    const auto p = [this](const std::string& path) { return makeProcess(path); };
    blockRules->replaceRules({BlockRule(std::nullopt, "/usr/bin/blocked")}, true);
    allowRules->replaceRules({AllowRule(std::nullopt, "/usr/bin/allowed"), AllowRule(std::nullopt, std::nullopt, "/opt/Allowed.app")});
    // Classifying this path beforehand puts its result in memory, so it must be missing from the
    // paths still to be done.
    classifier->classifyAppleProgram("/usr/bin/known");
    // Of these eleven entries three paths remain. Those with an allow or block rule are settled
    // without classification, one is already known, and the blank and null entries are skipped.
    // The two executables in Tool.app share one app path, and the second zeta is a duplicate. The
    // result keeps the order of first appearance, zeta before alpha, and is not sorted.
    const std::vector<std::shared_ptr<Process>> processes = {
        p("/usr/bin/zeta"),     p("/usr/bin/allowed"), p("/opt/Allowed.app/Contents/MacOS/a"), p("/usr/bin/blocked"),
        p("/usr/bin/known"),    p("  "),               nullptr,                     p("/opt/Tool.app/Contents/MacOS/one"),
        p("/opt/Tool.app/Contents/MacOS/two"), p("/usr/bin/alpha"), p("/usr/bin/zeta"),
    };

    // Neither Allow All nor a switched-off exemption makes use of a program's class, so the same
    // list yields no work in both cases.
    policy->applyImportedPolicy(M::allowAll, true, true);
    EXPECT_TRUE(policy->appleProgramSigningPathsNeedingClassification(processes).empty());
    policy->applyImportedPolicy(M::blockAll, false, true);
    EXPECT_TRUE(policy->appleProgramSigningPathsNeedingClassification(processes).empty());
    policy->applyImportedPolicy(M::askUnknown, true, true);
    EXPECT_EQ(policy->appleProgramSigningPathsNeedingClassification(processes),
              (std::vector<std::string>{"/usr/bin/zeta", "/opt/Tool.app", "/usr/bin/alpha"}));
}

TEST_F(ConnectionPolicyServiceTest, WarmingClassifiesNewPathsInOrder) {
    // Only blank paths: answered at once, nothing started.
    auto blank = policy->warmAppleProgramSigningCacheIfNeeded({"", "  ", "\n"});
    ASSERT_EQ(blank.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(blank.get());
    EXPECT_EQ(warmingQueue->runAll(), 0u);

    // Four inputs become two: paths are trimmed, the empty one is dropped, and "/usr/bin/b\n" and
    // "/usr/bin/b" count as one. They are inspected with a before b although b was given first.
    auto first = policy->warmAppleProgramSigningCacheIfNeeded({"/usr/bin/b\n", " /usr/bin/a", "/usr/bin/b", ""});
    // The work runs inside this call, so it has to come before get, which would otherwise have no
    // result to return.
    warmingQueue->runAll();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(inspector->locationChecks, (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"}));

    auto again = policy->warmAppleProgramSigningCacheIfNeeded({"/usr/bin/a"});
    warmingQueue->runAll();
    // The result tells whether anything new was classified. This path is already in memory, so it
    // is false and the count stays at 2, for a and b.
    EXPECT_FALSE(again.get());
    EXPECT_EQ(classifier->inspectionCount(), 2u);

    std::stop_source stop;
    auto cancelled = policy->warmAppleProgramSigningCacheIfNeeded({"/usr/bin/c"}, stop.get_token());
    // The stop comes after the work is queued but before it runs. The token must therefore be
    // checked when the work starts, and the future still has to receive a value, false, so that a
    // waiting caller is not left hanging.
    stop.request_stop();
    warmingQueue->runAll();
    EXPECT_FALSE(cancelled.get());
    EXPECT_EQ(classifier->inspectionCount(), 2u);
}

}  // namespace
}  // namespace cg
