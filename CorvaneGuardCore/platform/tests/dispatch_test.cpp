/*
 * Checks the order, threads and timers of the dispatch queues. Real worker threads are joined up
 * through sync, promises or atomics before results are read, while timer tests move a ManualClock
 * by hand so that no deadline depends on real time. The main queue is state of the whole process,
 * so the test that installs one removes it again.
 */
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

using namespace cg::platform;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInSubmissionOrderOnOneThread) {
    SerialQueue q("test.serial");
    std::vector<int> order;
    std::thread::id first;
    std::atomic<bool> sameThread{true};
    for (int i = 0; i < 100; ++i) {
        // The counter is captured by value because the loop changes it before the item runs; the
        // other locals stay alive until the sync below returns.
        q.async([&, i] {
            if (i == 0) first = std::this_thread::get_id();
            else if (std::this_thread::get_id() != first) sameThread = false;
            order.push_back(i);
        });
    }
    // Acts as a barrier: items run in submission order, so once this empty one is done the hundred
    // before it are too, and order can be read without a lock.
    q.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(sameThread);
}

TEST(SerialQueue, SyncFromItsOwnQueueIsRefused) {
    SerialQueue q("test.reentrant");
    std::promise<bool> threw;
    q.async([&] {
        try {
            // The queue would wait here for an item that cannot start until the current one ends,
            // so a std::logic_error is expected instead of a deadlock.
            q.sync([] {});
            threw.set_value(false);
        } catch (const std::logic_error&) {
            threw.set_value(true);
        }
    });
    EXPECT_TRUE(threw.get_future().get());
}

TEST(SerialQueue, DelayedWorkFollowsAManualClockAndCanBeCancelled) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue q("test.timers", clock);
    std::promise<void> ran;
    std::atomic<int> cancelledRuns{0};
    auto cancelled = q.asyncAfter(5s, [&] { ++cancelledRuns; });
    q.asyncAfter(10s, [&] { ran.set_value(); });
    cancelled->cancel();
    auto future = ran.get_future();
    // Real time passes but the manual clock stands still, so the 10 s timer must not fire.
    EXPECT_EQ(future.wait_for(30ms), std::future_status::timeout);
    // Passes both deadlines, 5 s and 10 s, so only the cancellation can keep cancelledRuns at 0.
    clock->advance(11s);
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cancelledRuns, 0);
}

TEST(ConcurrentQueue, RunsEveryItem) {
    ConcurrentQueue q("test.pool", 4);
    std::atomic<int> count{0};
    for (int i = 0; i < 1000; ++i) q.async([&] { ++count; });
    // sync returns once its own item ran; earlier items may still be running on other threads.
    q.sync([] {});
    while (count < 1000) std::this_thread::yield();
    EXPECT_EQ(count, 1000);
}

TEST(ManualQueue, RunsDueTimersInTimeOrderAsTheClockAdvances) {
    auto clock = std::make_shared<ManualClock>();
    ManualQueue q("test.manual", clock);
    std::vector<std::string> log;
    q.asyncAfter(3s, [&] { log.push_back("3s"); });
    q.asyncAfter(1s, [&] {
        log.push_back("1s");
        // Scheduled from a timer: counts from the timer's own time.
        q.asyncAfter(1s, [&] { log.push_back("2s"); });
    });
    q.async([&] { log.push_back("now"); });
    EXPECT_EQ(q.advance(0s), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"now"}));
    // The 1 s timer fires and schedules another for 1 s + 1 s = 2 s, which is still within this
    // 2.5 s step. Counted from the end of the step it would be due at 3.5 s and missing from the
    // log.
    q.advance(2500ms);
    EXPECT_EQ(log, (std::vector<std::string>{"now", "1s", "2s"}));
    q.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"now", "1s", "2s", "3s"}));
    EXPECT_EQ(q.pendingCount(), 0u);
}

TEST(MainQueue, InstalledQueueServesAndReportsItsThread) {
    auto q = std::make_shared<ManualQueue>("test.main");
    setMainQueue(q);
    bool onMain = false;
    mainQueue()->async([&] { onMain = isMainThread(); });
    // The same question gets two answers: false here, outside the queue, and true inside the item
    // that runAll runs.
    EXPECT_FALSE(isMainThread());
    q->runAll();
    EXPECT_TRUE(onMain);
    setMainQueue(nullptr);
}
