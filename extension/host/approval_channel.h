#pragma once
// The filter host's side of the approval road. The flow engine holds the connections that wait
// for the user; this channel keeps their alerts (one per app) in the prompt service, publishes
// them to the app, checks the app's decisions against them, hands the accepted ones to the
// engine and acknowledges every decision it can read. Nothing here waits: publishing and
// acknowledging run on the channel's queue, and bursts of alerts are published once.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "approval/prompt_service.h"
#include "platform/dispatch.h"

namespace brenvik::extension {

class ApprovalChannel : public std::enable_shared_from_this<ApprovalChannel> {
public:
    struct Options {
        cg::InteractiveConnectionPromptService* prompts = nullptr;
        std::shared_ptr<cg::platform::Queue> queue;
        std::function<void(std::string_view name, const nlohmann::json& userInfo)> postDistributed;
        // Releases the held connections an accepted decision answers.
        std::function<void(const cg::InteractiveConnectionDecision&)> applyDecision;
    };

    static std::shared_ptr<ApprovalChannel> create(Options options);

    // A held connection's request joins its app's alert; gives the alert id it waits under.
    std::string requestDecision(const cg::InteractiveConnectionRequest& request);
    // The alert's held connections waited too long and were blocked: the alert is withdrawn.
    void holdExpired(const std::string& alertID);

    // The userInfo of InteractiveConnectionDecisionNotification from a believed sender.
    void handleDecisionNotification(const nlohmann::json& userInfo);
    // InteractiveConnectionAlertsSnapshotRequestNotification.
    void handleSnapshotRequest();

private:
    explicit ApprovalChannel(Options options) : options_(std::move(options)) {}
    void schedulePublish();
    void publishSnapshot();
    void acknowledge(const cg::UUID& id, bool applied);

    Options options_;
    // Checking a decision and resolving its alert happen together.
    std::mutex mutex_;
    std::atomic<bool> publishScheduled_{false};
};

}  // namespace brenvik::extension
