/*
 * Checks that QtMainQueue runs work on the application's event loop thread and drops it when
 * cancelled or when its context object is destroyed. The tests queue work, then pump the Qt event
 * loop by hand, so a QCoreApplication must already exist.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <thread>

#include "services/qt_main_queue.h"

namespace brenvik::services {
namespace {

// Gives up silently after about five seconds, so callers must check their condition again
// afterwards.
void pumpUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(QtMainQueueTest, WorkPostedFromAnotherThreadRunsOnTheEventLoopThread) {
    QObject context;
    QtMainQueue queue(&context);
    std::atomic<bool> ran{false};
    QThread* ranOn = nullptr;
    std::thread poster([&] {
        EXPECT_FALSE(queue.isCurrent());
        queue.async([&] {
            ranOn = QThread::currentThread();
            ran = true;
        });
    });
    poster.join();
    pumpUntil([&] { return ran.load(); });
    ASSERT_TRUE(ran);
    EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

TEST(QtMainQueueTest, CancelledDelayedWorkNeverRunsAndGoneContextDropsWork) {
    auto context = std::make_unique<QObject>();
    QtMainQueue queue(context.get());
    bool cancelledRan = false;
    bool laterRan = false;
    auto item = queue.asyncAfter(std::chrono::milliseconds(1), [&] { cancelledRan = true; });
    // Cancelled before any event is processed, so the timer cannot have fired yet.
    item->cancel();
    queue.asyncAfter(std::chrono::milliseconds(1), [&] { laterRan = true; });
    pumpUntil([&] { return laterRan; });
    EXPECT_TRUE(laterRan);
    EXPECT_FALSE(cancelledRan);

    bool orphanRan = false;
    queue.asyncAfter(std::chrono::milliseconds(1), [&] { orphanRan = true; });
    context.reset();
    QElapsedTimer timer;
    // Showing that nothing runs needs a fixed wait; 50 ms of pumping is well past the 1 ms delay.
    timer.start();
    while (timer.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(orphanRan);
}

}  // namespace
}  // namespace brenvik::services
