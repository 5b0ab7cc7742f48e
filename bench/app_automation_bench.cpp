// Tool calls against the real `brenvik` (offscreen, private buses) over its loopback server, with
// a fixture database of 100,000 recent flows: latency percentiles of the activity listing, tree
// and countries tools (target p99 under 20 ms) and of get_status (p99 under 1 ms). One request
// per connection, one at a time, as brenvik-cli sends them.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity_fixture.h"
#include "app_process.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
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
        fs::create_directories(shared_);
        fs::create_directories(config_ / "com.corvane.CorvaneGuard");
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        cg::fixture::ActivityFixtureOptions options;
        options.flowCount = kFlows;
        options.now = static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        cg::fixture::writeActivityDatabase(shared_ / "flow.sqlite", options);
        std::ofstream(config_ / "com.corvane.CorvaneGuard/defaults.json") << R"({"isAutomationServerEnabled": true})";
        pid_ = brenvik::testing::spawn({BRENVIK_PROGRAM, "--automation-launch"},
                                       {"QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=" + sessionBus_.address(),
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_.address(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                        "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + config_.string(),
                                        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                        "XDG_CACHE_HOME=" + (home_ / ".cache").string(), "CORVANEGUARD_SHARED_DIR=" + shared_.string(),
                                        "BRENVIK_RELEASE_SERVICE_URL=https://127.0.0.1:9"},
                                       dir_.path() / "app.log");
        const auto endpointFile = home_ / ".local/share/com.corvane.CorvaneGuard/automation-server.json";
        brenvik::testing::eventually([&] {
            const auto endpoint = json::parse(brenvik::testing::readFile(endpointFile), nullptr, false);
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

    // One call on a fresh connection; false unless the app answered 200.
    bool call(const std::string& tool, const std::string& arguments) const {
        const std::string body = R"({"tool":")" + tool + R"(","arguments":)" + arguments + R"(,"client":"cli"})";
        const std::string request = "POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nAuthorization: Bearer " + token_ +
                                    "\r\nX-Brenvik-Client: cli\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        std::string response;
        char buffer[16384];
        while (ok) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            response.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fd);
        return ok && response.rfind("HTTP/1.1 200", 0) == 0;
    }

private:
    cg::testing::TempDir dir_;
    fs::path shared_ = dir_.path() / "shared";
    fs::path home_ = dir_.path() / "home";
    fs::path config_ = home_ / ".config";
    fs::path runtime_ = dir_.path() / "runtime";
    cg::testing::PrivateBus sessionBus_;
    cg::testing::PrivateBus systemBus_;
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

}  // namespace
