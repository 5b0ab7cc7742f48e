// The Linux layer against fakes of systemd and of the filter host's object on a private bus.

#include "integration/systemd_filter_host.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "foundation/notification_names.h"
#include "integration/network_extension_service.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "fake_systemd.h"
#include "private_bus.h"
#include "temp_dir.h"

using namespace cg;
using namespace std::chrono_literals;
using cg::testing::FakeFilterHost;
using cg::testing::FakeSystemd;
using cg::testing::kFilter;
using cg::testing::kManager;
using cg::testing::kService;
using cg::testing::kUnit;
using cg::testing::kUnitName;
using cg::testing::unitPath;

namespace {

// A main queue for bus tests: work from the bus thread lands here and the test runs it until
// what it expects has happened. State the bus thread keeps for itself (the host's owner) is
// looked at again in short slices, since no queue work announces it; the deadline only bounds
// a failing test.
class PumpedQueue : public platform::Queue {
public:
    void async(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(fn));
        }
        cv_.notify_all();
    }
    std::shared_ptr<platform::WorkItem> asyncAfter(platform::Duration, std::function<void()> fn) override {
        // Delayed work (the reinstall check) is not part of these tests.
        return std::make_shared<platform::WorkItem>(std::move(fn));
    }
    void sync(std::function<void()> fn) override { fn(); }
    bool isCurrent() const override { return true; }
    const std::string& label() const override { return label_; }

    bool runUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::unique_lock lock(mutex_);
                if (work_.empty()) {
                    lock.unlock();
                    if (done()) return true;
                    lock.lock();
                    if (std::chrono::steady_clock::now() >= deadline) {
                        lock.unlock();
                        return done();
                    }
                    cv_.wait_for(lock, 5ms);
                }
                batch.swap(work_);
            }
            for (auto& fn : batch) fn();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    std::string label_ = "main";
};

void writeEmbeddedBundle(const std::filesystem::path& bundle, const std::string& build) {
    cg::testing::writeFile(bundle / "Contents/Info.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" +
                               build + "</string><key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>");
}

class SystemdFilterHostTest : public ::testing::Test {
protected:
    SystemdFilterHostTest() {
        platform::DefaultsStore::standard()->set("verboseRuntimeLogging", true);
        bundle = dir / "com.corvane.CorvaneGuard.NetworkExtension.systemextension";
        writeEmbeddedBundle(bundle, "100");
    }
    void SetUp() override {
        // The shipped bus policy lets only root own the filter host's name, which the fake takes.
        if (::geteuid() != 0) GTEST_SKIP() << "the fake filter host needs root to own its bus name";
    }
    ~SystemdFilterHostTest() override {
        service.reset();
        host.reset();
    }

    void start() {
        SystemdFilterHost::Options options;
        options.embeddedExtensionBundlePath = bundle;
        host = SystemdFilterHost::create(options);
        NetworkExtensionService::Environment env;
        env.extensionManager = host;
        env.filterManager = host;
        env.mainQueue = queue;
        env.isExtensionProcessRunning = [h = host] { return h->runningHostPid().has_value(); };
        env.embeddedExtensionBundlePath = bundle;
        env.notificationCenter = NotificationCenter::create();
        service = NetworkExtensionService::create(env);
        seen.clear();
        seen.push_back(service->networkExtensionStatus());
        service->addObserver([this] { seen.push_back(service->networkExtensionStatus()); });
    }

    // True once the service has passed through the status (later changes may follow).
    bool waitForStatusSeen(const NetworkExtensionStatus& status) {
        return queue->runUntil([&] { return std::find(seen.begin(), seen.end(), status) != seen.end(); });
    }

    bool waitForStatus(const NetworkExtensionStatus& status) {
        return queue->runUntil([&] { return service->networkExtensionStatus() == status; });
    }

    cg::testing::PrivateBus bus;
    cg::testing::TempDir dir;
    std::filesystem::path bundle;
    std::shared_ptr<PumpedQueue> queue = std::make_shared<PumpedQueue>();
    std::shared_ptr<SystemdFilterHost> host;
    std::shared_ptr<NetworkExtensionService> service;
    std::vector<NetworkExtensionStatus> seen;
    platform::ScopedLogCapture logs;
};

}  // namespace

TEST_F(SystemdFilterHostTest, TheUnitsStateBecomesTheStatus) {
    struct Row {
        const char* name;
        std::string load, active, file;
        bool hostRuns;
        NetworkExtensionStatus status;
    };
    const std::vector<Row> rows = {
        {"no unit", "not-found", "inactive", "", false, NetworkExtensionStatus::notInstalled()},
        {"stopped and disabled", "loaded", "inactive", "disabled", false, NetworkExtensionStatus::notInstalled()},
        {"enabled but stopped", "loaded", "inactive", "enabled", false, NetworkExtensionStatus::needsUserApproval()},
        {"enabled and failed", "loaded", "failed", "enabled", false, NetworkExtensionStatus::needsUserApproval()},
        {"stopping after being disabled", "loaded", "deactivating", "disabled", false, NetworkExtensionStatus::uninstalling()},
        {"running", "loaded", "active", "enabled", true, NetworkExtensionStatus::installed()},
    };
    FakeSystemd systemd;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        systemd.set(row.load, row.active, row.file, row.hostRuns ? 4242 : 0);
        std::unique_ptr<FakeFilterHost> filterHost;
        if (row.hostRuns) filterHost = std::make_unique<FakeFilterHost>();
        start();
        EXPECT_TRUE(waitForStatus(row.status)) << service->networkExtensionStatus().displayName();
        if (row.hostRuns) {
            EXPECT_EQ(service->activeExtensionBuildNumber(), "100") << "the running host reports its build";
            // Entering installed switches the filter on through the host.
            EXPECT_TRUE(queue->runUntil([&] { return service->isPermissionGranted(); }));
            EXPECT_TRUE(filterHost->enabled());
            EXPECT_TRUE(queue->runUntil([&] { return host->runningHostPid() == ::getpid(); }))
                << "known by the owner of its bus name";
        }
        service.reset();
        host.reset();
    }
}

// Without systemd and without a host the alert read "The name org.freedesktop.systemd1 was not
// provided by any .service files": it says what is missing and how to start the host by hand.
TEST_F(SystemdFilterHostTest, WithoutSystemdTheRequestFailsSayingHowToStartTheHost) {
    start();
    ASSERT_TRUE(queue->runUntil([&] { return service->networkExtensionStatus().kind() == NetworkExtensionStatus::Case::error; }));
    EXPECT_EQ(service->networkExtensionStatus().message(),
              "Filter service request failed: The filter service could not be started because systemd is not running on "
              "this computer. Start it by hand in a terminal as root with \"brenvik-extension\" (it runs until you "
              "stop it with Ctrl-C).");
    service->installNetworkExtension();
    EXPECT_TRUE(queue->runUntil([&] { return service->networkExtensionStatus().message().find("systemd is not running") != std::string::npos; }));
}

// systemd installed but not running (the bus fails to start it) and no system bus at all read
// "Process org.freedesktop.systemd1 exited with status 1" and "Failed to connect to the system
// bus: No such file or directory"; both say what an absent systemd says.
TEST_F(SystemdFilterHostTest, WithoutARunningSystemdOrABusTheRequestSaysSystemdIsNotRunning) {
    struct Row {
        const char* name;
        std::function<std::unique_ptr<cg::testing::PrivateBus>()> bus;
        const char* address;  // none: the bus's own
    };
    const Row rows[] = {
        {"systemd fails to start",
         [] { return std::make_unique<cg::testing::PrivateBus>(std::vector<std::pair<std::string, std::string>>{
                  {"org.freedesktop.systemd1", "/bin/false"}}); },
         nullptr},
        {"no system bus", [] { return nullptr; }, "unix:path=/nonexistent/system_bus_socket"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto own = row.bus();
        const std::string previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (row.address) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", row.address, 1);
        start();
        ASSERT_TRUE(queue->runUntil([&] { return service->networkExtensionStatus().kind() == NetworkExtensionStatus::Case::error; }));
        EXPECT_NE(service->networkExtensionStatus().message().find("because systemd is not running on this computer"),
                  std::string::npos)
            << service->networkExtensionStatus().message();
        service.reset();
        host.reset();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
    }
}

// A host that owns its bus name and never answers: no window for 25 s without systemd, then
// advice to start it by hand (it runs), and 50 s with systemd. Both come to a host that does not
// answer, within the host's short wait for each of its two reads.
TEST_F(SystemdFilterHostTest, AHostThatOwnsItsNameAndNeverAnswersIsSoonSeenNotAnswering) {
    struct Row {
        const char* name;
        bool systemd;
    };
    const Row rows[] = {{"without systemd", false}, {"with systemd", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<FakeSystemd> systemd;
        if (row.systemd) {
            systemd = std::make_unique<FakeSystemd>();
            systemd->set("loaded", "active", "enabled", 4242);
        }
        FakeFilterHost filterHost;
        filterHost.silent = true;
        start();
        // Well before the bus's own 25 s for one call.
        ASSERT_TRUE(queue->runUntil([&] { return service->filterHostDidNotAnswer(); }, 15s))
            << service->networkExtensionStatus().displayName();
        EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::installed());
        EXPECT_EQ(filterChangeFailureMessage(*service->filterSetupFailure()), "The filter service is running but not answering.");
        service.reset();
        host.reset();
    }
}

// The app heard that the host went only at its next look and a grace period later; the bus
// says so at once when the host's name loses its owner.
TEST_F(SystemdFilterHostTest, TheHostGoingIsToldAtOnce) {
    auto filterHost = std::make_unique<FakeFilterHost>();
    start();
    ASSERT_TRUE(queue->runUntil([&] { return host->runningHostPid().has_value(); }));
    int told = 0;
    auto watch = host->observeChanges([&] { ++told; }, queue);
    filterHost.reset();
    EXPECT_TRUE(queue->runUntil([&] { return told > 0 && !host->runningHostPid(); }));
}

// The banner of a host that stopped starts its unit again; a refusal is kept for the banner
// and does not turn the status into an error (which would send the person to the permission
// window).
TEST_F(SystemdFilterHostTest, RestartingStartsTheUnitAgainAndARefusalKeepsTheStatus) {
    struct Row {
        const char* name;
        std::string failMethod, failName;
        std::optional<std::string> failure;
    };
    const std::vector<Row> rows = {
        {"restarted", "", "", std::nullopt},
        {"no authentication agent", "EnableUnitFiles", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
         "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"},
        {"refused", "RestartUnit", "org.freedesktop.DBus.Error.AccessDenied", "org.freedesktop.DBus.Error.AccessDenied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystemd systemd;
        systemd.set("loaded", "active", "enabled", 4242);
        systemd.failMethod = row.failMethod;
        systemd.failName = row.failName;
        systemd.failMessage = "Permission denied";
        FakeFilterHost filterHost;
        start();
        ASSERT_TRUE(waitForStatus(NetworkExtensionStatus::installed()));
        // The launch's own load first: its late answer cleared the refusal under a slow build.
        ASSERT_TRUE(queue->runUntil([&] { return service->isPermissionGranted(); }));
        service->restartFilterHost();
        if (row.failure) {
            ASSERT_TRUE(queue->runUntil([&] { return service->filterSetupFailure().has_value(); }));
            EXPECT_EQ(service->filterSetupFailure()->name, *row.failure);
            EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::installed());
        } else {
            EXPECT_TRUE(queue->runUntil([&] { return systemd.called(std::string("RestartUnit ") + kUnitName + " replace"); }));
            EXPECT_TRUE(waitForStatus(NetworkExtensionStatus::installed()));
            EXPECT_FALSE(service->filterSetupFailure());
        }
        service.reset();
        host.reset();
    }
}

// A host run by hand in the foreground was shown as an error: the app learned its state from
// systemd alone. Without systemd, a host that owns its name and answers is running.
TEST_F(SystemdFilterHostTest, WithoutSystemdAHostRunByHandIsSeenRunning) {
    auto filterHost = std::make_unique<FakeFilterHost>();
    start();
    ASSERT_TRUE(waitForStatus(NetworkExtensionStatus::installed())) << service->networkExtensionStatus().displayName();
    EXPECT_EQ(service->activeExtensionBuildNumber(), "100");
    EXPECT_TRUE(queue->runUntil([&] { return service->isPermissionGranted(); }));
    EXPECT_TRUE(filterHost->enabled());

    // Installing finds it running.
    service->installNetworkExtension();
    EXPECT_TRUE(waitForStatus(NetworkExtensionStatus::installed())) << service->networkExtensionStatus().displayName();

    // It stops: still the installed host, not running. It was an error, which sent the app to the
    // permission window and an alert whose OK quit it.
    filterHost.reset();
    ASSERT_TRUE(queue->runUntil([&] { return !host->runningHostPid(); }));
    service->refreshStatus();
    EXPECT_TRUE(waitForStatusSeen(NetworkExtensionStatus::isCheckingStatus()));
    EXPECT_TRUE(waitForStatus(NetworkExtensionStatus::installed())) << service->networkExtensionStatus().displayName();
    for (const auto& status : seen) EXPECT_NE(status.kind(), NetworkExtensionStatus::Case::error) << status.message();

    // It starts again, owning its name a moment before its object is there: it was taken for a
    // missing host then, and never looked at again. Its bus name stands for the unit.
    seen.clear();
    filterHost = std::make_unique<FakeFilterHost>(true);
    ASSERT_TRUE(queue->runUntil([&] { return logs.contains("still starting: asking it again"); }));
    filterHost->build = "101";
    filterHost->putObjectsOnBus();
    EXPECT_TRUE(queue->runUntil([&] { return service->activeExtensionBuildNumber() == std::optional<std::string>("101"); }));
    EXPECT_EQ(service->networkExtensionStatus(), NetworkExtensionStatus::installed());
    for (const auto& status : seen) EXPECT_NE(status.kind(), NetworkExtensionStatus::Case::error) << status.message();
}

TEST_F(SystemdFilterHostTest, InstallingEnablesAndStartsTheUnit) {
    struct Row {
        const char* name;
        std::string jobResult;
        bool signalFirst;
        std::string failMethod, failName;
        NetworkExtensionStatus status;
    };
    const std::vector<Row> rows = {
        {"job done", "done", false, "", "", NetworkExtensionStatus::installed()},
        {"job result before the reply", "done", true, "", "", NetworkExtensionStatus::installed()},
        {"job failed", "failed", false, "", "",
         NetworkExtensionStatus::error("systemd could not start the filter service (its job ended with the result "
                                       "\"failed\"). \"journalctl -u " + std::string(kUnitName) +
                                       "\" shows why; then run \"systemctl enable --now " + kUnitName +
                                       "\" in a terminal as root.")},
        // polkit without an agent: "needs user approval", and the guide waited for good.
        {"no authentication agent", "done", false, "EnableUnitFiles",
         "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
         NetworkExtensionStatus::error("Starting the filter service needs an administrator's password, but no "
                                       "authentication agent is running in your session to ask for it. Start one (for "
                                       "example lxpolkit) and try again, or run \"systemctl enable --now " +
                                       std::string(kUnitName) + "\" in a terminal as root.")},
        {"access denied", "done", false, "StartUnit", "org.freedesktop.DBus.Error.AccessDenied",
         NetworkExtensionStatus::error("Starting the filter service needs an administrator's permission, and it was "
                                       "refused. An administrator can run \"systemctl enable --now " +
                                       std::string(kUnitName) + "\" in a terminal as root.")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystemd systemd;
        FakeFilterHost filterHost;
        systemd.jobResult = row.jobResult;
        systemd.signalBeforeReply = row.signalFirst;
        systemd.failMethod = row.failMethod;
        systemd.failName = row.failName;
        systemd.failMessage = "Permission denied";
        start();
        ASSERT_TRUE(waitForStatus(NetworkExtensionStatus::notInstalled()));
        service->installNetworkExtension();
        // A failed start is reported, and the unit's own state change then refreshes the status.
        EXPECT_TRUE(waitForStatusSeen(row.status)) << service->networkExtensionStatus().displayName();
        if (row.failMethod.empty()) {
            EXPECT_TRUE(systemd.called(std::string("EnableUnitFiles ") + kUnitName + " force"));
            EXPECT_TRUE(systemd.called("Reload"));
            EXPECT_TRUE(systemd.called(std::string("StartUnit ") + kUnitName + " replace"));
        }
        service.reset();
        host.reset();
    }
}

TEST_F(SystemdFilterHostTest, ARunningHostOfTheSameBuildIsKeptAndAnotherBuildRestartsIt) {
    for (std::string embedded : {"100", "101"}) {
        SCOPED_TRACE(embedded);
        writeEmbeddedBundle(bundle, embedded);
        FakeSystemd systemd;
        systemd.set("loaded", "active", "enabled", 4242);
        FakeFilterHost filterHost;
        start();
        ASSERT_TRUE(waitForStatus(NetworkExtensionStatus::installed()));
        ASSERT_TRUE(queue->runUntil([&] { return host->runningHostPid().has_value(); }));
        logs.sink().clear();
        service->installNetworkExtension();
        if (embedded == "100") {
            EXPECT_TRUE(queue->runUntil([&] { return logs.contains("Filter service replacement cancelled as intended: The running filter service was kept."); }));
            EXPECT_TRUE(waitForStatus(NetworkExtensionStatus::installed()));
            EXPECT_FALSE(systemd.called(std::string("RestartUnit ") + kUnitName + " replace"));
        } else {
            EXPECT_TRUE(queue->runUntil([&] { return systemd.called(std::string("RestartUnit ") + kUnitName + " replace"); }));
            EXPECT_TRUE(waitForStatus(NetworkExtensionStatus::installed()));
        }
        service.reset();
        host.reset();
    }
}

TEST_F(SystemdFilterHostTest, UninstallingStopsAndDisablesTheUnit) {
    FakeSystemd systemd;
    systemd.set("loaded", "active", "enabled", 4242);
    start();
    ASSERT_TRUE(waitForStatus(NetworkExtensionStatus::installed()));
    service->uninstallNetworkExtension();
    EXPECT_TRUE(waitForStatus(NetworkExtensionStatus::notInstalled()));
    auto calls = systemd.calls();
    auto stop = std::find(calls.begin(), calls.end(), std::string("StopUnit ") + kUnitName + " replace");
    auto disable = std::find(calls.begin(), calls.end(), std::string("DisableUnitFiles ") + kUnitName);
    ASSERT_NE(stop, calls.end());
    ASSERT_NE(disable, calls.end());
    EXPECT_LT(stop, disable);
}

TEST_F(SystemdFilterHostTest, UnitStateChangesRefreshTheStatus) {
    FakeSystemd systemd;
    systemd.set("loaded", "inactive", "enabled");
    start();
    ASSERT_TRUE(waitForStatus(NetworkExtensionStatus::needsUserApproval()));
    // Someone else starts the unit: its ActiveState signal makes the service look again.
    FakeFilterHost filterHost;
    auto other = SystemdFilterHost::create();
    auto request = std::make_shared<ExtensionRequest>(ExtensionRequestKind::activation, kNetworkExtensionIdentifier);
    other->submitRequest(request, queue, std::weak_ptr<ExtensionRequestDelegate>());
    EXPECT_TRUE(waitForStatus(NetworkExtensionStatus::installed()));
    EXPECT_TRUE(logs.contains("System extension will become enabled: " + std::string(kUnitName) + " (ActiveState: active)"));
}

TEST_F(SystemdFilterHostTest, TheFilterSwitchAndItsSignals) {
    // No unit: nothing switches the filter on by itself.
    FakeSystemd systemd;
    systemd.set("not-found", "inactive", "");
    auto filterHost = std::make_unique<FakeFilterHost>();
    start();
    int changes = 0;
    auto subscription = host->observeConfigurationChanges([&] { ++changes; }, queue);
    ASSERT_TRUE(queue->runUntil([&] { return host->runningHostPid().has_value(); }));

    service->startFilterManager();
    ASSERT_TRUE(queue->runUntil([&] { return service->isPermissionGranted() && changes == 1; }));
    EXPECT_EQ(host->configuration().localizedDescription, "Brenvik filter service");
    {
        std::lock_guard lock(filterHost->mutex);
        EXPECT_EQ(filterHost->configuration.at("FilterSockets").get<bool>(), true);
        EXPECT_EQ(filterHost->configuration.at("FilterPackets").get<bool>(), false);
        EXPECT_EQ(filterHost->configuration.at("DisableEncryptedDNSSettings").get<bool>(), true);
    }

    // A refused switch-off leaves the filter on and the flag as it was.
    {
        std::lock_guard lock(filterHost->mutex);
        filterHost->saveError = "Not authorised to manage the filter";
    }
    service->stopFilterManager();
    ASSERT_TRUE(queue->runUntil([&] { return logs.contains("Failed to save the filter configuration: Not authorised to manage the filter"); }));
    EXPECT_TRUE(service->isPermissionGranted());
    EXPECT_TRUE(filterHost->enabled());

    // The same signal from a connection that does not own the host's name is ignored.
    {
        auto impostor = sdbus::createSystemBusConnection();
        auto object = sdbus::createObject(*impostor, "/com/corvane/CorvaneGuard/FilterManager");
        object->registerSignal("ConfigurationDidChange").onInterface(kFilter);
        object->finishRegistration();
        object->emitSignal("ConfigurationDidChange").onInterface(kFilter);
        // A call after the signal flushes it to the bus first.
        auto daemon = sdbus::createProxy(*impostor, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::string id;
        daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
    }
    // A round trip through the bus thread and a load make sure the signal had its chance.
    bool loaded = false;
    host->loadFromPreferences([&](std::optional<PlatformError>) { queue->async([&] { loaded = true; }); });
    ASSERT_TRUE(queue->runUntil([&] { return loaded; }));
    host->sync([] {});
    queue->runUntil([] { return true; });
    EXPECT_EQ(changes, 1);

    // When the host goes away its name has no owner and it is no longer running.
    filterHost.reset();
    EXPECT_TRUE(queue->runUntil([&] { return !host->runningHostPid().has_value(); }));
    bool failed = false;
    host->loadFromPreferences([&](std::optional<PlatformError> error) {
        queue->async([&, error] { failed = error.has_value(); });
    });
    EXPECT_TRUE(queue->runUntil([&] { return failed; }));
}

// Switching filtering on at every launch asked for permission each time, although nothing
// changed: a save that changes nothing is not sent.
TEST_F(SystemdFilterHostTest, ASaveThatChangesNothingIsNotSent) {
    FakeSystemd systemd;
    systemd.set("not-found", "inactive", "");
    auto filterHost = std::make_unique<FakeFilterHost>();
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        start();
        ASSERT_TRUE(queue->runUntil([&] { return host->runningHostPid().has_value(); }));
        service->startFilterManager();
        ASSERT_TRUE(queue->runUntil([&] { return service->isPermissionGranted(); }));
        std::lock_guard lock(filterHost->mutex);
        EXPECT_EQ(filterHost->saves, 1);
    }
    // A change is sent.
    service->stopFilterManager();
    ASSERT_TRUE(queue->runUntil([&] { return !service->isPermissionGranted(); }));
    EXPECT_FALSE(filterHost->enabled());
    std::lock_guard lock(filterHost->mutex);
    EXPECT_EQ(filterHost->saves, 2);
}

// A load that completed between a change and its save made the save send what the load
// brought: the filter stayed off while the switch was reported on.
TEST_F(SystemdFilterHostTest, ASaveSendsTheConfigurationAsItWasWhenSaved) {
    FakeSystemd systemd;
    systemd.set("not-found", "inactive", "");
    auto filterHost = std::make_unique<FakeFilterHost>();
    start();
    ASSERT_TRUE(queue->runUntil([&] { return host->runningHostPid().has_value(); }));

    // Two loads go out together. While the first one's reply is handled the configuration is
    // changed and saved; the second reply, handled next, brings the old configuration back
    // before the bus thread gets to the save.
    std::promise<void> inFirstLoad, changed;
    auto firstLoadDone = [&](std::optional<PlatformError>) {
        inFirstLoad.set_value();
        changed.get_future().wait();
        {
            // Waits rather than spins on the lock the fake's own thread needs to count the load.
            std::unique_lock lock(filterHost->mutex);
            filterHost->callsChanged.wait_for(lock, 20s, [&] { return filterHost->loads >= 2; });
        }
        // A call of our own after the second load's reply makes sure that reply is on its way.
        auto connection = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*connection, "com.corvane.CorvaneGuard.NetworkExtension", "/com/corvane/CorvaneGuard/FilterManager");
        std::map<std::string, sdbus::Variant> values;
        proxy->callMethod("LoadConfiguration").onInterface(kFilter).storeResultsTo(values);
    };
    // Both asked from the bus thread, so both are sent in one batch: asked from here, the first
    // reply could be handled before the second load went out, and its handler waited for a load
    // that could not be sent.
    host->sync([&] {
        host->loadFromPreferences(firstLoadDone);
        host->loadFromPreferences([](std::optional<PlatformError>) {});
    });
    inFirstLoad.get_future().wait();
    auto configuration = host->configuration();
    configuration.isEnabled = true;
    configuration.localizedDescription = "Brenvik filter service";
    host->setConfiguration(configuration);
    std::optional<std::optional<PlatformError>> saved;
    host->saveToPreferences([&](std::optional<PlatformError> error) { queue->async([&, error] { saved = error; }); });
    changed.set_value();
    ASSERT_TRUE(queue->runUntil([&] { return saved.has_value(); }));
    EXPECT_FALSE(*saved);
    EXPECT_TRUE(filterHost->enabled());
}
