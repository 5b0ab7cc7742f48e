#pragma once
// The filter host's pending approval alerts, one per app, and the check that decides whether
// an answer from the app may resolve them.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "foundation/protected.h"

namespace cg {

class InteractiveConnectionPromptService {
public:
    struct EnqueueResult {
        bool created = false;  // false: an existing alert was updated
        InteractiveConnectionAlert alert;
        bool operator==(const EnqueueResult&) const = default;
    };
    struct Snapshot {
        std::vector<InteractiveConnectionAlert> pendingAlerts;
        bool operator==(const Snapshot&) const = default;
    };

    static InteractiveConnectionPromptService& shared();

    EnqueueResult enqueue(const InteractiveConnectionRequest& request);
    // Removes the alert the decision answers; returns it when there was one.
    std::optional<InteractiveConnectionAlert> resolve(const InteractiveConnectionDecision& decision);
    std::optional<InteractiveConnectionDecision> validatedDecision(const InteractiveConnectionDecisionPayload& payload) const;
    // All or nothing: every decision must pass and name a different alert.
    std::optional<std::vector<InteractiveConnectionDecision>> validatedDecisions(
        const InteractiveConnectionDecisionBatchPayload& batch) const;
    // Oldest first; ties by process name, case-insensitively under the user's locale.
    Snapshot snapshot() const;
    std::optional<InteractiveConnectionAlert> pendingAlert(const std::string& id) const;
    void removeAlerts(const std::set<std::string>& ids);
    void removeAll();

private:
    using AlertMap = std::map<std::string, InteractiveConnectionAlert>;
    static bool passes(const AlertMap& alerts, const InteractiveConnectionDecision& decision);
    Protected<AlertMap> pendingAlertsByID_;
};

}  // namespace cg
