// Configuration import: planning a merge and decoding a document grow linearly with the rules;
// a rule file of 100,000 domains imported into the lists.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/encryption_service.h"
#include "platform/dispatch.h"
#include "transfer/configuration_transfer_service.h"
#include "transfer/rule_file_import.h"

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

// MARK: Rule file import

namespace {

using namespace cg;
namespace fs = std::filesystem;

// The process's peak resident memory since the last reset, in bytes (VmHWM).
std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return 0;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A Little Snitch file of n blocked domains, as subscription lists exported from it look: names
// of varied length under a handful of endings, and the trailing comma real files carry.
std::string deniedDomainsFile(std::size_t n) {
    static constexpr const char* endings[] = {"com", "net", "org", "io", "de", "co.uk", "info", "xyz"};
    std::string text = "{\n  \"name\": \"Generated list\",\n  \"description\": \"Domains to block\",\n  \"denied-remote-domains\": [\n";
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::string name;
        for (std::uint64_t bits = seed >> 20, letters = 6 + (seed >> 60) % 10; letters > 0; --letters, bits /= 26) {
            name += static_cast<char>('a' + bits % 26);
        }
        text += "    \"ads" + std::to_string(i % 50) + "." + name + "." + endings[(seed >> 8) % 8] + "\",\n";
    }
    text += "  ]\n}\n";
    return text;
}

// A 100,000-domain import from file to saved settings: parse, rules, duplicate checks and the
// encrypted settings file, each run into empty lists.
void BM_ImportLittleSnitch100kDomains(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    char folderTemplate[] = "/tmp/brenvik-import-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folderTemplate);
    const fs::path rulesFile = folder / "list.lsrules";
    std::ofstream(rulesFile) << deniedDomainsFile(n);
    const fs::path settingsPath = folder / "appsettings";
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));

    std::size_t peak = 0;
    std::size_t settingsBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(settingsPath);
        auto center = NotificationCenter::create();
        EncryptionService encryption(std::string("0123456789abcdef0123456789ABCDEF"), [&] { return settingsPath; });
        AppSettingService settings(encryption, center, nullptr);
        BlockRuleService blockRules(settings, center, nullptr);
        AllowRuleService allowRules(settings, center, nullptr);
        ImportService service(settings, blockRules, allowRules, center, [](const std::string&) { return std::optional<std::string>(); });
        // Each run starts from the memory a fresh process would have, not from what the last
        // one left in the allocator.
        ::malloc_trim(0);
        resetPeakResident();
        state.ResumeTiming();

        std::size_t reports = 0;
        const auto result = service.importLittleSnitchRules(rulesFile, nullptr, [&](const ImportProgress&) { ++reports; });
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(reports);

        state.PauseTiming();
        peak = std::max(peak, peakResidentBytes());
        settingsBytes = fs::file_size(settingsPath);
        if (blockRules.snapshot()->rules.size() < n) state.SkipWithError("the domains were not imported");
        state.ResumeTiming();
    }
    state.counters["peak_resident_MB"] = static_cast<double>(peak) / (1024 * 1024);
    state.counters["settings_file_MB"] = static_cast<double>(settingsBytes) / (1024 * 1024);
    fs::remove_all(folder);
}
BENCHMARK(BM_ImportLittleSnitch100kDomains)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
