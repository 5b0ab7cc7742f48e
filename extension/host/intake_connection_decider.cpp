#include "intake_connection_decider.h"

namespace brenvik::extension {

namespace {
ConnectionDecision::Kind kindOf(cg::FlowPoolService::Decision::Kind kind) {
    using In = cg::FlowPoolService::Decision::Kind;
    using Out = ConnectionDecision::Kind;
    switch (kind) {
        case In::blockedByBlockList: return Out::blockedByBlockList;
        case In::blockedByBlockAll: return Out::blockedByBlockAll;
        case In::needsInteractiveDecision: return Out::needsInteractiveDecision;
        case In::allowed: return Out::allowed;
        case In::needMoreDataForSNI: return Out::needMoreDataForSNI;
    }
    return Out::allowed;
}
}  // namespace

ConnectionDecision IntakeConnectionDecider::decide(const cg::SocketFlow& flow,
                                                   const std::optional<std::string>& overrideHostnameFromSNI,
                                                   bool allowHostnameInspection) {
    auto decision = options_.pool->add(&flow, overrideHostnameFromSNI, allowHostnameInspection);
    return ConnectionDecision{kindOf(decision.kind), std::move(decision.entry), std::move(decision.request)};
}

std::optional<ConnectionDecision> IntakeConnectionDecider::decideWithoutWaiting(
    const cg::SocketFlow& flow, const std::optional<std::string>& overrideHostnameFromSNI, bool allowHostnameInspection) {
    auto decision = options_.pool->addWithoutWaiting(&flow, overrideHostnameFromSNI, allowHostnameInspection);
    if (!decision) return std::nullopt;
    return ConnectionDecision{kindOf(decision->kind), std::move(decision->entry), std::move(decision->request)};
}

std::optional<cg::RecentBlockedEntry> IntakeConnectionDecider::blockedEntryForECHOuterName(const cg::SocketFlow& flow,
                                                                                          std::string_view outerName) {
    return options_.pool->blockedEntryForECHOuterName(&flow, outerName);
}

void IntakeConnectionDecider::reportBlocked(const cg::RecentBlockedEntry& entry) {
    if (options_.reportBlocked) options_.reportBlocked(entry);
}

std::optional<std::string> IntakeConnectionDecider::requestInteractiveDecision(const cg::InteractiveConnectionRequest& request,
                                                                               const cg::SocketFlow&) {
    return options_.approvals->requestDecision(request);
}

void IntakeConnectionDecider::interactiveHoldExpired(const std::string& alertID) { options_.approvals->holdExpired(alertID); }

void IntakeConnectionDecider::recordAllowedInteractiveFlow(const cg::InteractiveConnectionRequest& request,
                                                           const cg::SocketFlow& flow) {
    options_.pool->recordAllowedInteractiveFlow(request, flow);
}

}  // namespace brenvik::extension
