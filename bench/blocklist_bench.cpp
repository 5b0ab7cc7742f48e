// Blocklist compile and lookup. Peak memory is counted by this binary's allocator hooks, so the
// figures are heap bytes of the measured work alone.

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "blocklist/blocklist_compiler.h"
#include "blocklist/blocklist_table.h"

namespace {

std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};

void noteAlloc(void* p) {
    if (!p) return;
    auto now = gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) + static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}

void noteFree(void* p) {
    if (p) gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

void* allocate(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    noteAlloc(p);
    return p;
}

void release(void* p) {
    noteFree(p);
    std::free(p);
}

// Resets the peak to the current level and returns that level.
std::int64_t startMeasuring() {
    auto live = gLive.load();
    gPeak.store(live);
    return live;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n ? n : 1);
    noteAlloc(p);
    return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

constexpr int kEntries = 1'000'000;

// Five labels, distinct per index.
std::string listedHost(int i) {
    return "cdn" + std::to_string(i) + ".edge" + std::to_string(i % 977) + ".ads" + std::to_string(i % 53) + ".tracker" +
           std::to_string(i % 7919) + ".com";
}

std::string missingHost(int i) {
    return "img" + std::to_string(i) + ".static" + std::to_string(i % 977) + ".www" + std::to_string(i % 53) + ".site" +
           std::to_string(i % 7919) + ".org";
}

const std::string& listText() {
    static const std::string text = [] {
        std::string t;
        t.reserve(static_cast<std::size_t>(kEntries) * 40);
        t += "# Title: Benchmark list\n";
        for (int i = 0; i < kEntries; ++i) {
            if (i % 2) t += "0.0.0.0 ";
            t += listedHost(i);
            t += '\n';
        }
        return t;
    }();
    return text;
}

cg::BlocklistCompiler::Output benchOutput() {
    return {"bench", "Benchmark", "2026.11.30", true, 1795996800, {"https://lists.example/bench.txt"}, std::nullopt};
}

const std::filesystem::path& benchFolder() {
    // Leaked so the clean-up at exit never sees a destroyed path.
    static const auto* folder = [] {
        auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("brenvik-blocklist-bench-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*p);
        return p;
    }();
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*folder, ec);
        });
        return true;
    }();
    (void)cleanup;
    return *folder;
}

void BM_Compile1MDomains(benchmark::State& state) {
    const std::string& text = listText();
    const auto path = benchFolder() / "compiled.bkbl";
    std::int64_t peak = 0;
    for (auto _ : state) {
        const auto base = startMeasuring();
        cg::BlocklistCompiler compiler(4'000'000);
        constexpr std::size_t chunk = 1 << 20;
        for (std::size_t i = 0; i < text.size(); i += chunk) compiler.consume(std::string_view(text).substr(i, chunk));
        auto result = compiler.write(path, benchOutput());
        benchmark::DoNotOptimize(result);
        peak = std::max(peak, gPeak.load() - base);
    }
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["input_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_Compile1MDomains)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using StringSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

struct Fixture {
    std::shared_ptr<const cg::BlocklistTable> table;
    std::int64_t tableBytes = 0;
    StringSet set;
    std::int64_t setBytes = 0;
    std::vector<std::string> hits, misses;
};

Fixture& fixture() {
    static Fixture* f = [] {
        auto* fx = new Fixture;
        const auto path = benchFolder() / "lookup.bkbl";
        cg::BlocklistCompiler compiler(4'000'000);
        compiler.consume(listText());
        compiler.write(path, benchOutput());
        fx->table = cg::BlocklistTable::open(path);
        // The mapped file and the directory made at opening.
        fx->tableBytes = static_cast<std::int64_t>(std::filesystem::file_size(path) + fx->table->directoryBytes());

        const auto base = startMeasuring();
        fx->set.reserve(kEntries);
        for (int i = 0; i < kEntries; ++i) fx->set.insert(listedHost(i));
        fx->setBytes = gLive.load() - base;

        // Queries in a scattered order so neither structure gets a warm streak.
        for (int k = 0; k < 100'000; ++k) {
            int i = static_cast<int>((static_cast<std::int64_t>(k) * 7'919 + 13) % kEntries);
            fx->hits.push_back(listedHost(i));
            fx->misses.push_back(missingHost(i));
        }
        return fx;
    }();
    return *f;
}

const StringSet& set() { return fixture().set; }

// The same rule as the table: the whole name, then parents longest first, never a lone label.
bool setMatch(const StringSet& s, std::string_view host) {
    if (s.find(host) != s.end()) return true;
    const std::size_t lastDot = host.rfind('.');
    for (std::size_t dot = host.find('.'); dot != std::string_view::npos && dot < lastDot; dot = host.find('.', dot + 1)) {
        if (s.find(host.substr(dot + 1)) != s.end()) return true;
    }
    return false;
}

void report(benchmark::State& state) {
    state.counters["table_MiB"] = static_cast<double>(fixture().tableBytes) / (1 << 20);
    state.counters["set_MiB"] = static_cast<double>(fixture().setBytes) / (1 << 20);
}

void BM_TableLookupHit(benchmark::State& state) {
    const auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.table->match(f.hits[i]));
        if (++i == f.hits.size()) i = 0;
    }
    report(state);
}
BENCHMARK(BM_TableLookupHit);

void BM_SetLookupHit(benchmark::State& state) {
    const auto& f = fixture();
    const auto& s = set();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setMatch(s, f.hits[i]));
        if (++i == f.hits.size()) i = 0;
    }
    report(state);
}
BENCHMARK(BM_SetLookupHit);

void BM_TableLookupMiss(benchmark::State& state) {
    const auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.table->match(f.misses[i]));
        if (++i == f.misses.size()) i = 0;
    }
    report(state);
}
BENCHMARK(BM_TableLookupMiss);

void BM_SetLookupMiss(benchmark::State& state) {
    const auto& f = fixture();
    const auto& s = set();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setMatch(s, f.misses[i]));
        if (++i == f.misses.size()) i = 0;
    }
    report(state);
}
BENCHMARK(BM_SetLookupMiss);

}  // namespace
