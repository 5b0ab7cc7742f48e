#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine_fakes.h"
#include "netfilter/flow_engine.h"
#include "netfilter/nfqueue_packet_queue.h"
#include "netfilter/rule_installer.h"
#include "netfilter/sock_diag_owner_resolver.h"
#include "netns_runner.h"
#include "temp_dir.h"
#include "tls_builders.h"

namespace brenvik::extension {
namespace {

using testing::NetnsCommandRunner;
using testing::ScopedNetns;

// Runs fn on a thread that lives in the named network namespace; sockets it makes stay there.
void inNetns(const std::string& name, const std::function<void()>& fn) {
    std::thread thread([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        fn();
    });
    thread.join();
}

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A bound limit on every blocking call, so a broken path fails instead of hanging.
void limitWaits(int fd) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

constexpr const char* kServer = "10.231.0.2";

class PacketQueueNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!client_.created() || !server_.created()) GTEST_SKIP() << "needs root and network namespaces";
        SpawnCommandRunner run;
        const std::vector<std::vector<std::string>> setup = {
            {"ip", "-n", client_.name(), "link", "add", "nfc0", "type", "veth", "peer", "name", "nfs0", "netns", server_.name()},
            {"ip", "-n", client_.name(), "addr", "add", "10.231.0.1/24", "dev", "nfc0"},
            {"ip", "-n", server_.name(), "addr", "add", "10.231.0.2/24", "dev", "nfs0"},
            {"ip", "-n", client_.name(), "link", "set", "nfc0", "up"},
            {"ip", "-n", server_.name(), "link", "set", "nfs0", "up"},
            {"ip", "-n", client_.name(), "link", "set", "lo", "up"},
            {"ip", "-n", server_.name(), "link", "set", "lo", "up"},
        };
        for (const auto& argv : setup) {
            const auto result = run.run(argv, {});
            if (!result.succeeded()) GTEST_SKIP() << "cannot build the test network: " << result.output;
        }
        ready_ = true;
    }

    // The filter rules for these settings installed in the client's namespace, with the
    // accounting file they read; null when they could not be installed.
    std::unique_ptr<RuleInstaller> installRules(const FilterSettings& settings) {
        cg::testing::writeFile(rulesFolder_ / "acct", "0\n");
        if (!runner_) runner_.emplace(client_.name());
        auto installer = std::make_unique<RuleInstaller>(*runner_, settings, rulesFolder_ / "acct");
        return installer->install() ? std::move(installer) : nullptr;
    }

    ScopedNetns client_{"qc"};
    ScopedNetns server_{"qs"};
    bool ready_ = false;
    cg::testing::TempDir rulesFolder_;
    std::optional<NetnsCommandRunner> runner_;
};

// Two filter hosts must not share a queue: the second one's bind is refused by the kernel.
TEST_F(PacketQueueNetns, ASecondQueueOnTheSameNumberIsRefused) {
    ASSERT_TRUE(ready_);
    NetfilterPacketQueue first(7312);
    NetfilterPacketQueue second(7312);
    bool firstStarted = false;
    bool secondStarted = true;
    inNetns(client_.name(), [&] {
        firstStarted = first.start([&](QueuedPacket p) { first.setVerdict(p.id, Verdict::accept()); });
        secondStarted = second.start([&](QueuedPacket p) { second.setVerdict(p.id, Verdict::accept()); });
    });
    EXPECT_TRUE(firstStarted);
    EXPECT_FALSE(secondStarted);
    first.stop();
}

// A queue full of packets waiting for verdicts drops new ones instead of letting them pass, and
// the kernel's count says so.
TEST_F(PacketQueueNetns, AFullQueueDropsNewPacketsAndCountsThem) {
    ASSERT_TRUE(ready_);
    FilterSettings settings;
    settings.queueNumber = 7313;
    const auto installer = installRules(settings);
    ASSERT_TRUE(installer);

    int server = -1;
    inNetns(server_.name(), [&] {
        server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = address(kServer, 7100);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        limitWaits(server);
    });
    ASSERT_GE(server, 0);

    constexpr std::uint32_t kQueueLength = 4;
    NetfilterPacketQueue queue(settings.queueNumber, kQueueLength);
    std::atomic<int> held{0};
    // Each names its sender's user, though the socket closed at once: the kernel reads it as it
    // queues the packet.
    std::atomic<int> namedTheSender{0};
    bool started = false;
    inNetns(client_.name(), [&] {
        started = queue.start([&](QueuedPacket p) {
            ++held;
            if (p.uid == ::geteuid()) ++namedTheSender;
        });
    });
    ASSERT_TRUE(started);

    auto sendFrom = [&](const char* text) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = address(kServer, 7100);
        ::sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
    };
    std::optional<NetfilterPacketQueue::KernelDrops> drops;
    inNetns(client_.name(), [&] {
        for (int i = 0; i < 10; ++i) sendFrom("flood");
        drops = queue.kernelDrops();
    });
    // The held ones reach the callback in their own time; on a loaded machine after the flood.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held.load() < static_cast<int>(kQueueLength) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    queue.stop();
    installer->remove();
    // Without the rules the next datagram goes straight through; nothing of the flood is before it.
    inNetns(client_.name(), [&] { sendFrom("marker"); });
    char received[16] = {};
    ASSERT_GT(::recv(server, received, sizeof received - 1, 0), 0);
    EXPECT_STREQ(received, "marker");
    ::close(server);
    ASSERT_TRUE(drops);
    EXPECT_EQ(drops->queueFull, 10u - kQueueLength);
    EXPECT_EQ(namedTheSender.load(), held.load());
    EXPECT_GT(held.load(), 0);
    EXPECT_EQ(NetfilterPacketQueue::kernelDropsIn("    0  12345     0 2 65535     0     0        0  1\n 7313  99     4 2 65535     6     1       10  1\n",
                                                  7313)
                  ->socketFull,
              1u);
}

TEST_F(PacketQueueNetns, VerdictsAllowResetAndInspectRealConnections) {
    ASSERT_TRUE(ready_);
    FilterSettings settings;
    settings.queueNumber = 7311;
    const auto installer = installRules(settings);
    ASSERT_TRUE(installer);

    // The server side: listeners that accept and read until the peer closes.
    std::vector<int> listeners;
    inNetns(server_.name(), [&] {
        for (std::uint16_t port : {7001, 7002, 7003}) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            auto a = address(kServer, port);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(fd, 8), 0);
            listeners.push_back(fd);
        }
    });

    testing::FakeDecider decider;
    decider.answer = [](const testing::FakeDecider::Call& call) {
        ConnectionDecision d;
        const auto port = call.flow.remoteFlowEndpoint->port.value_or(0);
        if (port == 7002) {
            d.kind = ConnectionDecision::Kind::blockedByBlockList;
        } else if (port == 7003 && call.allowInspection) {
            d.kind = ConnectionDecision::Kind::needMoreDataForSNI;
        }
        return d;
    };
    testing::FakeOwnerResolver owners;
    testing::FakeDNSSink dns;
    NetfilterPacketQueue queue(settings.queueNumber);
    auto workers = std::make_shared<cg::platform::ConcurrentQueue>("netns-workers", 2);
    FlowEngine engine(queue, owners, decider, dns, workers, cg::platform::SystemClock::shared(), settings);
    bool started = false;
    inNetns(client_.name(), [&] { started = queue.start([&](QueuedPacket p) { engine.handlePacket(std::move(p)); }); });
    ASSERT_TRUE(started);
    engine.start();

    struct Case {
        std::uint16_t port;
        bool connects;
        bool sendsHello;
    };
    const cg::testing::Bytes hello = cg::testing::opensslClientHello("inspect.test", {});
    for (const auto& c : {Case{7001, true, false}, Case{7002, false, false}, Case{7003, true, true}}) {
        inNetns(client_.name(), [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            limitWaits(fd);
            auto a = address(kServer, c.port);
            const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            const int error = errno;
            EXPECT_EQ(rc == 0, c.connects) << c.port << ": " << std::strerror(error);
            if (!c.connects) {
                EXPECT_EQ(error, ECONNREFUSED) << c.port;
            }
            if (rc == 0 && c.sendsHello) {
                EXPECT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
                // The server's answer proves the hello itself got through after its verdict.
                const int accepted = ::accept(listeners[2], nullptr, nullptr);
                ASSERT_GE(accepted, 0);
                limitWaits(accepted);
                std::vector<std::uint8_t> received(hello.size());
                std::size_t got = 0;
                while (got < received.size()) {
                    const ssize_t n = ::recv(accepted, received.data() + got, received.size() - got, 0);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                EXPECT_EQ(received, hello);
                ::close(accepted);
            }
            ::close(fd);
        });
    }

    engine.stop();
    queue.stop();
    installer->remove();
    for (int fd : listeners) ::close(fd);

    std::vector<std::optional<std::string>> overrides;
    for (const auto& call : decider.calls) {
        if (call.flow.remoteFlowEndpoint->port == 7003) overrides.push_back(call.overrideName);
    }
    EXPECT_EQ(overrides, (std::vector<std::optional<std::string>>{std::nullopt, std::string("inspect.test")}));
    EXPECT_EQ(queue.failedVerdicts(), 0u);
    EXPECT_EQ(engine.counters().hostnamesFound, 1u);
}

// A connection whose ends both stay quiet while its name is looked for is blocked at the
// inspection limit with no packet to answer: the host aborts its local socket, whose reset of the
// far end the rules let through as a blocked packet's. Outgoing and incoming, both ends used to
// keep it; the listener of the incoming one stays.
TEST_F(PacketQueueNetns, AQuietConnectionBlockedAtTheInspectionLimitEndsAtBothEnds) {
    ASSERT_TRUE(ready_);
    FilterSettings settings;
    settings.queueNumber = 7317;
    const auto installer = installRules(settings);
    ASSERT_TRUE(installer);
    constexpr const char* kClient = "10.231.0.1";
    constexpr std::uint16_t kPort = 7004;
    // One listener in each namespace: the filtered one's serves the incoming connection.
    struct Side {
        const std::string* netns;
        const char* address;
        int listener = -1;
    };
    Side server{&server_.name(), kServer};
    Side filtered{&client_.name(), kClient};
    for (Side* side : {&server, &filtered}) {
        inNetns(*side->netns, [&] {
            side->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(side->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            auto a = address(side->address, kPort);
            ASSERT_EQ(::bind(side->listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(side->listener, 8), 0);
            limitWaits(side->listener);
        });
    }

    testing::FakeDecider decider;
    decider.answer = [](const testing::FakeDecider::Call& call) {
        ConnectionDecision d;
        d.kind = call.allowInspection ? ConnectionDecision::Kind::needMoreDataForSNI : ConnectionDecision::Kind::blockedByBlockAll;
        return d;
    };
    SockDiagSocketTable sockets;
    SockDiagOwnerResolver owners(sockets, cg::platform::ProcFs::system());
    testing::FakeDNSSink dns;
    NetfilterPacketQueue queue(settings.queueNumber);
    queue.setOwnPacketMark(settings.inspectDoneMark);
    // Sockets are looked up and aborted from the workers, in the filtered namespace as the host is.
    std::shared_ptr<cg::platform::ConcurrentQueue> workers;
    inNetns(client_.name(), [&] { workers = std::make_shared<cg::platform::ConcurrentQueue>("netns-workers", 2); });
    FlowEngineLimits limits;
    limits.inspectionTimeoutSeconds = 1;
    limits.sweepIntervalSeconds = 0.2;
    FlowEngine engine(queue, owners, decider, dns, workers, cg::platform::SystemClock::shared(), settings, limits);
    bool started = false;
    inNetns(client_.name(), [&] { started = queue.start([&](QueuedPacket p) { engine.handlePacket(std::move(p)); }); });
    ASSERT_TRUE(started);
    engine.start();

    // Opens a connection from one side to the other's listener; its two ends, the filtered one first.
    const auto connectFrom = [&](const Side& from, const Side& to) {
        int connecting = -1;
        inNetns(*from.netns, [&] {
            connecting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            limitWaits(connecting);
            auto a = address(to.address, kPort);
            ASSERT_EQ(::connect(connecting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        });
        const int accepted = ::accept(to.listener, nullptr, nullptr);
        limitWaits(accepted);
        return &from == &filtered ? std::pair{connecting, accepted} : std::pair{accepted, connecting};
    };
    for (const bool outgoing : {true, false}) {
        SCOPED_TRACE(outgoing ? "outgoing" : "incoming");
        const auto [local, remote] = outgoing ? connectFrom(filtered, server) : connectFrom(server, filtered);
        ASSERT_GE(local, 0);
        ASSERT_GE(remote, 0);
        // Each end waits for the other; the five-second limit on each wait tells an end from none.
        char byte = 0;
        errno = 0;
        EXPECT_EQ(::recv(local, &byte, 1, 0), -1);
        EXPECT_EQ(errno, ECONNABORTED) << "local end: " << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(::recv(remote, &byte, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET) << "remote end: " << std::strerror(errno);
        ::close(local);
        ::close(remote);
    }
    // The incoming connection's listener was not taken for its socket.
    const auto [local, remote] = connectFrom(server, filtered);
    EXPECT_GE(local, 0) << "the listener is gone";
    ::close(local);
    ::close(remote);

    engine.stop();
    queue.stop();
    installer->remove();
    for (const Side* side : {&server, &filtered}) ::close(side->listener);
    EXPECT_EQ(queue.failedResets(), 0u);
}

// New connections spread over several queues by the sending CPU; each verdict goes back to the
// queue its packet came from, whichever thread decides it: connections sent from two CPUs, one
// allowed and one blocked from each, all get their own verdicts through both queues.
TEST_F(PacketQueueNetns, QueueSetSpreadsConnectionsByCPUAndAnswersEachOnItsQueue) {
    ASSERT_TRUE(ready_);
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
    FilterSettings settings;
    settings.queueNumber = 7314;
    settings.queueCount = 2;
    const auto installer = installRules(settings);
    ASSERT_TRUE(installer);
    int listener = -1;
    inNetns(server_.name(), [&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        auto a = address(kServer, 7101);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 8), 0);
    });

    testing::FakeDecider decider;
    decider.answer = [](const testing::FakeDecider::Call& call) {
        ConnectionDecision d;
        if (call.flow.remoteFlowEndpoint->port == 7102) d.kind = ConnectionDecision::Kind::blockedByBlockList;
        return d;
    };
    testing::FakeOwnerResolver owners;
    testing::FakeDNSSink dns;
    NetfilterPacketQueueSet queues(settings.queueNumber, settings.queueCount);
    auto workers = std::make_shared<cg::platform::ConcurrentQueue>("netns-workers", 2);
    FlowEngine engine(queues, owners, decider, dns, workers, cg::platform::SystemClock::shared(), settings);
    std::atomic<int> perQueue[2] = {0, 0};
    bool started = false;
    inNetns(client_.name(), [&] {
        started = queues.start([&](QueuedPacket p) {
            ++perQueue[std::min<PacketID>(p.id >> 32, 1)];
            engine.handlePacket(std::move(p));
        });
    });
    ASSERT_TRUE(started);
    engine.start();
    // Each queue's thread runs only on the CPUs whose packets come to it: those whose number
    // leaves its index after division by the count of queues, among those this process may use.
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int pinned = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(task.path() / "comm") >> comm;
        if (comm.rfind("nfqueue-731", 0) != 0) continue;
        const int index = std::stoi(comm.substr(std::string("nfqueue-").size())) - settings.queueNumber;
        cpu_set_t set;
        ASSERT_EQ(::sched_getaffinity(std::stoi(task.path().filename().string()), sizeof set, &set), 0);
        for (int cpu = 0; cpu < static_cast<int>(std::thread::hardware_concurrency()); ++cpu) {
            EXPECT_EQ(CPU_ISSET(cpu, &set) != 0, CPU_ISSET(cpu, &allowed) && cpu % settings.queueCount == index)
                << comm << ", cpu " << cpu;
        }
        ++pinned;
    }
    EXPECT_EQ(pinned, settings.queueCount);

    for (int cpu : {0, 1}) {
        for (const auto& [listedPort, listedConnects] : {std::pair<std::uint16_t, bool>{7101, true}, {7102, false}}) {
            // clang 14 cannot capture a structured binding
            const std::uint16_t port = listedPort;
            const bool connects = listedConnects;
            inNetns(client_.name(), [&] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                limitWaits(fd);
                auto a = address(kServer, port);
                const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                const int error = errno;
                EXPECT_EQ(rc == 0, connects) << "cpu " << cpu << ", port " << port << ": " << std::strerror(error);
                if (!connects) {
                    EXPECT_EQ(error, ECONNREFUSED) << "cpu " << cpu;
                }
                ::close(fd);
            });
        }
    }

    engine.stop();
    queues.stop();
    installer->remove();
    ::close(listener);
    EXPECT_GT(perQueue[0].load(), 0);
    EXPECT_GT(perQueue[1].load(), 0);
    EXPECT_EQ(engine.counters().newConnections, 4u);
}

// An inspected connection's bare acknowledgements pass without the queue, with TCP timestamps
// on and off, over IPv4 and IPv6; its SYN, every segment with payload (a single byte too) and
// its FIN are still queued.
TEST_F(PacketQueueNetns, AnInspectedConnectionsBareAcknowledgementsAreNotQueued) {
    ASSERT_TRUE(ready_);
    NetnsCommandRunner clientRun(client_.name());
    NetnsCommandRunner serverRun(server_.name());
    for (const auto& [run, address] : {std::pair{&clientRun, "fd31::1/64"}, std::pair{&serverRun, "fd31::2/64"}}) {
        const auto result = run->run({"ip", "-6", "addr", "add", address, "dev", run == &clientRun ? "nfc0" : "nfs0", "nodad"}, {});
        if (!result.succeeded()) GTEST_SKIP() << "no IPv6 here: " << result.output;
    }
    FilterSettings settings;
    settings.queueNumber = 7316;
    const auto installer = installRules(settings);
    ASSERT_TRUE(installer);

    // The queued packets of the connection under test, as (flags, payload bytes).
    std::mutex mutex;
    std::vector<std::pair<std::uint8_t, std::size_t>> queued;
    std::uint16_t port = 0;
    NetfilterPacketQueue queue(settings.queueNumber);
    bool started = false;
    inNetns(client_.name(), [&] {
        started = queue.start([&](QueuedPacket p) {
            const auto packet = parsePacket(p.bytes);
            Verdict verdict = Verdict::accept();
            if (packet && packet->isTCP()) {
                std::lock_guard lock(mutex);
                if (packet->tuple.destinationPort == port) queued.emplace_back(packet->tcpFlags, packet->payload.size());
                // Inspection on from the SYN, as the engine turns it on.
                if (packet->isSynOnly()) verdict = Verdict::repeatWithMark(p.mark | settings.inspectMark);
            }
            queue.setVerdict(p.id, verdict);
        });
    });
    ASSERT_TRUE(started);

    struct Case {
        int family;
        bool timestamps;
    };
    std::uint16_t nextPort = 7201;
    for (const auto& c : {Case{AF_INET, true}, Case{AF_INET, false}, Case{AF_INET6, true}, Case{AF_INET6, false}}) {
        SCOPED_TRACE((c.family == AF_INET ? "IPv4" : "IPv6") + std::string(c.timestamps ? ", timestamps" : ", no options"));
        ASSERT_TRUE(clientRun.run({"sysctl", "-qw", std::string("net.ipv4.tcp_timestamps=") + (c.timestamps ? "1" : "0")}, {}).succeeded());
        {
            std::lock_guard lock(mutex);
            port = nextPort++;
            queued.clear();
        }
        sockaddr_storage server{};
        socklen_t length = 0;
        if (c.family == AF_INET) {
            auto a = address(kServer, port);
            std::memcpy(&server, &a, sizeof a);
            length = sizeof a;
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            inet_pton(AF_INET6, "fd31::2", &a.sin6_addr);
            std::memcpy(&server, &a, sizeof a);
            length = sizeof a;
        }
        int listener = -1;
        inNetns(server_.name(), [&] {
            listener = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), length), 0) << std::strerror(errno);
            ASSERT_EQ(::listen(listener, 1), 0);
        });
        inNetns(client_.name(), [&] {
            const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            limitWaits(fd);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), length), 0) << std::strerror(errno);
            const int accepted = ::accept(listener, nullptr, nullptr);
            ASSERT_GE(accepted, 0);
            limitWaits(accepted);
            // One byte, read and answered, so the client acknowledges the answer with a bare ACK.
            char byte = 'x';
            ASSERT_EQ(::send(fd, &byte, 1, MSG_NOSIGNAL), 1);
            ASSERT_EQ(::recv(accepted, &byte, 1, 0), 1);
            ASSERT_EQ(::send(accepted, &byte, 1, MSG_NOSIGNAL), 1);
            ASSERT_EQ(::recv(fd, &byte, 1, 0), 1);
            ::shutdown(fd, SHUT_WR);
            ASSERT_EQ(::recv(accepted, &byte, 1, 0), 0);
            ::close(accepted);
            ASSERT_EQ(::recv(fd, &byte, 1, 0), 0);
            ::close(fd);
        });
        ::close(listener);
        // The last packets may still be on their way through the queue.
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard lock(mutex);
                if (queued.size() >= 3 && (queued.back().first & tcpflag::fin) != 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(mutex);
        using Packets = std::vector<std::pair<std::uint8_t, std::size_t>>;
        EXPECT_EQ(queued, (Packets{{tcpflag::syn, 0}, {tcpflag::psh | tcpflag::ack, 1}, {tcpflag::fin | tcpflag::ack, 0}}));
    }
    clientRun.run({"sysctl", "-qw", "net.ipv4.tcp_timestamps=1"}, {});
    queue.stop();
    installer->remove();
}

}  // namespace
}  // namespace brenvik::extension
