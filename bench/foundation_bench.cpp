// Wildcard matching and cached reads of the user-defaults store.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/app_config.h"
#include "foundation/wildcard_regex.h"
#include "platform/defaults.h"

namespace {

void BM_WildcardSuffixMatch(benchmark::State& state) {
    auto regex = cg::WildcardRegex::create("*.tracking.example.com", true);
    const std::string hosts[] = {"cdn.tracking.example.com", "www.example.org", "A.B.C.TRACKING.EXAMPLE.COM", "tracking.example.com"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(regex->isMatch(hosts[i++ & 3]));
    }
}
BENCHMARK(BM_WildcardSuffixMatch);

// The pattern that makes a backtracking engine explode, against texts of growing length.
void BM_WildcardManyStars(benchmark::State& state) {
    auto regex = cg::WildcardRegex::create("*a*a*a*a*a*b", true);
    std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(regex->isMatch(text));
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WildcardManyStars)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);

void BM_WildcardCreate(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(cg::WildcardRegex::create("*.ads.*.example.co?", true));
    }
}
BENCHMARK(BM_WildcardCreate);

struct DefaultsFixture {
    DefaultsFixture() {
        char tmpl[] = "/tmp/brenvik-bench-XXXXXX";
        folder = ::mkdtemp(tmpl);
        store = std::make_shared<cg::platform::DefaultsStore>(folder / "defaults.json");
        for (int i = 0; i < 50; ++i) store->set("key" + std::to_string(i), i);
        store->set("verboseRuntimeLogging", false);
    }
    ~DefaultsFixture() { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
    std::shared_ptr<cg::platform::DefaultsStore> store;
};

// A read when the file has not changed: a stat and a lookup in memory.
void BM_DefaultsCachedRead(benchmark::State& state) {
    DefaultsFixture fixture;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.store->value("key25"));
    }
}
BENCHMARK(BM_DefaultsCachedRead);

// What every debug log line pays while verbose logging is off.
void BM_AppConfigVerboseSwitch(benchmark::State& state) {
    DefaultsFixture fixture;
    cg::AppConfig config(fixture.store);
    for (auto _ : state) {
        benchmark::DoNotOptimize(config.verboseRuntimeLogging());
    }
}
BENCHMARK(BM_AppConfigVerboseSwitch);

}  // namespace
