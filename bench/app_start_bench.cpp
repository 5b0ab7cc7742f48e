// Cold start of the real `brenvik` under Xvfb over a fixture database of 100,000 flows: time
// from the process start to its main window on screen (the filter host stand-in is running, so
// the app goes straight to its main window), and the resident memory once it is there.
// Targets: under 400 ms, under 120 MB. Needs root (the stand-in filter host's bus name).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app_process.h"

namespace {

using namespace brenvik::testing;

double residentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void BM_ColdStartToMainWindow(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for the stand-in filter host");
        return;
    }
    AppSession session(100000);
    double rss = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const pid_t app = spawn({BRENVIK_PROGRAM}, session.environment, session.dir.path() / "brenvik.log");
        const bool shown = eventually([&] { return hasTitle(mappedWindowTitles(session.x.display()), "Brenvik"); });
        const auto elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        rss = residentMegabytes(app);
        ::kill(app, SIGTERM);
        ::waitpid(app, nullptr, 0);
        if (!shown) {
            state.SkipWithError("the main window did not appear");
            break;
        }
    }
    state.counters["rss_MB"] = rss;
}
BENCHMARK(BM_ColdStartToMainWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
