/*
 * Moves a throttler through idle, scheduled and running under one mutex. throttle queues work from
 * idle and otherwise only leaves its block for later; run takes the block and executes it
 * unlocked, and its Finish guard either returns to idle or queues the trailing run. The queues
 * must not run work inline, since async and asyncAfter are called with the mutex held and run
 * locks it again.
 */
#include "foundation/throttler.h"

namespace cg {

std::shared_ptr<Throttler> Throttler::create(std::shared_ptr<platform::Clock> clock) {
    return std::shared_ptr<Throttler>(new Throttler(std::move(clock)));
}

void Throttler::throttle(const std::weak_ptr<Throttler>& throttler, platform::Duration delay,
                         std::shared_ptr<platform::Queue> queue, std::function<void()> block) {
    auto self = throttler.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    switch (self->state_) {
        case State::scheduled:
            // The scheduled run has not started, so it still comes after this request.
            self->block_ = std::move(block);
            // The delay and queue of the request that scheduled the run stay in force.
            return;
        case State::running:
            // The executing run may already have read what this request is about.
            self->block_ = std::move(block);
            self->trailing_ = true;
            self->trailingDelay_ = delay;
            self->queue_ = std::move(queue);
            return;
        case State::idle:
            break;
    }
    self->block_ = std::move(block);
    self->state_ = State::scheduled;
    self->queue_ = queue;
    auto now = self->clock_->now();
    auto work = [self] { self->run(); };
    // The test is strict: with a delay of 10 and a last run ended at 100, a request at 110 still
    // waits, until 120.
    if (!self->lastFire_ || *self->lastFire_ < now - delay) {
        queue->async(std::move(work));
    } else {
        queue->asyncAfter(delay, std::move(work));
    }
}

void Throttler::run() {
    std::function<void()> block;
    {
        std::lock_guard lock(mutex_);
        block = std::move(block_);
        block_ = nullptr;
        state_ = State::running;
    }
    // Ends the run even when the block throws, so the throttler never stays stuck.
    struct Finish {
        Throttler* t;
        ~Finish() {
            std::lock_guard lock(t->mutex_);
            t->lastFire_ = t->clock_->now();
            if (!t->trailing_) {
                t->state_ = State::idle;
                t->queue_.reset();
                return;
            }
            t->trailing_ = false;
            t->state_ = State::scheduled;
            auto self = t->shared_from_this();
            t->queue_->asyncAfter(t->trailingDelay_, [self] { self->run(); });
        }
    } finish{this};
    // The mutex is free here, so a block may call throttle itself; that request finds the running
    // state and becomes the trailing run.
    if (block) block();
}

bool Throttler::hasPendingRun() const {
    std::lock_guard lock(mutex_);
    return state_ != State::idle;
}

std::optional<platform::TimePoint> Throttler::lastFire() const {
    std::lock_guard lock(mutex_);
    return lastFire_;
}

}  // namespace cg
