// Configuration import: planning a merge and decoding a document grow linearly with the rules.

#include <benchmark/benchmark.h>

#include <string>

#include "transfer/configuration_transfer_service.h"

namespace {

using namespace cg;

AllowRule rule(std::size_t n) {
    AllowRule r;
    r.domain = "host" + std::to_string(n) + ".example.com";
    if (n % 3 == 0) r.appScope = RuleAppScope("/usr/bin/app" + std::to_string(n % 50), std::nullopt);
    return r;
}

// The user has n rules; the document brings n more, half of them the user's targets again.
void BM_PlanAppendAllowRules(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    ConfigurationTransferState current;
    BrenvikConfiguration document;
    document.allowList.emplace();
    for (std::size_t i = 0; i < n; ++i) current.allowList.push_back(rule(i));
    for (std::size_t i = n / 2; i < n + n / 2; ++i) document.allowList->push_back(rule(i));
    for (auto _ : state) {
        auto plan = ConfigurationTransferService::plan(document, current, ConfigurationListImportMode::append);
        benchmark::DoNotOptimize(plan);
    }
    state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_PlanAppendAllowRules)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);

void BM_DecodeConfiguration(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    BrenvikConfiguration document;
    document.allowList.emplace();
    for (std::size_t i = 0; i < n; ++i) document.allowList->push_back(rule(i));
    const auto bytes = encodeConfiguration(document);
    ConfigurationTransferService service(nullptr);
    for (auto _ : state) {
        auto decoded = service.decodeConfiguration(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_DecodeConfiguration)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);

}  // namespace
