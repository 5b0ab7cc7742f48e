#pragma once
// The filter host's main thread: a queue whose work and timers run on the thread that calls
// run(), which also waits for the termination signals. Construct it in main() before any other
// thread starts, so every thread inherits the blocked signals and only this loop takes them.

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch.h"

namespace brenvik::extension {

class HostLoop final : public cg::platform::Queue {
public:
    HostLoop();
    ~HostLoop() override;

    void async(std::function<void()> fn) override;
    std::shared_ptr<cg::platform::WorkItem> asyncAfter(cg::platform::Duration delay, std::function<void()> fn) override;
    void sync(std::function<void()> fn) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Runs work until SIGTERM, SIGINT or SIGHUP arrives (returns its number) or stop() (returns 0).
    int run();
    void stop();

private:
    void wake();

    std::string label_ = "main";
    int wakeFd_ = -1;
    int signalFd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    std::multimap<cg::platform::TimePoint, std::shared_ptr<cg::platform::WorkItem>> timers_;
    bool stopping_ = false;
    std::thread::id runner_;
};

}  // namespace brenvik::extension
