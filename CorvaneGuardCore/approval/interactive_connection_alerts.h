#pragma once
// Everything one app is waiting for, and the records that answer it: decisions, payloads,
// acknowledgements and alert snapshots. JSON objects keyed by the field names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/interactive_connection_records.h"
#include "flow/uuid.h"

namespace cg {

struct InteractiveConnectionRequest {
    InteractiveConnectionProcessSnapshot process;
    InteractiveConnectionDestination destination;
    bool operator==(const InteractiveConnectionRequest&) const = default;

    nlohmann::json toJSON() const;
    static std::optional<InteractiveConnectionRequest> fromJSON(const nlohmann::json& json);
};

struct InteractiveConnectionAlert {
    std::string id;
    // Fresh for every alert made or decoded; never written to JSON.
    std::string authorizationToken;
    InteractiveConnectionProcessSnapshot process;
    std::vector<InteractiveConnectionDestination> destinations;
    std::int64_t requestCount = 1;
    double firstSeenAt = 0;
    double lastSeenAt = 0;

    bool operator==(const InteractiveConnectionAlert&) const = default;

    // Stores the values; a request count below 1 becomes 1.
    static InteractiveConnectionAlert make(std::string id, std::string authorizationToken,
                                           InteractiveConnectionProcessSnapshot process,
                                           std::vector<InteractiveConnectionDestination> destinations,
                                           std::int64_t requestCount, double firstSeenAt, double lastSeenAt);
    // The alert of an app's first request.
    static InteractiveConnectionAlert fromRequest(const InteractiveConnectionRequest& request);
    // Folds one more request of the same app in; counts add with saturation.
    void merge(const InteractiveConnectionRequest& request);

    nlohmann::json toJSON() const;
    static std::optional<InteractiveConnectionAlert> fromJSON(const nlohmann::json& json);
};

enum class InteractiveConnectionDecisionAction { allow, block };
enum class InteractiveConnectionDecisionScope { application, destination };
enum class InteractiveConnectionDecisionAcknowledgementResult { applied, rejected };

std::string_view rawValue(InteractiveConnectionDecisionAction v);
std::string_view rawValue(InteractiveConnectionDecisionScope v);
std::string_view rawValue(InteractiveConnectionDecisionAcknowledgementResult v);
std::optional<InteractiveConnectionDecisionAction> decisionActionFromRaw(std::string_view raw);
std::optional<InteractiveConnectionDecisionScope> decisionScopeFromRaw(std::string_view raw);
std::optional<InteractiveConnectionDecisionAcknowledgementResult> acknowledgementResultFromRaw(std::string_view raw);

struct InteractiveConnectionDecision {
    UUID id;
    std::string alertID;
    std::optional<std::string> destinationID;
    InteractiveConnectionDecisionAction action = InteractiveConnectionDecisionAction::allow;
    InteractiveConnectionDecisionScope scope = InteractiveConnectionDecisionScope::application;
    InteractiveConnectionProcessSnapshot process;
    std::optional<InteractiveConnectionDestination> destination;
    double createdAt = 0;
    std::optional<std::string> origin;

    bool operator==(const InteractiveConnectionDecision&) const = default;

    nlohmann::json toJSON() const;
    static std::optional<InteractiveConnectionDecision> fromJSON(const nlohmann::json& json);
};

struct InteractiveConnectionDecisionPayload {
    InteractiveConnectionDecision decision;
    bool operator==(const InteractiveConnectionDecisionPayload&) const = default;
    nlohmann::json toJSON() const;
    static std::optional<InteractiveConnectionDecisionPayload> fromJSON(const nlohmann::json& json);
};

struct InteractiveConnectionDecisionBatchPayload {
    UUID id;
    std::vector<InteractiveConnectionDecision> decisions;
    bool operator==(const InteractiveConnectionDecisionBatchPayload&) const = default;
    nlohmann::json toJSON() const;
    static std::optional<InteractiveConnectionDecisionBatchPayload> fromJSON(const nlohmann::json& json);
};

struct InteractiveConnectionDecisionAcknowledgement {
    UUID decisionID;
    InteractiveConnectionDecisionAcknowledgementResult result = InteractiveConnectionDecisionAcknowledgementResult::applied;
    bool operator==(const InteractiveConnectionDecisionAcknowledgement&) const = default;
    nlohmann::json toJSON() const;
    static std::optional<InteractiveConnectionDecisionAcknowledgement> fromJSON(const nlohmann::json& json);
};

struct InteractiveConnectionAlertSnapshotPayload {
    std::vector<InteractiveConnectionAlert> alerts;
    std::int64_t totalPendingAlertCount = 0;
    bool operator==(const InteractiveConnectionAlertSnapshotPayload&) const = default;

    // The total is never below the number of alerts carried.
    static InteractiveConnectionAlertSnapshotPayload make(std::vector<InteractiveConnectionAlert> alerts,
                                                          std::int64_t totalPendingAlertCount);
    nlohmann::json toJSON() const;
    // Decoding keeps the total as given. Readers of "alertsJSON" also accept a bare array of
    // alerts (see fromAlertsJSONText).
    static std::optional<InteractiveConnectionAlertSnapshotPayload> fromJSON(const nlohmann::json& json);
    static std::optional<InteractiveConnectionAlertSnapshotPayload> fromAlertsJSONText(std::string_view text);
};

// The JSON text carried in a notification's user information: compact, keys sorted.
std::string approvalJSONText(const nlohmann::json& value);

}  // namespace cg
