#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <map>

#include "netfilter/bpf_socket_owners.h"
#include "netfilter/sock_diag_owner_resolver.h"
#include "temp_dir.h"

namespace brenvik::extension {
namespace {

IPAddress ip(const char* text) { return *IPAddress::parse(text); }

class SocketInodeIndexTest : public ::testing::Test {
protected:
    void process(pid_t pid, uid_t uid, std::vector<std::uint64_t> inodes) {
        const auto dir = root_.path() / std::to_string(pid);
        cg::testing::writeFile(dir / "stat", std::to_string(pid) +
                                                 " (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(500 + pid) +
                                                 " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
        const auto id = std::to_string(uid);
        cg::testing::writeFile(dir / "status", "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n");
        std::filesystem::create_directories(dir / "fd");
        int fd = 3;
        for (auto inode : inodes) {
            std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / std::to_string(fd++));
        }
    }
    cg::testing::TempDir root_;
};

// Only the processes of the socket's uid are read, each once until it owns a new socket.
TEST_F(SocketInodeIndexTest, LooksOnlyAmongTheProcessesOfTheSocketsUid) {
    process(10, 1000, {100, 101});
    process(20, 1000, {200});
    for (pid_t other = 30; other < 40; ++other) process(other, 2000, {static_cast<std::uint64_t>(other * 10)});
    cg::platform::ProcFs procfs(root_.path());
    SocketInodeIndex index(procfs);
    EXPECT_EQ(index.pidForInode(200, 1000), 20);
    EXPECT_EQ(index.pidForInode(100, 1000), 10);
    const auto readForUser = index.processesRead();
    EXPECT_LE(readForUser, 2u);
    EXPECT_EQ(index.pidForInode(101, 1000), 10);  // remembered from the scan that found 100
    EXPECT_EQ(index.processesRead(), readForUser);
    // A socket of another user is not looked for among this user's processes, nor theirs among his.
    EXPECT_FALSE(index.pidForInode(300, 1000));
    EXPECT_EQ(index.processesRead(), readForUser + 2);
    EXPECT_EQ(index.pidForInode(350, 2000), 35);
    // A new socket of a recent owner is found reading that process alone.
    std::filesystem::create_symlink("socket:[202]", root_.path() / "20" / "fd" / "9");
    const auto before = index.processesRead();
    EXPECT_EQ(index.pidForInode(202, 1000), 20);
    EXPECT_EQ(index.processesRead(), before + 1);
}

// One user's burst of datagrams from sockets closed at once: each socket was seen open, then was
// gone before its owner's descriptors were read. One scan of that user's processes begun after
// they were seen answers for all of them; a socket that scan saw open keeps its owner, and one
// seen after it gets a scan of its own.
TEST_F(SocketInodeIndexTest, OneCompleteScanAnswersForEverySocketSeenBeforeIt) {
    constexpr uid_t kNobody = 65534;
    // Forty sockets in one process: more than the smallest index remembers, so it clears while
    // reading them and only the scan's own record still knows the early ones.
    std::vector<std::uint64_t> many;
    for (std::uint64_t inode = 1000; inode < 1040; ++inode) many.push_back(inode);
    process(10, kNobody, many);
    process(20, kNobody, {200});
    process(30, 1000, {300});
    cg::platform::ProcFs procfs(root_.path());
    SocketInodeIndex index(procfs, 16);

    const auto seen = index.ticket();
    for (std::uint64_t gone = 5000; gone < 5100; ++gone) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(index.pidForInode(gone, kNobody, seen));
    }
    // One scan of the user's two processes, not one per socket.
    EXPECT_EQ(index.processesRead(), 2u);

    struct Case {
        const char* what;
        std::uint64_t inode;
        bool seenBeforeTheScan;
        std::optional<pid_t> owner;
        std::uint64_t processesRead;
    };
    const std::vector<Case> cases = {
        {"open in that scan, forgotten by the full index", 1001, true, 10, 0},
        {"open in that scan, in another process", 200, true, 20, 0},
        {"made after that scan", 201, false, 20, 2},
        {"another user's, never in that scan", 300, true, 30, 1},
    };
    std::filesystem::create_symlink("socket:[201]", root_.path() / "20" / "fd" / "9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = index.processesRead();
        const auto ticket = c.seenBeforeTheScan ? seen : index.ticket();
        EXPECT_EQ(index.pidForInode(c.inode, c.inode == 300 ? 1000 : kNobody, ticket), c.owner);
        EXPECT_LE(index.processesRead() - before, c.processesRead);
    }
}

class FixedSocketTable final : public SocketTable {
public:
    std::function<std::optional<DiagSocket>(std::uint8_t, const IPAddress&, std::uint16_t, const IPAddress&, std::uint16_t)> answer;
    std::optional<DiagSocket> find(std::uint8_t protocol, const IPAddress& local, std::uint16_t localPort, const IPAddress& remote,
                                   std::uint16_t remotePort) override {
        return answer(protocol, local, localPort, remote, remotePort);
    }
};

class FixedRecords final : public SocketOwnerRecords {
public:
    std::map<std::uint64_t, cg::platform::AuditToken> byCookie;
    std::map<std::string, cg::platform::AuditToken> byConnection;
    std::optional<cg::platform::AuditToken> owner(const DiagSocket& socket) override {
        auto it = byCookie.find(socket.cookie);
        return it == byCookie.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<cg::platform::AuditToken> ownerOfConnection(const FiveTuple& outgoing) override {
        auto it = byConnection.find(outgoing.description());
        return it == byConnection.end() ? std::nullopt : std::optional(it->second);
    }
    // Keyed by the socket's local port.
    std::map<std::uint16_t, cg::platform::AuditToken> onSocket;
    std::optional<cg::platform::AuditToken> ownerOfSocket(const FiveTuple& ends) override {
        auto it = onSocket.find(ends.sourcePort);
        return it == onSocket.end() ? std::nullopt : std::optional(it->second);
    }
};

// The socket is asked for by the connection's own ends, whichever way the first packet went;
// its owner comes from the records when they know it, else from /proc.
TEST_F(SocketInodeIndexTest, ResolverAsksForTheLocalEndAndPrefersTheRecords) {
    process(30, 1000, {300});
    process(40, 1000, {400});
    cg::platform::ProcFs procfs(root_.path());
    FixedSocketTable table;
    std::vector<std::string> asked;
    table.answer = [&](std::uint8_t, const IPAddress& local, std::uint16_t localPort, const IPAddress&, std::uint16_t remotePort)
        -> std::optional<DiagSocket> {
        asked.push_back(local.toString() + ":" + std::to_string(localPort) + ">" + std::to_string(remotePort));
        if (localPort == 40000) return DiagSocket{local, localPort, ip("93.184.216.34"), 443, 300, 1000, 7};
        if (localPort == 22) return DiagSocket{local, localPort, ip("0.0.0.0"), 0, 400, 1000, 8};
        return std::nullopt;
    };
    auto records = std::make_shared<FixedRecords>();
    SockDiagOwnerResolver resolver(table, procfs, records);
    const FiveTuple outgoing{6, ip("10.0.0.2"), ip("93.184.216.34"), 40000, 443};
    const FiveTuple incoming{6, ip("198.51.100.9"), ip("10.0.0.2"), 52000, 22};
    EXPECT_EQ(resolver.owner(outgoing, cg::Flow::Direction::outbound), procfs.auditToken(30));
    EXPECT_EQ(resolver.owner(incoming, cg::Flow::Direction::inbound), procfs.auditToken(40));
    EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.2:40000>443", "10.0.0.2:22>52000"}));
    records->byCookie[7] = cg::platform::AuditToken{4242, 1, 1000, 1000};
    EXPECT_EQ(resolver.owner(outgoing, cg::Flow::Direction::outbound)->pid, 4242);

    // An outgoing connection recorded by its ends needs no socket from the kernel; an incoming
    // one is always asked for (its listener owns it, whatever was recorded for those ends).
    records->byConnection[outgoing.description()] = cg::platform::AuditToken{5151, 1, 1000, 1000};
    records->byConnection[incoming.description()] = cg::platform::AuditToken{6161, 1, 1000, 1000};
    asked.clear();
    EXPECT_EQ(resolver.owner(outgoing, cg::Flow::Direction::outbound)->pid, 5151);
    EXPECT_EQ(resolver.ownerWithoutSearch(outgoing, cg::Flow::Direction::outbound).owner->pid, 5151);
    EXPECT_EQ(resolver.owner(incoming, cg::Flow::Direction::inbound), procfs.auditToken(40));
    EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.2:22>52000"}));

    // The record on the socket found by the connection's local end answers either way; the one
    // by the outgoing connection's ends still comes first.
    records->onSocket[22] = cg::platform::AuditToken{7171, 1, 1000, 1000};
    records->onSocket[40000] = cg::platform::AuditToken{8181, 1, 1000, 1000};
    asked.clear();
    EXPECT_EQ(resolver.owner(incoming, cg::Flow::Direction::inbound)->pid, 7171);
    EXPECT_EQ(resolver.ownerWithoutSearch(incoming, cg::Flow::Direction::inbound).owner->pid, 7171);
    EXPECT_EQ(resolver.owner(outgoing, cg::Flow::Direction::outbound)->pid, 5151);
    EXPECT_TRUE(asked.empty());
}

// One socket of each kind this process holds, and the connection the kernel would match it to.
struct KernelCase {
    const char* name;
    int family;
    int type;
    bool v6only;
    // Sets the socket up (other sockets it needs go into `keep`); returns the connection's tuple
    // (first packet's direction) and direction.
    std::function<std::pair<FiveTuple, cg::Flow::Direction>(int fd, std::vector<int>& keep)> prepare;
};

std::uint16_t portOf(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// An IPv6 address when it holds a colon, else IPv4.
SocketAddress socketAddress(const char* address, std::uint16_t port) {
    SocketAddress a;
    if (std::strchr(address, ':')) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        a.length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, address, &v4->sin_addr);
        a.length = sizeof *v4;
    }
    return a;
}

void bindTo(int fd, const char* address) {
    const auto a = socketAddress(address, 0);
    ASSERT_EQ(::bind(fd, a.get(), a.length), 0) << address;
}

void connectTo(int fd, const char* address, std::uint16_t port) {
    const auto a = socketAddress(address, port);
    ::connect(fd, a.get(), a.length);
}

// The kernel's own answer to one exact request names this very process, for each kind of socket.
TEST(SockDiagOwnerResolver, FindsThisProcessForEachKindOfSocket) {
    using D = cg::Flow::Direction;
    const std::vector<KernelCase> cases = {
        {"tcp connecting", AF_INET, SOCK_STREAM, false,
         [](int fd, std::vector<int>& keep) {
             const int listener = keep.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
             bindTo(listener, "127.0.0.1");
             ::listen(listener, 1);
             connectTo(fd, "127.0.0.1", portOf(listener));
             return std::pair{FiveTuple{6, ip("127.0.0.1"), ip("127.0.0.1"), portOf(fd), portOf(listener)}, D::outbound};
         }},
        {"tcp listener, first packet in", AF_INET, SOCK_STREAM, false,
         [](int fd, std::vector<int>&) {
             bindTo(fd, "127.0.0.1");
             ::listen(fd, 1);
             return std::pair{FiveTuple{6, ip("127.0.0.1"), ip("127.0.0.1"), 1, portOf(fd)}, D::inbound};
         }},
        {"tcp dual-stack listener, IPv4 packet", AF_INET6, SOCK_STREAM, false,
         [](int fd, std::vector<int>&) {
             bindTo(fd, "::");
             ::listen(fd, 1);
             return std::pair{FiveTuple{6, ip("127.0.0.1"), ip("127.0.0.1"), 1, portOf(fd)}, D::inbound};
         }},
        {"tcp over IPv6", AF_INET6, SOCK_STREAM, true,
         [](int fd, std::vector<int>& keep) {
             const int listener = keep.emplace_back(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
             bindTo(listener, "::1");
             ::listen(listener, 1);
             connectTo(fd, "::1", portOf(listener));
             return std::pair{FiveTuple{6, ip("::1"), ip("::1"), portOf(fd), portOf(listener)}, D::outbound};
         }},
        {"udp connected", AF_INET, SOCK_DGRAM, false,
         [](int fd, std::vector<int>&) {
             connectTo(fd, "127.0.0.1", 9);
             return std::pair{FiveTuple{17, ip("127.0.0.1"), ip("127.0.0.1"), portOf(fd), 9}, D::outbound};
         }},
        {"udp unconnected, wildcard", AF_INET, SOCK_DGRAM, false,
         [](int fd, std::vector<int>&) {
             bindTo(fd, "0.0.0.0");
             return std::pair{FiveTuple{17, ip("127.0.0.1"), ip("127.0.0.1"), portOf(fd), 9}, D::outbound};
         }},
        {"udp over IPv6", AF_INET6, SOCK_DGRAM, true,
         [](int fd, std::vector<int>&) {
             bindTo(fd, "::1");
             return std::pair{FiveTuple{17, ip("::1"), ip("::1"), portOf(fd), 53}, D::outbound};
         }},
    };
    SockDiagSocketTable table;
    SockDiagOwnerResolver resolver(table, cg::platform::ProcFs::system());
    for (const auto& c : cases) {
        const int fd = ::socket(c.family, c.type | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << c.name;
        const int v6only = c.v6only ? 1 : 0;
        if (c.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        std::vector<int> keep;
        auto [tuple, direction] = c.prepare(fd, keep);
        if (::testing::Test::HasFatalFailure()) return;
        const auto owner = resolver.owner(tuple, direction);
        ::close(fd);
        for (int other : keep) ::close(other);
        ASSERT_TRUE(owner) << c.name;
        EXPECT_EQ(owner->pid, ::getpid()) << c.name;
    }
}

// Forwards to sock_diag and counts the questions.
class CountingSocketTable final : public SocketTable {
public:
    SockDiagSocketTable kernel;
    int asked = 0;
    std::optional<DiagSocket> find(std::uint8_t protocol, const IPAddress& local, std::uint16_t localPort, const IPAddress& remote,
                                   std::uint16_t remotePort) override {
        ++asked;
        return kernel.find(protocol, local, localPort, remote, remotePort);
    }
};

// With the BPF program running, the owner comes from its record rather than from /proc: the
// records see an empty /proc, yet name this process as the real one does. Outgoing TCP
// connections are known by their ends before their SYN leaves; every socket, found by its
// ends, carries its record, so no connection needs a question to sock_diag. The records by
// cookie (for sockets sock_diag finds) hold the same owner.
TEST(BPFSocketOwners, RecordsTheProcessThatConnects) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading a BPF program needs root";
    std::string reason;
    cg::testing::TempDir emptyProc;
    const cg::platform::ProcFs nothingToRead(emptyProc.path());
    auto records = BPFSocketOwners::start(nothingToRead, reason);
    if (!records) GTEST_SKIP() << "no BPF here: " << reason;
    CountingSocketTable table;
    SockDiagOwnerResolver resolver(table, cg::platform::ProcFs::system(), records);
    const auto self = cg::platform::ProcFs::system().auditToken(::getpid());
    struct Case {
        const char* name;
        int family;
        int type;
        const char* server;
        // Where the first packet's tuple says it comes from (an IPv6 socket sending IPv4 to a
        // mapped address names the IPv4 one).
        const char* local;
        const char* remote;
        bool connects;
        bool recordedByEnds;
    };
    const Case cases[] = {
        {"tcp", AF_INET, SOCK_STREAM, "127.0.0.1", "127.0.0.1", "127.0.0.1", true, true},
        {"tcp over IPv6", AF_INET6, SOCK_STREAM, "::1", "::1", "::1", true, true},
        {"tcp from IPv6 to a mapped IPv4 address", AF_INET6, SOCK_STREAM, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1", true,
         true},
        {"udp connected", AF_INET, SOCK_DGRAM, "127.0.0.1", "127.0.0.1", "127.0.0.1", true, false},
        {"udp unconnected", AF_INET, SOCK_DGRAM, "127.0.0.1", "127.0.0.1", "127.0.0.1", false, false},
        {"udp unconnected over IPv6", AF_INET6, SOCK_DGRAM, "::1", "::1", "::1", false, false},
    };
    for (const auto& c : cases) {
        const bool v4Server = std::strchr(c.server, '.') && !std::strchr(c.server, ':');
        const int server = ::socket(v4Server ? AF_INET : AF_INET6, c.type | SOCK_CLOEXEC, 0);
        bindTo(server, v4Server ? c.server : (std::strchr(c.server, '.') ? "::" : c.server));
        if (c.type == SOCK_STREAM) ::listen(server, 1);
        const int fd = ::socket(c.family, c.type | SOCK_CLOEXEC, 0);
        if (c.connects) {
            connectTo(fd, c.server, portOf(server));
        } else {
            const auto to = socketAddress(c.server, portOf(server));
            ASSERT_EQ(::sendto(fd, "x", 1, 0, to.get(), to.length), 1) << c.name;
        }
        const FiveTuple tuple{static_cast<std::uint8_t>(c.type == SOCK_STREAM ? 6 : 17), ip(c.local), ip(c.remote), portOf(fd),
                              portOf(server)};
        const auto byEnds = records->ownerOfConnection(tuple);
        const auto answeredBefore = records->answered();
        const int askedBefore = table.asked;
        const auto owner = resolver.owner(tuple, cg::Flow::Direction::outbound);
        EXPECT_EQ(table.asked, askedBefore) << c.name << ": sock_diag was asked";
        EXPECT_EQ(records->answered(), answeredBefore + 1) << c.name << ": not answered from the records";
        // Its socket's record, found by its local end; and the peer's socket (the server's, or
        // for TCP the connection it accepts, which carries the listener's record) by the other.
        EXPECT_EQ(records->ownerOfSocket(tuple), self) << c.name;
        EXPECT_EQ(records->ownerOfSocket(tuple.reversed()), self) << c.name << ", peer";
        const auto diag = table.kernel.find(tuple.protocol, tuple.source, tuple.sourcePort, tuple.destination, tuple.destinationPort);
        ::close(fd);
        ::close(server);
        EXPECT_EQ(byEnds.has_value(), c.recordedByEnds) << c.name;
        if (byEnds) {
            EXPECT_EQ(byEnds, self) << c.name;
        }
        ASSERT_TRUE(owner) << c.name;
        EXPECT_EQ(owner, self) << c.name;
        ASSERT_TRUE(diag) << c.name;
        EXPECT_EQ(records->owner(*diag), self) << c.name << ", by cookie";
    }

    // No socket on those ends: no record, whichever way.
    const FiveTuple nobody{17, ip("127.0.0.1"), ip("127.0.0.1"), 9, 9};
    EXPECT_FALSE(records->ownerOfSocket(nobody));
    EXPECT_FALSE(records->ownerOfSocket(nobody.reversed()));
}

}  // namespace
}  // namespace brenvik::extension
