#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "netfilter/sock_diag_owner_resolver.h"
#include "temp_dir.h"

namespace brenvik::extension {
namespace {

IPAddress ip(const char* text) { return *IPAddress::parse(text); }

DiagSocket sock(const char* local, std::uint16_t lport, const char* remote, std::uint16_t rport, std::uint64_t inode,
                bool listening = false) {
    return DiagSocket{ip(local), lport, ip(remote), rport, listening, inode, 1000};
}

TEST(BestOwningSocket, PrefersTheConnectionItselfThenExactBindingsThenWildcards) {
    struct Case {
        const char* name;
        std::vector<DiagSocket> sockets;
        std::optional<std::uint64_t> inode;
    };
    const auto local = ip("10.0.0.2");
    const auto remote = ip("93.184.216.34");
    const std::vector<Case> cases = {
        {"connected_socket", {sock("0.0.0.0", 40000, "0.0.0.0", 0, 1), sock("10.0.0.2", 40000, "93.184.216.34", 443, 2)}, 2},
        {"other_connection_on_the_same_port", {sock("10.0.0.2", 40000, "93.184.216.35", 443, 3)}, std::nullopt},
        {"exact_binding_over_wildcard", {sock("0.0.0.0", 40000, "0.0.0.0", 0, 4), sock("10.0.0.2", 40000, "0.0.0.0", 0, 5)}, 5},
        {"dual_stack_listener", {sock("::", 40000, "::", 0, 6, true)}, 6},
        {"mapped_connection", {sock("::ffff:10.0.0.2", 40000, "::ffff:93.184.216.34", 443, 7)}, 7},
        {"other_local_address", {sock("10.0.0.3", 40000, "0.0.0.0", 0, 8)}, std::nullopt},
        {"other_port", {sock("0.0.0.0", 40001, "0.0.0.0", 0, 9)}, std::nullopt},
        {"time_wait_without_inode", {sock("10.0.0.2", 40000, "93.184.216.34", 443, 0)}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto best = bestOwningSocket(c.sockets, local, 40000, remote, 443);
        EXPECT_EQ(best ? std::optional<std::uint64_t>(best->inode) : std::nullopt, c.inode) << c.name;
    }
}

class SocketInodeIndexTest : public ::testing::Test {
protected:
    void process(pid_t pid, std::vector<std::uint64_t> inodes) {
        const auto dir = root_.path() / std::to_string(pid);
        cg::testing::writeFile(dir / "stat", std::to_string(pid) +
                                                 " (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(500 + pid) +
                                                 " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
        cg::testing::writeFile(dir / "status", "Uid:\t1000\t1000\t1000\t1000\n");
        std::filesystem::create_directories(dir / "fd");
        int fd = 3;
        for (auto inode : inodes) {
            std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / std::to_string(fd++));
        }
    }
    cg::testing::TempDir root_;
};

TEST_F(SocketInodeIndexTest, FindsOwnersAndScansAgainOnlyForUnknownInodes) {
    process(10, {100, 101});
    process(20, {200});
    cg::platform::ProcFs procfs(root_.path());
    SocketInodeIndex index(procfs);
    EXPECT_EQ(index.pidForInode(200), 20);
    EXPECT_EQ(index.fullScans(), 1u);
    EXPECT_EQ(index.pidForInode(100), 10);  // remembered from the first scan
    EXPECT_EQ(index.fullScans(), 1u);
    // A new socket of a recent owner is found without a full scan.
    std::filesystem::create_symlink("socket:[202]", root_.path() / "20" / "fd" / "9");
    EXPECT_EQ(index.pidForInode(202), 20);
    EXPECT_EQ(index.fullScans(), 1u);
    EXPECT_FALSE(index.pidForInode(999));
    EXPECT_EQ(index.fullScans(), 2u);
}

class FixedSocketTable final : public SocketTable {
public:
    std::vector<DiagSocket> v4, v6;
    std::vector<DiagSocket> sockets(IPFamily family, std::uint8_t) override { return family == IPFamily::v4 ? v4 : v6; }
};

TEST_F(SocketInodeIndexTest, ResolverGivesTheTokenOfTheOwnerInEitherDirection) {
    process(30, {300});
    process(40, {400});
    cg::platform::ProcFs procfs(root_.path());
    FixedSocketTable table;
    table.v4 = {sock("10.0.0.2", 40000, "93.184.216.34", 443, 300)};
    table.v6 = {sock("::", 22, "::", 0, 400, true)};
    SockDiagOwnerResolver resolver(table, procfs);
    const FiveTuple outgoing{6, ip("10.0.0.2"), ip("93.184.216.34"), 40000, 443};
    const FiveTuple incoming{6, ip("198.51.100.9"), ip("10.0.0.2"), 52000, 22};
    EXPECT_EQ(resolver.owner(outgoing, cg::Flow::Direction::outbound), procfs.auditToken(30));
    EXPECT_EQ(resolver.owner(incoming, cg::Flow::Direction::inbound), procfs.auditToken(40));
    EXPECT_FALSE(resolver.owner(incoming, cg::Flow::Direction::outbound));
}

// The kernel's own table names this very process as the owner of a connected socket.
TEST(SockDiagOwnerResolver, FindsThisProcessForItsOwnConnection) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);

    SockDiagSocketTable table;
    SockDiagOwnerResolver resolver(table, cg::platform::ProcFs::system());
    const FiveTuple tuple{6, ip("127.0.0.1"), ip("127.0.0.1"), ntohs(local.sin_port), ntohs(address.sin_port)};
    const auto owner = resolver.owner(tuple, cg::Flow::Direction::outbound);
    ::close(client);
    ::close(listener);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, ::getpid());
}

}  // namespace
}  // namespace brenvik::extension
