#include "netfilter/nfqueue_packet_queue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace brenvik::extension {

namespace {

// Large enough for a whole GSO packet with its attributes.
constexpr std::size_t kReceiveBuffer = 0xffff + 8192;
// The socket's own buffer: room for a burst of new connections while the host catches up.
constexpr int kSocketBufferBytes = 16 * 1024 * 1024;
// The receiving thread's nice value. Every new connection waits in the kernel until this thread
// has answered it; on a busy machine it should not wait behind ordinary work for a turn.
constexpr int kReceiverNice = -10;
// The calling thread's network namespace, which is the queue's.
constexpr const char* kQueueTable = "/proc/thread-self/net/netfilter/nfnetlink_queue";

PacketHook hookOf(std::uint8_t hook) {
    switch (hook) {
        case NF_INET_LOCAL_OUT: return PacketHook::output;
        case NF_INET_LOCAL_IN: return PacketHook::input;
        default: return PacketHook::other;
    }
}

struct CallbackContext {
    const PacketQueue::Handler* handler;
};

int onPacket(const nlmsghdr* nlh, void* data) {
    auto* context = static_cast<CallbackContext*>(data);
    nlattr* attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) return MNL_CB_OK;
    const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    QueuedPacket packet;
    packet.id = ntohl(header->packet_id);
    packet.hook = hookOf(header->hook);
    if (attr[NFQA_PAYLOAD] != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
        packet.bytes.assign(bytes, bytes + mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]));
    }
    if (attr[NFQA_MARK] != nullptr) packet.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
    if (attr[NFQA_UID] != nullptr) packet.uid = ntohl(mnl_attr_get_u32(attr[NFQA_UID]));
    (*context->handler)(std::move(packet));
    return MNL_CB_OK;
}

}  // namespace

NetfilterPacketQueue::NetfilterPacketQueue(std::uint16_t queueNumber, std::uint32_t maximumLength)
    : queueNumber_(queueNumber), maximumLength_(maximumLength) {}

NetfilterPacketQueue::~NetfilterPacketQueue() { stop(); }

bool NetfilterPacketQueue::configure() {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    auto send = [&](nlmsghdr* nlh) { return mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) >= 0; };

    nlmsghdr* nlh = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queueNumber_);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    if (!bindAcknowledged(nlh)) return false;

    nlh = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queueNumber_);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xffff);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, maximumLength_);
    // Conntrack data with the packets needs a kernel option many kernels lack; the rules carry
    // connection marks instead. No fail-open: a flood must not open the way for what it hides.
    const std::uint32_t flags = NFQA_CFG_F_GSO;
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(flags));
    if (!send(nlh)) return false;
    // The sending socket's user with each packet, so one user's flood waits in a line of its own
    // (the flow engine's). Asked apart: a kernel without it refuses only this.
    nlh = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queueNumber_);
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_UID_GID));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_UID_GID));
    send(nlh);
    return true;
}

bool NetfilterPacketQueue::bindAcknowledged(nlmsghdr* nlh) {
    // A queue another program holds is refused (EBUSY) only in the kernel's answer.
    constexpr std::uint32_t kBindSequence = 1;
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = kBindSequence;
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return false;
    const int fd = mnl_socket_get_fd(socket_);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<char> buffer(kReceiveBuffer);
    bool answered = false;
    bool bound = false;
    while (!answered) {
        const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool otherMessages = false;
        int remaining = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(h, remaining); h = mnl_nlmsg_next(h, &remaining)) {
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == kBindSequence) {
                const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
                answered = true;
                bound = error->error == 0;
                if (!bound) errno = -error->error;
            } else {
                otherMessages = true;
            }
        }
        // Packets queued between the bind and its answer wait for the receive loop.
        if (otherMessages) early_.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return bound;
}

bool NetfilterPacketQueue::start(Handler handler) {
    if (running_) return false;
    socket_ = mnl_socket_open(NETLINK_NETFILTER);
    if (socket_ == nullptr) {
        cg::NELogger::error(std::string("[Filter] cannot open the netfilter socket: ") + std::strerror(errno));
        return false;
    }
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(socket_);
        socket_ = nullptr;
        return false;
    }
    portID_ = mnl_socket_get_portid(socket_);
    openResetSockets();
    // A burst must never end the loop with ENOBUFS; what the socket cannot take the kernel drops
    // and counts. A large buffer keeps that rare.
    int on = 1;
    mnl_socket_setsockopt(socket_, NETLINK_NO_ENOBUFS, &on, sizeof on);
    int buffer = kSocketBufferBytes;
    if (::setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) < 0) {
        ::setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    if (!configure()) {
        cg::NELogger::error("[Filter] cannot bind queue " + std::to_string(queueNumber_) + ": " + std::strerror(errno));
        mnl_socket_close(socket_);
        socket_ = nullptr;
        closeResetSockets();
        return false;
    }
    running_ = true;
    thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
    // Named and placed from here, so both hold once start returns.
    ::pthread_setname_np(thread_.native_handle(), ("nfqueue-" + std::to_string(queueNumber_)).c_str());
    if (!cpus_.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus_) CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
    }
    return true;
}

void NetfilterPacketQueue::run(Handler handler) {
    // For this thread only (a nice value is per thread on Linux). Without the right to raise it,
    // the thread keeps the default.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kReceiverNice);
    std::vector<char> buffer(kReceiveBuffer);
    CallbackContext context{&handler};
    for (auto& early : early_) mnl_cb_run(early.data(), early.size(), 0, portID_, onPacket, &context);
    early_.clear();
    // A blocking receive, one call per packet; stop wakes it with a message of its own.
    while (running_) {
        const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
            cg::NELogger::error(std::string("[Filter] queue receive failed: ") + std::strerror(errno));
            break;
        }
        if (!running_) break;
        mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, portID_, onPacket, &context);
    }
}

void NetfilterPacketQueue::setVerdict(PacketID packetID, const Verdict& verdict) {
    std::shared_lock lock(socketLock_);
    if (socket_ == nullptr) return;
    char buffer[512];
    nlmsghdr* nlh = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, queueNumber_);
    int action = NF_ACCEPT;
    if (verdict.action == Verdict::Action::drop) action = NF_DROP;
    if (verdict.action == Verdict::Action::repeat) action = NF_REPEAT;
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(static_cast<std::uint32_t>(packetID)), action);
    if (verdict.packetMark) nfq_nlmsg_verdict_put_mark(nlh, *verdict.packetMark);
    // One sendto per verdict: the kernel takes each whole, whatever thread sends it.
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) ++failedVerdicts_;
    if (!verdict.resetTowardDestination.empty()) sendResetLocked(verdict.resetTowardDestination);
}

void NetfilterPacketQueue::sendReset(const std::vector<std::uint8_t>& packet) {
    std::shared_lock lock(socketLock_);
    if (socket_ == nullptr) return;
    sendResetLocked(packet);
}

void NetfilterPacketQueue::openResetSockets() {
    // IPPROTO_RAW: the header is ours. The mark lets the host's own rules pass the reset on.
    resetSocketV4_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    resetSocketV6_ = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    for (int fd : {resetSocketV4_, resetSocketV6_}) {
        if (fd < 0) {
            cg::NELogger::error(std::string("[Filter] cannot open a socket for resets: ") + std::strerror(errno));
        } else if (ownPacketMark_ != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_MARK, &ownPacketMark_, sizeof ownPacketMark_);
        }
    }
}

void NetfilterPacketQueue::sendResetLocked(const std::vector<std::uint8_t>& packet) {
    // Called under the shared lock: the sockets close with the queue's.
    if (packet.size() < 40) return;
    const bool v4 = (packet[0] >> 4) == 4;
    const int fd = v4 ? resetSocketV4_ : resetSocketV6_;
    if (fd < 0) return;
    sockaddr_storage to{};
    socklen_t length = 0;
    if (v4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, packet.data() + 16, 4);
        length = sizeof *in;
    } else {
        if (packet.size() < 60) return;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, packet.data() + 24, 16);
        length = sizeof *in6;
    }
    if (::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), length) < 0) {
        ++failedResets_;
    }
}

std::optional<NetfilterPacketQueue::KernelDrops> NetfilterPacketQueue::kernelDropsIn(std::string_view table,
                                                                                    std::uint16_t queueNumber) {
    // One line per bound queue: number, peer port id, waiting, copy mode, copy range, dropped
    // (queue full), dropped (socket full), last id, 1.
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        unsigned long long number = 0, port = 0, waiting = 0, mode = 0, range = 0, queueFull = 0, socketFull = 0;
        if (!(fields >> number >> port >> waiting >> mode >> range >> queueFull >> socketFull)) continue;
        if (number == queueNumber) return KernelDrops{queueFull, socketFull};
    }
    return std::nullopt;
}

std::optional<NetfilterPacketQueue::KernelDrops> NetfilterPacketQueue::kernelDrops() const {
    std::ifstream in(kQueueTable);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return kernelDropsIn(text, queueNumber_);
}

void NetfilterPacketQueue::stop() {
    if (!running_.exchange(false)) return;
    // An empty message to the socket's own port ends the receive it waits in (a netlink socket
    // may send to a port only with the network admin right, which binding the queue needed).
    nlmsghdr wake{};
    wake.nlmsg_len = sizeof wake;
    wake.nlmsg_type = NLMSG_NOOP;
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_pid = portID_;
    if (::sendto(mnl_socket_get_fd(socket_), &wake, sizeof wake, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self) < 0) {
        cg::NELogger::error(std::string("[Filter] cannot wake the queue's thread: ") + std::strerror(errno));
    }
    if (thread_.joinable()) thread_.join();
    // Closing unbinds the queue; packets still waiting are dropped by the kernel, so the engine
    // is stopped (and has answered them) before this.
    std::unique_lock lock(socketLock_);
    mnl_socket_close(socket_);
    socket_ = nullptr;
    closeResetSockets();
}

void NetfilterPacketQueue::closeResetSockets() {
    for (int* fd : {&resetSocketV4_, &resetSocketV6_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

NetfilterPacketQueueSet::NetfilterPacketQueueSet(std::uint16_t firstQueueNumber, std::uint16_t count,
                                                 std::uint32_t maximumLength) {
    for (std::uint16_t i = 0; i < std::max<std::uint16_t>(count, 1); ++i) {
        queues_.push_back(std::make_unique<NetfilterPacketQueue>(static_cast<std::uint16_t>(firstQueueNumber + i), maximumLength));
    }
}

NetfilterPacketQueueSet::~NetfilterPacketQueueSet() { stop(); }

bool NetfilterPacketQueueSet::start(Handler handler) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    for (std::size_t i = 0; i < queues_.size() && queues_.size() > 1; ++i) {
        std::vector<int> cpus;
        for (int cpu = static_cast<int>(i); cpu < CPU_SETSIZE; cpu += static_cast<int>(queues_.size())) {
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        }
        queues_[i]->setCPUs(std::move(cpus));
    }
    for (std::size_t i = 0; i < queues_.size(); ++i) {
        const PacketID index = static_cast<PacketID>(i) << 32;
        if (!queues_[i]->start([handler, index](QueuedPacket packet) {
                packet.id |= index;
                handler(std::move(packet));
            })) {
            stop();
            return false;
        }
    }
    return true;
}

void NetfilterPacketQueueSet::stop() {
    for (auto& queue : queues_) queue->stop();
}

void NetfilterPacketQueueSet::setOwnPacketMark(std::uint32_t mark) {
    for (auto& queue : queues_) queue->setOwnPacketMark(mark);
}

void NetfilterPacketQueueSet::setVerdict(PacketID packetID, const Verdict& verdict) {
    const auto index = static_cast<std::size_t>(packetID >> 32);
    if (index < queues_.size()) queues_[index]->setVerdict(packetID & 0xffffffffu, verdict);
}

void NetfilterPacketQueueSet::sendReset(const std::vector<std::uint8_t>& packet) {
    // Any queue's sockets send it; the first is there whenever the set runs.
    if (!queues_.empty()) queues_.front()->sendReset(packet);
}

std::optional<NetfilterPacketQueue::KernelDrops> NetfilterPacketQueueSet::kernelDrops() const {
    std::optional<NetfilterPacketQueue::KernelDrops> total;
    for (const auto& queue : queues_) {
        if (auto drops = queue->kernelDrops()) {
            if (!total) total.emplace();
            total->queueFull += drops->queueFull;
            total->socketFull += drops->socketFull;
        }
    }
    return total;
}

}  // namespace brenvik::extension
