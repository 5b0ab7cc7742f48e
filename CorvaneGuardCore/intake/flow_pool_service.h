#pragma once
// The filter host's road for a new connection: resolve its process and destination, decide
// whether the hostname must first be read from its opening bytes, ask the connection policy
// for the verdict and turn it into what the filter host does. Allowed flows (and, at most once
// per 10 seconds per process and destination, blocked ones) are recorded in the activity
// database off the verdict's path, through a bounded backlog, so a slow or stalled database
// never holds up a verdict.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "blocklist/blocklist_service.h"
#include "database/database_service.h"
#include "database/recent_blocked_entry.h"
#include "flow/block_rule_service.h"
#include "flow/connection_values.h"
#include "flow/flow.h"
#include "flow/process.h"
#include "foundation/log_rate_limit.h"
#include "hostname/dnscache/dns_caching_service.h"
#include "intake/blocked_flow_record_throttle.h"
#include "intake/flow_endpoint_resolution.h"
#include "intake/socket_flow.h"
#include "platform/dispatch.h"
#include "traffic/traffic_meter.h"

namespace cg {

class FlowPoolService;

// The filter host's region provider.
class FlowPoolServiceDelegate {
public:
    virtual ~FlowPoolServiceDelegate() = default;
    // The region code of an address (stored as the flow's regionCode), or none.
    virtual std::optional<std::string> regionCodeForIP(FlowPoolService& service, const std::string& ip,
                                                       const std::optional<std::string>& hostname) = 0;
};

// Where recorded flows and their byte counts go: the activity database in the filter host.
// Each call is one write transaction for many connections.
class FlowRecordSink {
public:
    virtual ~FlowRecordSink() = default;
    virtual void insertRecords(const std::vector<FlowRecord>& records) = 0;
    // Each to the row of the flow recorded under its address and host name (none: its
    // address-only row).
    virtual void updateFlowTraffic(const std::vector<FlowTrafficUpdate>& updates) = 0;
};

// The process's DatabaseService.
class DatabaseFlowRecordSink final : public FlowRecordSink {
public:
    void insertRecords(const std::vector<FlowRecord>& records) override;
    void updateFlowTraffic(const std::vector<FlowTrafficUpdate>& updates) override;
};

class FlowPoolService : public std::enable_shared_from_this<FlowPoolService> {
public:
    struct Decision {
        enum class Kind { blockedByBlockList, blockedByBlockAll, needsInteractiveDecision, allowed, needMoreDataForSNI };
        Kind kind = Kind::allowed;
        std::optional<RecentBlockedEntry> entry;
        std::optional<InteractiveConnectionRequest> request;

        static Decision allowed() { return Decision{}; }
        static Decision needMoreDataForSNI() { return Decision{Kind::needMoreDataForSNI, std::nullopt, std::nullopt}; }
        bool operator==(const Decision&) const = default;
    };

    struct RuntimeSnapshot {
        // Inserts scheduled and not yet finished (running, queued or waiting for a region).
        std::int64_t pendingInsertTasks = 0;
        // Addresses whose region is being asked of the delegate right now.
        std::int64_t inflightRegionLookupIPs = 0;
        // Inserts dropped because the backlog was full.
        std::int64_t droppedInsertTasks = 0;
        // Flow reports waiting for the database, and those dropped because that backlog was full.
        std::int64_t pendingReportUpdates = 0;
        std::int64_t droppedReportUpdates = 0;
        bool operator==(const RuntimeSnapshot&) const = default;
    };

    struct Environment {
        using Verdict = std::function<ConnectionPolicyDecision(const Flow* flow, const Process* process,
                                                               const ConnectionPolicyContext& context)>;
        // The verdict when memory alone gives it; nothing when it would wait (none: never).
        using VerdictFromMemory = std::function<std::optional<ConnectionPolicyDecision>(
            const Flow* flow, const Process* process, const ConnectionPolicyContext& context)>;
        // A block of a flow known only by its address that no host name could lift; nothing
        // otherwise (none: the hostname is always looked for first). Given undecidedFromMemory,
        // from memory only, setting it when that cannot tell.
        using BlockWithoutHostname = std::function<std::optional<ConnectionPolicyDecision>(
            const Flow& flow, const Process* process, const ConnectionPolicyContext& context, bool* undecidedFromMemory)>;
        using BlockRuleLookup = std::function<std::optional<BlockRuleMatch>(const Flow* flow, const Process* process)>;
        using BlocklistLookup =
            std::function<std::optional<BlocklistMatch>(const std::optional<std::string>& hostname, const std::string& ip)>;

        Verdict verdict;
        VerdictFromMemory verdictFromMemory;
        BlockWithoutHostname blockWithoutHostname;
        BlockRuleLookup blockRuleMatch;
        BlocklistLookup blocklistMatch;
        std::shared_ptr<DNSCachingService> dnsCache;
        std::shared_ptr<ProcessResolver> processResolver;
        std::shared_ptr<FlowRecordSink> sink;
        std::shared_ptr<TrafficMeter> trafficMeter;
        std::shared_ptr<platform::WallClock> wallClock = platform::WallClock::system();
        // Times how often a repeated log line is written.
        std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared();
        // Runs the database work; concurrent in the filter host.
        std::shared_ptr<platform::Queue> queue;
        // At most this many batches of inserts are written at once (one writer connection
        // serialises them; a second collects the next batch meanwhile).
        std::size_t maxConcurrentInserts = 2;
        // Inserts written in one transaction at most.
        std::size_t maxInsertBatch = 512;
        // ... and when more than that waits: a commit's cost is then shared by more connections,
        // so a worker that has fallen behind catches up instead of dropping.
        std::size_t maxInsertBatchWhenBehind = 8192;
        // Inserts that may wait beyond those being written; more are dropped, counted and logged.
        std::size_t maxQueuedInserts = 16384;
        // Of those, records of blocked connections: as many as the throttle keeps destinations.
        // A flood of blocked connections to many addresses (each new to the throttle) filled the
        // whole backlog, so the records of allowed connections were dropped, and its waiting
        // records held ~10 MB.
        std::size_t maxQueuedBlockedInserts = BlockedFlowRecordThrottle::defaultCapacity;
        // Flow reports waiting for the database; more are dropped.
        std::size_t maxQueuedReportUpdates = 16384;
        // How long a writer gathers records (fewer than maxInsertBatch waiting) or reports
        // before it writes them, so one commit covers that stretch's connections instead of a
        // few each. Zero: written at once.
        platform::Duration gatherDelay{};
    };

    // The gather delay of the process's instance.
    static constexpr std::chrono::milliseconds hostGatherDelay{10};

    // The process's instance: the shared connection policy, rule and blocklist services, DNS
    // cache, process cache, activity database and traffic meter.
    static FlowPoolService& shared();
    static std::shared_ptr<FlowPoolService> create(Environment environment);
    FlowPoolService(const FlowPoolService&) = delete;
    FlowPoolService& operator=(const FlowPoolService&) = delete;

    void setDelegate(std::weak_ptr<FlowPoolServiceDelegate> delegate);

    // The verdict for one new connection; a null flow is not a socket flow. Never waits for
    // the database.
    Decision add(const SocketFlow* flow, std::optional<std::string> overrideHostnameFromSNI, bool allowHostnameInspection);
    // add() when its answer needs nothing slow: the process already known and the verdict given
    // from memory. Nothing (and nothing recorded) when add() would have to wait, or when the
    // verdict is to ask the user.
    std::optional<Decision> addWithoutWaiting(const SocketFlow* flow, std::optional<std::string> overrideHostnameFromSNI,
                                              bool allowHostnameInspection);
    // An entry when the outer server name of an encrypted hello is blocked by a Block List rule
    // or a subscribed blocklist.
    std::optional<RecentBlockedEntry> blockedEntryForECHOuterName(const SocketFlow* flow, std::string_view outerName);
    // Records a flow the user allowed from an approval request.
    void recordAllowedInteractiveFlow(const InteractiveConnectionRequest& request, const SocketFlow& socketFlow);
    // Adds the report's byte counts to the flow recorded for the same socket flow.
    void updateFlowReport(const FlowReport& report);
    RuntimeSnapshot runtimeSnapshot() const;

    // Nothing for allowed and askUser.
    std::optional<RecentBlockedEntry> makeRecentBlockedEntry(ConnectionPolicyDecision decision, const Flow& flow,
                                                             const Process& process, const ConnectionPolicyContext& context,
                                                             std::optional<std::int64_t> pid) const;
    InteractiveConnectionRequest makeInteractiveRequest(const Flow& flow, const Process& process,
                                                        const SocketFlow& socketFlow) const;

    std::shared_ptr<Process> resolveSourceProcess(const SocketFlow& flow) const;
    std::optional<LookupDNSResult> resolveDestination(const SocketFlow& flow,
                                                      const std::optional<std::string>& overrideHostnameFromSNI) const;
    static ConnectionPolicyContext policyContext(const SocketFlow& flow) { return cg::policyContext(flow); }
    static std::optional<std::int64_t> sourcePID(const SocketFlow& flow) { return cg::sourcePID(flow); }
    // False for remote port 53; else true for TCP and UDP only.
    static bool shouldInspectHostname(const SocketFlow& flow);

    static constexpr std::string_view unknownIP = "<unknown>";
    // Flows whose recorded row (address and host name) is remembered for their reports.
    static constexpr std::size_t recordedFlowLimit = 16384;

private:
    explicit FlowPoolService(Environment environment);

    struct InsertJob {
        std::shared_ptr<Flow> flow;
        std::shared_ptr<const Process> process;
        bool blocked = false;
    };

    std::optional<Decision> decide(const SocketFlow* flow, std::optional<std::string> overrideHostnameFromSNI,
                                   bool allowHostnameInspection, bool withoutWaiting);
    std::shared_ptr<Flow> makeFlow(std::optional<std::string> hostname, std::optional<Flow::HostnameSource> source,
                                   std::string ip, Flow::SocketProtocol protocol, Flow::Direction direction) const;
    void scheduleInsert(std::shared_ptr<Flow> flow, std::shared_ptr<const Process> process, bool blocked = false);
    void registerWithTrafficMeter(const SocketFlow& socketFlow, const Flow& flow, const Process& process);
    void recordThrottled(const std::shared_ptr<Flow>& flow, const std::shared_ptr<const Process>& process);
    struct RecordedRow {
        std::string ip;
        std::optional<std::string> hostname;
    };
    void rememberRecordedFlow(const UUID& identifier, const Flow& flow);
    std::optional<RecordedRow> recordedRow(const UUID& identifier) const;
    // Runs fn on the queue, after the gather delay.
    void afterGathering(void (FlowPoolService::*fn)());
    void runInsertWorker();
    void performInserts(std::vector<InsertJob> batch);
    void drainReports();
    void finishInserts(std::size_t count);
    double now() const { return environment_.wallClock->secondsSince1970(); }

    Environment environment_;
    BlockedFlowRecordThrottle blockedFlowRecordThrottle_;
    // Flows whose program is not found: one user's burst of them (sockets closed at once) came
    // to a line each, tens of megabytes in seconds. One line, then one per interval with the
    // count of those merged into it.
    LogRateLimit unresolvedProcessLog_{std::chrono::seconds(10)};

    mutable std::mutex delegateMutex_;
    std::weak_ptr<FlowPoolServiceDelegate> delegate_;

    // The insert state; no one waits for anything while holding it.
    mutable std::mutex insertStateMutex_;
    std::int64_t scheduledInsertTaskCount_ = 0;
    std::int64_t droppedInsertTaskCount_ = 0;
    bool insertBacklogOverflowing_ = false;
    std::size_t queuedBlockedInserts_ = 0;
    bool blockedInsertBacklogOverflowing_ = false;
    std::size_t runningInsertWorkers_ = 0;
    std::deque<InsertJob> queuedInserts_;
    // Per address being looked up: the inserts to that address that wait for its answer.
    std::unordered_map<std::string, std::vector<InsertJob>> inflightRegionLookups_;

    mutable std::mutex reportStateMutex_;
    std::size_t queuedReportUpdates_ = 0;
    std::vector<FlowTrafficUpdate> pendingReports_;
    bool drainingReports_ = false;
    std::int64_t droppedReportUpdates_ = 0;
    bool reportBacklogOverflowing_ = false;

    // The row each recorded socket flow was stored under, oldest first out; in shards by
    // identifier (random, so they fill evenly), so the packet threads that record flows seldom
    // wait for one another.
    struct RecordedShard {
        std::mutex mutex;
        std::unordered_map<UUID, RecordedRow> rows;
        std::deque<UUID> order;
    };
    static constexpr std::size_t recordedShardCount = 16;
    RecordedShard& recordedShardFor(const UUID& identifier) const;
    mutable std::array<RecordedShard, recordedShardCount> recordedShards_;
};

}  // namespace cg
