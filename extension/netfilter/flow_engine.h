#pragma once
// The per-connection state machine between the packet queue and the connection decider.
//
// The queue thread parses, looks the connection up and issues the verdicts it already knows. It
// also decides a new connection itself when that needs nothing slow (the owner from the kernel's
// records, the process already known, the verdict from memory), so most verdicts leave without a
// hand-over; the rest (a /proc search, a program to classify, a hold for the user) are decided
// on the worker queue, whose verdicts go back from there. Recording a blocked connection is left
// to the workers.
// Nothing new passes without a verdict: beyond the decision backlog new connections wait their
// turn, and a full connection table first forgets decided connections (idle ones, then the
// least recently seen) before it drops a new connection, whose client then retries.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "approval/pending_connection_queue.h"
#include "foundation/intrusive_order.h"
#include "foundation/log_rate_limit.h"
#include "hostname/dns_over_tcp_framer.h"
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
    // Decisions (owner lookup + decide) queued or running at once; beyond it they wait in order.
    std::size_t maximumDecisionBacklog = 1024;
    // ... of them for the connections of one user (the sending socket's): beyond it that user's
    // wait in a line of their own, and the others' pass them. One user's burst of flows whose
    // owner takes a search (sockets closed at once) held everyone's connections behind it.
    std::size_t maximumDecisionBacklogPerUser = 64;
    // Connections tracked at once. A full table forgets decided connections to make room;
    // with none to forget, new connections are dropped.
    std::size_t maximumConnections = 65536;
    // Connections looking for their hostname at once; beyond it they are decided without one.
    std::size_t maximumInspections = 4096;
    // Packets of one connection kept while its verdict is not known.
    std::size_t maximumWaitingPacketsPerConnection = 8;
    // Held for the user's answer, for each user (the sending socket's) apart: alerts, connections
    // in all, connections per alert. Shared by all, one user's programs left no room to ask
    // about another's.
    std::int64_t maximumHeldAlerts = 64;
    std::int64_t maximumHeldConnections = 256;
    std::int64_t maximumHeldConnectionsPerAlert = 32;
    // How long a held connection waits for the answer before it is blocked.
    double holdTimeoutSeconds = 60;
    // A connection still looking for its hostname after this long is decided without it. Only
    // connections whose ends both stay quiet wait for it: the other end's first bytes decide at
    // once, and until one end speaks no data is held back.
    double inspectionTimeoutSeconds = 10;
    // Decided connections without packets for this long are forgotten.
    double idleConnectionSeconds = 300;
    // A UDP flow quiet for this long has ended in the kernel (its conntrack entry timed out):
    // its next datagram opens a new flow with a verdict of its own.
    double udpFlowEndSeconds = 30;
    // Bytes of a connection's start kept for the hostname (raised to the accumulator's floor).
    std::int64_t inspectionMaximumBytes = 16384;
    // Payload packets of the original direction looked at before giving up on the hostname.
    int inspectionPacketLimit = 8;
    // How often holds, inspections and idle connections are swept.
    double sweepIntervalSeconds = 1;
};

struct FlowEngineCounters {
    std::uint64_t packets = 0;
    std::uint64_t unparsedPackets = 0;
    std::uint64_t newConnections = 0;
    std::uint64_t decisions = 0;
    // Of those, made on the packet queue's thread without a hand-over.
    std::uint64_t decisionsWithoutWaiting = 0;
    std::uint64_t allowed = 0;
    std::uint64_t blocked = 0;
    std::uint64_t inspections = 0;
    std::uint64_t hostnamesFound = 0;
    std::uint64_t held = 0;
    std::uint64_t heldRejected = 0;
    std::uint64_t heldExpired = 0;
    // Decisions that waited for room in the backlog.
    std::uint64_t backlogWaits = 0;
    // Decided connections forgotten to make room in a full table.
    std::uint64_t evictions = 0;
    // New connections dropped because the table was full of undecided ones.
    std::uint64_t tableOverflows = 0;
    // Connections that reused the addresses and ports of an earlier one and were decided afresh,
    // and new SYNs dropped because the earlier connection on those ports was still being decided.
    std::uint64_t reusedTuples = 0;
    std::uint64_t reusedWhileDeciding = 0;
    // Decisions that failed (the decider threw); the connection was let through.
    std::uint64_t decisionFailures = 0;
    // Packets dropped because their connection already had as many waiting as allowed.
    std::uint64_t waitingPacketsDropped = 0;
    std::uint64_t dnsMessages = 0;
    bool operator==(const FlowEngineCounters&) const = default;
};

class FlowEngine {
public:
    // The worker queue runs owner lookups, decisions and the sweep timer; the clock times holds,
    // inspections and idle connections. Work still queued when the engine goes does nothing.
    FlowEngine(PacketQueue& queue, SocketOwnerResolver& owners, ConnectionDecider& decider, DNSAnswerSink& dnsAnswers,
               std::shared_ptr<cg::platform::Queue> workers, std::shared_ptr<cg::platform::Clock> clock,
               FilterSettings settings = {}, FlowEngineLimits limits = {});
    ~FlowEngine();

    FlowEngine(const FlowEngine&) = delete;
    FlowEngine& operator=(const FlowEngine&) = delete;

    // Starts the periodic sweep on the worker queue.
    void start();
    // Stops the sweep and lets every waiting and held packet through.
    void stop();

    // One packet from the queue; called on the queue's thread.
    void handlePacket(QueuedPacket packet);

    // The user's answer to an alert, after the decision was stored: its held connections that
    // the answer covers are allowed or blocked, the alert's other held connections are decided
    // again.
    void applyInteractiveDecision(const cg::InteractiveConnectionDecision& decision);

    // Expires holds, decides inspections that waited too long, forgets idle connections.
    void sweep();

    // The connection ended (conntrack destroy event); tuple in either direction. Forgets it once
    // it is decided, and when flow is given, only if it is that connection's (not a newer one's).
    void connectionClosed(const FiveTuple& tuple, const std::shared_ptr<const cg::SocketFlow>& flow = nullptr);
    // The flow handed to the decider for this connection (tuple in either direction).
    std::shared_ptr<const cg::SocketFlow> socketFlowFor(const FiveTuple& tuple) const;

    FlowEngineCounters counters() const;
    std::size_t connectionCount() const;

    struct Connection;

private:
    using ConnectionPtr = std::shared_ptr<Connection>;
    // Keyed by the tuple of the first packet; a packet of either direction finds it in one probe.
    using ConnectionMap = std::unordered_map<FiveTuple, ConnectionPtr, EitherDirectionHash, EitherDirectionEqual>;
    using Verdicts = std::vector<std::pair<PacketID, Verdict>>;
    struct HeldConnection {
        FiveTuple tuple;
        bool operator==(const HeldConnection&) const = default;
    };
    struct Decision {
        std::optional<std::string> overrideName;
        bool allowInspection = true;
        std::optional<std::string> echOuterName;
    };
    // Work collected under the lock and done after it is released.
    struct Outbox {
        Verdicts verdicts;
        std::vector<std::vector<std::uint8_t>> dnsMessages;
        // Local sockets to abort, then resets sent with no packet to answer.
        std::vector<std::pair<FiveTuple, cg::Flow::Direction>> aborts;
        std::vector<std::vector<std::uint8_t>> resets;
        std::vector<cg::RecentBlockedEntry> blockedEntries;
        // Decisions the packets call for: made right after, by this thread when they can be; with
        // the connection's flow as it was under the lock (none yet for a new connection).
        struct PendingDecision {
            ConnectionPtr connection;
            Decision decision;
            std::shared_ptr<const cg::SocketFlow> flow;
        };
        std::vector<PendingDecision> decisions;
        // Connections a full table forgot, freed once the lock is released.
        std::vector<ConnectionMap::node_type> forgotten;
    };

    struct Shard;
    Shard& shardFor(const FiveTuple& tuple) const;
    ConnectionPtr findLocked(const Shard& shard, const FiveTuple& tuple, bool& original) const;
    bool opensNewConnectionLocked(const Connection& c, const ParsedPacket& packet, const QueuedPacket& queued,
                                  bool original) const;
    bool makeRoomLocked(Shard& shard, Outbox& out);
    void newConnectionLocked(Shard& shard, const ParsedPacket& packet, const QueuedPacket& queued, Outbox& out);
    void knownConnectionLocked(Connection& c, const ParsedPacket& packet, const QueuedPacket& queued, bool original,
                               Outbox& out);
    void replyPacketLocked(Connection& c, const ParsedPacket& packet, Outbox& out);
    void inspectLocked(const ConnectionPtr& c, std::span<const std::uint8_t> payload, std::uint32_t sequence,
                       std::uint32_t acknowledgement, std::uint8_t tcpFlags,
                       PacketID packetID, std::uint32_t mark, Outbox& out);
    // A packet of the other end of a connection whose name is looked for, or was.
    void answerPacketLocked(Connection& c, const ParsedPacket& packet, const QueuedPacket& queued, Outbox& out);
    void trackSequencesLocked(Connection& c, const ParsedPacket& packet, bool original);
    void keepWaitingLocked(Connection& c, const ParsedPacket& packet, const QueuedPacket& queued, bool original, Outbox& out);
    void requestDecisionLocked(const ConnectionPtr& c, Decision decision, Outbox& out);
    void scheduleDecisionLocked(const ConnectionPtr& c, Decision decision);
    // A decision the backlog counted is done; decisions waiting for room are let in after the
    // connection's lock is released.
    void releaseBacklogSlot(const Connection& c);
    void admitWaitingDecisions();
    std::shared_ptr<const cg::SocketFlow> makeSocketFlow(const Connection& c,
                                                         const std::optional<cg::platform::AuditToken>& owner) const;
    std::optional<ConnectionDecision> decisionWithoutWaiting(const ConnectionPtr& c, const Decision& decision,
                                                             std::shared_ptr<const cg::SocketFlow>& flow);
    void decideNow(ConnectionPtr c, Decision decision, std::shared_ptr<const cg::SocketFlow> flow);
    void runDecision(const ConnectionPtr& c, const Decision& first);
    // Hands the decision to a worker; the backlog already counts it.
    void runOnWorkers(const ConnectionPtr& c, Decision decision);
    void applyDecisionLocked(const ConnectionPtr& c, const Decision& asked, const ConnectionDecision& decision,
                             const std::optional<std::string>& alertID, Outbox& out);
    // Into its user's holds; false when they have no room for it.
    bool holdLocked(const Connection& c, const std::string& alertID);
    // Room for one more inspection under the engine's limit, taken when there is.
    bool reserveInspection();
    void startInspectionLocked(const ConnectionPtr& c, Outbox& out);
    void allowLocked(Connection& c, Outbox& out);
    void blockLocked(Connection& c, Outbox& out);
    void releaseWaitingLocked(Connection& c);
    Verdict acceptVerdict(Connection& c, std::uint32_t packetMark);
    Verdict blockVerdict(const Connection& c, std::uint32_t packetMark, std::uint32_t sequence,
                         std::uint32_t acknowledgement, std::uint8_t tcpFlags, bool original = true) const;
    void seenLocked(Connection& c);
    // Forgets decided connections of the shard from the least recently seen on, until one makes
    // `until` true; they are freed with the outbox, after the lock.
    template <typename Until>
    void forgetDecidedLocked(Shard& shard, Until until, Outbox& out);
    void endInspectionLocked(Connection& c);
    ConnectionMap::node_type eraseLocked(Connection& c);
    void finish(Outbox& out);
    void scheduleSweep();
    double nowSeconds() const;

    PacketQueue& queue_;
    SocketOwnerResolver& owners_;
    ConnectionDecider& decider_;
    DNSAnswerSink& dnsAnswers_;
    std::shared_ptr<cg::platform::Queue> workers_;
    std::shared_ptr<cg::platform::Clock> clock_;
    const FilterSettings settings_;
    const FlowEngineLimits limits_;

    struct SeenLinks {
        cg::OrderLinks<Connection>& operator()(Connection& c) const;
    };
    struct InspectionLinks {
        cg::OrderLinks<Connection>& operator()(Connection& c) const;
    };
    // The connections, split by their addresses and ports (the same for both directions), so
    // that queue threads with different connections seldom wait for one another. Locks are taken
    // in this order: a shard's, then the decisions'; never two shards' at once.
    struct alignas(64) Shard {
        mutable cg::platform::AdaptiveMutex mutex;
        ConnectionMap connections;
        // Its share of the engine's limit.
        std::size_t capacity = 0;
        // Every connection of the shard, least recently seen first; those whose name is looked
        // for, longest looked for first.
        cg::IntrusiveOrder<Connection, SeenLinks> seen;
        cg::IntrusiveOrder<Connection, InspectionLinks> inspecting;
        FlowEngineCounters counters;
        cg::DNSOverTCPFramer dnsFramer;
    };
    std::vector<std::unique_ptr<Shard>> shards_;
    // Connections looking for their hostname, in all shards.
    std::atomic<std::size_t> inspections_{0};

    // Decisions on the workers or waiting for room there.
    mutable std::mutex decisionsMutex_;
    std::size_t backlog_ = 0;
    // Decisions waiting for room in the backlog, oldest first, in a line per user; the users
    // with some waiting take turns, in the order they began to wait.
    struct UserDecisions {
        std::size_t inBacklog = 0;
        std::deque<std::pair<ConnectionPtr, Decision>> waiting;
    };
    std::unordered_map<std::uint32_t, UserDecisions> decisionsByUser_;
    std::deque<std::uint32_t> waitingUsers_;
    std::uint64_t backlogWaits_ = 0;
    // Set while decisions wait, so a finished decision looks for them without the lock.
    std::atomic<bool> decisionsWaiting_{false};

    // Held connections, by user and then by alert. Taken after a shard's lock, never before it.
    using HeldQueue = cg::InteractiveConnectionPendingQueue<HeldConnection>;
    std::mutex heldMutex_;
    std::unordered_map<std::uint32_t, std::unique_ptr<HeldQueue>> heldByUser_;
    // Holds refused for want of room.
    cg::LogRateLimit refusedHoldLog_{std::chrono::seconds(10)};
    // The sweep timer and what is counted outside the shards.
    mutable cg::platform::AdaptiveMutex mutex_;
    std::uint64_t dnsMessages_ = 0;
    std::shared_ptr<cg::platform::WorkItem> sweepItem_;
    bool running_ = false;
    // Work queued on the workers enters through this gate; the destructor closes it and waits
    // for work already inside.
    struct WorkGate {
        std::mutex mutex;
        std::condition_variable idle;
        bool open = true;
        int inside = 0;
        bool enter();
        void leave();
        void closeAndWait();
    };
    std::shared_ptr<WorkGate> gate_;
};

}  // namespace brenvik::extension
