/*
 * Holds elements in groups under three limits: groups, elements overall and elements per group.
 * Every operation runs inside the Protected state, so the map and the running element count change
 * together. Elements enter through enqueue and leave only as whole groups, through remove,
 * removeExpired or removeAll, which hand them back to the caller. The queue has no timer: time
 * comes in as the now argument, so expiry happens only when removeExpired is called, with the same
 * clock and unit as enqueue.
 */
#pragma once
// The filter host's bounded holding area for connections that wait for the user's answer,
// grouped by alert id. It never looks inside its elements.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/protected.h"

namespace cg {

template <typename Element>
class InteractiveConnectionPendingQueue {
public:
    enum class RejectionReason { groupLimit, totalElementLimit, groupElementLimit };

    struct EnqueueResult {
        bool accepted = false;
        bool isNewGroup = false;                // when accepted
        std::optional<RejectionReason> reason;  // when rejected
        bool operator==(const EnqueueResult&) const = default;
        static EnqueueResult acceptedWith(bool isNewGroup) { return {true, isNewGroup, std::nullopt}; }
        static EnqueueResult rejected(RejectionReason r) { return {false, false, r}; }
    };

    struct RemovedGroup {
        std::string alertID;
        std::vector<Element> elements;
        bool operator==(const RemovedGroup&) const = default;
    };

    struct Snapshot {
        std::int64_t groupCount = 0;
        std::int64_t elementCount = 0;
        bool operator==(const Snapshot&) const = default;
    };

    // Limits below 1 become 1, so an empty queue can always take one element. A negative or NaN
    // timeout becomes 0, which makes a group expire as soon as now reaches its creation time; a
    // NaN left in place would make every expiry comparison false.
    InteractiveConnectionPendingQueue(std::int64_t maxGroups, std::int64_t maxElements, std::int64_t maxElementsPerGroup,
                                      double timeout)
        : maxGroups_(std::max<std::int64_t>(maxGroups, 1)),
          maxElements_(std::max<std::int64_t>(maxElements, 1)),
          maxElementsPerGroup_(std::max<std::int64_t>(maxElementsPerGroup, 1)),
          timeout_(std::isnan(timeout) || timeout < 0 ? 0 : timeout) {}

    // The element is stored only when the result says accepted; a rejection changes neither the
    // groups nor the count. isNewGroup tells the caller that this alert id had no group until now.
    EnqueueResult enqueue(Element element, const std::string& alertID, double now) {
        return state_.write([&](State& s) {
            auto it = s.groups.find(alertID);
            // An existing group is not subject to the group limit, so known ids still accept
            // elements when no further group can be opened. Its creation time is left alone: later
            // elements do not extend the wait.
            if (it != s.groups.end()) {
                if (static_cast<std::int64_t>(it->second.elements.size()) >= maxElementsPerGroup_) {
                    return EnqueueResult::rejected(RejectionReason::groupElementLimit);
                }
                if (s.elementCount >= maxElements_) return EnqueueResult::rejected(RejectionReason::totalElementLimit);
                it->second.elements.push_back(std::move(element));
                ++s.elementCount;
                return EnqueueResult::acceptedWith(false);
            }
            // When the group limit and the total limit are both reached, a new id is reported as
            // groupLimit, because this test comes first.
            if (static_cast<std::int64_t>(s.groups.size()) >= maxGroups_) {
                return EnqueueResult::rejected(RejectionReason::groupLimit);
            }
            if (s.elementCount >= maxElements_) return EnqueueResult::rejected(RejectionReason::totalElementLimit);
            Group group{now, {}};
            group.elements.push_back(std::move(element));
            s.groups.emplace(alertID, std::move(group));
            ++s.elementCount;
            return EnqueueResult::acceptedWith(true);
        });
    }

    // Returns a copy, and the group stays queued. An unknown id gives an empty vector, which
    // cannot be mistaken for a group, since a group is created with its first element.
    std::vector<Element> elements(const std::string& alertID) const {
        return state_.withLock([&](const State& s) {
            auto it = s.groups.find(alertID);
            return it == s.groups.end() ? std::vector<Element>{} : it->second.elements;
        });
    }

    std::vector<std::string> alertIDs() const {
        return state_.withLock([](const State& s) {
            std::vector<std::string> ids;
            ids.reserve(s.groups.size());
            for (const auto& [id, group] : s.groups) ids.push_back(id);
            return ids;
        });
    }

    std::optional<RemovedGroup> remove(const std::string& alertID) {
        return state_.write([&](State& s) -> std::optional<RemovedGroup> {
            auto it = s.groups.find(alertID);
            if (it == s.groups.end()) return std::nullopt;
            return takeGroup(s, it);
        });
    }

    // Groups whose first element waited at least the timeout, oldest first (ties by alert id).
    std::vector<RemovedGroup> removeExpired(double now) {
        return state_.write([&](State& s) {
            // With a timeout of 30 and a first element queued at 100, a call at 129 has cutoff 99
            // and keeps the group; at 130 the cutoff is 100 and the whole group goes, including an
            // element added at 125.
            double cutoff = now - timeout_;
            std::vector<typename GroupMap::iterator> expired;
            for (auto it = s.groups.begin(); it != s.groups.end(); ++it) {
                if (it->second.createdAt <= cutoff) expired.push_back(it);
            }
            sortByAge(expired);
            std::vector<RemovedGroup> removed;
            removed.reserve(expired.size());
            // Erasing from a std::map invalidates only the iterator of the erased entry, so the
            // others collected above remain usable.
            for (auto it : expired) removed.push_back(takeGroup(s, it));
            return removed;
        });
    }

    std::vector<RemovedGroup> removeAll() {
        return state_.write([&](State& s) {
            std::vector<typename GroupMap::iterator> all;
            for (auto it = s.groups.begin(); it != s.groups.end(); ++it) all.push_back(it);
            sortByAge(all);
            std::vector<RemovedGroup> removed;
            removed.reserve(all.size());
            // The vectors are moved out while the map entries still exist; the map is cleared once
            // afterwards and the count set to 0, instead of subtracting group by group.
            for (auto it : all) removed.push_back(RemovedGroup{it->first, std::move(it->second.elements)});
            s.groups.clear();
            s.elementCount = 0;
            return removed;
        });
    }

    Snapshot snapshot() const {
        return state_.withLock(
            [](const State& s) { return Snapshot{static_cast<std::int64_t>(s.groups.size()), s.elementCount}; });
    }

private:
    struct Group {
        double createdAt;
        std::vector<Element> elements;
    };
    using GroupMap = std::map<std::string, Group>;
    struct State {
        // elementCount is the sum of the sizes of all groups, kept so that the total limit can be
        // tested without walking the map. Code that changes a group must adjust it in the same
        // locked step.
        GroupMap groups;
        std::int64_t elementCount = 0;
    };

    static void sortByAge(std::vector<typename GroupMap::iterator>& groups) {
        // The map iterates in alert-id order, so a stable sort by age breaks ties by id.
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return a->second.createdAt < b->second.createdAt; });
    }

    static RemovedGroup takeGroup(State& s, typename GroupMap::iterator it) {
        RemovedGroup removed{it->first, std::move(it->second.elements)};
        // The size is taken from the removed copy because the group's own vector has just been
        // moved from. The erase comes last, as it invalidates the iterator.
        s.elementCount = std::max<std::int64_t>(0, s.elementCount - static_cast<std::int64_t>(removed.elements.size()));
        s.groups.erase(it);
        return removed;
    }

    const std::int64_t maxGroups_;
    const std::int64_t maxElements_;
    const std::int64_t maxElementsPerGroup_;
    const double timeout_;
    Protected<State> state_;
};

}  // namespace cg
