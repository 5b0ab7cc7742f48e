#pragma once
// Queues, clocks and cancellable work: the threading layer every service builds on.
// Services take a Queue and a Clock so tests can drive time by hand and never sleep.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cg::platform {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Monotonic time source for timers and throttles.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    static std::shared_ptr<Clock> shared();
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
    TimePoint now() const override { return TimePoint(Duration(now_.load())); }
    void advance(Duration d) { now_ += d.count(); }
    void set(TimePoint t) { now_ = t.time_since_epoch().count(); }

private:
    std::atomic<Duration::rep> now_;
};

// Calendar time in seconds since 1970, injectable for tests.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual double secondsSince1970() const = 0;
    static std::shared_ptr<WallClock> system();
};

class ManualWallClock final : public WallClock {
public:
    explicit ManualWallClock(double start = 1.7e9) : now_(start) {}
    double secondsSince1970() const override { return now_.load(); }
    void set(double s) { now_ = s; }
    void advance(double s) { now_ = now_.load() + s; }

private:
    std::atomic<double> now_;
};

// A mutex whose waiters spin a little before they sleep. For a lock that several threads take
// for a few microseconds at a time, where putting a waiter to sleep and waking it again costs
// more than the wait itself (on a virtual machine a wake-up can take tens of microseconds).
class AdaptiveMutex {
public:
    AdaptiveMutex() = default;
    ~AdaptiveMutex() { ::pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { ::pthread_mutex_lock(&mutex_); }
    bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { ::pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// A unit of work that can be cancelled before it runs.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> fn) : fn_(std::move(fn)) {}
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    // Runs the work unless it was cancelled; runs at most once.
    void perform();

private:
    std::function<void()> fn_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> performed_{false};
};

class Queue {
public:
    virtual ~Queue() = default;
    virtual void async(std::function<void()> fn) = 0;
    // Runs fn after the delay, measured on the queue's clock. The returned item can cancel it.
    virtual std::shared_ptr<WorkItem> asyncAfter(Duration delay, std::function<void()> fn) = 0;
    // Runs fn on the queue and waits for it. Must not be called from the queue itself.
    virtual void sync(std::function<void()> fn) = 0;
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

// Threads draining one FIFO with timers on the queue's clock.
class ThreadedQueue : public Queue {
public:
    ~ThreadedQueue() override;
    void async(std::function<void()> fn) override;
    std::shared_ptr<WorkItem> asyncAfter(Duration delay, std::function<void()> fn) override;
    void sync(std::function<void()> fn) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

protected:
    ThreadedQueue(std::string label, unsigned threads, std::shared_ptr<Clock> clock);

private:
    void run();
    std::string label_;
    std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    std::multimap<TimePoint, std::shared_ptr<WorkItem>> timers_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// One labelled thread running work in FIFO order.
class SerialQueue final : public ThreadedQueue {
public:
    explicit SerialQueue(std::string label, std::shared_ptr<Clock> clock = SystemClock::shared())
        : ThreadedQueue(std::move(label), 1, std::move(clock)) {}
};

// A fixed pool of threads; work may run in parallel.
class ConcurrentQueue final : public ThreadedQueue {
public:
    ConcurrentQueue(std::string label, unsigned threads, std::shared_ptr<Clock> clock = SystemClock::shared())
        : ThreadedQueue(std::move(label), threads == 0 ? 1 : threads, std::move(clock)) {}
};

// A queue that runs nothing until told to: for tests, and for hosts with their own loop.
// Delayed work becomes due when the attached ManualClock (or any clock) reaches its time.
class ManualQueue final : public Queue {
public:
    explicit ManualQueue(std::string label = "manual", std::shared_ptr<Clock> clock = std::make_shared<ManualClock>());
    void async(std::function<void()> fn) override;
    std::shared_ptr<WorkItem> asyncAfter(Duration delay, std::function<void()> fn) override;
    void sync(std::function<void()> fn) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Runs queued and due work, including work that the run itself queues. Returns how many ran.
    std::size_t runAll();
    // Advances the clock (when it is a ManualClock) by d and runs what becomes due, in time order.
    std::size_t advance(Duration d);
    std::size_t pendingCount() const;
    // Time at which the earliest delayed item is due, if any.
    bool nextDeadline(TimePoint& out) const;
    const std::shared_ptr<Clock>& clock() const { return clock_; }

private:
    bool runOne();
    std::string label_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    std::multimap<TimePoint, std::shared_ptr<WorkItem>> timers_;
    std::atomic<std::thread::id> runner_{};
};

// The host's main queue: the app posts to its event loop, the filter host runs its own loop,
// tests install a ManualQueue. Until one is installed a SerialQueue labelled "main" serves.
void setMainQueue(std::shared_ptr<Queue> queue);
std::shared_ptr<Queue> mainQueue();
bool isMainThread();
// Marks the calling thread as the main thread (hosts whose loop runs on the thread of main()).
void markCurrentThreadAsMain();

}  // namespace cg::platform
