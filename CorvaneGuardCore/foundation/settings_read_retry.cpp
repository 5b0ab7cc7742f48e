/*
 * Keeps the latest delayed reload under a mutex, doubling the wait after each failure and
 * resetting it on success.
 */
#include "foundation/settings_read_retry.h"

#include <algorithm>

namespace cg {

SettingsReadRetry::~SettingsReadRetry() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) pending_->cancel();
}

void SettingsReadRetry::scheduleAfterFailure(std::function<void()> reload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) pending_->cancel();
    pending_ = platform::mainQueue()->asyncAfter(nextDelay_, std::move(reload));
    // Successive waits are 1, 2, 4, 8, 16, 32 and then 60 seconds.
    nextDelay_ = std::min(nextDelay_ * 2, kLongestDelay);
}

void SettingsReadRetry::succeeded() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) pending_->cancel();
    pending_.reset();
    nextDelay_ = kFirstDelay;
}

}  // namespace cg
