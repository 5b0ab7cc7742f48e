#pragma once
// Socket owners from the kernel: sock_diag (NETLINK_INET_DIAG) finds the socket of a
// connection and its inode, the file descriptors under /proc name the process holding it.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "netfilter/socket_owner_resolver.h"
#include "platform/procfs.h"

namespace brenvik::extension {

// One socket as sock_diag lists it, addresses in the socket's own family.
struct DiagSocket {
    IPAddress localAddress;
    std::uint16_t localPort = 0;
    IPAddress remoteAddress;
    std::uint16_t remotePort = 0;
    bool listening = false;
    std::uint64_t inode = 0;
    uid_t uid = 0;
};

class SocketTable {
public:
    virtual ~SocketTable() = default;
    // Sockets of the protocol (6 or 17) in the family that could own `local` -> `remote`.
    virtual std::vector<DiagSocket> sockets(IPFamily family, std::uint8_t protocol) = 0;
};

// The kernel's sockets over a NETLINK_SOCK_DIAG dump.
class SockDiagSocketTable final : public SocketTable {
public:
    std::vector<DiagSocket> sockets(IPFamily family, std::uint8_t protocol) override;
};

// Picks the socket that owns a connection: a connected socket with both ends equal first, then
// one bound to the local end (a listener, or an unconnected UDP socket), exact address before
// a wildcard one. IPv4 connections also match IPv6 sockets through mapped addresses.
std::optional<DiagSocket> bestOwningSocket(const std::vector<DiagSocket>& sockets, const IPAddress& localAddress,
                                           std::uint16_t localPort, const IPAddress& remoteAddress,
                                           std::uint16_t remotePort);

// Socket inode -> pid, from /proc/<pid>/fd; cached, with a re-scan on a miss.
class SocketInodeIndex {
public:
    explicit SocketInodeIndex(const cg::platform::ProcFs& procfs, std::size_t capacity = 65536);
    std::optional<pid_t> pidForInode(std::uint64_t inode);
    // Full scans done so far (tests check the cache spares them).
    std::uint64_t fullScans() const;

private:
    void remember(std::uint64_t inode, pid_t pid);
    const cg::platform::ProcFs& procfs_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, pid_t> owners_;
    // Processes that owned sockets lately: looked at first, since most connections come from a few.
    std::deque<pid_t> recentOwners_;
    std::uint64_t fullScans_ = 0;
};

class SockDiagOwnerResolver final : public SocketOwnerResolver {
public:
    SockDiagOwnerResolver(SocketTable& table, const cg::platform::ProcFs& procfs);
    std::optional<cg::platform::AuditToken> owner(const FiveTuple& tuple, cg::Flow::Direction direction) override;

private:
    SocketTable& table_;
    const cg::platform::ProcFs& procfs_;
    SocketInodeIndex index_;
};

}  // namespace brenvik::extension
