/*
 * Tests how the filter service's health is judged, with time moved by hand: the evaluator alone,
 * then the process locator over a fake presence, then the monitor on a manual clock and queue. A
 * monitor check reads whether the service is expected and running, may start a load of the enabled
 * flag, and lets the evaluator decide; a changed result posts a notification. The fixture holds
 * each load in pendingLoad until the test completes it from another thread, and the flag takes
 * effect once the main queue runs.
 */
#include "integration/network_extension_health.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/notification_names.h"
#include "platform/log.h"

using namespace cg;
using namespace std::chrono_literals;
using Health = NetworkExtensionHealth;

// One evaluator goes through all the steps, so each row depends on the missing time left by the
// rows before it and the order must stay.
TEST(NetworkExtensionHealthEvaluator, GracePeriodTimeline) {
    NetworkExtensionHealthEvaluator evaluator(20);
    struct Step {
        bool expected;
        // No value means that the flag is not known, which is different from a filter that is
        // switched off.
        std::optional<bool> enabled;
        bool running;
        double now;
        Health health;
        std::optional<double> missingSince;
        // Last and defaulted, so that only the rows about a host that does not answer need to name
        // it.
        bool answering = true;
    };
    // Missing since 100 with a grace period of 20: at 119.9 only 19.9 seconds have passed and it
    // still counts as running, at 120 the full 20 have, so the limit itself already counts as not
    // running.
    const std::vector<Step> steps = {
        {true, std::nullopt, false, 100, Health::running, 100},
        {true, true, false, 110, Health::running, 100},
        {true, true, false, 119.9, Health::running, 100},
        {true, true, false, 120, Health::notRunning, 100},
        {true, true, true, 130, Health::running, std::nullopt},
        {true, std::nullopt, false, 140, Health::running, 140},
        // Switched off clears the missing time; after switching on the grace period starts anew.
        {true, false, false, 150, Health::turnedOff, std::nullopt},
        {true, true, false, 160, Health::running, 160},
        {true, true, false, 175, Health::running, 160},
        {true, true, false, 180, Health::notRunning, 160},
        {false, true, false, 190, Health::notApplicable, std::nullopt},
        // Gone and its configuration unreadable (a look after a host run by hand stopped): it
        // showed as running for a grace period, as if the look might have missed it.
        {true, true, false, 200, Health::notRunning, std::nullopt, false},
        {true, true, true, 210, Health::notRunning, std::nullopt, false},
        {true, true, true, 220, Health::running, std::nullopt},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(evaluator.evaluate(s.expected, s.enabled, s.running, s.now, s.answering), s.health);
        // The stored time is checked as well as the result, because a wrong start would show only
        // in a later step.
        EXPECT_EQ(evaluator.missingSince, s.missingSince);
    }
}

namespace {

class FakePresence : public FilterHostPresence {
public:
    std::optional<pid_t> runningHostPid() const override { return pid; }
    void refresh() override { ++refreshes; }
    std::optional<pid_t> pid;
    int refreshes = 0;
};

}  // namespace

TEST(ExtensionProcessLocator, FollowsTheSystemsOwnerOfTheFilterHost) {
    auto presence = std::make_shared<FakePresence>();
    ExtensionProcessLocator locator(presence);
    EXPECT_FALSE(locator.isRunning());
    presence->pid = 42;
    EXPECT_TRUE(locator.isRunning());
    EXPECT_EQ(locator.cachedPID(), 42);
    presence->pid = 77;  // restarted
    EXPECT_TRUE(locator.isRunning());
    EXPECT_EQ(locator.cachedPID(), 77);
    presence->pid.reset();
    EXPECT_FALSE(locator.isRunning());
    EXPECT_FALSE(locator.cachedPID());
    // isRunning was called four times and cachedPID three times, so only the former asks the
    // system.
    EXPECT_EQ(presence->refreshes, 4) << "every check asks the system again";
}

namespace {

class HealthMonitorTest : public ::testing::Test {
protected:
    HealthMonitorTest() {
        // The queue and the uptime function share this clock, so advancing the queue fires the
        // timers and moves the uptime together.
        clock = std::make_shared<platform::ManualClock>();
        queue = std::make_shared<platform::ManualQueue>("main", clock);
        center = NotificationCenter::create();
        token = center->addObserver(notifications::NetworkExtensionHealthDidChangeNotification,
                                    [this](const Notification&) { ++posts; });
        NetworkExtensionHealthMonitor::Dependencies deps;
        deps.isExpectedToRun = [this] { return expected; };
        deps.isProcessRunning = [this] { return running; };
        // Keeps the completion instead of calling it, which leaves the load open for as long as a
        // test wants. There is room for one, so a second load would overwrite the first.
        deps.loadIsFilterEnabled = [this](std::function<void(std::optional<bool>)> completion) {
            ++loads;
            pendingLoad = std::move(completion);
        };
        deps.uptime = [this] { return std::chrono::duration<double>(clock->now().time_since_epoch()).count() - start; };
        deps.observeConfigurationChanges = [this](std::function<void()> callback) {
            configurationChanged = std::move(callback);
            return Subscription([] {});
        };
        // Puts the start 100 seconds back, so uptime begins at 100 and the numbers in the tests
        // can be read directly. It must be set before the monitor can ask for the time.
        start = std::chrono::duration<double>(clock->now().time_since_epoch()).count() - 100;
        monitor = std::make_shared<NetworkExtensionHealthMonitor>(deps, queue, 20, center);
    }

    // Completes the outstanding load (from another thread, as the platform may) and runs the main queue.
    void completeLoad(std::optional<bool> enabled) {
        ASSERT_TRUE(pendingLoad);
        // Empties pendingLoad before the call, so that a load started as a result is kept and not
        // wiped afterwards.
        auto completion = std::exchange(pendingLoad, nullptr);
        // Joined before the queue runs, so whatever the completion posted is already waiting
        // there.
        std::thread([&] { completion(enabled); }).join();
        queue->runAll();
    }

    double uptime() const { return std::chrono::duration<double>(clock->now().time_since_epoch()).count() - start; }

    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::ManualQueue> queue;
    std::shared_ptr<NotificationCenter> center;
    ObserverToken token;
    std::shared_ptr<NetworkExtensionHealthMonitor> monitor;
    std::function<void(std::optional<bool>)> pendingLoad;
    std::function<void()> configurationChanged;
    double start = 0;
    bool expected = true;
    bool running = true;
    int loads = 0;
    int posts = 0;
    platform::ScopedLogCapture logs;
};

}  // namespace

TEST_F(HealthMonitorTest, AVanishedProcessIsReportedAfterTheGracePeriodOnTheTimer) {
    monitor->start();
    EXPECT_EQ(loads, 1) << "the first expected check always loads the enabled flag";
    completeLoad(true);
    EXPECT_EQ(monitor->health(), Health::running);
    // The first result counts as a change, so listeners hear of a healthy start too.
    EXPECT_EQ(posts, 1);

    running = false;
    // Checks at uptime 110 (first miss), 120, 130 (20 s missing).
    queue->advance(10s);
    EXPECT_EQ(monitor->health(), Health::running);
    EXPECT_EQ(loads, 2) << "a missing process reloads the flag";
    completeLoad(true);  // unchanged: no extra check
    queue->advance(10s);
    EXPECT_EQ(monitor->health(), Health::running);
    EXPECT_EQ(monitor->evaluator().missingSince, 110);
    completeLoad(true);
    queue->advance(10s);
    EXPECT_EQ(uptime(), 130);
    EXPECT_EQ(monitor->health(), Health::notRunning);
    EXPECT_TRUE(logs.contains("❌ Filter service isn't filtering: notRunning"));
    // Answers the load that the check at 130 started, so none is left open when the process
    // returns.
    completeLoad(true);

    running = true;
    queue->advance(10s);
    EXPECT_EQ(monitor->health(), Health::running);
    EXPECT_TRUE(logs.contains("ℹ️ Filter service is filtering again"));
    EXPECT_FALSE(monitor->evaluator().missingSince);
    // One post each for the first result, for notRunning and for the recovery; the checks in
    // between changed nothing.
    EXPECT_EQ(posts, 3);
}

TEST_F(HealthMonitorTest, ASwitchedOffFilterIsReportedWhenTheChangedFlagArrives) {
    monitor->start();
    completeLoad(true);
    int loadsBefore = loads;
    configurationChanged();
    EXPECT_EQ(loads, loadsBefore + 1);
    configurationChanged();  // a change during a load starts no second load
    EXPECT_EQ(loads, loadsBefore + 1);
    completeLoad(false);
    // The process still runs here, so the flag alone brings the warning, and without a grace
    // period.
    EXPECT_EQ(monitor->health(), Health::turnedOff);
    EXPECT_TRUE(logs.contains("Filter service isn't filtering: turnedOff"));

    // While warning every check reloads; a failed load forgets the flag. It counted as
    // filtering, so a host that runs but does not answer showed no warning at all: it is a host
    // that stopped, until it answers again.
    queue->advance(10s);
    completeLoad(std::nullopt);
    // Tests for no value: the earlier false has been forgotten, not kept.
    EXPECT_FALSE(monitor->isFilterEnabled());
    EXPECT_EQ(monitor->health(), Health::notRunning);
    queue->advance(10s);
    completeLoad(true);
    EXPECT_EQ(monitor->health(), Health::running);
}

TEST_F(HealthMonitorTest, FlagsArriveOnlyThroughTheMainQueue) {
    monitor->start();
    // Takes the completion out by hand because completeLoad would also run the queue, and this
    // test needs the moment before that.
    auto completion = std::exchange(pendingLoad, nullptr);
    std::thread([&] { completion(false); }).join();
    EXPECT_FALSE(monitor->isFilterEnabled()) << "nothing changes before the main queue runs";
    EXPECT_TRUE(monitor->isLoadingFilterConfiguration());
    queue->runAll();
    // Compares with false instead of using EXPECT_FALSE, which would also pass for a flag that is
    // still unknown.
    EXPECT_EQ(monitor->isFilterEnabled(), false);
    EXPECT_FALSE(monitor->isLoadingFilterConfiguration());
    EXPECT_EQ(monitor->health(), Health::turnedOff);
}

TEST_F(HealthMonitorTest, NotExpectedToRunIsNotApplicableAndLeavesTheWarning) {
    running = false;
    monitor->start();
    completeLoad(true);
    // The process is missing from the start at uptime 100, so the checks at 110 and 120 reach the
    // 20 seconds. The load begun by the first of them is still open at the second, so one
    // completion is enough.
    queue->advance(20s);
    completeLoad(true);
    EXPECT_EQ(monitor->health(), Health::notRunning);
    int postsBefore = posts;

    expected = false;
    queue->advance(10s);
    EXPECT_EQ(monitor->health(), Health::notApplicable);
    // Leaving the warning logs this line even though the service is now not applicable rather than
    // running.
    EXPECT_TRUE(logs.contains("Filter service is filtering again"));
    EXPECT_FALSE(monitor->isFilterEnabled());
    EXPECT_FALSE(monitor->evaluator().missingSince);
    EXPECT_EQ(posts, postsBefore + 1);

    // Unchanged health posts nothing.
    queue->advance(30s);
    // Three more checks have run by now, each with the same result.
    EXPECT_EQ(posts, postsBefore + 1);
    monitor->start();  // a second start does nothing
    EXPECT_EQ(posts, postsBefore + 1);
}
