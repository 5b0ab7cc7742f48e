#pragma once
// The flow engine's questions answered by the core: verdicts from the flow intake, blocked
// entries to the recently blocked history, held connections to the approval channel; and the
// intake's two other hooks, byte reports and the region of an address.

#include <functional>
#include <memory>

#include "approval_channel.h"
#include "intake/flow_pool_service.h"
#include "netfilter/connection_decider.h"
#include "netfilter/flow_report_sink.h"
#include "netfilter/geoip_region_lookup.h"

namespace brenvik::extension {

class IntakeConnectionDecider final : public ConnectionDecider {
public:
    struct Options {
        cg::FlowPoolService* pool = nullptr;
        std::shared_ptr<ApprovalChannel> approvals;
        // RecentBlockedEventReporter::report in the filter host.
        std::function<void(const cg::RecentBlockedEntry&)> reportBlocked;
    };

    explicit IntakeConnectionDecider(Options options) : options_(std::move(options)) {}

    ConnectionDecision decide(const cg::SocketFlow& flow, const std::optional<std::string>& overrideHostnameFromSNI,
                              bool allowHostnameInspection) override;
    std::optional<ConnectionDecision> decideWithoutWaiting(const cg::SocketFlow& flow,
                                                           const std::optional<std::string>& overrideHostnameFromSNI,
                                                           bool allowHostnameInspection) override;
    std::optional<cg::RecentBlockedEntry> blockedEntryForECHOuterName(const cg::SocketFlow& flow,
                                                                      std::string_view outerName) override;
    void reportBlocked(const cg::RecentBlockedEntry& entry) override;
    std::optional<std::string> requestInteractiveDecision(const cg::InteractiveConnectionRequest& request,
                                                          const cg::SocketFlow& flow) override;
    void interactiveHoldExpired(const std::string& alertID) override;
    void recordAllowedInteractiveFlow(const cg::InteractiveConnectionRequest& request, const cg::SocketFlow& flow) override;

private:
    Options options_;
};

// Byte reports from conntrack go to the intake, which adds them to the recorded flow.
class IntakeFlowReportSink final : public FlowReportSink {
public:
    explicit IntakeFlowReportSink(cg::FlowPoolService& pool) : pool_(pool) {}
    void updateFlowReport(const cg::FlowReport& report) override { pool_.updateFlowReport(report); }

private:
    cg::FlowPoolService& pool_;
};

// The intake asks for the region of an address it records.
class RegionDelegate final : public cg::FlowPoolServiceDelegate {
public:
    explicit RegionDelegate(RegionLookup& lookup) : lookup_(lookup) {}
    std::optional<std::string> regionCodeForIP(cg::FlowPoolService&, const std::string& ip,
                                               const std::optional<std::string>&) override {
        return lookup_.regionCodeForIP(ip);
    }

private:
    RegionLookup& lookup_;
};

}  // namespace brenvik::extension
