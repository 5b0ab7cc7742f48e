/*
 * Keeps recent per-second traffic in memory and answers queries from it. apply sends each counter
 * to the total ring, an app's ring or a destination's ring, creating entries on first use. Queries
 * turn a scope into a list of rings and add those together second by second, so a scope over
 * several apps is a plain sum. The rings move forward as newer seconds arrive, while entries that
 * have gone quiet stay in the maps until prune, remove or reset takes them out.
 */
#include "traffic/live_store.h"

#include <algorithm>
#include <variant>

namespace cg {

namespace {
// Clamps the addend first, so the 64-bit sum can't wrap, and then the result. A slot at 4294967290
// plus 10 stays at 4294967295 instead of restarting near zero.
std::uint32_t saturatingAdd32(std::uint32_t slot, std::uint64_t add) {
    std::uint64_t sum = static_cast<std::uint64_t>(slot) + std::min<std::uint64_t>(add, UINT32_MAX);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}
}  // namespace

TrafficSecondRing::TrafficSecondRing(long long capacity)
    : capacity_(std::max<long long>(capacity, 1)),
      bytesOut_(static_cast<std::size_t>(capacity_), 0),
      bytesIn_(static_cast<std::size_t>(capacity_), 0) {
    // A power of two has a single bit set, so capacity & (capacity - 1) is 0 and a mask can
    // replace the division: 256 gives mask 255. The default window of 320 is not one and uses the
    // remainder.
    if ((capacity_ & (capacity_ - 1)) == 0) slotMask_ = capacity_ - 1;
}

std::size_t TrafficSecondRing::slot(std::int64_t second) const {
    if (slotMask_) return static_cast<std::size_t>(second & *slotMask_);
    std::int64_t r = second % capacity_;
    // The remainder of a negative second is negative in C++, so -1 with capacity 320 becomes slot
    // 319. The mask path needs no such step, as -1 & 255 is already 255.
    if (r < 0) r += capacity_;
    return static_cast<std::size_t>(r);
}

bool TrafficSecondRing::inLiveRange(std::int64_t second) const {
    // With newest second 1000 and capacity 320, seconds 681 to 1000 are live. Outside that range a
    // slot belongs to a different second, so reads must check this before using slot().
    return newestSecond_ && second <= *newestSecond_ && second > *newestSecond_ - capacity_;
}

void TrafficSecondRing::add(const TrafficCounter& c, std::int64_t s) {
    if (!newestSecond_) {
        newestSecond_ = s;
    } else if (s > *newestSecond_) {
        // A jump of a full capacity or more leaves nothing of the old window, so everything is
        // cleared at once and the loop below stays shorter than capacity_ steps.
        if (s - *newestSecond_ >= capacity_) {
            std::fill(bytesOut_.begin(), bytesOut_.end(), 0);
            std::fill(bytesIn_.begin(), bytesIn_.end(), 0);
        } else {
            // Clears the slots of the skipped seconds and of s itself. Going from 1000 to 1003
            // zeroes 1001, 1002 and 1003; without this they would still show the counts of
            // capacity_ seconds earlier.
            for (std::int64_t t = *newestSecond_ + 1; t <= s; ++t) {
                bytesOut_[slot(t)] = 0;
                bytesIn_[slot(t)] = 0;
            }
        }
        newestSecond_ = s;
    } else if (s <= *newestSecond_ - capacity_) {
        // The slot for a second this old already belongs to a newer one. A late second still
        // inside the window falls through and is added normally.
        return;
    }
    auto i = slot(s);
    bytesOut_[i] = saturatingAdd32(bytesOut_[i], c.bytesOut);
    bytesIn_[i] = saturatingAdd32(bytesIn_[i], c.bytesIn);
    // Moves forward only, so a late counter can't make the ring look idle for longer than it is.
    if (!c.isZero() && (!lastActiveSecond_ || *lastActiveSecond_ < s)) lastActiveSecond_ = s;
}

TrafficCounter TrafficSecondRing::counter(std::int64_t second) const {
    if (!inLiveRange(second)) return {};
    auto i = slot(second);
    return {bytesOut_[i], bytesIn_[i]};
}

void TrafficSecondRing::accumulate(std::vector<TrafficCounter>& into, std::int64_t endingAt) const {
    if (!newestSecond_ || into.empty()) return;
    auto n = static_cast<std::int64_t>(into.size());
    for (std::int64_t i = 0; i < n; ++i) {
        // The last element stands for endingAt and the first for endingAt - n + 1. With endingAt
        // 1000 and three elements, they are 998, 999 and 1000.
        std::int64_t second = endingAt - (n - 1 - i);
        // Adds to what is there, so several rings can be summed into one vector; seconds outside
        // this ring's window leave their element unchanged.
        if (inLiveRange(second)) into[static_cast<std::size_t>(i)] += counter(second);
    }
}

std::vector<TrafficCounter> TrafficSecondRing::window(std::int64_t endingAt, long long count) const {
    if (count < 1) return {};
    std::vector<TrafficCounter> out(static_cast<std::size_t>(count));
    accumulate(out, endingAt);
    return out;
}

TrafficCounter TrafficSecondRing::sum(std::int64_t from, std::int64_t through) const {
    TrafficCounter total;
    if (through < from) return total;
    // A range longer than the capacity is cut to its last capacity_ seconds, which bounds the loop
    // however early from is.
    for (std::int64_t s = std::max<std::int64_t>(from, through - capacity_ + 1); s <= through; ++s) total += counter(s);
    return total;
}

LiveTrafficStore::LiveTrafficStore(long long windowSeconds)
    : windowSeconds_(std::max<long long>(windowSeconds, 1)), totalRing_(windowSeconds_) {}

// Counts each app and each destination below it; the total ring is not included.
std::size_t LiveTrafficStore::trackedSubjectCount() const {
    std::size_t n = apps_.size();
    for (const auto& [key, app] : apps_) n += app.destinations.size();
    return n;
}

LiveTrafficStore::AppEntry& LiveTrafficStore::appEntry(const std::string& processKey) {
    auto it = apps_.find(processKey);
    // The returned reference stays valid while other apps are added, because std::map doesn't move
    // its elements on insertion.
    if (it == apps_.end()) it = apps_.emplace(processKey, AppEntry{TrafficSecondRing(windowSeconds_), {}}).first;
    return it->second;
}

void LiveTrafficStore::apply(const TrafficLiveBatch& batch) {
    if (batch.second > maxSecondDistance || batch.second < -maxSecondDistance) return;
    if (!newestSecond_ || *newestSecond_ < batch.second) newestSecond_ = batch.second;
    for (const auto& [subject, counter] : batch.counters) {
        // Skipped before any lookup, so a zero counter creates no entry.
        if (counter.isZero()) continue;
        switch (subject.kind) {
            case TrafficSubject::Kind::total: totalRing_.add(counter, batch.second); break;
            case TrafficSubject::Kind::app: appEntry(subject.processKey).ring.add(counter, batch.second); break;
            case TrafficSubject::Kind::domain:
            case TrafficSubject::Kind::ip: {
                // The bytes go to the destination's ring only. The app's own ring is fed by the
                // app records, so adding them here as well would count the traffic twice.
                auto& app = appEntry(subject.processKey);
                auto it = app.destinations.find(subject.destination);
                if (it == app.destinations.end()) {
                    // Destinations are keyed by text, and the kind is set by the first counter
                    // that creates the entry.
                    it = app.destinations
                             .emplace(subject.destination, DestinationEntry{TrafficSecondRing(windowSeconds_), subject.kind})
                             .first;
                }
                it->second.ring.add(counter, batch.second);
                break;
            }
        }
    }
}

// Gives the rings whose sum is the scope's traffic; an unknown app or destination adds none, so
// queries on it come out as zeros. The pointers lead into this store and must not be kept across
// prune, remove or reset.
std::vector<const TrafficSecondRing*> LiveTrafficStore::rings(const TrafficScope& scope) const {
    std::vector<const TrafficSecondRing*> out;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TrafficScope::Total>) {
                out.push_back(&totalRing_);
            } else if constexpr (std::is_same_v<T, TrafficScope::App>) {
                if (auto it = apps_.find(v.processKey); it != apps_.end()) out.push_back(&it->second.ring);
            } else if constexpr (std::is_same_v<T, TrafficScope::Destination>) {
                if (auto it = apps_.find(v.processKey); it != apps_.end()) {
                    if (auto d = it->second.destinations.find(v.destination); d != it->second.destinations.end()) {
                        out.push_back(&d->second.ring);
                    }
                }
            } else if constexpr (std::is_same_v<T, TrafficScope::IPAddresses>) {
                if (auto it = apps_.find(v.processKey); it != apps_.end()) {
                    for (const auto& [text, d] : it->second.destinations) {
                        if (d.kind == TrafficSubject::Kind::ip) out.push_back(&d.ring);
                    }
                }
            } else {
                for (const auto& key : v.processKeys) {
                    if (auto it = apps_.find(key); it != apps_.end()) out.push_back(&it->second.ring);
                }
            }
        },
        scope.value());
    return out;
}

std::vector<TrafficCounter> LiveTrafficStore::counters(const TrafficScope& scope, std::int64_t endingAt,
                                                       long long count) const {
    if (count < 1) return {};
    std::vector<TrafficCounter> out(static_cast<std::size_t>(count));
    for (const auto* ring : rings(scope)) ring->accumulate(out, endingAt);
    return out;
}

TrafficCounter LiveTrafficStore::sum(const TrafficScope& scope, std::int64_t endingAt, long long seconds) const {
    long long n = std::max<long long>(seconds, 1);
    TrafficCounter total;
    for (const auto* ring : rings(scope)) total += ring->sum(endingAt - n + 1, endingAt);
    return total;
}

std::optional<std::int64_t> LiveTrafficStore::lastActiveSecond(const TrafficScope& scope) const {
    std::optional<std::int64_t> latest;
    for (const auto* ring : rings(scope)) {
        if (auto s = ring->lastActiveSecond(); s && (!latest || *s > *latest)) latest = s;
    }
    return latest;
}

std::vector<TrafficBreakdownItem> LiveTrafficStore::breakdown(const TrafficScope& scope, std::int64_t endingAt,
                                                              long long seconds, long long limit) const {
    long long n = std::max<long long>(seconds, 1);
    // Both ends count: endingAt 1000 with 60 seconds starts at 941.
    std::int64_t from = endingAt - n + 1;
    std::vector<TrafficBreakdownItem> items;
    auto appItem = [&](const std::string& key, const AppEntry& app) {
        items.push_back({TrafficSubject::app(key), app.ring.sum(from, endingAt)});
    };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TrafficScope::Total>) {
                // The total is split by app, a single app by its destinations, and a group of apps
                // by its members. A single destination matches no branch and gives an empty list,
                // since it has nothing below it.
                for (const auto& [key, app] : apps_) appItem(key, app);
            } else if constexpr (std::is_same_v<T, TrafficScope::App> || std::is_same_v<T, TrafficScope::IPAddresses>) {
                auto it = apps_.find(v.processKey);
                if (it == apps_.end()) return;
                for (const auto& [text, d] : it->second.destinations) {
                    if (std::is_same_v<T, TrafficScope::IPAddresses> && d.kind != TrafficSubject::Kind::ip) continue;
                    items.push_back({{d.kind, v.processKey, text}, d.ring.sum(from, endingAt)});
                }
            } else if constexpr (std::is_same_v<T, TrafficScope::Apps>) {
                for (const auto& key : v.processKeys) {
                    if (auto it = apps_.find(key); it != apps_.end()) appItem(key, it->second);
                }
            }
        },
        scope.value());
    return TrafficBreakdownItem::ranked(std::move(items), limit);
}

void LiveTrafficStore::prune(std::int64_t now) {
    // With now at 1000 and a window of 320 the cutoff is 681, the oldest second still in the
    // window.
    std::int64_t cutoff = now - windowSeconds_ + 1;
    for (auto it = apps_.begin(); it != apps_.end();) {
        auto& app = it->second;
        // Destinations go first, because an app whose own ring is quiet is still kept while one of
        // them is active.
        std::erase_if(app.destinations, [&](const auto& d) { return !d.second.ring.hasActivity(cutoff); });
        if (app.ring.hasActivity(cutoff) || !app.destinations.empty()) {
            ++it;
        } else {
            // erase gives the next iterator; the old one is no longer valid, so it can't be
            // incremented.
            it = apps_.erase(it);
        }
    }
}

void LiveTrafficStore::reset() {
    apps_.clear();
    totalRing_ = TrafficSecondRing(windowSeconds_);
    newestSecond_.reset();
}

void LiveTrafficStore::remove(const std::unordered_set<std::string>& processKeys,
                              const std::unordered_set<TrafficSubject, TrafficSubjectHash>& destinations) {
    // Erasing an app takes its destinations with it. The total ring is left alone, so the overall
    // count still includes the removed traffic until it leaves the window.
    for (const auto& key : processKeys) apps_.erase(key);
    for (const auto& subject : destinations) {
        if (!subject.isDestination()) continue;
        if (auto it = apps_.find(subject.processKey); it != apps_.end()) it->second.destinations.erase(subject.destination);
    }
}

}  // namespace cg
