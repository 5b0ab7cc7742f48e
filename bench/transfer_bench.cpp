// Configuration import: planning a merge and decoding a document grow linearly with the rules;
// rule files (.lsrules, plain text, CSV) imported into the lists, with their peak memory; lists
// of several hundred thousand rules: one add, a small import into one, and memory once one goes.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "denied_domains_file.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/encryption_service.h"
#include "platform/dispatch.h"
#include "platform/memory.h"
#include "transfer/configuration_transfer_service.h"
#include "transfer/rule_file_import.h"

namespace {

using namespace cg;

AllowRule rule(std::size_t n) {
    AllowRule r;
    r.domain = "host" + std::to_string(n) + ".example.com";
    if (n % 3 == 0) r.setAppScope(RuleAppScope("/usr/bin/app" + std::to_string(n % 50), std::nullopt));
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

// A memory figure of /proc/self/status ("VmHWM:", "VmRSS:"), in bytes.
std::size_t statusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return static_cast<std::size_t>(std::stoull(line.substr(field.size()))) * 1024;
    }
    return 0;
}

// The process's peak resident memory since the last reset, in bytes.
std::size_t peakResidentBytes() { return statusBytes("VmHWM:"); }

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's resident memory now, in bytes.
std::size_t residentBytes() { return statusBytes("VmRSS:"); }

// Runs one import, as a fresh process would meet it, and reports its peak over the file's size
// and what stays resident once it has returned or thrown.
template <typename Import>
void measureImport(benchmark::State& state, const fs::path& file, Import&& import) {
    const double fileBytes = static_cast<double>(fs::file_size(file));
    double peakRatio = 0;
    double keptMB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        const std::size_t before = residentBytes();
        resetPeakResident();
        state.ResumeTiming();
        import();
        state.PauseTiming();
        const std::size_t peak = peakResidentBytes();
        const std::size_t after = residentBytes();
        peakRatio = std::max(peakRatio, static_cast<double>(peak > before ? peak - before : 0) / fileBytes);
        keptMB = std::max(keptMB, static_cast<double>(after > before ? after - before : 0) / (1024 * 1024));
        state.ResumeTiming();
    }
    state.counters["file_MB"] = fileBytes / (1024 * 1024);
    state.counters["peak_over_file"] = peakRatio;
    state.counters["kept_MB"] = keptMB;
}

// Fresh rule services over an empty settings file, as a user's first import meets them.
struct ImportTarget {
    explicit ImportTarget(const fs::path& settingsPath)
        : center(NotificationCenter::create()),
          encryption(std::string("0123456789abcdef0123456789ABCDEF"), [settingsPath] { return settingsPath; }),
          settings(encryption, center, nullptr),
          blockRules(settings, center, nullptr),
          allowRules(settings, center, nullptr),
          service(settings, blockRules, allowRules, center, [](const std::string&) { return std::optional<std::string>(); }) {}

    std::shared_ptr<NotificationCenter> center;
    EncryptionService encryption;
    AppSettingService settings;
    BlockRuleService blockRules;
    AllowRuleService allowRules;
    ImportService service;
};

// Runs one import that succeeds into fresh lists and reports, over the file's size, the peak
// above what the process held before; then what stays while the lists hold the rules (the
// stored result) and what stays once they are gone (should be nothing).
template <typename Import>
void measureSuccessfulImport(benchmark::State& state, const fs::path& file, Import&& import) {
    const fs::path settingsPath = file.parent_path() / "appsettings";
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
    const double fileBytes = static_cast<double>(fs::file_size(file));
    double peakRatio = 0, storedMB = 0, keptMB = 0, settingsMB = 0;
    const auto megabytes = [](std::size_t more, std::size_t than) {
        return static_cast<double>(more > than ? more - than : 0) / (1024 * 1024);
    };
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(settingsPath);
        // Each run starts from the memory a fresh process would have, not from what the last
        // one left in the allocator.
        ::malloc_trim(0);
        const std::size_t before = residentBytes();
        auto target = std::make_unique<ImportTarget>(settingsPath);
        resetPeakResident();
        state.ResumeTiming();
        import(*target);
        state.PauseTiming();
        const std::size_t peak = peakResidentBytes();
        ::malloc_trim(0);
        const std::size_t stored = residentBytes();
        target.reset();
        ::malloc_trim(0);
        const std::size_t after = residentBytes();
        peakRatio = std::max(peakRatio, megabytes(peak, before) * 1024 * 1024 / fileBytes);
        storedMB = std::max(storedMB, megabytes(stored, before));
        // The last run's: the first also pays for what a process sets up once (the name tables).
        keptMB = megabytes(after, before);
        settingsMB = static_cast<double>(fs::file_size(settingsPath)) / (1024 * 1024);
        state.ResumeTiming();
    }
    state.counters["file_MB"] = fileBytes / (1024 * 1024);
    state.counters["peak_over_file"] = peakRatio;
    state.counters["stored_over_file"] = storedMB * 1024 * 1024 / fileBytes;
    // What the import needs beyond what it leaves stored: its own cost.
    state.counters["transient_over_file"] = std::max(0.0, peakRatio - storedMB * 1024 * 1024 / fileBytes);
    state.counters["stored_MB"] = storedMB;
    state.counters["kept_MB"] = keptMB;
    state.counters["settings_file_MB"] = settingsMB;
}

// A 100,000-domain import from file to saved settings: parse, rules, duplicate checks and the
// encrypted settings file, each run into empty lists.
void BM_ImportLittleSnitch100kDomains(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    char folderTemplate[] = "/tmp/brenvik-import-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folderTemplate);
    const fs::path rulesFile = folder / "list.lsrules";
    std::ofstream(rulesFile) << deniedDomainsFile(n);
    measureSuccessfulImport(state, rulesFile, [&](ImportTarget& target) {
        std::size_t reports = 0;
        const auto result = target.service.importLittleSnitchRules(rulesFile, nullptr, [&](const ImportProgress&) { ++reports; });
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(reports);
        if (target.blockRules.snapshot()->rules.size() < n) state.SkipWithError("the domains were not imported");
    });
    fs::remove_all(folder);
}
BENCHMARK(BM_ImportLittleSnitch100kDomains)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A rules file whose rules would make a settings file larger than a reader accepts, so the save
// refuses it. Everything built on the way (the rules, the merge with the lists) is the import's
// cost; nothing may stay.
void measureRefusedForSettingsSize(benchmark::State& state, const std::string& name, const std::string& text) {
    char folderTemplate[] = "/tmp/brenvik-import-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folderTemplate);
    const fs::path rulesFile = folder / name;
    std::ofstream(rulesFile) << text;
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
    ImportTarget target(folder / "appsettings");
    measureImport(state, rulesFile, [&] {
        try {
            target.service.importLittleSnitchRules(rulesFile, nullptr);
            state.SkipWithError("the file was not refused");
        } catch (const ImportError& error) {
            if (error.kind() != ImportError::Kind::saveFailed) state.SkipWithError(error.what());
        }
    });
    if (!target.blockRules.snapshot()->rules.empty()) state.SkipWithError("refused rules were kept");
    fs::remove_all(folder);
}

// A list of a million domains: two million rules.
void BM_ImportLittleSnitchRefusedForSettingsSize(benchmark::State& state) {
    measureRefusedForSettingsSize(state, "list.lsrules", deniedDomainsFile(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ImportLittleSnitchRefusedForSettingsSize)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same million names in the "remote-domains" of one deny rule: a rule is built as a value of
// its own, and its lists must not be, or the refusal costs many times what the list above costs.
void BM_ImportLittleSnitchOneRuleRefusedForSettingsSize(benchmark::State& state) {
    measureRefusedForSettingsSize(state, "one-rule.lsrules", deniedDomainsRuleFile(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ImportLittleSnitchOneRuleRefusedForSettingsSize)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// MARK: Large lists

// Rule services over a settings file that already holds a Block List of 2 x domains rules, as
// an earlier import left it.
struct LargeList {
    LargeList(const fs::path& folder, std::size_t domains) : target(folder / "appsettings") {
        const fs::path file = folder / "large.lsrules";
        std::ofstream(file) << deniedDomainsFile(domains);
        target.service.importLittleSnitchRules(file, nullptr);
        fs::remove(file);
        ::malloc_trim(0);
    }
    ImportTarget target;
};

fs::path benchFolder() {
    char folderTemplate[] = "/tmp/brenvik-import-bench-XXXXXX";
    return ::mkdtemp(folderTemplate);
}

// One change to a Block List of n rules, timed alone: change(list, i) makes the i-th and says
// whether the list took it.
template <typename Change>
void changeLargeList(benchmark::State& state, const Change& change) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const fs::path folder = benchFolder();
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
    LargeList list(folder, n / 2);
    std::size_t made = 0;
    for (auto _ : state) {
        if (!change(state, list.target, made++)) state.SkipWithError("the list did not take the change");
    }
    state.counters["rules"] = static_cast<double>(list.target.blockRules.snapshot()->rules.size());
    state.counters["settings_file_MB"] = static_cast<double>(fs::file_size(folder / "appsettings")) / (1024 * 1024);
    fs::remove_all(folder);
}

// One rule added to a Block List of n rules, as the add sheet, the activity table and the tools
// add one: duplicates found, the settings file written whole (encrypted), the indexes built.
void BM_AddOneBlockRuleToLargeList(benchmark::State& state) {
    changeLargeList(state, [](benchmark::State&, ImportTarget& target, std::size_t i) {
        return target.blockRules.addRule(BlockRule("added" + std::to_string(i) + ".example"));
    });
}
BENCHMARK(BM_AddOneBlockRuleToLargeList)->Arg(350'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// One rule removed from a Block List of n rules, as the list's Remove and the tools remove one.
void BM_RemoveOneBlockRuleFromLargeList(benchmark::State& state) {
    changeLargeList(state, [](benchmark::State& timing, ImportTarget& target, std::size_t i) {
        timing.PauseTiming();
        const UUID id = target.blockRules.snapshot()->rules[i * 997].id;
        timing.ResumeTiming();
        return target.blockRules.deleteRules({id});
    });
}
BENCHMARK(BM_RemoveOneBlockRuleFromLargeList)->Arg(350'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// One rule added to the Allow List beside a Block List of n rules: the settings file, which holds
// both lists, is read (decrypted, parsed) and written whole.
void BM_AddOneAllowRuleBesideLargeList(benchmark::State& state) {
    changeLargeList(state, [](benchmark::State&, ImportTarget& target, std::size_t i) {
        return target.allowRules.addRule(AllowRule("allowed" + std::to_string(i) + ".example"));
    });
}
BENCHMARK(BM_AddOneAllowRuleBesideLargeList)->Arg(350'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A rules file of 1.5 MB (70,000 new names) imported into a Block List of n rules: the peak above
// what the process held with the list, over the file's size, and what stays beyond the new rules.
void BM_ImportSmallFileIntoLargeList(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const fs::path folder = benchFolder();
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
    LargeList list(folder, n / 2);
    const fs::path file = folder / "small.lsrules";
    std::ofstream(file) << deniedDomainsFile(70'000, 7);
    const double fileBytes = static_cast<double>(fs::file_size(file));
    double peakMB = 0, keptMB = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        const std::size_t before = residentBytes();
        resetPeakResident();
        list.target.service.importLittleSnitchRules(file, nullptr);
        const std::size_t peak = peakResidentBytes();
        const std::size_t after = residentBytes();
        peakMB = static_cast<double>(peak > before ? peak - before : 0) / (1024 * 1024);
        keptMB = static_cast<double>(after > before ? after - before : 0) / (1024 * 1024);
    }
    state.counters["file_MB"] = fileBytes / (1024 * 1024);
    state.counters["list_rules"] = static_cast<double>(n);
    state.counters["peak_added_MB"] = peakMB;
    state.counters["peak_over_file"] = peakMB * 1024 * 1024 / fileBytes;
    state.counters["kept_MB"] = keptMB;
    fs::remove_all(folder);
}
BENCHMARK(BM_ImportSmallFileIntoLargeList)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A Block List of n rules replaced by two, as a configuration import in replace mode and the
// filter host's reload of the file leave it: what the process holds with the list, and after.
void BM_MemoryAfterLargeListReplaced(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const fs::path folder = benchFolder();
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
    double withListMB = 0, afterMB = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        const std::size_t before = residentBytes();
        {
            LargeList list(folder, n / 2);
            withListMB = static_cast<double>(residentBytes() - std::min(before, residentBytes())) / (1024 * 1024);
            list.target.blockRules.replaceRules({BlockRule("one.example"), BlockRule("two.example")}, true);
            const std::size_t after = residentBytes();
            afterMB = static_cast<double>(after > before ? after - before : 0) / (1024 * 1024);
        }
        fs::remove(folder / "appsettings");
    }
    state.counters["rules"] = static_cast<double>(n);
    state.counters["with_list_MB"] = withListMB;
    state.counters["after_replace_MB"] = afterMB;
    fs::remove_all(folder);
}
BENCHMARK(BM_MemoryAfterLargeListReplaced)->Arg(320'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Imports refused for what the file is: nothing the parser built may stay behind, and no file
// may cost more than a few times its size on the way to being refused. Each is measured as
// the rules list of a fresh user: the imported rules themselves would stay (and are not counted
// here, since nothing is imported).
void BM_ImportRefusedRulesFile(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    char folderTemplate[] = "/tmp/brenvik-import-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folderTemplate);
    const fs::path rulesFile = folder / "nested.lsrules";
    // A rules file that opens a list without end, as an attack would send it.
    std::ofstream(rulesFile) << "{\"rules\": " << std::string(size, '[');
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
    auto center = NotificationCenter::create();
    EncryptionService encryption(std::string("0123456789abcdef0123456789ABCDEF"), [&] { return folder / "appsettings"; });
    AppSettingService settings(encryption, center, nullptr);
    BlockRuleService blockRules(settings, center, nullptr);
    AllowRuleService allowRules(settings, center, nullptr);
    ImportService service(settings, blockRules, allowRules, center, [](const std::string&) { return std::optional<std::string>(); });
    measureImport(state, rulesFile, [&] {
        try {
            service.importLittleSnitchRules(rulesFile, nullptr);
            state.SkipWithError("the file was not refused");
        } catch (const LittleSnitchRulesImporter::ParseError&) {
        }
    });
    fs::remove_all(folder);
}
BENCHMARK(BM_ImportRefusedRulesFile)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(2);

// Plain-text and CSV lists imported into the Allow List: each name becomes a rule, so the rules
// themselves set the floor of the peak. lines: one name per line, or a CSV row of a name and
// one of a few categories (each a name too, so the duplicates are dropped).
void importAllowList(benchmark::State& state, bool csv) {
    const auto n = static_cast<std::size_t>(state.range(0));
    char folderTemplate[] = "/tmp/brenvik-import-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folderTemplate);
    const fs::path textFile = folder / (csv ? "list.csv" : "list.txt");
    {
        std::ofstream out(textFile);
        if (csv) out << "domain,category\n";
        for (std::size_t i = 0; i < n; ++i) {
            out << "host" << i << ".example.com";
            if (csv) out << ",category" << i % 8;
            out << '\n';
        }
    }
    measureSuccessfulImport(state, textFile, [&](ImportTarget& target) {
        // As the Allow List screen imports a file: parsed, then handed to the rule service.
        const platform::ReleaseFreedMemoryAfterwards releaseAfterwards;
        auto rules = ImportService::parsePlainTextAllowRules(ImportService::readUTF8Text(textFile));
        if (rules.size() < n || !target.allowRules.addRules(std::move(rules)) || target.allowRules.snapshot()->rules.size() < n) {
            state.SkipWithError("the names were not all imported");
        }
    });
    fs::remove_all(folder);
}

void BM_ImportPlainTextLines(benchmark::State& state) { importAllowList(state, false); }
BENCHMARK(BM_ImportPlainTextLines)->Arg(500'000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ImportCSVRows(benchmark::State& state) { importAllowList(state, true); }
BENCHMARK(BM_ImportCSVRows)->Arg(500'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
