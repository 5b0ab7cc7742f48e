#include "netfilter/conntrack_monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnfnetlink/libnfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/logger.h"

namespace brenvik::extension {

ConntrackMonitor::ConntrackMonitor(FlowLookup lookup, FlowReportSink& reports, cg::TrafficMeter& meter,
                                   std::shared_ptr<cg::platform::WallClock> wallClock, ClosedHandler closed,
                                   std::size_t maximumConnections)
    : lookup_(std::move(lookup)),
      reports_(reports),
      meter_(meter),
      wallClock_(std::move(wallClock)),
      closed_(std::move(closed)),
      maximumConnections_(maximumConnections) {}

bool ConntrackMonitor::sameConnection(const Totals& seen, const ConntrackSample& sample) {
    return seen.id == sample.id || sample.id == 0 || seen.id == 0;
}

void ConntrackMonitor::observe(const ConntrackSample& sample) {
    // The engine's connection on this tuple now; it may be newer than the sample's. A connection
    // seen before keeps its own flow, so the engine (whose lock every packet needs) is asked only
    // about a connection's first sample; its end names that flow to the engine.
    std::shared_ptr<const cg::SocketFlow> flow;
    std::uint64_t previousOriginal = 0;
    std::uint64_t previousReply = 0;
    // Takes the sample into the totals of the entry `it` (end() for none) under the lock: the
    // connection's own flow when it was seen before, else `current`.
    auto take = [&](std::unordered_map<FiveTuple, Totals, FiveTupleHash>::iterator it,
                    const std::shared_ptr<const cg::SocketFlow>& current) {
        if (it != totals_.end() && sameConnection(it->second, sample)) {
            // The connection seen before: its own flow, whatever the engine holds now.
            previousOriginal = it->second.original;
            previousReply = it->second.reply;
            flow = it->second.flow;
        } else {
            flow = current;
        }
        if (sample.destroyed || !flow) {
            if (it != totals_.end()) {
                bySample_.remove(*it);
                totals_.erase(it);
            }
            return;
        }
        if (it == totals_.end()) {
            if (totals_.size() >= maximumConnections_) {
                Entry& oldest = *bySample_.oldest;
                bySample_.remove(oldest);
                totals_.erase(totals_.find(oldest.first));
            }
            it = totals_.emplace(sample.tuple, Totals{}).first;
            bySample_.append(*it);
        } else {
            bySample_.moveToNewest(*it);
        }
        // Counters never go back; a lower reading keeps the higher baseline. The first packet's
        // bytes at a birth are counted with the next sample.
        auto& t = it->second;
        t.original = sample.born ? previousOriginal : std::max(previousOriginal, sample.originalBytes);
        t.reply = sample.born ? previousReply : std::max(previousReply, sample.replyBytes);
        t.id = sample.id;
        t.flow = flow;
    };
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        auto it = totals_.find(sample.tuple);
        known = it != totals_.end() && it->second.flow && sameConnection(it->second, sample);
        // Most samples are of connections seen before: one look at the table does.
        if (known) take(it, nullptr);
    }
    if (!known) {
        const auto current = lookup_(sample.tuple);
        std::lock_guard lock(mutex_);
        take(totals_.find(sample.tuple), current);
    }
    if (!flow) {
        // Not a connection of ours (or already forgotten); only its end matters to the engine.
        if (sample.destroyed && closed_) closed_(sample.tuple, nullptr);
        return;
    }
    if (sample.born) return;
    const std::uint64_t original = std::max(previousOriginal, sample.originalBytes);
    const std::uint64_t reply = std::max(previousReply, sample.replyBytes);
    // The original direction is the initiator's: sent bytes for our connections, received
    // bytes for connections from outside.
    const bool outbound = flow->direction == cg::Flow::Direction::outbound;
    const std::uint64_t totalOut = outbound ? original : reply;
    const std::uint64_t totalIn = outbound ? reply : original;
    const std::uint64_t deltaOut = totalOut - (outbound ? previousOriginal : previousReply);
    const std::uint64_t deltaIn = totalIn - (outbound ? previousReply : previousOriginal);
    if (deltaOut != 0 || deltaIn != 0) reports_.updateFlowReport(cg::FlowReport{flow, deltaOut, deltaIn});
    meter_.ingest(flow->identifier, totalIn, totalOut, sample.destroyed, wallClock_->secondsSince1970(),
                  [] { return std::optional<cg::TrafficSubject>(); });
    // Only the end of the engine's own connection closes it, not that of one before it.
    if (sample.destroyed && closed_) closed_(sample.tuple, flow);
}

std::size_t ConntrackMonitor::trackedCount() const {
    std::lock_guard lock(mutex_);
    return totals_.size();
}

namespace {

constexpr int kEventBufferBytes = 8 * 1024 * 1024;
constexpr int kEventGatheringMilliseconds = 5;
// Each event comes in a message of its own, and each is a receive of its own unless several are
// taken at once. An event is a few hundred bytes.
constexpr std::size_t kEventsPerReceive = 64;
constexpr std::size_t kEventBytes = 4096;
// A listing fills up to 32 KiB per receive when the buffer can take it (the library's own
// buffer takes 8).
constexpr unsigned kListingBufferBytes = 64 * 1024;

std::optional<ConntrackSample> sampleOf(const nf_conntrack* ct) {
    if (!nfct_attr_is_set(ct, ATTR_L3PROTO) || !nfct_attr_is_set(ct, ATTR_L4PROTO)) return std::nullopt;
    ConntrackSample s;
    s.tuple.protocol = nfct_get_attr_u8(ct, ATTR_L4PROTO);
    if (s.tuple.protocol != IPPROTO_TCP && s.tuple.protocol != IPPROTO_UDP) return std::nullopt;
    const auto family = nfct_get_attr_u8(ct, ATTR_L3PROTO);
    if (family == AF_INET) {
        const std::uint32_t src = nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC);
        const std::uint32_t dst = nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST);
        s.tuple.source = IPAddress::v4(reinterpret_cast<const std::uint8_t*>(&src));
        s.tuple.destination = IPAddress::v4(reinterpret_cast<const std::uint8_t*>(&dst));
    } else if (family == AF_INET6) {
        s.tuple.source = IPAddress::v6(static_cast<const std::uint8_t*>(nfct_get_attr(ct, ATTR_ORIG_IPV6_SRC)));
        s.tuple.destination = IPAddress::v6(static_cast<const std::uint8_t*>(nfct_get_attr(ct, ATTR_ORIG_IPV6_DST)));
    } else {
        return std::nullopt;
    }
    s.tuple.sourcePort = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
    s.tuple.destinationPort = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
    if (nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES)) s.originalBytes = nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
    if (nfct_attr_is_set(ct, ATTR_REPL_COUNTER_BYTES)) s.replyBytes = nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
    if (nfct_attr_is_set(ct, ATTR_ID)) s.id = nfct_get_attr_u32(ct, ATTR_ID);
    return s;
}

int onConntrack(enum nf_conntrack_msg_type type, struct nf_conntrack* ct, void* data) {
    const auto* handler = static_cast<const ConntrackSource::Handler*>(data);
    if (auto sample = sampleOf(ct)) {
        sample->destroyed = type == NFCT_T_DESTROY;
        sample->born = type == NFCT_T_NEW;
        (*handler)(*sample);
    }
    return NFCT_CB_CONTINUE;
}

}  // namespace

struct NetfilterConntrackSource::ReceivedEvents {
    std::vector<char> bytes = std::vector<char>(kEventsPerReceive * kEventBytes);
    std::array<iovec, kEventsPerReceive> parts{};
    std::array<sockaddr_nl, kEventsPerReceive> senders{};
    std::array<mmsghdr, kEventsPerReceive> messages{};
};

NetfilterConntrackSource::NetfilterConntrackSource(std::chrono::milliseconds pollInterval) : pollInterval_(pollInterval) {}

NetfilterConntrackSource::~NetfilterConntrackSource() { stop(); }

bool NetfilterConntrackSource::start(Handler handler) {
    if (running_) return false;
    handler_ = std::move(handler);
    // A connection's birth and its end, not its updates: conntrack raises several of those per
    // connection (each state, the reply, every mark), and each one wakes this thread. The birth
    // is raised once the first packet has its verdict, so the engine knows the connection and
    // its end can name the flow it was born with even when a newer one took its tuple.
    events_ = nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_DESTROY);
    if (events_ == nullptr) {
        cg::NELogger::error(std::string("[Filter] cannot listen to conntrack events: ") + std::strerror(errno));
        return false;
    }
    nfct_callback_register(events_, static_cast<nf_conntrack_msg_type>(NFCT_T_NEW | NFCT_T_DESTROY), onConntrack, &handler_);
    const int fd = nfct_fd(events_);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Thousands of connections a second end in bursts; an event the socket cannot take is lost,
    // and a lost end keeps its connection in the engine's table until it idles out.
    int buffer = kEventBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) < 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void NetfilterConntrackSource::run() {
    ::pthread_setname_np(::pthread_self(), "conntrack");
    using Clock = std::chrono::steady_clock;
    auto nextListing = Clock::now();
    std::uint64_t overflows = 0;
    ReceivedEvents received;
    while (running_) {
        const auto now = Clock::now();
        if (now >= nextListing) {
            // A handle of its own for the listing, so its answers never mix with events.
            if (nfct_handle* dump = nfct_open(CONNTRACK, 0)) {
                nfnl_set_rcv_buffer_size(const_cast<nfnl_handle*>(nfct_nfnlh(dump)), kListingBufferBytes);
                nfct_callback_register(dump, NFCT_T_ALL, onConntrack, &handler_);
                std::uint32_t family = AF_UNSPEC;
                nfct_query(dump, NFCT_Q_DUMP, &family);
                nfct_close(dump);
            }
            nextListing = now + pollInterval_;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextListing - Clock::now());
        pollfd fds[2] = {{nfct_fd(events_), POLLIN, 0}, {wakeFD_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        // Drains what is there; the socket is non-blocking, so this returns when it is empty.
        if (fds[0].revents != 0) {
            if (!drainEvents(received) && errno == ENOBUFS) {
                ++overflows;
                if (overflows == 1 || overflows % 1000 == 0) {
                    cg::NELogger::error("[Filter] conntrack events were lost: the socket overflowed (" +
                                        std::to_string(overflows) + " times so far)");
                }
            }
            // Then the next events gather for a while: a thread waiting on the socket is woken
            // by every event, and the kernel wakes it from inside the packet's own path (a
            // connection's birth is raised in its first verdict). The socket holds far more
            // than comes meanwhile.
            pollfd wake{wakeFD_, POLLIN, 0};
            if (::poll(&wake, 1, kEventGatheringMilliseconds) > 0) break;
        }
    }
}

bool NetfilterConntrackSource::drainEvents(ReceivedEvents& received) {
    auto* library = const_cast<nfnl_handle*>(nfct_nfnlh(events_));
    for (;;) {
        for (std::size_t i = 0; i < kEventsPerReceive; ++i) {
            received.parts[i] = {received.bytes.data() + i * kEventBytes, kEventBytes};
            received.messages[i].msg_hdr = {};
            received.messages[i].msg_hdr.msg_name = &received.senders[i];
            received.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_nl);
            received.messages[i].msg_hdr.msg_iov = &received.parts[i];
            received.messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(nfct_fd(events_), received.messages.data(), kEventsPerReceive, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        for (int i = 0; i < count; ++i) {
            const auto& header = received.messages[i].msg_hdr;
            // Only the kernel speaks for conntrack; a cut message is dropped, not half read.
            if (received.senders[i].nl_pid != 0 || (header.msg_flags & MSG_TRUNC) != 0) continue;
            nfnl_process(library, reinterpret_cast<const unsigned char*>(header.msg_iov->iov_base), received.messages[i].msg_len);
        }
        if (static_cast<std::size_t>(count) < kEventsPerReceive) return true;
    }
}

void NetfilterConntrackSource::stop() {
    if (!running_.exchange(false)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFD_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    nfct_close(events_);
    events_ = nullptr;
    ::close(wakeFD_);
    wakeFD_ = -1;
}

}  // namespace brenvik::extension
