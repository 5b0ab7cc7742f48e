/*
 * Gives the verdict for a new connection and stores what came of it. A decision resolves process
 * and destination, may ask for the connection's first bytes to learn a server name, then consults
 * the policy; allowed and blocked flows go to a bounded queue that a few workers empty in batches,
 * adding a region code to each address. Byte counts reported later are matched to the row
 * remembered for the flow and written by a single drain task. The insert queue, the report queue,
 * the delegate and the remembered rows have separate locks, and the store and the region lookup
 * are called with none of them held.
 */
#include "intake/flow_pool_service.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "database/database_service.h"
#include "foundation/logger.h"
#include "hostname/hostname_normalizer.h"
#include "intake/process_resolution.h"
#include "traffic/traffic_model.h"

#include "policy/connection_policy_service.h"

namespace cg {

namespace {

// Counts above the int64 maximum would turn negative in the cast, so they are capped there first.
std::int64_t clampedDelta(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The throttle and the traffic meter both use this key, so the two group connections by process in
// the same way.
std::string processKeyOf(const Process& process) {
    return TrafficSubject::processKeyFor(process.bundleID(), process.executablePath());
}

// The match is exact and case-sensitive; "TCP" gives unknown.
Flow::SocketProtocol protocolFromText(const std::string& text) {
    if (text == "tcp") return Flow::SocketProtocol::tcp;
    if (text == "udp") return Flow::SocketProtocol::udp;
    return Flow::SocketProtocol::unknown;
}

// A non-owning handle on a process-wide instance.
template <typename T>
std::shared_ptr<T> unowned(T& instance) {
    // The deleter does nothing, so the instance must outlive each handle made from it.
    return std::shared_ptr<T>(&instance, [](T*) {});
}

}  // namespace

void DatabaseFlowRecordSink::insertRecords(const std::vector<FlowRecord>& records) {
    DatabaseService::shared()->insertRecords(records);
}

void DatabaseFlowRecordSink::updateFlowTraffic(const std::vector<FlowTrafficUpdate>& updates) {
    DatabaseService::shared()->updateFlowTraffic(updates);
}

FlowPoolService& FlowPoolService::shared() {
    // A function-local static: built once on first use, with concurrent first callers waiting for
    // it.
    static std::shared_ptr<FlowPoolService> instance = [] {
        Environment environment;
        environment.verdict = [](const Flow* flow, const Process* process, const ConnectionPolicyContext& context) {
            return ConnectionPolicyService::shared().decision(flow, process, context);
        };
        environment.verdictFromMemory = [](const Flow* flow, const Process* process, const ConnectionPolicyContext& context) {
            return ConnectionPolicyService::shared().decisionFromMemory(flow, process, context);
        };
        environment.blockWithoutHostname = [](const Flow& flow, const Process* process, const ConnectionPolicyContext& context,
                                              bool* undecidedFromMemory) {
            return ConnectionPolicyService::shared().blockDecisionWithoutHostname(flow, process, context, undecidedFromMemory);
        };
        environment.blockRuleMatch = [](const Flow* flow, const Process* process) {
            return BlockRuleService::shared().matchingRule(flow, process);
        };
        environment.blocklistMatch = [](const std::optional<std::string>& hostname,
                                        const std::string& ip) -> std::optional<BlocklistMatch> {
            std::shared_ptr<BlocklistService> service;
            try {
                service = BlocklistService::shared();
            } catch (const std::logic_error&) {
                // The host has not set the lists up yet: none is active.
                return std::nullopt;
            }
            return service->match(hostname ? std::optional<std::string_view>(*hostname) : std::nullopt, ip);
        };
        environment.dnsCache = unowned(DNSCachingService::shared());
        environment.processResolver = unowned<ProcessResolver>(ProcessTokenResolver::shared());
        environment.sink = std::make_shared<DatabaseFlowRecordSink>();
        environment.trafficMeter = unowned(TrafficMeter::shared());
        environment.queue = std::make_shared<platform::ConcurrentQueue>("com.corvane.corvaneguardcore.flowpool", 8);
        environment.gatherDelay = hostGatherDelay;
        return create(std::move(environment));
    }();
    return *instance;
}

// The service must be owned by a shared_ptr, because its background tasks reach it through
// weak_from_this.
std::shared_ptr<FlowPoolService> FlowPoolService::create(Environment environment) {
    return std::shared_ptr<FlowPoolService>(new FlowPoolService(std::move(environment)));
}

FlowPoolService::FlowPoolService(Environment environment)
    : environment_(std::move(environment)),
      blockedFlowRecordThrottle_(BlockedFlowRecordThrottle::defaultInterval, BlockedFlowRecordThrottle::defaultCapacity,
                                 [clock = environment_.wallClock] { return clock->secondsSince1970(); }) {
    // With a limit of zero, scheduleInsert would never start a worker and the queue would only
    // fill.
    if (environment_.maxConcurrentInserts == 0) environment_.maxConcurrentInserts = 1;
}

void FlowPoolService::setDelegate(std::weak_ptr<FlowPoolServiceDelegate> delegate) {
    // Workers read the delegate in performInserts while the host may be replacing it here.
    std::lock_guard<std::mutex> guard(delegateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<Process> FlowPoolService::resolveSourceProcess(const SocketFlow& flow) const {
    return cg::resolveSourceProcess(flow, *environment_.processResolver);
}

std::optional<LookupDNSResult> FlowPoolService::resolveDestination(const SocketFlow& flow,
                                                                   const std::optional<std::string>& overrideHostnameFromSNI) const {
    return cg::resolveDestination(flow, overrideHostnameFromSNI, *environment_.dnsCache);
}

// Only TCP (6) and UDP (17) flows are inspected, and none to port 53, the DNS port. A flow whose
// port is not known still qualifies by its protocol.
bool FlowPoolService::shouldInspectHostname(const SocketFlow& flow) {
    if (policyContext(flow).remotePort == 53) return false;
    return flow.socketProtocol == 6 || flow.socketProtocol == 17;
}

// The flow starts without a region code; performInserts sets it just before the record is stored.
std::shared_ptr<Flow> FlowPoolService::makeFlow(std::optional<std::string> hostname, std::optional<Flow::HostnameSource> source,
                                                std::string ip, Flow::SocketProtocol protocol, Flow::Direction direction) const {
    return std::make_shared<Flow>(0, 0, now(), std::move(hostname), source, std::move(ip), protocol, direction, 0, 0,
                                  std::nullopt);
}

FlowPoolService::Decision FlowPoolService::add(const SocketFlow* socketFlow, std::optional<std::string> overrideHostnameFromSNI,
                                               bool allowHostnameInspection) {
    // The result is dereferenced unchecked. That holds because decide returns an empty optional
    // only when withoutWaiting is true; a new empty return there must keep to that rule.
    return *decide(socketFlow, std::move(overrideHostnameFromSNI), allowHostnameInspection, false);
}

// An empty result means that no verdict could be given from memory, and the caller has to ask
// again through add.
std::optional<FlowPoolService::Decision> FlowPoolService::addWithoutWaiting(const SocketFlow* socketFlow,
                                                                            std::optional<std::string> overrideHostnameFromSNI,
                                                                            bool allowHostnameInspection) {
    return decide(socketFlow, std::move(overrideHostnameFromSNI), allowHostnameInspection, true);
}

std::optional<FlowPoolService::Decision> FlowPoolService::decide(const SocketFlow* socketFlow,
                                                                 std::optional<std::string> overrideHostnameFromSNI,
                                                                 bool allowHostnameInspection, bool withoutWaiting) {
    if (!socketFlow) return Decision::allowed();

    std::shared_ptr<const Process> resolved;
    if (withoutWaiting) {
        auto known = resolveKnownSourceProcess(*socketFlow, *environment_.processResolver);
        // The process would have to be looked up, which may take time; that is left to add.
        if (!known) return std::nullopt;
        resolved = std::move(*known);
    } else {
        resolved = resolveSourceProcess(*socketFlow);
    }
    if (!resolved) {
        // The rate limit keeps a run of flows without a process from filling the log; the suffix
        // is built from the count the limiter hands back.
        if (auto merged = unresolvedProcessLog_.admit(environment_.clock->now())) {
            Logger::error("Could not find process from socketFlow = " + socketFlow->description() +
                          LogRateLimit::heldBackSuffix(*merged));
        }
    }

    // A flow without any destination is not turned away here. It goes on under a placeholder
    // address, so the policy still decides it.
    LookupDNSResult destination =
        resolveDestination(*socketFlow, overrideHostnameFromSNI).value_or(LookupDNSResult{std::string(unknownIP), {}, {}, 0});

    std::shared_ptr<const Process> process = resolved ? resolved : Process::unknown(now());
    const ConnectionPolicyContext context = policyContext(*socketFlow);
    std::optional<ConnectionPolicyDecision> blockedByAddress;
    std::optional<std::string> serverName;
    // An override that does not normalize leaves serverName empty, and the flow is treated as if
    // none had been given.
    if (overrideHostnameFromSNI) serverName = HostnameNormalizer::normalized(*overrideHostnameFromSNI);
    if (serverName) {
        // Remembered for later connections that carry only the address.
        std::optional<std::string> ip;
        // The destination's ip may be plain text such as a name. Only a true address is passed to
        // the cache.
        if (isIPAddressLiteral(destination.ip)) ip = destination.ip;
        environment_.dnsCache->cache(ip, *serverName);
    } else if (allowHostnameInspection && shouldInspectHostname(*socketFlow)) {
        // Only a name the flow carries itself spares its first bytes: a name from the DNS cache
        // is the address's, which other sites share (hosting, CDNs), while the hello names the
        // site asked for. The cache's name decides when no hello comes (asked again without
        // inspection).
        if (destination.hostnameSource != Flow::HostnameSource::endpoint) {
            // A block no name could lift is given before the connection opens: waiting for its
            // first bytes let a blocked server see the handshake and keep the connection.
            auto addressOnly = makeFlow(std::nullopt, std::nullopt, destination.ip,
                                        socketProtocolFromIntValue(socketFlow->socketProtocol), socketFlow->direction);
            if (environment_.blockWithoutHostname) {
                bool undecided = false;
                // The undecided flag is handed over only when waiting is not allowed. With a null
                // pointer it stays false, which keeps add from ever getting an empty result here.
                blockedByAddress = environment_.blockWithoutHostname(*addressOnly, process.get(), context,
                                                                     withoutWaiting ? &undecided : nullptr);
                if (undecided) return std::nullopt;
            }
            // No address-only block was found, so the name can still matter. When there is one,
            // the code falls through and uses it as the verdict below, without asking the policy
            // again.
            if (!blockedByAddress) return Decision::needMoreDataForSNI();
        }
    }
    // Without a server name of its own, a flow can have this source only through the reverse
    // lookup in the DNS cache. Clearing the name before the flow is built makes verdict, record
    // and blocked entry all rest on the address.
    if (!serverName && destination.hostnameSource == Flow::HostnameSource::sni) {
        // A name only seen in another connection's hello to this address, which this flow's own
        // bytes did not carry, never decides it: a blocked TLS name blocked every nameless flow
        // (a UDP service, DNS) to the same server.
        destination.hostname.reset();
        destination.hostnameSource.reset();
    }

    auto flow = makeFlow(destination.hostname, destination.hostnameSource, destination.ip,
                         socketProtocolFromIntValue(socketFlow->socketProtocol), socketFlow->direction);
    ConnectionPolicyDecision verdict;
    if (blockedByAddress) {
        verdict = *blockedByAddress;
    } else if (withoutWaiting) {
        // Nothing is recorded unless the verdict is given here; add() on a worker does it all again.
        auto fromMemory = environment_.verdictFromMemory ? environment_.verdictFromMemory(flow.get(), process.get(), context)
                                                         : std::nullopt;
        // A question to the user is also left to add, so that it is raised in one place. A missing
        // verdictFromMemory callback counts as undecided.
        if (!fromMemory || *fromMemory == ConnectionPolicyDecision::askUser) return std::nullopt;
        verdict = *fromMemory;
    } else {
        verdict = environment_.verdict(flow.get(), process.get(), context);
    }

    auto host = [&] { return flow->hostname() ? *flow->hostname() : flow->ip(); };
    switch (verdict) {
        case ConnectionPolicyDecision::allowed:
            scheduleInsert(flow, process);
            registerWithTrafficMeter(*socketFlow, *flow, *process);
            // Remembers the address and name this flow is stored under, so that updateFlowReport
            // can later credit its byte counts to the same row.
            rememberRecordedFlow(socketFlow->identifier, *flow);
            return Decision::allowed();
        case ConnectionPolicyDecision::blockedByBlockList:
        case ConnectionPolicyDecision::blockedBySubscribedBlocklist: {
            NELogger::debug([&] { return "Blocked flow by rule, process=" + process->name() + ", host=" + host(); });
            // The entry is built for each blocked attempt and returned to the caller; only the
            // stored record is throttled.
            auto entry = makeRecentBlockedEntry(verdict, *flow, *process, context, sourcePID(*socketFlow));
            recordThrottled(flow, process);
            return Decision{Decision::Kind::blockedByBlockList, std::move(entry), std::nullopt};
        }
        case ConnectionPolicyDecision::blockedByBlockAll: {
            NELogger::debug([&] { return "Blocked flow by Block All mode, process=" + process->name() + ", host=" + host(); });
            auto entry = makeRecentBlockedEntry(verdict, *flow, *process, context, sourcePID(*socketFlow));
            recordThrottled(flow, process);
            return Decision{Decision::Kind::blockedByBlockAll, std::move(entry), std::nullopt};
        }
        // Nothing is recorded yet, as the outcome is open. If the user allows the connection,
        // recordAllowedInteractiveFlow stores it.
        case ConnectionPolicyDecision::askUser:
            return Decision{Decision::Kind::needsInteractiveDecision, std::nullopt,
                            makeInteractiveRequest(*flow, *process, *socketFlow)};
    }
    return Decision::allowed();
}

// Judges the flow as if it were going to the outer name of an encrypted ClientHello. An empty
// result means that this name gives no reason to block, not that the flow is allowed. The name is
// not written to the DNS cache here.
std::optional<RecentBlockedEntry> FlowPoolService::blockedEntryForECHOuterName(const SocketFlow* socketFlow,
                                                                               std::string_view outerName) {
    if (!socketFlow) return std::nullopt;
    auto name = HostnameNormalizer::normalized(outerName);
    if (!name) return std::nullopt;
    std::shared_ptr<const Process> process = resolveSourceProcess(*socketFlow);
    if (!process) process = Process::unknown(now());
    auto destination = resolveDestination(*socketFlow, std::nullopt);
    std::string ip = destination ? destination->ip : std::string(unknownIP);

    // Only the address is taken from the resolved destination; any name found there is set aside
    // in favour of the outer one.
    auto flow = makeFlow(*name, Flow::HostnameSource::sni, std::move(ip), socketProtocolFromIntValue(socketFlow->socketProtocol),
                         socketFlow->direction);
    const ConnectionPolicyContext context = policyContext(*socketFlow);
    const ConnectionPolicyDecision verdict = environment_.verdict(flow.get(), process.get(), context);
    // Only a block rule or a subscribed list counts. Block All mode and a pending question do not
    // depend on this name being blocked, so they yield no entry.
    if (verdict != ConnectionPolicyDecision::blockedByBlockList && verdict != ConnectionPolicyDecision::blockedBySubscribedBlocklist) {
        return std::nullopt;
    }
    NELogger::debug(
        [&] { return "Blocked flow by the outer name of an ECH hello, process=" + process->name() + ", host=" + *name; });
    recordThrottled(flow, process);
    return makeRecentBlockedEntry(verdict, *flow, *process, context, sourcePID(*socketFlow));
}

// Does for a connection the user allowed what the allowed case of decide does: queue the record,
// register with the meter, remember the row.
void FlowPoolService::recordAllowedInteractiveFlow(const InteractiveConnectionRequest& request, const SocketFlow& socketFlow) {
    std::shared_ptr<const Process> process = resolveSourceProcess(socketFlow);
    if (!process) process = Process::unknown(now());
    const auto& destination = request.destination;
    // Name and address come from the request rather than from a fresh lookup, so the stored row
    // matches what the request named even if the DNS cache has changed since.
    auto flow = makeFlow(destination.hostname, std::nullopt, destination.ip, protocolFromText(destination.socketProtocol),
                         socketFlow.direction);
    scheduleInsert(flow, process);
    registerWithTrafficMeter(socketFlow, *flow, *process);
    rememberRecordedFlow(socketFlow.identifier, *flow);
}

void FlowPoolService::registerWithTrafficMeter(const SocketFlow& socketFlow, const Flow& flow, const Process& process) {
    environment_.trafficMeter->registerFlow(socketFlow.identifier, trafficSubject(flow, processKeyOf(process)), now());
}

void FlowPoolService::recordThrottled(const std::shared_ptr<Flow>& flow, const std::shared_ptr<const Process>& process) {
    // shouldRecord also marks the key as stored, so it must be called once per attempt and only
    // when the record is about to be queued. A record the full queue then drops still uses up its
    // window.
    if (blockedFlowRecordThrottle_.shouldRecord(processKeyOf(*process), flow->hostname(), flow->ip())) {
        scheduleInsert(flow, process, true);
    }
}

std::optional<RecentBlockedEntry> FlowPoolService::makeRecentBlockedEntry(ConnectionPolicyDecision decision, const Flow& flow,
                                                                          const Process& process,
                                                                          const ConnectionPolicyContext& context,
                                                                          std::optional<std::int64_t> pid) const {
    RecentBlockedScope scope;
    std::optional<std::string> blocklistName;
    switch (decision) {
        case ConnectionPolicyDecision::allowed:
        case ConnectionPolicyDecision::askUser: return std::nullopt;
        case ConnectionPolicyDecision::blockedByBlockList: {
            auto match = environment_.blockRuleMatch ? environment_.blockRuleMatch(&flow, &process) : std::nullopt;
            // The rule is looked up again to learn what it matched. If no rule is found now, or
            // there is no callback, the scope falls back to application.
            scope = match && match->scope == BlockRuleMatchScope::domain ? RecentBlockedScope::domain : RecentBlockedScope::application;
            break;
        }
        case ConnectionPolicyDecision::blockedBySubscribedBlocklist: {
            scope = RecentBlockedScope::blocklist;
            auto match = environment_.blocklistMatch ? environment_.blocklistMatch(flow.hostname(), flow.ip()) : std::nullopt;
            // The name stays empty when the second lookup finds no list; the entry is still made.
            if (match) blocklistName = match->listName;
            break;
        }
        case ConnectionPolicyDecision::blockedByBlockAll: scope = RecentBlockedScope::blockAll; break;
        default: return std::nullopt;
    }
    return RecentBlockedEntry::fromBlockedFlow(flow, process, scope, std::move(blocklistName), context.remotePort, pid, now());
}

InteractiveConnectionRequest FlowPoolService::makeInteractiveRequest(const Flow& flow, const Process& process,
                                                                     const SocketFlow& socketFlow) const {
    // The request names the process and the destination exactly as a blocked entry would.
    auto entry = RecentBlockedEntry::fromBlockedFlow(flow, process, RecentBlockedScope::domain, std::nullopt,
                                                     policyContext(socketFlow).remotePort, sourcePID(socketFlow), now());
    // Only process and destination are taken from the entry; the request has no blocked scope of
    // its own.
    return InteractiveConnectionRequest{std::move(entry.process), std::move(entry.destination)};
}

// ---- recording ----

void FlowPoolService::scheduleInsert(std::shared_ptr<Flow> flow, std::shared_ptr<const Process> process, bool blocked) {
    bool startWorker = false;
    bool logOverflow = false;
    bool blockedShareFull = false;
    std::int64_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(insertStateMutex_);
        // Blocked records may fill only their share of the queue. If the limits were 100 in all
        // and 25 blocked, a 26th waiting blocked record would be dropped while allowed ones could
        // still take the other 75 places.
        blockedShareFull = blocked && queuedBlockedInserts_ >= environment_.maxQueuedBlockedInserts;
        // Each stretch of overflow is logged once; the blocked share's on its own, so allowed
        // records going in between do not make each of its drops a new stretch.
        bool& overflowing = blockedShareFull ? blockedInsertBacklogOverflowing_ : insertBacklogOverflowing_;
        // When full, the new record is the one dropped; those already waiting keep their places.
        if (blockedShareFull || queuedInserts_.size() >= environment_.maxQueuedInserts) {
            dropped = ++droppedInsertTaskCount_;
            // Must be read before the flag is set on the next line, or no stretch of overflow
            // would be logged.
            logOverflow = !overflowing;
            overflowing = true;
        } else {
            insertBacklogOverflowing_ = false;
            if (blocked) {
                blockedInsertBacklogOverflowing_ = false;
                ++queuedBlockedInserts_;
            }
            // Counts records from here until they are stored, so it also covers batches that have
            // left the queue but are still being worked on.
            scheduledInsertTaskCount_ += 1;
            queuedInserts_.push_back(InsertJob{std::move(flow), std::move(process), blocked});
            if (runningInsertWorkers_ < environment_.maxConcurrentInserts) {
                // The place is taken under the lock, before the worker exists, so concurrent
                // callers cannot start more workers than the limit.
                runningInsertWorkers_ += 1;
                startWorker = true;
            }
        }
    }
    // Logging and starting the worker happen after the lock is released, so other connections do
    // not wait for them.
    if (logOverflow) {
        // Once per stretch of overflow, so a flood of connections does not flood the log too.
        NELogger::error(std::string(blockedShareFull ? "FlowPoolService: insert backlog is full of blocked connections; their "
                                                       "records are dropped (dropped so far: "
                                                     : "FlowPoolService: insert backlog is full; flow records are dropped "
                                                       "(dropped so far: ") +
                        std::to_string(dropped) + ")");
    }
    if (startWorker) afterGathering(&FlowPoolService::runInsertWorker);
}

void FlowPoolService::afterGathering(void (FlowPoolService::*fn)()) {
    // The task holds only a weak reference: queued work does not keep the service alive, and does
    // nothing if the service is gone when it runs.
    std::weak_ptr<FlowPoolService> weak = weak_from_this();
    auto run = [weak, fn] {
        if (auto self = weak.lock()) ((*self).*fn)();
    };
    // The delay lets more work collect so that one transaction takes it all. With a delay of zero
    // the task is queued at once.
    if (environment_.gatherDelay > platform::Duration::zero()) {
        environment_.queue->asyncAfter(environment_.gatherDelay, std::move(run));
    } else {
        environment_.queue->async(std::move(run));
    }
}

void FlowPoolService::runInsertWorker() {
    for (;;) {
        std::vector<InsertJob> batch;
        {
            std::lock_guard<std::mutex> guard(insertStateMutex_);
            if (queuedInserts_.empty()) {
                // The place is given up under the same lock that saw the queue empty. Otherwise a
                // record could be queued in between, see all workers busy and start none, and
                // would wait until a later insert.
                runningInsertWorkers_ -= 1;
                return;
            }
            // Everything waiting, up to a batch (a larger one when behind): one transaction for
            // many connections.
            const std::size_t count =
                std::min(queuedInserts_.size(), std::max(environment_.maxInsertBatch, environment_.maxInsertBatchWhenBehind));
            batch.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                // The blocked share is freed as soon as a record leaves the queue, not when it has
                // been stored.
                if (queuedInserts_.front().blocked) --queuedBlockedInserts_;
                batch.push_back(std::move(queuedInserts_.front()));
                queuedInserts_.pop_front();
            }
        }
        // Runs without the lock, so new connections can be queued during the region lookup and the
        // write.
        performInserts(std::move(batch));
        if (environment_.gatherDelay > platform::Duration::zero()) {
            std::lock_guard<std::mutex> guard(insertStateMutex_);
            // Less than a batch waits: this worker keeps its place and gathers again.
            if (!queuedInserts_.empty() && queuedInserts_.size() < environment_.maxInsertBatch) {
                afterGathering(&FlowPoolService::runInsertWorker);
                return;
            }
        }
    }
}

void FlowPoolService::performInserts(std::vector<InsertJob> batch) {
    // One region lookup per address. An address another worker is looking up right now hands
    // its inserts to that worker, which gives them the answer it gets.
    std::vector<std::pair<std::string, std::vector<InsertJob>>> mine;
    std::unordered_map<std::string_view, std::size_t> mineByIP;
    mineByIP.reserve(batch.size());
    {
        std::lock_guard<std::mutex> guard(insertStateMutex_);
        for (auto& job : batch) {
            const std::string& ip = job.flow->ip();
            // Asked before the shared map, which also holds the addresses this batch has just
            // claimed.
            if (auto own = mineByIP.find(ip); own != mineByIP.end()) {
                mine[own->second].second.push_back(std::move(job));
                continue;
            }
            if (auto other = inflightRegionLookups_.find(ip); other != inflightRegionLookups_.end()) {
                // The job now belongs to the worker that claimed the address. That worker stores
                // it and counts it as finished, so this one must not.
                other->second.push_back(std::move(job));
                continue;
            }
            // Claims the address. From now until the entry is erased below, other workers append
            // their jobs for it to this list.
            inflightRegionLookups_.emplace(ip, std::vector<InsertJob>{});
            // The key views the job's flow, which outlives the map.
            mineByIP.emplace(ip, mine.size());
            mine.emplace_back(ip, std::vector<InsertJob>{});
            mine.back().second.push_back(std::move(job));
        }
    }
    // All jobs were handed to other workers, so there is nothing to store or count here.
    if (mine.empty()) return;

    std::shared_ptr<FlowPoolServiceDelegate> delegate;
    {
        std::lock_guard<std::mutex> guard(delegateMutex_);
        // The strong reference keeps the delegate alive during the lookups, which run outside the
        // mutex.
        delegate = delegate_.lock();
    }
    std::vector<std::optional<std::string>> regions;
    regions.reserve(mine.size());
    for (const auto& [ip, jobs] : mine) {
        // One call serves all jobs of the address, using the hostname of the first. Without a
        // delegate the region stays empty. The results keep the order of mine, as regions[i] is
        // read beside mine[i] below.
        regions.push_back(delegate ? delegate->regionCodeForIP(*this, ip, jobs.front().flow->hostname()) : std::nullopt);
    }

    std::vector<FlowRecord> records;
    records.reserve(batch.size());
    {
        std::lock_guard<std::mutex> guard(insertStateMutex_);
        for (std::size_t i = 0; i < mine.size(); ++i) {
            auto& jobs = mine[i].second;
            auto found = inflightRegionLookups_.find(mine[i].first);
            if (found != inflightRegionLookups_.end()) {
                // Collecting the waiting jobs and erasing the entry happen under one lock. If the
                // lock were released in between, a job could be appended to a list that is then
                // thrown away.
                for (auto& waiting : found->second) jobs.push_back(std::move(waiting));
                inflightRegionLookups_.erase(found);
            }
            for (auto& job : jobs) {
                // Set before the flow is moved into its record, so the stored row has the region.
                job.flow->setRegionCode(regions[i]);
                records.push_back(FlowRecord{std::move(job.flow), std::move(job.process)});
            }
        }
    }
    environment_.sink->insertRecords(records);
    // Counts the records stored, not the batch taken. With 2 own jobs for an address and 1 handed
    // over by another worker, 3 are finished here and that worker leaves its 1 out.
    finishInserts(records.size());
}

void FlowPoolService::finishInserts(std::size_t count) {
    std::lock_guard<std::mutex> guard(insertStateMutex_);
    // Never goes below zero, so the snapshot cannot show a negative backlog.
    scheduledInsertTaskCount_ = std::max<std::int64_t>(scheduledInsertTaskCount_ - static_cast<std::int64_t>(count), 0);
}

// The two locks are taken one after the other, never together. The insert and report figures can
// therefore come from slightly different moments.
FlowPoolService::RuntimeSnapshot FlowPoolService::runtimeSnapshot() const {
    RuntimeSnapshot snapshot;
    {
        std::lock_guard<std::mutex> guard(insertStateMutex_);
        snapshot.pendingInsertTasks = scheduledInsertTaskCount_;
        snapshot.inflightRegionLookupIPs = static_cast<std::int64_t>(inflightRegionLookups_.size());
        snapshot.droppedInsertTasks = droppedInsertTaskCount_;
    }
    std::lock_guard<std::mutex> guard(reportStateMutex_);
    snapshot.pendingReportUpdates = static_cast<std::int64_t>(queuedReportUpdates_);
    snapshot.droppedReportUpdates = droppedReportUpdates_;
    return snapshot;
}

// ---- flow reports ----

FlowPoolService::RecordedShard& FlowPoolService::recordedShardFor(const UUID& identifier) const {
    // An identifier always maps to the same shard, so holding that shard's lock is enough to read
    // or change its row, and flows in other shards do not wait.
    return recordedShards_[std::hash<UUID>{}(identifier) % recordedShardCount];
}

void FlowPoolService::rememberRecordedFlow(const UUID& identifier, const Flow& flow) {
    RecordedRow row{flow.ip(), flow.hostname()};
    RecordedShard& shard = recordedShardFor(identifier);
    decltype(shard.rows)::node_type forgotten;  // before the lock: freed after it is released
    std::lock_guard<std::mutex> guard(shard.mutex);
    // A repeated identifier gets its new address and name but keeps its place in the order. Adding
    // it to the order again would leave a stale entry that later evicts the row too early.
    auto [it, inserted] = shard.rows.insert_or_assign(identifier, std::move(row));
    (void)it;
    if (!inserted) return;
    shard.order.push_back(identifier);
    // The limit applies per shard and the oldest row goes first. With a limit of 1000 over 10
    // shards, for example, the 101st row in one shard evicts that shard's first, even if the
    // others are nearly empty.
    if (shard.order.size() > recordedFlowLimit / recordedShardCount) {
        forgotten = shard.rows.extract(shard.order.front());
        shard.order.pop_front();
    }
}

std::optional<FlowPoolService::RecordedRow> FlowPoolService::recordedRow(const UUID& identifier) const {
    RecordedShard& shard = recordedShardFor(identifier);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto found = shard.rows.find(identifier);
    if (found == shard.rows.end()) return std::nullopt;
    // Returned as a copy, which stays valid after the lock is released and the row is evicted.
    return found->second;
}

void FlowPoolService::updateFlowReport(const FlowReport& report) {
    if (!report.flow) return;
    const SocketFlow& socketFlow = *report.flow;
    if (!socketFlow.remoteFlowEndpoint) return;
    auto texts = socketFlow.remoteFlowEndpoint->findPossibleHostnameOrIPAndPort();
    if (!texts || !texts->first) return;
    std::shared_ptr<const Process> process = resolveSourceProcess(socketFlow);
    if (!process) return;

    // The row the flow was recorded under; the endpoint's own text may be a name, a
    // non-canonical address or carry a zone, and would miss the stored row, and other rows may
    // share the address under other names.
    std::optional<RecordedRow> row = recordedRow(socketFlow.identifier);
    // The flow was never remembered or its row has been evicted. Resolving again is a best effort
    // and can give another name than the stored one if the DNS cache has changed.
    if (!row) {
        auto destination = resolveDestination(socketFlow, std::nullopt);
        if (!destination) return;
        row = RecordedRow{destination->ip, destination->hostname};
    }

    bool drop = false;
    bool logDrop = false;
    std::int64_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(reportStateMutex_);
        // Reserves a place before the update is queued. The count covers reserved, waiting and
        // currently written updates, so it can be larger than pendingReports_.
        if (queuedReportUpdates_ >= environment_.maxQueuedReportUpdates) {
            drop = true;
            dropped = ++droppedReportUpdates_;
            // Read before the flag is set, so only the first drop of a stretch is logged; the next
            // accepted report ends the stretch.
            logDrop = !reportBacklogOverflowing_;
            reportBacklogOverflowing_ = true;
        } else {
            reportBacklogOverflowing_ = false;
            queuedReportUpdates_ += 1;
        }
    }
    if (drop) {
        if (logDrop) {
            NELogger::error("FlowPoolService: flow report backlog is full; byte counts are dropped (dropped so far: " +
                            std::to_string(dropped) + ")");
        }
        return;
    }
    bool startDrain = false;
    {
        std::lock_guard<std::mutex> guard(reportStateMutex_);
        pendingReports_.push_back(FlowTrafficUpdate{std::move(row->ip), std::move(row->hostname), std::move(process),
                                                    clampedDelta(report.bytesOutboundCount), clampedDelta(report.bytesInboundCount)});
        // The flag is set under the lock by the first report that finds no drain running, so at
        // most one drain is scheduled or active and updates are written in the order they were
        // queued.
        if (!drainingReports_) drainingReports_ = startDrain = true;
    }
    if (startDrain) afterGathering(&FlowPoolService::drainReports);
}

void FlowPoolService::drainReports() {
    for (;;) {
        std::vector<FlowTrafficUpdate> updates;
        {
            std::lock_guard<std::mutex> guard(reportStateMutex_);
            if (pendingReports_.empty()) {
                // Cleared under the lock that saw the list empty, so a report arriving right after
                // it finds the flag down and starts a new drain.
                drainingReports_ = false;
                return;
            }
            // All that waits, in one transaction.
            updates.assign(std::make_move_iterator(pendingReports_.begin()), std::make_move_iterator(pendingReports_.end()));
            pendingReports_.clear();
        }
        environment_.sink->updateFlowTraffic(updates);
        std::lock_guard<std::mutex> guard(reportStateMutex_);
        // Places are freed only after the write, so a slow store makes new reports hit the limit
        // instead of letting them pile up without bound.
        queuedReportUpdates_ -= updates.size();
        // The draining flag stays set, so no second drain starts during the delay. Without a delay
        // the loop simply takes the next updates.
        if (environment_.gatherDelay > platform::Duration::zero() && !pendingReports_.empty()) {
            // Still draining: the next ones are gathered first too.
            afterGathering(&FlowPoolService::drainReports);
            return;
        }
    }
}

}  // namespace cg
