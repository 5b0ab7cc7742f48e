#pragma once
// Counts the bytes of every allowed flow in the filter host: cumulative totals per flow become
// increments per subject, drained once a second by the recorder. Bounded in flows tracked.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "flow/uuid.h"
#include "foundation/intrusive_order.h"
#include "foundation/log_rate_limit.h"
#include "platform/dispatch.h"
#include "traffic/live_codec.h"
#include "traffic/traffic_model.h"

namespace cg {

// The operating system's identifier of one socket flow.
using TrafficFlowID = UUID;

class TrafficMeter {
public:
    struct FlowState {
        // Shared by every tracked flow of the subject (most flows of an app go to few places).
        const TrafficSubject* subject = nullptr;
        std::uint64_t reportedBytesIn = 0;
        std::uint64_t reportedBytesOut = 0;
        double lastUpdate = 0;
        bool hasReported = false;
    };

    // Under load a pass at the limit comes every few thousand new flows: its log line is written
    // once per interval, counting the flows evicted since the last one.
    static constexpr platform::Duration kEvictionLogInterval = std::chrono::seconds(10);

    // logClock times the eviction line's interval; the system's steady clock when null.
    explicit TrafficMeter(std::size_t maxTrackedFlows = 20000, double unreportedFlowLifetime = 120.0,
                          std::shared_ptr<platform::Clock> logClock = nullptr);
    static TrafficMeter& shared();

    void registerFlow(const TrafficFlowID& flowID, TrafficSubject subject, double now);
    // resolveSubject runs at most once, without the lock held, only for an untracked flow with
    // a non-zero total.
    void ingest(const TrafficFlowID& flowID, std::uint64_t totalBytesIn, std::uint64_t totalBytesOut, bool isClosed,
                double now, const std::function<std::optional<TrafficSubject>()>& resolveSubject);
    // Everything accumulated since the last drain, with per-app and grand-total roll-ups.
    TrafficCounterMap drain(double now);
    // The predicate runs with the lock held and must not call back into the meter.
    void discardPending(const std::function<bool(const TrafficSubject&)>& matching);
    void reset();
    std::size_t trackedFlowCount() const;
    // The filter host holds it to the connections it can track; flows over it go at the next
    // flow taken in, least recently updated first.
    void setMaxTrackedFlows(std::size_t maxTrackedFlows);

private:
    // A tracked flow and its neighbours in the order of last touch (registered or updated), so
    // the stale and the least recently updated flows are at the oldest end. The order is by
    // touch, not by sorting `now`: two threads may pass times a few microseconds out of order,
    // which at worst leaves a just-stale flow for the next walk. Nodes of an unordered_map stay
    // put until erased, so the links point straight at them.
    struct TrackedFlow;
    using Entry = std::pair<const TrafficFlowID, TrackedFlow>;
    struct TrackedFlow {
        FlowState state;
        OrderLinks<Entry> touched;
    };
    struct TouchLinks {
        OrderLinks<Entry>& operator()(Entry& entry) const { return entry.second.touched; }
    };
    using FlowMap = std::unordered_map<TrafficFlowID, TrackedFlow>;

    // What a pass at the limit takes out: freed and logged when this goes, after the lock is
    // released, so the pass holds the threads registering flows meanwhile no longer than it must.
    struct Eviction {
        std::vector<FlowMap::node_type> flows;
        std::size_t evicted = 0;
        std::size_t limit = 0;
        TrafficMeter* meter = nullptr;
        ~Eviction();
    };
    void logEviction(std::size_t evicted, std::size_t limit);

    // The subject's shared copy, counted once more / once less.
    const TrafficSubject* holdSubjectLocked(TrafficSubject subject);
    void releaseSubjectLocked(const TrafficSubject* subject);
    void enforceFlowLimitLocked(double now, Eviction& eviction);
    void dropStaleUnreportedLocked(double now, Eviction* eviction = nullptr);
    void eraseLocked(Entry& entry, Eviction* eviction = nullptr);
    // A sample of a tracked flow's totals: the increase since the last one goes to pending.
    void takeLocked(Entry& entry, std::uint64_t totalBytesIn, std::uint64_t totalBytesOut, bool isClosed, double now);

    mutable platform::AdaptiveMutex lock_;
    FlowMap flows_;
    IntrusiveOrder<Entry, TouchLinks> byTouch_;
    TrafficCounterMap pending_;
    double lastMaintenance_ = 0;
    std::unordered_set<TrafficFlowID> evictedReportedFlows_;
    // The subjects of tracked flows, with how many flows hold each.
    std::unordered_map<TrafficSubject, std::size_t, TrafficSubjectHash> subjects_;
    std::size_t maxTrackedFlows_;
    const double unreportedFlowLifetime_;
    const std::shared_ptr<platform::Clock> logClock_;
    LogRateLimit evictionLog_{kEvictionLogInterval};
    std::atomic<std::uint64_t> evictedSinceLogged_{0};
};

}  // namespace cg
