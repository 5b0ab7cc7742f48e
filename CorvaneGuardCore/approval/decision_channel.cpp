/*
 * Carries decisions and their acknowledgements as JSON text inside bus notifications. A posted
 * decision reaches the receiver's observer and goes through handle() to checkDecisionPayload(),
 * which validates and resolves it; accepted decisions then go to the apply callback, and the
 * verdict is posted back for observeAcknowledgements() to decode. Single decisions and batches
 * share one notification name and key, and are told apart by which form decodes.
 */
#include "approval/decision_channel.h"

#include "foundation/logger.h"
#include "foundation/notification_names.h"

namespace cg {

namespace n = notifications;

namespace {

constexpr const char* kDecisionKey = "decisionJSON";
constexpr const char* kAcknowledgementKey = "acknowledgementJSON";

// Gives nothing for a missing key or a value that is not a string, so get<std::string>() cannot
// fail on the type.
std::optional<std::string> textUnder(const nlohmann::json& userInfo, const char* key) {
    auto it = userInfo.find(key);
    if (it == userInfo.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

InteractiveConnectionDecisionAcknowledgement InteractiveConnectionDecisionCheck::acknowledgement() const {
    return {acknowledgedID, applied() ? InteractiveConnectionDecisionAcknowledgementResult::applied
                                      : InteractiveConnectionDecisionAcknowledgementResult::rejected};
}

std::optional<InteractiveConnectionDecisionCheck> checkDecisionPayload(InteractiveConnectionPromptService& prompts,
                                                                       std::string_view decisionJSON) {
    // With exceptions turned off, malformed text gives a discarded value instead of a throw on the
    // caller's thread.
    const auto json = nlohmann::json::parse(decisionJSON, nullptr, false);
    InteractiveConnectionDecisionCheck check;
    if (auto payload = InteractiveConnectionDecisionPayload::fromJSON(json)) {
        // Set before validation, so a payload that decodes but fails the check is still
        // acknowledged, as rejected.
        check.acknowledgedID = payload->decision.id;
        if (auto decision = prompts.validatedDecision(*payload)) check.accepted.push_back(*decision);
    } else if (auto batch = InteractiveConnectionDecisionBatchPayload::fromJSON(json)) {
        check.acknowledgedID = batch->id;
        // A batch for which validatedDecisions() gives nothing leaves `accepted` empty: it is
        // rejected as a whole and none of it is resolved.
        if (auto decisions = prompts.validatedDecisions(*batch)) check.accepted = std::move(*decisions);
    } else {
        return std::nullopt;
    }
    for (const auto& decision : check.accepted) prompts.resolve(decision);
    return check;
}

InteractiveConnectionDecisionReceiver::InteractiveConnectionDecisionReceiver(std::shared_ptr<DistributedNotificationCenter> center,
                                                                             InteractiveConnectionPromptService& prompts,
                                                                             ApplyDecisions apply)
    : center_(std::move(center)), prompts_(prompts), apply_(std::move(apply)) {
    // Without a centre nothing is observed or posted, but handle() still checks and applies when
    // called directly.
    if (!center_) return;
    // Subscribed in the body, when the members the handler uses already exist; `subscription_` is
    // also declared last, so it is destroyed before them.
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
    std::optional<InteractiveConnectionDecisionCheck> check;
    {
        // The lock covers only the check and its resolutions. It is released before apply_ and the
        // post, so a slow callback does not hold up another check, and one that calls handle()
        // again does not block on this mutex.
        std::lock_guard lock(handleMutex_);
        check = checkDecisionPayload(prompts_, decisionJSON);
    }
    if (!check) {
        NELogger::error("[InteractiveAsk] Ignored an unreadable decision payload");
        return std::nullopt;
    }
    // A rejected payload skips apply_ but still gets its acknowledgement below.
    if (check->applied() && apply_) apply_(check->accepted);
    const auto acknowledgement = check->acknowledgement();
    if (center_) {
        center_->post(n::InteractiveConnectionDecisionAcknowledgementNotification,
                      {{kAcknowledgementKey, approvalJSONText(acknowledgement.toJSON())}});
    }
    return acknowledgement;
}

namespace interactive_connection_decisions {

// The result is that of the posting alone; whether the decision was accepted arrives as an
// acknowledgement.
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
                                  // Unlike the receiver, this side drops unusable text without
                                  // logging it.
                                  if (!text) return;
                                  auto json = nlohmann::json::parse(*text, nullptr, false);
                                  if (auto acknowledgement = InteractiveConnectionDecisionAcknowledgement::fromJSON(json)) {
                                      callback(*acknowledgement);
                                  }
                              });
}

}  // namespace interactive_connection_decisions

}  // namespace cg
