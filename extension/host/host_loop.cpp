#include "host_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>

namespace brenvik::extension {

namespace {
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

HostLoop::HostLoop() {
    sigset_t set = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd_ < 0 || wakeFd_ < 0) throw std::runtime_error("cannot set up the main loop");
}

HostLoop::~HostLoop() {
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void HostLoop::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void HostLoop::async(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(fn));
    }
    wake();
}

std::shared_ptr<cg::platform::WorkItem> HostLoop::asyncAfter(cg::platform::Duration delay, std::function<void()> fn) {
    auto item = std::make_shared<cg::platform::WorkItem>(std::move(fn));
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(std::chrono::steady_clock::now() + delay, item);
    }
    wake();
    return item;
}

void HostLoop::sync(std::function<void()> fn) {
    if (isCurrent()) throw std::logic_error("sync called on its own queue: main");
    std::promise<void> done;
    async([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

bool HostLoop::isCurrent() const { return runner_ == std::this_thread::get_id(); }

void HostLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
}

int HostLoop::run() {
    runner_ = std::this_thread::get_id();
    for (;;) {
        std::deque<std::function<void()>> batch;
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return 0;
            auto now = std::chrono::steady_clock::now();
            while (!timers_.empty() && timers_.begin()->first <= now) {
                auto item = timers_.begin()->second;
                timers_.erase(timers_.begin());
                batch.push_back([item] { item->perform(); });
            }
            while (!work_.empty()) {
                batch.push_back(std::move(work_.front()));
                work_.pop_front();
            }
            if (!timers_.empty()) {
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now).count();
                timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
            }
        }
        for (auto& fn : batch) fn();
        if (!batch.empty()) continue;

        struct pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info {};
            if (::read(signalFd_, &info, sizeof info) == sizeof info) return static_cast<int>(info.ssi_signo);
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] auto n = ::read(wakeFd_, &value, sizeof value);
        }
    }
}

}  // namespace brenvik::extension
