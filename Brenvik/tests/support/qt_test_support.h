#pragma once
// What every app test binary shares: the role of the process and a main queue tests drive.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch.h"

namespace brenvik::testing {

// Sets the app's bundle identifier and the private environment; called by the test mains.
void prepareAppTestProcess();

// A ManualQueue on a ManualClock installed as the main queue for the lifetime of the object;
// the previous main queue comes back afterwards. Tests advance virtual time with it.
class VirtualMainQueue {
public:
    VirtualMainQueue();
    ~VirtualMainQueue();
    VirtualMainQueue(const VirtualMainQueue&) = delete;
    VirtualMainQueue& operator=(const VirtualMainQueue&) = delete;

    cg::platform::ManualQueue& queue() { return *queue_; }
    const std::shared_ptr<cg::platform::ManualClock>& clock() const { return clock_; }
    // Runs what is queued, then what falls due within `d` of virtual time.
    std::size_t advance(cg::platform::Duration d) { return queue_->advance(d); }
    std::size_t runAll() { return queue_->runAll(); }
    // Runs main-queue work as it arrives, including work posted by other threads (transfers,
    // compilation), until done() holds. False when `limit` passes first, so a stuck case
    // fails instead of hanging; it is a bound, never a delay.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    class Signalling;
    std::shared_ptr<cg::platform::ManualClock> clock_;
    std::shared_ptr<cg::platform::ManualQueue> queue_;
    std::shared_ptr<Signalling> signalling_;
    std::shared_ptr<cg::platform::Queue> previous_;
};

}  // namespace brenvik::testing
