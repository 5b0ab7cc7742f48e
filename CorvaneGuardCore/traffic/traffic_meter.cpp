#include "traffic/traffic_meter.h"

#include <algorithm>
#include <string>

#include "foundation/logger.h"

namespace cg {

TrafficMeter::TrafficMeter(std::size_t maxTrackedFlows, double unreportedFlowLifetime, std::shared_ptr<platform::Clock> logClock)
    : maxTrackedFlows_(std::max<std::size_t>(maxTrackedFlows, 1)),
      unreportedFlowLifetime_(unreportedFlowLifetime),
      logClock_(logClock ? std::move(logClock) : platform::SystemClock::shared()) {}

TrafficMeter& TrafficMeter::shared() {
    static TrafficMeter meter;
    return meter;
}

TrafficMeter::Eviction::~Eviction() {
    if (evicted > 0 && meter) meter->logEviction(evicted, limit);
}

void TrafficMeter::logEviction(std::size_t evicted, std::size_t limit) {
    evictedSinceLogged_.fetch_add(evicted);
    auto held = evictionLog_.admit(logClock_->now());
    if (!held) return;
    // A pass on another thread meanwhile lands in this line or the next, never in none.
    const auto count = evictedSinceLogged_.exchange(0);
    NELogger::info("[Traffic] Evicted " + std::to_string(count) + " idle flows to stay under " + std::to_string(limit) +
                   " tracked flows" + LogRateLimit::heldBackSuffix(*held));
}

const TrafficSubject* TrafficMeter::holdSubjectLocked(TrafficSubject subject) {
    auto& held = *subjects_.try_emplace(std::move(subject), 0).first;
    ++held.second;
    return &held.first;
}

void TrafficMeter::releaseSubjectLocked(const TrafficSubject* subject) {
    auto it = subjects_.find(*subject);
    if (--it->second == 0) subjects_.erase(it);
}

void TrafficMeter::eraseLocked(Entry& entry, Eviction* eviction) {
    byTouch_.remove(entry);
    releaseSubjectLocked(entry.second.state.subject);
    auto it = flows_.find(entry.first);
    if (eviction) {
        eviction->flows.push_back(flows_.extract(it));
    } else {
        flows_.erase(it);
    }
}

// Stale flows sit at the oldest end, so the walk stops at the first flow updated within the
// lifetime; reported flows it passes stay.
void TrafficMeter::dropStaleUnreportedLocked(double now, Eviction* eviction) {
    for (Entry* entry = byTouch_.oldest; entry && now - entry->second.state.lastUpdate >= unreportedFlowLifetime_;) {
        Entry* newer = entry->second.touched.newer;
        if (!entry->second.state.hasReported) eraseLocked(*entry, eviction);
        entry = newer;
    }
}

void TrafficMeter::enforceFlowLimitLocked(double now, Eviction& eviction) {
    if (flows_.size() < maxTrackedFlows_) return;
    // Each pass leaves a tenth of the table free, so the next pass is that many new flows away:
    // stale unreported flows go first, then the least recently updated as far as needed.
    const std::size_t target = maxTrackedFlows_ - std::max<std::size_t>(1, maxTrackedFlows_ / 10);
    eviction.flows.reserve(flows_.size() - target);
    dropStaleUnreportedLocked(now, &eviction);
    if (flows_.size() <= target) return;
    const std::size_t k = flows_.size() - target;
    if (evictedReportedFlows_.size() >= maxTrackedFlows_) evictedReportedFlows_.clear();
    for (std::size_t i = 0; i < k; ++i) {
        Entry& oldest = *byTouch_.oldest;
        if (oldest.second.state.hasReported) evictedReportedFlows_.insert(oldest.first);
        eraseLocked(oldest, &eviction);
    }
    eviction.evicted = k;
    eviction.limit = maxTrackedFlows_;
    eviction.meter = this;
}

void TrafficMeter::registerFlow(const TrafficFlowID& flowID, TrafficSubject subject, double now) {
    Eviction eviction;  // before the lock: it goes after the lock is released
    std::lock_guard lock(lock_);
    if (auto it = flows_.find(flowID); it != flows_.end()) {
        const TrafficSubject* previous = it->second.state.subject;
        it->second.state.subject = holdSubjectLocked(std::move(subject));
        releaseSubjectLocked(previous);
        it->second.state.lastUpdate = now;
        byTouch_.moveToNewest(*it);
        return;
    }
    enforceFlowLimitLocked(now, eviction);
    byTouch_.append(*flows_.emplace(flowID, TrackedFlow{FlowState{holdSubjectLocked(std::move(subject)), 0, 0, now, false}, {}}).first);
}

void TrafficMeter::ingest(const TrafficFlowID& flowID, std::uint64_t totalBytesIn, std::uint64_t totalBytesOut,
                          bool isClosed, double now,
                          const std::function<std::optional<TrafficSubject>()>& resolveSubject) {
    {
        std::lock_guard lock(lock_);
        // Most samples are of flows tracked already: one look at the table does.
        if (auto it = flows_.find(flowID); it != flows_.end()) {
            takeLocked(*it, totalBytesIn, totalBytesOut, isClosed, now);
            return;
        }
    }
    if (totalBytesIn == 0 && totalBytesOut == 0) return;
    std::optional<TrafficSubject> resolved;
    if (resolveSubject) resolved = resolveSubject();
    if (!resolved) return;

    Eviction eviction;  // before the lock: it goes after the lock is released
    std::lock_guard lock(lock_);
    auto it = flows_.find(flowID);
    if (it == flows_.end()) {
        enforceFlowLimitLocked(now, eviction);
        it = flows_.emplace(flowID, TrackedFlow{FlowState{holdSubjectLocked(std::move(*resolved)), 0, 0, now, false}, {}}).first;
        byTouch_.append(*it);
    }
    takeLocked(*it, totalBytesIn, totalBytesOut, isClosed, now);
}

void TrafficMeter::takeLocked(Entry& entry, std::uint64_t totalBytesIn, std::uint64_t totalBytesOut, bool isClosed, double now) {
    const TrafficFlowID& flowID = entry.first;
    FlowState& state = entry.second.state;

    bool wasEvicted = !evictedReportedFlows_.empty() && evictedReportedFlows_.erase(flowID) > 0;
    if (wasEvicted) {
        // Its earlier totals are no longer known: take these as the new baseline.
        state.reportedBytesIn = std::max(state.reportedBytesIn, totalBytesIn);
        state.reportedBytesOut = std::max(state.reportedBytesOut, totalBytesOut);
    } else {
        std::uint64_t inc = totalBytesIn > state.reportedBytesIn ? totalBytesIn - state.reportedBytesIn : 0;
        std::uint64_t outc = totalBytesOut > state.reportedBytesOut ? totalBytesOut - state.reportedBytesOut : 0;
        state.reportedBytesIn = std::max(state.reportedBytesIn, totalBytesIn);
        state.reportedBytesOut = std::max(state.reportedBytesOut, totalBytesOut);
        if (inc != 0 || outc != 0) pending_[*state.subject] += TrafficCounter{outc, inc};
    }

    if (isClosed) {
        eraseLocked(entry);
        return;
    }
    state.lastUpdate = now;
    state.hasReported = true;
    byTouch_.moveToNewest(entry);
}

TrafficCounterMap TrafficMeter::drain(double now) {
    TrafficCounterMap taken;
    {
        std::lock_guard lock(lock_);
        if (now - lastMaintenance_ >= 30) {
            lastMaintenance_ = now;
            dropStaleUnreportedLocked(now);
        }
        taken.reserve(pending_.bucket_count());
        taken.swap(pending_);
    }
    if (taken.empty()) return taken;
    // Roll-ups are gathered per process key first, so each app subject is built once.
    std::unordered_map<std::string_view, TrafficCounter> perApp;
    TrafficCounter grand;
    for (const auto& [subject, counter] : taken) {
        if (!subject.isDestination()) continue;
        perApp[subject.processKey] += counter;
        grand += counter;
    }
    TrafficCounterMap rollUps;
    rollUps.reserve(perApp.size() + 1);
    for (const auto& [key, counter] : perApp) rollUps[TrafficSubject::app(std::string(key))] += counter;
    if (!grand.isZero()) rollUps[TrafficSubject::total()] += grand;
    // Pending app or total entries add to the roll-ups; every other node moves over as it is.
    for (auto& [subject, counter] : rollUps) {
        if (auto it = taken.find(subject); it != taken.end()) counter += it->second, taken.erase(it);
    }
    taken.merge(rollUps);
    return taken;
}

void TrafficMeter::discardPending(const std::function<bool(const TrafficSubject&)>& matching) {
    std::lock_guard lock(lock_);
    std::erase_if(pending_, [&](const auto& entry) { return matching(entry.first); });
}

void TrafficMeter::reset() {
    std::lock_guard lock(lock_);
    flows_.clear();
    byTouch_ = {};
    pending_.clear();
    evictedReportedFlows_.clear();
    subjects_.clear();
}

std::size_t TrafficMeter::trackedFlowCount() const {
    std::lock_guard lock(lock_);
    return flows_.size();
}

void TrafficMeter::setMaxTrackedFlows(std::size_t maxTrackedFlows) {
    std::lock_guard lock(lock_);
    maxTrackedFlows_ = std::max<std::size_t>(maxTrackedFlows, 1);
}

}  // namespace cg
