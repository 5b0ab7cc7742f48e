#include "netfilter/sock_diag_owner_resolver.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace brenvik::extension {

namespace {

constexpr int kTCPListen = 10;  // TCP_LISTEN
constexpr std::size_t kRecentOwners = 16;

IPAddress fromDiag(std::uint8_t family, const __be32* words) {
    return family == AF_INET ? IPAddress::v4(reinterpret_cast<const std::uint8_t*>(words))
                             : IPAddress::v6(reinterpret_cast<const std::uint8_t*>(words));
}

// The address as an IPv6 socket sees it (IPv4 becomes ::ffff:a.b.c.d).
IPAddress asIPv6(const IPAddress& a) {
    if (a.family == IPFamily::v6) return a;
    std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(bytes + 12, a.bytes.data(), 4);
    return IPAddress::v6(bytes);
}

bool isWildcard(const IPAddress& a) {
    return std::all_of(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.length()),
                       [](std::uint8_t b) { return b == 0; });
}

bool sameAddress(const IPAddress& socketAddress, const IPAddress& connectionAddress) {
    if (socketAddress.family == connectionAddress.family) return socketAddress == connectionAddress;
    return asIPv6(socketAddress) == asIPv6(connectionAddress);
}

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // A dump that never ends must not hold a worker for good.
        const timeval limit{1, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::vector<DiagSocket> SockDiagSocketTable::sockets(IPFamily family, std::uint8_t protocol) {
    std::vector<DiagSocket> result;
    NetlinkSocket socket;
    if (socket.fd() < 0) return result;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = family == IPFamily::v4 ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return result;
    }
    std::vector<char> buffer(32768);
    while (true) {
        const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return result;
        }
        if (n == 0) return result;
        // Walks the messages by hand: each header must fit, and its length must fit what is left.
        std::size_t offset = 0;
        const auto received = static_cast<std::size_t>(n);
        while (offset + sizeof(nlmsghdr) <= received) {
            auto* h = reinterpret_cast<nlmsghdr*>(buffer.data() + offset);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - offset) break;
            offset += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return result;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            DiagSocket s;
            s.localAddress = fromDiag(msg->idiag_family, msg->id.idiag_src);
            s.remoteAddress = fromDiag(msg->idiag_family, msg->id.idiag_dst);
            s.localPort = ntohs(msg->id.idiag_sport);
            s.remotePort = ntohs(msg->id.idiag_dport);
            s.listening = protocol == IPPROTO_TCP && msg->idiag_state == kTCPListen;
            s.inode = msg->idiag_inode;
            s.uid = msg->idiag_uid;
            result.push_back(s);
        }
    }
}

std::optional<DiagSocket> bestOwningSocket(const std::vector<DiagSocket>& sockets, const IPAddress& localAddress,
                                           std::uint16_t localPort, const IPAddress& remoteAddress,
                                           std::uint16_t remotePort) {
    std::optional<DiagSocket> best;
    int bestScore = 0;
    for (const auto& s : sockets) {
        if (s.localPort != localPort || s.inode == 0) continue;
        const bool localExact = sameAddress(s.localAddress, localAddress);
        if (!localExact && !isWildcard(s.localAddress)) continue;
        int score = 0;
        if (s.remotePort != 0 && !s.listening) {
            // A connected socket counts only when it is this very connection.
            if (s.remotePort != remotePort || !sameAddress(s.remoteAddress, remoteAddress)) continue;
            score = 4;
        } else {
            score = localExact ? 2 : 1;
        }
        if (score > bestScore) {
            bestScore = score;
            best = s;
        }
    }
    return best;
}

SocketInodeIndex::SocketInodeIndex(const cg::platform::ProcFs& procfs, std::size_t capacity)
    : procfs_(procfs), capacity_(std::max<std::size_t>(capacity, 16)) {}

void SocketInodeIndex::remember(std::uint64_t inode, pid_t pid) {
    if (owners_.size() >= capacity_) owners_.clear();
    owners_[inode] = pid;
}

std::optional<pid_t> SocketInodeIndex::pidForInode(std::uint64_t inode) {
    std::lock_guard lock(mutex_);
    if (auto it = owners_.find(inode); it != owners_.end()) return it->second;
    auto holds = [&](pid_t pid) {
        const auto inodes = procfs_.socketInodes(pid);
        return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
    };
    auto noteOwner = [&](pid_t pid) {
        remember(inode, pid);
        recentOwners_.erase(std::remove(recentOwners_.begin(), recentOwners_.end(), pid), recentOwners_.end());
        recentOwners_.push_front(pid);
        if (recentOwners_.size() > kRecentOwners) recentOwners_.pop_back();
    };
    for (pid_t pid : std::vector<pid_t>(recentOwners_.begin(), recentOwners_.end())) {
        if (holds(pid)) {
            noteOwner(pid);
            return pid;
        }
    }
    ++fullScans_;
    std::optional<pid_t> found;
    for (pid_t pid : procfs_.listPids()) {
        for (std::uint64_t held : procfs_.socketInodes(pid)) {
            // Everything seen on the way is remembered: the next miss is likely among them.
            if (owners_.size() < capacity_) owners_.emplace(held, pid);
            if (held == inode && !found) found = pid;
        }
    }
    if (found) noteOwner(*found);
    return found;
}

std::uint64_t SocketInodeIndex::fullScans() const {
    std::lock_guard lock(mutex_);
    return fullScans_;
}

SockDiagOwnerResolver::SockDiagOwnerResolver(SocketTable& table, const cg::platform::ProcFs& procfs)
    : table_(table), procfs_(procfs), index_(procfs) {}

std::optional<cg::platform::AuditToken> SockDiagOwnerResolver::owner(const FiveTuple& tuple, cg::Flow::Direction direction) {
    const bool outbound = direction == cg::Flow::Direction::outbound;
    const auto& localAddress = outbound ? tuple.source : tuple.destination;
    const auto localPort = outbound ? tuple.sourcePort : tuple.destinationPort;
    const auto& remoteAddress = outbound ? tuple.destination : tuple.source;
    const auto remotePort = outbound ? tuple.destinationPort : tuple.sourcePort;

    std::vector<DiagSocket> candidates = table_.sockets(localAddress.family, tuple.protocol);
    // IPv4 connections of dual-stack sockets are listed under IPv6.
    if (localAddress.family == IPFamily::v4) {
        auto v6 = table_.sockets(IPFamily::v6, tuple.protocol);
        candidates.insert(candidates.end(), v6.begin(), v6.end());
    }
    const auto socket = bestOwningSocket(candidates, localAddress, localPort, remoteAddress, remotePort);
    if (!socket) return std::nullopt;
    const auto pid = index_.pidForInode(socket->inode);
    if (!pid) return std::nullopt;
    return procfs_.auditToken(*pid);
}

}  // namespace brenvik::extension
