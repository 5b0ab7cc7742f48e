#pragma once
// Locks and lock-guarded values. Services keep shared state in Protected cells.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace cg {

class Lock {
public:
    virtual ~Lock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;

    // Runs fn with the lock held; the lock is released before a result or an exception leaves.
    template <typename F>
    decltype(auto) around(F&& fn) {
        std::lock_guard<Lock> guard(*this);
        return std::forward<F>(fn)();
    }
};

// A non-recursive lock whose lock word lives in its own heap cell and never moves.
class UnfairLock final : public Lock {
public:
    UnfairLock() : word_(std::make_unique<std::mutex>()) {}
    void lock() override { word_->lock(); }
    void unlock() override { word_->unlock(); }

private:
    std::unique_ptr<std::mutex> word_;
};

// One value behind its own lock. read() runs on a copy taken under the lock; write() runs on
// the stored value with the lock held, so only write() changes the value atomically.
template <typename T>
class Protected {
public:
    Protected() = default;
    explicit Protected(T value) : value_(std::move(value)) {}
    Protected(const Protected&) = delete;
    Protected& operator=(const Protected&) = delete;

    T get() const {
        std::lock_guard<UnfairLock> guard(lock_);
        return value_;
    }

    void set(T value) {
        std::unique_lock<UnfairLock> guard(lock_);
        T old = std::exchange(value_, std::move(value));
        guard.unlock();
        // The old value is destroyed outside the lock.
    }

    template <typename F>
    auto read(F&& fn) const -> std::invoke_result_t<F, const T&> {
        T copy = get();
        return std::forward<F>(fn)(static_cast<const T&>(copy));
    }

    // Runs fn on the stored value with the lock held; fn must not touch this cell again.
    template <typename F>
    auto write(F&& fn) -> std::invoke_result_t<F, T&> {
        std::lock_guard<UnfairLock> guard(lock_);
        return std::forward<F>(fn)(value_);
    }

    // Reads under the lock without copying; for large values when the closure is short.
    template <typename F>
    auto withLock(F&& fn) const -> std::invoke_result_t<F, const T&> {
        std::lock_guard<UnfairLock> guard(lock_);
        return std::forward<F>(fn)(static_cast<const T&>(value_));
    }

private:
    mutable UnfairLock lock_;
    T value_{};
};

}  // namespace cg
