// The main activity table's model over fixture databases: the first load of 100,000 and 300,000
// connections (database read, marks, rows, filters, tree model), a batch of 100 new connections
// merged into 300,000 with the tree model's row changes, a filter change on 300,000, the memory
// each cached connection costs, and a table read asked for while programs are classified.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "activity_world.h"
#include "temp_dir.h"
#include "test_environment.h"
#include "viewmodels/activity_tree_model.h"

namespace brenvik {
namespace {

using testing::ActivityWorld;

// Each benchmark gets here through makeWorld, but the static's initializer runs only on the first
// call, so the process is set up once. The directory is held by a plain pointer and not deleted
// here, so it outlives every world built on it.
void prepareProcess() {
    static cg::testing::TempDir* root = [] {
        auto* dir = new cg::testing::TempDir();
        cg::testing::prepareTestEnvironment(*dir);
        testing::prepareAppTestProcess();
        return dir;
    }();
    (void)root;
}

// Every connection of the file stays in memory.
std::unique_ptr<ActivityWorld> makeWorld(std::int64_t flows, bool loaded) {
    prepareProcess();
    auto world = std::make_unique<ActivityWorld>(cg::fixture::ActivityFixtureOptions{.flowCount = flows, .trafficHistoryMinutes = 0}, false);
    // The limit is per program, so even if one program owned all 300,000 flows of the largest
    // fixture it would stay below it. It is set before the model is built.
    cg::AppConfig::shared().setMaxInMemoryFlowsPerProcess(1'000'000);
    world->installFixtureRules();
    world->model = std::make_unique<viewmodels::FlowListViewModel>(world->modelDependencies());
    // With loaded false the caller opens the database itself, which lets it keep that step apart
    // from what it measures.
    if (loaded) world->openDatabase();
    return world;
}

// Counts the bytes in allocated chunks rather than resident memory, so freed memory that the
// allocator still keeps does not add to the figure.
std::size_t heapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

void BM_FirstLoad(benchmark::State& state) {
    auto world = makeWorld(state.range(0), false);
    world->database->openDatabase(cg::DatabaseService::DatabaseMode::mainApp);
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh model has none of the previous iteration's rows. The tree model holds a raw
        // pointer to it, and as a local of the loop body it is gone before the next iteration
        // replaces the model.
        world->model = std::make_unique<viewmodels::FlowListViewModel>(world->modelDependencies());
        viewmodels::ActivityTreeModel tree(world->model.get());
        state.ResumeTiming();
        world->model->fetchProcesses();
        world->settle();
        benchmark::DoNotOptimize(tree.rowCount());
    }
    state.counters["flows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FirstLoad)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MergeBatchOf100Into300k(benchmark::State& state) {
    auto world = makeWorld(300'000, true);
    viewmodels::ActivityTreeModel tree(world->model.get());
    std::int64_t rowsInserted = 0;
    // Both ends of the range are inclusive: rows 5 to 7 give 7 - 5 + 1 = 3. Insertions under any
    // parent are added up.
    QObject::connect(&tree, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) { rowsInserted += last - first + 1; });
    double at = world->fixture.now + 1;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        state.PauseTiming();
        world->recorder().recordNewFlows(100, at, seed++);
        // The clock stays half a unit past the batch: with a fixture time of 1000, the first batch
        // is at 1001 and the clock at 1001.5, the next at 1002 and 1002.5.
        world->wall->set(at + 0.5);
        at += 1;
        state.ResumeTiming();
        world->announceNewFlows();
        world->settle();
    }
    state.counters["rows_inserted_per_batch"] = static_cast<double>(rowsInserted) / static_cast<double>(state.iterations());
}
// Batches stay in the database, so by the thirtieth 2,900 flows have been added to the original
// 300,000.
BENCHMARK(BM_MergeBatchOf100Into300k)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_FilterChangeOn300k(benchmark::State& state) {
    auto world = makeWorld(300'000, true);
    viewmodels::ActivityTreeModel tree(world->model.get());
    bool on = false;
    for (auto _ : state) {
        // The text alternates, so 20 iterations make 10 searches and 10 clearings, and the
        // reported time is the mean of both.
        on = !on;
        world->model->setSearchText(on ? "debian" : "");
        benchmark::DoNotOptimize(tree.rowCount());
    }
}
BENCHMARK(BM_FilterChangeOn300k)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MemoryPerCachedFlow(benchmark::State& state) {
    for (auto _ : state) {
        auto world = makeWorld(300'000, false);
        world->database->openDatabase(cg::DatabaseService::DatabaseMode::mainApp);
        // Work left over from opening the database is finished before the baseline is taken, and
        // the still unfetched model is part of that baseline.
        world->settle();
        world->model = std::make_unique<viewmodels::FlowListViewModel>(world->modelDependencies());
        const std::size_t before = heapInUse();
        viewmodels::ActivityTreeModel tree(world->model.get());
        world->model->fetchProcesses();
        world->settle();
        const std::size_t after = heapInUse();
        // Growth of 150,000,000 bytes would give 500 per flow. This counter is the result to read,
        // since the benchmark's time also includes building the fixture.
        state.counters["bytes_per_flow"] = static_cast<double>(after - before) / 300'000.0;
        benchmark::DoNotOptimize(tree.rowCount());
    }
}
BENCHMARK(BM_MemoryPerCachedFlow)->Unit(benchmark::kMillisecond)->Iterations(1);

// A table read asked for while the programs of the rows are classified (Block All with the
// system-program exemption; 50 new programs at real files under /usr/bin, whose package check
// takes 2 ms each): the time until the read's rows are in the table.
void BM_TableReadWhileClassifyingPrograms(benchmark::State& state) {
    // At 2 ms a check, one round holds 100 ms of checks if they run one after another, which is
    // what a read stuck behind them would show.
    constexpr std::size_t kProgramsPerRound = 50;
    auto world = makeWorld(2'000, true);
    world->packages->signatureCheckTime = std::chrono::milliseconds(2);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
        // is_regular_file() follows links, so the second test is needed to keep links out.
        if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes the rounds use the same files on each run over
    // an unchanged directory.
    std::sort(files.begin(), files.end());
    std::size_t next = 0;
    double at = world->fixture.now + 1;
    const auto setMode = [&](cg::ConnectionHandlingMode mode) {
        world->policy.applyImportedPolicy(mode, true, true);
        world->local->post(cg::notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
        world->main.runAll();
    };
    for (auto _ : state) {
        state.PauseTiming();
        // The index carries on across rounds, so 8 rounds need 400 files. With 399, the last round
        // starts at 350 and stops here.
        if (next + kProgramsPerRound > files.size()) {
            state.SkipWithError("not enough files under /usr/bin for a round of unclassified programs");
            break;
        }
        // Programs never seen, so each needs its package check.
        for (std::size_t i = 0; i < kProgramsPerRound; ++i, ++next) {
            auto& programs = world->fixture.programs;
            programs.push_back({"bench-" + std::to_string(next), files[next], std::nullopt, true});
            // The flow refers to its program by index, so the program has to be appended first.
            world->recorder().record(programs.size() - 1, "mirror.example.org", "198.51.100.7", "DE", at);
        }
        world->wall->set(at + 0.5);
        at += 1;
        world->announceNewFlows();
        world->settle();
        state.ResumeTiming();

        setMode(cg::ConnectionHandlingMode::blockAll);
        world->model->refetchProcesses();
        // Only the read queue and then the main queue are run in the timed part; settle() waits
        // until the timer is paused.
        world->reads->runAll();
        world->main.runAll();

        state.PauseTiming();
        world->settle();
        // Going back to allowAll makes the next round's blockAll a real change of mode again.
        setMode(cg::ConnectionHandlingMode::allowAll);
        world->settle();
        state.ResumeTiming();
    }
    state.counters["programs_classified_per_round"] = static_cast<double>(kProgramsPerRound);
}
BENCHMARK(BM_TableReadWhileClassifyingPrograms)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace brenvik
