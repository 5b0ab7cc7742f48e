/*
 * Runs the QUIC Initial parser on packets made by initialPacket and checks the verdict and the
 * server name. Published key material and packet bytes come first, since they tie both builder and
 * parser to outside values. A table then covers header fields, frames, coalesced packets and
 * limits, using small helpers that start from one OpenSSL ClientHello. The last tests cover the
 * input limit, packet-number recovery, and the agreement of the incremental Progress with a fresh
 * parse.
 */
#include <gtest/gtest.h>

#include <random>

#include "hostname/detail/quic_crypto.h"
#include "hostname/quic_initial_parser.h"
#include "quic_builders.h"
#include "tls_builders.h"

namespace cg {
namespace {

using namespace cg::testing;
using Kind = ClientHelloInspectionResult::Kind;

// The limit also bounds CRYPTO offsets: the cryptoPastLimit case places one byte at 70000, beyond
// 65536, and expects malformed.
const QUICInitialClientHelloParser parser(65536);

// The CRYPTO frame of the client Initial in RFC 9001 A.2 (also used by RFC 9369 A.2).
const Bytes kRFCCryptoFrame = fromHex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff");

// key, iv and hp are all expanded from clientInitialSecret, so when the secret is wrong the other
// three comparisons fail with it. The rows fill the fields by position, so their order matters.
struct KnownAnswer {
    const char* name;
    std::uint32_t version;
    Bytes clientInitialSecret, key, iv, hp;
    // The start of the published protected packet: header, protected packet number, ciphertext.
    Bytes protectedPrefix;
};

void PrintTo(const KnownAnswer& k, std::ostream* os) { *os << k.name; }

class QUICKnownAnswerTest : public ::testing::TestWithParam<KnownAnswer> {};

// Builder and parser share the salt, labels and HKDF code, so a mistake there would cancel out in
// a round trip. Comparing each derived value and the packet's opening bytes with published ones is
// what would reveal it.
TEST_P(QUICKnownAnswerTest, DerivesPublishedKeysAndReadsPublishedInitial) {
    const auto& k = GetParam();
    // Every version other than 1 takes the version 2 profile, so a row for a third version needs
    // its own branch.
    const auto& profile = k.version == 1 ? QUICInitialClientHelloParser::VersionProfile::forVersion1()
                                         : QUICInitialClientHelloParser::VersionProfile::forVersion2();
    // This has to equal the default dcid of InitialSpec, because the packet built below takes its
    // keys from that default.
    const Bytes dcid = fromHex("8394c8f03e515708");
    const auto initial = hostname_detail::hkdfExpandLabel(*hostname_detail::hkdfExtract(profile.salt, dcid), "client in", 32);
    EXPECT_EQ(initial, k.clientInitialSecret);
    EXPECT_EQ(hostname_detail::hkdfExpandLabel(initial, profile.keyLabel, 16), k.key);
    EXPECT_EQ(hostname_detail::hkdfExpandLabel(initial, profile.ivLabel, 12), k.iv);
    EXPECT_EQ(hostname_detail::hkdfExpandLabel(initial, profile.headerProtectionLabel, 16), k.hp);

    // Packet number 2 in 4 bytes, payload padded to 1162 bytes: a 1200-byte datagram.
    InitialSpec spec;
    spec.version = k.version;
    spec.packetNumber = 2;
    spec.frames = kRFCCryptoFrame;
    spec.padTo = 1162;
    const auto packet = initialPacket(spec);
    // The header is 18 bytes: first byte 1, version 4, dcid with its length 9, empty scid 1, empty
    // token 1, Length 2. Adding 4 for the packet number, 1162 of payload and 16 of tag gives 1200.
    ASSERT_EQ(packet.size(), 1200u);
    // This must stop the test before the next line, which would otherwise form an iterator past
    // the end of a short packet.
    ASSERT_GE(packet.size(), k.protectedPrefix.size());
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + static_cast<long>(k.protectedPrefix.size())), k.protectedPrefix);

    const auto result = parser.inspect(packet);
    ASSERT_EQ(result.kind(), Kind::found);
    EXPECT_EQ(*result.metadata(), (ClientHelloMetadata{"example.com", {"alpn"}, false}));
    // The lengths run from 0 to 1164 in steps of 97, so each is a strict prefix and the packet is
    // still cut off.
    for (std::size_t n = 0; n < packet.size(); n += 97) {
        EXPECT_EQ(parser.inspect(std::span(packet.data(), n)).kind(), Kind::needMoreData) << n;
    }
}

// Both rows are built from the same connection ID, packet number and frames, so the differences
// between their expected bytes come from the version alone.
INSTANTIATE_TEST_SUITE_P(
    RFC, QUICKnownAnswerTest,
    ::testing::Values(
        KnownAnswer{"RFC9001", 1,
                    fromHex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"),
                    fromHex("1f369613dd76d5467730efcbe3b1a22d"), fromHex("fa044b2f42a3fd3b46fb255c"),
                    fromHex("9f50449e04a0e810283a1e9933adedd2"),
                    fromHex("c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
                            "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
                            "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
                            "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
                            "30c83711b39343fa028c")},
        KnownAnswer{"RFC9369", QUICInitialClientHelloParser::version2,
                    fromHex("14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b"),
                    fromHex("8b1a0bc121284290a29e0971b5cd045d"), fromHex("91f73e2351d8fa91660e909f"),
                    fromHex("45b95e15235d6f45a6b19cbcb0294ba9"),
                    fromHex("d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485"
                            "dd04de806071bf03dceebfa162e75d6c96058bdbfb127cdfcbf903388e99ad04"
                            "9f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f17ac2053d21f57c5d"
                            "250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a"
                            "12834e3f249a78d395e0d18f4d766004f1a2674802a747eaa901c3f10cda5500"
                            "cb9122faa9f1df66c392079a1b40f0de1c6054196a11cbea40afb6ef5253cd68")}));

// An OpenSSL ClientHello at the handshake layer, as a QUIC client would send it.
const Bytes kHello = handshakeOf(opensslClientHello("quic.example.net", {"h3"}));

// The connection IDs stay at their defaults, so packets made here for the same version share keys
// and can be joined as one client's flight. Packets in a flight are given different numbers
// through pn.
InitialSpec initialWith(Bytes frames, std::uint64_t pn = 0, std::uint32_t version = 1) {
    InitialSpec spec;
    spec.version = version;
    spec.packetNumber = pn;
    spec.frames = std::move(frames);
    return spec;
}

Bytes packet(Bytes frames, std::uint64_t pn = 0, std::uint32_t version = 1) {
    return initialPacket(initialWith(std::move(frames), pn, version));
}

// The callback changes the spec before anything is derived or sealed, so the packet stays
// consistent with the change: a new dcid also gives new keys. Damage to finished bytes is done
// with replacedByte instead.
Bytes edited(auto&& edit) {
    auto spec = initialWith(cryptoFrame(0, kHello));
    edit(spec);
    return initialPacket(spec);
}

// to is cut back to the size of b, but from is not and must lie within it.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

// The hello has to be longer than 160 bytes, because gapBeforeEnd leaves out bytes 150 to 159 and
// sends the rest. The overlap cases start their second frame at 100, so bytes 100 to 149 arrive
// twice; overlapDifferentBytes changes byte 110, inside that range.
const std::size_t kHalf = 150;
const Bytes kFirstHalf = slice(kHello, 0, kHalf);
const Bytes kSecondHalf = slice(kHello, kHalf, kHello.size());

// The extra frames repeat byte 0 with its true value, so they neither conflict with the hello nor
// add to it, and the number of frames is what the cases test: 32 are found, 33 are malformed. The
// first frame is present even for a count of 0.
Bytes manyFragmentFrames(std::size_t count) {
    // `count` CRYPTO frames of which the first carries the whole hello.
    Bytes frames = cryptoFrame(0, kHello);
    for (std::size_t i = 1; i < count; ++i) {
        const auto f = cryptoFrame(0, slice(kHello, 0, 1));
        frames.insert(frames.end(), f.begin(), f.end());
    }
    return frames;
}

// offset runs on across packets while p serves as the packet number. With 3 packets of 11 the
// fragments cover offsets 0 to 32: no packet comes near 32 fragments, yet the total of 33 is
// expected to be malformed, so the limit also holds for the sum over packets.
Bytes tinyFragmentPackets(std::size_t packets, std::size_t perPacket) {
    Bytes out;
    std::uint64_t offset = 0;
    for (std::size_t p = 0; p < packets; ++p) {
        Bytes frames;
        for (std::size_t i = 0; i < perPacket; ++i, ++offset) {
            const auto f = cryptoFrame(offset, slice(kHello, offset, offset + 1));
            frames.insert(frames.end(), f.begin(), f.end());
        }
        out = concat({out, packet(frames, p)});
    }
    return out;
}

// A PADDING and a PING frame make a packet that opens properly but brings no CRYPTO data. That
// isolates the limit on packets: 16 still ask for more, the 17th makes the input malformed.
Bytes paddingPackets(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) out = concat({out, packet(Bytes{0x00, 0x01}, i)});
    return out;
}

// b is a copy, so the shared kWhole stays intact. Bytes 1 to 4 of a packet are its version: a 0 in
// byte 4 of a version 1 packet gives version 0, which marks version negotiation, and a 2 gives a
// version the parser does not handle.
Bytes replacedByte(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

// An empty serverName means that the name is not checked, not that the hello has none; several
// cases that expect found leave it out.
struct QUICCase {
    const char* name;
    Bytes input;
    Kind expected;
    std::optional<std::string> serverName = std::nullopt;
};

void PrintTo(const QUICCase& c, std::ostream* os) { *os << c.name; }

class QUICInitialCaseTest : public ::testing::TestWithParam<QUICCase> {};

TEST_P(QUICInitialCaseTest, GivesExpectedResult) {
    const auto result = parser.inspect(GetParam().input);
    EXPECT_EQ(result.kind(), GetParam().expected) << toString(result.kind());
    if (GetParam().serverName) {
        // The assertion guards the dereference below when a case expects a name but the parser
        // gives no metadata.
        ASSERT_TRUE(result.metadata());
        EXPECT_EQ(result.metadata()->serverName, GetParam().serverName);
    }
}

const Bytes kWhole = packet(cryptoFrame(0, kHello));
// Type 1 is 0-RTT in version 1, so the builder leaves out the token field. It seals the packet
// with the Initial keys all the same; the cases turn on the type bits and on Length, which tells
// where the next coalesced packet starts.
const Bytes kZeroRTTPacket = [] {
    auto spec = initialWith(Bytes{0x01});
    spec.packetType = 1;
    spec.padTo = 40;
    return initialPacket(spec);
}();
// Type 2 is Handshake in version 1. It is placed between and after Initial packets to show that it
// neither ends the search nor disturbs the bytes already collected.
const Bytes kHandshakePacket = [] {
    auto spec = initialWith(Bytes{0x01});
    spec.packetType = 2;
    return initialPacket(spec);
}();

// A bad packet settles the verdict only if the hello is not completed elsewhere: badTag is
// malformed, while badTagThenGoodPacket is found. In ackRangeCount257 the second packet brings
// just the first half, which alone would ask for more, so the bad first packet still shows as
// malformed. In length19 the field is one short of the 20 bytes needed for a 4-byte packet-number
// area and a 16-byte sample. An unknown frame ends the reading of its packet, so the second half
// behind it is not seen and more data is asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, QUICInitialCaseTest,
    ::testing::Values(
        QUICCase{"empty", {}, Kind::needMoreData},
        QUICCase{"shortHeader", Bytes{0x40, 1, 2, 3}, Kind::notApplicable},
        QUICCase{"notQUIC", Bytes{0x16, 3, 1}, Kind::notApplicable},
        QUICCase{"version1", kWhole, Kind::found, "quic.example.net"},
        QUICCase{"version2", packet(cryptoFrame(0, kHello), 0, QUICInitialClientHelloParser::version2), Kind::found, "quic.example.net"},
        QUICCase{"versionNegotiation", replacedByte(replacedByte(kWhole, 1, 0), 4, 0), Kind::notApplicable},
        QUICCase{"otherVersion", replacedByte(kWhole, 4, 2), Kind::notApplicable},
        // A 0-RTT packet alone says nothing yet; the Initial may come after it.
        QUICCase{"v1ZeroRTT", edited([](InitialSpec& s) { s.packetType = 1; }), Kind::needMoreData},
        QUICCase{"v1Retry", edited([](InitialSpec& s) { s.packetType = 3; }), Kind::notApplicable},
        QUICCase{"v2TypeZero", edited([](InitialSpec& s) { s.version = QUICInitialClientHelloParser::version2; s.packetType = 0; }), Kind::notApplicable},
        QUICCase{"dcidEmpty", edited([](InitialSpec& s) { s.dcid = {}; }), Kind::malformed},
        QUICCase{"dcid21", edited([](InitialSpec& s) { s.dcid = Bytes(21, 7); }), Kind::malformed},
        QUICCase{"dcid20", edited([](InitialSpec& s) { s.dcid = Bytes(20, 7); }), Kind::found},
        QUICCase{"scid21", edited([](InitialSpec& s) { s.scid = Bytes(21, 7); }), Kind::malformed},
        QUICCase{"scidEmptyWithToken", edited([](InitialSpec& s) { s.scid = {}; s.token = Bytes(40, 9); }), Kind::found},
        QUICCase{"length19", edited([](InitialSpec& s) { s.frames = {}; s.lengthOverride = 19; }), Kind::malformed},
        QUICCase{"cutInsidePacket", slice(kWhole, 0, kWhole.size() - 1), Kind::needMoreData},
        QUICCase{"reservedBitSet", edited([](InitialSpec& s) { s.extraFirstByteBits = 0x04; }), Kind::malformed},
        QUICCase{"badTag", edited([](InitialSpec& s) { s.corruptTag = true; }), Kind::malformed},
        QUICCase{"badTagThenGoodPacket", concat({edited([](InitialSpec& s) { s.corruptTag = true; }), packet(cryptoFrame(0, kHello), 1)}), Kind::found},
        QUICCase{"firstHalfOnly", packet(cryptoFrame(0, kFirstHalf)), Kind::needMoreData},
        QUICCase{"bothHalves", concat({packet(cryptoFrame(0, kFirstHalf)), packet(cryptoFrame(kHalf, kSecondHalf), 1)}), Kind::found, "quic.example.net"},
        QUICCase{"halfThenHandshakePacket", concat({packet(cryptoFrame(0, kFirstHalf)), kHandshakePacket, packet(cryptoFrame(kHalf, kSecondHalf), 1)}), Kind::found, "quic.example.net"},
        QUICCase{"zeroRTTThenInitial", concat({kZeroRTTPacket, kWhole}), Kind::found, "quic.example.net"},
        QUICCase{"halfWithCoalescedZeroRTTThenHalf", concat({packet(cryptoFrame(0, kFirstHalf)), kZeroRTTPacket, packet(cryptoFrame(kHalf, kSecondHalf), 1)}), Kind::found, "quic.example.net"},
        // The second Initial carries the server's chosen connection ID, with the first one's keys.
        QUICCase{"secondInitialWithServerChosenID", concat({packet(cryptoFrame(0, kFirstHalf)), initialPacket([] { auto s = initialWith(cryptoFrame(kHalf, kSecondHalf), 1); s.keyDCID = s.dcid; s.dcid = Bytes{9, 8, 7, 6, 5, 4, 3, 2}; return s; }())}), Kind::found, "quic.example.net"},
        // After a Retry the client starts again with keys of the new connection ID.
        QUICCase{"initialAfterRetryWithItsOwnKeys", concat({packet(Bytes{0x01}), initialPacket([] { auto s = initialWith(cryptoFrame(0, kHello), 0); s.dcid = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}; return s; }())}), Kind::found, "quic.example.net"},
        QUICCase{"wholeThenHandshakePacket", concat({kWhole, kHandshakePacket}), Kind::found},
        QUICCase{"outOfOrderFrames", packet(concat({cryptoFrame(kHalf, kSecondHalf), cryptoFrame(0, kFirstHalf)})), Kind::found},
        QUICCase{"overlapSameBytes", packet(concat({cryptoFrame(0, kFirstHalf), cryptoFrame(100, slice(kHello, 100, kHello.size()))})), Kind::found},
        QUICCase{"overlapDifferentBytes", packet(concat({cryptoFrame(0, kFirstHalf), cryptoFrame(100, replacedByte(slice(kHello, 100, kHello.size()), 10, 0xee))})), Kind::malformed},
        QUICCase{"gapBeforeEnd", packet(concat({cryptoFrame(0, kFirstHalf), cryptoFrame(kHalf + 10, slice(kHello, kHalf + 10, kHello.size()))})), Kind::needMoreData},
        QUICCase{"notClientHello", packet(cryptoFrame(0, handshakeMessage(Bytes(40, 3), 2))), Kind::notApplicable},
        QUICCase{"ackAndCloseSkipped", packet(concat({Bytes{0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00}, Bytes{0x03, 0x05, 0x00, 0x00, 0x00, 0x07, 0x08, 0x09}, Bytes{0x1c, 0x01, 0x00, 0x02, 'h', 'i'}, Bytes{0x1d, 0x01, 0x01, 'x'}, cryptoFrame(0, kHello)})), Kind::found},
        QUICCase{"ackRangeCount257", concat({packet(concat({Bytes{0x02, 0x00, 0x00}, varint(257), Bytes{0x00}, cryptoFrame(0, kHello)})), packet(cryptoFrame(0, kFirstHalf), 1)}), Kind::malformed},
        QUICCase{"unknownFrameStopsReading", packet(concat({cryptoFrame(0, kFirstHalf), Bytes{0x1e}, cryptoFrame(kHalf, kSecondHalf)})), Kind::needMoreData},
        QUICCase{"cryptoPastLimit", packet(concat({Bytes{0x06}, varint(70000), varint(1), Bytes{1}})), Kind::malformed},
        QUICCase{"thirtyThreeFragmentsInPacket", packet(manyFragmentFrames(33)), Kind::malformed},
        QUICCase{"thirtyThreeFragmentsThenGood", concat({packet(manyFragmentFrames(33)), packet(cryptoFrame(0, kHello), 1)}), Kind::found},
        QUICCase{"thirtyTwoFragmentsInPacket", packet(manyFragmentFrames(32)), Kind::found},
        QUICCase{"thirtyThreeFragmentsOverPackets", tinyFragmentPackets(3, 11), Kind::malformed},
        QUICCase{"sixteenPaddingPackets", paddingPackets(16), Kind::needMoreData},
        QUICCase{"seventeenthPacket", paddingPackets(17), Kind::malformed},
        QUICCase{"encryptedClientHello", packet(cryptoFrame(0, handshakeMessage(clientHelloBody([] { HelloSpec s; s.extensions = std::vector<Extension>{serverNameExtension("outer.example"), {0xfe0d, {0}}}; return s; }())))), Kind::found, "outer.example"}));

TEST(QUICInitialParserTest, InputOverLimitIsMalformedAndLimitHasFloor) {
    EXPECT_EQ(QUICInitialClientHelloParser(0).maximumBytes, 1200);
    EXPECT_EQ(QUICInitialClientHelloParser(0).tlsParser.maximumBytes, 1200);
    // 1200 equals the floor, so this limit is used unchanged. The packet must be shorter than
    // that, or the resize below would cut it instead of padding it.
    const QUICInitialClientHelloParser small(1200);
    auto input = packet(cryptoFrame(0, kHello));
    input.resize(1200, 0);  // trailing zero bytes: a short-header-looking remainder
    EXPECT_EQ(small.inspect(input).kind(), Kind::found);
    // One more byte makes 1201, and the verdict turns malformed although the complete hello is
    // still at the front: size counts before content.
    input.push_back(0);
    EXPECT_EQ(small.inspect(input).kind(), Kind::malformed);
}

TEST(QUICInitialParserTest, PacketNumberIsRecoveredFromItsTruncatedForm) {
    // 1000 in two bytes, then 1040 sent as its low byte 0x10: the nonce needs the full number.
    auto first = initialWith(cryptoFrame(0, kFirstHalf), 1000);
    // Two bytes hold 1000 in full, so the first packet needs no earlier number to be read.
    first.pnLength = 2;
    auto second = initialWith(cryptoFrame(kHalf, kSecondHalf), 1040);
    second.pnLength = 1;
    // The order matters, as the second number is worked out from the first. After 1000 the next
    // expected number is 1001; putting 0x10 in its low byte gives 784, which is more than 128
    // below 1001, so 256 is added to reach 1040. With a nonce made from 16 or 784 the tag would
    // not verify.
    EXPECT_EQ(parser.inspect(concat({initialPacket(first), initialPacket(second)})).kind(), Kind::found);
}

// Every strict prefix of a two-datagram flight asks for more; the progress agrees with a
// fresh parse at every length, also on damaged input fed in random chunks.
TEST(QUICInitialParserTest, PrefixPropertyAndProgressAgreement) {
    // The first packet carries 150 bytes of the hello and the second the rest, so even a prefix
    // that ends after the first packet is incomplete.
    const auto flight = concat({packet(cryptoFrame(0, kFirstHalf)), packet(cryptoFrame(kHalf, kSecondHalf), 1)});
    // One Progress lives through the whole loop and keeps state between calls. advance takes the
    // full prefix from byte 0 each time, not just the bytes that are new.
    QUICInitialClientHelloParser::Progress progress(parser);
    for (std::size_t n = 0; n < flight.size(); n += 13) {
        const std::span<const std::uint8_t> prefix(flight.data(), n);
        ASSERT_EQ(parser.inspect(prefix).kind(), Kind::needMoreData) << n;
        ASSERT_EQ(progress.advance(prefix).kind(), Kind::needMoreData) << n;
    }
    EXPECT_EQ(progress.advance(flight), parser.inspect(flight));
    EXPECT_EQ(parser.inspect(flight).kind(), Kind::found);

    // The fixed seed gives the same sequence of draws in every run. Taking remainders directly
    // avoids the standard distributions, whose results can differ between libraries.
    std::mt19937 random(99);
    // The Handshake packet at the end makes the input go on after the hello is complete, so the
    // comparison also covers calls made after found.
    const auto base = concat({flight, kHandshakePacket});
    for (int round = 0; round < 60; ++round) {
        auto input = base;
        // Odd rounds damage one byte and even rounds leave the input whole. The value XORed in
        // lies between 1 and 255, never 0, so the chosen byte really changes.
        if (round % 2) input[random() % input.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        // Each round needs a new Progress, because the state kept from the previous round belongs
        // to other bytes.
        QUICInitialClientHelloParser::Progress p(parser);
        std::size_t n = 0;
        while (true) {
            const std::span<const std::uint8_t> prefix(input.data(), n);
            ASSERT_EQ(p.advance(prefix), parser.inspect(prefix)) << "round " << round << " n " << n;
            // Calling again with the same prefix must leave the verdict as it was, so state may
            // not be counted twice when nothing new has arrived.
            ASSERT_EQ(p.advance(prefix), parser.inspect(prefix)) << "repeat, round " << round << " n " << n;
            if (n == input.size()) break;
            // Steps are 1 to 400 bytes and are cut back to the input size, so the last comparison
            // is made on exactly the whole input before the loop breaks. Starting from 0 also
            // covers the empty prefix.
            n = std::min(input.size(), n + 1 + random() % 400);
        }
    }
}

}  // namespace
}  // namespace cg
