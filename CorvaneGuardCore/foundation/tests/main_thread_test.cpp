/*
 * Checks how work reaches the main thread, using a hand-driven queue as the main queue. Blocks put
 * on it wait until a test calls runAll, and count as running on the main thread while it executes
 * them. A test can therefore look at the state before and after delivery.
 */
#include "foundation/main_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "platform/dispatch.h"

using namespace cg;

namespace {
class MainThreadTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setMainQueue(mainQueue); }
    void TearDown() override { platform::setMainQueue(nullptr); }
    std::shared_ptr<platform::ManualQueue> mainQueue = std::make_shared<platform::ManualQueue>("main");
};
}  // namespace

TEST_F(MainThreadTest, RunOnMainThreadRunsAtOnceThereAndQueuesElsewhere) {
    std::vector<std::string> order;
    // The outer block already runs on the main queue, so the inner one runs inline and "inner"
    // comes before "after call".
    mainQueue->async([&] {
        runOnMainThread([&] { order.push_back("inner"); });
        order.push_back("after call");
    });
    mainQueue->runAll();
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "after call"}));

    bool ranOnMain = false;
    std::thread background([&] { runOnMainThread([&] { ranOnMain = platform::isMainThread(); }); });
    background.join();
    EXPECT_FALSE(ranOnMain);
    // runAll returns how many blocks it ran: the one queued by the background thread.
    EXPECT_EQ(mainQueue->runAll(), 1u);
    EXPECT_TRUE(ranOnMain);
}

TEST_F(MainThreadTest, PostMainThreadKeepsOrderAndSkipsACenterThatIsGone) {
    auto center = NotificationCenter::create();
    std::vector<int> seen;
    auto token = center->addObserver(notifications::ShouldReloadDataNotification, [&](const Notification& n) {
        EXPECT_TRUE(platform::isMainThread());
        // The cast needs the exact type that was posted, here int; another type would throw.
        seen.push_back(std::any_cast<int>(n.object));
    });
    std::thread background([&] {
        for (int i = 1; i <= 3; ++i) center->postMainThread(notifications::ShouldReloadDataNotification, i);
    });
    background.join();
    EXPECT_TRUE(seen.empty());
    mainQueue->runAll();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    // On the main thread the post is made before the call returns.
    mainQueue->async([&] {
        center->postMainThread(notifications::ShouldReloadDataNotification, 4);
        EXPECT_EQ(seen.back(), 4);
    });
    mainQueue->runAll();

    auto doomed = NotificationCenter::create();
    int doomedCalls = 0;
    auto doomedToken = doomed->addObserver("N", [&](const Notification&) { ++doomedCalls; });
    doomed->postMainThread("N");
    // Drops the test's only owning pointer while the post is still queued. The queued block must
    // not keep the center alive, or the observer would be called.
    doomed.reset();
    mainQueue->runAll();
    EXPECT_EQ(doomedCalls, 0);
}
