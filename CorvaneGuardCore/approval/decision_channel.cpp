#include "approval/decision_channel.h"

#include "foundation/logger.h"
#include "foundation/notification_names.h"

namespace cg {

namespace n = notifications;

namespace {

constexpr const char* kDecisionKey = "decisionJSON";
constexpr const char* kAcknowledgementKey = "acknowledgementJSON";

std::optional<std::string> textUnder(const nlohmann::json& userInfo, const char* key) {
    auto it = userInfo.find(key);
    if (it == userInfo.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

InteractiveConnectionDecisionReceiver::InteractiveConnectionDecisionReceiver(std::shared_ptr<DistributedNotificationCenter> center,
                                                                             InteractiveConnectionPromptService& prompts,
                                                                             ApplyDecisions apply)
    : center_(std::move(center)), prompts_(prompts), apply_(std::move(apply)) {
    if (!center_) return;
    subscription_ = center_->addObserver(n::InteractiveConnectionDecisionNotification, [this](const Notification& notification) {
        auto text = textUnder(notification.userInfo, kDecisionKey);
        if (!text) {
            NELogger::error("[InteractiveAsk] Ignored a decision notification without decisionJSON");
            return;
        }
        handle(*text);
    });
}

std::optional<InteractiveConnectionDecisionAcknowledgement> InteractiveConnectionDecisionReceiver::handle(
    std::string_view decisionJSON) {
    const auto json = nlohmann::json::parse(decisionJSON, nullptr, false);
    std::optional<UUID> acknowledged;
    std::optional<std::vector<InteractiveConnectionDecision>> accepted;
    {
        std::lock_guard lock(handleMutex_);
        if (auto payload = InteractiveConnectionDecisionPayload::fromJSON(json)) {
            acknowledged = payload->decision.id;
            if (auto decision = prompts_.validatedDecision(*payload)) accepted = std::vector{*decision};
        } else if (auto batch = InteractiveConnectionDecisionBatchPayload::fromJSON(json)) {
            acknowledged = batch->id;
            accepted = prompts_.validatedDecisions(*batch);
        }
        if (!acknowledged) {
            NELogger::error("[InteractiveAsk] Ignored an unreadable decision payload");
            return std::nullopt;
        }
        if (accepted) {
            for (const auto& decision : *accepted) prompts_.resolve(decision);
        }
    }
    if (accepted && apply_) apply_(*accepted);

    InteractiveConnectionDecisionAcknowledgement acknowledgement{
        *acknowledged, accepted ? InteractiveConnectionDecisionAcknowledgementResult::applied
                                : InteractiveConnectionDecisionAcknowledgementResult::rejected};
    if (center_) {
        center_->post(n::InteractiveConnectionDecisionAcknowledgementNotification,
                      {{kAcknowledgementKey, approvalJSONText(acknowledgement.toJSON())}});
    }
    return acknowledgement;
}

namespace interactive_connection_decisions {

bool post(DistributedNotificationCenter& center, const InteractiveConnectionDecisionPayload& payload) {
    return center.post(n::InteractiveConnectionDecisionNotification, {{kDecisionKey, approvalJSONText(payload.toJSON())}});
}

bool post(DistributedNotificationCenter& center, const InteractiveConnectionDecisionBatchPayload& batch) {
    return center.post(n::InteractiveConnectionDecisionNotification, {{kDecisionKey, approvalJSONText(batch.toJSON())}});
}

platform::BusSubscription observeAcknowledgements(
    DistributedNotificationCenter& center, std::function<void(const InteractiveConnectionDecisionAcknowledgement&)> callback) {
    return center.addObserver(n::InteractiveConnectionDecisionAcknowledgementNotification,
                              [callback = std::move(callback)](const Notification& notification) {
                                  auto text = textUnder(notification.userInfo, kAcknowledgementKey);
                                  if (!text) return;
                                  auto json = nlohmann::json::parse(*text, nullptr, false);
                                  if (auto acknowledgement = InteractiveConnectionDecisionAcknowledgement::fromJSON(json)) {
                                      callback(*acknowledgement);
                                  }
                              });
}

}  // namespace interactive_connection_decisions

}  // namespace cg
