#pragma once
// Another try at reading the settings after a read that failed for a reason other than "no
// file". A service that keeps what it derived from the settings keeps it meanwhile (never the
// defaults, which would mean Allow All with no rules); the tries back off from one second to a
// minute, on the main queue, and stop at the first success.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"

namespace cg {

class SettingsReadRetry {
public:
    static constexpr platform::Duration kFirstDelay = std::chrono::seconds(1);
    static constexpr platform::Duration kLongestDelay = std::chrono::seconds(60);

    SettingsReadRetry() = default;
    // Cancels a pending try.
    ~SettingsReadRetry();
    SettingsReadRetry(const SettingsReadRetry&) = delete;
    SettingsReadRetry& operator=(const SettingsReadRetry&) = delete;

    // After a failed read: runs reload on the main queue after the next delay, replacing a try
    // already pending.
    void scheduleAfterFailure(std::function<void()> reload);
    // After a successful read: cancels a pending try and starts the delays over.
    void succeeded();

private:
    std::mutex mutex_;
    std::shared_ptr<platform::WorkItem> pending_;
    platform::Duration nextDelay_ = kFirstDelay;
};

}  // namespace cg
