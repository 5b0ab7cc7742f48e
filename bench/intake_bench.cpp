// Flow intake throughput: add() calls per second for connections of programs already in the
// process cache, with the insert work drained on the same thread into a sink that does nothing.
// And the recording path alone: new connections of many programs fed through add() at a fixed
// rate into a real activity database on a thread pool, as the filter host does, with their
// byte counts reported as their connections end; reports records/s and what was dropped.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/database_service.h"

#include "intake/flow_pool_service.h"
#include "intake/process_resolution.h"
#include "intake_fakes.h"

namespace cg {
namespace {

constexpr int kPrograms = 64;
// Spread over 64 programs, this gives each program 16 destinations.
constexpr int kDestinations = 1024;

// Discards what it is given, so the work up to the sink is measured without any storage cost.
class NoOpSink final : public FlowRecordSink {
public:
    void insertRecords(const std::vector<FlowRecord>&) override {}
    void updateFlowTraffic(const std::vector<FlowTrafficUpdate>&) override {}
};

class NoRegions final : public FlowPoolServiceDelegate {
public:
    std::optional<std::string> regionCodeForIP(FlowPoolService&, const std::string&, const std::optional<std::string>&) override {
        return std::nullopt;
    }
};

// Everything add() needs, with answers fixed in advance. The queue is manual: work the service
// posts to it waits until the benchmark calls runAll(), on the benchmark's own thread. The fixture
// keeps its own reference to the delegate, the queue and the cache, so they live as long as the
// service does.
struct Fixture {
    intake_testing::TestDNSCache dns;
    std::shared_ptr<ProcessCachingService> cache = std::make_shared<ProcessCachingService>();
    std::shared_ptr<platform::ManualQueue> queue = std::make_shared<platform::ManualQueue>("flowpool");
    std::shared_ptr<NoRegions> regions = std::make_shared<NoRegions>();
    std::shared_ptr<FlowPoolService> service;
    std::vector<SocketFlow> flows;
    // The server name each flow's hello carried.
    std::vector<std::string> names;

    explicit Fixture(ConnectionPolicyDecision verdict) {
        ProcessTokenResolver::Environment resolverEnvironment;
        resolverEnvironment.systemUtility = std::make_shared<SystemUtility>();
        resolverEnvironment.cache = cache;
        FlowPoolService::Environment environment;
        // The verdict is captured by value and given to every flow, so one fixture measures one
        // path through add(), either allowed or blocked.
        environment.verdict = [verdict](const Flow*, const Process*, const ConnectionPolicyContext&) { return verdict; };
        environment.blockRuleMatch = [](const Flow*, const Process*) {
            return std::optional<BlockRuleMatch>(BlockRuleMatch{BlockRuleMatchScope::domain, "x"});
        };
        environment.blocklistMatch = [](const std::optional<std::string>&, const std::string&) {
            return std::optional<BlocklistMatch>();
        };
        environment.dnsCache = dns.cache;
        environment.processResolver = std::make_shared<ProcessTokenResolver>(std::move(resolverEnvironment));
        environment.sink = std::make_shared<NoOpSink>();
        environment.trafficMeter = std::make_shared<TrafficMeter>();
        environment.queue = queue;
        service = FlowPoolService::create(std::move(environment));
        service->setDelegate(regions);

        // A warm process cache: every program's token is already resolved.
        for (int p = 0; p < kPrograms; ++p) {
            // The token must be built from the same two numbers as the flows' tokens below. If
            // they differed, the lookup would miss the cache and the benchmark would time process
            // resolution instead.
            auto token = intake_testing::tokenBytes(static_cast<pid_t>(1000 + p), 4242);
            cache->store(token, std::make_shared<Process>(0, "app" + std::to_string(p), "/usr/bin/app" + std::to_string(p), 1000,
                                                          0, 0, 0));
        }
        for (int d = 0; d < kDestinations; ++d) {
            const std::string host = "host" + std::to_string(d) + ".example.com";
            const std::string ip = "10." + std::to_string(d / 256) + "." + std::to_string(d % 256) + ".1";
            dns.addDNS(host, {ip});
            SocketFlow flow = intake_testing::tcpFlowTo(ip, 443);
            // Flow d belongs to program d % 64, so flow 65 carries the token of program 1, stored
            // above.
            flow.sourceAppAuditToken = intake_testing::tokenBytes(static_cast<pid_t>(1000 + d % kPrograms), 4242);
            flows.push_back(std::move(flow));
            // Kept in step with flows: index k must name the same connection in both vectors.
            names.push_back(host);
        }
    }
};

// Each flow is offered with the server name its hello carried, as a TLS connection is decided.
void runAdds(benchmark::State& state, ConnectionPolicyDecision verdict) {
    Fixture fixture(verdict);
    std::size_t i = 0;
    for (auto _ : state) {
        // The same 1024 flows are offered again and again, so after the first round every address
        // and program has been seen before.
        const std::size_t k = i % fixture.flows.size();
        auto decision = fixture.service->add(&fixture.flows[k], fixture.names[k], true);
        benchmark::DoNotOptimize(decision);
        // The posted work is run in batches of 256, inside the timed loop, so its cost is part of
        // the result and the queue cannot grow without limit.
        if (++i % 256 == 0) fixture.queue->runAll();
    }
    // Runs what is left of the last batch once timing has ended. After 1000 adds, three batches
    // have covered 768, and 232 remain.
    fixture.queue->runAll();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Allowed flows: resolution, verdict, insert scheduling and its work, traffic registration.
void BM_IntakeAddAllowed(benchmark::State& state) { runAdds(state, ConnectionPolicyDecision::allowed); }
BENCHMARK(BM_IntakeAddAllowed);

// Blocked flows: the same plus the recently-blocked entry and the record throttle.
void BM_IntakeAddBlocked(benchmark::State& state) { runAdds(state, ConnectionPolicyDecision::blockedByBlockList); }
BENCHMARK(BM_IntakeAddBlocked);

// ---- the recording path into a real database ----

class ServiceSink final : public FlowRecordSink {
public:
    explicit ServiceSink(std::shared_ptr<DatabaseService> service) : service_(std::move(service)) {}
    void insertRecords(const std::vector<FlowRecord>& records) override { service_->insertRecords(records); }
    void updateFlowTraffic(const std::vector<FlowTrafficUpdate>& updates) override { service_->updateFlowTraffic(updates); }

private:
    std::shared_ptr<DatabaseService> service_;
};

// Answers every lookup with the same code, so records have a region without a real lookup being
// timed.
class FixedRegions final : public FlowPoolServiceDelegate {
public:
    std::optional<std::string> regionCodeForIP(FlowPoolService&, const std::string&, const std::optional<std::string>&) override {
        return std::string("DE");
    }
};

// A real database in a temporary file, fed by the service through ServiceSink. The flows are
// shared pointers because a FlowReport refers to its flow again long after add() was given it.
struct RecordingFixture {
    std::filesystem::path path;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<DatabaseService> database;
    intake_testing::TestDNSCache dns;
    std::shared_ptr<ProcessCachingService> cache = std::make_shared<ProcessCachingService>();
    std::shared_ptr<FixedRegions> regions = std::make_shared<FixedRegions>();
    std::shared_ptr<FlowPoolService> service;
    std::vector<std::shared_ptr<SocketFlow>> flows;

    // `destinations` distinct addresses, each with a host name unless `addressOnly`; flow i goes
    // from program i % programs to destination i % destinations.
    RecordingFixture(int programs, int destinations, bool addressOnly, std::size_t count, std::size_t maxQueued) {
        // The process ID keeps two benchmark processes apart. Fixtures in the same process share
        // the path, so only one may exist at a time. Files left behind under this name are removed
        // before the database is opened.
        path = std::filesystem::temp_directory_path() / ("recording-bench-" + std::to_string(::getpid()) + ".sqlite");
        removeFiles();
        DatabaseService::Environment databaseEnvironment;
        databaseEnvironment.databaseURL = path;
        databaseEnvironment.clock = clock;
        // The benchmark never runs these two queues, and never moves their clock, so work posted
        // to them stays out of the measurement.
        databaseEnvironment.mainQueue = std::make_shared<platform::ManualQueue>("main", clock);
        databaseEnvironment.maintenanceQueue = std::make_shared<platform::ManualQueue>("maintenance", clock);
        database = DatabaseService::create(std::move(databaseEnvironment));
        database->openDatabase(DatabaseService::DatabaseMode::networkExtension);

        ProcessTokenResolver::Environment resolverEnvironment;
        resolverEnvironment.systemUtility = std::make_shared<SystemUtility>();
        resolverEnvironment.cache = cache;
        FlowPoolService::Environment environment;
        environment.verdict = [](const Flow*, const Process*, const ConnectionPolicyContext&) {
            return ConnectionPolicyDecision::allowed;
        };
        environment.dnsCache = dns.cache;
        environment.processResolver = std::make_shared<ProcessTokenResolver>(std::move(resolverEnvironment));
        environment.sink = std::make_shared<ServiceSink>(database);
        environment.trafficMeter = std::make_shared<TrafficMeter>();
        // One limit serves both backlogs, the inserts and the report updates. Work beyond it is
        // dropped and shows up in the counters.
        environment.maxQueuedInserts = maxQueued;
        environment.maxQueuedReportUpdates = maxQueued;
        // As the filter host's.
        environment.queue = std::make_shared<platform::ConcurrentQueue>("flowpool", 8);
        environment.gatherDelay = FlowPoolService::hostGatherDelay;
        service = FlowPoolService::create(std::move(environment));
        service->setDelegate(regions);

        for (int p = 0; p < programs; ++p) {
            auto token = intake_testing::tokenBytes(static_cast<pid_t>(1000 + p), 4242);
            cache->store(token, std::make_shared<Process>(0, "app" + std::to_string(p), "/usr/lib/app" + std::to_string(p) + "/bin/app",
                                                          1000, 0, 0, 0));
        }
        std::vector<std::string> ips;
        for (int d = 0; d < destinations; ++d) {
            // The last three octets alone make the address unique, up to 65536 * 250 destinations.
            // The first only adds variety. For d = 70000 the result is 183.17.112.2.
            const std::string ip = std::to_string(23 + d % 180) + "." + std::to_string(d / 256 % 256) + "." +
                                   std::to_string(d % 256) + "." + std::to_string(1 + d / 65536 % 250);
            // Without this entry the DNS cache knows no name for the address, and the connection
            // is recorded by address only.
            if (!addressOnly) dns.addDNS("cdn" + std::to_string(d) + ".edge" + std::to_string(d % 37) + ".example.com", {ip});
            ips.push_back(ip);
        }
        flows.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto flow = std::make_shared<SocketFlow>(intake_testing::tcpFlowTo(ips[i % ips.size()], 443));
            // Odd flows become UDP (protocol 17), so half of the connections are of each kind.
            if (i % 2) flow->socketProtocol = 17;
            // With 400 programs and 200,000 flows each program makes 500 connections. When the
            // destinations are a multiple of the programs, as with 2000, a destination is always
            // reached by the same program: flows 5 and 2005 both join program 5 to destination 5.
            flow->sourceAppAuditToken = intake_testing::tokenBytes(static_cast<pid_t>(1000 + i % programs), 4242);
            flows.push_back(std::move(flow));
        }
    }
    // The order matters. The service goes first, since its sink writes to the database; then the
    // database is closed, and only then are its files deleted.
    ~RecordingFixture() {
        service.reset();
        database->closeDatabase();
        removeFiles();
    }
    // SQLite keeps its write-ahead log and shared memory in files beside the database. All three
    // go together, so that an old log is never found next to a new database. Removing a file that
    // does not exist is not an error.
    void removeFiles() {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    }
};

// range(0): connections per second offered; range(1): distinct destinations; range(2): 1 for
// address-only destinations; range(3): 1 for a backlog that holds every connection (the
// recording's own rate, at an offered rate beyond it). 200,000 connections of 400 programs, each reported as it ends
// (half a second later).
void BM_RecordNewFlows(benchmark::State& state) {
    constexpr std::size_t kCount = 200000;
    const double rate = static_cast<double>(state.range(0));
    for (auto _ : state) {
        // Building the fixture makes 200,000 flows and fills the DNS cache, so it is kept out of
        // the timing.
        state.PauseTiming();
        // The host's backlog limits; none when measuring how fast the backlog drains.
        const std::size_t maxQueued = state.range(3) ? kCount : FlowPoolService::Environment{}.maxQueuedInserts;
        RecordingFixture fixture(400, static_cast<int>(state.range(1)), state.range(2) != 0, kCount, maxQueued);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // Each connection has its own due time counted from the start, not from the one before, so
        // a late wake-up is made good: sleep_until() returns at once for a time already past. At
        // 50,000 per second, connection 100,000 is due after 2 seconds.
        const auto at = [&](std::size_t i) { return start + std::chrono::duration<double>(static_cast<double>(i) / rate); };
        // Half a second expressed in connections: 25,000 at a rate of 50,000.
        const std::size_t reportLag = static_cast<std::size_t>(rate / 2);
        // The loop runs on past the last connection by the lag, so that the last ones also get
        // their report. The two conditions inside keep each index within flows: at the start there
        // are only adds, at the end only reports.
        for (std::size_t i = 0; i < kCount + reportLag; ++i) {
            std::this_thread::sleep_until(at(i));
            // No server name is passed here, unlike in runAdds(), so a host name has to come from
            // the DNS entries the fixture made.
            if (i < kCount) fixture.service->add(fixture.flows[i].get(), std::nullopt, false);
            if (i >= reportLag) {
                FlowReport report{fixture.flows[i - reportLag], 1200, 48000};
                fixture.service->updateFlowReport(report);
            }
        }
        const auto fed = std::chrono::steady_clock::now();
        // Adding only queues the work, so the run is not over until both backlogs are empty.
        // Polling every millisecond makes the drain time accurate to about that much.
        for (;;) {
            const auto pending = fixture.service->runtimeSnapshot();
            if (pending.pendingInsertTasks == 0 && pending.pendingReportUpdates == 0) break;
            if (std::chrono::steady_clock::now() - fed > std::chrono::seconds(60)) {
                state.SkipWithError(("recording did not finish: " + std::to_string(pending.pendingInsertTasks) + " inserts, " +
                                     std::to_string(pending.pendingReportUpdates) + " reports pending")
                                        .c_str());
                // SkipWithError() only marks the run as failed and does not leave the loop, so the
                // break is needed to stop waiting.
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto done = std::chrono::steady_clock::now();
        const auto snapshot = fixture.service->runtimeSnapshot();
        // Taken from the benchmark's own clock readings because the framework's timer also runs
        // through the fixture's teardown at the end of the scope.
        const double seconds = std::chrono::duration<double>(done - start).count();
        // Every connection whose insert was not dropped counts as recorded. The time includes the
        // feed itself: at 50,000 per second, 225,000 turns take 4.5 seconds, so the counter cannot
        // go above about 44,400 there.
        state.counters["records_per_s"] = static_cast<double>(kCount - snapshot.droppedInsertTasks) / seconds;
        state.counters["dropped"] = static_cast<double>(snapshot.droppedInsertTasks);
        state.counters["reports_dropped"] = static_cast<double>(snapshot.droppedReportUpdates);
        // Close to zero when recording kept up with the offered rate; larger when a backlog was
        // left at the end of the feed.
        state.counters["drain_after_feed_ms"] = std::chrono::duration<double, std::milli>(done - fed).count();
    }
}
// One iteration is a whole run of 200,000 connections. Real time is used because the recording
// happens on other threads while this one mostly sleeps. With 200,000 destinations each is used
// once, with 2000 each is used 100 times, and with 64 each is used 3125 times.
BENCHMARK(BM_RecordNewFlows)
    ->ArgNames({"rate", "destinations", "addressOnly", "unbounded"})
    ->Args({50000, 200000, 0, 0})
    ->Args({50000, 2000, 0, 0})
    ->Args({50000, 64, 1, 0})
    ->Args({1000000, 200000, 0, 1})
    ->Args({1000000, 2000, 0, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cg
