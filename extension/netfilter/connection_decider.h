#pragma once
// What the flow engine asks about each connection. The filter host implements it over the
// flow intake, the approval prompt service and the recently blocked history.

#include <optional>
#include <string>
#include <string_view>

#include "approval/interactive_connection_alerts.h"
#include "database/recent_blocked_entry.h"
#include "intake/socket_flow.h"

namespace brenvik::extension {

// The intake's verdict for one connection.
struct ConnectionDecision {
    enum class Kind { blockedByBlockList, blockedByBlockAll, needsInteractiveDecision, allowed, needMoreDataForSNI };
    Kind kind = Kind::allowed;
    std::optional<cg::RecentBlockedEntry> entry;                // the blocked kinds
    std::optional<cg::InteractiveConnectionRequest> request;    // needsInteractiveDecision
};

class ConnectionDecider {
public:
    virtual ~ConnectionDecider() = default;

    // The intake's add(flow, overrideHostnameFromSNI, allowHostnameInspection). Runs on the
    // engine's worker threads, never on the packet queue's; may be slow.
    virtual ConnectionDecision decide(const cg::SocketFlow& flow, const std::optional<std::string>& overrideHostnameFromSNI,
                                      bool allowHostnameInspection) = 0;
    // decide() on the packet queue's thread, when the answer needs nothing slow (the process
    // already known, the verdict from memory): what decide() would answer, with its effects.
    // Nothing, and no effect, when decide() would wait or the user is to be asked; the engine then
    // asks decide() on a worker.
    virtual std::optional<ConnectionDecision> decideWithoutWaiting(const cg::SocketFlow&, const std::optional<std::string>&,
                                                                   bool) {
        return std::nullopt;
    }
    // The intake's verdict on the outer name of a ClientHello that offers Encrypted Client Hello.
    virtual std::optional<cg::RecentBlockedEntry> blockedEntryForECHOuterName(const cg::SocketFlow& flow,
                                                                              std::string_view outerName) = 0;
    // Every blocked verdict's entry, for the recently blocked history. Called on the thread that
    // gave the verdict, often the packet's own: it must not wait.
    virtual void reportBlocked(const cg::RecentBlockedEntry& entry) = 0;

    // The connection is now held for the user's answer: hand its request to the approval road
    // and return the alert id it waits under; nothing refuses the hold. A refused connection (no
    // id, or no room left in its user's holds) is dropped while its first packet still waits, so
    // that its retransmission asks again, and blocked once some of its packets left. The answer
    // comes back through FlowEngine::applyInteractiveDecision.
    virtual std::optional<std::string> requestInteractiveDecision(const cg::InteractiveConnectionRequest& request,
                                                                  const cg::SocketFlow& flow) = 0;
    // The held connections of this alert waited longer than the hold limit and were blocked.
    virtual void interactiveHoldExpired(const std::string& alertID) = 0;
    // A held connection the user allowed: the intake's recordAllowedInteractiveFlow.
    virtual void recordAllowedInteractiveFlow(const cg::InteractiveConnectionRequest& request, const cg::SocketFlow& flow) = 0;
};

}  // namespace brenvik::extension
