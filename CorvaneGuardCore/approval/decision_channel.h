#pragma once
// Approval decisions on the distributed bus. The app sends app-wide decisions under
// "decisionJSON"; the filter host checks each payload against its pending alerts and answers
// every payload under "acknowledgementJSON". Who may speak is the bus centre's sender check:
// the filter host believes decisions only from the user whose folder it adopted, the app
// believes acknowledgements only from the owner of the filter host's bus name. Anything else
// is dropped and logged there, before it reaches this code.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "approval/prompt_service.h"
#include "foundation/distributed_notification_center.h"
#include "platform/bus.h"

namespace cg {

// One "decisionJSON" text checked against the pending alerts.
struct InteractiveConnectionDecisionCheck {
    UUID acknowledgedID;  // the single decision's id, or the batch's
    std::vector<InteractiveConnectionDecision> accepted;  // empty: the payload is rejected
    bool applied() const { return !accepted.empty(); }
    InteractiveConnectionDecisionAcknowledgement acknowledgement() const;
};

// Reads a single payload or a batch, checks it with the prompt service and resolves the alerts
// of what passed. Nothing for a text that is neither form: without an id there is nothing to
// acknowledge. Callers make a check and its resolution one step (no other resolution between).
std::optional<InteractiveConnectionDecisionCheck> checkDecisionPayload(InteractiveConnectionPromptService& prompts,
                                                                       std::string_view decisionJSON);

// Filter host side.
class InteractiveConnectionDecisionReceiver {
public:
    // Gets the decisions that passed the check, after their alerts were resolved, on the bus's
    // delivery thread, before the acknowledgement goes out.
    using ApplyDecisions = std::function<void(const std::vector<InteractiveConnectionDecision>&)>;

    InteractiveConnectionDecisionReceiver(std::shared_ptr<DistributedNotificationCenter> center,
                                          InteractiveConnectionPromptService& prompts, ApplyDecisions apply);

    // Checks one "decisionJSON" text (a single payload or a batch), applies it when it passes and
    // posts the acknowledgement, which it returns. Nothing for a text that is neither form:
    // without an id there is nothing to acknowledge.
    std::optional<InteractiveConnectionDecisionAcknowledgement> handle(std::string_view decisionJSON);

private:
    std::shared_ptr<DistributedNotificationCenter> center_;
    InteractiveConnectionPromptService& prompts_;
    ApplyDecisions apply_;
    // A check and the resolution that follows it are one step.
    std::mutex handleMutex_;
    platform::BusSubscription subscription_;
};

// App side.
namespace interactive_connection_decisions {

bool post(DistributedNotificationCenter& center, const InteractiveConnectionDecisionPayload& payload);
bool post(DistributedNotificationCenter& center, const InteractiveConnectionDecisionBatchPayload& batch);
// Delivers every acknowledgement that decodes, on the bus's delivery thread.
[[nodiscard]] platform::BusSubscription observeAcknowledgements(
    DistributedNotificationCenter& center, std::function<void(const InteractiveConnectionDecisionAcknowledgement&)> callback);

}  // namespace interactive_connection_decisions

}  // namespace cg
