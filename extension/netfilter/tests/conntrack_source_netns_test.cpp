#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/conntrack_monitor.h"
#include "netns_runner.h"

namespace brenvik::extension {
namespace {

using testing::ScopedNetns;

// Brings the namespace's loopback up and has conntrack follow what leaves it (it follows only
// traffic a rule makes it look at); why not, when that cannot be done here.
std::optional<std::string> trackLoopback(const ScopedNetns& netns) {
    if (!netns.created()) return "needs root and network namespaces";
    SpawnCommandRunner run;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "-n", netns.name(), "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "netns", "exec", netns.name(), "iptables", "-w", "-A", "OUTPUT", "-m", "conntrack",
                                   "--ctstate", "NEW,ESTABLISHED", "-j", "ACCEPT"}}) {
        const auto result = run.run(argv, {});
        if (!result.succeeded()) return result.output;
    }
    return std::nullopt;
}

// Byte counts of a real connection come out of the conntrack listing with its own tuple.
TEST(ConntrackSourceNetns, ListsAConnectionWithItsByteCounts) {
    ScopedNetns netns("ct");
    if (const auto why = trackLoopback(netns)) GTEST_SKIP() << *why;

    std::mutex mutex;
    std::condition_variable seen;
    std::optional<ConntrackSample> match;
    FiveTuple tuple;
    NetfilterConntrackSource source(std::chrono::milliseconds(20));

    std::thread inside([&] {
        const int fd = ::open(("/run/netns/" + netns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        std::ofstream("/proc/sys/net/netfilter/nf_conntrack_acct") << "1\n";

        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof server;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        sockaddr_in local{};
        length = sizeof local;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        tuple = FiveTuple{6, *IPAddress::parse("127.0.0.1"), *IPAddress::parse("127.0.0.1"), ntohs(local.sin_port),
                          ntohs(server.sin_port)};
        const int accepted = ::accept(listener, nullptr, nullptr);
        const std::string data(1000, 'x');
        ASSERT_EQ(::send(client, data.data(), data.size(), MSG_NOSIGNAL), 1000);

        ASSERT_TRUE(source.start([&](const ConntrackSample& s) {
            std::lock_guard lock(mutex);
            if (s.tuple == tuple && s.originalBytes >= 1000) {
                match = s;
                seen.notify_all();
            }
        }));
        {
            std::unique_lock lock(mutex);
            // A bound on the wait, so a broken listing fails instead of hanging.
            seen.wait_for(lock, std::chrono::seconds(10), [&] { return match.has_value(); });
        }
        source.stop();
        ::close(accepted);
        ::close(client);
        ::close(listener);
    });
    inside.join();
    ASSERT_TRUE(match);
    EXPECT_FALSE(match->destroyed);
    // 1000 bytes of data plus the headers of the handshake and the data segment.
    EXPECT_GT(match->originalBytes, 1000u);
    EXPECT_GT(match->replyBytes, 0u);
}

// Every birth and every end reaches the handler, with the entry's id, when they come faster
// than one receive each: a burst of new flows, then a flush of the table that ends them all.
TEST(ConntrackSourceNetns, DeliversEachBirthAndEndOfABurst) {
    ScopedNetns netns("ctburst");
    if (const auto why = trackLoopback(netns)) GTEST_SKIP() << *why;
    constexpr int kFlows = 300;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint16_t, std::uint32_t> born;  // by source port: the entry's id
    std::map<std::uint16_t, std::uint32_t> ended;
    std::uint16_t serverPort = 0;
    // Listings only every minute: the events alone must tell.
    NetfilterConntrackSource source(std::chrono::minutes(1));
    auto waitFor = [&](const std::map<std::uint16_t, std::uint32_t>& seen) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= kFlows; });
    };

    std::thread inside([&] {
        const int fd = ::open(("/run/netns/" + netns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
        serverPort = ntohs(address.sin_port);
        ASSERT_TRUE(source.start([&](const ConntrackSample& s) {
            if (s.tuple.destinationPort != serverPort || s.tuple.protocol != IPPROTO_UDP) return;
            std::lock_guard lock(mutex);
            if (s.born) born[s.tuple.sourcePort] = s.id;
            if (s.destroyed) ended[s.tuple.sourcePort] = s.id;
            changed.notify_all();
        }));
        // The first listing comes at once; the burst follows it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Held open so that each flow has a port of its own.
        std::vector<int> clients;
        for (int i = 0; i < kFlows; ++i) {
            clients.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(::sendto(clients.back(), "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
        }
        for (int client : clients) ::close(client);
        EXPECT_TRUE(waitFor(born)) << born.size() << " births";
        nfct_handle* table = nfct_open(CONNTRACK, 0);
        ASSERT_NE(table, nullptr);
        std::uint32_t family = AF_INET;
        EXPECT_EQ(nfct_query(table, NFCT_Q_FLUSH, &family), 0);
        nfct_close(table);
        EXPECT_TRUE(waitFor(ended)) << ended.size() << " ends";
        source.stop();
        ::close(server);
    });
    inside.join();
    std::lock_guard lock(mutex);
    ASSERT_EQ(born.size(), static_cast<std::size_t>(kFlows));
    // Each end names the entry its birth named.
    EXPECT_EQ(ended, born);
}

}  // namespace
}  // namespace brenvik::extension
