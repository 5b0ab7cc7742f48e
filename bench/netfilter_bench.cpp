// Through the flow engine: new connections (parse, owner, decide with a trivial decider,
// verdict), also into a full table that must forget connections to take them; packets of
// connections already decided; and the time from a new connection's first packet to its verdict
// when the decision runs on worker threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine_fakes.h"
#include "netfilter/flow_engine.h"
#include "packet_builders.h"

namespace {

using namespace brenvik::extension;
namespace t = brenvik::extension::testing;

class CountingQueue final : public PacketQueue {
public:
    bool start(Handler) override { return true; }
    void stop() override {}
    void setVerdict(PacketID, const Verdict&) override {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    void sendReset(const std::vector<std::uint8_t>&) override {}
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;
};

// Allows everything and remembers nothing, so only the engine's own work is measured.
class TrivialDecider final : public ConnectionDecider {
public:
    ConnectionDecision decide(const cg::SocketFlow&, const std::optional<std::string>&, bool) override { return {}; }
    std::optional<cg::RecentBlockedEntry> blockedEntryForECHOuterName(const cg::SocketFlow&, std::string_view) override {
        return std::nullopt;
    }
    void reportBlocked(const cg::RecentBlockedEntry&) override {}
    std::optional<std::string> requestInteractiveDecision(const cg::InteractiveConnectionRequest&, const cg::SocketFlow&) override {
        return std::nullopt;
    }
    void interactiveHoldExpired(const std::string&) override {}
    void recordAllowedInteractiveFlow(const cg::InteractiveConnectionRequest&, const cg::SocketFlow&) override {}
};

class FixedOwner final : public SocketOwnerResolver {
public:
    std::optional<cg::platform::AuditToken> owner(const FiveTuple&, cg::Flow::Direction) override {
        return cg::platform::AuditToken{4242, 777, 1000, 1000};
    }
};

t::Bytes synFrom(std::uint32_t n) {
    const std::string source = "10.0." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff);
    return t::ipv4Packet(source, "93.184.216.34", 6, t::tcpSegment(static_cast<std::uint16_t>(1024 + (n & 0xff)), 443, 0x02, n));
}

// An engine over the fakes above, its workers and clock driven by hand.
struct ManualEngine {
    explicit ManualEngine(FlowEngineLimits limits = {}) : engine(queue, owners, decider, dns, workers, clock, {}, limits) {}
    CountingQueue queue;
    FixedOwner owners;
    TrivialDecider decider;
    t::FakeDNSSink dns;
    std::shared_ptr<cg::platform::ManualClock> clock = std::make_shared<cg::platform::ManualClock>();
    std::shared_ptr<cg::platform::ManualQueue> workers = std::make_shared<cg::platform::ManualQueue>("workers", clock);
    FlowEngine engine;
};

void BM_NewConnection(benchmark::State& state) {
    ManualEngine fixture;
    auto& engine = fixture.engine;
    auto& workers = fixture.workers;
    std::uint32_t n = 0;
    std::vector<t::Bytes> packets;
    for (std::uint32_t i = 0; i < 4096; ++i) packets.push_back(synFrom(i));
    for (auto _ : state) {
        const auto& bytes = packets[n % packets.size()];
        engine.handlePacket(QueuedPacket{n, PacketHook::output, bytes, 0});
        workers->runAll();
        engine.connectionClosed(parsePacket(bytes)->tuple);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewConnection);

// A flood of new UDP flows into a table full of decided ones: each takes the place of the least
// recently seen. worst_us is the slowest single packet, the stall every queue thread then sees.
void BM_NewConnectionIntoFullTable(benchmark::State& state) {
    const FlowEngineLimits limits;
    ManualEngine fixture(limits);
    auto& engine = fixture.engine;
    auto& workers = fixture.workers;
    auto& clock = fixture.clock;
    // Twice the table's flows: one comes round again only long after it was forgotten.
    std::vector<t::Bytes> packets;
    for (std::uint32_t i = 0; i < 2 * limits.maximumConnections; ++i) {
        const std::string source = "10.2." + std::to_string(i >> 12) + "." + std::to_string((i >> 4) & 0xff);
        packets.push_back(t::ipv4Packet(source, "93.184.216.34", 17,
                                        t::udpDatagram(static_cast<std::uint16_t>(20000 + (i & 0xf)), 443, t::Bytes(8, 1))));
    }
    std::uint32_t n = 0;
    auto next = [&] {
        engine.handlePacket(QueuedPacket{n, PacketHook::output, packets[n % packets.size()], 0});
        workers->runAll();
        clock->advance(std::chrono::microseconds(25));
        ++n;
    };
    while (engine.connectionCount() < limits.maximumConnections) next();
    next();
    double worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        engine.handlePacket(QueuedPacket{n, PacketHook::output, packets[n % packets.size()], 0});
        worst = std::max(worst, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        workers->runAll();
        clock->advance(std::chrono::microseconds(25));
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["worst_us"] = worst;
    state.counters["evictions"] = static_cast<double>(engine.counters().evictions);
}
BENCHMARK(BM_NewConnectionIntoFullTable);

void BM_PacketOfDecidedConnection(benchmark::State& state) {
    ManualEngine fixture;
    auto& engine = fixture.engine;
    auto& workers = fixture.workers;
    // Many decided connections in the table, as on a busy machine.
    for (std::uint32_t i = 0; i < 10000; ++i) {
        engine.handlePacket(QueuedPacket{i, PacketHook::output,
                                         t::ipv4Packet("10.1.0.1", "93.184.216.34", 17,
                                                       t::udpDatagram(static_cast<std::uint16_t>(10000 + i), 443, t::Bytes(8, 1))),
                                         0});
        if (i % 512 == 511) workers->runAll();
    }
    workers->runAll();
    const auto packet = t::ipv4Packet("10.1.0.1", "93.184.216.34", 17, t::udpDatagram(10500, 443, t::Bytes(1200, 7)));
    std::uint32_t id = 100000;
    for (auto _ : state) engine.handlePacket(QueuedPacket{id++, PacketHook::output, packet, 0});
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_PacketOfDecidedConnection);

// The delay a new connection sees: first packet in, verdict out, decision on a worker thread.
void BM_NewConnectionLatencyWithWorkers(benchmark::State& state) {
    CountingQueue queue;
    FixedOwner owners;
    TrivialDecider decider;
    t::FakeDNSSink dns;
    auto clock = cg::platform::SystemClock::shared();
    auto workers = std::make_shared<cg::platform::ConcurrentQueue>("workers", 4, clock);
    FlowEngine engine(queue, owners, decider, dns, workers, clock);
    std::uint32_t n = 0;
    std::vector<t::Bytes> packets;
    for (std::uint32_t i = 0; i < 4096; ++i) packets.push_back(synFrom(i));
    for (auto _ : state) {
        const auto& bytes = packets[n % packets.size()];
        std::uint64_t before;
        {
            std::lock_guard lock(queue.mutex);
            before = queue.count;
        }
        engine.handlePacket(QueuedPacket{n, PacketHook::output, bytes, 0});
        {
            std::unique_lock lock(queue.mutex);
            queue.changed.wait(lock, [&] { return queue.count > before; });
        }
        state.PauseTiming();
        engine.connectionClosed(parsePacket(bytes)->tuple);
        ++n;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    engine.stop();
    workers.reset();
}
BENCHMARK(BM_NewConnectionLatencyWithWorkers)->UseRealTime();

}  // namespace
