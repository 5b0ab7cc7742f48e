#pragma once
// Runs a block at most once per interval for a burst of requests. The first request after a
// quiet interval runs at once; a request within one interval of the last run is held back a
// full interval. Requests never get lost: one that arrives while a run is scheduled joins it
// (its block replaces the scheduled one), and one that arrives while a run is executing leads
// to one trailing run an interval after that run ends, with the newest block. Safe to call from
// any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch.h"

namespace cg {

class Throttler : public std::enable_shared_from_this<Throttler> {
public:
    static std::shared_ptr<Throttler> create(std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared());

    // The throttler is held weakly: once it is gone the call does nothing. A scheduled run
    // keeps it alive until the run has finished.
    static void throttle(const std::weak_ptr<Throttler>& throttler, platform::Duration delay,
                         std::shared_ptr<platform::Queue> queue, std::function<void()> block);
    void throttle(platform::Duration delay, std::shared_ptr<platform::Queue> queue, std::function<void()> block) {
        throttle(weak_from_this(), delay, std::move(queue), std::move(block));
    }

    // True from the request that schedules a run until the last run it leads to has finished.
    bool hasPendingRun() const;
    // When the last run finished; nothing for a throttler that never ran.
    std::optional<platform::TimePoint> lastFire() const;

    Throttler(const Throttler&) = delete;
    Throttler& operator=(const Throttler&) = delete;

private:
    explicit Throttler(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}
    enum class State { idle, scheduled, running };
    void run();

    std::shared_ptr<platform::Clock> clock_;
    mutable std::mutex mutex_;
    State state_ = State::idle;
    std::function<void()> block_;
    bool trailing_ = false;
    platform::Duration trailingDelay_{};
    std::shared_ptr<platform::Queue> queue_;
    std::optional<platform::TimePoint> lastFire_;
};

}  // namespace cg
