#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "netfilter/conntrack_monitor.h"
#include "netns_runner.h"

namespace brenvik::extension {
namespace {

using testing::ScopedNetns;

// Byte counts of a real connection come out of the conntrack listing with its own tuple.
TEST(ConntrackSourceNetns, ListsAConnectionWithItsByteCounts) {
    ScopedNetns netns("ct");
    if (!netns.created()) GTEST_SKIP() << "needs root and network namespaces";
    SpawnCommandRunner run;
    // Conntrack only follows traffic that a rule makes it look at.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "-n", netns.name(), "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "netns", "exec", netns.name(), "iptables", "-w", "-A", "OUTPUT", "-m", "conntrack",
                                   "--ctstate", "NEW,ESTABLISHED", "-j", "ACCEPT"}}) {
        const auto result = run.run(argv, {});
        if (!result.succeeded()) GTEST_SKIP() << result.output;
    }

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

}  // namespace
}  // namespace brenvik::extension
