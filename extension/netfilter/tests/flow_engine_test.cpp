#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "engine_fakes.h"
#include "netfilter/flow_engine.h"
#include "packet_builders.h"
#include "platform/log.h"
#include "tls_builders.h"

namespace brenvik::extension {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeDecider;
using testing::FakeDNSSink;
using testing::FakeOwnerResolver;
using testing::FakePacketQueue;
using Kind = ConnectionDecision::Kind;

constexpr std::uint32_t kISN = 1000;
const FilterSettings kSettings{};
const Verdict kReset = Verdict::repeatWithMark(kSettings.resetMark);
// A blocked packet past the SYN also carries a reset for the far end: the verdict without it, and
// whether it has one.
std::optional<Verdict> senderSide(std::optional<Verdict> v) {
    if (v) v->resetTowardDestination.clear();
    return v;
}
bool resetsFarEnd(const std::optional<Verdict>& v) { return v && !v->resetTowardDestination.empty(); }
// The first packet after an inspection turns the connection mark off again.
const Verdict kEndInspecting = Verdict::repeatWithMark(kSettings.inspectDoneMark);

Bytes syn(std::uint16_t sport = 40000, std::uint16_t dport = 443) {
    return testing::ipv4Packet("10.0.0.2", "93.184.216.34", 6, testing::tcpSegment(sport, dport, tcpflag::syn, kISN));
}
// What the server's side acknowledges in every data segment of the client.
constexpr std::uint32_t kServerNext = 0x5e5e0001;
Bytes tcpData(const Bytes& payload, std::uint32_t offset, std::uint16_t sport = 40000) {
    return testing::ipv4Packet("10.0.0.2", "93.184.216.34", 6,
                               testing::tcpSegment(sport, 443, tcpflag::ack | tcpflag::psh, kISN + 1 + offset, payload, kServerNext));
}
Bytes udp(const Bytes& payload, std::uint16_t sport = 50000, std::uint16_t dport = 443) {
    return testing::ipv4Packet("10.0.0.2", "93.184.216.34", 17, testing::udpDatagram(sport, dport, payload));
}
Bytes udpReply(const Bytes& payload, std::uint16_t sport, std::uint16_t dport) {
    return testing::ipv4Packet("93.184.216.34", "10.0.0.2", 17, testing::udpDatagram(sport, dport, payload));
}

cg::RecentBlockedEntry entryFor(const std::string& host) {
    cg::RecentBlockedEntry e;
    e.destination.id = host;
    e.destination.hostname = host;
    return e;
}

ConnectionDecision decision(Kind kind, std::optional<std::string> blockedHost = std::nullopt) {
    ConnectionDecision d;
    d.kind = kind;
    if (blockedHost) d.entry = entryFor(*blockedHost);
    if (kind == Kind::needsInteractiveDecision) {
        d.request = cg::InteractiveConnectionRequest{};
        d.request->process.id = "/usr/bin/curl";
        d.request->destination.id = "93.184.216.34:443:tcp";
    }
    return d;
}

class FlowEngineTest : public ::testing::Test {
protected:
    void SetUp() override { makeEngine({}); }

    void makeEngine(FlowEngineLimits limits) {
        engine_.reset();
        engine_ = std::make_unique<FlowEngine>(queue_, owners_, decider_, dns_, workers_, clock_, kSettings, limits);
        engine_->start();
    }
    void send(std::uint32_t id, const Bytes& bytes, PacketHook hook = PacketHook::output) {
        engine_->handlePacket(QueuedPacket{id, hook, bytes, mark_});
    }
    void decideAll() { workers_->runAll(); }
    // The decider blocks connections to this port by a Block List rule and allows the rest.
    void blockPort(std::uint16_t port) {
        decider_.answer = [port](const FakeDecider::Call& call) {
            return decision(call.flow.remoteFlowEndpoint->port == port ? Kind::blockedByBlockList : Kind::allowed, "blocked.test");
        };
    }
    std::optional<Verdict> verdict(std::uint32_t id) const { return queue_.verdict(id); }

    std::shared_ptr<cg::platform::ManualClock> clock_ = std::make_shared<cg::platform::ManualClock>();
    std::shared_ptr<cg::platform::ManualQueue> workers_ = std::make_shared<cg::platform::ManualQueue>("workers", clock_);
    FakePacketQueue queue_;
    FakeOwnerResolver owners_;
    FakeDecider decider_;
    FakeDNSSink dns_;
    std::unique_ptr<FlowEngine> engine_;
    std::uint32_t mark_ = 0;
};

struct DecisionCase {
    const char* name;
    Kind kind;
    bool tcp;
    Verdict first;
    Verdict repeat;  // a later packet of the same connection
    bool reportsEntry;
};

class FlowEngineDecisions : public FlowEngineTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(FlowEngineDecisions, VerdictForTheOpeningPacketAndItsRepeats) {
    const auto& c = GetParam();
    decider_.answer = [&](const FakeDecider::Call&) {
        return decision(c.kind, c.kind == Kind::allowed ? std::nullopt : std::optional<std::string>("blocked.test"));
    };
    send(1, c.tcp ? syn() : udp(Bytes(10, 'q')));
    EXPECT_FALSE(verdict(1)) << "decided on the queue thread";
    decideAll();
    EXPECT_EQ(verdict(1), c.first);
    send(2, c.tcp ? syn() : udp(Bytes(10, 'r')));
    EXPECT_EQ(verdict(2), c.repeat);
    ASSERT_EQ(decider_.calls.size(), 1u);
    EXPECT_EQ(decider_.reported.size(), c.reportsEntry ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FlowEngineDecisions,
    ::testing::Values(DecisionCase{"allowed_tcp", Kind::allowed, true, Verdict::accept(), Verdict::accept(), false},
                      DecisionCase{"allowed_udp", Kind::allowed, false, Verdict::accept(), Verdict::accept(), false},
                      DecisionCase{"blocklist_tcp_reset", Kind::blockedByBlockList, true, kReset, kReset, true},
                      DecisionCase{"blocklist_udp_drop", Kind::blockedByBlockList, false, Verdict::drop(), Verdict::drop(), true},
                      DecisionCase{"block_all_tcp_reset", Kind::blockedByBlockAll, true, kReset, kReset, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowEngineTest, SocketFlowCarriesOwnerEndpointProtocolAndDirection) {
    struct Case {
        Bytes packet;
        PacketHook hook;
        cg::Flow::Direction direction;
        std::string remoteHost;
        std::uint16_t remotePort;
        std::int32_t protocol;
    };
    const std::vector<Case> cases = {
        {syn(41000, 443), PacketHook::output, cg::Flow::Direction::outbound, "93.184.216.34", 443, 6},
        {testing::ipv6Packet("2001:db8::2", "2001:db8::9", 17, testing::udpDatagram(5000, 853, Bytes(4, 1))),
         PacketHook::output, cg::Flow::Direction::outbound, "2001:db8::9", 853, 17},
        // An incoming connection: the remote end is the sender.
        {testing::ipv4Packet("198.51.100.9", "10.0.0.2", 6, testing::tcpSegment(52000, 22, tcpflag::syn, 5)),
         PacketHook::input, cg::Flow::Direction::inbound, "198.51.100.9", 52000, 6},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) send(id++, c.packet, c.hook);
    decideAll();
    ASSERT_EQ(decider_.calls.size(), cases.size());
    const auto token = owners_.token->bytes();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& flow = decider_.calls[i].flow;
        EXPECT_EQ(flow.direction, cases[i].direction) << i;
        EXPECT_EQ(flow.socketProtocol, cases[i].protocol) << i;
        ASSERT_TRUE(flow.remoteFlowEndpoint) << i;
        EXPECT_EQ(flow.remoteFlowEndpoint->host, cases[i].remoteHost) << i;
        EXPECT_EQ(flow.remoteFlowEndpoint->port, cases[i].remotePort) << i;
        EXPECT_EQ(flow.sourceAppAuditToken, std::vector<std::uint8_t>(token.begin(), token.end())) << i;
        EXPECT_EQ(owners_.asked[i].second, cases[i].direction) << i;
        EXPECT_TRUE(decider_.calls[i].allowInspection);
        EXPECT_FALSE(decider_.calls[i].overrideName);
    }
    EXPECT_NE(decider_.calls[0].flow.identifier, decider_.calls[1].flow.identifier);
    // The flow is found again by its tuple in either direction, for byte reports.
    const auto tuple = parsePacket(cases[0].packet)->tuple;
    ASSERT_TRUE(engine_->socketFlowFor(tuple.reversed()));
    EXPECT_EQ(engine_->socketFlowFor(tuple)->identifier, decider_.calls[0].flow.identifier);
}

// The hostname road over TCP: the SYN passes and turns inspection on, the ClientHello arrives
// in two segments, and the segment that completes it waits for the verdict on the name. Marks
// other programs put on the packets are kept.
constexpr std::uint32_t kForeignMark = 0x10;

struct InspectionCase {
    const char* name;
    Kind onName;
    Verdict last;
    Verdict later;
    // The far end is reset too: it has the connection once the handshake passed.
    bool resetsServer;
};

class FlowEngineInspection : public FlowEngineTest, public ::testing::WithParamInterface<InspectionCase> {};

TEST_P(FlowEngineInspection, ClientHelloNameDecidesTheConnection) {
    const auto& c = GetParam();
    mark_ = kForeignMark;
    decider_.answer = [&](const FakeDecider::Call& call) {
        if (call.allowInspection && !call.overrideName) return decision(Kind::needMoreDataForSNI);
        return decision(c.onName, c.onName == Kind::allowed ? std::nullopt : std::optional<std::string>("www.example.com"));
    };
    const Bytes hello = cg::testing::opensslClientHello("www.example.com", {"h2"});
    const std::size_t half = hello.size() / 2;
    send(1, syn());
    decideAll();
    EXPECT_EQ(verdict(1), Verdict::repeatWithMark(kSettings.inspectMark | kForeignMark));
    send(2, tcpData({}, 0));  // the handshake's last ACK
    EXPECT_EQ(verdict(2), Verdict::accept());
    send(3, tcpData(Bytes(hello.begin(), hello.begin() + half), 0));
    EXPECT_EQ(verdict(3), Verdict::accept());
    send(4, tcpData(Bytes(hello.begin() + half, hello.end()), half));
    EXPECT_FALSE(verdict(4));
    decideAll();
    ASSERT_TRUE(verdict(4));
    EXPECT_EQ(senderSide(verdict(4)), c.last);
    // Without the reset the server kept the connection its client no longer had.
    auto expectServerReset = [&](const Verdict& v, std::uint32_t offset) {
        ASSERT_EQ(v.resetTowardDestination.empty(), !c.resetsServer);
        if (!c.resetsServer) return;
        const auto reset = parsePacket(v.resetTowardDestination);
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->tuple, parsePacket(syn())->tuple);
        EXPECT_EQ(reset->tcpFlags, tcpflag::rst | tcpflag::ack);
        EXPECT_EQ(reset->tcpSequence, kISN + 1 + offset);
        EXPECT_EQ(reset->tcpAcknowledgement, kServerNext);
        EXPECT_TRUE(reset->payload.empty());
    };
    expectServerReset(*verdict(4), static_cast<std::uint32_t>(half));
    ASSERT_EQ(decider_.calls.size(), 2u);
    EXPECT_EQ(decider_.calls[1].overrideName, "www.example.com");
    EXPECT_FALSE(decider_.calls[1].allowInspection);
    EXPECT_EQ(decider_.calls[0].flow.identifier, decider_.calls[1].flow.identifier);
    EXPECT_EQ(engine_->counters().hostnamesFound, 1u);
    send(5, tcpData(Bytes(5, 'x'), hello.size()));
    ASSERT_TRUE(verdict(5));
    EXPECT_EQ(senderSide(verdict(5)), c.later);
    expectServerReset(*verdict(5), static_cast<std::uint32_t>(hello.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, FlowEngineInspection,
    ::testing::Values(InspectionCase{"allowed", Kind::allowed, Verdict::repeatWithMark(kSettings.inspectDoneMark | kForeignMark),
                                     Verdict::accept(), false},
                      InspectionCase{"blocked", Kind::blockedByBlockList,
                                     Verdict::repeatWithMark(kSettings.resetMark | kForeignMark),
                                     Verdict::repeatWithMark(kSettings.resetMark | kForeignMark), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowEngineTest, EncryptedClientHelloIsJudgedByItsOuterName) {
    cg::testing::HelloSpec spec;
    spec.extensions = std::vector<cg::testing::Extension>{cg::testing::serverNameExtension("public.example"),
                                                          {0xfe0d, Bytes(8, 0x11)}};
    const Bytes hello = cg::testing::handshakeRecords(cg::testing::handshakeMessage(cg::testing::clientHelloBody(spec)));
    struct Case {
        bool outerBlocked;
        Verdict expected;
        std::size_t decideCalls;
    };
    std::uint16_t port = 41000;
    for (const auto& c : {Case{true, kReset, 1}, Case{false, kEndInspecting, 2}}) {
        decider_.calls.clear();
        decider_.echNames.clear();
        decider_.reported.clear();
        queue_.clear();
        decider_.answer = [](const FakeDecider::Call& call) {
            return call.allowInspection ? decision(Kind::needMoreDataForSNI) : decision(Kind::allowed);
        };
        decider_.echAnswer = [&](std::string_view) {
            return c.outerBlocked ? std::optional<cg::RecentBlockedEntry>(entryFor("public.example")) : std::nullopt;
        };
        ++port;
        send(1, syn(port));
        decideAll();
        send(2, tcpData(hello, 0, port));
        decideAll();
        EXPECT_EQ(decider_.echNames, std::vector<std::string>{"public.example"});
        EXPECT_EQ(senderSide(verdict(2)), c.expected);
        EXPECT_EQ(resetsFarEnd(verdict(2)), c.outerBlocked);
        ASSERT_EQ(decider_.calls.size(), c.decideCalls);
        // The outer name is never taken as the connection's hostname.
        EXPECT_FALSE(decider_.calls.back().overrideName);
        EXPECT_EQ(decider_.reported.size(), c.outerBlocked ? 1u : 0u);
    }
}

TEST_F(FlowEngineTest, NoNameInTheFirstBytesOrInTimeDecidesWithoutInspection) {
    decider_.answer = [](const FakeDecider::Call& call) {
        return call.allowInspection ? decision(Kind::needMoreDataForSNI) : decision(Kind::blockedByBlockAll, "x");
    };
    // Plain text where a ClientHello was expected.
    send(1, syn(41001));
    decideAll();
    const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
    send(2, tcpData(Bytes(request.begin(), request.end()), 0, 41001));
    decideAll();
    EXPECT_EQ(senderSide(verdict(2)), kReset);
    EXPECT_TRUE(resetsFarEnd(verdict(2)));
    ASSERT_EQ(decider_.calls.size(), 2u);
    EXPECT_FALSE(decider_.calls[1].allowInspection);
    EXPECT_FALSE(decider_.calls[1].overrideName);

    // Nothing arrives: the sweep decides after the inspection time limit.
    send(3, syn(41002));
    decideAll();
    workers_->advance(9s);
    EXPECT_EQ(decider_.calls.size(), 3u);
    workers_->advance(1s);
    decideAll();
    ASSERT_EQ(decider_.calls.size(), 4u);
    EXPECT_FALSE(decider_.calls[3].allowInspection);
    // Later packets of it now get the blocked verdict.
    send(4, tcpData(Bytes(3, 'a'), 0, 41002));
    EXPECT_EQ(senderSide(verdict(4)), kReset);
    EXPECT_TRUE(resetsFarEnd(verdict(4)));
}

// A sender that ends its connection before a name came: it is decided without one at once, so
// conntrack's report of its end forgets it (an inspected connection is otherwise kept until the
// inspection timeout, and a burst of short connections fills the table with them).
TEST_F(FlowEngineTest, FinOrResetWhileInspectingDecidesWithoutANameAndTheEndForgetsIt) {
    decider_.answer = [](const FakeDecider::Call& call) {
        return call.allowInspection ? decision(Kind::needMoreDataForSNI) : decision(Kind::allowed);
    };
    const Bytes hello = cg::testing::opensslClientHello("www.example.com", {});
    struct Case {
        const char* name;
        std::uint8_t flags;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"reset", tcpflag::rst, {}},
        {"fin", tcpflag::fin | tcpflag::ack, {}},
        {"fin with the start of a hello", tcpflag::fin | tcpflag::ack | tcpflag::psh, Bytes(hello.begin(), hello.begin() + 10)},
    };
    std::uint16_t port = 47000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decider_.calls.clear();
        queue_.clear();
        ++port;
        send(1, syn(port));
        decideAll();
        ASSERT_EQ(engine_->connectionCount(), 1u);
        send(2, testing::ipv4Packet("10.0.0.2", "93.184.216.34", 6, testing::tcpSegment(port, 443, c.flags, kISN + 1, c.payload)));
        decideAll();
        EXPECT_EQ(verdict(2), Verdict::accept());
        ASSERT_EQ(decider_.calls.size(), 2u);
        EXPECT_FALSE(decider_.calls[1].allowInspection);
        EXPECT_FALSE(decider_.calls[1].overrideName);
        engine_->connectionClosed(parsePacket(syn(port))->tuple);
        EXPECT_EQ(engine_->connectionCount(), 0u);
    }
    EXPECT_EQ(queue_.duplicateVerdicts(), 0u);
}

// The server's side of an inspected connection (its packets come in on the input hook).
constexpr std::uint32_t kServerISN = 0x5e5e0000;
Bytes fromServer(std::uint8_t flags, std::uint32_t offset, const Bytes& payload = {}, std::uint16_t clientPort = 40000) {
    return testing::ipv4Packet("93.184.216.34", "10.0.0.2", 6,
                               testing::tcpSegment(443, clientPort, flags, kServerISN + offset, payload, kISN + 1));
}

// A reset from `from` with the sequence number its receiver expects next, and what it
// acknowledges, if anything.
void expectReset(const std::vector<std::uint8_t>& bytes, const FiveTuple& from, std::uint32_t sequence,
                 std::optional<std::uint32_t> acknowledgement) {
    const auto reset = parsePacket(bytes);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->tuple, from);
    EXPECT_EQ(reset->tcpFlags, acknowledgement ? tcpflag::rst | tcpflag::ack : tcpflag::rst);
    EXPECT_EQ(reset->tcpSequence, sequence);
    if (acknowledgement) {
        EXPECT_EQ(reset->tcpAcknowledgement, *acknowledgement);
    }
}

// A server that speaks first (SSH, SMTP) while its connection's name is looked for: its client
// sends no name before it has the greeting, so the greeting decides the connection without one
// and waits for that verdict. Blocked, the rules reset the server and the host its client. The
// greeting used to pass at once, and the connection waited for the inspection limit.
TEST_F(FlowEngineTest, AServerThatSpeaksFirstDecidesItsConnectionWithoutAName) {
    struct Case {
        const char* name;
        Kind withoutName;
        Verdict greeting;  // without the client's reset
        bool resetsClient;
    };
    const Case cases[] = {
        {"allowed", Kind::allowed, kEndInspecting, false},
        {"blocked", Kind::blockedByBlockAll, kReset, true},
    };
    std::uint16_t port = 42000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decider_.calls.clear();
        queue_.clear();
        decider_.answer = [&](const FakeDecider::Call& call) {
            return call.allowInspection ? decision(Kind::needMoreDataForSNI) : decision(c.withoutName, "x");
        };
        ++port;
        send(1, syn(port));
        decideAll();
        const Bytes greeting = {'S', 'S', 'H', '-', '2', '.', '0', '\r', '\n'};
        send(2, fromServer(tcpflag::ack | tcpflag::psh, 1, greeting, port), PacketHook::input);
        EXPECT_FALSE(verdict(2)) << "the greeting passed before its verdict";
        decideAll();
        ASSERT_EQ(decider_.calls.size(), 2u);
        EXPECT_FALSE(decider_.calls[1].allowInspection);
        EXPECT_FALSE(decider_.calls[1].overrideName);
        ASSERT_TRUE(verdict(2));
        EXPECT_EQ(senderSide(verdict(2)), c.greeting);
        ASSERT_EQ(resetsFarEnd(verdict(2)), c.resetsClient);
        const auto serverSide = parsePacket(fromServer(tcpflag::ack, 1, {}, port))->tuple;
        if (c.resetsClient) expectReset(verdict(2)->resetTowardDestination, serverSide, kServerISN + 1, kISN + 1);
        // The server's next bytes get the same verdict; with a packet to answer, no socket is
        // aborted and nothing is sent on its own.
        send(3, fromServer(tcpflag::ack | tcpflag::psh, 1 + greeting.size(), Bytes(4, 'm'), port), PacketHook::input);
        EXPECT_EQ(senderSide(verdict(3)), c.resetsClient ? kReset : Verdict::accept());
        EXPECT_TRUE(queue_.resets().empty());
        EXPECT_TRUE(owners_.aborted.empty());
    }
    EXPECT_EQ(queue_.duplicateVerdicts(), 0u);
}

// The server answers while the client's first bytes wait for their verdict: its answer waits
// too, and both packets get the one verdict.
TEST_F(FlowEngineTest, TheServersBytesWaitWithTheClientsForTheirVerdict) {
    decider_.answer = [](const FakeDecider::Call& call) {
        return call.allowInspection ? decision(Kind::needMoreDataForSNI) : decision(Kind::blockedByBlockAll, "x");
    };
    send(1, syn());
    decideAll();
    const std::string banner = "SSH-2.0-client\r\n";
    send(2, tcpData(Bytes(banner.begin(), banner.end()), 0));
    EXPECT_FALSE(verdict(2));
    send(3, fromServer(tcpflag::ack | tcpflag::psh, 1, Bytes(20, 's')), PacketHook::input);
    send(4, fromServer(tcpflag::ack, 21), PacketHook::input);  // no payload: nothing to hold back
    EXPECT_FALSE(verdict(3));
    EXPECT_EQ(verdict(4), Verdict::accept());
    decideAll();
    EXPECT_EQ(decider_.calls.size(), 2u);
    EXPECT_EQ(senderSide(verdict(2)), kReset);
    EXPECT_EQ(senderSide(verdict(3)), kReset);
    ASSERT_TRUE(resetsFarEnd(verdict(3)));
    expectReset(verdict(3)->resetTowardDestination, parsePacket(fromServer(tcpflag::ack, 1))->tuple, kServerISN + 1, kISN + 1);
}

// Blocked with no packet at hand after its SYN passed (neither end spoke before the inspection
// limit, or the client ended it first): its local socket is aborted, which resets the other end
// through the kernel, and the server is reset from what it was last seen to expect as well. Both
// ends used to keep the connection.
TEST_F(FlowEngineTest, AConnectionBlockedWithNoPacketAtHandIsAbortedAndItsServerReset) {
    const Bytes hello = cg::testing::opensslClientHello("www.example.com", {});
    struct Case {
        const char* name;
        Kind withoutName;
        std::size_t clientBytes;  // the start of a hello, passed while the name was looked for
        bool clientEnds;          // with a FIN, which decides at once
        bool aborts;
    };
    const Case cases[] = {
        {"quiet, blocked", Kind::blockedByBlockAll, 0, false, true},
        {"quiet after part of a hello, blocked", Kind::blockedByBlockAll, 10, false, true},
        {"ended by the client, blocked", Kind::blockedByBlockAll, 0, true, true},
        {"quiet, allowed", Kind::allowed, 0, false, false},
    };
    std::uint16_t port = 43000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue_.clear();
        owners_.aborted.clear();
        decider_.answer = [&](const FakeDecider::Call& call) {
            return call.allowInspection ? decision(Kind::needMoreDataForSNI) : decision(c.withoutName, "x");
        };
        ++port;
        send(1, syn(port));
        decideAll();
        if (c.clientBytes > 0) send(2, tcpData(Bytes(hello.begin(), hello.begin() + c.clientBytes), 0, port));
        if (c.clientEnds) {
            send(3, testing::ipv4Packet("10.0.0.2", "93.184.216.34", 6,
                                        testing::tcpSegment(port, 443, tcpflag::fin | tcpflag::ack, kISN + 1, {}, kServerISN + 1)));
        } else {
            workers_->advance(10s);
        }
        decideAll();
        const auto client = parsePacket(syn(port))->tuple;
        if (!c.aborts) {
            EXPECT_TRUE(owners_.aborted.empty());
            EXPECT_TRUE(queue_.resets().empty());
            continue;
        }
        ASSERT_EQ(owners_.aborted.size(), 1u);
        EXPECT_EQ(owners_.aborted[0], std::make_pair(client, cg::Flow::Direction::outbound));
        const auto resets = queue_.resets();
        ASSERT_EQ(resets.size(), 1u);
        expectReset(resets[0], client, kISN + 1 + static_cast<std::uint32_t>(c.clientBytes) + (c.clientEnds ? 1 : 0), std::nullopt);
    }
}

TEST_F(FlowEngineTest, QUICInitialInTheFirstDatagramIsInspectedWhileItWaits) {
    decider_.answer = [](const FakeDecider::Call& call) {
        return call.allowInspection ? decision(Kind::needMoreDataForSNI) : decision(Kind::allowed);
    };
    // Not a QUIC long header: the accumulator gives up at once; the datagram waited for that.
    send(1, udp(Bytes(40, 0x10)));
    decideAll();
    // Its only packet waited all along: no mark was ever set, none needs clearing.
    EXPECT_EQ(verdict(1), Verdict::accept());
    ASSERT_EQ(decider_.calls.size(), 2u);
    EXPECT_FALSE(decider_.calls[1].allowInspection);
}

// A decision that needs nothing slow is made on the packet thread, its verdict given before
// handlePacket returns; whatever would wait goes to a worker, with the flow already built.
struct WithoutWaitingCase {
    const char* name;
    bool ownerRecorded;
    std::optional<Kind> answerWithoutWaiting;  // nothing: decide() would have to wait
    bool tcp;
    std::optional<Verdict> atOnce;
    Verdict decided;
    std::size_t workerCalls;
};

class FlowEngineWithoutWaiting : public FlowEngineTest, public ::testing::WithParamInterface<WithoutWaitingCase> {};

TEST_P(FlowEngineWithoutWaiting, DecidedOnThePacketThreadWhenNothingWaits) {
    const auto& c = GetParam();
    owners_.recorded = c.ownerRecorded;
    const auto answer = [&](Kind kind) { return decision(kind, kind == Kind::allowed ? std::nullopt : std::optional<std::string>("b.test")); };
    decider_.answerWithoutWaiting = [&](const FakeDecider::Call&) -> std::optional<ConnectionDecision> {
        if (!c.answerWithoutWaiting) return std::nullopt;
        return answer(*c.answerWithoutWaiting);
    };
    decider_.answer = [&](const FakeDecider::Call&) { return answer(c.answerWithoutWaiting.value_or(Kind::allowed)); };
    send(1, c.tcp ? syn() : udp(Bytes(10, 'q')));
    EXPECT_EQ(verdict(1), c.atOnce);
    // A blocked connection's entry is recorded after its verdict, on the thread that gave it (the
    // history never waits): a worker's backlog of entries held later verdicts for seconds.
    EXPECT_EQ(decider_.reported.size(), c.atOnce && *c.atOnce != Verdict::accept() ? 1u : 0u);
    decideAll();
    EXPECT_EQ(verdict(1), c.decided);
    EXPECT_EQ(decider_.calls.size(), c.workerCalls);
    EXPECT_EQ(decider_.reported.size(), c.decided == Verdict::accept() ? 0u : 1u);
    // The owner is searched for under /proc only when the kernel's records do not name it.
    EXPECT_EQ(owners_.asked.size(), c.ownerRecorded ? 0u : 1u);
    const auto& flow = c.workerCalls ? decider_.calls[0].flow : decider_.callsWithoutWaiting.at(0).flow;
    const auto owner = owners_.token->bytes();
    EXPECT_EQ(flow.sourceAppAuditToken, std::optional(std::vector<std::uint8_t>(owner.begin(), owner.end())));
    EXPECT_EQ(engine_->counters().decisionsWithoutWaiting, c.workerCalls ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowEngineWithoutWaiting,
    ::testing::Values(WithoutWaitingCase{"allowed_tcp", true, Kind::allowed, true, Verdict::accept(), Verdict::accept(), 0},
                      WithoutWaitingCase{"blocked_udp", true, Kind::blockedByBlockList, false, Verdict::drop(), Verdict::drop(), 0},
                      WithoutWaitingCase{"blocked_tcp", true, Kind::blockedByBlockAll, true, kReset, kReset, 0},
                      WithoutWaitingCase{"owner_needs_a_search", false, Kind::allowed, true, std::nullopt, Verdict::accept(), 1},
                      WithoutWaitingCase{"decider_would_wait", true, std::nullopt, true, std::nullopt, Verdict::accept(), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowEngineTest, HostnameRoadRunsOnThePacketThreadWhenNothingWaits) {
    owners_.recorded = true;
    decider_.answerWithoutWaiting = [](const FakeDecider::Call& call) -> std::optional<ConnectionDecision> {
        if (call.allowInspection && !call.overrideName) return decision(Kind::needMoreDataForSNI);
        return decision(call.overrideName == "blocked.example" ? Kind::blockedByBlockList : Kind::allowed, "blocked.example");
    };
    // UDP: inspected while it waits, given up on, decided again without inspection, all at once.
    send(1, udp(Bytes(40, 0x10)));
    EXPECT_EQ(verdict(1), Verdict::accept());
    // TCP: the SYN turns inspection on; the segment with the name is decided as it arrives.
    const Bytes hello = cg::testing::opensslClientHello("blocked.example", {"h2"});
    send(2, syn());
    EXPECT_EQ(verdict(2), Verdict::repeatWithMark(kSettings.inspectMark));
    send(3, tcpData(hello, 0));
    EXPECT_EQ(senderSide(verdict(3)), kReset);
    EXPECT_TRUE(resetsFarEnd(verdict(3)));
    ASSERT_EQ(decider_.callsWithoutWaiting.size(), 4u);
    EXPECT_FALSE(decider_.callsWithoutWaiting[1].allowInspection);
    EXPECT_EQ(decider_.callsWithoutWaiting[3].overrideName, "blocked.example");
    EXPECT_EQ(decider_.callsWithoutWaiting[2].flow.identifier, decider_.callsWithoutWaiting[3].flow.identifier);
    // TCP that ends before a name came: its reset is decided as it arrives too, and the end
    // then forgets it.
    send(4, syn(41000));
    send(5, testing::ipv4Packet("10.0.0.2", "93.184.216.34", 6, testing::tcpSegment(41000, 443, tcpflag::rst, kISN + 1)));
    EXPECT_EQ(verdict(5), Verdict::accept());
    ASSERT_EQ(decider_.callsWithoutWaiting.size(), 6u);
    EXPECT_FALSE(decider_.callsWithoutWaiting[5].allowInspection);
    engine_->connectionClosed(parsePacket(syn(41000))->tuple);
    EXPECT_FALSE(engine_->socketFlowFor(parsePacket(syn(41000))->tuple));
    EXPECT_TRUE(decider_.calls.empty());
    decideAll();
    EXPECT_EQ(decider_.reported.size(), 1u);
}

TEST_F(FlowEngineTest, HeldConnectionWaitsForTheAnswerAndRetransmissionsAreDropped) {
    decider_.answer = [](const FakeDecider::Call&) { return decision(Kind::needsInteractiveDecision); };
    struct Case {
        cg::InteractiveConnectionDecisionAction action;
        cg::InteractiveConnectionDecisionScope scope;
        std::optional<std::string> destinationID;
        std::optional<Verdict> expected;  // nothing: decided again
        std::size_t recorded;
    };
    using Action = cg::InteractiveConnectionDecisionAction;
    using Scope = cg::InteractiveConnectionDecisionScope;
    const std::vector<Case> cases = {
        {Action::allow, Scope::application, std::nullopt, Verdict::accept(), 1},
        {Action::block, Scope::application, std::nullopt, kReset, 0},
        {Action::allow, Scope::destination, std::string("93.184.216.34:443:tcp"), Verdict::accept(), 1},
        {Action::allow, Scope::destination, std::string("other:443:tcp"), std::nullopt, 0},
    };
    std::uint16_t port = 42000;
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        decider_.recordedAllowed.clear();
        decider_.calls.clear();
        ++port;
        const std::uint32_t first = ++id;
        send(first, syn(port));
        decideAll();
        EXPECT_FALSE(verdict(first));
        send(++id, syn(port));  // retransmitted SYN while held
        EXPECT_EQ(verdict(id), Verdict::drop());

        cg::InteractiveConnectionDecision answer;
        answer.alertID = "alert-/usr/bin/curl";
        answer.action = c.action;
        answer.scope = c.scope;
        answer.destinationID = c.destinationID;
        engine_->applyInteractiveDecision(answer);
        decideAll();
        if (c.expected) {
            EXPECT_EQ(verdict(first), c.expected);
            EXPECT_EQ(decider_.calls.size(), 1u);
        } else {
            EXPECT_EQ(decider_.calls.size(), 2u) << "not covered by the answer: asked again";
        }
        EXPECT_EQ(decider_.recordedAllowed.size(), c.recorded);
        if (c.recorded) {
            EXPECT_EQ(decider_.recordedAllowed[0].first.destination.id, "93.184.216.34:443:tcp");
        }
    }
}

TEST_F(FlowEngineTest, HoldsExpireBlockedAndTellTheDecider) {
    FlowEngineLimits limits;
    limits.holdTimeoutSeconds = 30;
    makeEngine(limits);
    decider_.answer = [](const FakeDecider::Call& call) {
        return call.flow.socketProtocol == 6 ? decision(Kind::needsInteractiveDecision) : decision(Kind::needsInteractiveDecision);
    };
    send(1, syn(43000));
    send(2, udp(Bytes(4, 'u'), 43001));
    decideAll();
    workers_->advance(29s);
    EXPECT_FALSE(verdict(1));
    workers_->advance(1s);
    EXPECT_EQ(verdict(1), kReset);
    EXPECT_EQ(verdict(2), Verdict::drop());
    EXPECT_EQ(decider_.expiredAlerts, std::vector<std::string>{"alert-/usr/bin/curl"});
    EXPECT_EQ(engine_->counters().heldExpired, 2u);
}

TEST_F(FlowEngineTest, HoldLimitsRefuseAndTheRefusedConnectionAsksAgain) {
    FlowEngineLimits limits;
    limits.maximumHeldConnectionsPerAlert = 1;
    makeEngine(limits);
    decider_.answer = [](const FakeDecider::Call&) { return decision(Kind::needsInteractiveDecision); };
    send(1, syn(44000));
    send(2, syn(44001));
    decideAll();
    EXPECT_FALSE(verdict(1));
    EXPECT_EQ(verdict(2), Verdict::drop());
    EXPECT_EQ(engine_->counters().heldRejected, 1u);
    // The retransmission of the refused one is a new question.
    send(3, syn(44001));
    decideAll();
    EXPECT_EQ(decider_.calls.size(), 3u);

    // A decider that cannot take the request: dropped too.
    decider_.alertFor = [](const cg::InteractiveConnectionRequest&) { return std::optional<std::string>(); };
    send(4, syn(44002));
    decideAll();
    EXPECT_EQ(verdict(4), Verdict::drop());
}

// A connection whose SYN passed while its name was read, refused a hold at its first bytes, was
// forgotten "so that a retransmission asks again": its next packets then met no connection, were
// taken for one older than the engine and passed, and a program nobody allowed talked to its
// server. It is blocked now, as an expired hold is.
TEST_F(FlowEngineTest, ARefusedHoldOfAConnectionWhoseSYNPassedIsBlocked) {
    FlowEngineLimits limits;
    limits.maximumHeldConnectionsPerAlert = 1;
    makeEngine(limits);
    decider_.answer = [](const FakeDecider::Call& call) {
        return call.allowInspection && !call.overrideName ? decision(Kind::needMoreDataForSNI)
                                                          : decision(Kind::needsInteractiveDecision);
    };
    const Bytes hello = cg::testing::opensslClientHello("www.example.com", {"h2"});
    std::uint32_t id = 0;
    // Opens a connection from this port up to its hello, and returns the hello's packet id.
    auto openAndGreet = [&](std::uint16_t port) {
        send(++id, syn(port));
        decideAll();
        EXPECT_EQ(verdict(id), Verdict::repeatWithMark(kSettings.inspectMark)) << "the SYN passes while the name is read";
        send(++id, tcpData(hello, 0, port));
        decideAll();
        return id;
    };
    const auto heldHello = openAndGreet(46000);
    EXPECT_FALSE(verdict(heldHello)) << "the first one waits for the answer";

    auto serverReply = [](std::uint16_t port, std::uint8_t flags, const Bytes& payload) {
        return testing::ipv4Packet("93.184.216.34", "10.0.0.2", 6,
                                   testing::tcpSegment(443, port, flags, kServerNext, payload, kISN + 1));
    };
    struct Case {
        const char* name;
        std::function<Bytes(std::uint16_t port)> packet;
        PacketHook hook;
    };
    const Case cases[] = {
        {"the client retransmits its hello", [&](std::uint16_t port) { return tcpData(hello, 0, port); }, PacketHook::output},
        {"the client acknowledges", [&](std::uint16_t port) { return tcpData({}, hello.size(), port); }, PacketHook::output},
        {"the server answers", [&](std::uint16_t port) { return serverReply(port, tcpflag::ack | tcpflag::psh, Bytes(64, 's')); },
         PacketHook::input},
        {"the server acknowledges", [&](std::uint16_t port) { return serverReply(port, tcpflag::ack, {}); }, PacketHook::input},
    };
    std::uint16_t port = 46100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++port;
        const auto refusedHello = openAndGreet(port);
        EXPECT_EQ(senderSide(verdict(refusedHello)), kReset);
        EXPECT_TRUE(resetsFarEnd(verdict(refusedHello))) << "the server has the connection too";
        const auto asked = decider_.calls.size();
        send(++id, c.packet(port), c.hook);
        decideAll();
        ASSERT_TRUE(verdict(id));
        EXPECT_EQ(senderSide(verdict(id)), kReset) << "passed as an older connection";
        EXPECT_EQ(decider_.calls.size(), asked);
    }
    EXPECT_EQ(engine_->counters().heldRejected, std::size(cases));
    EXPECT_FALSE(verdict(heldHello));
    EXPECT_EQ(queue_.duplicateVerdicts(), 0u);
}

// Every refused hold used to be logged the first time and then every thousandth per shard, so a
// flood of them showed one line; now one per interval, counting those held back.
TEST_F(FlowEngineTest, RefusedHoldsAreToldOncePerInterval) {
    FlowEngineLimits limits;
    limits.maximumHeldConnectionsPerAlert = 1;
    makeEngine(limits);
    decider_.answer = [](const FakeDecider::Call&) { return decision(Kind::needsInteractiveDecision); };
    cg::platform::ScopedLogCapture log;
    auto refusals = [&] {
        std::vector<std::string> lines;
        for (const auto& m : log.messages()) {
            if (m.find(" for approval") != std::string::npos) lines.push_back(m);
        }
        return lines;
    };
    std::uint32_t id = 0;
    auto connect = [&] {
        ++id;
        send(id, syn(static_cast<std::uint16_t>(47000 + id)));
        decideAll();
    };
    for (int i = 0; i < 4; ++i) connect();  // one held, three refused
    ASSERT_EQ(refusals().size(), 1u);
    EXPECT_NE(refusals()[0].find(parsePacket(syn(47002))->tuple.description()), std::string::npos) << refusals()[0];
    workers_->advance(9s);
    connect();
    EXPECT_EQ(refusals().size(), 1u);
    workers_->advance(1s);
    connect();
    const auto lines = refusals();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" (3 more like it since)"), std::string::npos) << lines[1];
    EXPECT_EQ(engine_->counters().heldRejected, 5u);
}

// The holds were shared by all users: another user's programs filled them and every connection
// of the console user's was refused its question. Each user now waits in holds of their own.
TEST_F(FlowEngineTest, EachUserHoldsConnectionsInAShareOfTheirOwn) {
    constexpr std::uint32_t kConsoleUser = 1000;
    constexpr std::uint32_t kOtherUser = 1001;
    // The program is told by the destination port.
    decider_.answer = [](const FakeDecider::Call& call) {
        auto d = decision(Kind::needsInteractiveDecision);
        d.request->process.id = "/usr/bin/program-" + std::to_string(call.flow.remoteFlowEndpoint->port.value_or(0));
        return d;
    };
    struct Case {
        const char* name;
        std::int64_t alerts, connections, perAlert;
        // By program: the other user's connections that fill their share, the other user's one
        // beyond it, the console user's.
        std::vector<std::uint16_t> othersPrograms;
        std::uint16_t othersBeyond;
        std::uint16_t consoleProgram;
    };
    const Case cases[] = {
        {"all connections", 64, 2, 32, {1, 2}, 4, 3},
        {"all alerts", 1, 256, 32, {1}, 4, 2},
        {"the same program's", 64, 256, 2, {1, 1}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowEngineLimits limits;
        limits.maximumHeldAlerts = c.alerts;
        limits.maximumHeldConnections = c.connections;
        limits.maximumHeldConnectionsPerAlert = c.perAlert;
        makeEngine(limits);
        queue_.clear();
        std::uint32_t id = 0;
        auto connect = [&](std::uint32_t user, std::uint16_t program) {
            engine_->handlePacket(
                QueuedPacket{++id, PacketHook::output, syn(static_cast<std::uint16_t>(48000 + id), program), 0, user});
            decideAll();
            return id;
        };
        for (const auto program : c.othersPrograms) connect(kOtherUser, program);
        const auto othersBeyond = connect(kOtherUser, c.othersBeyond);
        EXPECT_EQ(verdict(othersBeyond), Verdict::drop()) << "beyond the other user's share";
        const auto console = connect(kConsoleUser, c.consoleProgram);
        EXPECT_FALSE(verdict(console)) << "refused a hold the other user took";
        EXPECT_EQ(engine_->counters().heldRejected, 1u);

        cg::InteractiveConnectionDecision answer;
        answer.alertID = "alert-/usr/bin/program-" + std::to_string(c.consoleProgram);
        answer.action = cg::InteractiveConnectionDecisionAction::allow;
        answer.scope = cg::InteractiveConnectionDecisionScope::application;
        engine_->applyInteractiveDecision(answer);
        EXPECT_EQ(verdict(console), Verdict::accept());
        // The answer is for the program, whoever runs it.
        for (std::uint32_t i = 1; i <= c.othersPrograms.size(); ++i) {
            EXPECT_EQ(verdict(i) == Verdict::accept(), c.othersPrograms[i - 1] == c.consoleProgram) << i;
        }
    }
}

// Holds of the same program by two users expire each by its own time; the alert stays while one
// of them still waits under it.
TEST_F(FlowEngineTest, AnAlertEndsWhenTheLastUsersHoldUnderItExpires) {
    FlowEngineLimits limits;
    limits.holdTimeoutSeconds = 30;
    makeEngine(limits);
    decider_.answer = [](const FakeDecider::Call&) { return decision(Kind::needsInteractiveDecision); };
    engine_->handlePacket(QueuedPacket{1, PacketHook::output, syn(49001), 0, 1000});
    decideAll();
    workers_->advance(10s);
    engine_->handlePacket(QueuedPacket{2, PacketHook::output, syn(49002), 0, 1001});
    decideAll();
    workers_->advance(20s);
    EXPECT_EQ(verdict(1), kReset);
    EXPECT_FALSE(verdict(2));
    EXPECT_TRUE(decider_.expiredAlerts.empty()) << "the other user's connection still waits under it";
    workers_->advance(10s);
    EXPECT_EQ(verdict(2), kReset);
    EXPECT_EQ(decider_.expiredAlerts, std::vector<std::string>{"alert-/usr/bin/curl"});
}

TEST_F(FlowEngineTest, FullBacklogMakesNewConnectionsWaitTheirTurn) {
    FlowEngineLimits limits;
    limits.maximumDecisionBacklog = 2;
    makeEngine(limits);
    blockPort(443);
    send(1, syn(45001, 80));
    send(2, syn(45002, 80));
    send(3, syn(45003, 443));  // the decider has not answered the first two yet
    EXPECT_FALSE(verdict(3)) << "let through without a verdict";
    EXPECT_EQ(engine_->counters().backlogWaits, 1u);
    decideAll();
    EXPECT_EQ(verdict(1), Verdict::accept());
    EXPECT_EQ(verdict(3), kReset);
    EXPECT_EQ(decider_.calls.size(), 3u);
}

// One user's burst of flows whose owners take a search (datagrams from sockets closed at once)
// waits in that user's own line: another user's connection made after them is decided next,
// not after the whole burst, and every flow of the burst still gets its verdict.
TEST_F(FlowEngineTest, OneUsersBurstWaitsInItsOwnLine) {
    FlowEngineLimits limits;
    limits.maximumDecisionBacklogPerUser = 4;
    makeEngine(limits);
    blockPort(9);
    constexpr std::uint32_t kNobody = 65534;
    constexpr std::uint32_t kBurst = 40;
    for (std::uint32_t i = 0; i < kBurst; ++i) {
        engine_->handlePacket(QueuedPacket{i + 1, PacketHook::output, udp({1}, static_cast<std::uint16_t>(50000 + i), 9), 0, kNobody});
    }
    constexpr std::uint32_t kOther = 100;
    engine_->handlePacket(QueuedPacket{kOther, PacketHook::output, udp({1}, 60000, 443), 0, 1000});
    // Packets that name no user share a line of their own.
    constexpr std::uint32_t kUnnamed = 101;
    send(kUnnamed, udp({1}, 60001, 443));

    decideAll();
    EXPECT_EQ(verdict(kOther), Verdict::accept());
    EXPECT_EQ(verdict(kUnnamed), Verdict::accept());
    // Decided in the order the workers took them: the two others right after the burst's first four.
    std::vector<std::uint16_t> order;
    for (const auto& call : decider_.calls) order.push_back(call.flow.remoteFlowEndpoint->port.value_or(0));
    ASSERT_EQ(order.size(), kBurst + 2);
    const auto others = std::count(order.begin(), order.begin() + limits.maximumDecisionBacklogPerUser + 2, 443);
    EXPECT_EQ(others, 2) << "waited behind the burst";
    for (std::uint32_t i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(verdict(i + 1), Verdict::drop());
    }
    EXPECT_EQ(queue_.duplicateVerdicts(), 0u);
}

TEST_F(FlowEngineTest, FullTableForgetsDecidedConnectionsFirstAndDropsWhenAllAreUndecided) {
    FlowEngineLimits limits;
    limits.maximumConnections = 8;
    makeEngine(limits);
    decider_.answer = [](const FakeDecider::Call& call) {
        return decision(call.flow.remoteFlowEndpoint->port == 443 ? Kind::blockedByBlockList : Kind::allowed, "blocked.test");
    };
    // Decided UDP flows fill the table; the blocked host still gets its verdict.
    std::uint32_t id = 1;
    for (std::uint16_t port = 1; port <= 8; ++port) {
        send(id++, udp(Bytes(4, 'u'), static_cast<std::uint16_t>(50000 + port), 53000));
        clock_->advance(1s);
    }
    decideAll();
    EXPECT_EQ(engine_->connectionCount(), 8u);
    send(100, syn(45100, 443));
    decideAll();
    EXPECT_EQ(verdict(100), kReset);
    EXPECT_GE(engine_->counters().evictions, 1u);
    // The least recently seen went first.
    send(101, udp(Bytes(4, 'u'), 50008, 53000));
    EXPECT_EQ(verdict(101), Verdict::accept());
    EXPECT_EQ(decider_.calls.size(), 9u) << "a flow still in the table was decided again";

    // Undecided connections stay; a new one beyond them is dropped and counted, never let through.
    makeEngine(limits);
    queue_.clear();
    for (std::uint16_t port = 1; port <= 8; ++port) send(200 + port, syn(static_cast<std::uint16_t>(46000 + port), 80));
    send(300, syn(46100, 443));
    EXPECT_EQ(verdict(300), Verdict::drop());
    EXPECT_EQ(engine_->counters().tableOverflows, 1u);
    // Its client retries once there is room.
    decideAll();
    send(301, syn(46100, 443));
    decideAll();
    EXPECT_EQ(verdict(301), kReset);
}

// Which connections a full table forgets. Flows 1..n (n the table's size) open a second apart;
// then some send again, some end, some start afresh on their ports; then new flows come.
struct EvictionCase {
    const char* name;
    std::string flows;  // per flow: 'd' decided, 'u' undecided (held for the user)
    std::vector<int> seenAgain;
    std::vector<int> ended;
    std::vector<int> reused;
    int newFlows;
    std::string kept;  // per flow: '+' still tracked, '-' forgotten
    std::uint64_t evictions;
    std::uint64_t dropped;
};

class FlowEngineEviction : public FlowEngineTest, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(FlowEngineEviction, FullTableForgetsTheLeastRecentlySeenDecidedConnections) {
    const auto& c = GetParam();
    FlowEngineLimits limits;
    limits.maximumConnections = c.flows.size();
    // Only a full table forgets here, however many seconds the flows take to open.
    limits.idleConnectionSeconds = limits.holdTimeoutSeconds = 1e6;
    makeEngine(limits);
    // A flow is told by its remote port, the one the decider sees.
    const auto datagram = [](int flow) { return udp(Bytes(4, 'u'), 40000, static_cast<std::uint16_t>(51000 + flow)); };
    decider_.answer = [&](const FakeDecider::Call& call) {
        const int flow = *call.flow.remoteFlowEndpoint->port - 51000;
        const bool held = flow >= 1 && flow <= static_cast<int>(c.flows.size()) && c.flows[flow - 1] == 'u';
        return decision(held ? Kind::needsInteractiveDecision : Kind::allowed);
    };
    std::uint32_t id = 1;
    const auto send = [&](int flow) {
        FlowEngineTest::send(id++, datagram(flow));
        decideAll();
        clock_->advance(1s);
    };
    for (int flow = 1; flow <= static_cast<int>(c.flows.size()); ++flow) send(flow);
    for (int flow : c.seenAgain) send(flow);
    for (int flow : c.ended) engine_->connectionClosed(parsePacket(datagram(flow))->tuple);
    // Quiet long enough for the kernel to have ended its flow: the next datagram starts another.
    clock_->advance(30s);
    for (int flow : c.reused) send(flow);
    for (int i = 0; i < c.newFlows; ++i) send(1001 + i);

    std::string kept;
    for (int flow = 1; flow <= static_cast<int>(c.flows.size()); ++flow) {
        kept += engine_->socketFlowFor(parsePacket(datagram(flow))->tuple) ? '+' : '-';
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(engine_->counters().evictions, c.evictions);
    EXPECT_EQ(engine_->counters().tableOverflows, c.dropped);
    EXPECT_EQ(engine_->counters().reusedTuples, c.reused.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowEngineEviction,
    ::testing::Values(
        EvictionCase{"least_recently_seen_go_first", "dddd", {}, {}, {}, 2, "--++", 2, 0},
        EvictionCase{"seen_again_outlives_older_ones", "dddd", {1}, {}, {}, 2, "+--+", 2, 0},
        EvictionCase{"undecided_are_stepped_over", "uddu", {}, {}, {}, 2, "+--+", 2, 0},
        EvictionCase{"table_of_undecided_drops_the_new_one", "uuuu", {}, {}, {}, 1, "++++", 0, 1},
        EvictionCase{"a_pass_frees_a_256th", "u" + std::string(511, 'd'), {}, {}, {}, 1, "+--" + std::string(509, '+'), 2, 0},
        // Neither the ended flow nor the earlier connection on reused ports stays in the order.
        EvictionCase{"ended_and_reused_leave_the_order", "dddd", {}, {2}, {3}, 3, "--+-", 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection on the addresses and ports of an earlier one is decided afresh; repeats of the
// earlier one keep its verdict.
TEST_F(FlowEngineTest, ReusedTupleGetsItsOwnVerdict) {
    bool blockNow = false;
    decider_.answer = [&](const FakeDecider::Call&) {
        return decision(blockNow ? Kind::blockedByBlockList : Kind::allowed, "blocked.test");
    };
    auto synWithISN = [](std::uint32_t isn, std::uint16_t sport = 40000) {
        return testing::ipv4Packet("10.0.0.2", "93.184.216.34", 6, testing::tcpSegment(sport, 443, tcpflag::syn, isn));
    };

    // TCP: a retransmitted SYN keeps the verdict, a SYN with a new sequence number does not.
    send(1, synWithISN(kISN));
    decideAll();
    blockNow = true;
    send(2, synWithISN(kISN));
    EXPECT_EQ(verdict(2), Verdict::accept());
    send(3, synWithISN(kISN + 77777));
    EXPECT_FALSE(verdict(3));
    decideAll();
    EXPECT_EQ(verdict(3), kReset);
    EXPECT_EQ(decider_.calls.size(), 2u);
    EXPECT_NE(decider_.calls[0].flow.identifier, decider_.calls[1].flow.identifier);
    EXPECT_EQ(engine_->counters().reusedTuples, 1u);

    // A new SYN while the earlier connection on the ports still waits is dropped (and retried).
    send(4, synWithISN(kISN, 40001));
    send(5, synWithISN(kISN + 5, 40001));
    EXPECT_EQ(verdict(5), Verdict::drop());
    EXPECT_FALSE(verdict(4));
    decideAll();
    EXPECT_EQ(verdict(4), kReset);
    EXPECT_EQ(engine_->counters().reusedWhileDeciding, 1u);

    // UDP: datagrams of a flow keep its verdict; after the kernel's flow has ended, a new one
    // is decided.
    blockNow = false;
    send(10, udp(Bytes(3, 'a'), 50100, 4433));
    decideAll();
    blockNow = true;
    clock_->advance(29s);
    send(11, udp(Bytes(3, 'b'), 50100, 4433));
    EXPECT_EQ(verdict(11), Verdict::accept());
    clock_->advance(30s);
    send(12, udp(Bytes(3, 'c'), 50100, 4433));
    decideAll();
    EXPECT_EQ(verdict(12), Verdict::drop());

    // A new flow from the other end of an earlier one is its own connection, inbound.
    blockNow = false;
    send(20, udp(Bytes(3, 'd'), 50200, 5000));
    decideAll();
    blockNow = true;
    send(21, udpReply(Bytes(3, 'e'), 5000, 50200), PacketHook::input);
    decideAll();
    EXPECT_EQ(verdict(21), Verdict::drop());
    EXPECT_EQ(decider_.calls.back().flow.direction, cg::Flow::Direction::inbound);
}

TEST_F(FlowEngineTest, FailingDeciderLetsTheConnectionPass) {
    decider_.answer = [](const FakeDecider::Call&) -> ConnectionDecision { throw std::runtime_error("database is locked"); };
    send(1, syn());
    decideAll();
    EXPECT_EQ(verdict(1), Verdict::accept());
    EXPECT_EQ(engine_->counters().decisionFailures, 1u);
}

TEST_F(FlowEngineTest, DNSAnswersFeedTheCacheAndAlwaysPass) {
    // UDP: the query's connection is known, its answer comes back.
    send(1, udp(Bytes{1, 2}, 53000, 53));
    decideAll();
    send(2, udpReply(Bytes{9, 9, 9}, 53, 53000), PacketHook::input);
    EXPECT_EQ(verdict(2), Verdict::accept());
    // An answer to a query this engine never saw.
    send(3, udpReply(Bytes{7}, 53, 53999), PacketHook::input);
    EXPECT_EQ(verdict(3), Verdict::accept());

    // TCP: two messages, the second split over two segments.
    send(4, syn(53100, 53));
    decideAll();
    const auto fromServer = [](std::uint8_t flags, std::uint32_t seq, const Bytes& payload) {
        return testing::ipv4Packet("93.184.216.34", "10.0.0.2", 6, testing::tcpSegment(53, 53100, flags, seq, payload));
    };
    send(5, fromServer(tcpflag::syn | tcpflag::ack, 5000, {}), PacketHook::input);
    send(6, fromServer(tcpflag::ack, 5001, Bytes{0, 2, 0xaa, 0xbb, 0, 3, 0xcc}), PacketHook::input);
    send(7, fromServer(tcpflag::ack, 5008, Bytes{0xdd, 0xee}), PacketHook::input);
    for (std::uint32_t id = 5; id <= 7; ++id) EXPECT_EQ(verdict(id), Verdict::accept());
    EXPECT_EQ(dns_.messages, (std::vector<Bytes>{{9, 9, 9}, {7}, {0xaa, 0xbb}, {0xcc, 0xdd, 0xee}}));
    EXPECT_EQ(engine_->counters().dnsMessages, 4u);
}

// The sweep finds what is due wherever it stands in the table: an inspection times out from
// its start however recently its connection sent, and idle connections go from their last
// packet, while held ones stay for their answer.
TEST_F(FlowEngineTest, SweepDecidesLateInspectionsAndForgetsIdleConnectionsByTheirOwnTimes) {
    FlowEngineLimits limits;
    limits.holdTimeoutSeconds = 1000;  // the held one still waits when the others are idle
    makeEngine(limits);
    // Told apart by their remote ports: 443 and 8443 inspected, 80 allowed, 8080 held.
    decider_.answer = [](const FakeDecider::Call& call) {
        const auto port = *call.flow.remoteFlowEndpoint->port;
        if (port == 8080) return decision(Kind::needsInteractiveDecision);
        return call.allowInspection && (port == 443 || port == 8443) ? decision(Kind::needMoreDataForSNI) : decision(Kind::allowed);
    };
    const auto segment = [](std::uint16_t remote, std::uint8_t flags, std::uint32_t offset, const Bytes& payload) {
        return testing::ipv4Packet("10.0.0.2", "93.184.216.34", 6, testing::tcpSegment(40000, remote, flags, kISN + offset, payload));
    };
    const Bytes hello = cg::testing::opensslClientHello("www.example.com", {});
    int second = 0;
    const auto until = [&](int to) {
        workers_->advance(std::chrono::seconds(to - second));
        second = to;
        decideAll();
    };
    std::uint32_t id = 1;
    const auto at = [&](int to, const Bytes& packet) {
        until(to);
        send(id++, packet);
        decideAll();
    };
    const auto tracked = [&](std::uint16_t remote) {
        return engine_->socketFlowFor(parsePacket(segment(remote, tcpflag::syn, 0, {}))->tuple) != nullptr;
    };
    const auto decidedWithoutName = [&](std::uint16_t remote) {
        return std::count_if(decider_.calls.begin(), decider_.calls.end(), [&](const FakeDecider::Call& call) {
            return !call.allowInspection && *call.flow.remoteFlowEndpoint->port == remote;
        });
    };
    at(0, segment(443, tcpflag::syn, 0, {}));  // inspected from 0 s, sends part of a hello at 8 s
    at(0, segment(80, tcpflag::syn, 0, {}));   // decided, quiet from 0 s
    at(5, segment(8443, tcpflag::syn, 0, {}));  // inspected from 5 s
    at(7, segment(8080, tcpflag::syn, 0, {}));  // held for the user
    at(8, segment(443, tcpflag::ack | tcpflag::psh, 1, Bytes(hello.begin(), hello.begin() + 10)));
    EXPECT_EQ(decidedWithoutName(443), 0);

    until(10);
    EXPECT_EQ(decidedWithoutName(443), 1);
    EXPECT_EQ(decidedWithoutName(8443), 0);
    until(15);
    EXPECT_EQ(decidedWithoutName(8443), 1);

    at(250, segment(8443, tcpflag::ack | tcpflag::psh, 11, Bytes(3, 'a')));  // seen again
    until(301);
    EXPECT_FALSE(tracked(80));
    EXPECT_TRUE(tracked(443));
    until(309);
    EXPECT_FALSE(tracked(443));
    EXPECT_TRUE(tracked(8443));
    EXPECT_TRUE(tracked(8080));
    EXPECT_EQ(queue_.duplicateVerdicts(), 0u);
}

TEST_F(FlowEngineTest, ClosedAndIdleConnectionsAreForgottenAndStopReleasesWaitingPackets) {
    send(1, syn(46001));
    send(2, syn(46002));
    decideAll();
    engine_->connectionClosed(parsePacket(syn(46001))->tuple.reversed());
    EXPECT_EQ(engine_->connectionCount(), 1u);
    workers_->advance(300s);
    EXPECT_EQ(engine_->connectionCount(), 0u);

    // One whose name is being read stays: the end reported may be that of an earlier connection
    // on the same ports, and its hello must still be read.
    decider_.answer = [](const FakeDecider::Call& call) {
        if (call.allowInspection && !call.overrideName) return decision(Kind::needMoreDataForSNI);
        return decision(Kind::blockedByBlockList, "www.example.com");
    };
    send(4, syn(46004));
    decideAll();
    engine_->connectionClosed(parsePacket(syn(46004))->tuple);
    send(5, tcpData(cg::testing::opensslClientHello("www.example.com", {}), 0, 46004));
    decideAll();
    EXPECT_EQ(senderSide(verdict(5)), kReset);
    EXPECT_TRUE(resetsFarEnd(verdict(5)));

    // The end of an earlier connection on the same ports leaves the newer one.
    decider_.answer = [](const FakeDecider::Call&) { return decision(Kind::allowed); };
    send(6, syn(46006));
    decideAll();
    const auto tuple = parsePacket(syn(46006))->tuple;
    engine_->connectionClosed(tuple, std::make_shared<cg::SocketFlow>());
    EXPECT_TRUE(engine_->socketFlowFor(tuple));
    engine_->connectionClosed(tuple, engine_->socketFlowFor(tuple));
    EXPECT_FALSE(engine_->socketFlowFor(tuple));

    send(3, syn(46003));  // waits for its decision
    engine_->stop();
    EXPECT_EQ(verdict(3), Verdict::accept());
    decideAll();
    EXPECT_EQ(queue_.duplicateVerdicts(), 0u);
}

// Queue threads handle different connections at once while others decide, end and sweep them:
// each packet gets one verdict, and the counts and the table add up across the engine's parts.
TEST_F(FlowEngineTest, ManyQueueThreadsAtOnceGiveEachPacketOneVerdict) {
    FlowEngineLimits limits;
    limits.maximumDecisionBacklog = 16;
    makeEngine(limits);
    owners_.recorded = true;
    // Every third on the workers (through the small backlog), every fifth blocked.
    auto answer = [](const FakeDecider::Call& call) {
        const auto port = call.flow.remoteFlowEndpoint->port.value_or(0);
        return decision(port % 5 == 0 ? Kind::blockedByBlockList : Kind::allowed, "blocked.test");
    };
    decider_.answer = answer;
    decider_.answerWithoutWaiting = [&](const FakeDecider::Call& call) -> std::optional<ConnectionDecision> {
        if (call.flow.remoteFlowEndpoint->port.value_or(0) % 3 == 0) return std::nullopt;
        return answer(call);
    };
    constexpr int kThreads = 8;
    constexpr int kPerThread = 600;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const auto sport = static_cast<std::uint16_t>(20000 + t * kPerThread + i);
                const auto dport = static_cast<std::uint16_t>(1000 + i);
                const auto id = static_cast<std::uint32_t>((t * kPerThread + i) * 2);
                const auto opening = syn(sport, dport);
                engine_->handlePacket(QueuedPacket{id, PacketHook::output, opening, 0});
                const auto answerPacket =
                    testing::ipv4Packet("93.184.216.34", "10.0.0.2", 6, testing::tcpSegment(dport, sport, tcpflag::syn | tcpflag::ack, 7));
                engine_->handlePacket(QueuedPacket{id + 1, PacketHook::input, answerPacket, 0});
                engine_->connectionClosed(parsePacket(opening)->tuple.reversed());
            }
            --running;
        });
    }
    // The workers and the sweep run beside them.
    std::thread others([&] {
        while (running > 0) {
            workers_->runAll();
            engine_->sweep();
            (void)engine_->counters();
        }
    });
    for (auto& thread : threads) thread.join();
    others.join();
    decideAll();

    constexpr auto kConnections = static_cast<std::uint64_t>(kThreads * kPerThread);
    EXPECT_EQ(queue_.verdictCount(), 2 * kConnections);
    EXPECT_EQ(queue_.duplicateVerdicts(), 0u);
    const auto counters = engine_->counters();
    EXPECT_EQ(counters.newConnections, kConnections);
    EXPECT_EQ(counters.packets, 2 * kConnections);
    EXPECT_EQ(counters.allowed + counters.blocked, kConnections);
    EXPECT_EQ(counters.blocked, kConnections / 5);
    // Those still undecided when their end came stay until it comes again; the end names the
    // connection by its reply as well.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            engine_->connectionClosed(parsePacket(syn(static_cast<std::uint16_t>(20000 + t * kPerThread + i),
                                                      static_cast<std::uint16_t>(1000 + i)))->tuple.reversed());
        }
    }
    EXPECT_EQ(engine_->connectionCount(), 0u);
}

}  // namespace
}  // namespace brenvik::extension
