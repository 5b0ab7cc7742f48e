#include "netfilter/flow_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "foundation/logger.h"
#include "hostname/hostname_inspection_accumulator.h"

namespace brenvik::extension {

namespace {

constexpr std::uint16_t kDNSPort = 53;
// The line of connections whose packets named no user (no local socket, or a kernel that does not say).
constexpr std::uint32_t kNoUser = 0xffffffff;

// The first occurrence and then every thousandth: enough to see a pattern, never a flood.
bool worthLogging(std::uint64_t count) { return count == 1 || count % 1000 == 0; }

std::vector<std::uint8_t> tokenBytes(const cg::platform::AuditToken& token) {
    const auto bytes = token.bytes();
    return {bytes.begin(), bytes.end()};
}

// One shard per 4,096 connections of the limit, at most 16: enough that the queue threads seldom
// meet, while a small table stays one shard with one order of its connections.
std::size_t shardCountFor(std::size_t maximumConnections) {
    return std::clamp<std::size_t>(maximumConnections / 4096, 1, 16);
}

FlowEngineCounters& operator+=(FlowEngineCounters& total, const FlowEngineCounters& c) {
    total.packets += c.packets;
    total.unparsedPackets += c.unparsedPackets;
    total.newConnections += c.newConnections;
    total.decisions += c.decisions;
    total.decisionsWithoutWaiting += c.decisionsWithoutWaiting;
    total.allowed += c.allowed;
    total.blocked += c.blocked;
    total.inspections += c.inspections;
    total.hostnamesFound += c.hostnamesFound;
    total.held += c.held;
    total.heldRejected += c.heldRejected;
    total.heldExpired += c.heldExpired;
    total.backlogWaits += c.backlogWaits;
    total.evictions += c.evictions;
    total.tableOverflows += c.tableOverflows;
    total.reusedTuples += c.reusedTuples;
    total.reusedWhileDeciding += c.reusedWhileDeciding;
    total.decisionFailures += c.decisionFailures;
    total.waitingPacketsDropped += c.waitingPacketsDropped;
    total.dnsMessages += c.dnsMessages;
    return total;
}

}  // namespace

struct FlowEngine::Connection {
    enum class State { deciding, inspecting, redeciding, held, allowed, blocked };
    struct WaitingPacket {
        PacketID id = 0;
        std::uint32_t mark = 0;
        std::uint32_t sequence = 0;
        std::vector<std::uint8_t> payload;
        // What a reset of the far end needs.
        std::uint32_t acknowledgement = 0;
        std::uint8_t tcpFlags = 0;
        // Sent by the connection's first end; else by the other (a server that spoke first).
        bool original = true;
    };

    FiveTuple tuple;  // direction of the first packet
    Shard* shard = nullptr;
    // The sending socket's user, kNoUser when the kernel named none.
    std::uint32_t user = kNoUser;
    cg::Flow::Direction direction = cg::Flow::Direction::outbound;
    State state = State::deciding;
    bool erased = false;
    // Built on a worker before the first decision; never changed afterwards.
    std::shared_ptr<const cg::SocketFlow> flow;
    std::vector<WaitingPacket> waiting;
    std::size_t waitingPayloadBytes = 0;
    // The two large parts live apart, made only when needed: a small connection record comes from
    // the allocator's per-thread cache, even when another thread frees it.
    std::unique_ptr<cg::HostnameInspectionAccumulator> accumulator;
    // The kernel's connection mark: inspection turned on (its first packets are queued) and off.
    bool inspectMarkSet = false;
    bool inspectMarkCleared = false;
    int inspectedPackets = 0;
    std::int64_t datagramOffset = 0;
    std::optional<std::uint32_t> originalISN;
    std::optional<std::uint32_t> replyISN;
    // The sequence number the first end sends next, as far as its queued packets show: what
    // resetting the other end needs when no packet is at hand.
    std::uint32_t originalNext = 0;
    double lastSeen = 0;
    // Neighbours in the engine's order of last packets, while in the table, and in its order of
    // inspections, while the name is looked for.
    cg::OrderLinks<Connection> bySeen;
    cg::OrderLinks<Connection> byInspection;
    double inspectionStarted = 0;
    std::unique_ptr<const cg::InteractiveConnectionRequest> request;
    // While a worker applies this connection's decision: a further decision the packets already
    // here call for (the name read from them) is made by that worker next, with no hand-over.
    bool applying = false;
    // Rare, so kept apart: every decided connection stays in the table until it ends.
    std::unique_ptr<Decision> next;

    bool isTCP() const { return tuple.protocol == 6; }
    bool isDecided() const { return state == State::allowed || state == State::blocked; }
};

FlowEngine::FlowEngine(PacketQueue& queue, SocketOwnerResolver& owners, ConnectionDecider& decider,
                       DNSAnswerSink& dnsAnswers, std::shared_ptr<cg::platform::Queue> workers,
                       std::shared_ptr<cg::platform::Clock> clock, FilterSettings settings, FlowEngineLimits limits)
    : queue_(queue),
      owners_(owners),
      decider_(decider),
      dnsAnswers_(dnsAnswers),
      workers_(std::move(workers)),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      limits_(limits),
      gate_(std::make_shared<WorkGate>()) {
    const std::size_t count = shardCountFor(limits_.maximumConnections);
    for (std::size_t i = 0; i < count; ++i) {
        auto shard = std::make_unique<Shard>();
        // The shares add up to the limit.
        shard->capacity = limits_.maximumConnections / count + (i < limits_.maximumConnections % count ? 1 : 0);
        shards_.push_back(std::move(shard));
    }
}

FlowEngine::Shard& FlowEngine::shardFor(const FiveTuple& tuple) const {
    if (shards_.size() == 1) return *shards_.front();
    // The same for a tuple and its reverse: both directions of a connection find one shard. The
    // high bits, since the shard's table takes its bucket from the same hash.
    return *shards_[(EitherDirectionHash{}(tuple) >> 32) % shards_.size()];
}

FlowEngine::~FlowEngine() {
    gate_->closeAndWait();
    stop();
}

bool FlowEngine::WorkGate::enter() {
    std::lock_guard lock(mutex);
    if (!open) return false;
    ++inside;
    return true;
}

void FlowEngine::WorkGate::leave() {
    {
        std::lock_guard lock(mutex);
        --inside;
    }
    idle.notify_all();
}

void FlowEngine::WorkGate::closeAndWait() {
    std::unique_lock lock(mutex);
    open = false;
    idle.wait(lock, [this] { return inside == 0; });
}

double FlowEngine::nowSeconds() const {
    return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

void FlowEngine::start() {
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
    }
    scheduleSweep();
}

void FlowEngine::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        if (sweepItem_) sweepItem_->cancel();
        sweepItem_.reset();
    }
    {
        std::lock_guard lock(heldMutex_);
        heldByUser_.clear();
    }
    {
        std::lock_guard lock(decisionsMutex_);
        for (auto& [user, decisions] : decisionsByUser_) decisions.waiting.clear();
        waitingUsers_.clear();
        decisionsWaiting_ = false;
    }
    Outbox out;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        for (auto& [tuple, c] : shard->connections) {
            for (const auto& w : c->waiting) out.verdicts.emplace_back(w.id, Verdict::accept());
            c->waiting.clear();
            c->erased = true;
            if (c->accumulator) --inspections_;
        }
        shard->connections.clear();
        shard->seen = {};
        shard->inspecting = {};
    }
    finish(out);
}

void FlowEngine::scheduleSweep() {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    const auto delay = std::chrono::duration_cast<cg::platform::Duration>(
        std::chrono::duration<double>(limits_.sweepIntervalSeconds));
    sweepItem_ = workers_->asyncAfter(delay, [this, gate = gate_] {
        if (!gate->enter()) return;
        sweep();
        scheduleSweep();
        gate->leave();
    });
}

FlowEngine::ConnectionPtr FlowEngine::findLocked(const Shard& shard, const FiveTuple& tuple, bool& original) const {
    const auto it = shard.connections.find(tuple);
    if (it == shard.connections.end()) return nullptr;
    original = it->first == tuple;
    return it->second;
}

void FlowEngine::handlePacket(QueuedPacket queued) {
    const auto parsed = parsePacket(queued.bytes);
    const bool parsedWhole = parsed && parsed->hasTransportHeader && (parsed->isTCP() || parsed->isUDP());
    Shard& shard = parsedWhole ? shardFor(parsed->tuple) : *shards_.front();
    Outbox out;
    {
        std::lock_guard lock(shard.mutex);
        ++shard.counters.packets;
        if (!parsedWhole) {
            ++shard.counters.unparsedPackets;
            out.verdicts.emplace_back(queued.id, Verdict::accept());
        } else {
            bool original = true;
            auto c = findLocked(shard, parsed->tuple, original);
            bool answered = false;
            if (c && opensNewConnectionLocked(*c, *parsed, queued, original)) {
                if (c->isDecided() || c->state == Connection::State::inspecting) {
                    // The earlier connection's verdict says nothing about this one.
                    ++shard.counters.reusedTuples;
                    eraseLocked(*c);
                    c.reset();
                } else {
                    // The earlier one still waits for its verdict; this one is retried by its client.
                    ++shard.counters.reusedWhileDeciding;
                    out.verdicts.emplace_back(queued.id, Verdict::drop());
                    answered = true;
                }
            }
            if (!answered && c) {
                knownConnectionLocked(*c, *parsed, queued, original, out);
            } else if (!answered) {
                newConnectionLocked(shard, *parsed, queued, out);
            }
        }
    }
    finish(out);
}

bool FlowEngine::opensNewConnectionLocked(const Connection& c, const ParsedPacket& packet, const QueuedPacket& queued,
                                          bool original) const {
    if (packet.isTCP()) {
        // A SYN with another initial sequence number is a new connection on the same ports; a
        // retransmitted SYN carries the same one.
        if (!packet.isSynOnly()) return false;
        return !original || !c.originalISN || *c.originalISN != packet.tcpSequence;
    }
    if (!c.isDecided()) return false;
    // Datagrams of a flow's other end are queued only when the kernel sees them as a new flow
    // (DNS answers aside).
    if (!original) return !(queued.hook == PacketHook::input && packet.tuple.sourcePort == kDNSPort);
    return nowSeconds() - c.lastSeen >= limits_.udpFlowEndSeconds;
}

bool FlowEngine::makeRoomLocked(Shard& shard, Outbox& out) {
    const std::size_t capacity = shard.capacity;
    if (shard.connections.size() < capacity) return true;
    // Decided connections go, least recently seen first (the idle and the ended ones among
    // them), until a 256th of the table is free; undecided ones still wait for a verdict. The
    // walk costs what it frees, so small passes keep each stall of the queue threads short.
    // Freeing them is left for after the lock, which the shard's other packets wait for.
    const std::size_t target = capacity - std::max<std::size_t>(1, capacity / 256);
    out.forgotten.reserve(shard.connections.size() - target);
    forgetDecidedLocked(shard, [&](const Connection&) { return shard.connections.size() <= target; }, out);
    shard.counters.evictions += out.forgotten.size();
    return shard.connections.size() < capacity;
}

void FlowEngine::newConnectionLocked(Shard& shard, const ParsedPacket& packet, const QueuedPacket& queued, Outbox& out) {
    // Answers from port 53 of queries this engine never saw (sent before it started, or from a
    // forgotten connection) still feed the cache; they never start a connection.
    if (queued.hook == PacketHook::input && packet.tuple.sourcePort == kDNSPort) {
        if (packet.isUDP() && !packet.payload.empty()) out.dnsMessages.emplace_back(packet.payload.begin(), packet.payload.end());
        out.verdicts.emplace_back(queued.id, Verdict::accept());
        return;
    }
    // A TCP connection is only ever opened by a SYN; anything else began before this engine.
    if (packet.isTCP() && !packet.isSynOnly()) {
        out.verdicts.emplace_back(queued.id, Verdict::accept());
        return;
    }
    if (!makeRoomLocked(shard, out)) {
        // Every tracked connection still waits for its verdict; this one is retried by its client.
        if (worthLogging(++shard.counters.tableOverflows)) {
            cg::NELogger::error("[Filter] connection table full of undecided connections, dropping " +
                                packet.tuple.description() + " (" + std::to_string(shard.counters.tableOverflows) +
                                " so far)");
        }
        out.verdicts.emplace_back(queued.id, Verdict::drop());
        return;
    }
    auto c = std::make_shared<Connection>();
    c->tuple = packet.tuple;
    c->shard = &shard;
    c->direction = queued.hook == PacketHook::input ? cg::Flow::Direction::inbound : cg::Flow::Direction::outbound;
    if (queued.uid) c->user = *queued.uid;
    c->lastSeen = nowSeconds();
    shard.seen.append(*c);
    if (packet.isTCP()) {
        c->originalISN = packet.tcpSequence;
        c->originalNext = packet.tcpSequence + 1;
    }
    c->waiting.push_back({queued.id, queued.mark, packet.tcpSequence, {packet.payload.begin(), packet.payload.end()},
                          packet.tcpAcknowledgement, packet.tcpFlags});
    c->waitingPayloadBytes = packet.payload.size();
    shard.connections.emplace(c->tuple, c);
    ++shard.counters.newConnections;
    out.decisions.push_back({std::move(c), Decision{}, nullptr});
}

void FlowEngine::knownConnectionLocked(Connection& c, const ParsedPacket& packet, const QueuedPacket& queued,
                                       bool original, Outbox& out) {
    seenLocked(c);
    if (packet.isTCP() && !c.isDecided()) trackSequencesLocked(c, packet, original);
    if (!original) {
        replyPacketLocked(c, packet, out);
        // Beyond DNS answers, only the other end of an inspected connection has its packets queued.
        if (packet.isTCP() && c.inspectMarkSet) {
            answerPacketLocked(c, packet, queued, out);
        } else {
            out.verdicts.emplace_back(queued.id, Verdict::accept());
        }
        return;
    }
    using State = Connection::State;
    switch (c.state) {
        case State::deciding:
        case State::redeciding:
        case State::held:
            keepWaitingLocked(c, packet, queued, true, out);
            return;
        case State::allowed:
            out.verdicts.emplace_back(queued.id, acceptVerdict(c, queued.mark));
            return;
        case State::blocked:
            // Retransmissions of a blocked connection get the same verdict.
            out.verdicts.emplace_back(
                queued.id, blockVerdict(c, queued.mark, packet.tcpSequence, packet.tcpAcknowledgement, packet.tcpFlags));
            return;
        case State::inspecting: {
            const auto self = c.shard->connections.at(c.tuple);
            if (packet.isTCP() && packet.payload.empty()) {
                out.verdicts.emplace_back(queued.id, acceptVerdict(c, queued.mark));
            } else {
                inspectLocked(self, packet.payload, packet.tcpSequence, packet.tcpAcknowledgement, packet.tcpFlags, queued.id,
                              queued.mark, out);
            }
            // The sender's FIN or reset: no more bytes will come to name it, so it is decided
            // without a name now rather than at the inspection timeout. Decided, it is forgotten
            // when conntrack reports its end, instead of filling the table until the timeout.
            // Made here when it needs nothing slow, as a new connection's is: with every short
            // connection ending this way, the workers alone would fall behind the queue threads.
            if (c.state == State::inspecting && packet.isTCP() && (packet.tcpFlags & (tcpflag::fin | tcpflag::rst)) != 0) {
                endInspectionLocked(c);
                c.state = State::redeciding;
                requestDecisionLocked(self, Decision{std::nullopt, false, std::nullopt}, out);
            }
            return;
        }
    }
}

void FlowEngine::replyPacketLocked(Connection& c, const ParsedPacket& packet, Outbox& out) {
    if (packet.tuple.sourcePort != kDNSPort) return;
    if (packet.isUDP()) {
        if (!packet.payload.empty()) out.dnsMessages.emplace_back(packet.payload.begin(), packet.payload.end());
        return;
    }
    // DNS over TCP: offsets count from the server's initial sequence number.
    if ((packet.tcpFlags & tcpflag::syn) != 0) {
        c.replyISN = packet.tcpSequence;
        return;
    }
    if (!c.replyISN || !c.flow) return;
    const auto& id = c.flow->identifier.bytes();
    if (!packet.payload.empty()) {
        const std::int64_t offset = static_cast<std::uint32_t>(packet.tcpSequence - (*c.replyISN + 1));
        for (auto& message : c.shard->dnsFramer.append(id, offset, packet.payload)) out.dnsMessages.push_back(std::move(message));
    }
    if ((packet.tcpFlags & (tcpflag::fin | tcpflag::rst)) != 0) c.shard->dnsFramer.finish(id);
}

namespace {

// Sequence numbers compare modulo 2^32.
void advance(std::uint32_t& next, std::uint32_t candidate) {
    if (static_cast<std::int32_t>(candidate - next) > 0) next = candidate;
}

}  // namespace

void FlowEngine::trackSequencesLocked(Connection& c, const ParsedPacket& packet, bool original) {
    if (!original) {
        if ((packet.tcpFlags & tcpflag::ack) != 0) advance(c.originalNext, packet.tcpAcknowledgement);
        return;
    }
    // SYN and FIN each take a sequence number of their own.
    advance(c.originalNext, packet.tcpSequence + static_cast<std::uint32_t>(packet.payload.size()) +
                                ((packet.tcpFlags & (tcpflag::syn | tcpflag::fin)) != 0 ? 1 : 0));
}

void FlowEngine::answerPacketLocked(Connection& c, const ParsedPacket& packet, const QueuedPacket& queued, Outbox& out) {
    using State = Connection::State;
    const bool speaks = !packet.payload.empty() || (packet.tcpFlags & (tcpflag::fin | tcpflag::rst)) != 0;
    switch (c.state) {
        case State::allowed:
            out.verdicts.emplace_back(queued.id, acceptVerdict(c, queued.mark));
            return;
        case State::blocked:
            out.verdicts.emplace_back(queued.id, blockVerdict(c, queued.mark, packet.tcpSequence, packet.tcpAcknowledgement,
                                                              packet.tcpFlags, false));
            return;
        case State::deciding:
        case State::redeciding:
        case State::held:
            // What the other end says waits for the verdict, as the first end's bytes do.
            if (speaks) {
                keepWaitingLocked(c, packet, queued, false, out);
            } else {
                out.verdicts.emplace_back(queued.id, Verdict::accept());
            }
            return;
        case State::inspecting: {
            if (!speaks) {
                out.verdicts.emplace_back(queued.id, Verdict::accept());
                return;
            }
            // The server spoke first (SSH, SMTP, FTP): its client sends no name before it has
            // the answer, so the connection is decided now with what is known of it, and this
            // packet waits for the verdict.
            const auto self = c.shard->connections.at(c.tuple);
            c.waiting.push_back({queued.id, queued.mark, packet.tcpSequence, {}, packet.tcpAcknowledgement, packet.tcpFlags, false});
            endInspectionLocked(c);
            c.state = State::redeciding;
            requestDecisionLocked(self, Decision{std::nullopt, false, std::nullopt}, out);
            return;
        }
    }
}

void FlowEngine::keepWaitingLocked(Connection& c, const ParsedPacket& packet, const QueuedPacket& queued, bool original,
                                   Outbox& out) {
    const PacketID packetID = queued.id;
    // A repeated SYN of a connection whose first SYN waits is dropped: that one gets the verdict.
    if (packet.isSynOnly()) {
        out.verdicts.emplace_back(packetID, Verdict::drop());
        return;
    }
    if (c.waiting.size() >= limits_.maximumWaitingPacketsPerConnection) {
        ++c.shard->counters.waitingPacketsDropped;
        out.verdicts.emplace_back(packetID, Verdict::drop());
        return;
    }
    Connection::WaitingPacket w{packetID, queued.mark, packet.tcpSequence, {}, packet.tcpAcknowledgement, packet.tcpFlags,
                                original};
    // Payload is kept only as far as inspection could use it: the first end's.
    if (original &&
        c.waitingPayloadBytes + packet.payload.size() <= static_cast<std::size_t>(limits_.inspectionMaximumBytes)) {
        w.payload.assign(packet.payload.begin(), packet.payload.end());
        c.waitingPayloadBytes += packet.payload.size();
    }
    c.waiting.push_back(std::move(w));
}

void FlowEngine::inspectLocked(const ConnectionPtr& c, std::span<const std::uint8_t> payload, std::uint32_t sequence,
                               std::uint32_t acknowledgement, std::uint8_t tcpFlags,
                               PacketID packetID, std::uint32_t mark, Outbox& out) {
    std::int64_t offset = 0;
    cg::HostnameInspectionTransport transport = cg::HostnameInspectionTransport::udp;
    if (c->isTCP()) {
        transport = cg::HostnameInspectionTransport::tcp;
        offset = c->originalISN ? static_cast<std::uint32_t>(sequence - (*c->originalISN + 1)) : -1;
    } else {
        offset = c->datagramOffset;
        c->datagramOffset += static_cast<std::int64_t>(payload.size());
    }
    ++c->inspectedPackets;
    const auto progress = c->accumulator->inspect(payload, offset, transport);
    using Kind = cg::HostnameInspectionProgress::Kind;
    if (progress.kind() == Kind::needMoreData && c->inspectedPackets < limits_.inspectionPacketLimit) {
        out.verdicts.emplace_back(packetID, acceptVerdict(*c, mark));
        return;
    }
    // This packet waits for the verdict that its bytes (or their lack of a name) lead to.
    c->waiting.push_back({packetID, mark, sequence, {}, acknowledgement, tcpFlags});
    endInspectionLocked(*c);
    c->state = Connection::State::redeciding;
    Decision next;
    next.allowInspection = false;
    if (progress.kind() == Kind::found) {
        const auto& metadata = *progress.metadata();
        ++c->shard->counters.hostnamesFound;
        if (metadata.offersEncryptedClientHello) {
            next.echOuterName = metadata.serverName;
        } else {
            next.overrideName = metadata.serverName;
        }
    }
    requestDecisionLocked(c, std::move(next), out);
}

void FlowEngine::requestDecisionLocked(const ConnectionPtr& c, Decision decision, Outbox& out) {
    // Inside a decision being applied, its thread makes this one next; otherwise the thread that
    // has the packets at hand makes it once the lock is released.
    if (c->applying) {
        scheduleDecisionLocked(c, std::move(decision));
    } else {
        out.decisions.push_back({c, std::move(decision), c->flow});
    }
}

void FlowEngine::releaseBacklogSlot(const Connection& c) {
    std::lock_guard lock(decisionsMutex_);
    --backlog_;
    auto it = decisionsByUser_.find(c.user);
    if (it == decisionsByUser_.end()) return;
    --it->second.inBacklog;
    if (it->second.inBacklog == 0 && it->second.waiting.empty()) decisionsByUser_.erase(it);
}

void FlowEngine::admitWaitingDecisions() {
    while (decisionsWaiting_) {
        // Taken with their room in the backlog, then handed over under each one's own lock. Each
        // user in turn takes one, as long as it has room of its own.
        std::vector<std::pair<ConnectionPtr, Decision>> admitted;
        {
            std::lock_guard lock(decisionsMutex_);
            // Until the backlog is full or a whole round of the users finds none with room.
            std::size_t withoutRoom = 0;
            while (!waitingUsers_.empty() && backlog_ < limits_.maximumDecisionBacklog && withoutRoom < waitingUsers_.size()) {
                const std::uint32_t user = waitingUsers_.front();
                waitingUsers_.pop_front();
                auto& decisions = decisionsByUser_[user];
                const bool room = decisions.inBacklog < limits_.maximumDecisionBacklogPerUser;
                if (room) {
                    admitted.push_back(std::move(decisions.waiting.front()));
                    decisions.waiting.pop_front();
                    ++decisions.inBacklog;
                    ++backlog_;
                }
                if (!decisions.waiting.empty()) waitingUsers_.push_back(user);
                withoutRoom = room ? 0 : withoutRoom + 1;
            }
            decisionsWaiting_ = !waitingUsers_.empty();
        }
        if (admitted.empty()) return;
        bool freed = false;
        for (auto& [waiting, waitingDecision] : admitted) {
            std::lock_guard lock(waiting->shard->mutex);
            if (waiting->erased) {
                releaseBacklogSlot(*waiting);
                freed = true;
            } else if (waiting->applying) {
                waiting->next = std::make_unique<Decision>(std::move(waitingDecision));
            } else {
                runOnWorkers(waiting, std::move(waitingDecision));
            }
        }
        // Room left by forgotten connections goes to the next ones waiting.
        if (!freed) return;
    }
}

std::shared_ptr<const cg::SocketFlow> FlowEngine::makeSocketFlow(const Connection& c,
                                                                 const std::optional<cg::platform::AuditToken>& owner) const {
    auto built = std::make_shared<cg::SocketFlow>();
    // The owning process is the app here: a second copy of its token (one per connection in the
    // table) would only be looked up again after the first failed.
    if (owner) built->sourceAppAuditToken = tokenBytes(*owner);
    const bool outbound = c.direction == cg::Flow::Direction::outbound;
    const auto& remote = outbound ? c.tuple.destination : c.tuple.source;
    const auto remotePort = outbound ? c.tuple.destinationPort : c.tuple.sourcePort;
    built->remoteFlowEndpoint = cg::NetworkEndpoint::hostPort(remote.toString(), remotePort);
    built->socketProtocol = c.tuple.protocol;
    built->direction = c.direction;
    built->identifier = cg::UUID::random();
    return built;
}

std::optional<ConnectionDecision> FlowEngine::decisionWithoutWaiting(const ConnectionPtr& c, const Decision& decision,
                                                                    std::shared_ptr<const cg::SocketFlow>& flow) {
    // The outer name of an encrypted hello is judged on a worker; it is rare.
    if (decision.echOuterName) return std::nullopt;
    // A flow made here is stored by the caller under the lock it takes anyway: while this
    // thread decides the connection, no other thread makes a flow for it.
    if (!flow) {
        const auto owner = owners_.ownerWithoutSearch(c->tuple, c->direction);
        if (!owner.answered) return std::nullopt;
        flow = makeSocketFlow(*c, owner.owner);
    }
    std::optional<ConnectionDecision> result;
    try {
        result = decider_.decideWithoutWaiting(*flow, decision.overrideName, decision.allowInspection);
    } catch (const std::exception&) {
        // decide() on a worker meets the same failure and reports it.
        return std::nullopt;
    }
    // Holds are asked for by decide() on a worker.
    if (result && result->kind == ConnectionDecision::Kind::needsInteractiveDecision) return std::nullopt;
    return result;
}

void FlowEngine::decideNow(ConnectionPtr c, Decision decision, std::shared_ptr<const cg::SocketFlow> flow) {
    // Whether the backlog counts this decision: it does once it came back as the next one.
    bool counted = false;
    for (;;) {
        auto result = decisionWithoutWaiting(c, decision, flow);
        Outbox out;
        bool again = false;
        const bool released = counted;
        {
            std::lock_guard lock(c->shard->mutex);
            if (counted) releaseBacklogSlot(*c);
            counted = false;
            if (flow && !c->flow) c->flow = flow;
            // Decided with a flow other than the connection's: a worker decides it again with its own.
            if (c->flow != flow) result.reset();
            if (result) {
                ++c->shard->counters.decisions;
                ++c->shard->counters.decisionsWithoutWaiting;
                if (!c->erased) {
                    c->applying = true;
                    applyDecisionLocked(c, decision, *result, std::nullopt, out);
                    c->applying = false;
                }
                if (c->next) {
                    decision = std::move(*c->next);
                    c->next.reset();
                    flow = c->flow;
                    again = counted = true;
                }
            } else if (!c->erased) {
                scheduleDecisionLocked(c, std::move(decision));
            }
        }
        if (released) admitWaitingDecisions();
        if (!result) return;
        finish(out);
        if (!again) return;
    }
}

void FlowEngine::scheduleDecisionLocked(const ConnectionPtr& c, Decision decision) {
    {
        std::lock_guard lock(decisionsMutex_);
        auto& decisions = decisionsByUser_[c->user];
        if (c->applying) {
            ++backlog_;
            ++decisions.inBacklog;
            c->next = std::make_unique<Decision>(std::move(decision));
            return;
        }
        // Behind the user's own waiting ones, too: a user's decisions keep their order.
        if (backlog_ >= limits_.maximumDecisionBacklog || decisions.inBacklog >= limits_.maximumDecisionBacklogPerUser ||
            !decisions.waiting.empty()) {
            if (worthLogging(++backlogWaits_)) {
                cg::NELogger::error("[Filter] decision backlog full, " + c->tuple.description() + " waits its turn (" +
                                    std::to_string(backlogWaits_) + " so far)");
            }
            if (decisions.waiting.empty()) waitingUsers_.push_back(c->user);
            decisions.waiting.emplace_back(c, std::move(decision));
            decisionsWaiting_ = true;
            return;
        }
        ++backlog_;
        ++decisions.inBacklog;
    }
    runOnWorkers(c, std::move(decision));
}

void FlowEngine::runOnWorkers(const ConnectionPtr& c, Decision decision) {
    workers_->async([this, gate = gate_, c, decision = std::move(decision)] {
        if (!gate->enter()) return;
        runDecision(c, decision);
        gate->leave();
    });
}

void FlowEngine::runDecision(const ConnectionPtr& c, const Decision& first) {
    Decision decision = first;
    for (;;) {
        std::shared_ptr<const cg::SocketFlow> flow;
        {
            std::lock_guard lock(c->shard->mutex);
            flow = c->flow;
        }
        if (!flow) {
            auto built = makeSocketFlow(*c, owners_.owner(c->tuple, c->direction));
            std::lock_guard lock(c->shard->mutex);
            if (!c->flow) c->flow = std::move(built);
            flow = c->flow;
        }

        ConnectionDecision result;
        std::optional<std::string> alertID;
        bool failed = false;
        try {
            std::optional<cg::RecentBlockedEntry> echEntry;
            if (decision.echOuterName) echEntry = decider_.blockedEntryForECHOuterName(*flow, *decision.echOuterName);
            if (echEntry) {
                result.kind = ConnectionDecision::Kind::blockedByBlockList;
                result.entry = std::move(echEntry);
            } else {
                result = decider_.decide(*flow, decision.overrideName, decision.allowInspection);
            }
            if (result.kind == ConnectionDecision::Kind::needsInteractiveDecision && result.request) {
                alertID = decider_.requestInteractiveDecision(*result.request, *flow);
            }
        } catch (const std::exception& e) {
            failed = true;
            result = ConnectionDecision{};
            cg::NELogger::error(std::string("[Filter] deciding ") + flow->description() + " failed: " + e.what());
        }

        Outbox out;
        bool again = false;
        {
            std::lock_guard lock(c->shard->mutex);
            releaseBacklogSlot(*c);
            ++c->shard->counters.decisions;
            if (failed) ++c->shard->counters.decisionFailures;
            if (!c->erased) {
                c->applying = true;
                applyDecisionLocked(c, decision, result, alertID, out);
                c->applying = false;
            }
            if (c->next) {
                decision = std::move(*c->next);
                c->next.reset();
                again = true;
            }
        }
        admitWaitingDecisions();
        finish(out);
        if (!again) return;
    }
}

void FlowEngine::applyDecisionLocked(const ConnectionPtr& c, const Decision& asked, const ConnectionDecision& decision,
                                     const std::optional<std::string>& alertID, Outbox& out) {
    using Kind = ConnectionDecision::Kind;
    switch (decision.kind) {
        case Kind::allowed:
            allowLocked(*c, out);
            return;
        case Kind::blockedByBlockList:
        case Kind::blockedByBlockAll:
            if (decision.entry) out.blockedEntries.push_back(*decision.entry);
            blockLocked(*c, out);
            return;
        case Kind::needMoreDataForSNI:
            if (asked.allowInspection && reserveInspection()) {
                startInspectionLocked(c, out);
            } else if (asked.allowInspection) {
                c->state = Connection::State::redeciding;
                scheduleDecisionLocked(c, Decision{std::nullopt, false, std::nullopt});
            } else {
                // Asked without inspection, the intake never wants more data; if it does, the
                // connection passes rather than waiting for a name that will not come.
                allowLocked(*c, out);
            }
            return;
        case Kind::needsInteractiveDecision: {
            const bool accepted = alertID && decision.request && holdLocked(*c, *alertID);
            auto& counters = c->shard->counters;
            if (!accepted) {
                ++counters.heldRejected;
                // Nowhere to wait. While its first packet waits here, it is dropped and the
                // connection forgotten, so that the client's retransmission asks again. Once some
                // of it passed (its SYN, while the name was looked for), its next packets would be
                // taken for a connection older than the engine and let through: it is blocked, as
                // an expired hold is.
                const bool started = c->inspectMarkSet;
                if (const auto heldBack = refusedHoldLog_.admit(clock_->now())) {
                    cg::NELogger::error("[Filter] no room to hold " + c->tuple.description() + " for approval, " +
                                        (started ? "blocked" : "dropped") + cg::LogRateLimit::heldBackSuffix(*heldBack));
                }
                if (started) {
                    blockLocked(*c, out);
                    return;
                }
                for (const auto& w : c->waiting) out.verdicts.emplace_back(w.id, Verdict::drop());
                c->waiting.clear();
                eraseLocked(*c);
                return;
            }
            ++counters.held;
            c->state = Connection::State::held;
            c->request = std::make_unique<const cg::InteractiveConnectionRequest>(*decision.request);
            return;
        }
    }
}

bool FlowEngine::holdLocked(const Connection& c, const std::string& alertID) {
    std::lock_guard lock(heldMutex_);
    auto& holds = heldByUser_[c.user];
    if (!holds) {
        holds = std::make_unique<HeldQueue>(limits_.maximumHeldAlerts, limits_.maximumHeldConnections,
                                            limits_.maximumHeldConnectionsPerAlert, limits_.holdTimeoutSeconds);
    }
    return holds->enqueue(HeldConnection{c.tuple}, alertID, nowSeconds()).accepted;
}

bool FlowEngine::reserveInspection() {
    std::size_t now = inspections_.load();
    while (now < limits_.maximumInspections) {
        if (inspections_.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
}

void FlowEngine::startInspectionLocked(const ConnectionPtr& c, Outbox& out) {
    ++c->shard->counters.inspections;
    c->state = Connection::State::inspecting;
    c->inspectionStarted = nowSeconds();
    c->accumulator = std::make_unique<cg::HostnameInspectionAccumulator>(limits_.inspectionMaximumBytes);
    c->shard->inspecting.append(*c);
    auto waiting = std::move(c->waiting);
    c->waiting.clear();
    c->waitingPayloadBytes = 0;
    for (auto& w : waiting) {
        if (c->state != Connection::State::inspecting) {
            // The name was found (or given up on) in an earlier packet: the rest wait with it.
            c->waiting.push_back(std::move(w));
        } else if (w.payload.empty()) {
            out.verdicts.emplace_back(w.id, acceptVerdict(*c, w.mark));
        } else {
            inspectLocked(c, w.payload, w.sequence, w.acknowledgement, w.tcpFlags, w.id, w.mark, out);
        }
    }
}

Verdict FlowEngine::acceptVerdict(Connection& c, std::uint32_t packetMark) {
    // While the hostname is looked for, the connection carries the inspect mark so that its
    // first packets are queued; afterwards the mark is taken off again. The rules set and clear
    // it when a packet comes back with the matching packet mark; the packet's own mark bits stay.
    if (c.state == Connection::State::inspecting) {
        if (c.inspectMarkSet) return Verdict::accept();
        c.inspectMarkSet = true;
        return Verdict::repeatWithMark(packetMark | settings_.inspectMark);
    }
    if (c.inspectMarkSet && !c.inspectMarkCleared) {
        c.inspectMarkCleared = true;
        return Verdict::repeatWithMark((packetMark & ~settings_.inspectMark) | settings_.inspectDoneMark);
    }
    return Verdict::accept();
}

Verdict FlowEngine::blockVerdict(const Connection& c, std::uint32_t packetMark, std::uint32_t sequence,
                                 std::uint32_t acknowledgement, std::uint8_t tcpFlags, bool original) const {
    if (!c.isTCP()) return Verdict::drop();
    // The rules reset the sender; past the SYN the far end has the connection too, and is reset
    // with what this packet would have told it, or it keeps the connection open.
    auto verdict = Verdict::repeatWithMark(packetMark | settings_.resetMark);
    if ((tcpFlags & tcpflag::syn) == 0) {
        std::optional<std::uint32_t> acknowledged;
        if ((tcpFlags & tcpflag::ack) != 0) acknowledged = acknowledgement;
        verdict.resetTowardDestination = buildTCPReset(original ? c.tuple : c.tuple.reversed(), sequence, acknowledged);
    }
    return verdict;
}

void FlowEngine::allowLocked(Connection& c, Outbox& out) {
    ++c.shard->counters.allowed;
    c.state = Connection::State::allowed;
    for (const auto& w : c.waiting) out.verdicts.emplace_back(w.id, acceptVerdict(c, w.mark));
    releaseWaitingLocked(c);
}

void FlowEngine::blockLocked(Connection& c, Outbox& out) {
    ++c.shard->counters.blocked;
    c.state = Connection::State::blocked;
    for (const auto& w : c.waiting) {
        out.verdicts.emplace_back(w.id, blockVerdict(c, w.mark, w.sequence, w.acknowledgement, w.tcpFlags, w.original));
    }
    // Blocked after its SYN passed with no packet at hand (both ends quiet until the inspection
    // limit, or the first end's FIN): else both ends keep the connection until one speaks. The
    // local socket is aborted, and the kernel's reset of its peer, with sequence numbers only the
    // kernel knows here, meets the blocked verdict, which hands it on as a reset of that peer.
    // The end the first packet went to is also reset from what it was last seen to expect, for
    // kernels that cannot abort sockets.
    if (c.waiting.empty() && c.isTCP() && c.inspectMarkSet) {
        out.aborts.emplace_back(c.tuple, c.direction);
        out.resets.push_back(buildTCPReset(c.tuple, c.originalNext, std::nullopt));
    }
    releaseWaitingLocked(c);
}

void FlowEngine::releaseWaitingLocked(Connection& c) {
    // A decided connection stays in the table until it ends: what waited is freed, not kept as
    // capacity by tens of thousands of them.
    c.waiting.clear();
    c.waiting.shrink_to_fit();
    c.waitingPayloadBytes = 0;
}

cg::OrderLinks<FlowEngine::Connection>& FlowEngine::SeenLinks::operator()(Connection& c) const { return c.bySeen; }

cg::OrderLinks<FlowEngine::Connection>& FlowEngine::InspectionLinks::operator()(Connection& c) const {
    return c.byInspection;
}

void FlowEngine::seenLocked(Connection& c) {
    c.lastSeen = nowSeconds();
    c.shard->seen.moveToNewest(c);
}

template <typename Until>
void FlowEngine::forgetDecidedLocked(Shard& shard, Until until, Outbox& out) {
    for (Connection* c = shard.seen.oldest; c && !until(*c);) {
        Connection* const newer = c->bySeen.newer;
        if (c->isDecided()) out.forgotten.push_back(eraseLocked(*c));
        c = newer;
    }
}

void FlowEngine::endInspectionLocked(Connection& c) {
    c.accumulator.reset();
    --inspections_;
    c.shard->inspecting.remove(c);
}

FlowEngine::ConnectionMap::node_type FlowEngine::eraseLocked(Connection& c) {
    if (c.accumulator) endInspectionLocked(c);
    Shard& shard = *c.shard;
    auto node = shard.connections.extract(c.tuple);
    if (node.empty()) return node;
    auto& erased = *node.mapped();
    erased.erased = true;
    if (erased.flow && erased.replyISN) shard.dnsFramer.finish(erased.flow->identifier.bytes());
    shard.seen.remove(erased);
    return node;
}

void FlowEngine::applyInteractiveDecision(const cg::InteractiveConnectionDecision& decision) {
    // Every user's connections of the alert's program: the answer is for the program.
    std::vector<HeldConnection> group;
    {
        std::lock_guard lock(heldMutex_);
        for (auto it = heldByUser_.begin(); it != heldByUser_.end();) {
            if (auto removed = it->second->remove(decision.alertID)) {
                group.insert(group.end(), removed->elements.begin(), removed->elements.end());
            }
            it = it->second->snapshot().groupCount == 0 ? heldByUser_.erase(it) : std::next(it);
        }
    }
    if (group.empty()) return;
    Outbox out;
    std::vector<std::pair<cg::InteractiveConnectionRequest, std::shared_ptr<const cg::SocketFlow>>> allowedFlows;
    for (const auto& h : group) {
        Shard& shard = shardFor(h.tuple);
        std::lock_guard lock(shard.mutex);
        auto it = shard.connections.find(h.tuple);
        if (it == shard.connections.end() || it->second->state != Connection::State::held) continue;
        auto& c = it->second;
        const bool covered = decision.scope == cg::InteractiveConnectionDecisionScope::application ||
                             (decision.destinationID && c->request && c->request->destination.id == *decision.destinationID);
        if (!covered) {
            c->state = Connection::State::redeciding;
            scheduleDecisionLocked(c, {});
            continue;
        }
        if (decision.action == cg::InteractiveConnectionDecisionAction::allow) {
            allowLocked(*c, out);
            if (c->request && c->flow) allowedFlows.emplace_back(*c->request, c->flow);
        } else {
            blockLocked(*c, out);
        }
    }
    finish(out);
    for (const auto& [request, flow] : allowedFlows) decider_.recordAllowedInteractiveFlow(request, *flow);
}

void FlowEngine::sweep() {
    Outbox out;
    std::vector<std::string> expiredAlerts;
    const double now = nowSeconds();
    std::vector<HeldConnection> expired;
    {
        std::lock_guard lock(heldMutex_);
        for (auto it = heldByUser_.begin(); it != heldByUser_.end();) {
            for (auto& group : it->second->removeExpired(now)) {
                expiredAlerts.push_back(std::move(group.alertID));
                expired.insert(expired.end(), group.elements.begin(), group.elements.end());
            }
            it = it->second->snapshot().groupCount == 0 ? heldByUser_.erase(it) : std::next(it);
        }
        // An alert that another user's connections of the same program still wait under stays.
        std::vector<std::string> ended;
        for (auto& id : expiredAlerts) {
            const bool waits = std::any_of(heldByUser_.begin(), heldByUser_.end(),
                                           [&](const auto& holds) { return !holds.second->elements(id).empty(); });
            if (!waits && std::find(ended.begin(), ended.end(), id) == ended.end()) ended.push_back(std::move(id));
        }
        expiredAlerts = std::move(ended);
    }
    for (const auto& h : expired) {
        Shard& shard = shardFor(h.tuple);
        std::lock_guard lock(shard.mutex);
        auto it = shard.connections.find(h.tuple);
        if (it == shard.connections.end() || it->second->state != Connection::State::held) continue;
        ++shard.counters.heldExpired;
        blockLocked(*it->second, out);
    }
    for (auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        // Both orders are oldest first: each walk stops at the first connection not yet due, so
        // a sweep costs what it finds rather than a walk of the whole table.
        for (Connection* c = shard->inspecting.oldest; c && now - c->inspectionStarted >= limits_.inspectionTimeoutSeconds;) {
            Connection* const newer = c->byInspection.newer;
            if (c->state == Connection::State::inspecting) {
                // No name in time: decide without one. Packets that already passed cannot be
                // recalled; the verdict still counts for the record and for what comes later.
                endInspectionLocked(*c);
                c->state = Connection::State::redeciding;
                scheduleDecisionLocked(shard->connections.at(c->tuple), Decision{std::nullopt, false, std::nullopt});
            }
            c = newer;
        }
        forgetDecidedLocked(*shard, [&](const Connection& c) { return now - c.lastSeen < limits_.idleConnectionSeconds; },
                            out);
    }
    finish(out);
    for (const auto& id : expiredAlerts) decider_.interactiveHoldExpired(id);
}

void FlowEngine::connectionClosed(const FiveTuple& tuple, const std::shared_ptr<const cg::SocketFlow>& flow) {
    Shard& shard = shardFor(tuple);
    std::lock_guard lock(shard.mutex);
    bool original = true;
    auto c = findLocked(shard, tuple, original);
    if (!c || (flow && c->flow != flow)) return;
    // Only decided connections go. One still waiting has packets in the queue; one whose name is
    // being read may be a newer connection on the same ports than the one that ended (conntrack
    // reports an end late), and forgetting it would let its next packets through unread. It is
    // decided by its own packets or by the inspection timeout.
    if (c->isDecided()) eraseLocked(*c);
}

std::shared_ptr<const cg::SocketFlow> FlowEngine::socketFlowFor(const FiveTuple& tuple) const {
    Shard& shard = shardFor(tuple);
    std::lock_guard lock(shard.mutex);
    bool original = true;
    auto c = findLocked(shard, tuple, original);
    return c ? c->flow : nullptr;
}

FlowEngineCounters FlowEngine::counters() const {
    FlowEngineCounters total;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        total += shard->counters;
    }
    {
        std::lock_guard lock(decisionsMutex_);
        total.backlogWaits += backlogWaits_;
    }
    std::lock_guard lock(mutex_);
    total.dnsMessages += dnsMessages_;
    return total;
}

std::size_t FlowEngine::connectionCount() const {
    std::size_t count = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        count += shard->connections.size();
    }
    return count;
}

void FlowEngine::finish(Outbox& out) {
    for (const auto& [id, verdict] : out.verdicts) queue_.setVerdict(id, verdict);
    // Aborted first: a reset sent before could end an incoming connection's local socket, which
    // would then not reset its remote client.
    for (const auto& [tuple, direction] : out.aborts) owners_.abortLocalSocket(tuple, direction);
    for (const auto& reset : out.resets) queue_.sendReset(reset);
    for (const auto& message : out.dnsMessages) {
        dnsAnswers_.dnsMessage(message);
    }
    if (!out.dnsMessages.empty()) {
        std::lock_guard lock(mutex_);
        dnsMessages_ += out.dnsMessages.size();
    }
    for (const auto& entry : out.blockedEntries) decider_.reportBlocked(entry);
    for (auto& pending : out.decisions) decideNow(std::move(pending.connection), std::move(pending.decision), std::move(pending.flow));
}

}  // namespace brenvik::extension
