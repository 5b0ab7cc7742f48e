/*
 * Covers the two ways claim() can go here: the first start on a path becomes primary, and a later
 * start on the same path hands its arguments over and reports handedOver. The later start lives on
 * a second thread while the test's own thread keeps processing events, so both ends run in one
 * process.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>

#include <atomic>
#include <thread>

#include "app/single_instance.h"
#include "temp_dir.h"

namespace brenvik::app {
namespace {

// A later start, on its own thread, while the running app's event loop turns here.
SingleInstance::Role startAgain(const QString& path, const QStringList& arguments, QSignalSpy* spy = nullptr) {
    // -1 means no answer yet. The loop below ends on a value of zero or more, so Role values must
    // not be negative.
    std::atomic<int> role{-1};
    std::thread later([&] {
        SingleInstance second(path);
        role = static_cast<int>(second.claim(arguments, 5000));
    });
    while (role < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    later.join();
    // The signal may come after claim() has returned. wait() waits for a further emission, so it
    // is skipped when one is already recorded.
    if (spy && spy->isEmpty()) spy->wait(5000);
    return static_cast<SingleInstance::Role>(role.load());
}

TEST(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheRunningApp) {
    cg::testing::TempDir dir;
    const QString path = QString::fromStdString((dir.path() / "run" / "instance").string());
    SingleInstance first(path);
    ASSERT_EQ(first.claim({"brenvik"}), SingleInstance::Role::primary);
    QSignalSpy received(&first, &SingleInstance::argumentsReceived);

    EXPECT_EQ(startAgain(path, {"brenvik", "--automation-launch"}, &received), SingleInstance::Role::handedOver);
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toStringList(), (QStringList{"brenvik", "--automation-launch"}));
    EXPECT_EQ(startAgain(path, {"brenvik"}, nullptr), SingleInstance::Role::handedOver);
    // The spy already holds the first start's signal, so startAgain() could not wait for the
    // second by emptiness.
    if (received.count() < 2) received.wait(5000);
    EXPECT_EQ(received.count(), 2);
}

TEST(SingleInstanceTest, ASocketLeftByACrashedAppIsTakenOver) {
    cg::testing::TempDir dir;
    const QString path = QString::fromStdString((dir.path() / "instance").string());
    {
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance app(path);
    EXPECT_EQ(app.claim({"brenvik"}, 500), SingleInstance::Role::primary);
    EXPECT_EQ(startAgain(path, {"brenvik"}), SingleInstance::Role::handedOver);
}

}  // namespace
}  // namespace brenvik::app
