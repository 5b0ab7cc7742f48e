/*
 * Keeps the pending alerts in one locked map and folds repeated requests of an app into its
 * existing alert. An answer takes two separate steps: validatedDecision or validatedDecisions
 * checks it against the map without changing anything, and resolve then removes the alert. Results
 * are copies or moved-out values, so callers never hold references into the map.
 */
#include "approval/prompt_service.h"

#include <algorithm>

#include "approval/text_case.h"

namespace cg {

InteractiveConnectionPromptService& InteractiveConnectionPromptService::shared() {
    static InteractiveConnectionPromptService service;
    return service;
}

InteractiveConnectionPromptService::EnqueueResult InteractiveConnectionPromptService::enqueue(
    const InteractiveConnectionRequest& request) {
    return pendingAlertsByID_.write([&](AlertMap& alerts) {
        // The lookup uses the process id while the insertion below uses the alert's own id, so
        // folding relies on fromRequest giving the alert the id of its process.
        auto it = alerts.find(request.process.id);
        if (it != alerts.end()) {
            it->second.merge(request);
            return EnqueueResult{false, it->second};
        }
        auto alert = InteractiveConnectionAlert::fromRequest(request);
        alerts.emplace(alert.id, alert);
        return EnqueueResult{true, std::move(alert)};
    });
}

// Matches on alertID alone; the conditions in passes are not tested again here. A second decision
// for the same alert finds nothing and gets an empty result.
std::optional<InteractiveConnectionAlert> InteractiveConnectionPromptService::resolve(const InteractiveConnectionDecision& decision) {
    return pendingAlertsByID_.write([&](AlertMap& alerts) -> std::optional<InteractiveConnectionAlert> {
        auto it = alerts.find(decision.alertID);
        if (it == alerts.end()) return std::nullopt;
        auto removed = std::move(it->second);
        alerts.erase(it);
        return removed;
    });
}

// Expects the caller to hold the lock on the map. The decision must name a pending alert and carry
// the same process id as that alert, and it must cover the whole application: one with destination
// scope, or with either destination field set, is refused.
bool InteractiveConnectionPromptService::passes(const AlertMap& alerts, const InteractiveConnectionDecision& d) {
    auto it = alerts.find(d.alertID);
    return it != alerts.end() && it->second.process.id == d.process.id &&
           d.scope == InteractiveConnectionDecisionScope::application && !d.destinationID && !d.destination;
}

std::optional<InteractiveConnectionDecision> InteractiveConnectionPromptService::validatedDecision(
    const InteractiveConnectionDecisionPayload& payload) const {
    bool ok = pendingAlertsByID_.withLock([&](const AlertMap& alerts) { return passes(alerts, payload.decision); });
    if (!ok) return std::nullopt;
    return payload.decision;
}

std::optional<std::vector<InteractiveConnectionDecision>> InteractiveConnectionPromptService::validatedDecisions(
    const InteractiveConnectionDecisionBatchPayload& batch) const {
    // all_of is true for an empty range, so an empty batch has to be refused explicitly.
    if (batch.decisions.empty()) return std::nullopt;
    // The whole batch is checked under one lock, so all its decisions are measured against the
    // same set of alerts.
    bool ok = pendingAlertsByID_.withLock([&](const AlertMap& alerts) {
        std::set<std::string> named;
        for (const auto& d : batch.decisions) {
            // insert reports false for an id already in the set: alerts A, B, A fail at the third
            // decision.
            if (!named.insert(d.alertID).second) return false;
        }
        return std::all_of(batch.decisions.begin(), batch.decisions.end(), [&](const auto& d) { return passes(alerts, d); });
    });
    if (!ok) return std::nullopt;
    return batch.decisions;
}

InteractiveConnectionPromptService::Snapshot InteractiveConnectionPromptService::snapshot() const {
    return pendingAlertsByID_.withLock([](const AlertMap& alerts) {
        Snapshot s;
        s.pendingAlerts.reserve(alerts.size());
        // The map yields alerts in id order, so the copies have to be sorted by age afterwards.
        for (const auto& [id, alert] : alerts) s.pendingAlerts.push_back(alert);
        std::sort(s.pendingAlerts.begin(), s.pendingAlerts.end(), [](const auto& a, const auto& b) {
            if (a.firstSeenAt != b.firstSeenAt) return a.firstSeenAt < b.firstSeenAt;
            return approval_text::localizedCaseInsensitiveLess(a.process.name, b.process.name);
        });
        return s;
    });
}

std::optional<InteractiveConnectionAlert> InteractiveConnectionPromptService::pendingAlert(const std::string& id) const {
    return pendingAlertsByID_.withLock([&](const AlertMap& alerts) -> std::optional<InteractiveConnectionAlert> {
        auto it = alerts.find(id);
        if (it == alerts.end()) return std::nullopt;
        return it->second;
    });
}

void InteractiveConnectionPromptService::removeAlerts(const std::set<std::string>& ids) {
    // An empty set returns before the state is opened for writing. Ids without a pending alert are
    // simply skipped by erase.
    if (ids.empty()) return;
    pendingAlertsByID_.write([&](AlertMap& alerts) {
        for (const auto& id : ids) alerts.erase(id);
    });
}

void InteractiveConnectionPromptService::removeAll() {
    pendingAlertsByID_.write([](AlertMap& alerts) { alerts.clear(); });
}

}  // namespace cg
