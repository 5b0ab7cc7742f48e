/*
 * Feeds hand-built IP packets to parsePacket and checks the addresses, ports, flags and payload it
 * reports, then checks the resets buildTCPReset makes and the address and tuple types underneath.
 * The packet builders wrap transport bytes in an IP header, small helpers bend single bytes of the
 * result, and two parameterized suites run the good and the malformed packets through the parser.
 * The payload of a parsed packet points into the bytes that were parsed, so each test keeps its
 * buffer alive while it looks at the result. A built reset is read back through the same parser,
 * and its checksums are then summed here independently.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "netfilter/ip_address.h"
#include "netfilter/packet.h"
#include "packet_builders.h"

namespace brenvik::extension {
namespace {

using testing::Bytes;
using namespace testing;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The size follows the IPv6 rule that an extension header's length counts 8-byte units beyond the
// first: 0 units give 8 bytes and 1 gives 16.
Bytes hopByHop(std::size_t units) { return Bytes((units + 1) * 8, 0); }
// The offset fills the upper 13 bits of the big-endian field in bytes 2 and 3, and the lowest bit
// says that more fragments follow. An offset of 3 with no more to come is 3 << 3 = 0x0018, or 24
// bytes into the original payload; offset 0 with more set is 0x0001, a first fragment.
Bytes fragmentHeader(std::uint16_t offsetUnits, bool more) {
    Bytes b(8, 0);
    const std::uint16_t field = static_cast<std::uint16_t>(offsetUnits << 3 | (more ? 1 : 0));
    b[2] = static_cast<std::uint8_t>(field >> 8);
    b[3] = static_cast<std::uint8_t>(field);
    return b;
}

struct WellFormedCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    Bytes packet;
    std::uint8_t protocol;
    std::string source;
    std::string destination;
    // False when no TCP or UDP header can be read; the ports, flags and payload are then expected
    // to be zero or empty, while the addresses and protocol still count.
    bool hasTransport;
    std::uint16_t sourcePort;
    std::uint16_t destinationPort;
    // The raw TCP flag bits, 0x02 for SYN and 0x18 for PSH with ACK; zero for anything but TCP.
    std::uint8_t flags;
    std::string payload;
};

class WellFormedPackets : public ::testing::TestWithParam<WellFormedCase> {};

TEST_P(WellFormedPackets, HeadersAndPayloadAreRead) {
    const auto& c = GetParam();
    const auto p = parsePacket(c.packet);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->tuple.protocol, c.protocol);
    EXPECT_EQ(p->tuple.source.toString(), c.source);
    EXPECT_EQ(p->tuple.destination.toString(), c.destination);
    EXPECT_EQ(p->hasTransportHeader, c.hasTransport);
    EXPECT_EQ(p->tuple.sourcePort, c.sourcePort);
    EXPECT_EQ(p->tuple.destinationPort, c.destinationPort);
    EXPECT_EQ(p->tcpFlags, c.flags);
    EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), c.payload);
}

// The padded packet must still give the payload "hi": the IP total length decides where the packet
// ends, not the size of the buffer.
Bytes withTrailer(Bytes b) {
    b.insert(b.end(), {0xde, 0xad});  // link-layer padding beyond the IP length
    return b;
}

// Bytes 6 and 7 hold the flags and fragment offset. 0x0010 is offset 16 in 8-byte units, so 128
// bytes in, with no more fragments. The bytes after the IP header still look like a UDP header
// with ports 1 and 2, but in a later fragment they are data, so the expected ports are 0.
Bytes laterIPv4Fragment() {
    auto b = ipv4Packet("10.0.0.1", "10.0.0.2", 17, udpDatagram(1, 2, text("zz")));
    b[6] = 0x00;
    b[7] = 0x10;
    return b;
}

// Both fragment cases over IPv6 still report protocol 17, found at the end of the extension chain.
// The first fragment, at offset 0, carries the UDP header and so has ports and payload; the one at
// offset 3 has neither. ICMP has no ports to read, so it parses with its addresses alone.
INSTANTIATE_TEST_SUITE_P(
    Parser, WellFormedPackets,
    ::testing::Values(
        WellFormedCase{"ipv4_tcp_syn", ipv4Packet("192.0.2.1", "198.51.100.7", 6, tcpSegment(40000, 443, 0x02, 7)), 6,
                       "192.0.2.1", "198.51.100.7", true, 40000, 443, 0x02, ""},
        WellFormedCase{"ipv4_udp", ipv4Packet("192.0.2.1", "198.51.100.7", 17, udpDatagram(5353, 53, text("query"))), 17,
                       "192.0.2.1", "198.51.100.7", true, 5353, 53, 0, "query"},
        WellFormedCase{"ipv4_padding_cut",
                       withTrailer(ipv4Packet("10.0.0.1", "10.0.0.2", 6, tcpSegment(1, 2, 0x18, 1, text("hi")))), 6,
                       "10.0.0.1", "10.0.0.2", true, 1, 2, 0x18, "hi"},
        WellFormedCase{"ipv4_later_fragment", laterIPv4Fragment(), 17, "10.0.0.1", "10.0.0.2", false, 0, 0, 0, ""},
        WellFormedCase{"ipv6_tcp_payload",
                       ipv6Packet("2001:db8::1", "2001:db8::2", 6, tcpSegment(50000, 443, 0x18, 9, text("hello"))), 6,
                       "2001:db8::1", "2001:db8::2", true, 50000, 443, 0x18, "hello"},
        WellFormedCase{"ipv6_extension_chain",
                       ipv6Packet("2001:db8::1", "2001:db8::2", 17, udpDatagram(1000, 443, text("quic")),
                                  {{0, hopByHop(1)}, {60, hopByHop(0)}, {44, fragmentHeader(0, true)}}),
                       17, "2001:db8::1", "2001:db8::2", true, 1000, 443, 0, "quic"},
        WellFormedCase{"ipv6_later_fragment",
                       ipv6Packet("2001:db8::1", "2001:db8::2", 17, udpDatagram(1000, 443, text("x")),
                                  {{44, fragmentHeader(3, false)}}),
                       17, "2001:db8::1", "2001:db8::2", false, 0, 0, 0, ""},
        WellFormedCase{"ipv4_icmp", ipv4Packet("10.0.0.1", "10.0.0.2", 1, Bytes(8, 0)), 1, "10.0.0.1", "10.0.0.2", false,
                       0, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostileCase {
    const char* name;
    Bytes packet;
    bool parses;         // the IP header is usable
    bool hasTransport;   // when it parses
};

// Works on its own copy, so calls can be nested to change several bytes and the shared base
// packets stay as built. The index is not checked and must lie inside the packet.
Bytes patched(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

class HostilePackets : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePackets, NeverReadBeyondTheBytes) {
    const auto& c = GetParam();
    const auto p = parsePacket(c.packet);
    // A refused packet ends the test here, so hasTransport means nothing in the cases that do not
    // parse.
    ASSERT_EQ(p.has_value(), c.parses);
    if (!p) return;
    EXPECT_EQ(p->hasTransportHeader, c.hasTransport);
    const auto* begin = c.packet.data();
    const auto* end = begin + c.packet.size();
    // Compares pointers, not contents: a non-empty payload must lie wholly within the input,
    // whatever lengths the headers claim.
    EXPECT_TRUE(p->payload.empty() || (p->payload.data() >= begin && p->payload.data() + p->payload.size() <= end));
}

// In both bases the IP header takes bytes 0 to 19 and the transport header starts at 20, which is
// what the patched offsets below count on.
const Bytes kTCP4 = ipv4Packet("10.0.0.1", "10.0.0.2", 6, tcpSegment(1, 2, 0x02, 1, Bytes(4, 'a')));
const Bytes kUDP4 = ipv4Packet("10.0.0.1", "10.0.0.2", 17, udpDatagram(1, 2, Bytes(4, 'a')));

// Lengths are bent to either side of their limits. A first byte of 0x44 claims a 16-byte IPv4
// header, under the minimum of 20, and 0x4f claims 60. A TCP offset byte of 0xf0 or 0x40 claims 60
// or 16 bytes, which costs only the transport header. A UDP length of 4 is below its own 8-byte
// header, but 0x1000, longer than the packet, keeps the header usable. An IPv6 extension length of
// 200 claims (200 + 1) * 8 = 1608 bytes, and a chain of seventeen headers is refused outright.
INSTANTIATE_TEST_SUITE_P(
    Parser, HostilePackets,
    ::testing::Values(
        HostileCase{"empty", {}, false, false},
        HostileCase{"version_5", patched(kTCP4, 0, 0x55), false, false},
        HostileCase{"ihl_below_minimum", patched(kTCP4, 0, 0x44), false, false},
        HostileCase{"ihl_beyond_bytes", patched(kTCP4, 0, 0x4f), false, false},
        HostileCase{"total_length_below_header", patched(patched(kTCP4, 2, 0), 3, 10), false, false},
        HostileCase{"tcp_offset_beyond_segment", patched(kTCP4, 20 + 12, 0xf0), true, false},
        HostileCase{"tcp_offset_below_minimum", patched(kTCP4, 20 + 12, 0x40), true, false},
        HostileCase{"total_length_cuts_tcp_header", patched(patched(kTCP4, 2, 0), 3, 30), true, false},
        HostileCase{"udp_length_below_header", patched(patched(kUDP4, 24, 0), 25, 4), true, false},
        HostileCase{"udp_length_beyond_bytes", patched(patched(kUDP4, 24, 0x10), 25, 0), true, true},
        HostileCase{"ipv6_short", Bytes{0x60, 0, 0, 0}, false, false},
        HostileCase{"ipv6_extension_beyond_bytes",
                    ipv6Packet("::1", "::2", 6, {}, {{0, patched(hopByHop(0), 1, 200)}}), false, false},
        HostileCase{"ipv6_extension_loop",
                    ipv6Packet("::1", "::2", 6, {},
                               std::vector<std::pair<std::uint8_t, Bytes>>(17, {std::uint8_t{0}, hopByHop(0)})),
                    false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Cutting at each length puts the end inside every header in turn, including header 51, whose
// length is counted in 4-byte words unlike the 8-byte units of header 0. A cut packet may be
// refused or parsed; only the payload's bounds matter.
TEST(PacketParser, EveryTruncationOfAValidPacketStaysInBounds) {
    const auto full = ipv6Packet("2001:db8::1", "2001:db8::2", 6, tcpSegment(1, 2, 0x18, 3, Bytes(32, 'x')),
                                 {{0, hopByHop(0)}, {51, Bytes(12, 0)}});
    // Runs from the empty packet up to and including the whole one.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        // A fresh vector of n bytes, so a read past the cut leaves its storage instead of finding
        // the rest of the full packet.
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        const auto p = parsePacket(cut);
        if (!p) continue;
        EXPECT_TRUE(p->payload.empty() || p->payload.data() + p->payload.size() <= cut.data() + cut.size()) << n;
    }
}

// The ones' complement sum over 16-bit words; a correct checksum makes it 0xffff.
std::uint16_t onesSum(const std::uint8_t* p, std::size_t length, std::uint32_t sum = 0) {
    // Words are read big-endian, and a last odd byte would be left out, so callers pass even
    // lengths. The starting sum lets a pseudo-header be carried into the sum of a segment.
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The carries have been folded back by now: 0x1fffe, for one, becomes 0xfffe + 1 = 0xffff.
    return static_cast<std::uint16_t>(sum);
}

// With an acknowledgement number the reset carries RST and ACK; without one it carries RST alone
// and the field reads zero. The tuple is expected back as given, not reversed, so the caller picks
// the direction the reset travels.
TEST(TCPReset, IsAWellFormedResetOfTheTupleInEitherFamily) {
    struct Case {
        const char* source;
        const char* destination;
        std::optional<std::uint32_t> acknowledgement;
    };
    const Case cases[] = {{"10.0.0.2", "93.184.216.34", 0x01020304u},
                          {"10.0.0.2", "93.184.216.34", std::nullopt},
                          {"fd00::2", "2001:db8::7", 0xfffffffeu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        FiveTuple tuple{6, *IPAddress::parse(c.source), *IPAddress::parse(c.destination), 40000, 443};
        const Bytes reset = buildTCPReset(tuple, 0xa1b2c3d4u, c.acknowledgement);
        const auto parsed = parsePacket(reset);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->tuple, tuple);
        EXPECT_EQ(parsed->tcpSequence, 0xa1b2c3d4u);
        EXPECT_EQ(parsed->tcpAcknowledgement, c.acknowledgement.value_or(0));
        EXPECT_EQ(parsed->tcpFlags, tcpflag::rst | (c.acknowledgement ? tcpflag::ack : 0));
        EXPECT_TRUE(parsed->payload.empty());
        const std::size_t ipHeader = tuple.source.family == IPFamily::v4 ? 20 : 40;
        ASSERT_EQ(reset.size(), ipHeader + 20);
        // Only IPv4 has a checksum in its IP header. The sum includes the stored checksum itself,
        // which is why a correct header comes to 0xffff.
        if (ipHeader == 20) {
            EXPECT_EQ(onesSum(reset.data(), 20), 0xffff);
        }
        // The TCP checksum covers the pseudo-header: addresses, protocol, length.
        std::uint32_t pseudo = onesSum(tuple.source.bytes.data(), tuple.source.length());
        pseudo += onesSum(tuple.destination.bytes.data(), tuple.destination.length());
        // Protocol 6 and the TCP length of 20, a header with no payload. The zero padding in
        // either family's pseudo-header adds nothing, so one sum serves IPv4 and IPv6.
        pseudo += 6 + 20;
        EXPECT_EQ(onesSum(reset.data() + ipHeader, 20, pseudo), 0xffff);
    }
}

TEST(IPAddress, ParsesPrintsAndKnowsLoopback) {
    struct Case {
        const char* text;
        bool valid;
        bool loopback;
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.1", true, true},
                                           {"10.1.2.3", true, false},
                                           {"::1", true, true},
                                           {"::ffff:127.0.0.9", true, true},
                                           {"2001:db8::5", true, false},
                                           {"fe80::1%eth0", false, false},
                                           {"example.com", false, false}}) {
        const auto a = IPAddress::parse(c.text);
        ASSERT_EQ(a.has_value(), c.valid) << c.text;
        if (!a) continue;
        EXPECT_EQ(a->isLoopback(), c.loopback) << c.text;
        // What toString prints must parse back to an equal address.
        EXPECT_EQ(IPAddress::parse(a->toString()), a) << c.text;
    }
}

TEST(FiveTuple, EachFieldTellsConnectionsApartAndTheHashesFollow) {
    const auto base = FiveTuple{17, *IPAddress::parse("10.0.0.1"), *IPAddress::parse("192.168.5.9"), 40000, 443};
    const FiveTupleHash hash;
    // The engine's key: a tuple and its reverse are one connection, nothing else is.
    const EitherDirectionHash eitherHash;
    const EitherDirectionEqual eitherEqual;
    // Equal tuples built separately must hash alike, or a lookup with a fresh key would miss its
    // entry.
    EXPECT_EQ(hash(FiveTuple{17, *IPAddress::parse("10.0.0.1"), *IPAddress::parse("192.168.5.9"), 40000, 443}), hash(base));
    // Applies one change to a copy of base, so a failing case names the field that was ignored.
    auto with = [&](auto change) {
        FiveTuple t = base;
        change(t);
        return t;
    };
    struct Case {
        const char* name;
        FiveTuple tuple;
    };
    // Swapping only the ports is not a reversal, since the addresses stay in place; a
    // direction-blind hash that mixed addresses and ports separately would confuse the two.
    // Changing only the family leaves every address byte equal, so the family itself must count.
    for (const auto& c : std::vector<Case>{
             {"protocol", with([](FiveTuple& t) { t.protocol = 6; })},
             {"source", with([](FiveTuple& t) { t.source.bytes[3] = 2; })},
             {"destination", with([](FiveTuple& t) { t.destination.bytes[0] = 172; })},
             {"source port", with([](FiveTuple& t) { t.sourcePort = 40001; })},
             {"destination port", with([](FiveTuple& t) { t.destinationPort = 444; })},
             {"reversed", base.reversed()},
             {"ports swapped", with([](FiveTuple& t) { std::swap(t.sourcePort, t.destinationPort); })},
             {"IPv6 with the same first bytes", with([](FiveTuple& t) { t.source.family = IPFamily::v6; })},
             {"last IPv6 byte", with([](FiveTuple& t) {
                  t.source = *IPAddress::parse("2001:db8::1");
                  t.destination = *IPAddress::parse("2001:db8::2");
              })},
         }) {
        EXPECT_FALSE(c.tuple == base) << c.name;
        EXPECT_NE(hash(c.tuple), hash(base)) << c.name;
        // Compared as text, because == on two char pointers would compare addresses.
        const bool sameConnection = std::string_view(c.name) == "reversed";
        EXPECT_EQ(eitherEqual(c.tuple, base), sameConnection) << c.name;
        EXPECT_EQ(eitherHash(c.tuple) == eitherHash(base), sameConnection) << c.name;
    }
    // These two differ only in the last of the source's 16 bytes, so a hash that read just the
    // first four, enough for IPv4, would fail here.
    const auto v6 = with([](FiveTuple& t) { t.source = *IPAddress::parse("2001:db8::1"); });
    const auto otherV6 = with([](FiveTuple& t) { t.source = *IPAddress::parse("2001:db8::2"); });
    EXPECT_NE(hash(otherV6), hash(v6));
    EXPECT_NE(eitherHash(otherV6), eitherHash(v6));
}

}  // namespace
}  // namespace brenvik::extension
