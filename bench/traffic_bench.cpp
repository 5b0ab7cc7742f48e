// Traffic accounting hot paths: meter ingest from several threads, new flows at the meter's
// limit, one recorder second (drain, encode, base64), and persisting a batch of minute buckets.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "database/activity_schema.h"
#include "platform/base64.h"
#include "traffic/history_store.h"
#include "traffic/live_codec.h"
#include "traffic/traffic_meter.h"

using namespace cg;

namespace {

TrafficFlowID flowID(std::uint32_t n) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return TrafficFlowID(bytes);
}

// 20,000 flows reporting from 4 threads.
void BM_MeterIngest(benchmark::State& state) {
    TrafficMeter meter;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        meter.registerFlow(flowID(i), {TrafficSubject::Kind::domain, "app" + std::to_string(i % 500), "d" + std::to_string(i)}, 0);
    }
    std::uint64_t total = 0;
    for (auto _ : state) {
        total += 100;
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint32_t i = t; i < 20000; i += 4) meter.ingest(flowID(i), total, total, false, 1, {});
            });
        }
        for (auto& th : threads) th.join();
        benchmark::DoNotOptimize(meter.drain(1));
    }
    state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_MeterIngest)->Unit(benchmark::kMillisecond)->UseRealTime();

// New flows into a meter held at its limit (the argument), as under a flood of new UDP flows:
// every flow has reported, none is stale, so each pass evicts the least recently updated.
void BM_MeterRegisterAtLimit(benchmark::State& state) {
    const auto limit = static_cast<std::uint32_t>(state.range(0));
    TrafficMeter meter(limit);
    const TrafficSubject subject{TrafficSubject::Kind::domain, "app", "example.com"};
    double now = 0;
    std::uint32_t next = 0;
    for (; next < limit; ++next, now += 1e-5) {
        meter.registerFlow(flowID(next), subject, now);
        meter.ingest(flowID(next), 100, 100, false, now, {});
    }
    for (auto _ : state) {
        meter.registerFlow(flowID(next++), subject, now);
        now += 1e-5;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterRegisterAtLimit)->Arg(20000)->Arg(200000)->Unit(benchmark::kNanosecond);

// One second of 5,000 apps and 2,000 destinations: drain roll-up, encode and base64.
void BM_RecorderTick(benchmark::State& state) {
    TrafficMeter meter;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        meter.registerFlow(flowID(i), {TrafficSubject::Kind::domain, "app" + std::to_string(i), "host" + std::to_string(i) + ".example.com"}, 0);
    }
    for (std::uint32_t i = 2000; i < 5000; ++i) {
        meter.registerFlow(flowID(i), {TrafficSubject::Kind::ip, "app" + std::to_string(i), "10.0." + std::to_string(i % 250) + ".1"}, 0);
    }
    std::uint64_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        total += 1000;
        for (std::uint32_t i = 0; i < 5000; ++i) meter.ingest(flowID(i), total, total, false, 1, {});
        state.ResumeTiming();
        TrafficLiveBatch batch{1, meter.drain(1)};
        benchmark::DoNotOptimize(platform::base64Encode(TrafficLiveCodec::encode(batch, 1500)));
    }
}
BENCHMARK(BM_RecorderTick)->Unit(benchmark::kMillisecond);

// Persisting one write interval of 10,000 subjects into a real database file.
void BM_Persist(benchmark::State& state) {
    auto path = std::filesystem::temp_directory_path() / ("traffic-bench-" + std::to_string(::getpid()) + ".sqlite");
    auto pool = activity_schema::openReadWrite(path);
    Calendar calendar("UTC", "en_US");
    std::int64_t minute = 1700000000;
    for (auto _ : state) {
        state.PauseTiming();
        TrafficMinuteMap minutes;
        minute += 60;
        for (int i = 0; i < 10000; ++i) {
            minutes[{{TrafficSubject::Kind::domain, "app" + std::to_string(i % 1000), "d" + std::to_string(i)}, minute}] = {100, 100};
        }
        state.ResumeTiming();
        pool->write([&](DatabaseConnection& db) { TrafficHistoryStore::persist(minutes, calendar, db); });
    }
    pool->close();
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
}
BENCHMARK(BM_Persist)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
