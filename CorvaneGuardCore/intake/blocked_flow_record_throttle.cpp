/*
 * Decides whether one more blocked connection is worth storing. A call builds a key from process
 * and destination, compares the clock with the time last stored for that key, and either refuses
 * or stores the new time under one lock.
 */
#include "intake/blocked_flow_record_throttle.h"

#include <utility>

namespace cg {

BlockedFlowRecordThrottle::BlockedFlowRecordThrottle(double interval, std::size_t capacity, Clock now)
    : interval_(interval), capacity_(capacity), now_(std::move(now)) {}

std::string BlockedFlowRecordThrottle::key(const std::string& processKey, const std::optional<std::string>& hostname,
                                           const std::string& ip) {
    std::string key = processKey;
    key += '\x1F';
    if (hostname && !hostname->empty()) {
        for (char c : *hostname) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
        key += ip;
    }
    return key;
}

bool BlockedFlowRecordThrottle::shouldRecord(const std::string& processKey, const std::optional<std::string>& hostname,
                                             const std::string& ip) {
    std::string k = key(processKey, hostname, ip);
    // Read outside the lock: of two racing calls for one key exactly one still wins.
    const double t = now_();
    std::lock_guard<std::mutex> guard(lock_);
    auto found = lastRecordedAt_.find(k);
    if (found != lastRecordedAt_.end()) {
        // A refused attempt leaves the stored time alone, so steady retries still give a record
        // per window: with an interval of 10 and a record at 100, a call at 109 is refused and one
        // at 110 passes.
        if (isRecent(found->second, t)) return false;
        // Stale, or dated in the future (the clock went back): overwritten below.
    } else if (lastRecordedAt_.size() >= capacity_) {
        std::erase_if(lastRecordedAt_, [&](const auto& entry) { return !isRecent(entry.second, t); });
        // If no entry was stale, all are forgotten to bound the memory, so a destination still
        // inside its window can be recorded once more.
        if (lastRecordedAt_.size() >= capacity_) lastRecordedAt_.clear();
    }
    lastRecordedAt_[std::move(k)] = t;
    return true;
}

std::size_t BlockedFlowRecordThrottle::keyCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastRecordedAt_.size();
}

}  // namespace cg
