#pragma once
// The filter host's side of the approval road. The flow engine holds the connections that wait
// for the user; this channel keeps their alerts (one per app) in the prompt service and
// publishes them to the app when they change, when the app asks, and when the app's folder is
// adopted (its first request can arrive before that, from a sender not yet believed). The app's decisions come
// through the decision receiver, which checks them against the alerts, acknowledges them and
// hands the accepted ones to the engine. Nothing here waits: publishing runs on the channel's
// queue, and a burst of changes is published once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "approval/decision_channel.h"
#include "approval/prompt_service.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/notification_center.h"
#include "platform/dispatch.h"

namespace brenvik::extension {

class ApprovalChannel : public std::enable_shared_from_this<ApprovalChannel> {
public:
    struct Options {
        cg::InteractiveConnectionPromptService* prompts = nullptr;
        std::shared_ptr<cg::platform::Queue> queue;
        std::shared_ptr<cg::DistributedNotificationCenter> center;
        // Releases the held connections of an accepted decision.
        std::function<void(const cg::InteractiveConnectionDecision&)> applyDecision;
        // The process's own center: ShouldReloadDataNotification says the app's folder was adopted.
        std::shared_ptr<cg::NotificationCenter> localCenter;
    };

    // Starts listening for decisions and snapshot requests.
    static std::shared_ptr<ApprovalChannel> create(Options options);

    // A held connection's request joins its app's alert; gives the alert id it waits under.
    std::string requestDecision(const cg::InteractiveConnectionRequest& request);
    // The alert's held connections waited too long and were blocked: the alert is withdrawn.
    void holdExpired(const std::string& alertID);
    // Publishes the pending alerts (the app's snapshot request).
    void publish();

private:
    explicit ApprovalChannel(Options options) : options_(std::move(options)) {}
    void publishSnapshot();

    Options options_;
    std::unique_ptr<cg::InteractiveConnectionDecisionReceiver> receiver_;
    cg::platform::BusSubscription snapshotRequests_;
    cg::ObserverToken adoptions_;
    std::atomic<bool> publishScheduled_{false};
};

}  // namespace brenvik::extension
