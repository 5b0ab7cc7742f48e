// The main window's activity table over a fixture of 300,000 connections, drawn offscreen, each
// process holding at most 10,000 of them. Targets: scrolling one page (scroll and paint) and
// expanding the process with 10,000 connections (layout and paint) each under 16 ms; 100 new
// connections arriving while the table is scrolled leave the same row at the top
// (counter viewport_kept = 1).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>

#include <memory>

#include "activity_world.h"
#include "temp_dir.h"
#include "test_environment.h"
#include "views/activity/activity_panel.h"
#include "views/activity/activity_table_view.h"
#include "views/activity/main_window.h"

namespace brenvik {
namespace {

using testing::ActivityWorld;

// The platform must be set before QApplication is constructed, since it is read there.
// QApplication keeps referring to argc and argv, so both are static and live as long as it does.
QApplication& app() {
    static int argc = 1;
    static char name[] = "main_window_bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication application(argc, argv);
    return application;
}

// The static initialiser runs the setup once, however often this is called. The directory object
// is never deleted, so the test environment stays in place until the process ends.
void prepareProcess() {
    static cg::testing::TempDir* root = [] {
        auto* dir = new cg::testing::TempDir();
        cg::testing::prepareTestEnvironment(*dir);
        testing::prepareAppTestProcess();
        return dir;
    }();
    (void)root;
}

// The whole window over a filled world, built in the order its parts depend on each other:
// application and environment first, then the data, the view models and the window. The callbacks
// given to the window capture this, so a Bench must stay where it was made.
struct Bench {
    Bench() {
        app();
        prepareProcess();
        world = std::make_unique<ActivityWorld>(cg::fixture::ActivityFixtureOptions{.flowCount = 300'000, .trafficHistoryMinutes = 0}, false);
        // Set before the model is made and the database opened, so that the connections are loaded
        // under this limit.
        cg::AppConfig::shared().setMaxInMemoryFlowsPerProcess(10'000);
        world->installFixtureRules();
        world->model = std::make_unique<viewmodels::FlowListViewModel>(world->modelDependencies());
        world->openDatabase();
        viewmodels::RuleServices services;
        services.settings = &world->settings;
        services.blockRules = &world->blockRules;
        services.allowRules = &world->allowRules;
        services.policy = &world->policy;
        services.center = world->local;
        blockList = std::make_unique<viewmodels::BlockListViewModel>(services);
        allowList = std::make_unique<viewmodels::AllowListViewModel>(services);
        views::MainWindow::Environment env;
        env.table = world->model.get();
        env.blockList = blockList.get();
        env.allowList = allowList.get();
        env.sources.verdict = [this](const cg::Flow* f, const cg::Process* p) { return world->policy.cachedDecision(f, p); };
        env.trafficMonitor = &world->traffic;
        env.center = world->local;
        env.mode = [this] { return world->policy.mode(); };
        window = std::make_unique<views::MainWindow>(env);
        window->resize(640, 900);
        window->show();
        // Lets the show and layout events be handled before the table is used.
        QApplication::processEvents();
        view = window->panel()->tableView();
        // The process with the most connections (10,000 with this fixture).
        std::size_t most = 0;
        for (const auto& [id, p] : world->model->processesCache()) {
            // A strict comparison, so the first of several equally large processes wins.
            if (p->flows().size() > most) {
                most = p->flows().size();
                biggest = viewmodels::HierarchicalTableItem::processRowID(*p);
            }
        }
        connections = static_cast<double>(most);
    }
    // repaint() draws at once, where update() would only schedule a paint, so the drawing falls
    // inside the timed section. The events that follow pick up work that was put off.
    void paint() {
        view->viewport()->repaint();
        QApplication::processEvents();
    }

    std::unique_ptr<ActivityWorld> world;
    std::unique_ptr<viewmodels::BlockListViewModel> blockList;
    std::unique_ptr<viewmodels::AllowListViewModel> allowList;
    std::unique_ptr<views::MainWindow> window;
    views::ActivityTableView* view = nullptr;
    viewmodels::RowID biggest;
    double connections = 0;
};

// Built on the first call and shared by all benchmarks here, because filling the world is slow.
// What one of them leaves behind, such as expanded rows or added connections, is there for the
// next.
Bench& bench() {
    static Bench* b = new Bench();
    return *b;
}

void BM_ScrollOnePage(benchmark::State& state) {
    auto& b = bench();
    b.world->model->setExpanded(b.biggest, true);
    b.paint();
    auto* bar = b.view->verticalScrollBar();
    for (auto _ : state) {
        int next = bar->value() + bar->pageStep();
        // Starts again from the top when a full page no longer fits, so every step is a real move
        // however many iterations run.
        if (next > bar->maximum()) next = 0;
        bar->setValue(next);
        b.paint();
    }
    // Puts the table back at the top for the benchmarks that follow.
    bar->setValue(0);
    b.paint();
    state.counters["rows"] = b.view->treeModel()->rowCount(b.view->treeModel()->indexForRowID(b.biggest));
}
BENCHMARK(BM_ScrollOnePage)->Unit(benchmark::kMillisecond);

void BM_ExpandProcessWith10000(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        // Collapsing and drawing the collapsed table is not timed, so each measurement starts from
        // the same state and covers only the expansion.
        b.world->model->setExpanded(b.biggest, false);
        b.paint();
        state.ResumeTiming();
        b.world->model->setExpanded(b.biggest, true);
        b.paint();
    }
    state.counters["connections"] = b.connections;
}
BENCHMARK(BM_ExpandProcessWith10000)->Unit(benchmark::kMillisecond);

void BM_HundredNewWhileScrolled(benchmark::State& state) {
    auto& b = bench();
    b.world->model->setExpanded(b.biggest, true);
    b.paint();
    auto* bar = b.view->verticalScrollBar();
    // Time moves forward by a second each round, with the wall clock half a second after the new
    // connections. If the fixture ends at 1000, the first round records at 1001 and sets the clock
    // to 1001.5.
    double at = b.world->fixture.now + 1;
    std::uint64_t seed = 1;
    int kept = 1;
    for (auto _ : state) {
        state.PauseTiming();
        // In the middle of the table rows can arrive above the visible part, which is the case
        // where the view could jump.
        bar->setValue(bar->maximum() / 2);
        b.paint();
        // The row is remembered by its ID and not by its position, since new rows above it change
        // the position.
        const auto top = b.view->treeModel()->rowIDAt(b.view->indexAt(QPoint(1, 1)));
        b.world->recorder().recordNewFlows(100, at, seed++);
        b.world->wall->set(at + 0.5);
        at += 1;
        state.ResumeTiming();
        b.world->announceNewFlows();
        b.world->settle();
        b.paint();
        state.PauseTiming();
        // Once a round has lost its top row, the result stays 0, whatever the later rounds do.
        if (b.view->treeModel()->rowIDAt(b.view->indexAt(QPoint(1, 1))) != top) kept = 0;
        state.ResumeTiming();
    }
    state.counters["viewport_kept"] = kept;
}
// The count is fixed because each iteration adds 100 connections to the shared world for good, 500
// in a run.
BENCHMARK(BM_HundredNewWhileScrolled)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace brenvik

