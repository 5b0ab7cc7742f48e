/*
 * Checks when Throttler runs a requested block and which block it runs. The fixture pairs a manual
 * clock with a manual queue, so time passes only when a test advances it, and the names collected
 * in runs show which blocks ran and in what order. The last test uses a queue with its own thread
 * and several callers instead, to check that no request is lost and no runs overlap.
 */
#include "foundation/throttler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace cg;
using namespace std::chrono_literals;

namespace {
class ThrottlerTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> queue = std::make_shared<platform::ManualQueue>("throttle", clock);
    std::shared_ptr<Throttler> throttler = Throttler::create(clock);
    std::vector<std::string> runs;

    // The block captures the fixture, and its name is recorded when it runs, not when it is
    // requested.
    void request(const std::string& name) {
        throttler->throttle(1s, queue, [this, name] { runs.push_back(name); });
    }
};
}  // namespace

TEST_F(ThrottlerTest, ABurstOnAFreshThrottlerRunsOnceAtOnceWithTheNewestBlock) {
    request("a");
    // Nothing has run yet, so these requests share the one waiting run, and each replaces its
    // block.
    request("b");
    request("c");
    queue->runAll();
    EXPECT_EQ(runs, (std::vector<std::string>{"c"}));
    queue->advance(10s);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_FALSE(throttler->hasPendingRun());
}

TEST_F(ThrottlerTest, ARequestSoonAfterARunWaitsAFullIntervalFromTheRequest) {
    request("first");
    queue->runAll();
    clock->advance(500ms);
    request("second");
    // The second request came at 500 ms, so its run is due at 1500 ms, not at 1000 ms, one
    // interval after the first run. This stops at 1499 ms.
    queue->advance(999ms);
    EXPECT_EQ(runs.size(), 1u);
    request("third");  // joins the waiting run
    // The third request replaced the block but did not move the time: the run still happens at
    // 1500 ms.
    queue->advance(1ms);
    EXPECT_EQ(runs, (std::vector<std::string>{"first", "third"}));
    queue->advance(5s);
    EXPECT_EQ(runs.size(), 2u);
}

TEST_F(ThrottlerTest, ARequestLongAfterTheLastRunRunsAtOnce) {
    request("first");
    queue->runAll();
    // More than the interval of one second has passed since the last run, so the next request has
    // nothing to wait for.
    clock->advance(1500ms);
    request("second");
    queue->runAll();
    EXPECT_EQ(runs, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ThrottlerTest, RequestsWhileARunExecutesLeadToOneTrailingRun) {
    throttler->throttle(1s, queue, [this] {
        runs.push_back("running");
        // What the run read may already be stale for these.
        request("during 1");
        request("during 2");
    });
    queue->runAll();
    EXPECT_EQ(runs, (std::vector<std::string>{"running"}));
    // Requests made during a run do not join it; both share one later run, due a full interval
    // after they were made.
    EXPECT_TRUE(throttler->hasPendingRun());
    queue->advance(999ms);
    EXPECT_EQ(runs.size(), 1u);
    queue->advance(1ms);
    EXPECT_EQ(runs, (std::vector<std::string>{"running", "during 2"}));
    queue->advance(10s);
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_FALSE(throttler->hasPendingRun());
}

TEST_F(ThrottlerTest, AGoneThrottlerDoesNothingAndAScheduledRunKeepsItAlive) {
    std::weak_ptr<Throttler> weak = throttler;
    throttler.reset();
    // This form takes a weak pointer and drops the request when the throttler is gone.
    Throttler::throttle(weak, 1s, queue, [this] { runs.push_back("never"); });
    queue->runAll();
    EXPECT_TRUE(runs.empty());

    auto alive = Throttler::create(clock);
    weak = alive;
    Throttler::throttle(weak, 1s, queue, [this] { runs.push_back("ran"); });
    // The scheduled run now holds the last reference. It lets go once it has run, which the final
    // check confirms.
    alive.reset();
    EXPECT_FALSE(weak.expired());
    queue->runAll();
    EXPECT_EQ(runs, (std::vector<std::string>{"ran"}));
    EXPECT_TRUE(weak.expired());
}

TEST_F(ThrottlerTest, ABlockThatThrowsDoesNotStopLaterRuns) {
    throttler->throttle(1s, queue, [] { throw std::runtime_error("boom"); });
    EXPECT_THROW(queue->runAll(), std::runtime_error);
    // The exception reaches whoever runs the queue, yet the run no longer counts as waiting; if it
    // did, later requests would join a run that never comes.
    EXPECT_FALSE(throttler->hasPendingRun());
    clock->advance(2s);
    request("next");
    queue->runAll();
    EXPECT_EQ(runs, (std::vector<std::string>{"next"}));
}

// Requests from several threads against a queue with its own thread: the last run always
// starts after the last request, so none is lost, and runs never overlap.
TEST(ThrottlerThreads, NoRequestIsLostUnderConcurrentCalls) {
    auto clock = std::make_shared<platform::ManualClock>();
    auto queue = std::make_shared<platform::SerialQueue>("throttle-threads", clock);
    auto throttler = Throttler::create(clock);
    std::atomic<int> requests{0};
    std::atomic<int> seenByLastRun{-1};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // Counted before the request is made, so a run that starts after the last request
                // must read the full count.
                ++requests;
                // The manual clock stands still in this test, so the interval has to be zero for
                // runs to come due.
                throttler->throttle(0s, queue, [&] {
                    // fetch_add gives the number before the addition; anything but 0 means another
                    // run is still inside.
                    if (running.fetch_add(1) != 0) overlapped = true;
                    seenByLastRun = requests.load();
                    running.fetch_sub(1);
                });
            }
        });
    }
    // Once the callers have ended no new requests can come, so the wait below for the waiting run
    // can finish. The last run must then have read 4 * 1000.
    for (auto& t : callers) t.join();
    while (throttler->hasPendingRun()) queue->sync([] {});
    EXPECT_EQ(seenByLastRun.load(), 4000);
    EXPECT_FALSE(overlapped.load());
}
