/*
 * Checks the live traffic feed with a hand-moved wall clock and a virtual main queue, so that
 * every second is exact. Batches go in either straight through the handler or through the captured
 * bus callback, which needs the queue to run before they count. Results are read from the store,
 * from the tick counter and from the derived rates and sparklines. The wall clock and the queue
 * are separate, and a test of the running timer has to move both.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>

#include "qt_test_support.h"
#include "services/traffic_monitor.h"
#include "traffic/live_codec.h"

namespace brenvik::services {
namespace {

using namespace std::chrono_literals;

class TrafficMonitorTest : public ::testing::Test {
protected:
    TrafficMonitorTest() {
        TrafficMonitor::Dependencies deps;
        deps.wallClock = wall;
        // Keeps the callback so a test can play the bus. Ending the subscription clears it, so an
        // empty deliver means the observation is over.
        deps.observeLiveUpdates = [this](std::function<void(const nlohmann::json&)> callback) {
            ++registrations;
            deliver = std::move(callback);
            return cg::platform::BusSubscription([this] { deliver = nullptr; });
        };
        monitor = std::make_unique<TrafficMonitor>(std::move(deps));
    }
    static cg::TrafficLiveBatch batch(std::int64_t second, std::uint64_t out = 5, std::uint64_t in = 0) {
        cg::TrafficLiveBatch b;
        b.second = second;
        b.counters[cg::TrafficSubject::total()] = {out, in};
        b.counters[cg::TrafficSubject::app("org.mozilla.firefox")] = {out, in};
        return b;
    }
    // Moves wall and virtual time together by whole seconds.
    void advance(int seconds) {
        // The wall clock goes first because the timer fires inside main.advance and reads it. The
        // other way round, the first firing after a batch would see no time passed and skip its
        // tick, giving 319 ticks for 320 seconds.
        for (int i = 0; i < seconds; ++i) {
            wall->advance(1);
            main.advance(1s);
        }
    }

    testing::VirtualMainQueue main;
    std::shared_ptr<cg::platform::ManualWallClock> wall = std::make_shared<cg::platform::ManualWallClock>(1'700'000'000.0);
    std::function<void(const nlohmann::json&)> deliver;
    int registrations = 0;
    // Declared after the queue, the clock and deliver, so it is destroyed before them; its
    // subscription still writes to deliver on the way out.
    std::unique_ptr<TrafficMonitor> monitor;
    const std::int64_t now = 1'700'000'000;
};

TEST_F(TrafficMonitorTest, AcceptanceWindowIsInclusiveAndAnOldWindowEmptiesTheStore) {
    struct Case {
        std::int64_t offset;
        bool applied;
    };
    for (const Case c : {Case{-300, true}, Case{-301, false}, Case{300, true}, Case{301, false}}) {
        // An empty store has no newest second, so each case tests the acceptance window alone.
        monitor->store().reset();
        const auto before = monitor->tick();
        monitor->handleLiveBatch(batch(now + c.offset));
        EXPECT_EQ(monitor->store().newestSecond().has_value(), c.applied) << c.offset;
        EXPECT_EQ(monitor->tick() - before, c.applied ? 1u : 0u) << c.offset;
    }

    monitor->store().reset();
    // With a 320-second window and the newest data at now + 20, the reset limit is now - 300. That
    // is also the oldest second accepted, so the batch at now - 299 is merged and the one at now -
    // 300 starts afresh.
    monitor->handleLiveBatch(batch(now + 20));
    monitor->handleLiveBatch(batch(now - 299));  // inside the window of the newest second
    EXPECT_EQ(monitor->store().newestSecond(), now + 20);
    monitor->handleLiveBatch(batch(now - 300));  // a whole window behind: a new clock
    EXPECT_EQ(monitor->store().newestSecond(), now - 300);
    EXPECT_EQ(monitor->store().sum(cg::TrafficScope::total(), now - 300, 1).bytesOut, 5u);
    EXPECT_TRUE(monitor->store().sum(cg::TrafficScope::total(), now + 20, 1).isZero());
}

TEST_F(TrafficMonitorTest, TimerResetsAfterAClockJumpKeepsTickingInsideTheWindowThenStops) {
    monitor->handleLiveBatch(batch(now + 2));
    wall->advance(1);
    const auto t = monitor->tick();
    monitor->handleTimerTick();  // newest = now + 2 is less than 3 ahead of now + 1
    EXPECT_TRUE(monitor->store().newestSecond());
    EXPECT_EQ(monitor->tick(), t + 1) << "keep-alive";

    monitor->store().reset();
    wall->set(now);
    monitor->handleLiveBatch(batch(now + 3));
    // Half a second leaves the whole second at now, so the data is exactly 3 ahead, the smallest
    // lead that causes a reset.
    wall->advance(0.5);
    const auto before = monitor->tick();
    monitor->handleTimerTick();
    EXPECT_FALSE(monitor->store().newestSecond());
    EXPECT_EQ(monitor->tick(), before + 1) << "reset once, no keep-alive on an empty store";

    // Without batches the tick rises once a second until the newest data leaves the window.
    monitor->start();
    wall->set(now);
    monitor->handleLiveBatch(batch(now));
    // Created after the batch, so the batch's own tick is not counted. Data of age 1 to 320 gives
    // one tick each, and at age 321 they stop.
    QSignalSpy spy(monitor.get(), &TrafficMonitor::tickChanged);
    advance(320);
    EXPECT_EQ(spy.count(), 320);
    advance(5);
    EXPECT_EQ(spy.count(), 320);
}

TEST_F(TrafficMonitorTest, FiringSoonAfterABatchDoesNotTickAndStartRegistersOnce) {
    monitor->start();
    monitor->start();
    EXPECT_EQ(registrations, 1);
    ASSERT_TRUE(deliver);
    deliver(cg::TrafficLiveCodec::userInfo(batch(now), 100));
    // This payload and the empty one after it yield no batch, so the tick stays at 1 from the good
    // one.
    deliver(nlohmann::json{{"batch", "not base64!"}});
    deliver(nlohmann::json::object());
    main.runAll();
    EXPECT_EQ(monitor->tick(), 1u);
    // 0.5 seconds since the batch is under the 0.9 of silence that a keep-alive tick needs.
    wall->advance(0.5);
    monitor->handleTimerTick();
    EXPECT_EQ(monitor->tick(), 1u);
    monitor.reset();
    EXPECT_FALSE(deliver) << "the observation ends with the feed";
}

TEST_F(TrafficMonitorTest, RatesAndSparklines) {
    monitor->handleLiveBatch(batch(now - 1, 5, 9));
    // Zero and negative spans count as one second, so the rate is that of now - 1 itself.
    for (long long seconds : {0LL, -4LL}) {
        EXPECT_EQ(monitor->averageRate(cg::TrafficScope::total(), seconds), std::make_pair(std::uint64_t{5}, std::uint64_t{9}));
    }
    // Integer division over three seconds: 5 / 3 gives 1 and 9 / 3 gives 3.
    EXPECT_EQ(monitor->averageRate(cg::TrafficScope::total(), 3), std::make_pair(std::uint64_t{1}, std::uint64_t{3}));
    EXPECT_EQ(monitor->sparkline(cg::TrafficScope::app("never"), 14, 4), cg::TrafficSparklineSnapshot::empty(14));
    const auto spark = monitor->sparkline(cg::TrafficScope::app("org.mozilla.firefox"), 14, 4);
    ASSERT_EQ(spark.levels.size(), 14u);
    EXPECT_EQ(spark.levels.back(), 0.0) << "the current bar starts at now";
    // Bars are 4 seconds wide and the last starts at now, so bar 12 covers now - 4 to now - 1 and
    // holds the batch.
    EXPECT_GT(spark.levels[12], 0.0);
    EXPECT_EQ(spark.lastActiveSecond, now - 1);
}

}  // namespace
}  // namespace brenvik::services
