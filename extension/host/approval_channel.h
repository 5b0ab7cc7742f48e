#pragma once
// The filter host's side of the approval road. Connections that need the user's answer wait in
// a bounded queue grouped by app; the pending alerts are published to the app; an app-wide
// decision from the app releases the app's waiting connections with its verdict and is
// acknowledged. Groups that wait too long are released as blocked. The verdict road never
// waits here: holding is a lock and two map updates, everything else runs on the channel's queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "approval/pending_connection_queue.h"
#include "approval/prompt_service.h"
#include "platform/dispatch.h"

namespace brenvik::extension {

class ApprovalChannel : public std::enable_shared_from_this<ApprovalChannel> {
public:
    // Applies the user's verdict to one waiting connection (true: allow). Runs once.
    using Resume = std::function<void(bool allow)>;

    struct Limits {
        std::int64_t maxGroups = 64;
        std::int64_t maxElements = 1024;
        std::int64_t maxElementsPerGroup = 128;
        double timeoutSeconds = 60;
        // How often waiting groups are checked for expiry while any wait.
        double sweepIntervalSeconds = 1;
    };

    struct Options {
        cg::InteractiveConnectionPromptService* prompts = nullptr;
        std::shared_ptr<cg::platform::Queue> queue;
        std::shared_ptr<cg::platform::WallClock> wallClock = cg::platform::WallClock::system();
        std::function<void(std::string_view name, const nlohmann::json& userInfo)> postDistributed;
        Limits limits;
    };

    static std::shared_ptr<ApprovalChannel> create(Options options);

    // Holds a connection until its app is decided. False when the queue is full: the caller
    // decides the connection itself (blocked).
    bool hold(const cg::InteractiveConnectionRequest& request, Resume resume);

    // The userInfo of InteractiveConnectionDecisionNotification from a believed sender.
    void handleDecisionNotification(const nlohmann::json& userInfo);
    // InteractiveConnectionAlertsSnapshotRequestNotification.
    void handleSnapshotRequest();
    // Releases every waiting connection as blocked (shutting down).
    void releaseAll();

    cg::InteractiveConnectionPendingQueue<Resume>::Snapshot pendingSnapshot() const { return pending_.snapshot(); }

private:
    explicit ApprovalChannel(Options options);
    void publishSnapshot();
    void scheduleSweep();
    void sweep();
    void acknowledge(const cg::UUID& id, bool applied);

    Options options_;
    cg::InteractiveConnectionPendingQueue<Resume> pending_;
    // Holding and deciding touch the prompt service and the queue together.
    std::mutex mutex_;
    // Owned by the channel's queue.
    std::shared_ptr<cg::platform::WorkItem> sweepTimer_;
};

}  // namespace brenvik::extension
