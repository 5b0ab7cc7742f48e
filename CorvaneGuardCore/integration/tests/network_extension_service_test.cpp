/*
 * Drives the service with fake extension and filter managers and with a queue and clock that a
 * test moves by hand. Creating a service submits a properties request; its answer sets the status,
 * and entering installed starts a load and then a save of the filter configuration, whose success
 * grants permission. Those answers land on the main queue, so a test must drain it before it
 * checks the result or answers the next stage. The build number in the standard defaults store
 * outlives a service, which lets a test play one launch after another.
 */
#include "integration/network_extension_service.h"

#include <gtest/gtest.h>

#include "fake_system_extensions.h"
#include "foundation/notification_names.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "temp_dir.h"

using namespace cg;
using namespace std::chrono_literals;
using cg::testing::FakeExtensionManager;
using cg::testing::FakeFilterManager;
using Case = NetworkExtensionStatus::Case;

namespace {

// Sets the short version to "1.0", the same as the embedded bundle gets, so records differ in
// build and flags alone unless a test changes the field afterwards. The default identifier is the
// service's own; another one makes a foreign extension that the service must ignore.
ExtensionProperties record(bool enabled, bool awaiting, bool uninstalling, std::string version = "100",
                           std::string identifier = kNetworkExtensionIdentifier) {
    ExtensionProperties p;
    p.bundleIdentifier = std::move(identifier);
    p.bundleVersion = std::move(version);
    p.bundleShortVersion = "1.0";
    p.isEnabled = enabled;
    p.isAwaitingUserApproval = awaiting;
    p.isUninstalling = uninstalling;
    return p;
}

// Only the build varies. It is the value that the reinstall decision compares with the active and
// the stored build.
void writeEmbeddedBundle(const std::filesystem::path& bundle, const std::string& build) {
    cg::testing::writeFile(bundle / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleVersion</key><string>" + build +
                           "</string><key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>\n");
}

// Members are destroyed in reverse order of declaration, so the fixture lets go of the service
// before the fakes, the observer token, the centre, the queue and the directory. They are also
// initialised before the constructor body runs, so the log capture already exists when the body
// starts.
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() {
        platform::DefaultsStore::standard()->set("verboseRuntimeLogging", true);
        // The standard store is shared within the process; a build number left by an earlier test
        // would change the reinstall decision of this one.
        platform::DefaultsStore::standard()->remove("lastInstalledNetworkExtensionBuildNumber");
        clock = std::make_shared<platform::ManualClock>();
        // The queue takes its time from the clock, so the delayed reinstall check can come due
        // without a real wait.
        queue = std::make_shared<platform::ManualQueue>("main", clock);
        center = NotificationCenter::create();
        // Registered before a service exists, so the post made during creation is counted too. The
        // any_cast throws if the object is not a raw service pointer, so the handler also pins the
        // type that the notification carries.
        token = center->addObserver(notifications::NEStatusChangedNotification, [this](const Notification& n) {
            ++statusPosts;
            lastObject = std::any_cast<NetworkExtensionService*>(n.object);
        });
        writeEmbeddedBundle(bundle(), "100");
    }

    std::filesystem::path bundle() const { return dir / "com.corvane.CorvaneGuard.NetworkExtension.systemextension"; }

    // May be called repeatedly: the new service is created first and then takes the old one's
    // place, while the fakes, the queue, the centre and the counters carry on. A test that loops
    // must clear what it counts or compare with earlier values.
    void makeService(bool preview = false) {
        NetworkExtensionService::Environment env;
        env.extensionManager = extensions;
        env.filterManager = filter;
        env.mainQueue = queue;
        // Reads the fixture's flag at each call, so a test can stop the host by changing
        // hostRunning without making a new service.
        env.isExtensionProcessRunning = [this] { return hostRunning; };
        env.embeddedExtensionBundlePath = bundle();
        env.notificationCenter = center;
        env.isDesignTimePreview = preview;
        service = NetworkExtensionService::create(env);
        // Added after creation, so the status change made during creation reaches statusPosts
        // before this observer exists. Compare the two counters by how much they grow, not by
        // their totals.
        observerID = service->addObserver([this] { ++observed; });
    }

    // Answers the last request with properties, on the main queue as the platform does.
    void answerProperties(std::vector<ExtensionProperties> records) {
        // Takes the last submission of whatever kind, so no activation or deactivation may have
        // followed the refresh that is being answered. The assertion guards this, but a failure
        // leaves only this helper and the calling test goes on.
        auto submitted = extensions->last();
        ASSERT_EQ(submitted.request->kind(), ExtensionRequestKind::properties);
        submitted.queue->async([submitted, records] {
            // The delegate is held weakly, so an answer meant for a service that is gone is
            // dropped.
            if (auto d = submitted.delegate.lock()) d->requestFoundProperties(submitted.request, records);
        });
        queue->runAll();
    }

    // Brings the service to installed with permission granted.
    void install(std::string version = "100") {
        // Each stage begins once the previous answer has run on the main queue: the installed
        // status asks for the load, the load's answer asks for the save, and the save's answer
        // grants permission. Without the runAll after answerLoad there would be no pending save to
        // answer. An empty version still leads to installed, but with no known build number.
        answerProperties({record(true, false, false, std::move(version))});
        filter->answerLoad();
        queue->runAll();
        filter->answerSave();
        queue->runAll();
    }

    cg::testing::TempDir dir;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::ManualQueue> queue;
    std::shared_ptr<NotificationCenter> center;
    ObserverToken token;
    std::shared_ptr<FakeExtensionManager> extensions = std::make_shared<FakeExtensionManager>();
    std::shared_ptr<FakeFilterManager> filter = std::make_shared<FakeFilterManager>();
    std::shared_ptr<NetworkExtensionService> service;
    std::uint64_t observerID = 0;
    bool hostRunning = true;
    int statusPosts = 0;
    NetworkExtensionService* lastObject = nullptr;
    int observed = 0;
    platform::ScopedLogCapture logs;
};

}  // namespace

TEST_F(ServiceTest, StartUpObservesRefreshesAndChecksForAReinstallLater) {
    makeService();
    // Creation alone gets this far: the service starts observing and refreshes, and the refresh
    // sets the checking status before its request is answered.
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::isCheckingStatus());
    EXPECT_EQ(statusPosts, 1);
    EXPECT_EQ(lastObject, service.get());
    EXPECT_EQ(extensions->count(ExtensionRequestKind::properties), 1u);
    EXPECT_EQ(extensions->observers.size(), 1u);
    EXPECT_TRUE(logs.contains("Successfully started observing system extension changes."));
    EXPECT_TRUE(logs.contains("🐞 Filter service: refreshStatus"));
    EXPECT_EQ(extensions->last().request->identifier(), "com.corvane.CorvaneGuard.NetworkExtension");

    // No properties within 3 s: the reinstall check finds no installed host and does nothing.
    queue->advance(3s);
    EXPECT_EQ(extensions->count(ExtensionRequestKind::activation), 0u);
    // The build line reports the compared builds, so its absence shows that the check stopped
    // before comparing them.
    EXPECT_FALSE(logs.contains("Filter service build:"));
}

TEST_F(ServiceTest, APreviewRunIsNotInstalledAndAsksNothing) {
    makeService(true);
    // With nothing submitted, no answer could ever replace a checking status, so a preview has to
    // begin with a settled one.
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::notInstalled());
    EXPECT_TRUE(extensions->submitted.empty());
    EXPECT_TRUE(extensions->observers.empty());
}

TEST_F(ServiceTest, AFailingObserverRegistrationIsLogged) {
    // Must be set before makeService, because the registration happens during creation.
    extensions->observerError = PlatformError{"x", "no bus"};
    makeService();
    EXPECT_TRUE(logs.contains("❌ Failed to start observing system extension changes: no bus"));
}

TEST_F(ServiceTest, PropertiesDecideTheStatus) {
    struct Row {
        const char* name;
        std::vector<ExtensionProperties> records;
        NetworkExtensionStatus status;
        std::optional<std::string> build;
    };
    // A build is reported only with the installed status: the awaiting and uninstalling rows carry
    // "100" in their records and still expect none. With two records the uninstalling ones are
    // passed over, so "6" uninstalling beside "7" enabled gives installed with "7". Two
    // uninstalling records give notInstalled, whereas a single one gives uninstalling.
    const std::vector<Row> rows = {
        {"none", {}, NetworkExtensionStatus::notInstalled(), std::nullopt},
        {"other identifier", {record(true, false, false, "1", "com.example.other")}, NetworkExtensionStatus::notInstalled(), std::nullopt},
        {"enabled", {record(true, false, false, "100")}, NetworkExtensionStatus::installed(), "100"},
        {"awaiting approval", {record(true, true, false)}, NetworkExtensionStatus::needsUserApproval(), std::nullopt},
        {"uninstalling", {record(true, false, true)}, NetworkExtensionStatus::uninstalling(), std::nullopt},
        {"neither enabled nor awaiting", {record(false, false, false)}, NetworkExtensionStatus::needsUserApproval(), std::nullopt},
        {"uninstalling and enabled", {record(false, false, true, "6"), record(true, false, false, "7")}, NetworkExtensionStatus::installed(), "7"},
        {"both uninstalling", {record(true, false, true), record(true, false, true)}, NetworkExtensionStatus::notInstalled(), std::nullopt},
        {"enabled without a readable build", {record(true, false, false, "")}, NetworkExtensionStatus::installed(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The log capture outlives each row's service. Without the clearing, a line from an
        // earlier row would still be found by the checks that expect none.
        logs.sink().clear();
        extensions->submitted.clear();
        makeService();
        answerProperties(row.records);
        EXPECT_EQ(service->networkExtensionStatus(), row.status);
        EXPECT_EQ(service->activeExtensionBuildNumber(), row.build);
        bool kept = false;
        // One record with the service's identifier is enough for the found line, so the empty row
        // and the foreign row expect none. The line about multiple properties depends on the
        // number of records instead.
        for (const auto& r : row.records) kept |= r.bundleIdentifier == kNetworkExtensionIdentifier;
        EXPECT_EQ(logs.contains("Found properties for extension: "), kept);
        EXPECT_EQ(logs.contains("Found multiple properties for extension: "), row.records.size() > 1);
    }
}

TEST_F(ServiceTest, RequestOutcomes) {
    makeService();
    // Calling the delegate directly delivers each outcome at once, without the queue, so the
    // status can be checked straight after the call.
    auto delegate = extensions->delegate();
    auto request = extensions->last().request;

    // A request that completes only after a reboot counts as a failure, and the name of the result
    // becomes part of the error text.
    delegate->requestDidFinish(request, ExtensionRequestResult::willCompleteAfterReboot);
    EXPECT_EQ(service->networkExtensionStatus(),
              NetworkExtensionStatus::error("Filter service request failed with result: willCompleteAfterReboot"));
    EXPECT_TRUE(logs.contains("❌ Filter service request failed with result: willCompleteAfterReboot"));

    delegate->requestDidFail(request, PlatformError{"e", "Access denied"});
    EXPECT_EQ(service->networkExtensionStatus().displayName(), "Error: Filter service request failed: Access denied");

    auto before = extensions->submitted.size();
    delegate->requestDidFinish(std::make_shared<ExtensionRequest>(ExtensionRequestKind::activation, "com.example.other"),
                               ExtensionRequestResult::completed);
    EXPECT_EQ(extensions->submitted.size(), before) << "a completed request for another identifier changes nothing";
    delegate->requestDidFinish(request, ExtensionRequestResult::completed);
    // One request comes from creation and one from the completed request. Completion does not say
    // what state the extension is in, so the service asks for its properties again.
    EXPECT_EQ(extensions->count(ExtensionRequestKind::properties), 2u);
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::isCheckingStatus());

    delegate->requestNeedsUserApproval(request);
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::needsUserApproval());

    service->uninstallNetworkExtension();
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::uninstalling());
    EXPECT_EQ(extensions->last().request->kind(), ExtensionRequestKind::deactivation);
    // While the activation is under way the status is isCheckingStatus, not installing.
    service->installNetworkExtension();
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::isCheckingStatus());
    EXPECT_EQ(extensions->last().request->kind(), ExtensionRequestKind::activation);
}

TEST_F(ServiceTest, ReplacementIsCancelledOnlyForTheSameVersionThatRuns) {
    makeService();
    auto delegate = extensions->delegate();
    struct Row {
        std::string existingBuild, existingShort, newBuild, newShort;
        bool running;
        ReplacementAction action;
    };
    // Only the first row cancels: both versions are equal and the host runs. The second row
    // differs from it in the stopped host alone and the fourth in the short version alone, so each
    // shows that its condition is needed.
    const std::vector<Row> rows = {
        {"100", "1.0", "100", "1.0", true, ReplacementAction::cancel},
        {"100", "1.0", "100", "1.0", false, ReplacementAction::replace},
        {"100", "1.0", "99", "1.0", true, ReplacementAction::replace},  // text, not order
        {"100", "1.0", "100", "1.1", true, ReplacementAction::replace},
    };
    for (const auto& row : rows) {
        hostRunning = row.running;
        auto request = std::make_shared<ExtensionRequest>(ExtensionRequestKind::activation, kNetworkExtensionIdentifier);
        auto existing = record(true, false, false, row.existingBuild);
        existing.bundleShortVersion = row.existingShort;
        auto replacement = record(true, false, false, row.newBuild);
        replacement.bundleShortVersion = row.newShort;
        EXPECT_EQ(delegate->actionForReplacingExtension(request, existing, replacement), row.action);
    }
    EXPECT_TRUE(logs.contains("ℹ️ Keeping the running filter service 1.0 (100): the replacement has the same version"));
    EXPECT_TRUE(logs.contains("✅ actionForReplacingExtension = .replace"));

    // The failure that follows a cancelled replacement is no error: the status is refreshed.
    hostRunning = true;
    auto request = std::make_shared<ExtensionRequest>(ExtensionRequestKind::activation, kNetworkExtensionIdentifier);
    // Called for its effect on the service: equal versions and a running host make the answer
    // cancel, after which a failure of this same request is expected.
    delegate->actionForReplacingExtension(request, record(true, false, false), record(true, false, false));
    // Earlier refreshes are in this count, so the check below looks for growth by one and not for
    // a fixed total.
    auto refreshes = extensions->count(ExtensionRequestKind::properties);
    delegate->requestDidFail(request, PlatformError{"c", "The running filter service was kept."});
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::isCheckingStatus());
    EXPECT_EQ(extensions->count(ExtensionRequestKind::properties), refreshes + 1);
    EXPECT_TRUE(logs.contains("Filter service replacement cancelled as intended: The running filter service was kept."));
    // Only once: a second failure of the same request is an error.
    delegate->requestDidFail(request, PlatformError{"c", "again"});
    EXPECT_EQ(service->networkExtensionStatus().kind(), Case::error);
}

TEST_F(ServiceTest, EnteringInstalledEnablesTheFilterAndGrantsPermission) {
    makeService();
    answerProperties({record(true, false, false)});
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::installed());
    // Being ready takes both the installed status and the permission, and the permission comes
    // only with a successful save.
    EXPECT_FALSE(service->isExtensionReady());
    filter->answerLoad();
    EXPECT_TRUE(filter->pendingSaves.empty()) << "the load's answer waits for the main queue";
    queue->runAll();
    // The fake records a configuration when the save is requested, so it can be inspected before
    // the save is answered.
    ASSERT_EQ(filter->saved.size(), 1u);
    FilterConfiguration expected;
    expected.isEnabled = true;
    expected.providerConfiguration = FilterProviderConfiguration{true, false};
    expected.localizedDescription = "Brenvik filter service";
    expected.disableEncryptedDNSSettings = true;
    EXPECT_EQ(filter->saved.front(), expected);
    filter->answerSave();
    EXPECT_FALSE(service->isPermissionGranted()) << "the save's answer waits for the main queue";
    queue->runAll();
    EXPECT_TRUE(service->isPermissionGranted());
    EXPECT_TRUE(service->isExtensionReady());
    EXPECT_TRUE(logs.contains("✅ Successfully saved the filter configuration"));

    // The same status again notifies nobody and sets nothing up.
    int posts = statusPosts, seen = observed;
    // No newer extension request exists, so this answers the start-up request a second time.
    // Installed becomes notInstalled, the first post; the first refresh sets isCheckingStatus, the
    // second post; the second refresh finds that status already set and posts nothing.
    answerProperties({});  // notInstalled
    service->refreshStatus();
    service->refreshStatus();
    EXPECT_EQ(statusPosts, posts + 2);  // notInstalled, isCheckingStatus
    EXPECT_EQ(observed, seen + 2);
}

TEST_F(ServiceTest, FilterFailuresAreLoggedAndKeepThePermission) {
    makeService();
    answerProperties({record(true, false, false)});
    // A failed load ends the sequence, so no save may be requested after it.
    filter->answerLoad(PlatformError{"e", "no host"});
    queue->runAll();
    EXPECT_TRUE(logs.contains("❌ Failed to load the filter configuration: no host"));
    EXPECT_TRUE(filter->saved.empty());

    // The status is installed already, so no change of status would set up the filter again; the
    // next attempt has to be started by hand.
    service->startFilterManager();
    filter->answerLoad();
    queue->runAll();
    filter->answerSave(PlatformError{"e", "not authorised"});
    queue->runAll();
    EXPECT_TRUE(logs.contains("❌ Failed to save the filter configuration: not authorised"));
    EXPECT_FALSE(service->isPermissionGranted());

    service->startFilterManager();
    filter->answerLoad();
    queue->runAll();
    filter->answerSave();
    queue->runAll();
    ASSERT_TRUE(service->isPermissionGranted());

    // Switching off: a failed save leaves the filter on, so the flag stays true.
    service->stopFilterManager();
    filter->answerLoad();
    queue->runAll();
    // Switching off goes through the same load and save as switching on; the saved configuration
    // differs in isEnabled and keeps its provider configuration.
    EXPECT_FALSE(filter->saved.back().isEnabled);
    // The outer parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(filter->saved.back().providerConfiguration, (FilterProviderConfiguration{true, false}));
    filter->answerSave(PlatformError{"e", "not authorised"});
    queue->runAll();
    EXPECT_TRUE(service->isPermissionGranted());

    service->stopFilterManager();
    filter->answerLoad();
    queue->runAll();
    filter->answerSave();
    queue->runAll();
    EXPECT_FALSE(service->isPermissionGranted());
    EXPECT_FALSE(service->isExtensionReady());
    // Switching the filter off does not touch the extension: it stays installed and loses only the
    // permission, and with it readiness.
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::installed());
}

TEST_F(ServiceTest, WorkspaceChangesRefreshTheStatus) {
    makeService();
    answerProperties({});
    // The fake holds its observers weakly; the locked pointer keeps this one alive for the calls
    // below.
    auto observer = extensions->observers.front().lock();
    ASSERT_TRUE(observer);
    observer->systemExtensionWillBecomeEnabled("unit (ActiveState: active)");
    EXPECT_TRUE(logs.contains("System extension will become enabled: unit (ActiveState: active)"));
    observer->systemExtensionWillBecomeDisabled("d");
    observer->systemExtensionWillBecomeInactive("i");
    EXPECT_TRUE(logs.contains("System extension will become inactive: i"));
    // One request from creation and one for each of the three events make 4. No answer arrives
    // between the events, so a status that is already checking must not hold back a new request.
    EXPECT_EQ(extensions->count(ExtensionRequestKind::properties), 4u);
    service->stopObservingExtensionChanges();
    EXPECT_EQ(extensions->removals, 1);
}

TEST_F(ServiceTest, ReinstallDecisionTable) {
    struct Row {
        std::optional<std::string> active, stored;
        bool reinstall;
        std::optional<std::string> storedAfter;
    };
    // The embedded build is "100" throughout. A known active build decides alone: "100" means no
    // reinstall and "99" means one, whatever is stored. With no active build the stored one takes
    // its place, so "100" means no reinstall, while "42" or nothing means one. Afterwards "100" is
    // stored if it was active or if nothing was stored; otherwise "42" stays.
    const std::vector<Row> rows = {
        {"100", std::nullopt, false, "100"},  {"100", "42", false, "100"},
        {"99", std::nullopt, true, "100"},    {"99", "42", true, "42"},
        {std::nullopt, std::nullopt, true, "100"}, {std::nullopt, "100", false, "100"},
        {std::nullopt, "42", true, "42"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.active.value_or("none") + "/" + row.stored.value_or("none"));
        auto& defaults = *platform::DefaultsStore::standard();
        if (row.stored) {
            defaults.set("lastInstalledNetworkExtensionBuildNumber", *row.stored);
        } else {
            defaults.remove("lastInstalledNetworkExtensionBuildNumber");
        }
        makeService();
        install(row.active.value_or(""));
        ASSERT_EQ(service->activeExtensionBuildNumber(), row.active);
        // Ask once per row, because the decision also writes to the store: with neither build
        // known, the first call returns true and stores "100", and a second call would find that
        // value and return false. The clock is not advanced, so the delayed check cannot ask
        // first.
        EXPECT_EQ(service->shouldReinstallExtension(), row.reinstall);
        auto stored = defaults.value("lastInstalledNetworkExtensionBuildNumber");
        EXPECT_EQ(stored ? std::optional<std::string>(stored->get<std::string>()) : std::nullopt, row.storedAfter);
        // The log is not cleared between rows, but each row has its own pair of active and stored
        // builds, so a line from an earlier row cannot match.
        EXPECT_TRUE(logs.contains("Filter service build: embedded 100, active " + row.active.value_or("unknown") +
                                  ", stored " + row.stored.value_or("none") + ", reinstall " +
                                  (row.reinstall ? "true" : "false")));
    }
}

TEST_F(ServiceTest, ReinstallNeedsAnInstalledRunningHostAndAnEmbeddedBuild) {
    makeService();
    EXPECT_FALSE(service->shouldReinstallExtension()) << "not installed";
    // An active "99" with nothing stored would otherwise call for a reinstall, so each false below
    // comes from the one condition that is missing.
    install("99");
    hostRunning = false;
    EXPECT_FALSE(service->shouldReinstallExtension());
    // With the host stopped no decision is reached, and so no build may be recorded either.
    EXPECT_FALSE(platform::DefaultsStore::standard()->value("lastInstalledNetworkExtensionBuildNumber"));
    hostRunning = true;
    std::filesystem::remove_all(bundle());
    EXPECT_FALSE(service->shouldReinstallExtension());
    EXPECT_TRUE(logs.contains("Filter service not found at: " + bundle().string()));
    EXPECT_TRUE(logs.contains("Could not get current filter service build number"));
    // The file exists again but cannot be decoded, which takes a different path from a missing
    // bundle and has its own message.
    cg::testing::writeFile(bundle() / "Contents/Info.plist", "not a property list");
    EXPECT_FALSE(service->shouldReinstallExtension());
    EXPECT_TRUE(logs.contains("Could not read build number from extension bundle at: " + bundle().string()));
}

TEST_F(ServiceTest, TheDelayedCheckReinstallsANewerEmbeddedBuild) {
    makeService();
    install("99");
    // The answers came in before the clock moved, so the check finds an installed and running
    // host, compares embedded "100" with active "99" and starts the same activation as
    // installNetworkExtension.
    queue->advance(3s);
    EXPECT_TRUE(logs.contains("✅ Reinstalling filter service for new version"));
    EXPECT_EQ(extensions->last().request->kind(), ExtensionRequestKind::activation);
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::isCheckingStatus());
    EXPECT_EQ(platform::DefaultsStore::standard()->value("lastInstalledNetworkExtensionBuildNumber"), "100");

    // Next launch: the system reports the new build; nothing is reinstalled and the stored value stays.
    extensions->submitted.clear();
    // The defaults store carries over, so the new service meets the "100" that the first check
    // stored. Earlier submissions were cleared above, so the count below leaves out the first
    // launch's activation.
    makeService();
    install("100");
    queue->advance(3s);
    EXPECT_EQ(extensions->count(ExtensionRequestKind::activation), 0u);
    EXPECT_EQ(platform::DefaultsStore::standard()->value("lastInstalledNetworkExtensionBuildNumber"), "100");
}
