// The main activity table's model over fixture databases: the first load of 100,000 and 300,000
// connections (database read, marks, rows, filters, tree model), a batch of 100 new connections
// merged into 300,000 with the tree model's row changes, a filter change on 300,000, and the
// memory each cached connection costs.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

#include "activity_world.h"
#include "temp_dir.h"
#include "test_environment.h"
#include "viewmodels/activity_tree_model.h"

namespace brenvik {
namespace {

using testing::ActivityWorld;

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
    cg::AppConfig::shared().setMaxInMemoryFlowsPerProcess(1'000'000);
    world->installFixtureRules();
    world->model = std::make_unique<viewmodels::FlowListViewModel>(world->modelDependencies());
    if (loaded) world->openDatabase();
    return world;
}

std::size_t heapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

void BM_FirstLoad(benchmark::State& state) {
    auto world = makeWorld(state.range(0), false);
    world->database->openDatabase(cg::DatabaseService::DatabaseMode::mainApp);
    for (auto _ : state) {
        state.PauseTiming();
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
    QObject::connect(&tree, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) { rowsInserted += last - first + 1; });
    double at = world->fixture.now + 1;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        state.PauseTiming();
        world->recorder().recordNewFlows(100, at, seed++);
        world->wall->set(at + 0.5);
        at += 1;
        state.ResumeTiming();
        world->announceNewFlows();
        world->settle();
    }
    state.counters["rows_inserted_per_batch"] = static_cast<double>(rowsInserted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MergeBatchOf100Into300k)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_FilterChangeOn300k(benchmark::State& state) {
    auto world = makeWorld(300'000, true);
    viewmodels::ActivityTreeModel tree(world->model.get());
    bool on = false;
    for (auto _ : state) {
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
        world->settle();
        world->model = std::make_unique<viewmodels::FlowListViewModel>(world->modelDependencies());
        const std::size_t before = heapInUse();
        viewmodels::ActivityTreeModel tree(world->model.get());
        world->model->fetchProcesses();
        world->settle();
        const std::size_t after = heapInUse();
        state.counters["bytes_per_flow"] = static_cast<double>(after - before) / 300'000.0;
        benchmark::DoNotOptimize(tree.rowCount());
    }
}
BENCHMARK(BM_MemoryPerCachedFlow)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brenvik
