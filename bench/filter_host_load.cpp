// The filter host under load: new TCP connections and UDP flows per second and their connect
// latency, without the host and with it, side by side in one run, for 1 and 16 clients, in Allow
// All and with 10,000 Block List rules and 5 subscribed lists, right after a flood of blocked
// connections, and with 20,000 idle sockets held in the filtered namespace; after each host's
// scenarios, the host's peak resident memory, also for a Block All flood to 65,536 addresses;
// and Allow All to an address that a DNS answer named.
// Traffic runs only between the namespaces it makes.
// Run it through bench/filter_host_load.sh (root, bounded in time).

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blocklist/blocklist_compiler.h"
#include "filter_host_sandbox.h"
#include "flow/app_setting_service.h"
#include "flow/blocklist_subscription.h"
#include "foundation/file_service.h"

namespace ext = brenvik::extension::testing;

namespace {

struct Figures {
    long rate = 0;
    long p50 = 0;
    long p90 = 0;
    long p99 = 0;
    long failures = 0;
    // CPU time the host spent per new connection (its threads, kernel work in them included);
    // unlike the rate it hardly depends on what else the machine runs.
    long hostMicrosecondsPerConnection = 0;
};

struct Row {
    std::string scenario;
    Figures without;
    Figures with;
};

double gSeconds = 3;
// Optional: only scenarios whose name holds this text, and a perf profile of the host while
// they run (to see where its time goes).
std::string gOnly;
std::string gProfile;

// Nanoseconds the process's threads have run, from their schedstat.
long long runNanoseconds(pid_t pid) {
    long long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        long long ran = 0;
        if (std::ifstream(task.path() / "schedstat") >> ran) total += ran;
    }
    return total;
}

// Nanoseconds the process's threads were ready to run and waited for a CPU, from their schedstat.
long long runQueueNanoseconds(pid_t pid) {
    long long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        long long ran = 0;
        long long waited = 0;
        if (std::ifstream(task.path() / "schedstat") >> ran >> waited) total += waited;
    }
    return total;
}

// The servers listen on this many ports from each first port.
constexpr int kPorts = 64;
constexpr int kFirstTCPPort = 20000;
constexpr int kFirstUDPPort = 30000;

// The load itself, the way measure() runs it.
std::map<std::string, long> runLoad(ext::FilterHostSandbox& sandbox, const std::string& protocol, int clients, double seconds) {
    // Many ports, so a flow's addresses and ports come back only after its conntrack entry ended.
    const int firstPort = protocol == "tcp" ? kFirstTCPPort : kFirstUDPPort;
    return sandbox.client({"load", "--host", ext::kServerAddress, "--port", std::to_string(firstPort), "--ports",
                           std::to_string(kPorts), "--protocol", protocol, "--clients", std::to_string(clients), "--seconds",
                           std::to_string(seconds)});
}

// A host just started grows its tables (connections, byte counts, recorded flows) to their
// working size over the first hundred thousand connections or so; a running host has done so
// long ago. Each measurement with the host follows a load that took it there.
void warmUp(ext::FilterHostSandbox& sandbox) {
    runLoad(sandbox, "tcp", 16, 2);
    runLoad(sandbox, "udp", 16, 2);
}

// Until the host has finished with the load before (its records written, its connections'
// ends counted): what it does for an earlier load is not charged to the next. At most 10 s.
void settle(pid_t host) {
    if (host <= 0) return;
    for (int i = 0; i < 40; ++i) {
        const long long before = runNanoseconds(host);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Under 2% of one core.
        if (runNanoseconds(host) - before < 5'000'000) return;
    }
}

Figures measure(ext::FilterHostSandbox& sandbox, const std::string& protocol, int clients) {
    const pid_t host = sandbox.hostRunning() ? sandbox.hostPid() : -1;
    settle(host);
    const long long ranBefore = host > 0 ? runNanoseconds(host) : 0;
    auto result = runLoad(sandbox, protocol, clients, gSeconds);
    Figures figures{result["rate"], result["p50"], result["p90"], result["p99"], result["failures"], 0};
    const double connections = static_cast<double>(figures.rate) * gSeconds;
    if (host > 0 && connections > 0) {
        figures.hostMicrosecondsPerConnection = static_cast<long>(static_cast<double>(runNanoseconds(host) - ranBefore) / 1000 / connections);
    }
    return figures;
}

// Conntrack entries of finished connections go within a second in the filtered namespace, so
// a run of hundreds of thousands of connections never fills the kernel's table.
void shortenConntrackTimeouts(const ext::FilterHostSandbox& sandbox) {
    ext::inNetns(sandbox.clientNamespace(), [] {
        for (const char* name : {"nf_conntrack_tcp_timeout_close", "nf_conntrack_tcp_timeout_time_wait",
                                 "nf_conntrack_tcp_timeout_syn_sent", "nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"}) {
            std::ofstream(std::string("/proc/sys/net/netfilter/") + name) << "1\n";
        }
    });
}

bool writeRulesAndLists() {
    std::vector<cg::BlockRule> rules;
    rules.reserve(10000);
    for (int i = 0; i < 10000; ++i) rules.emplace_back("rule-" + std::to_string(i) + ".bench.test");
    std::vector<cg::BlocklistSubscription> subscriptions;
    const auto folder = cg::FileService::shared()->blocklistsFolderURL();
    for (int list = 0; list < 5; ++list) {
        const std::string id = "bench-list-" + std::to_string(list);
        cg::BlocklistCompiler compiler(1'000'000);
        std::string text;
        for (int i = 0; i < 100000; ++i) text += "0.0.0.0 listed-" + std::to_string(list) + "-" + std::to_string(i) + ".bench.test\n";
        compiler.consume(text);
        const auto path = folder / (id + ".bkbl");
        const auto result = compiler.write(path, {id, id, "2026.01.01", list % 2 == 0, 1767225600, {"https://lists.example/" + id}, std::nullopt});
        cg::BlocklistSubscription subscription;
        subscription.id = id;
        subscription.name = id;
        subscription.matchSubdomains = list % 2 == 0;
        subscription.installed = cg::BlocklistSubscription::Installed{"2026.01.01", 1767225600,
                                                                     static_cast<std::int64_t>(result.header.entryCount),
                                                                     static_cast<std::int64_t>(std::filesystem::file_size(path))};
        subscriptions.push_back(subscription);
    }
    return cg::AppSettingService::shared().setBlocklistSubscriptions(subscriptions) &&
           cg::AppSettingService::shared().setBlockRules(rules) && cg::AppSettingService::shared().setIsBlockListEnabled(true);
}

std::string machine() {
    utsname u{};
    ::uname(&u);
    std::string cpu;
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return std::string(u.sysname) + " " + u.release + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores (" + cpu +
           "), load average " + std::to_string(load).substr(0, 5);
}

void printHeader() {
    std::printf("\n%-44s %28s %28s %12s %10s\n", "", "without the host", "with the host", "added p50", "host CPU");
    std::printf("%-44s %9s %6s %6s %5s %9s %6s %6s %5s %12s %10s\n", "", "conn/s", "p50µs", "p99µs", "fail", "conn/s", "p50µs",
                "p99µs", "fail", "µs", "µs/conn");
}

// Each row as soon as it is measured, so a long run shows its progress.
void print(const Row& r) {
    std::printf("%-44s %9ld %6ld %6ld %5ld %9ld %6ld %6ld %5ld %12ld %10ld\n", r.scenario.c_str(), r.without.rate, r.without.p50,
                r.without.p99, r.without.failures, r.with.rate, r.with.p50, r.with.p99, r.with.failures, r.with.p50 - r.without.p50,
                r.with.hostMicrosecondsPerConnection);
    std::fflush(stdout);
}

// The host's resident memory (field VmRSS: now; VmHWM: its peak so far), in MB; -1 when it
// cannot be read.
double hostRSSMegabytes(const ext::FilterHostSandbox& sandbox, const std::string& field = "VmHWM:") {
    std::ifstream status("/proc/" + std::to_string(sandbox.hostPid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
    }
    return -1;
}

void printPeakRSS(const ext::FilterHostSandbox& sandbox, const std::string& label) {
    std::printf("host peak RSS, %s: %.1f MB\n", label.c_str(), hostRSSMegabytes(sandbox));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) gSeconds = std::atof(argv[1]);
    if (argc > 2) gOnly = argv[2];
    if (argc > 3) gProfile = argv[3];
    if (gSeconds <= 0 || gSeconds > 60) gSeconds = 3;
    ext::FilterHostSandbox sandbox({BRENVIK_EXTENSION_PATH, BRENVIK_E2E_PEER, {}});
    if (auto why = sandbox.setUp(); !why.empty()) {
        std::fprintf(stderr, "filter_host_load: %s\n", why.c_str());
        return 77;
    }
    shortenConntrackTimeouts(sandbox);
    // Four servers of each kind, each on a block of 16 ports: a single one, one thread answering
    // all 64 ports, was the ceiling of the runs without the host (UDP ~50,000 flows/s). One
    // client stays with one server for 16 flows in a row, not waking a different one each time.
    constexpr int kServers = 4;
    std::vector<std::unique_ptr<ext::Peer>> servers;
    for (int group = 0; group < kServers; ++group) {
        std::vector<std::string> tcpPorts{"serve-tcp", "--host", ext::kServerAddress};
        std::vector<std::string> udpPorts{"serve-udp", "--host", ext::kServerAddress};
        for (int i = group * kPorts / kServers; i < (group + 1) * kPorts / kServers; ++i) {
            tcpPorts.insert(tcpPorts.end(), {"--port", std::to_string(kFirstTCPPort + i)});
            udpPorts.insert(udpPorts.end(), {"--port", std::to_string(kFirstUDPPort + i)});
        }
        for (auto* ports : {&tcpPorts, &udpPorts}) {
            auto server = sandbox.startServer(*ports);
            if (!server) {
                std::fprintf(stderr, "filter_host_load: the servers did not start\n");
                return 1;
            }
            servers.push_back(std::move(server));
        }
    }
    std::printf("Machine: %s; %.1f s per measurement\n", machine().c_str(), gSeconds);

    const std::vector<std::pair<std::string, int>> loads = {{"tcp", 1}, {"tcp", 16}, {"udp", 1}, {"udp", 16}};
    std::map<std::string, Figures> baseline;
    for (const auto& [protocol, clients] : loads) baseline[protocol + std::to_string(clients)] = measure(sandbox, protocol, clients);

    printHeader();
    // beforeEach runs before each measurement that is made, outside it.
    auto withHost = [&](const std::string& label, const std::function<void()>& beforeEach = {}) {
        for (const auto& [protocol, clients] : loads) {
            const std::string key = protocol + std::to_string(clients);
            const std::string name =
                (protocol == "tcp" ? "TCP, " : "UDP, ") + std::to_string(clients) + (clients == 1 ? " client, " : " clients, ") + label;
            if (!gOnly.empty() && name.find(gOnly) == std::string::npos) continue;
            if (beforeEach) beforeEach();
            pid_t profiler = -1;
            if (!gProfile.empty()) {
                profiler = ext::spawn({"perf", "record", "-F", "499", "-g", "-p", std::to_string(sandbox.hostPid()), "-o", gProfile},
                                      {}, sandbox.base() / "perf.log");
            }
            const Row row{name, baseline[key], measure(sandbox, protocol, clients)};
            if (profiler > 0) {
                ::kill(profiler, SIGINT);
                ext::wait(profiler);
            }
            print(row);
        }
    };

    if (!sandbox.startHost()) {
        std::fprintf(stderr, "filter_host_load: the host did not start:\n%s", ext::readAll(sandbox.hostLog()).c_str());
        return 1;
    }
    warmUp(sandbox);
    withHost("Allow All");
    printPeakRSS(sandbox, "Allow All");
    sandbox.stopHost(SIGTERM);

    if (!writeRulesAndLists() || !sandbox.startHost()) {
        std::fprintf(stderr, "filter_host_load: cannot set up the rules and lists\n");
        return 1;
    }
    warmUp(sandbox);
    withHost("10,000 rules + 5 lists");
    printPeakRSS(sandbox, "10,000 rules + 5 lists");
    sandbox.stopHost(SIGTERM);
    sandbox.setSettings(false, {}, cg::ConnectionHandlingMode::allowAll);

    // A flood of blocked connections (16 unprivileged clients for 10 s, to an address rule's
    // address), then one allowed client at once: how long its first answer took and whether any
    // of its flows failed. The history of blocked connections once held new verdicts for seconds.
    // The burst's row can be asked for alone (ONLY "closed sockets"), without the two floods.
    const std::string burstRow = "UDP, 16 clients, during 8 x 50,000 blocked datagrams from closed sockets";
    const bool withFloods = gOnly.empty() || std::string("flood").find(gOnly) != std::string::npos;
    if (withFloods || burstRow.find(gOnly) != std::string::npos) {
        if (!sandbox.setSettings(true, {cg::BlockRule(std::string(ext::kServerAddress6))}, cg::ConnectionHandlingMode::allowAll) ||
            !sandbox.startHost()) {
            std::fprintf(stderr, "filter_host_load: cannot start the host with the address rule\n");
            return 1;
        }
        warmUp(sandbox);
        for (const auto& protocol : {std::string("udp"), std::string("tcp")}) {
            if (!withFloods) break;
            settle(sandbox.hostPid());
            auto flood = sandbox.client({"load", "--host", ext::kServerAddress6, "--port", std::to_string(kFirstTCPPort), "--ports",
                                         std::to_string(kPorts), "--protocol", "tcp", "--clients", "16", "--seconds", "10"},
                                        true);
            auto after = runLoad(sandbox, protocol, 1, gSeconds);
            std::printf("after %ld blocked connections in 10 s (%ld got through): %s, 1 client: first answer %ld µs, p99 %ld µs, "
                        "%ld failures\n",
                        flood["failures"], flood["count"], protocol == "tcp" ? "TCP" : "UDP", after["first"], after["p99"],
                        after["failures"]);
            std::fflush(stdout);
        }
        // One user's burst: 8 x 50,000 datagrams to the blocked address, each from a socket closed
        // at once (its program is gone before the host looks), while 16 clients send allowed UDP.
        // The host once logged a line per datagram, 22 MB, and the allowed rate fell from ~64,000
        // to ~10,000 flows/s. The same burst without the host tells what the machine alone gives.
        auto burst = [&]() {
            const pid_t host = sandbox.hostRunning() ? sandbox.hostPid() : -1;
            settle(host);
            const long long waitedBefore = host > 0 ? runQueueNanoseconds(host) : 0;
            std::vector<pid_t> floods;
            for (int i = 0; i < 8; ++i) {
                floods.push_back(ext::spawn(sandbox.inClient({BRENVIK_E2E_PEER, "udp-flood", "--host", ext::kServerAddress6, "--port",
                                                              std::to_string(kFirstUDPPort), "--count", "50000"},
                                                             true),
                                            {}, sandbox.base() / "udp-flood.out"));
            }
            pid_t profiler = -1;
            if (!gProfile.empty() && host > 0) {
                profiler = ext::spawn({"perf", "record", "-F", "499", "-g", "-p", std::to_string(host), "-o", gProfile}, {},
                                      sandbox.base() / "perf.log");
            }
            auto allowed = runLoad(sandbox, "udp", 16, gSeconds);
            for (pid_t flood : floods) ext::wait(flood);
            if (profiler > 0) {
                ::kill(profiler, SIGINT);
                ext::wait(profiler);
            }
            // How long the host's threads were ready to run but had no CPU.
            allowed["waited"] = host > 0 ? (runQueueNanoseconds(host) - waitedBefore) / 1'000'000 : 0;
            settle(host);
            return allowed;
        };
        // Once with the owners from the BPF program's records, once from /proc alone (machines that
        // cannot run the program), then without the host.
        std::vector<std::pair<std::string, std::map<std::string, long>>> withHost;
        for (const std::string road : {"BPF records", "/proc"}) {
            if (road == "/proc") {
                sandbox.stopHost(SIGTERM);
                if (!sandbox.startHost({"BRENVIK_SOCKET_OWNERS=proc"})) {
                    std::fprintf(stderr, "filter_host_load: the host did not start on the /proc road\n");
                    return 1;
                }
                warmUp(sandbox);
            }
            const auto logBefore = std::filesystem::file_size(sandbox.hostLog());
            auto figures = burst();
            figures["log"] = static_cast<long>(std::filesystem::file_size(sandbox.hostLog()) - logBefore);
            withHost.emplace_back(road, std::move(figures));
        }
        printPeakRSS(sandbox, "after the floods of blocked connections");
        sandbox.stopHost(SIGTERM);
        auto without = burst();
        std::printf("%s, without the host: %ld flows/s, p99 %ld µs, %ld failures\n", burstRow.c_str(), without["rate"],
                    without["p99"], without["failures"]);
        for (auto& [road, with] : withHost) {
            std::printf("%s, owners from %s: %ld flows/s, p99 %ld µs, %ld failures; the host log grew by %ld bytes, its "
                        "threads waited %ld ms for a CPU\n",
                        burstRow.c_str(), road.c_str(), with["rate"], with["p99"], with["failures"], with["log"], with["waited"]);
        }
        std::fflush(stdout);
        sandbox.setSettings(false, {}, cg::ConnectionHandlingMode::allowAll);
    }

    // 20,000 established connections in the filtered namespace, made before the host starts.
    // Each 10,000 go to a server of their own: a process may hold no more than 20,000 descriptors
    // here, and a load server at that limit stops accepting, its listen queues fill and the
    // kernel drops the load's SYNs (1 s retries that would be charged to the host).
    const bool idleRows = gOnly.empty() || std::string("TCP, 1 client, 20,000 idle sockets").find(gOnly) != std::string::npos ||
                          std::string("TCP, 16 clients, 20,000 idle sockets").find(gOnly) != std::string::npos;
    std::vector<std::unique_ptr<ext::Peer>> idle;
    for (int i = 0; i < 2 && idleRows; ++i) {
        const std::string port = std::to_string(20100 + i);
        auto server = sandbox.startServer({"serve-tcp", "--host", ext::kServerAddress, "--port", port});
        if (!server) continue;
        auto holder = sandbox.startInClient({"idle", "--host", ext::kServerAddress, "--port", port, "--count", "10000"});
        idle.push_back(std::move(server));
        if (holder) idle.push_back(std::move(holder));
    }
    for (const auto& [protocol, clients] : std::vector<std::pair<std::string, int>>{{"tcp", 1}, {"tcp", 16}}) {
        if (!idleRows) break;
        baseline[protocol + std::to_string(clients) + "idle"] = measure(sandbox, protocol, clients);
    }
    if (idleRows && !sandbox.startHost()) return 1;
    if (idleRows) warmUp(sandbox);
    for (const auto& [protocol, clients] : std::vector<std::pair<std::string, int>>{{"tcp", 1}, {"tcp", 16}}) {
        if (!idleRows) break;
        print({"TCP, " + std::to_string(clients) + (clients == 1 ? " client" : " clients") + ", 20,000 idle sockets",
               baseline[protocol + std::to_string(clients) + "idle"], measure(sandbox, protocol, clients)});
    }
    if (idleRows) {
        printPeakRSS(sandbox, "20,000 idle sockets");
        sandbox.stopHost(SIGTERM);
    }
    idle.clear();

    // Allow All with the servers' address named by a DNS answer the host saw first, as most
    // connections are: each still waits for its first bytes, since the hello and not the DNS
    // names the site (the load sends none, so each is then decided by the DNS name). The answer
    // lives 60 s, so it is asked for again before each measurement. After the groups above,
    // which the name would reach through the stored answers.
    const std::string dnsLabel = "Allow All, named by DNS";
    bool dnsRows = gOnly.empty();
    for (const auto& prefix : {"TCP, 1 client, ", "TCP, 16 clients, ", "UDP, 1 client, ", "UDP, 16 clients, "}) {
        dnsRows = dnsRows || (prefix + dnsLabel).find(gOnly) != std::string::npos;
    }
    if (dnsRows) {
        constexpr const char* kLoadName = "load.bench.test";
        auto dns = sandbox.startServer({"serve-dns", "--host", ext::kServerAddress, "--answer",
                                        std::string(kLoadName) + "=" + ext::kServerAddress});
        if (!dns || !sandbox.startHost()) {
            std::fprintf(stderr, "filter_host_load: cannot start the host with a DNS server\n");
            return 1;
        }
        auto resolve = [&] { sandbox.client({"dns-query", "--server", ext::kServerAddress, "--name", kLoadName}); };
        resolve();
        warmUp(sandbox);
        withHost(dnsLabel, resolve);
        printPeakRSS(sandbox, dnsLabel);
        sandbox.stopHost(SIGTERM);
    }

    // Block All and a flood of blocked connections to 65,536 distinct addresses (16 unprivileged
    // clients for 10 s, on-link addresses the host refuses before they leave): what the host
    // keeps per destination. Its peak RSS, and its RSS once it has finished with the flood. Last,
    // since the rows it leaves in the database would weigh on the hosts after it.
    if (const std::string name = "Block All flood to 65,536 addresses"; gOnly.empty() || name.find(gOnly) != std::string::npos) {
        if (!sandbox.setSettings(false, {}, cg::ConnectionHandlingMode::blockAll) || !sandbox.startHost()) {
            std::fprintf(stderr, "filter_host_load: cannot start the host in Block All\n");
            return 1;
        }
        settle(sandbox.hostPid());
        const double started = hostRSSMegabytes(sandbox, "VmRSS:");
        auto flood = sandbox.client({"load", "--host", ext::kServerAddress6, "--addresses", "65536", "--port",
                                     std::to_string(kFirstTCPPort), "--ports", std::to_string(kPorts), "--protocol", "tcp",
                                     "--clients", "16", "--seconds", "10"},
                                    true);
        settle(sandbox.hostPid());
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::printf("%s: %ld blocked connections in 10 s (%ld got through); host RSS %.1f MB at start, peak %.1f MB, "
                    "%.1f MB once settled\n",
                    name.c_str(), flood["failures"], flood["count"], started, hostRSSMegabytes(sandbox),
                    hostRSSMegabytes(sandbox, "VmRSS:"));
        std::fflush(stdout);
        sandbox.stopHost(SIGTERM);
        sandbox.setSettings(false, {}, cg::ConnectionHandlingMode::allowAll);
    }

    std::printf("\nhost log: %zu lines about drops or overflows\n", sandbox.hostLogLines("dropp") + sandbox.hostLogLines("full"));
    // Which ones, so a run tells what overflowed.
    std::istringstream log(ext::readAll(sandbox.hostLog()));
    int shown = 0;
    for (std::string line; std::getline(log, line) && shown < 20;) {
        if (line.find("dropp") == std::string::npos && line.find("full") == std::string::npos) continue;
        std::printf("  %s\n", line.c_str());
        ++shown;
    }
    return 0;
}
