// The Block List screen with 10,000 rules, offscreen. The rule screens have no filter field;
// what a keystroke's worth of change costs them is a change of the list (regrouping, the row
// changes, relayout and a repaint of the visible rows). Also a page of scrolling, and the search
// over the block rules that the activity table runs per keystroke. Target: under 16 ms each.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QStyleFactory>

#include <cstdlib>
#include <memory>

#include "rule_screens_fixture.h"
#include "views/rules/block_list_view.h"
#include "views/rules/rule_list_widget.h"

namespace {

// Both are closed by main before the process exits: left to the exit handlers, the
// application went after Qt's own globals, and its input devices crashed on their way out.
std::unique_ptr<QApplication>& applicationSlot() {
    static std::unique_ptr<QApplication> app;
    return app;
}

QApplication& application() {
    static int argc = 1;
    static char name[] = "rule_list_render_bench";
    static char* argv[] = {name, nullptr};
    auto& app = applicationSlot();
    if (!app) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    }
    return *app;
}

struct Screen {
    Screen() {
        application();
        brenvik::testing::prepareAppTestProcess();
        fixture = std::make_unique<brenvik::testing::RuleScreensFixture>();
        std::vector<cg::BlockRule> rules;
        rules.reserve(10'000);
        for (int i = 0; i < 6'000; ++i) rules.emplace_back("host-" + std::to_string(i) + ".tracker-network.example");
        for (int app = 0; app < 200; ++app) {
            const std::string path = "/usr/bin/program-" + std::to_string(app);
            rules.emplace_back(std::nullopt, path);
            for (int d = 0; d < 19; ++d) {
                rules.emplace_back("api-" + std::to_string(d) + ".service-" + std::to_string(app) + ".example", std::nullopt,
                                   std::nullopt, cg::RuleAppScope(path, std::nullopt));
            }
        }
        fixture->rules.blockRules->addRules(rules);
        fixture->blockList->setBlockListEnabled(true);
        view = std::make_unique<brenvik::views::BlockListView>(fixture->context);
        view->resize(520, 760);
        view->show();
        QApplication::processEvents();
    }
    void repaint() {
        view->list()->viewport()->repaint();
        QApplication::processEvents();
    }

    std::unique_ptr<brenvik::testing::RuleScreensFixture> fixture;
    std::unique_ptr<brenvik::views::BlockListView> view;
};

std::unique_ptr<Screen>& screenSlot() {
    static std::unique_ptr<Screen> s;
    return s;
}

Screen& screen() {
    auto& s = screenSlot();
    if (!s) s = std::make_unique<Screen>();
    return *s;
}

// The screen's own work for one change of the list: the rules are swapped in memory (the
// settings file write of the rule service is the core's, measured apart below).
void BM_RuleChangeOn10000Rules(benchmark::State& state) {
    auto& s = screen();
    auto& service = *s.fixture->rules.blockRules;
    const auto base = service.blockRules();
    int n = 0;
    for (auto _ : state) {
        auto changed = base;
        changed.insert(changed.begin(), cg::BlockRule("typed-" + std::to_string(n++) + ".example"));
        service.replaceRules(std::move(changed), true);
        s.fixture->blockList->reload();
        s.repaint();
        service.replaceRules(base, true);
        s.fixture->blockList->reload();
        s.repaint();
    }
    state.counters["rules"] = static_cast<double>(base.size());
    state.SetLabel("one rule in and out again per iteration");
}

// The same change through the rule service, which saves the encrypted settings file each time.
void BM_RuleChangeSavedOn10000Rules(benchmark::State& state) {
    auto& s = screen();
    int n = 0;
    for (auto _ : state) {
        const cg::BlockRule rule("saved-" + std::to_string(n++) + ".example");
        s.fixture->blockList->addRules({rule});
        s.repaint();
        s.fixture->blockList->deleteRules({rule.id});
        s.repaint();
    }
}

void BM_ScrollAPageOf10000Rules(benchmark::State& state) {
    auto& s = screen();
    auto* bar = s.view->list()->verticalScrollBar();
    for (auto _ : state) {
        bar->setValue((bar->value() + bar->pageStep()) % std::max(1, bar->maximum()));
        s.repaint();
    }
}

void BM_SearchKeystrokeOver10000Rules(benchmark::State& state) {
    auto& s = screen();
    const std::string typed = "service-12";
    std::size_t length = 1;
    for (auto _ : state) {
        const std::string text = typed.substr(0, length);
        length = length % typed.size() + 1;
        std::size_t matches = 0;
        for (const auto& rule : s.fixture->blockList->blockRules()) matches += rule.matchesSearch(text) ? 1 : 0;
        benchmark::DoNotOptimize(matches);
    }
}

BENCHMARK(BM_RuleChangeOn10000Rules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleChangeSavedOn10000Rules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollAPageOf10000Rules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKeystrokeOver10000Rules)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    screenSlot().reset();
    applicationSlot().reset();
    return 0;
}
