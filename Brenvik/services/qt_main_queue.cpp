/*
 * Implements the dispatch layer's queue on a Qt event loop by posting work to a context object, on
 * whose thread it runs. install has to be called on the main thread, because it marks the calling
 * thread as main.
 */
#include "services/qt_main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cassert>
#include <chrono>
#include <future>

namespace brenvik::services {

QtMainQueue::QtMainQueue(QObject* context) : context_(context) {}

void QtMainQueue::async(std::function<void()> fn) {
    QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

std::shared_ptr<cg::platform::WorkItem> QtMainQueue::asyncAfter(cg::platform::Duration delay, std::function<void()> fn) {
    auto item = std::make_shared<cg::platform::WorkItem>(std::move(fn));
    // Rounds up so that work never runs early: 1.2 ms becomes 2 ms.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    QPointer<QObject> context(context_);
    // The timer is created on the context's thread, whose event loop fires it, so the delay counts
    // from when this posted step runs.
    QMetaObject::invokeMethod(
        context_,
        [context, item, ms] {
            if (!context) return;
            QTimer::singleShot(std::max<long long>(ms, 0), context, [item] { item->perform(); });
        },
        Qt::QueuedConnection);
    return item;
}

void QtMainQueue::sync(std::function<void()> fn) {
    assert(!isCurrent() && "sync on the main queue from the main thread would deadlock");
    // Where asserts are compiled out, running inline avoids a blocking call that waits for its own
    // thread.
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(context_, std::move(fn), Qt::BlockingQueuedConnection);
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == context_->thread(); }

void QtMainQueue::install(QObject* context) {
    cg::platform::markCurrentThreadAsMain();
    cg::platform::setMainQueue(std::make_shared<QtMainQueue>(context));
}

}  // namespace brenvik::services
