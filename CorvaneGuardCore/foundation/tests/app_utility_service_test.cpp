/*
 * Runs the service against a temporary home folder, an in-memory bus, a hand-driven main queue and
 * a preferences map, and judges it by what it leaves behind: files, log lines and recorded events.
 * The fake host and the bus observers append to one shared list, so bus posts and host calls can
 * be compared in a single order. Uninstall tests first start the removal, then settle it by
 * posting a filter host status or by advancing the queue's time. The launch, quit and location
 * tests check their results right after the call.
 */
#include "foundation/app_utility_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "foundation/app_config.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/notification_names.h"
#include "platform/bundles.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "temp_dir.h"

namespace cg {
namespace {

namespace fs = std::filesystem;
namespace n = notifications;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // The old value is saved on the first call for a name only, so setting the same name twice
    // still restores what was there before the test.
    void set(const char* name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // An empty optional means the variable was not set at all, which is not the same as
            // set to an empty string; the destructor then unsets it.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class FakeHost : public AppLifecycleHost {
public:
    // Holds the list by reference, so the list must outlive the host.
    explicit FakeHost(std::vector<std::string>& events) : events_(events) {}
    void terminate() override {
        events_.push_back("terminate");
        // Sampled during the call, because the service has to raise its flag before it asks the
        // host to terminate. A check made afterwards could not tell the order.
        terminateSawFlag = service && service->shouldTerminateNow();
    }
    void closeDatabase() override { events_.push_back("closeDatabase"); }
    void uninstallNetworkExtension() override { events_.push_back("uninstallNetworkExtension"); }
    FilterHostRemovalStatus networkExtensionStatus() override { return status; }

    FilterHostRemovalStatus status;
    // Filled in once the service exists: the service needs the host to be built, so the host
    // cannot get this pointer in its constructor.
    AppUtilityService* service = nullptr;
    bool terminateSawFlag = false;

private:
    std::vector<std::string>& events_;
};

class AppUtilityServiceTest : public ::testing::Test {
protected:
    // The environment is redirected first, so paths derived from these variables from here on fall
    // inside root_ and not in the real home folder.
    AppUtilityServiceTest() {
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "home/.config").string());
        env_.set("XDG_CACHE_HOME", (root_ / "home/.cache").string());
        fs::create_directories(root_ / "home");
        // The standard store and the main bundle identifier are shared by the whole process, so
        // both old values are kept for the destructor to put back.
        previousDefaults_ = platform::DefaultsStore::standard();
        platform::DefaultsStore::setStandard(std::make_shared<platform::DefaultsStore>(
            platform::DefaultsStore::defaultPathFor("com.corvane.CorvaneGuard")));

        previousBundle_ = platform::mainBundleIdentifier();
        platform::setMainBundleIdentifier("com.corvane.CorvaneGuard");

        host_ = std::make_shared<FakeHost>(events_);
        // A second connection on the same hub, with uid 0, hears the app's posts as the filter
        // host would. The "post:" prefix set below tells them apart from direct host calls in
        // events_.
        filterHostBus_ = hub_->connect(0, 1, true);
        for (auto name : {n::NECloseDatabaseConnectionNotification, n::NEDeleteSystemFilesNotification}) {
            filterHostSubs_.push_back(filterHostBus_->observe(
                name, [this](std::string_view got, const nlohmann::json&, const platform::BusSender&) {
                    events_.push_back("post:" + std::string(got));
                }));
        }
        AppUtilityService::Dependencies deps;
        deps.host = host_;
        deps.distributed = std::make_shared<DistributedNotificationCenter>(
            hub_->connect(::geteuid(), 2), DistributedNotificationCenter::Options{ProcessRole::app, {}});
        deps.local = local_;
        // Work queued here waits until a test calls runAll() or advance(), so the 60-second limit
        // can be tested without real waiting.
        deps.mainQueue = main_;
        deps.setLaunchAtLoginPreference = [this](bool on) { prefs_["launchAtLogin"] = on; };
        // Empties the whole map, which is how expectDataGone() can tell from one missing key that
        // the preferences were cleared.
        deps.clearAllPreferences = [this] { prefs_.clear(); };
        service_ = std::make_unique<AppUtilityService>(deps);
        host_->service = service_.get();
    }
    ~AppUtilityServiceTest() override {
        platform::DefaultsStore::setStandard(previousDefaults_);
        platform::setMainBundleIdentifier(previousBundle_);
    }

    fs::path home() const { return root_ / "home"; }
    // The status is stored before the post because the notification carries no data: the service
    // has to ask the host for it. Running the queue afterwards means the reaction is complete when
    // this returns.
    void statusChanged(FilterHostRemovalStatus::Kind kind, std::string message = {}) {
        host_->status = {kind, std::move(message)};
        local_->post(n::NEStatusChangedNotification);
        main_->runAll();
    }
    // Counts the calls, so that a second termination shows up as 2 where a flag would hide it.
    int terminations() const { return static_cast<int>(std::count(events_.begin(), events_.end(), "terminate")); }

    // The order of these members matters. They are destroyed in reverse, so service_ goes before
    // the queue, the notification center, the host and the lists it reaches, while env_ restores
    // the variables late and root_ goes last.
    TempDir root_;
    ScopedEnv env_;
    std::shared_ptr<platform::DefaultsStore> previousDefaults_;
    std::string previousBundle_;
    std::shared_ptr<platform::InMemoryBus> hub_ = platform::InMemoryBus::create();
    std::vector<std::string> events_;
    std::map<std::string, bool> prefs_;
    std::shared_ptr<FakeHost> host_;
    std::shared_ptr<platform::DistributedBus> filterHostBus_;
    std::vector<platform::BusSubscription> filterHostSubs_;
    std::shared_ptr<NotificationCenter> local_ = NotificationCenter::create();
    std::shared_ptr<platform::ManualQueue> main_ = std::make_shared<platform::ManualQueue>();
    std::unique_ptr<AppUtilityService> service_;
    platform::ScopedLogCapture capture_;
};

TEST_F(AppUtilityServiceTest, LaunchAtLoginIsAnAutostartEntry) {
    const fs::path entry = home() / ".config/autostart/com.corvane.CorvaneGuard.desktop";
    EXPECT_EQ(AppUtilityService::autostartEntryPath(), entry);
    EXPECT_FALSE(service_->isLaunchAtLoginEnabled());

    service_->configureLaunchAtLogin(true);
    EXPECT_TRUE(service_->isLaunchAtLoginEnabled());
    EXPECT_TRUE(prefs_["launchAtLogin"]);
    // The newlines around the text make it match a whole line; the one in front also keeps the
    // TryExec line from passing for Exec.
    EXPECT_NE(readFile(entry).find("\nExec=brenvik --launched-at-login\n"), std::string::npos);
    // Skipped by the desktop once the app is removed.
    EXPECT_NE(readFile(entry).find("\nTryExec=brenvik\n"), std::string::npos);
    service_->configureLaunchAtLogin(true);  // again: re-registered, still one entry
    EXPECT_TRUE(service_->isLaunchAtLoginEnabled());

    // The desktop's own switch turns the entry off.
    writeFile(entry, readFile(entry) + "Hidden=true\n");
    // The file still exists here, so its presence alone does not decide the answer.
    EXPECT_FALSE(service_->isLaunchAtLoginEnabled());

    service_->configureLaunchAtLogin(false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(prefs_["launchAtLogin"]);

    // A failure is logged, and the preference still follows the request.
    fs::remove_all(home() / ".config/autostart");
    // A plain file where the folder belongs makes writing the entry fail even for root, which a
    // permission change would not.
    writeFile(home() / ".config/autostart", "not a folder");
    service_->configureLaunchAtLogin(true);
    EXPECT_TRUE(capture_.contains("Failed to enable launch at login"));
    EXPECT_TRUE(prefs_["launchAtLogin"]);
    EXPECT_FALSE(service_->isLaunchAtLoginEnabled());
}

// With no preference callback given, the setting must land in AppConfig. The bus, local center and
// queue are left out too, so this path has to work without them.
TEST_F(AppUtilityServiceTest, PreferenceDefaultsToAppConfig) {
    AppUtilityService::Dependencies deps;
    deps.host = host_;
    AppUtilityService plain(deps);
    plain.configureLaunchAtLogin(true);
    EXPECT_TRUE(AppConfig::shared().launchAtLogin());
    plain.configureLaunchAtLogin(false);
    EXPECT_FALSE(AppConfig::shared().launchAtLogin());
}

TEST_F(AppUtilityServiceTest, LaunchContextAndQuit) {
    service_->captureLaunchContext({"brenvik", "--launched-at-login"});
    EXPECT_TRUE(service_->wasLaunchedAtLogin());
    // The second capture replaces the first, so an earlier login launch must not linger.
    service_->captureLaunchContext({"brenvik", "--automation-launch"});
    EXPECT_FALSE(service_->wasLaunchedAtLogin());

    service_->quitAppImmediately();
    EXPECT_EQ(terminations(), 1);
    EXPECT_TRUE(host_->terminateSawFlag);
}

TEST(DockIconBehaviorTest, RulesCombineAsTabled) {
    struct Case {
        bool a, b;
        bool suppress, requireStatusItem;
    };
    // a: hideDockIcon / showStatusInMenuBar; b: wasLaunchedAtLogin / hideDockIcon.
    const Case cases[] = {{false, false, false, false}, {false, true, false, true}, {true, false, false, true},
                          {true, true, true, true}};
    // Over the four rows the first rule holds only when both inputs do, the second when at least
    // one does. Row two, for example: a visible Dock icon at login suppresses nothing, but a
    // hidden Dock icon with no status item requires one.
    for (const auto& c : cases) {
        EXPECT_EQ(DockIconBehavior::shouldSuppressStartupWindows(c.a, c.b), c.suppress);
        EXPECT_EQ(DockIconBehavior::shouldRequireStatusItem(c.a, c.b), c.requireStatusItem);
    }
    EXPECT_EQ(DockIconBehavior::activationMode(false), DockActivationMode::regular);
    EXPECT_EQ(DockIconBehavior::activationMode(true), DockActivationMode::accessory);
}

TEST(InstalledLocationTest, UsrAndOptCount) {
    TempDir dir;
    fs::create_directory_symlink("/usr/bin", dir / "linked");
    struct Case {
        fs::path path;
        bool inside;
    };
    // A plain prefix test would get two rows wrong: /usr/../home/someone starts with /usr but
    // leads out of it, and /usrlocal merely shares its first letters.
    const Case cases[] = {
        {"/usr/bin/brenvik", true},
        {"/opt/brenvik/bin/brenvik", true},
        {"/usr/local/bin/brenvik", true},
        {"/home/someone/bin/brenvik", false},
        {"/usr/../home/someone/brenvik", false},
        {"/usrlocal/brenvik", false},
        {dir / "linked/brenvik", true},  // a link that resolves into /usr
    };
    for (const auto& c : cases) EXPECT_EQ(AppUtilityService::isInstalledInsideApplicationsFolder(c.path), c.inside) << c.path;
}

class UninstallTest : public AppUtilityServiceTest {
protected:
    UninstallTest() {
        writeFile(home() / ".local/share/com.corvane.CorvaneGuard/appsettings", "x");
        writeFile(outside_ / "keep.txt", "mine");
        // The link leads to a separate temp folder, so a recursive delete that followed it would
        // destroy keep.txt.
        fs::create_directory_symlink(outside_.path(), home() / ".local/share/com.corvane.CorvaneGuard/link");
        writeFile(home() / ".cache/com.corvane.CorvaneGuard/blob", "x");
        prefs_["hideDockIcon"] = true;
        service_->configureLaunchAtLogin(true);
        // Clears what the setup recorded, so tests can compare the event list exactly and search
        // the log for uninstall messages alone.
        events_.clear();
        capture_.sink().clear();
    }
    void expectDataGone() {
        EXPECT_FALSE(fs::exists(home() / ".local/share/com.corvane.CorvaneGuard"));
        EXPECT_FALSE(fs::exists(home() / ".cache/com.corvane.CorvaneGuard"));
        EXPECT_FALSE(fs::exists(AppUtilityService::autostartEntryPath()));
        EXPECT_FALSE(prefs_.count("hideDockIcon"));
        // A link inside the data folder is removed, never followed.
        EXPECT_EQ(readFile(outside_ / "keep.txt"), "mine");
    }
    // Leaves out the autostart entry, which goes at the start of an uninstall, before the filter
    // host's fate is known.
    void expectDataKept() {
        EXPECT_TRUE(fs::exists(home() / ".local/share/com.corvane.CorvaneGuard/appsettings"));
        EXPECT_TRUE(fs::exists(home() / ".cache/com.corvane.CorvaneGuard/blob"));
        EXPECT_TRUE(prefs_.count("hideDockIcon"));
    }
    TempDir outside_;
};

TEST_F(UninstallTest, EndsWhenTheFilterHostIsGoneWithoutBlocking) {
    service_->uninstallApp();
    // Nothing waited: the app is still running and the main queue is free.
    EXPECT_EQ(terminations(), 0);
    // The queue has not been run yet, so these four happen inside uninstallApp() itself. The
    // comparison is exact: an extra, repeated or reordered call fails it.
    EXPECT_EQ(events_, (std::vector<std::string>{"post:NECloseDatabaseConnectionNotification", "closeDatabase",
                                                 "post:NEDeleteSystemFilesNotification", "uninstallNetworkExtension"}));
    EXPECT_FALSE(fs::exists(AppUtilityService::autostartEntryPath()));
    // The rules stay while the filter may still use them.
    expectDataKept();

    // Pending is not a final answer, so the uninstall keeps waiting.
    statusChanged(FilterHostRemovalStatus::Kind::pending);
    EXPECT_EQ(terminations(), 0);
    statusChanged(FilterHostRemovalStatus::Kind::notInstalled);
    expectDataGone();
    EXPECT_EQ(terminations(), 1);
    EXPECT_TRUE(host_->terminateSawFlag);
    // Neither a later status nor the timer ends it a second time.
    statusChanged(FilterHostRemovalStatus::Kind::notInstalled);
    // Goes past the 60-second limit, so a timer still able to end the app would do so here.
    main_->advance(std::chrono::seconds(61));
    EXPECT_EQ(terminations(), 1);
}

// Mends: a failed removal of the filter host was only logged, after the user's rules and data
// were already deleted, and nothing told the user.
TEST_F(UninstallTest, EachStepIsReportedAndTheDataStaysWhenTheFilterHostRemains) {
    using Outcome = UninstallStep::Outcome;
    struct Case {
        const char* name;
        std::function<void()> settle;
        Outcome removal;
        std::string reason;
    };
    const Case cases[] = {
        {"removed", [this] { statusChanged(FilterHostRemovalStatus::Kind::notInstalled); }, Outcome::done, ""},
        {"refused", [this] { statusChanged(FilterHostRemovalStatus::Kind::error, "unit is masked"); },
         Outcome::failed, "unit is masked"},
        {"no answer", [this] { main_->advance(std::chrono::seconds(60)); }, Outcome::failed,
         "no answer from the filter service within 60 seconds"},
    };
    // The cases run in turn on one service, and the first deletes the data, so each round plants
    // it again. This also shows that a new uninstall can start after an earlier one has reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(home() / ".local/share/com.corvane.CorvaneGuard/appsettings", "x");
        writeFile(home() / ".cache/com.corvane.CorvaneGuard/blob", "x");
        prefs_["hideDockIcon"] = true;
        events_.clear();
        // Empty until the callback runs, which keeps "no report yet" apart from a report without
        // steps.
        std::optional<std::vector<UninstallStep>> report;
        service_->uninstallApp([&](const std::vector<UninstallStep>& steps) { report = steps; });
        EXPECT_FALSE(report);
        c.settle();
        ASSERT_TRUE(report);
        // The report is the caller's to show: the app does not quit under it.
        EXPECT_EQ(terminations(), 0);
        std::vector<std::string> names;
        for (const auto& s : *report) names.push_back(s.name);
        const std::vector<std::string> before{"Turn off start at login", "Close the activity database",
                                              "Ask the filter service to delete the activity history",
                                              "Stop and remove the filter service"};
        // Guards the begin() + 4 iterators below against a shorter report.
        ASSERT_GE(names.size(), before.size());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), before);
        // Turning off start at login counts as done even in the later rounds, where the first has
        // already removed the entry.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*report)[i].outcome, Outcome::done) << names[i];
        EXPECT_EQ((*report)[3].outcome, c.removal);
        EXPECT_EQ((*report)[3].reason, c.reason);
        if (c.removal == Outcome::done) {
            expectDataGone();
            EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
                      (std::vector<std::string>{"Remove the app's preferences",
                                                "Remove " + (home() / ".local/share/com.corvane.CorvaneGuard").string(),
                                                "Remove " + (home() / ".cache/com.corvane.CorvaneGuard").string()}));
            for (const auto& s : *report) EXPECT_EQ(s.outcome, Outcome::done) << s.name;
        } else {
            expectDataKept();
            // The four steps above plus a single one standing for the whole data removal, which
            // was not run; a successful removal lists seven.
            ASSERT_EQ(report->size(), 5u);
            EXPECT_EQ(report->back().outcome, Outcome::notRun);
            EXPECT_FALSE(report->back().reason.empty());
        }
    }
}

// Without a report callback the service ends the app itself, even when the filter host could not
// be removed.
TEST_F(UninstallTest, ErrorOrSilenceStillEndsTheAppWithTheDataKept) {
    service_->uninstallApp();
    statusChanged(FilterHostRemovalStatus::Kind::error, "unit is masked");
    EXPECT_EQ(terminations(), 1);
    EXPECT_TRUE(capture_.contains("❌ Filter service uninstallation failed: unit is masked"));
    expectDataKept();

    events_.clear();
    service_->uninstallApp();
    // 59 seconds is just short of the limit and one more reaches it, so the timer must fire at
    // exactly 60.
    main_->advance(std::chrono::seconds(59));
    EXPECT_EQ(terminations(), 0);
    main_->advance(std::chrono::seconds(1));
    EXPECT_EQ(terminations(), 1);
    // An answer that arrives after the timeout must not end the app again.
    statusChanged(FilterHostRemovalStatus::Kind::notInstalled);
    EXPECT_EQ(terminations(), 1);
}

// With the cache folder already missing, deleting it has nothing to do, and that must not be
// logged as a failure.
TEST_F(UninstallTest, MissingFoldersAreSkippedQuietly) {
    fs::remove_all(home() / ".cache");
    service_->uninstallApp();
    statusChanged(FilterHostRemovalStatus::Kind::notInstalled);
    expectDataGone();
    for (const auto& m : capture_.messages()) EXPECT_EQ(m.find("Can't delete user file"), std::string::npos) << m;
}

}  // namespace
}  // namespace cg
