#pragma once
// Socket owners from the kernel: the record a BPF program made when the connection started or
// its socket was created or used, found by the connection's ends; else one exact sock_diag
// (NETLINK_INET_DIAG) request finds the socket by its addresses and ports (never a dump of the
// whole table), and its owner comes from the record by the socket's cookie or, where there is
// none, from the processes of the socket's uid under /proc.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "netfilter/socket_owner_resolver.h"
#include "platform/procfs.h"

namespace brenvik::extension {

// One socket as sock_diag reports it, addresses in the socket's own family.
struct DiagSocket {
    IPAddress localAddress;
    std::uint16_t localPort = 0;
    IPAddress remoteAddress;
    std::uint16_t remotePort = 0;
    std::uint64_t inode = 0;
    uid_t uid = 0;
    // The kernel's socket cookie, the key of the BPF program's records.
    std::uint64_t cookie = 0;
};

class SocketTable {
public:
    virtual ~SocketTable() = default;
    // The socket the kernel gives the connection's packets to: the connected socket, else the
    // listener or unconnected socket bound to the local end. Protocol 6 or 17.
    virtual std::optional<DiagSocket> find(std::uint8_t protocol, const IPAddress& localAddress, std::uint16_t localPort,
                                           const IPAddress& remoteAddress, std::uint16_t remotePort) = 0;
    // Aborts that socket, named by its cookie as well (sock_diag's SOCK_DESTROY); false when the
    // kernel refuses or lacks it.
    virtual bool destroy(std::uint8_t, const DiagSocket&) { return false; }
};

// The kernel's sockets over NETLINK_SOCK_DIAG, one request per lookup.
class SockDiagSocketTable final : public SocketTable {
public:
    std::optional<DiagSocket> find(std::uint8_t protocol, const IPAddress& localAddress, std::uint16_t localPort,
                                   const IPAddress& remoteAddress, std::uint16_t remotePort) override;
    bool destroy(std::uint8_t protocol, const DiagSocket& socket) override;
};

// Owners recorded as sockets are made and used, by socket cookie and on the socket, and as
// outgoing connections start, by their addresses and ports.
class SocketOwnerRecords {
public:
    virtual ~SocketOwnerRecords() = default;
    virtual std::optional<cg::platform::AuditToken> owner(const DiagSocket& socket) = 0;
    // `outgoing` in the direction of its first packet; nothing when it was not recorded.
    virtual std::optional<cg::platform::AuditToken> ownerOfConnection(const FiveTuple& outgoing) = 0;
    // The record on the socket the kernel gives the connection's packets to, found by its ends
    // as that socket sees them (`ends.source` is its local end) in the calling thread's network
    // namespace; nothing when there is no such socket or it has no record.
    virtual std::optional<cg::platform::AuditToken> ownerOfSocket(const FiveTuple& ends) = 0;
};

// Socket inode -> pid, from /proc/<pid>/fd of the processes of the socket's uid only; what a
// scan sees is remembered, and the uid of each process is read once.
// A socket closed before its owner's descriptors are read (a datagram sent from a socket closed
// at once) is found by no scan, and each such miss read every process of its uid. One complete
// scan that began after such a socket was seen answers for it: many of them, waiting together,
// share one scan instead of one each.
class SocketInodeIndex {
public:
    explicit SocketInodeIndex(const cg::platform::ProcFs& procfs, std::size_t capacity = 65536);
    // Taken once the socket was seen open: scans begun after it can tell whether it still is.
    using Ticket = std::uint64_t;
    Ticket ticket() const { return scansBegun_.load(); }
    // seenAt: the ticket taken when the socket was seen; none, a scan of its own.
    std::optional<pid_t> pidForInode(std::uint64_t inode, uid_t uid, std::optional<Ticket> seenAt = std::nullopt);
    // Processes whose descriptors were read so far (tests check the scans stay within the uid).
    std::uint64_t processesRead() const;

private:
    void remember(std::uint64_t inode, pid_t pid);
    const cg::platform::ProcFs& procfs_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, pid_t> owners_;
    std::unordered_map<pid_t, uid_t> uidOf_;
    // Processes that owned sockets lately: looked at first, since most connections come from a few.
    std::deque<pid_t> recentOwners_;
    std::uint64_t processesRead_ = 0;
    // Per uid, the last scan that read all its processes without finding what it looked for:
    // its number and every socket it saw (kept apart from owners_, which a full cache clears).
    struct CompleteScan {
        Ticket number = 0;
        std::unordered_map<std::uint64_t, pid_t> sockets;
    };
    std::unordered_map<uid_t, CompleteScan> lastCompleteScan_;
    std::atomic<Ticket> scansBegun_{0};
};

class SockDiagOwnerResolver final : public SocketOwnerResolver {
public:
    // records: the BPF program's, when it runs; without them (or when they do not know the
    // socket) the /proc index answers.
    SockDiagOwnerResolver(SocketTable& table, const cg::platform::ProcFs& procfs,
                          std::shared_ptr<SocketOwnerRecords> records = nullptr);
    std::optional<cg::platform::AuditToken> owner(const FiveTuple& tuple, cg::Flow::Direction direction) override;
    QuickAnswer ownerWithoutSearch(const FiveTuple& tuple, cg::Flow::Direction direction) override;
    bool abortLocalSocket(const FiveTuple& tuple, cg::Flow::Direction direction) override;

private:
    // `ends`: the connection as its local socket sees it (source: the local end).
    // An outgoing connection the records know by its ends, else the record on its socket: no
    // question to sock_diag.
    std::optional<cg::platform::AuditToken> recordedOwner(const FiveTuple& ends, cg::Flow::Direction direction);
    std::optional<DiagSocket> socketOf(const FiveTuple& ends);

    SocketTable& table_;
    const cg::platform::ProcFs& procfs_;
    std::shared_ptr<SocketOwnerRecords> records_;
    SocketInodeIndex index_;
};

}  // namespace brenvik::extension
