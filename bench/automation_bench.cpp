// Automation server over loopback: requests per second and latency percentiles of a trivial
// handler with 32 concurrent clients (one request per connection, as the protocol has it), and
// the parser on a typical tool call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "automation/http.h"
#include "automation/server.h"
#include "loopback_exchange.h"

using namespace automation;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int clientThreads = 32;
constexpr int requestsPerThread = 50;

const std::string callRequest =
    "POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1:47318\r\nAuthorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG\r\n"
    "X-Brenvik-Client: cli\r\nContent-Type: application/json\r\nContent-Length: 59\r\n\r\n"
    "{\"tool\":\"list_apps\",\"arguments\":{\"limit\":5},\"client\":\"cli\"}";

// One request on a fresh connection; false when anything failed.
bool roundTrip(std::uint16_t port) {
    const auto response = loopbackExchange(port, callRequest);
    return response && !response->empty();
}

void BM_LoopbackTrivialHandler(benchmark::State& state) {
    AutomationHTTPServer server([](AutomationHTTPRequest, AutomationHTTPServer::Reply reply) {
        reply.send(AutomationHTTPResponse::json(200, AutomationJSON::object({{"ok", true}})));
    });
    const std::uint16_t port = server.start(std::nullopt);
    std::vector<double> latencies;
    std::mutex latenciesLock;
    std::size_t failures = 0;
    double busySeconds = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < clientThreads; ++t) {
            threads.emplace_back([&] {
                std::vector<double> mine;
                std::size_t failed = 0;
                for (int i = 0; i < requestsPerThread; ++i) {
                    const auto start = Clock::now();
                    if (!roundTrip(port)) ++failed;
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
                std::lock_guard lock(latenciesLock);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
                failures += failed;
            });
        }
        for (auto& thread : threads) thread.join();
        busySeconds += std::chrono::duration<double>(Clock::now() - began).count();
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    state.counters["requests_per_s"] = busySeconds > 0 ? static_cast<double>(latencies.size()) / busySeconds : 0;
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["failures"] = static_cast<double>(failures);
    state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
}
BENCHMARK(BM_LoopbackTrivialHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ParseCallRequest(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(AutomationHTTPParser::parse(callRequest, 1048576));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(callRequest.size()));
}
BENCHMARK(BM_ParseCallRequest);

}  // namespace
