#pragma once
// Keeps a line that repeats on every failure (a full disk, a broken database) from flooding the
// log: the first one goes out, then at most one per interval, carrying how many were held back.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/dispatch.h"

namespace cg {

class LogRateLimit {
public:
    explicit LogRateLimit(platform::Duration interval) : interval_(interval) {}

    // Nothing: hold this line back. Otherwise write it, with the number of lines held back since
    // the last one written.
    std::optional<std::uint64_t> admit(platform::TimePoint now) {
        std::lock_guard lock(mutex_);
        if (last_ && now - *last_ < interval_) {
            ++held_;
            return std::nullopt;
        }
        last_ = now;
        const auto held = held_;
        held_ = 0;
        return held;
    }

    // " (N more like it since)" for a line admitted after held ones; empty otherwise.
    static std::string heldBackSuffix(std::uint64_t held) {
        return held == 0 ? std::string() : " (" + std::to_string(held) + " more like it since)";
    }

private:
    const platform::Duration interval_;
    std::mutex mutex_;
    std::optional<platform::TimePoint> last_;
    std::uint64_t held_ = 0;
};

}  // namespace cg
