#pragma once
// The per-connection state machine between the packet queue and the connection decider.
//
// The queue thread only parses, looks the connection up and issues verdicts it already knows;
// owner lookups and decisions run on the worker queue, and their verdicts go back from there.
// A full decision backlog or connection table lets packets pass (the rules queue with bypass
// for the same reason) and counts them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "approval/pending_connection_queue.h"
#include "hostname/dns_over_tcp_framer.h"
#include "hostname/hostname_inspection_accumulator.h"
#include "intake/socket_flow.h"
#include "netfilter/connection_decider.h"
#include "netfilter/dns_answer_sink.h"
#include "netfilter/filter_settings.h"
#include "netfilter/packet.h"
#include "netfilter/packet_queue.h"
#include "netfilter/socket_owner_resolver.h"
#include "platform/dispatch.h"

namespace brenvik::extension {

struct FlowEngineLimits {
    // Connections waiting for a decision (owner lookup + decide) at once; beyond it packets pass.
    std::size_t maximumDecisionBacklog = 1024;
    // Connections tracked at once; beyond it new connections pass untracked.
    std::size_t maximumConnections = 65536;
    // Packets of one connection kept while its verdict is not known yet.
    std::size_t maximumWaitingPacketsPerConnection = 8;
    // Held for the user's answer: groups (alerts), connections in all, connections per alert.
    std::int64_t maximumHeldAlerts = 64;
    std::int64_t maximumHeldConnections = 256;
    std::int64_t maximumHeldConnectionsPerAlert = 32;
    // How long a held connection waits for the answer before it is blocked.
    double holdTimeoutSeconds = 60;
    // A connection still looking for its hostname after this long is decided without it.
    double inspectionTimeoutSeconds = 10;
    // Decided connections without packets for this long are forgotten.
    double idleConnectionSeconds = 300;
    // Bytes the hostname inspection keeps per connection.
    std::int64_t inspectionMaximumBytes = cg::HostnameInspectionAccumulator::defaultMaximumBytes;
    // How often holds and idle connections are swept.
    double sweepIntervalSeconds = 1;
};

struct FlowEngineCounters {
    std::uint64_t packets = 0;
    std::uint64_t unparsedPackets = 0;
    std::uint64_t newConnections = 0;
    std::uint64_t decisions = 0;
    std::uint64_t allowed = 0;
    std::uint64_t blocked = 0;
    std::uint64_t inspections = 0;
    std::uint64_t hostnamesFound = 0;
    std::uint64_t held = 0;
    std::uint64_t heldRejected = 0;
    std::uint64_t heldExpired = 0;
    // Passed without a verdict because the backlog or the connection table was full.
    std::uint64_t backlogOverflows = 0;
    std::uint64_t tableOverflows = 0;
    std::uint64_t waitingPacketsDropped = 0;
    std::uint64_t dnsMessages = 0;
};

class FlowEngine {
public:
    FlowEngine(PacketQueue& queue, SocketOwnerResolver& owners, ConnectionDecider& decider, DNSAnswerSink& dnsAnswers,
               std::shared_ptr<cg::platform::Queue> workers, std::shared_ptr<cg::platform::Clock> clock,
               FilterSettings settings = {}, FlowEngineLimits limits = {});
    ~FlowEngine();

    FlowEngine(const FlowEngine&) = delete;
    FlowEngine& operator=(const FlowEngine&) = delete;

    // Starts the periodic sweep on the worker queue.
    void start();
    // Stops the sweep; held and waiting packets are let through.
    void stop();

    // One packet from the queue (the queue's thread).
    void handlePacket(QueuedPacket packet);

    // The user's answer to an alert (after the decision was stored): the matching held
    // connections are allowed or blocked; the alert's other held connections are decided again.
    void applyInteractiveDecision(const cg::InteractiveConnectionDecision& decision);

    // Expires holds, gives up inspections that waited too long, forgets idle connections.
    void sweep();

    // The connection ended (conntrack destroy event); tuple in either direction.
    void connectionClosed(const FiveTuple& tuple);
    // The flow handed to the decider for this connection (tuple in either direction).
    std::shared_ptr<const cg::SocketFlow> socketFlowFor(const FiveTuple& tuple) const;

    FlowEngineCounters counters() const;
    std::size_t connectionCount() const;

private:
    struct Connection;
    struct WaitingPacket {
        std::uint32_t id = 0;
    };
    struct HeldConnection {
        FiveTuple tuple;
        bool operator==(const HeldConnection&) const = default;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    ConnectionPtr findLocked(const FiveTuple& tuple, bool& isOriginalDirection) const;
    void handleNewConnectionLocked(const ParsedPacket& packet, const QueuedPacket& queued, std::vector<std::pair<std::uint32_t, Verdict>>& verdicts);
    void handleKnownLocked(Connection& c, const ParsedPacket& packet, const QueuedPacket& queued, bool original,
                           std::vector<std::pair<std::uint32_t, Verdict>>& verdicts);
    void inspectLocked(Connection& c, const ParsedPacket& packet, std::uint32_t packetID,
                       std::vector<std::pair<std::uint32_t, Verdict>>& verdicts);
    void feedDNSOverTCPLocked(Connection& c, const ParsedPacket& packet);
    void scheduleDecision(const ConnectionPtr& c, std::optional<std::string> overrideName, bool allowInspection,
                          std::optional<std::string> echOuterName);
    void runDecision(const ConnectionPtr& c, std::optional<std::string> overrideName, bool allowInspection,
                     std::optional<std::string> echOuterName);
    void applyDecisionLocked(Connection& c, const ConnectionDecision& decision, std::vector<std::pair<std::uint32_t, Verdict>>& verdicts,
                             std::vector<cg::RecentBlockedEntry>& blockedEntries);
    void allowLocked(Connection& c, std::vector<std::pair<std::uint32_t, Verdict>>& verdicts);
    void blockLocked(Connection& c, std::vector<std::pair<std::uint32_t, Verdict>>& verdicts);
    Verdict blockVerdict(const Connection& c) const;
    void releaseAllLocked(std::vector<std::pair<std::uint32_t, Verdict>>& verdicts);
    void issue(const std::vector<std::pair<std::uint32_t, Verdict>>& verdicts);
    void scheduleSweep();
    double nowSeconds() const;
    void eraseLocked(const Connection& c);

    PacketQueue& queue_;
    SocketOwnerResolver& owners_;
    ConnectionDecider& decider_;
    DNSAnswerSink& dnsAnswers_;
    std::shared_ptr<cg::platform::Queue> workers_;
    std::shared_ptr<cg::platform::Clock> clock_;
    const FilterSettings settings_;
    const FlowEngineLimits limits_;

    mutable std::mutex mutex_;
    std::unordered_map<FiveTuple, ConnectionPtr, FiveTupleHash> connections_;
    std::size_t backlog_ = 0;
    FlowEngineCounters counters_;
    cg::InteractiveConnectionPendingQueue<HeldConnection> held_;
    cg::DNSOverTCPFramer dnsFramer_;
    std::shared_ptr<cg::platform::WorkItem> sweepItem_;
    bool running_ = false;
    // Lets queued work outlive the engine safely: it checks this before touching anything.
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace brenvik::extension
