#include "netfilter/sock_diag_owner_resolver.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brenvik::extension {

namespace {

constexpr std::size_t kRecentOwners = 16;
// Users whose last complete scan is kept; a machine seldom has more making connections at once.
constexpr std::size_t kRememberedScanUids = 64;

IPAddress fromDiag(std::uint8_t family, const __be32* words) {
    return family == AF_INET ? IPAddress::v4(reinterpret_cast<const std::uint8_t*>(words))
                             : IPAddress::v6(reinterpret_cast<const std::uint8_t*>(words));
}

void toDiag(const IPAddress& address, __be32* words) {
    std::memcpy(words, address.bytes.data(), address.length());
}

// One netlink socket per thread, kept: a lookup is then one send and one receive.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // An answer that never comes must not hold a worker for good.
        const timeval limit{1, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    std::uint32_t nextSequence() { return ++sequence_; }

private:
    int fd_;
    std::uint32_t sequence_ = 0;
};

// One request for sockets in any state, of one family and protocol.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

DiagRequest diagRequest(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence, IPFamily family, std::uint8_t protocol) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family == IPFamily::v4 ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = ~0u;
    return message;
}

NetlinkSocket& threadSocket() {
    thread_local NetlinkSocket socket;
    return socket;
}

// Sends the request and hands each answer of its sequence to answer until answer decides;
// nothing when the send or a receive fails (a receive times out).
template <typename Result, std::size_t BufferSize, typename Answer>
std::optional<Result> exchange(NetlinkSocket& socket, const DiagRequest& message, const Answer& answer) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[BufferSize];
    for (;;) {
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        // Walks the messages by hand: each header must fit, and its length must fit what is left.
        std::size_t offset = 0;
        const auto received = static_cast<std::size_t>(n);
        while (offset + sizeof(nlmsghdr) <= received) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - offset) break;
            offset += NLMSG_ALIGN(h->nlmsg_len);
            // Answers to an earlier request that gave up waiting are skipped.
            if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
            if (std::optional<Result> decided = answer(*h)) return decided;
        }
    }
}

}  // namespace

std::optional<DiagSocket> SockDiagSocketTable::find(std::uint8_t protocol, const IPAddress& localAddress, std::uint16_t localPort,
                                                    const IPAddress& remoteAddress, std::uint16_t remotePort) {
    NetlinkSocket& socket = threadSocket();
    if (socket.fd() < 0) return std::nullopt;
    const std::uint32_t sequence = socket.nextSequence();
    DiagRequest message = diagRequest(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, sequence, localAddress.family, protocol);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // TCP looks the socket up by its own end first; UDP as a datagram from the remote end would
    // be, which also finds unconnected and wildcard-bound sockets.
    const bool tcp = protocol == IPPROTO_TCP;
    toDiag(tcp ? localAddress : remoteAddress, message.request.id.idiag_src);
    toDiag(tcp ? remoteAddress : localAddress, message.request.id.idiag_dst);
    message.request.id.idiag_sport = htons(tcp ? localPort : remotePort);
    message.request.id.idiag_dport = htons(tcp ? remotePort : localPort);
    using Found = std::optional<DiagSocket>;
    return exchange<Found, 8192>(socket, message, [](const nlmsghdr& h) -> std::optional<Found> {
               if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) return Found();
               if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
               const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
               DiagSocket s;
               s.localAddress = fromDiag(msg->idiag_family, msg->id.idiag_src);
               s.remoteAddress = fromDiag(msg->idiag_family, msg->id.idiag_dst);
               s.localPort = ntohs(msg->id.idiag_sport);
               s.remotePort = ntohs(msg->id.idiag_dport);
               s.inode = msg->idiag_inode;
               s.uid = msg->idiag_uid;
               s.cookie = static_cast<std::uint64_t>(msg->id.idiag_cookie[1]) << 32 | msg->id.idiag_cookie[0];
               return Found(s);
           })
        .value_or(std::nullopt);
}

bool SockDiagSocketTable::destroy(std::uint8_t protocol, const DiagSocket& target) {
    NetlinkSocket& socket = threadSocket();
    if (socket.fd() < 0) return false;
    const std::uint32_t sequence = socket.nextSequence();
    DiagRequest message = diagRequest(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, sequence, target.localAddress.family, protocol);
    // The cookie makes the kernel refuse any other socket its lookup may find for these ends,
    // the listener of a connection that is already gone above all.
    message.request.id.idiag_cookie[0] = static_cast<std::uint32_t>(target.cookie);
    message.request.id.idiag_cookie[1] = static_cast<std::uint32_t>(target.cookie >> 32);
    toDiag(target.localAddress, message.request.id.idiag_src);
    toDiag(target.remoteAddress, message.request.id.idiag_dst);
    message.request.id.idiag_sport = htons(target.localPort);
    message.request.id.idiag_dport = htons(target.remotePort);
    return exchange<bool, 1024>(socket, message, [](const nlmsghdr& h) -> std::optional<bool> {
               if (h.nlmsg_type != NLMSG_ERROR) return std::nullopt;
               if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
               return static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error == 0;
           })
        .value_or(false);
}

SocketInodeIndex::SocketInodeIndex(const cg::platform::ProcFs& procfs, std::size_t capacity)
    : procfs_(procfs), capacity_(std::max<std::size_t>(capacity, 16)) {}

void SocketInodeIndex::remember(std::uint64_t inode, pid_t pid) {
    if (owners_.size() >= capacity_) owners_.clear();
    owners_[inode] = pid;
}

std::optional<pid_t> SocketInodeIndex::pidForInode(std::uint64_t inode, uid_t uid, std::optional<Ticket> seenAt) {
    std::lock_guard lock(mutex_);
    if (auto it = owners_.find(inode); it != owners_.end()) return it->second;
    if (auto scan = lastCompleteScan_.find(uid); seenAt && scan != lastCompleteScan_.end() && scan->second.number >= *seenAt) {
        // That scan read every process of the uid after this socket was seen: had it still been
        // open, the scan would have seen it.
        const auto found = scan->second.sockets.find(inode);
        if (found == scan->second.sockets.end()) return std::nullopt;
        remember(inode, found->second);
        return found->second;
    }
    // Numbered before the process list is read: it sees every socket still open after this.
    const Ticket number = scansBegun_++;
    std::unordered_map<std::uint64_t, pid_t> seen;
    auto read = [&](pid_t pid) {
        ++processesRead_;
        std::optional<pid_t> found;
        for (std::uint64_t held : procfs_.socketInodes(pid)) {
            // Everything seen on the way is remembered: the next miss is likely among them.
            remember(held, pid);
            seen.emplace(held, pid);
            if (held == inode) found = pid;
        }
        return found;
    };
    auto noteOwner = [&](pid_t pid) {
        recentOwners_.erase(std::remove(recentOwners_.begin(), recentOwners_.end(), pid), recentOwners_.end());
        recentOwners_.push_front(pid);
        if (recentOwners_.size() > kRecentOwners) recentOwners_.pop_back();
        return pid;
    };
    // The process list is read again; only processes not seen before have their uid read.
    const auto pids = procfs_.listPids();
    std::unordered_map<pid_t, uid_t> current;
    current.reserve(pids.size());
    for (pid_t pid : pids) {
        auto known = uidOf_.find(pid);
        if (known != uidOf_.end()) {
            current.emplace(pid, known->second);
        } else if (auto euid = procfs_.euid(pid)) {
            current.emplace(pid, *euid);
        }
    }
    uidOf_ = std::move(current);
    auto ofUid = [&](pid_t pid) {
        auto it = uidOf_.find(pid);
        return it != uidOf_.end() && it->second == uid;
    };
    for (pid_t pid : std::vector<pid_t>(recentOwners_.begin(), recentOwners_.end())) {
        if (ofUid(pid) && read(pid)) return noteOwner(pid);
    }
    // Newest first: a new connection comes from a new process as often as from an old one, and
    // new processes have not been read yet.
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
        if (!ofUid(*it) || std::find(recentOwners_.begin(), recentOwners_.end(), *it) != recentOwners_.end()) continue;
        if (read(*it)) return noteOwner(*it);
    }
    // Every process of the uid was read: this scan answers for the sockets seen before it began.
    if (lastCompleteScan_.size() >= kRememberedScanUids && !lastCompleteScan_.contains(uid)) lastCompleteScan_.clear();
    lastCompleteScan_[uid] = CompleteScan{number, std::move(seen)};
    return std::nullopt;
}

std::uint64_t SocketInodeIndex::processesRead() const {
    std::lock_guard lock(mutex_);
    return processesRead_;
}

SockDiagOwnerResolver::SockDiagOwnerResolver(SocketTable& table, const cg::platform::ProcFs& procfs,
                                             std::shared_ptr<SocketOwnerRecords> records)
    : table_(table), procfs_(procfs), records_(std::move(records)), index_(procfs) {}

namespace {

// The connection as its local socket sees it: the first packet's tuple for one of ours, its
// reverse for one from outside.
FiveTuple localFirst(const FiveTuple& tuple, cg::Flow::Direction direction) {
    return direction == cg::Flow::Direction::outbound ? tuple : tuple.reversed();
}

}  // namespace

std::optional<DiagSocket> SockDiagOwnerResolver::socketOf(const FiveTuple& ends) {
    auto socket = table_.find(ends.protocol, ends.source, ends.sourcePort, ends.destination, ends.destinationPort);
    if (!socket || socket->inode == 0) return std::nullopt;
    return socket;
}

std::optional<cg::platform::AuditToken> SockDiagOwnerResolver::recordedOwner(const FiveTuple& ends,
                                                                             cg::Flow::Direction direction) {
    if (!records_) return std::nullopt;
    if (direction == cg::Flow::Direction::outbound) {
        if (auto token = records_->ownerOfConnection(ends)) return token;
    }
    // Not finding the socket this way is no answer: sock_diag is asked then, as it always was.
    return records_->ownerOfSocket(ends);
}

SocketOwnerResolver::QuickAnswer SockDiagOwnerResolver::ownerWithoutSearch(const FiveTuple& tuple, cg::Flow::Direction direction) {
    const FiveTuple ends = localFirst(tuple, direction);
    if (auto token = recordedOwner(ends, direction)) return {true, token};
    const auto socket = socketOf(ends);
    // No socket: the search would not find one either.
    if (!socket) return {true, std::nullopt};
    if (records_) {
        if (auto token = records_->owner(*socket)) return {true, token};
    }
    return {};
}

bool SockDiagOwnerResolver::abortLocalSocket(const FiveTuple& tuple, cg::Flow::Direction direction) {
    if (tuple.protocol != IPPROTO_TCP) return false;
    const FiveTuple ends = localFirst(tuple, direction);
    // Only the connection's own socket: for ends it no longer has, the lookup gives the listener.
    const auto socket = table_.find(ends.protocol, ends.source, ends.sourcePort, ends.destination, ends.destinationPort);
    if (!socket || socket->remoteAddress != ends.destination || socket->remotePort != ends.destinationPort) return false;
    return table_.destroy(ends.protocol, *socket);
}

std::optional<cg::platform::AuditToken> SockDiagOwnerResolver::owner(const FiveTuple& tuple, cg::Flow::Direction direction) {
    const FiveTuple ends = localFirst(tuple, direction);
    if (auto token = recordedOwner(ends, direction)) return token;
    const auto socket = socketOf(ends);
    if (!socket) return std::nullopt;
    const auto seenOpen = index_.ticket();
    if (records_) {
        if (auto token = records_->owner(*socket)) return token;
    }
    const auto pid = index_.pidForInode(socket->inode, socket->uid, seenOpen);
    if (!pid) return std::nullopt;
    return procfs_.auditToken(*pid);
}

}  // namespace brenvik::extension
