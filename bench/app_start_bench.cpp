// The real `brenvik` under Xvfb over a fixture database of 100,000 flows (the filter host
// stand-in is running, so the app goes straight to its main window):
// - cold start: time from the process start to its main window on screen, and the resident
//   memory once it is there. Targets: under 400 ms, under 120 MB;
// - idle: the share of one core it uses, and how often its threads wake, with nothing
//   happening, with the main window shown (second argument 1) and with no window (0: started
//   for an automation client, as it lives in the tray). Target: under 0.5 % of a core either
//   way (a few wake-ups a second for its one-second samplers);
// - exit: time from SIGTERM to the process's end, its writes done. Target: under 1 s.
// Needs root (the stand-in filter host's bus name).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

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

// User and system CPU time of all its threads, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stoull(field);
        if (i == 13) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Times its threads went to sleep waiting for something, summed over the threads.
long long voluntarySwitches(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return 0;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
        }
    }
    ::closedir(dir);
    return total;
}

// Starts the app and waits for its main window; -1 when it did not appear.
pid_t startToMainWindow(AppSession& session) {
    const pid_t app = spawn({BRENVIK_PROGRAM}, session.environment, session.dir.path() / "brenvik.log");
    if (eventually([&] { return hasTitle(mappedWindowTitles(session.x.display()), "Brenvik"); })) return app;
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    return -1;
}

void BM_IdleCost(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for the stand-in filter host");
        return;
    }
    AppSession session(100000);
    const bool windowShown = state.range(1) != 0;
    const pid_t app = windowShown ? startToMainWindow(session)
                                  : spawn({BRENVIK_PROGRAM, "--automation-launch"}, session.environment,
                                          session.dir.path() / "brenvik.log");
    if (app <= 0) {
        state.SkipWithError("the main window did not appear");
        return;
    }
    // Past the start-up's delayed steps (the bandwidth monitor starts after 5 s).
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const auto window = std::chrono::seconds(static_cast<long>(state.range(0)));
    double cpu = 0;
    long long wakeups = 0;
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds(app);
        const long long switchesBefore = voluntarySwitches(app);
        std::this_thread::sleep_for(window);
        cpu = cpuSeconds(app) - cpuBefore;
        wakeups = voluntarySwitches(app) - switchesBefore;
        state.SetIterationTime(static_cast<double>(window.count()));
    }
    ::kill(app, SIGTERM);
    ::waitpid(app, nullptr, 0);
    const double seconds = static_cast<double>(window.count());
    state.counters["cpu_percent"] = 100.0 * cpu / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / seconds;
}
BENCHMARK(BM_IdleCost)->Args({20, 1})->Args({20, 0})->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_ExitOnSigterm(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for the stand-in filter host");
        return;
    }
    AppSession session(100000);
    for (auto _ : state) {
        const pid_t app = startToMainWindow(session);
        if (app <= 0) {
            state.SkipWithError("the main window did not appear");
            break;
        }
        // Settled, as a person's running app is when the session ends.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(app, SIGTERM);
        int status = -1;
        ::waitpid(app, &status, 0);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the app did not exit cleanly");
            break;
        }
    }
}
BENCHMARK(BM_ExitOnSigterm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
