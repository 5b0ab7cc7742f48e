// Flow intake throughput: add() calls per second for connections of programs already in the
// process cache, with the insert work drained on the same thread into a sink that does nothing.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "intake/flow_pool_service.h"
#include "intake/process_resolution.h"
#include "intake_fakes.h"

namespace cg {
namespace {

constexpr int kPrograms = 64;
constexpr int kDestinations = 1024;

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

struct Fixture {
    intake_testing::TestDNSCache dns;
    std::shared_ptr<ProcessCachingService> cache = std::make_shared<ProcessCachingService>();
    std::shared_ptr<platform::ManualQueue> queue = std::make_shared<platform::ManualQueue>("flowpool");
    std::shared_ptr<NoRegions> regions = std::make_shared<NoRegions>();
    std::shared_ptr<FlowPoolService> service;
    std::vector<SocketFlow> flows;

    explicit Fixture(ConnectionPolicyDecision verdict) {
        ProcessTokenResolver::Environment resolverEnvironment;
        resolverEnvironment.systemUtility = std::make_shared<SystemUtility>();
        resolverEnvironment.cache = cache;
        FlowPoolService::Environment environment;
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
            auto token = intake_testing::tokenBytes(static_cast<pid_t>(1000 + p), 4242);
            cache->store(token, std::make_shared<Process>(0, "app" + std::to_string(p), "/usr/bin/app" + std::to_string(p), 1000,
                                                          0, 0, 0));
        }
        for (int d = 0; d < kDestinations; ++d) {
            const std::string host = "host" + std::to_string(d) + ".example.com";
            const std::string ip = "10." + std::to_string(d / 256) + "." + std::to_string(d % 256) + ".1";
            dns.addDNS(host, {ip});
            SocketFlow flow = intake_testing::tcpFlowTo(ip, 443);
            flow.sourceAppAuditToken = intake_testing::tokenBytes(static_cast<pid_t>(1000 + d % kPrograms), 4242);
            flows.push_back(std::move(flow));
        }
    }
};

void runAdds(benchmark::State& state, ConnectionPolicyDecision verdict) {
    Fixture fixture(verdict);
    std::size_t i = 0;
    for (auto _ : state) {
        auto decision = fixture.service->add(&fixture.flows[i % fixture.flows.size()], std::nullopt, true);
        benchmark::DoNotOptimize(decision);
        if (++i % 256 == 0) fixture.queue->runAll();
    }
    fixture.queue->runAll();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Allowed flows: resolution, verdict, insert scheduling and its work, traffic registration.
void BM_IntakeAddAllowed(benchmark::State& state) { runAdds(state, ConnectionPolicyDecision::allowed); }
BENCHMARK(BM_IntakeAddAllowed);

// Blocked flows: the same plus the recently-blocked entry and the record throttle.
void BM_IntakeAddBlocked(benchmark::State& state) { runAdds(state, ConnectionPolicyDecision::blockedByBlockList); }
BENCHMARK(BM_IntakeAddBlocked);

}  // namespace
}  // namespace cg
