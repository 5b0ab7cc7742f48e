/*
 * Holds a ring of per-second counts and a store that keeps one ring for the total, one per app and
 * one per destination under its app. The store feeds the rings from decoded batches and reads them
 * back by scope, with all rings sharing the same window length. Nothing here locks, so callers
 * must keep changes and reads from overlapping.
 */
#pragma once
// The app's last minutes of traffic, one slot per second per subject.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "traffic/live_codec.h"
#include "traffic/traffic_model.h"

namespace cg {

// A fixed ring of per-second byte counts (32-bit, saturating) that advances with the newest
// second it has seen.
class TrafficSecondRing {
public:
    explicit TrafficSecondRing(long long capacity);

    long long capacity() const { return capacity_; }
    std::optional<std::int64_t> newestSecond() const { return newestSecond_; }
    std::optional<std::int64_t> lastActiveSecond() const { return lastActiveSecond_; }

    void add(const TrafficCounter& counter, std::int64_t second);
    TrafficCounter counter(std::int64_t second) const;
    void accumulate(std::vector<TrafficCounter>& into, std::int64_t endingAt) const;
    std::vector<TrafficCounter> window(std::int64_t endingAt, long long count) const;
    TrafficCounter sum(std::int64_t from, std::int64_t through) const;
    // since itself counts as active, and a ring that has seen no bytes is never active.
    bool hasActivity(std::int64_t since) const { return lastActiveSecond_ && *lastActiveSecond_ >= since; }

private:
    std::size_t slot(std::int64_t second) const;
    bool inLiveRange(std::int64_t second) const;

    // Declared before the two vectors because the constructor sizes them from it.
    long long capacity_;
    std::vector<std::uint32_t> bytesOut_;
    std::vector<std::uint32_t> bytesIn_;
    // Set only when the capacity is a power of two; empty means slot() uses the remainder.
    std::optional<std::int64_t> slotMask_;
    // The upper end of the live window, empty until the first add.
    std::optional<std::int64_t> newestSecond_;
    // The newest second with a nonzero count. It is not cleared when that second leaves the
    // window, so compare it with a cutoff, as hasActivity does.
    std::optional<std::int64_t> lastActiveSecond_;
};

class LiveTrafficStore {
public:
    static constexpr long long defaultWindowSeconds = 320;
    // Batches stamped further from 1970 than this come from no clock (the wire is not trusted);
    // within it the rings' arithmetic cannot overflow.
    static constexpr std::int64_t maxSecondDistance = std::int64_t{1} << 62;

    explicit LiveTrafficStore(long long windowSeconds = defaultWindowSeconds);

    long long windowSeconds() const { return windowSeconds_; }
    std::optional<std::int64_t> newestSecond() const { return newestSecond_; }
    // prune doesn't touch the total ring, so once total traffic has been seen this stays false
    // until reset, even with no apps left.
    bool isEmpty() const { return apps_.empty() && !totalRing_.lastActiveSecond(); }
    std::size_t trackedSubjectCount() const;

    void apply(const TrafficLiveBatch& batch);
    std::vector<TrafficCounter> counters(const TrafficScope& scope, std::int64_t endingAt, long long count) const;
    TrafficCounter sum(const TrafficScope& scope, std::int64_t endingAt, long long seconds) const;
    std::optional<std::int64_t> lastActiveSecond(const TrafficScope& scope) const;
    std::vector<TrafficBreakdownItem> breakdown(const TrafficScope& scope, std::int64_t endingAt, long long seconds,
                                                long long limit) const;
    void prune(std::int64_t now);
    void reset();
    void remove(const std::unordered_set<std::string>& processKeys,
                const std::unordered_set<TrafficSubject, TrafficSubjectHash>& destinations);

private:
    struct DestinationEntry {
        TrafficSecondRing ring;
        // Lets the IP address scope pick out its rings without parsing the destination text.
        TrafficSubject::Kind kind;
    };
    struct AppEntry {
        TrafficSecondRing ring;
        std::map<std::string, DestinationEntry> destinations;
    };

    AppEntry& appEntry(const std::string& processKey);
    std::vector<const TrafficSecondRing*> rings(const TrafficScope& scope) const;

    long long windowSeconds_;
    // Built from windowSeconds_, which must therefore stay declared above it.
    TrafficSecondRing totalRing_;
    std::map<std::string, AppEntry> apps_;
    std::optional<std::int64_t> newestSecond_;
};

}  // namespace cg
