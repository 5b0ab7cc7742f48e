#include "approval_channel.h"

#include <chrono>
#include <set>

#include "foundation/logger.h"
#include "foundation/notification_names.h"

namespace brenvik::extension {

namespace names = cg::notifications;

std::shared_ptr<ApprovalChannel> ApprovalChannel::create(Options options) {
    return std::shared_ptr<ApprovalChannel>(new ApprovalChannel(std::move(options)));
}

ApprovalChannel::ApprovalChannel(Options options)
    : options_(std::move(options)),
      pending_(options_.limits.maxGroups, options_.limits.maxElements, options_.limits.maxElementsPerGroup,
               options_.limits.timeoutSeconds) {}

bool ApprovalChannel::hold(const cg::InteractiveConnectionRequest& request, Resume resume) {
    const std::string alertID = request.process.id;
    {
        std::lock_guard lock(mutex_);
        auto result = pending_.enqueue(std::move(resume), alertID, options_.wallClock->secondsSince1970());
        if (!result.accepted) {
            cg::NELogger::error("[InteractiveAsk] Approval queue is full, blocking a connection of " + request.process.name);
            return false;
        }
        options_.prompts->enqueue(request);
    }
    std::weak_ptr<ApprovalChannel> weak = weak_from_this();
    options_.queue->async([weak] {
        if (auto self = weak.lock()) {
            self->publishSnapshot();
            self->scheduleSweep();
        }
    });
    return true;
}

void ApprovalChannel::handleDecisionNotification(const nlohmann::json& userInfo) {
    auto text = userInfo.find("decisionJSON");
    if (text == userInfo.end() || !text->is_string()) {
        cg::NELogger::error("[InteractiveAsk] Ignored a decision without decisionJSON");
        return;
    }
    auto json = nlohmann::json::parse(text->get<std::string>(), nullptr, false);
    std::optional<cg::UUID> acknowledgedID;
    std::vector<cg::InteractiveConnectionDecision> decisions;
    bool valid = false;
    if (json.is_object() && json.contains("decision")) {
        if (auto payload = cg::InteractiveConnectionDecisionPayload::fromJSON(json)) {
            acknowledgedID = payload->decision.id;
            std::lock_guard lock(mutex_);
            if (auto decision = options_.prompts->validatedDecision(*payload)) {
                decisions.push_back(*decision);
                valid = true;
            }
        }
    } else if (auto batch = cg::InteractiveConnectionDecisionBatchPayload::fromJSON(json)) {
        acknowledgedID = batch->id;
        std::lock_guard lock(mutex_);
        if (auto validated = options_.prompts->validatedDecisions(*batch)) {
            decisions = std::move(*validated);
            valid = true;
        }
    }
    if (!acknowledgedID) {
        cg::NELogger::error("[InteractiveAsk] Ignored a decision that does not decode");
        return;
    }

    std::vector<std::pair<std::vector<Resume>, bool>> released;
    if (valid) {
        std::lock_guard lock(mutex_);
        for (const auto& decision : decisions) {
            options_.prompts->resolve(decision);
            if (auto group = pending_.remove(decision.alertID)) {
                released.emplace_back(std::move(group->elements),
                                      decision.action == cg::InteractiveConnectionDecisionAction::allow);
            }
        }
    }
    for (auto& [resumes, allow] : released) {
        for (auto& resume : resumes) resume(allow);
    }
    std::weak_ptr<ApprovalChannel> weak = weak_from_this();
    options_.queue->async([weak, id = *acknowledgedID, valid] {
        auto self = weak.lock();
        if (!self) return;
        self->acknowledge(id, valid);
        if (valid) self->publishSnapshot();
    });
}

void ApprovalChannel::handleSnapshotRequest() {
    std::weak_ptr<ApprovalChannel> weak = weak_from_this();
    options_.queue->async([weak] {
        if (auto self = weak.lock()) self->publishSnapshot();
    });
}

void ApprovalChannel::releaseAll() {
    std::vector<cg::InteractiveConnectionPendingQueue<Resume>::RemovedGroup> groups;
    {
        std::lock_guard lock(mutex_);
        groups = pending_.removeAll();
        options_.prompts->removeAll();
    }
    for (auto& group : groups) {
        for (auto& resume : group.elements) resume(false);
    }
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

void ApprovalChannel::scheduleSweep() {
    if (sweepTimer_ && !sweepTimer_->isCancelled()) return;
    std::weak_ptr<ApprovalChannel> weak = weak_from_this();
    auto interval = std::chrono::duration_cast<cg::platform::Duration>(
        std::chrono::duration<double>(options_.limits.sweepIntervalSeconds));
    sweepTimer_ = options_.queue->asyncAfter(interval, [weak] {
        if (auto self = weak.lock()) {
            self->sweepTimer_.reset();
            self->sweep();
        }
    });
}

void ApprovalChannel::sweep() {
    std::vector<cg::InteractiveConnectionPendingQueue<Resume>::RemovedGroup> expired;
    {
        std::lock_guard lock(mutex_);
        expired = pending_.removeExpired(options_.wallClock->secondsSince1970());
        std::set<std::string> ids;
        for (const auto& group : expired) ids.insert(group.alertID);
        options_.prompts->removeAlerts(ids);
    }
    for (auto& group : expired) {
        cg::NELogger::info("[InteractiveAsk] No decision in time, blocking " + std::to_string(group.elements.size()) +
                           " waiting connection(s)");
        for (auto& resume : group.elements) resume(false);
    }
    if (!expired.empty()) publishSnapshot();
    if (pending_.snapshot().groupCount > 0) scheduleSweep();
}

}  // namespace brenvik::extension
