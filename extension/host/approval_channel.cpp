#include "approval_channel.h"

#include "foundation/logger.h"
#include "foundation/notification_names.h"

namespace brenvik::extension {

namespace names = cg::notifications;

std::shared_ptr<ApprovalChannel> ApprovalChannel::create(Options options) {
    return std::shared_ptr<ApprovalChannel>(new ApprovalChannel(std::move(options)));
}

std::string ApprovalChannel::requestDecision(const cg::InteractiveConnectionRequest& request) {
    std::string alertID;
    {
        std::lock_guard lock(mutex_);
        alertID = options_.prompts->enqueue(request).alert.id;
    }
    schedulePublish();
    return alertID;
}

void ApprovalChannel::holdExpired(const std::string& alertID) {
    {
        std::lock_guard lock(mutex_);
        options_.prompts->removeAlerts({alertID});
    }
    cg::NELogger::info("[InteractiveAsk] No decision in time for " + alertID + ", its waiting connections were blocked");
    schedulePublish();
}

void ApprovalChannel::handleDecisionNotification(const nlohmann::json& userInfo) {
    auto text = userInfo.find("decisionJSON");
    if (text == userInfo.end() || !text->is_string()) {
        cg::NELogger::error("[InteractiveAsk] Ignored a decision without decisionJSON");
        return;
    }
    auto json = nlohmann::json::parse(text->get<std::string>(), nullptr, false);
    std::optional<cg::UUID> acknowledgedID;
    std::vector<cg::InteractiveConnectionDecision> accepted;
    {
        std::lock_guard lock(mutex_);
        if (json.is_object() && json.contains("decision")) {
            if (auto payload = cg::InteractiveConnectionDecisionPayload::fromJSON(json)) {
                acknowledgedID = payload->decision.id;
                if (auto decision = options_.prompts->validatedDecision(*payload)) accepted.push_back(*decision);
            }
        } else if (auto batch = cg::InteractiveConnectionDecisionBatchPayload::fromJSON(json)) {
            acknowledgedID = batch->id;
            if (auto decisions = options_.prompts->validatedDecisions(*batch)) accepted = std::move(*decisions);
        }
        for (const auto& decision : accepted) options_.prompts->resolve(decision);
    }
    if (!acknowledgedID) {
        cg::NELogger::error("[InteractiveAsk] Ignored a decision that does not decode");
        return;
    }
    if (accepted.empty()) {
        cg::NELogger::error("[InteractiveAsk] Rejected decision " + acknowledgedID->uuidString() + ": it fits no waiting alert");
    }
    for (const auto& decision : accepted) {
        if (options_.applyDecision) options_.applyDecision(decision);
    }
    std::weak_ptr<ApprovalChannel> weak = weak_from_this();
    options_.queue->async([weak, id = *acknowledgedID, applied = !accepted.empty()] {
        if (auto self = weak.lock()) self->acknowledge(id, applied);
    });
    if (!accepted.empty()) schedulePublish();
}

void ApprovalChannel::handleSnapshotRequest() { schedulePublish(); }

void ApprovalChannel::schedulePublish() {
    if (publishScheduled_.exchange(true)) return;
    std::weak_ptr<ApprovalChannel> weak = weak_from_this();
    options_.queue->async([weak] {
        if (auto self = weak.lock()) {
            self->publishScheduled_ = false;
            self->publishSnapshot();
        }
    });
}

void ApprovalChannel::acknowledge(const cg::UUID& id, bool applied) {
    cg::InteractiveConnectionDecisionAcknowledgement ack;
    ack.decisionID = id;
    ack.result = applied ? cg::InteractiveConnectionDecisionAcknowledgementResult::applied
                         : cg::InteractiveConnectionDecisionAcknowledgementResult::rejected;
    if (options_.postDistributed) {
        options_.postDistributed(names::InteractiveConnectionDecisionAcknowledgementNotification,
                                 {{"acknowledgementJSON", cg::approvalJSONText(ack.toJSON())}});
    }
}

void ApprovalChannel::publishSnapshot() {
    auto alerts = options_.prompts->snapshot().pendingAlerts;
    auto count = static_cast<std::int64_t>(alerts.size());
    auto payload = cg::InteractiveConnectionAlertSnapshotPayload::make(std::move(alerts), count);
    if (options_.postDistributed) {
        options_.postDistributed(names::InteractiveConnectionAlertsDidChangeNotification,
                                 {{"alertsJSON", cg::approvalJSONText(payload.toJSON())}});
    }
}

}  // namespace brenvik::extension
