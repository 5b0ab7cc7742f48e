// Tool calls against the real `brenvik` (offscreen, private buses) over its loopback server, with
// a fixture database of 100,000 recent flows: latency percentiles of the activity listing, tree
// and countries tools (target p99 under 20 ms) and of get_status (p99 under 1 ms); the app's
// memory over a rules-file import, whose answer lists every rule added; get_status while a
// configuration of 350,000 rules is imported, and once it is in. One request per connection, one
// at a time, as brenvik-cli sends them.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_process.h"
#include "denied_domains_file.h"
#include "loopback_exchange.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::int64_t kFlows = 100000;
constexpr int kWarmUp = 5;

// Requests per tool; BRENVIK_BENCH_REQUESTS overrides it for a quick look.
int requestCount() {
    const char* value = std::getenv("BRENVIK_BENCH_REQUESTS");
    return value && std::atoi(value) > 0 ? std::atoi(value) : 300;
}

// The app with the automation service on, over the fixture database.
class RunningApp {
public:
    RunningApp() {
        pid_ = brenvik::testing::spawn({BRENVIK_PROGRAM, "--automation-launch"}, home_.environment, home_.dir.path() / "app.log");
        brenvik::testing::eventually([&] {
            const auto endpoint = json::parse(brenvik::testing::readFile(home_.endpointFile()), nullptr, false);
            if (!endpoint.is_object() || !endpoint.value("enabled", false)) return false;
            const auto url = endpoint.value("url", std::string());
            port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
            token_ = endpoint.value("token", std::string());
            return true;
        });
    }
    ~RunningApp() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return port_ != 0; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& folder() const { return home_.dir.path(); }

    // One call on a fresh connection: the whole response, or nothing when the exchange failed.
    std::optional<std::string> respond(const std::string& tool, const std::string& arguments) const {
        const std::string body = R"({"tool":")" + tool + R"(","arguments":)" + arguments + R"(,"client":"cli"})";
        const std::string request = "POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nAuthorization: Bearer " + token_ +
                                    "\r\nX-Brenvik-Client: cli\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        return loopbackExchange(port_, request);
    }

    // One call on a fresh connection; false unless the app answered 200.
    bool call(const std::string& tool, const std::string& arguments) const {
        const auto response = respond(tool, arguments);
        return response && response->rfind("HTTP/1.1 200", 0) == 0;
    }

private:
    brenvik::testing::AutomationHome home_{kFlows};
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

RunningApp& app() {
    static RunningApp running;
    return running;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void BM_ToolLatency(benchmark::State& state, const std::string& tool, const std::string& arguments) {
    if (!app().ready()) {
        state.SkipWithError("the app's automation server did not start");
        return;
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        latencies.clear();
        for (int i = 0; i < kWarmUp; ++i) app().call(tool, arguments);
        for (int i = 0, n = requestCount(); i < n; ++i) {
            const auto start = Clock::now();
            const bool ok = app().call(tool, arguments);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!ok) {
                state.SkipWithError((tool + " failed").c_str());
                return;
            }
        }
        state.SetIterationTime(percentile(latencies, 0.5) / 1000.0);
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = percentile(latencies, 1.0);
}

// get_status while another client keeps asking for the app list: the status answer must not wait
// behind the list's database read.
void BM_StatusLatencyBesideListing(benchmark::State& state) {
    if (!app().ready()) {
        state.SkipWithError("the app's automation server did not start");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> listed{0};
    std::thread lister([&] {
        while (!stop) {
            if (app().call("list_apps", "{}")) ++listed;
        }
    });
    while (listed == 0) std::this_thread::yield();
    std::vector<double> latencies;
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0, n = requestCount(); i < n && ok; ++i) {
            const auto start = Clock::now();
            ok = app().call("get_status", "{}");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        state.SetIterationTime(percentile(latencies, 0.5) / 1000.0);
    }
    stop = true;
    lister.join();
    if (!ok) {
        state.SkipWithError("get_status failed");
        return;
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    state.counters["lists"] = listed.load();
}

BENCHMARK_CAPTURE(BM_ToolLatency, list_apps, std::string("list_apps"), std::string("{}"))
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToolLatency, get_activity_tree, std::string("get_activity_tree"), std::string("{}"))
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToolLatency, list_countries, std::string("list_countries"), std::string("{}"))
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToolLatency, get_status, std::string("get_status"), std::string("{}"))
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusLatencyBesideListing)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A configuration of n Block List rules, as an export writes them (about 80 bytes a rule).
std::string largeConfiguration(std::size_t n) {
    std::string text = R"({"format":"com.corvane.brenvik.configuration","version":1,"exportedAt":"2026-03-01T09:30:00Z",)"
                       R"("blockList":{"isEnabled":true,"rules":[)";
    text.reserve(n * 90 + 256);
    char rule[160];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(rule, sizeof rule, R"(%s{"id":"%08zX-0000-4000-8000-%012zX","domain":"host-%zu.bench-import.example"})",
                      i == 0 ? "" : ",", i, i, i);
        text += rule;
    }
    text += "]}}";
    return text;
}

// Rules of the large configuration import; BRENVIK_BENCH_IMPORT_RULES overrides it for a quick look.
std::size_t importedRuleCount(std::int64_t standard) {
    const char* value = std::getenv("BRENVIK_BENCH_IMPORT_RULES");
    return static_cast<std::size_t>(value && std::atoll(value) > 0 ? std::atoll(value) : standard);
}

void awaitSettled(pid_t pid);

std::chrono::seconds afterImportWatch() {
    const char* value = std::getenv("BRENVIK_BENCH_AFTER_IMPORT_S");
    return std::chrono::seconds(value && std::atoi(value) >= 0 ? std::atoi(value) : 20);
}

// get_status asked again and again, one call at a time, while import_configuration brings in a
// configuration of 350,000 rules (about 28 MB) in replace mode: the status calls' latency and
// how many were answered during the import, the import's own wall time, and the latency in the
// seconds after its answer, while the screens take in the new list (after_max_ms; the length of
// that watch is BRENVIK_BENCH_AFTER_IMPORT_S, 20 s by default). The second row has
// the main window and the Block List open, as a user who watches the import has: their models
// answer the import on the main thread. Runs last: the rules stay, so the second row replaces
// the 350,000 rules with the same.
void BM_StatusLatencyDuringConfigurationImport(benchmark::State& state) {
    if (!app().ready()) {
        state.SkipWithError("the app's automation server did not start");
        return;
    }
    if (state.range(1) != 0) {
        if (!app().call("open_window", R"({"window":"main"})") || !app().call("open_window", R"({"window":"block_list"})")) {
            state.SkipWithError("the windows did not open");
            return;
        }
        awaitSettled(app().pid());
    }
    const auto file = app().folder() / "large.config";
    const std::size_t rules = importedRuleCount(state.range(0));
    std::ofstream(file) << largeConfiguration(rules);
    const double fileBytes = static_cast<double>(std::filesystem::file_size(file));
    std::vector<double> latencies, after;
    double importSeconds = 0;
    int failed = 0;
    bool imported = false;
    for (auto _ : state) {
        latencies.clear();
        after.clear();
        failed = 0;
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        std::thread importer([&] {
            const auto response = app().respond("import_configuration", R"({"path":")" + file.string() + R"(","mode":"replace"})");
            importSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            imported = response && response->rfind("HTTP/1.1 200", 0) == 0 && response->find(R"("ok":true)") != std::string::npos;
            done = true;
        });
        // Gives the import the moment it takes to reach the app before the first status call.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (!done) {
            const auto asked = Clock::now();
            if (!app().call("get_status", "{}")) ++failed;
            if (!done) latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        importer.join();
        state.SetIterationTime(importSeconds);
        for (const auto end = Clock::now() + afterImportWatch(); Clock::now() < end;) {
            const auto asked = Clock::now();
            if (!app().call("get_status", "{}")) ++failed;
            after.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
    }
    if (!imported) {
        state.SkipWithError("import_configuration did not succeed");
        return;
    }
    state.counters["rules"] = static_cast<double>(rules);
    state.counters["file_MB"] = fileBytes / (1024 * 1024);
    state.counters["import_s"] = importSeconds;
    state.counters["status_calls"] = static_cast<double>(latencies.size());
    state.counters["status_failed"] = failed;
    if (!latencies.empty()) {
        state.counters["status_p50_ms"] = percentile(latencies, 0.5);
        state.counters["status_max_ms"] = percentile(latencies, 1.0);
    }
    if (!after.empty()) state.counters["after_max_ms"] = percentile(after, 1.0);
}

// A memory figure of the app's /proc status ("VmHWM:", "VmRSS:"), in bytes.
std::size_t statusBytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return static_cast<std::size_t>(std::stoull(line.substr(field.size()))) * 1024;
    }
    return 0;
}

// Waits until the app's resident size holds still for half a second: at its start it goes on
// reading the activity database and checking for updates after its server answers, and that is
// no part of what an import costs.
void awaitSettled(pid_t pid) {
    constexpr std::size_t slack = 256 * 1024;
    std::size_t last = statusBytes(pid, "VmRSS:");
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t now = statusBytes(pid, "VmRSS:");
        if (now <= last + slack && now + slack >= last) return;
        last = now;
    }
}

// One rules file of n blocked domains through import_little_snitch_rules: the app's peak over the
// file's size while it imports and answers, and what it holds once the answer is sent. answered
// tells whether the answer is the one expected.
template <typename Answered>
void measureImport(benchmark::State& state, const std::string& name, const std::string& text, const Answered& answered) {
    if (!app().ready()) {
        state.SkipWithError("the app's automation server did not start");
        return;
    }
    const auto file = app().folder() / (name + ".lsrules");
    std::ofstream(file) << text;
    const double fileBytes = static_cast<double>(std::filesystem::file_size(file));
    const pid_t pid = app().pid();
    double peakRatio = 0, heldMB = 0;
    for (auto _ : state) {
        awaitSettled(pid);
        const std::size_t before = statusBytes(pid, "VmRSS:");
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        const auto start = Clock::now();
        const auto response = app().respond("import_little_snitch_rules", R"({"path":")" + file.string() + R"("})");
        if (!response || !answered(*response)) {
            state.SkipWithError("import_little_snitch_rules did not answer as expected");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // The answer is handed back on the reply thread: give it the moment it takes to let go.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t peak = statusBytes(pid, "VmHWM:");
        const std::size_t after = statusBytes(pid, "VmRSS:");
        peakRatio = static_cast<double>(peak > before ? peak - before : 0) / fileBytes;
        heldMB = static_cast<double>(after > before ? after - before : 0) / (1024 * 1024);
    }
    state.counters["file_MB"] = fileBytes / (1024 * 1024);
    state.counters["peak_over_file"] = peakRatio;
    state.counters["held_after_MB"] = heldMB;
}

// A list of a million domains, whose two million rules would make a settings file larger than a
// reader accepts: the save refuses it, and the app must not pay many times the file for that.
// Runs before the import that succeeds, into the same empty lists.
bool refusedAsTooLarge(const std::string& response) { return response.find("could not be saved") != std::string::npos; }

void BM_ImportLittleSnitchRulesRefusedMemory(benchmark::State& state) {
    measureImport(state, "denied-remote-domains", deniedDomainsFile(1'000'000), refusedAsTooLarge);
}
BENCHMARK(BM_ImportLittleSnitchRulesRefusedMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same million names in the "remote-domains" of one rule: a rule is read as a value of its
// own, so its lists must not be.
void BM_ImportLittleSnitchOneRuleRefusedMemory(benchmark::State& state) {
    measureImport(state, "one-rule", deniedDomainsRuleFile(1'000'000), refusedAsTooLarge);
}
BENCHMARK(BM_ImportLittleSnitchOneRuleRefusedMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A rules file of 100,000 blocked domains (the answer lists all 200,000 rules added), and what
// the app holds afterwards, the imported rules included. Runs last: the rules stay.
void BM_ImportLittleSnitchRulesMemory(benchmark::State& state) {
    measureImport(state, "list-100000", deniedDomainsFile(100'000),
                  [](const std::string& response) { return response.rfind("HTTP/1.1 200", 0) == 0; });
}
BENCHMARK(BM_ImportLittleSnitchRulesMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusLatencyDuringConfigurationImport)
    ->ArgNames({"rules", "windows"})
    ->Args({350'000, 0})
    ->Args({350'000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The Block List rules get_status counts; -1 when it did not answer.
std::int64_t statusBlockRules() {
    const auto response = app().respond("get_status", "{}");
    const auto body = response ? response->find("\r\n\r\n") : std::string::npos;
    if (body == std::string::npos) return -1;
    const auto answer = json::parse(response->substr(body + 4), nullptr, false);
    if (!answer.is_object() || !answer.contains("result")) return -1;
    return answer["result"].value("block_list", json::object()).value("rules", std::int64_t{-1});
}

// get_status once the 350,000 rules are in the lists and in the settings file (about 30 MB): a
// call must not cost a read of that file. Imports them first unless the row above just did.
void BM_StatusLatencyAfterConfigurationImport(benchmark::State& state) {
    if (!app().ready()) {
        state.SkipWithError("the app's automation server did not start");
        return;
    }
    const auto rules = static_cast<std::int64_t>(importedRuleCount(state.range(0)));
    if (statusBlockRules() != rules) {
        const auto file = app().folder() / "large.config";
        std::ofstream(file) << largeConfiguration(static_cast<std::size_t>(rules));
        const auto response = app().respond("import_configuration", R"({"path":")" + file.string() + R"(","mode":"replace"})");
        if (!response || response->find(R"("ok":true)") == std::string::npos || statusBlockRules() != rules) {
            state.SkipWithError("import_configuration did not succeed");
            return;
        }
    }
    BM_ToolLatency(state, "get_status", "{}");
    state.counters["rules"] = static_cast<double>(rules);
}
BENCHMARK(BM_StatusLatencyAfterConfigurationImport)->Arg(350'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
