/*
 * A new request, an expired hold, a decision, a snapshot request and an adoption all end in
 * publish(), which only schedules work; publishSnapshot() later posts from the queue. Each post
 * carries the whole pending list, not a change, so several can be merged into one.
 */
#include "approval_channel.h"

#include "foundation/logger.h"
#include "foundation/notification_names.h"

namespace brenvik::extension {

namespace names = cg::notifications;

std::shared_ptr<ApprovalChannel> ApprovalChannel::create(Options options) {
    std::shared_ptr<ApprovalChannel> channel(new ApprovalChannel(std::move(options)));
    // The callbacks hold the channel weakly because it owns the receiver and subscriptions they
    // serve; a strong pointer could keep the channel alive through its own members.
    std::weak_ptr<ApprovalChannel> weak = channel;
    // prompts must be set, as it is dereferenced here; center and localCenter may be null.
    channel->receiver_ = std::make_unique<cg::InteractiveConnectionDecisionReceiver>(
        channel->options_.center, *channel->options_.prompts, [weak](const std::vector<cg::InteractiveConnectionDecision>& decisions) {
            auto self = weak.lock();
            if (!self) return;
            for (const auto& decision : decisions) {
                if (self->options_.applyDecision) self->options_.applyDecision(decision);
            }
            self->publish();
        });
    if (channel->options_.center) {
        channel->snapshotRequests_ = channel->options_.center->addObserver(
            names::InteractiveConnectionAlertsSnapshotRequestNotification, [weak](const cg::Notification&) {
                if (auto self = weak.lock()) self->publish();
            });
    }
    if (channel->options_.localCenter) {
        // The app asks as soon as it starts, often before its folder is adopted, and that request
        // is refused; the answer follows the adoption, so a connection already waiting shows.
        channel->adoptions_ = channel->options_.localCenter->addObserver(names::ShouldReloadDataNotification,
                                                                         [weak](const cg::Notification&) {
                                                                             if (auto self = weak.lock()) self->publish();
                                                                         });
    }
    return channel;
}

std::string ApprovalChannel::requestDecision(const cg::InteractiveConnectionRequest& request) {
    auto alertID = options_.prompts->enqueue(request).alert.id;
    publish();
    return alertID;
}

void ApprovalChannel::holdExpired(const std::string& alertID) {
    options_.prompts->removeAlerts({alertID});
    cg::NELogger::info("[InteractiveAsk] No decision in time for " + alertID + ", its waiting connections were blocked");
    publish();
}

void ApprovalChannel::publish() {
    // exchange returns the old value: of three calls before the task runs, the first sees false
    // and schedules, the other two see true and return.
    if (publishScheduled_.exchange(true)) return;
    std::weak_ptr<ApprovalChannel> weak = weak_from_this();
    options_.queue->async([weak] {
        if (auto self = weak.lock()) {
            // Cleared before the snapshot is read, so a change made meanwhile schedules another
            // run; cleared afterwards, that change could go unpublished.
            self->publishScheduled_ = false;
            self->publishSnapshot();
        }
    });
}

void ApprovalChannel::publishSnapshot() {
    auto alerts = options_.prompts->snapshot().pendingAlerts;
    // Counted before the move below, which may leave alerts empty.
    auto count = static_cast<std::int64_t>(alerts.size());
    auto payload = cg::InteractiveConnectionAlertSnapshotPayload::make(std::move(alerts), count);
    if (options_.center) {
        options_.center->post(names::InteractiveConnectionAlertsDidChangeNotification,
                              {{"alertsJSON", cg::approvalJSONText(payload.toJSON())}});
    }
}

}  // namespace brenvik::extension
