// The other programs of the end-to-end cases and the load benchmark: servers that answer what
// they receive, and clients that open many connections at once and say how each one ended.
//
//   serve-tcp  --host A --port P[:REPLY] ...   answers the first bytes of each connection with
//              [--greet BYTES]                 REPLY bytes (default 64), and with --greet speaks
//                                              first: BYTES as soon as it accepts; prints
//                                              "hellos=N accepted=N open=N reset=N" at exit, open
//                                              counting the connections neither closed nor reset
//                                              by then, reset those its peer reset
//   serve-udp  --host A --port P ...           echoes every datagram; prints "datagrams=N" at exit
//   serve-dns  --host A --answer NAME=IP ...   answers A and AAAA questions for those names
//   hello      --host A --port P [--sni NAME] [--count N] [--local-port L] [--send BYTES]
//              [--expect BYTES] [--timeout S] [--plain 1] [--silent 1]
//                                              N TLS connections at once, each sending a
//                                              ClientHello (or a plain request, or with --silent
//                                              nothing: it waits for the server to speak) and
//                                              BYTES more, reading BYTES back
//   quic       --host A --port P --sni NAME    one QUIC Initial with a ClientHello; waits for
//                                              the echo up to --timeout
//   udp-flood  --host A --port P --count N     one datagram from each of N new sockets
//   dns-query  --server A --name NAME          asks for the A record and prints the addresses
//   load       --host A --port P --protocol tcp|udp --clients N --seconds S [--ports K]
//              [--late-after FILE]             N clients open new connections (TCP: connect and
//              [--addresses M]                 reset; UDP: one datagram and its echo, from a new
//                                              socket) one after another for S seconds, to K
//                                              ports from P on (and to M addresses from A on,
//                                              counting up); prints the rate and the connect
//                                              latency percentiles in microseconds, and "first":
//                                              that of the first client's first connection (-1
//                                              when it failed); with --late-after also "late":
//                                              the connections that succeeded although they
//                                              began once FILE existed
//   idle       --host A --port P --count N     holds N connections open until stopped
//              [--local-port L]                from local ports L on, each reset at the end
//                                              so that its ports come back at once
//
// Clients print one line "key=value ..." and exit 0 when they ran, whatever the connections did.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dns_builders.h"
#include "quic_builders.h"
#include "tls_builders.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Arguments {
    std::multimap<std::string, std::string> values;
    std::string get(const std::string& key, const std::string& fallback = {}) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    long number(const std::string& key, long fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::stol(it->second);
    }
    std::vector<std::string> all(const std::string& key) const {
        std::vector<std::string> out;
        auto [from, to] = values.equal_range(key);
        for (auto it = from; it != to; ++it) out.push_back(it->second);
        return out;
    }
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "e2e-peer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address address(const std::string& host, std::uint16_t port) {
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
    } else {
        throw std::invalid_argument("not an address: " + host);
    }
    return a;
}

// The address `by` further on (IPv4: in its last 32 bits; IPv6: in its last 64), wrapping.
void offsetAddress(Address& a, std::uint32_t by) {
    if (a.family() == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in*>(&a.storage)->sin_addr;
        in.s_addr = htonl(ntohl(in.s_addr) + by);
        return;
    }
    auto* bytes = reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_addr.s6_addr;
    std::uint64_t low = 0;
    for (int i = 8; i < 16; ++i) low = low << 8 | bytes[i];
    low += by;
    for (int i = 15; i >= 8; --i, low >>= 8) bytes[i] = static_cast<std::uint8_t>(low);
}

void raiseFileLimit() {
    // Root may raise the hard limit too; anyone may raise the soft one to it.
    rlimit wanted{1 << 18, 1 << 18};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void add(int epoll, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
}

// ---- servers ----

int serveTCP(const Arguments& args) {
    raiseFileLimit();
    const std::string host = args.get("host");
    const int signals = terminationSignals();
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    add(epoll, signals, EPOLLIN);
    std::unordered_map<int, std::size_t> replyOf;  // listener -> reply size
    for (const auto& spec : args.all("port")) {
        const auto colon = spec.find(':');
        const auto port = static_cast<std::uint16_t>(std::stoi(spec.substr(0, colon)));
        const std::size_t reply = colon == std::string::npos ? 64 : std::stoul(spec.substr(colon + 1));
        const Address a = address(host, port);
        const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a.get(), a.length) != 0) die("bind " + spec);
        if (::listen(fd, 4096) != 0) die("listen");
        add(epoll, fd, EPOLLIN);
        replyOf[fd] = reply;
    }
    struct Peer {
        std::size_t reply = 0;
        bool answered = false;
        std::string pending;
    };
    std::unordered_map<int, Peer> peers;
    const std::size_t greeting = static_cast<std::size_t>(args.number("greet", 0));
    std::uint64_t hellos = 0, accepted = 0, resets = 0;
    std::vector<char> buffer(65536);
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        epoll_event events[256];
        const int n = ::epoll_wait(epoll, events, 256, -1);
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == signals) {
                // Looked at now rather than through events still queued: a reset that has
                // arrived shows as an error, a close as the end of the stream.
                std::uint64_t stillOpen = 0;
                for (const auto& [peerFD, peer] : peers) {
                    char byte = 0;
                    const ssize_t got = ::recv(peerFD, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++stillOpen;
                }
                std::printf("hellos=%llu accepted=%llu open=%llu reset=%llu\n", static_cast<unsigned long long>(hellos),
                            static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(stillOpen),
                            static_cast<unsigned long long>(resets));
                return 0;
            }
            if (auto listener = replyOf.find(fd); listener != replyOf.end()) {
                for (;;) {
                    const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    ++accepted;
                    add(epoll, c, EPOLLIN | EPOLLOUT | EPOLLET);
                    peers[c] = Peer{listener->second, false, std::string(greeting, 'g')};
                }
                continue;
            }
            auto it = peers.find(fd);
            if (it == peers.end()) continue;
            Peer& peer = it->second;
            bool closed = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
            for (;;) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got > 0) {
                    if (!peer.answered) {
                        peer.answered = true;
                        ++hellos;
                        peer.pending.assign(peer.reply, 'r');
                    }
                    continue;
                }
                if (got < 0 && errno == ECONNRESET) ++resets;
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
                break;
            }
            while (!closed && !peer.pending.empty()) {
                const ssize_t sent = ::send(fd, peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                peer.pending.erase(0, static_cast<std::size_t>(sent));
            }
            if (closed) {
                ::close(fd);
                peers.erase(it);
            }
        }
    }
}

int serveUDP(const Arguments& args) {
    const std::string host = args.get("host");
    const int signals = terminationSignals();
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    add(epoll, signals, EPOLLIN);
    std::vector<int> sockets;
    for (const auto& spec : args.all("port")) {
        const Address a = address(host, static_cast<std::uint16_t>(std::stoi(spec)));
        const int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::bind(fd, a.get(), a.length) != 0) die("bind " + spec);
        add(epoll, fd, EPOLLIN);
        sockets.push_back(fd);
    }
    std::uint64_t datagrams = 0;
    std::vector<std::uint8_t> buffer(65536);
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        epoll_event events[64];
        const int n = ::epoll_wait(epoll, events, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == signals) {
                std::printf("datagrams=%llu\n", static_cast<unsigned long long>(datagrams));
                return 0;
            }
            for (;;) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got < 0) break;
                ++datagrams;
                ::sendto(fd, buffer.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }
    }
}

// The question's name in dotted form, or nothing when the message is not a plain query.
std::optional<std::pair<std::string, std::uint16_t>> questionOf(const std::uint8_t* data, std::size_t size, std::size_t& end) {
    if (size < 12) return std::nullopt;
    std::size_t at = 12;
    std::string name;
    while (at < size && data[at] != 0) {
        const std::size_t length = data[at];
        if (length > 63 || at + 1 + length > size) return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(data + at + 1), length);
        at += 1 + length;
    }
    if (at + 5 > size) return std::nullopt;
    const std::uint16_t type = static_cast<std::uint16_t>(data[at + 1] << 8 | data[at + 2]);
    end = at + 5;
    return std::make_pair(name, type);
}

int serveDNS(const Arguments& args) {
    std::map<std::string, std::vector<std::string>> answers;
    for (const auto& spec : args.all("answer")) {
        const auto eq = spec.find('=');
        answers[spec.substr(0, eq)].push_back(spec.substr(eq + 1));
    }
    const Address a = address(args.get("host"), static_cast<std::uint16_t>(args.number("port", 53)));
    const int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, a.get(), a.length) != 0) die("bind dns");
    std::printf("listening\n");
    std::fflush(stdout);
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        std::size_t end = 0;
        auto question = questionOf(buffer.data(), static_cast<std::size_t>(got), end);
        if (!question) continue;
        cg::testing::DNSMessageSpec spec;
        spec.id = static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
        spec.question = cg::testing::encodeName(question->first);
        spec.questionType = question->second;
        for (const auto& ip : answers[question->first]) {
            const bool v6 = ip.find(':') != std::string::npos;
            if (v6 && question->second == 28) spec.answers.push_back(cg::testing::aaaaRecord(question->first, ip));
            if (!v6 && question->second == 1) spec.answers.push_back(cg::testing::aRecord(question->first, ip));
        }
        const Bytes reply = cg::testing::dnsMessage(spec);
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

// ---- clients ----

int hello(const Arguments& args) {
    raiseFileLimit();
    const Address server = address(args.get("host"), static_cast<std::uint16_t>(args.number("port", 443)));
    const long count = args.number("count", 1);
    const long localPort = args.number("local-port", 0);
    const std::size_t extra = static_cast<std::size_t>(args.number("send", 0));
    const std::size_t expect = static_cast<std::size_t>(args.number("expect", 1));
    const auto deadline = Clock::now() + std::chrono::seconds(args.number("timeout", 60));
    // A ClientHello with the name, or with --plain a request that names nothing.
    static constexpr std::string_view kPlain = "GET / HTTP/1.0\r\n\r\n";
    Bytes message = args.number("plain", 0) != 0 ? Bytes(kPlain.begin(), kPlain.end())
                                                 : cg::testing::opensslClientHello(args.get("sni"), {});
    if (args.number("silent", 0) != 0) message.clear();
    message.insert(message.end(), extra, 's');

    struct Connection {
        std::size_t sent = 0;
        std::size_t received = 0;
        bool connected = false;
    };
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, Connection> open;
    long failedToStart = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = ::socket(server.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++failedToStart;
            continue;
        }
        if (localPort != 0) {
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            Address local = address(server.family() == AF_INET ? "0.0.0.0" : "::", static_cast<std::uint16_t>(localPort));
            if (::bind(fd, local.get(), local.length) != 0) die("bind local port");
        }
        const int rc = ::connect(fd, server.get(), server.length);
        if (rc != 0 && errno != EINPROGRESS) {
            ::close(fd);
            ++failedToStart;
            continue;
        }
        add(epoll, fd, EPOLLIN | EPOLLOUT);
        open[fd] = Connection{};
    }
    long answered = 0, refused = 0, reset = 0, timedOut = 0;
    std::uint64_t sentBytes = 0, receivedBytes = 0;
    std::vector<char> buffer(65536);
    auto finish = [&](int fd, long& outcome) {
        ++outcome;
        sentBytes += open[fd].sent;
        receivedBytes += open[fd].received;
        ::close(fd);
        open.erase(fd);
    };
    while (!open.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        epoll_event events[256];
        const int n = ::epoll_wait(epoll, events, 256, static_cast<int>(std::min<long>(left, 1000)));
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            auto& c = open[fd];
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                // A server that speaks first may be reset before its client saw the connection open.
                finish(fd, c.connected || error == ECONNRESET ? reset : refused);
                continue;
            }
            if ((events[i].events & EPOLLOUT) != 0) {
                c.connected = true;
                while (c.sent < message.size()) {
                    const ssize_t s = ::send(fd, message.data() + c.sent, message.size() - c.sent, MSG_NOSIGNAL);
                    if (s <= 0) break;
                    c.sent += static_cast<std::size_t>(s);
                }
                if (c.sent == message.size()) {
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.fd = fd;
                    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
                }
            }
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                bool ended = false;
                for (;;) {
                    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        c.received += static_cast<std::size_t>(got);
                        continue;
                    }
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) ended = true;
                    break;
                }
                if (c.received >= expect && c.received > 0) {
                    finish(fd, answered);
                } else if (ended) {
                    finish(fd, c.connected ? reset : refused);
                }
            }
        }
    }
    for (auto it = open.begin(); it != open.end(); it = open.begin()) finish(it->first, timedOut);
    std::printf("answered=%ld refused=%ld reset=%ld timedout=%ld unstarted=%ld sent=%llu received=%llu\n", answered, refused,
                reset, timedOut, failedToStart, static_cast<unsigned long long>(sentBytes),
                static_cast<unsigned long long>(receivedBytes));
    return 0;
}

int quic(const Arguments& args) {
    const Address server = address(args.get("host"), static_cast<std::uint16_t>(args.number("port", 443)));
    const Bytes handshake = cg::testing::handshakeOf(cg::testing::opensslClientHello(args.get("sni"), {"h3"}));
    cg::testing::InitialSpec spec;
    spec.frames = cg::testing::cryptoFrames(handshake, 4096);
    spec.padTo = 1200;
    const Bytes packet = cg::testing::initialPacket(spec);
    const int fd = ::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval wait{static_cast<time_t>(args.number("timeout", 10)), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, server.get(), server.length) != 0) die("connect");
    ::send(fd, packet.data(), packet.size(), 0);
    std::vector<std::uint8_t> buffer(2048);
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    std::printf("answered=%d\n", got > 0 ? 1 : 0);
    return 0;
}

int udpFlood(const Arguments& args) {
    raiseFileLimit();
    const Address server = address(args.get("host"), static_cast<std::uint16_t>(args.number("port", 9)));
    const long count = args.number("count", 1);
    long sent = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = ::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const char payload[] = "flood";
        if (::sendto(fd, payload, sizeof payload, 0, server.get(), server.length) > 0) ++sent;
        ::close(fd);
    }
    std::printf("sent=%ld\n", sent);
    return 0;
}

int dnsQuery(const Arguments& args) {
    const Address server = address(args.get("server"), 53);
    cg::testing::DNSMessageSpec spec;
    spec.id = 0x4242;
    spec.response = false;
    spec.question = cg::testing::encodeName(args.get("name"));
    const Bytes query = cg::testing::dnsMessage(spec);
    const int fd = ::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval wait{static_cast<time_t>(args.number("timeout", 10)), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, server.get(), server.length) != 0) die("connect");
    ::send(fd, query.data(), query.size(), 0);
    std::vector<std::uint8_t> buffer(4096);
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    std::printf("answered=%d bytes=%zd\n", got > 0 ? 1 : 0, got);
    return 0;
}

int load(const Arguments& args) {
    raiseFileLimit();
    const std::string host = args.get("host");
    const auto firstPort = static_cast<std::uint16_t>(args.number("port", 9000));
    const long ports = std::max(1L, args.number("ports", 1));
    const bool tcp = args.get("protocol", "tcp") == "tcp";
    const long clients = std::max(1L, args.number("clients", 1));
    const auto duration = std::chrono::milliseconds(static_cast<long>(std::stod(args.get("seconds", "3")) * 1000));
    const std::string lateAfter = args.get("late-after");
    const long addresses = std::max(1L, args.number("addresses", 1));
    struct Result {
        std::vector<std::uint32_t> microseconds;
        long failures = 0;
        long first = -1;
        long late = 0;
    };
    std::vector<Result> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto deadline = start + duration;
    for (long c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Result& result = results[static_cast<std::size_t>(c)];
            result.microseconds.reserve(1 << 20);
            std::uint8_t buffer[64];
            for (long i = 0; Clock::now() < deadline; ++i) {
                // Clients start spread evenly over the ports, so that servers that each take a
                // block of them share the load.
                Address server = address(host, static_cast<std::uint16_t>(firstPort + (i + c * ports / clients) % ports));
                if (addresses > 1) offsetAddress(server, static_cast<std::uint32_t>((i + c * addresses / clients) % addresses));
                const int fd = ::socket(server.family(), (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
                if (fd < 0) {
                    ++result.failures;
                    continue;
                }
                const timeval limit{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                const bool late = !lateAfter.empty() && ::access(lateAfter.c_str(), F_OK) == 0;
                const auto began = Clock::now();
                bool ok = ::connect(fd, server.get(), server.length) == 0;
                if (ok && !tcp) {
                    const char ping[8] = {'l', 'o', 'a', 'd'};
                    ok = ::send(fd, ping, sizeof ping, 0) == sizeof ping && ::recv(fd, buffer, sizeof buffer, 0) > 0;
                }
                const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
                if (ok) {
                    if (late) ++result.late;
                    result.microseconds.push_back(static_cast<std::uint32_t>(took));
                    if (i == 0) result.first = static_cast<long>(took);
                } else {
                    ++result.failures;
                }
                if (tcp) {
                    // A reset instead of a close: no TIME_WAIT, so ports come back at once.
                    const linger abort{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
                ::close(fd);
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<std::uint32_t> all;
    long failures = 0, late = 0;
    for (auto& r : results) {
        all.insert(all.end(), r.microseconds.begin(), r.microseconds.end());
        failures += r.failures;
        late += r.late;
    }
    std::sort(all.begin(), all.end());
    auto percentile = [&](double p) -> unsigned long {
        if (all.empty()) return 0;
        return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
    };
    std::printf("count=%zu rate=%ld p50=%lu p90=%lu p99=%lu failures=%ld first=%ld late=%ld\n", all.size(),
                static_cast<long>(static_cast<double>(all.size()) / seconds), percentile(0.50), percentile(0.90), percentile(0.99),
                failures, results.front().first, late);
    return 0;
}

int idle(const Arguments& args) {
    raiseFileLimit();
    const Address server = address(args.get("host"), static_cast<std::uint16_t>(args.number("port", 9000)));
    const long count = args.number("count", 1);
    const long localPort = args.number("local-port", 0);
    const int signals = terminationSignals();
    std::vector<int> held;
    for (long i = 0; i < count; ++i) {
        const int fd = ::socket(server.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (localPort != 0) {
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            Address local = address(server.family() == AF_INET ? "0.0.0.0" : "::", static_cast<std::uint16_t>(localPort + i));
            if (::bind(fd, local.get(), local.length) != 0) die("bind local port");
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (::connect(fd, server.get(), server.length) != 0) {
            ::close(fd);
            break;
        }
        held.push_back(fd);
    }
    std::printf("listening\nheld=%zu\n", held.size());
    std::fflush(stdout);
    pollfd wait{signals, POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
    for (int fd : held) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s serve-tcp|serve-udp|serve-dns|hello|quic|udp-flood|dns-query|load|idle --key value ...\n", argv[0]);
        return 2;
    }
    Arguments args;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0) {
            std::fprintf(stderr, "e2e-peer: expected --key, got %s\n", argv[i]);
            return 2;
        }
        args.values.emplace(key.substr(2), argv[i + 1]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string command = argv[1];
    try {
        if (command == "serve-tcp") return serveTCP(args);
        if (command == "serve-udp") return serveUDP(args);
        if (command == "serve-dns") return serveDNS(args);
        if (command == "hello") return hello(args);
        if (command == "quic") return quic(args);
        if (command == "udp-flood") return udpFlood(args);
        if (command == "dns-query") return dnsQuery(args);
        if (command == "load") return load(args);
        if (command == "idle") return idle(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e-peer: %s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "e2e-peer: unknown command %s\n", command.c_str());
    return 2;
}
