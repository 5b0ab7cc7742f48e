/*
 * Gives the test process the app's identity and lets a test drive the main queue itself.
 * VirtualMainQueue installs a Signalling wrapper around a manual queue, so work posted through it
 * is stored in the manual queue and also counted. runUntil() runs the stored work on the calling
 * thread, then sleeps until the count moves or the limit passes.
 */
#include "qt_test_support.h"

#include <condition_variable>
#include <mutex>

#include "foundation/file_service.h"
#include "platform/bundles.h"

namespace brenvik::testing {

void prepareAppTestProcess() {
    cg::platform::setMainBundleIdentifier(std::string(cg::FileService::kMainAppBundleIdentifier));
    cg::platform::markCurrentThreadAsMain();
}

// The manual queue as the main queue, telling runUntil() whenever work arrives.
class VirtualMainQueue::Signalling final : public cg::platform::Queue {
public:
    explicit Signalling(std::shared_ptr<cg::platform::ManualQueue> inner) : inner_(std::move(inner)) {}
    void async(std::function<void()> fn) override {
        // Queued before the count moves, so a woken runUntil() finds the work there.
        inner_->async(std::move(fn));
        poke();
    }
    std::shared_ptr<cg::platform::WorkItem> asyncAfter(cg::platform::Duration delay, std::function<void()> fn) override {
        auto item = inner_->asyncAfter(delay, std::move(fn));
        poke();
        return item;
    }
    void sync(std::function<void()> fn) override { inner_->sync(std::move(fn)); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    const std::string& label() const override { return inner_->label(); }

    std::uint64_t generation() {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }
    // Returns at once if work has arrived since `seen` was read, and false if the deadline passes
    // first.
    bool waitPast(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
    }

private:
    void poke() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++generation_;
        }
        cv_.notify_all();
    }
    std::shared_ptr<cg::platform::ManualQueue> inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
};

VirtualMainQueue::VirtualMainQueue()
    : clock_(std::make_shared<cg::platform::ManualClock>()),
      queue_(std::make_shared<cg::platform::ManualQueue>("main", clock_)),
      signalling_(std::make_shared<Signalling>(queue_)),
      previous_(cg::platform::mainQueue()) {
    cg::platform::setMainQueue(signalling_);
}

bool VirtualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Read before the queue runs: work that arrives during runAll() or done() then makes
        // waitPast() return at once instead of being slept through.
        const auto seen = signalling_->generation();
        queue_->runAll();
        if (done()) return true;
        // One last look, since the condition can become true without any work being posted.
        if (!signalling_->waitPast(seen, deadline)) return done();
    }
}

VirtualMainQueue::~VirtualMainQueue() { cg::platform::setMainQueue(previous_); }

}  // namespace brenvik::testing
