#pragma once
// A blocked app often retries one destination many times a second. Every attempt is blocked,
// but only one record per process and destination is stored per window.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace cg {

class BlockedFlowRecordThrottle {
public:
    using Clock = std::function<double()>;  // seconds since 1970

    static constexpr double defaultInterval = 10.0;
    static constexpr std::size_t defaultCapacity = 2048;

    BlockedFlowRecordThrottle(double interval, std::size_t capacity, Clock now);

    // True when the connection is to be stored now (its time is then remembered); false while
    // a record of the same process and destination lies inside the window.
    bool shouldRecord(const std::string& processKey, const std::optional<std::string>& hostname, const std::string& ip);

    std::size_t keyCount() const;

    // The process key, U+001F, then the lower-cased hostname when present and not empty, else
    // the ip as given.
    static std::string key(const std::string& processKey, const std::optional<std::string>& hostname, const std::string& ip);

private:
    bool isRecent(double last, double t) const { return last <= t && t - last < interval_; }

    const double interval_;
    const std::size_t capacity_;
    const Clock now_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, double> lastRecordedAt_;
};

}  // namespace cg
