#include <gtest/gtest.h>

#include <string>

#include "hostname/hostname_inspection_accumulator.h"
#include "quic_builders.h"
#include "tls_builders.h"

namespace cg {

void PrintTo(const HostnameInspectionProgress& p, std::ostream* os) {
    *os << toString(p.kind());
    if (p.kind() == HostnameInspectionProgress::Kind::needMoreData) *os << "(" << p.remainingCapacity() << ")";
    if (p.metadata()) *os << "(" << p.metadata()->serverName.value_or("<none>") << ")";
}

namespace {

using namespace cg::testing;
using Kind = HostnameInspectionProgress::Kind;
using Transport = HostnameInspectionTransport;

const Bytes kHello = opensslClientHello("flow.example.com", {"h2"});
const auto kFallback = HostnameInspectionProgress::fallback();

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::span<const std::uint8_t> part(const Bytes& b, std::size_t from, std::size_t to) {
    return std::span<const std::uint8_t>(b).subspan(from, to - from);
}

TEST(HostnameInspectionAccumulatorTest, LimitHasFloorOf1200) {
    EXPECT_EQ(HostnameInspectionAccumulator(0).maximumBytes(), 1200);
    EXPECT_EQ(HostnameInspectionAccumulator(1199).maximumBytes(), 1200);
    EXPECT_EQ(HostnameInspectionAccumulator(65536).maximumBytes(), 65536);
    EXPECT_EQ(HostnameInspectionAccumulator().maximumBytes(), 65536);
    // The embedded TLS parser takes the limit as it is, without its own floor of 512 mattering.
    EXPECT_EQ(HostnameInspectionAccumulator(0).tlsParser().maximumBytes, 1200);
    EXPECT_EQ(HostnameInspectionAccumulator(0).quicParser().maximumBytes, 1200);
}

TEST(HostnameInspectionAccumulatorTest, RefusesGapsNegativeOffsetsAndDifferingRepeats) {
    HostnameInspectionAccumulator acc;
    EXPECT_EQ(acc.inspect(part(kHello, 0, 10), 5, Transport::tcp), kFallback);
    EXPECT_TRUE(acc.prefix().empty());
    EXPECT_EQ(acc.inspect(part(kHello, 0, 10), -1, Transport::tcp), kFallback);

    EXPECT_EQ(acc.inspect(part(kHello, 0, 10), 0, Transport::tcp), HostnameInspectionProgress::needMoreData(65526));
    // The whole stream again from 0 with more added: only the addition is appended.
    EXPECT_EQ(acc.inspect(part(kHello, 0, 30), 0, Transport::tcp), HostnameInspectionProgress::needMoreData(65506));
    EXPECT_EQ(acc.prefix(), Bytes(kHello.begin(), kHello.begin() + 30));
    // A repeat that differs in one byte changes nothing.
    Bytes changed(kHello.begin(), kHello.begin() + 40);
    changed[25] ^= 1;
    EXPECT_EQ(acc.inspect(changed, 0, Transport::tcp), kFallback);
    EXPECT_EQ(acc.prefix().size(), 30u);
    // Bytes wholly inside the prefix add nothing and repeat the verdict; so does an empty chunk.
    EXPECT_EQ(acc.inspect(part(kHello, 5, 20), 5, Transport::tcp), HostnameInspectionProgress::needMoreData(65506));
    EXPECT_EQ(acc.inspect({}, 30, Transport::tcp), HostnameInspectionProgress::needMoreData(65506));
    EXPECT_EQ(acc.inspect({}, 31, Transport::tcp), kFallback);
    // Overlapping chunk: the rest of the hello starting inside what is held.
    const auto found = acc.inspect(part(kHello, 20, kHello.size()), 20, Transport::tcp);
    ASSERT_EQ(found.kind(), Kind::found);
    EXPECT_EQ(found.metadata(), TLSClientHelloParser().inspect(kHello).metadata());
    // A further call after found parses again and gives the same metadata.
    EXPECT_EQ(acc.inspect({}, static_cast<std::int64_t>(kHello.size()), Transport::tcp), found);
}

TEST(HostnameInspectionAccumulatorTest, NeverHoldsMoreThanItsLimit) {
    HostnameInspectionAccumulator acc(1200);
    Bytes tooLong = kHello;
    tooLong.resize(1201, 0);
    // One byte too many is refused even though a complete hello lies in its first bytes.
    EXPECT_EQ(acc.inspect(tooLong, 0, Transport::tcp), kFallback);
    EXPECT_TRUE(acc.prefix().empty());
    tooLong.pop_back();
    EXPECT_EQ(acc.inspect(tooLong, 0, Transport::tcp).kind(), Kind::found);

    // Exactly full while the parser still needs more: fallback, not needMoreData(0).
    HostnameInspectionAccumulator full(1200);
    Bytes header = {22, 3, 1, 0x48, 0x00};
    header.resize(1200, 1);
    EXPECT_EQ(full.inspect(part(header, 0, 1199), 0, Transport::tcp), HostnameInspectionProgress::needMoreData(1));
    EXPECT_EQ(full.inspect(part(header, 1199, 1200), 1199, Transport::tcp), kFallback);
}

TEST(HostnameInspectionAccumulatorTest, ForeignTrafficEndsInspection) {
    HostnameInspectionAccumulator tcp;
    const auto request = textBytes("GET / HTTP/1.1\r\n");
    EXPECT_EQ(tcp.inspect(part(request, 0, 4), 0, Transport::tcp), HostnameInspectionProgress::needMoreData(65532));
    EXPECT_EQ(tcp.inspect(part(request, 4, 5), 4, Transport::tcp), kFallback);

    HostnameInspectionAccumulator udp;
    EXPECT_EQ(udp.inspect(Bytes{0x40, 0, 0, 0, 0, 0}, 0, Transport::udp), kFallback);
}

// A ClientHello that arrives one byte at a time: every step gives what a fresh parse of the
// prefix gives, and the capacity falls by one each time.
TEST(HostnameInspectionAccumulatorTest, OneByteAtATimeOverTCPAndUDP) {
    const auto records = handshakeRecords(handshakeOf(opensslClientHello("bytewise.example", {"h2"})), 100);
    HostnameInspectionAccumulator tcp;
    const TLSClientHelloParser tls = tcp.tlsParser();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto progress = tcp.inspect(part(records, i, i + 1), static_cast<std::int64_t>(i), Transport::tcp);
        const auto expected = tls.inspect(part(records, 0, i + 1));
        if (i + 1 < records.size()) {
            ASSERT_EQ(expected.kind(), ClientHelloInspectionResult::Kind::needMoreData);
            ASSERT_EQ(progress, HostnameInspectionProgress::needMoreData(65536 - static_cast<std::int64_t>(i) - 1)) << i;
        } else {
            ASSERT_EQ(progress.kind(), Kind::found);
            EXPECT_EQ(progress.metadata(), expected.metadata());
        }
    }

    InitialSpec spec;
    spec.frames = cryptoFrame(0, handshakeOf(opensslClientHello("datagram.example", {"h3"})));
    spec.padTo = 1162;
    const auto datagram = initialPacket(spec);
    HostnameInspectionAccumulator udp;
    for (std::size_t i = 0; i + 1 < datagram.size(); ++i) {
        ASSERT_EQ(udp.inspect(part(datagram, i, i + 1), static_cast<std::int64_t>(i), Transport::udp).kind(), Kind::needMoreData);
    }
    const auto last = udp.inspect(part(datagram, datagram.size() - 1, datagram.size()),
                                  static_cast<std::int64_t>(datagram.size() - 1), Transport::udp);
    ASSERT_EQ(last.kind(), Kind::found);
    EXPECT_EQ(last.metadata()->serverName, "datagram.example");
}

}  // namespace
}  // namespace cg
