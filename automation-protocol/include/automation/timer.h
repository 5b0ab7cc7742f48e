#pragma once
// One-shot timers behind an interface, so the server's request timeout can be driven by tests.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace automation {

class AutomationTimerScheduler {
public:
    using Duration = std::chrono::steady_clock::duration;
    virtual ~AutomationTimerScheduler() = default;
    // Runs action once after delay, on any thread, unless the returned cancel function (safe to
    // call more than once) runs first.
    virtual std::function<void()> schedule(Duration delay, std::function<void()> action) = 0;
};

// Fires due actions only when advanced; for tests.
class ManualTimerScheduler : public AutomationTimerScheduler {
public:
    std::function<void()> schedule(Duration delay, std::function<void()> action) override;
    // Moves the manual clock on and runs, on this thread, every action that is due.
    void advance(Duration by);
    std::size_t pendingCount() const;
    // Waits (in real time, up to limit) until at least count actions are pending.
    bool waitForPending(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Entry {
        std::size_t id;
        Duration due;
        std::function<void()> action;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Duration now_{};
    std::size_t nextID_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace automation
