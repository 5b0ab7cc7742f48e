// The DNS cache at its default size of 50,000 mappings: inserting (with evictions once full)
// and the lookups every new connection makes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hostname/dnscache/dns_caching_service.h"

namespace {

constexpr int kMappings = 50000;

struct Pair {
    std::string hostname;
    std::string ip;
};

// Built once, on the first call, which each benchmark makes while filling its cache, so building
// the strings stays out of the timed loops.
const std::vector<Pair>& pairs() {
    static const std::vector<Pair> all = [] {
        std::vector<Pair> out;
        // Twice the capacity, so the second half is new to a cache filled with the first.
        for (int i = 0; i < 2 * kMappings; ++i) {
            // The index is spread over the last three octets, so no address repeats: 70000 gives
            // 10.1.17.112.
            out.push_back({"host" + std::to_string(i) + ".cdn.example.net",
                           "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255)});
        }
        return out;
    }();
    return all;
}

// The cache reads the time through a reference to now, so the caller's variable must outlive it;
// callers declare it first.
std::unique_ptr<cg::DNSCachingService> filledCache(double& now) {
    auto cache = std::make_unique<cg::DNSCachingService>(
        [&now] { return now; }, cg::DNSCacheLimits{kMappings, 8, 16, 3600}, nullptr,
        std::make_shared<cg::platform::ManualQueue>("dns"));
    for (int i = 0; i < kMappings; ++i) cache->cache(pairs()[i].ip, pairs()[i].hostname);
    return cache;
}

void BM_DNSCacheInsertAtCapacity(benchmark::State& state) {
    double now = 1.7e9;
    auto cache = filledCache(now);
    // Starts just past the filled pairs. By the time the index wraps to 0, 50,000 later inserts
    // have pushed the early pairs out, so they count as new again.
    std::size_t i = kMappings;
    for (auto _ : state) {
        const auto& p = pairs()[i];
        cache->cache(p.ip, p.hostname);  // each new pair evicts the oldest
        i = (i + 1) % pairs().size();
    }
}
BENCHMARK(BM_DNSCacheInsertAtCapacity);

void BM_DNSCacheRecordDNSAnswer(benchmark::State& state) {
    double now = 1.7e9;
    auto queue = std::make_shared<cg::platform::ManualQueue>("dns");
    cg::DNSCachingService cache([&now] { return now; }, cg::DNSCacheLimits{kMappings, 8, 16, 3600}, nullptr, queue);
    for (int i = 0; i < kMappings; ++i) cache.cache(pairs()[i].ip, pairs()[i].hostname);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = pairs()[i];
        cg::DNSParseResult result{p.hostname, {p.ip}, true, 1, {{p.hostname, p.ip, 300}}};
        cache.recordDNSResult(result);
        i = (i + 1) % pairs().size();
        // Work left on the queue is run untimed every 1,024 answers, so it neither piles up nor
        // counts. The wrap to 0 also triggers it, after a shorter batch of 672.
        if (i % 1024 == 0) {
            state.PauseTiming();
            queue->runAll();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_DNSCacheRecordDNSAnswer);

void BM_DNSCacheReverseLookup(benchmark::State& state) {
    double now = 1.7e9;
    auto cache = filledCache(now);
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = cache->reverseLookupHostname(pairs()[i].ip);
        benchmark::DoNotOptimize(result);
        // Wraps at kMappings, not pairs().size(), so only names that were filled in are asked for.
        i = (i + 1) % kMappings;
    }
}
BENCHMARK(BM_DNSCacheReverseLookup);

void BM_DNSCacheLookupIP(benchmark::State& state) {
    // The clock stands still, so no mapping ages during the run.
    double now = 1.7e9;
    auto cache = filledCache(now);
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = cache->lookupIP(pairs()[i].hostname);
        benchmark::DoNotOptimize(result);
        i = (i + 1) % kMappings;
    }
}
BENCHMARK(BM_DNSCacheLookupIP);

}  // namespace
