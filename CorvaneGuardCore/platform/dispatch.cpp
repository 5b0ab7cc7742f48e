/*
 * Runs closures on worker threads or on whichever thread drives the queue by hand. Work waits in a
 * FIFO; delayed work sits in a map sorted by deadline and joins the FIFO once the queue's clock
 * reaches it. Both kinds of queue release their mutex before running a closure, so work may post
 * to its own queue. Each kind records which thread is running its work, and sync uses that to
 * refuse a call that would wait on itself.
 */
#include "platform/dispatch.h"

#include <pthread.h>

#include <cassert>
#include <future>
#include <stdexcept>

namespace cg::platform {

std::shared_ptr<Clock> SystemClock::shared() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

namespace {
class SystemWallClock final : public WallClock {
public:
    double secondsSince1970() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
};

thread_local const void* tCurrentQueue = nullptr;

void runSync(Queue& q, std::function<void()> fn) {
    if (q.isCurrent()) {
        throw std::logic_error("sync called on its own queue: " + q.label());
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference holds because get() below keeps this frame alive until fn has run. An
    // exception from fn travels through the promise and is thrown again there.
    q.async([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}
}  // namespace

std::shared_ptr<WallClock> WallClock::system() {
    static auto clock = std::make_shared<SystemWallClock>();
    return clock;
}

void WorkItem::perform() {
    // A cancel that lands after this check no longer stops the work. The exchange lets one caller
    // through, so a second perform() returns without running fn_.
    if (cancelled_) return;
    bool expected = false;
    if (!performed_.compare_exchange_strong(expected, true)) return;
    fn_();
}

// -------------------------------------------------------------- ThreadedQueue

ThreadedQueue::ThreadedQueue(std::string label, unsigned threads, std::shared_ptr<Clock> clock)
    : label_(std::move(label)), clock_(std::move(clock)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadedQueue::~ThreadedQueue() {
    {
        // Set under the lock, or a worker that has just seen stopping_ false could begin waiting
        // after the notify and sleep on.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
}

void ThreadedQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

std::shared_ptr<WorkItem> ThreadedQueue::asyncAfter(Duration delay, std::function<void()> fn) {
    auto item = std::make_shared<WorkItem>(std::move(fn));
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(clock_->now() + delay, item);
    }
    // Workers may be asleep until a later deadline, or with none; waking them makes them work out
    // their wait again.
    cv_.notify_all();
    return item;
}

void ThreadedQueue::sync(std::function<void()> fn) { runSync(*this, std::move(fn)); }

bool ThreadedQueue::isCurrent() const { return tCurrentQueue == this; }

void ThreadedQueue::run() {
    tCurrentQueue = this;
    // The label's last part names the thread (at most 15 bytes), so profiles and tools tell the
    // queues apart.
    const auto dot = label_.rfind('.');
    ::pthread_setname_np(::pthread_self(), label_.substr(dot == std::string::npos ? 0 : dot + 1, 15).c_str());
    const bool onSteadyClock = dynamic_cast<const SystemClock*>(clock_.get()) != nullptr;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Due timers join the FIFO in deadline order.
        auto now = clock_->now();
        // Timers with equal deadlines keep the order they were added in. A cancelled one is moved
        // as well, and perform() then skips it.
        while (!timers_.empty() && timers_.begin()->first <= now) {
            auto item = timers_.begin()->second;
            timers_.erase(timers_.begin());
            work_.push_back([item] { item->perform(); });
        }
        if (!work_.empty()) {
            auto fn = std::move(work_.front());
            work_.pop_front();
            // Unlocked so the work can post here and other workers can go on. Work given to async
            // must not throw, since an exception leaving this thread ends the process; sync
            // catches its own.
            lock.unlock();
            fn();
            lock.lock();
            continue;
        }
        // Reached only with an empty FIFO: queued work is finished before the thread ends, while
        // timers not yet due are dropped.
        if (stopping_) break;
        if (timers_.empty()) {
            cv_.wait(lock);
        } else if (onSteadyClock) {
            // Sleeps until the deadline: an idle queue with a timer far off must not wake.
            cv_.wait_for(lock, timers_.begin()->first - now);
        } else {
            // A manual clock moves without telling: wake every 10 ms to re-read it.
            auto wait = timers_.begin()->first - now;
            cv_.wait_for(lock, std::min<Duration>(wait, std::chrono::milliseconds(10)));
        }
    }
}

// ----------------------------------------------------------------- ManualQueue

ManualQueue::ManualQueue(std::string label, std::shared_ptr<Clock> clock)
    : label_(std::move(label)), clock_(std::move(clock)) {}

void ManualQueue::async(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(fn));
}

std::shared_ptr<WorkItem> ManualQueue::asyncAfter(Duration delay, std::function<void()> fn) {
    auto item = std::make_shared<WorkItem>(std::move(fn));
    std::lock_guard lock(mutex_);
    timers_.emplace(clock_->now() + delay, item);
    return item;
}

void ManualQueue::sync(std::function<void()> fn) {
    if (isCurrent()) throw std::logic_error("sync called on its own queue: " + label_);
    // Nobody else drains a manual queue: run what is queued, then the work itself, in order.
    async(std::move(fn));
    runAll();
}

bool ManualQueue::isCurrent() const { return runner_.load() == std::this_thread::get_id(); }

bool ManualQueue::runOne() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        auto now = clock_->now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            auto item = timers_.begin()->second;
            timers_.erase(timers_.begin());
            work_.push_back([item] { item->perform(); });
        }
        if (work_.empty()) return false;
        fn = std::move(work_.front());
        work_.pop_front();
    }
    // Restored even when the work throws: sync passes work's exceptions to its caller.
    struct Current {
        ManualQueue* queue;
        // The outer values are kept so that a run started inside another queue's work hands the
        // thread back to that queue afterwards.
        std::thread::id previous;
        const void* previousQueue;
        ~Current() {
            tCurrentQueue = previousQueue;
            queue->runner_ = previous;
        }
    } current{this, runner_.exchange(std::this_thread::get_id()), tCurrentQueue};
    tCurrentQueue = this;
    fn();
    return true;
}

std::size_t ManualQueue::runAll() {
    // The clock is not moved here. Work that queues itself again without a delay keeps this loop
    // going.
    std::size_t n = 0;
    while (runOne()) ++n;
    return n;
}

std::size_t ManualQueue::advance(Duration d) {
    auto manual = std::dynamic_pointer_cast<ManualClock>(clock_);
    std::size_t n = runAll();
    if (!manual) return n;
    auto target = manual->now() + d;
    // Step through deadlines so work scheduled by earlier timers sees the right time.
    for (;;) {
        // With timers at 1 s and 3 s, advancing by 2 s from 0 sets the clock to 1 s, runs the
        // first, then stops at 2 s with the other still waiting. If the first asks for another 0.5
        // s, that falls due at 1.5 s and runs in this call too.
        TimePoint next;
        if (!nextDeadline(next) || next > target) break;
        if (next > manual->now()) manual->set(next);
        n += runAll();
    }
    manual->set(target);
    n += runAll();
    return n;
}

std::size_t ManualQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    // Cancelled items stay in timers_ until they fall due, so they are left out here; once moved
    // to work_ they count like other work.
    for (const auto& [when, item] : timers_) live += item->isCancelled() ? 0 : 1;
    return work_.size() + live;
}

bool ManualQueue::nextDeadline(TimePoint& out) const {
    std::lock_guard lock(mutex_);
    // The map is sorted, so the first item not cancelled is the earliest. Without one, out is left
    // as it was.
    for (const auto& [when, item] : timers_) {
        if (item->isCancelled()) continue;
        out = when;
        return true;
    }
    return false;
}

// ------------------------------------------------------------------ main queue

namespace {
// Never destroyed: a worker posting to the main queue during exit must still find it.
std::mutex& gMainMutex = *new std::mutex;
std::shared_ptr<Queue>& gMainQueue = *new std::shared_ptr<Queue>;
std::atomic<std::thread::id> gMainThread{};
}  // namespace

void setMainQueue(std::shared_ptr<Queue> queue) {
    std::lock_guard lock(gMainMutex);
    gMainQueue = std::move(queue);
}

std::shared_ptr<Queue> mainQueue() {
    std::lock_guard lock(gMainMutex);
    if (!gMainQueue) gMainQueue = std::make_shared<SerialQueue>("main");
    return gMainQueue;
}

bool isMainThread() {
    // True for the marked thread, and also for a thread now running the main queue's work. The
    // second test creates the main queue when there is none.
    if (gMainThread.load() == std::this_thread::get_id()) return true;
    return mainQueue()->isCurrent();
}

void markCurrentThreadAsMain() { gMainThread = std::this_thread::get_id(); }

}  // namespace cg::platform
