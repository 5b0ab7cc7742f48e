// Automation server over loopback: requests per second and latency percentiles of a trivial
// handler with 32 and 100 concurrent clients (one request per connection, as the protocol has it), one
// good client while 16 others without the token send 1 MiB bodies, and the parser on a typical
// tool call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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

constexpr int requestsPerThread = 50;

const std::string callRequest =
    "POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1:47318\r\nAuthorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG\r\n"
    "X-Brenvik-Client: cli\r\nContent-Type: application/json\r\nContent-Length: 59\r\n\r\n"
    "{\"tool\":\"list_apps\",\"arguments\":{\"limit\":5},\"client\":\"cli\"}";

// The value at fraction p of sorted values; 0 when there are none.
double percentileOf(const std::vector<double>& sorted, double p) {
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

enum class Answer { ok, serverFull, none };

// One request on a fresh connection.
Answer roundTrip(std::uint16_t port) {
    const auto response = loopbackExchange(port, callRequest);
    if (!response || response->empty()) return Answer::none;
    return response->starts_with("HTTP/1.1 503") ? Answer::serverFull : Answer::ok;
}

void BM_LoopbackTrivialHandler(benchmark::State& state) {
    AutomationHTTPServer server([](AutomationHTTPRequest, AutomationHTTPServer::Reply reply) {
        reply.send(AutomationHTTPResponse::json(200, AutomationJSON::object({{"ok", true}})));
    });
    const std::uint16_t port = server.start(std::nullopt);
    std::vector<double> latencies;
    std::mutex latenciesLock;
    std::size_t failures = 0;
    std::size_t full = 0;
    double busySeconds = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < state.range(0); ++t) {
            threads.emplace_back([&] {
                std::vector<double> mine;
                std::size_t failed = 0;
                std::size_t refused = 0;
                for (int i = 0; i < requestsPerThread; ++i) {
                    const auto start = Clock::now();
                    const Answer answer = roundTrip(port);
                    if (answer == Answer::none) ++failed;
                    if (answer == Answer::serverFull) ++refused;
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
                std::lock_guard lock(latenciesLock);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
                failures += failed;
                full += refused;
            });
        }
        for (auto& thread : threads) thread.join();
        busySeconds += std::chrono::duration<double>(Clock::now() - began).count();
    }
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) { return percentileOf(latencies, p); };
    state.counters["requests_per_s"] = busySeconds > 0 ? static_cast<double>(latencies.size()) / busySeconds : 0;
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    // Calls closed without any answer, and calls told the server is full.
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["server_full"] = static_cast<double>(full);
    state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
}
// Arg: concurrent clients; past 32 the server is full now and then.
BENCHMARK(BM_LoopbackTrivialHandler)->Arg(32)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Arg 1: the token is judged on the headers, as the app does; arg 0: only once the whole body is
// in, as it once was. Counters are the good client's.
void BM_GoodClientBesideUnauthorisedBodies(benchmark::State& state) {
    constexpr int attackers = 16;
    const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    const auto refusal = [token](const AutomationHTTPRequest& request) -> std::optional<AutomationHTTPResponse> {
        if (request.bearerToken() == token) return std::nullopt;
        return AutomationHTTPResponse::error(401, AutomationError(AutomationError::Code::unauthorized, "Wrong token."));
    };
    AutomationHTTPServer::Options options;
    if (state.range(0) == 1) options.headCheck = refusal;
    AutomationHTTPServer server(
        [refusal](AutomationHTTPRequest request, AutomationHTTPServer::Reply reply) {
            if (auto refused = refusal(request)) {
                reply.send(std::move(*refused));
                return;
            }
            reply.send(AutomationHTTPResponse::json(200, AutomationJSON::object({{"ok", true}})));
        },
        options);
    const std::uint16_t port = server.start(std::nullopt);
    const std::string body(1000000, 'x');
    const std::string attack = "POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < attackers; ++t) {
        threads.emplace_back([&] {
            while (running.load()) loopbackExchange(port, attack);
        });
    }
    std::vector<double> latencies;
    std::size_t failures = 0;
    double busySeconds = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        while (Clock::now() - began < std::chrono::seconds(2)) {
            const auto start = Clock::now();
            const auto response = loopbackExchange(port, callRequest);
            if (!response || !response->starts_with("HTTP/1.1 200")) ++failures;
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        busySeconds += std::chrono::duration<double>(Clock::now() - began).count();
    }
    running.store(false);
    for (auto& thread : threads) thread.join();
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) { return percentileOf(latencies, p); };
    state.counters["good_calls_per_s"] = busySeconds > 0 ? static_cast<double>(latencies.size()) / busySeconds : 0;
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_GoodClientBesideUnauthorisedBodies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ParseCallRequest(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(AutomationHTTPParser::parse(callRequest, 1048576));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(callRequest.size()));
}
BENCHMARK(BM_ParseCallRequest);

}  // namespace
