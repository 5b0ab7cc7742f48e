#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hostname/tls_client_hello_parser.h"
#include "tls_builders.h"

namespace cg {

void PrintTo(const ClientHelloInspectionResult& r, std::ostream* os) {
    *os << toString(r.kind());
    if (r.metadata()) {
        *os << "(" << r.metadata()->serverName.value_or("<none>") << ", alpn=" << r.metadata()->alpnProtocols.size()
            << ", ech=" << r.metadata()->offersEncryptedClientHello << ")";
    }
}

namespace {

using namespace cg::testing;
using Kind = ClientHelloInspectionResult::Kind;

const TLSClientHelloParser parser;

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

HelloSpec specWith(std::vector<Extension> extensions) {
    HelloSpec spec;
    spec.extensions = std::move(extensions);
    return spec;
}

ClientHelloMetadata metadata(std::optional<std::string> name, std::vector<std::string> alpn = {}, bool ech = false) {
    return ClientHelloMetadata{std::move(name), std::move(alpn), ech};
}

TEST(TLSClientHelloParserTest, OpenSSLClientHelloGivesNameAndProtocols) {
    const auto hello = opensslClientHello("Www.Example.ORG", {"h2", "http/1.1"});
    const auto result = parser.inspect(hello);
    ASSERT_EQ(result.kind(), Kind::found);
    EXPECT_EQ(*result.metadata(), metadata("www.example.org", {"h2", "http/1.1"}));
    EXPECT_EQ(parser.inspectHandshake(handshakeOf(hello)), result);
}

TEST(TLSClientHelloParserTest, EveryStrictPrefixAsksForMoreAndProgressAgreesByteByByte) {
    const auto hello = opensslClientHello("api.service.test", {"h2"});
    // The same hello spread over 64-byte records exercises the gathering path too.
    for (const auto& input : {hello, handshakeRecords(handshakeOf(hello), 64)}) {
        TLSClientHelloParser::Progress progress(parser);
        for (std::size_t n = 0; n < input.size(); ++n) {
            const std::span<const std::uint8_t> prefix(input.data(), n);
            ASSERT_EQ(parser.inspect(prefix).kind(), Kind::needMoreData) << "prefix " << n;
            ASSERT_EQ(progress.advance(prefix).kind(), Kind::needMoreData) << "prefix " << n;
        }
        const auto whole = parser.inspect(input);
        ASSERT_EQ(whole.kind(), Kind::found);
        EXPECT_EQ(whole.metadata()->serverName, "api.service.test");
        EXPECT_EQ(whole.metadata()->alpnProtocols, std::vector<std::string>{"h2"});
        EXPECT_EQ(progress.advance(input), whole);
    }
}

// Mutated inputs fed in random chunks: the progress must agree with a fresh parse each time.
TEST(TLSClientHelloParserTest, ProgressMatchesFreshParseOnMutatedInputs) {
    std::mt19937 random(1234);
    const auto base = handshakeRecords(handshakeOf(opensslClientHello("mut.example", {"h2", "h3"})), 40);
    for (int round = 0; round < 300; ++round) {
        auto input = base;
        const int flips = static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) input[random() % input.size()] = static_cast<std::uint8_t>(random());
        if (random() % 3 == 0) input.resize(random() % input.size());
        TLSClientHelloParser::Progress progress(parser);
        std::size_t n = 0;
        while (true) {
            const std::span<const std::uint8_t> prefix(input.data(), n);
            ASSERT_EQ(progress.advance(prefix), parser.inspect(prefix)) << "round " << round << " n " << n;
            if (n == input.size()) break;
            n = std::min(input.size(), n + 1 + random() % 50);
        }
    }
}

struct RecordCase {
    const char* name;
    Bytes input;
    Kind expected;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordLayerTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordLayerTest, GivesExpectedKind) { EXPECT_EQ(parser.inspect(GetParam().input).kind(), GetParam().expected); }

const Bytes kHandshake = handshakeMessage(clientHelloBody(specWith({serverNameExtension("a.b")})));
const Bytes kHalf(kHandshake.begin(), kHandshake.begin() + 20);
const Bytes kRest(kHandshake.begin() + 20, kHandshake.end());

Bytes withoutLastByte(Bytes b) {
    b.pop_back();
    return b;
}

Bytes oneByteRecords(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto r = record(22, Bytes{kHandshake[i]});
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

Bytes paddedToRecordPayload(std::size_t payload) {
    // A padding extension (21) sized so that the handshake message fills `payload` bytes.
    const auto bare = handshakeMessage(clientHelloBody(specWith({})));
    return record(22, handshakeMessage(clientHelloBody(
                          specWith({{21, Bytes(payload - bare.size() - 4, 0)}}))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordLayerTest,
    ::testing::Values(
        RecordCase{"empty", {}, Kind::needMoreData},
        RecordCase{"http3", textBytes("GET"), Kind::needMoreData},
        RecordCase{"http4", textBytes("GET "), Kind::needMoreData},
        RecordCase{"http5", textBytes("GET /"), Kind::notApplicable},
        RecordCase{"splitFirstRecord", record(22, kHalf), Kind::needMoreData},
        RecordCase{"splitBothRecords", concat({record(22, kHalf), record(22, kRest)}), Kind::found},
        RecordCase{"cutInsideRecord", withoutLastByte(record(22, kHandshake)), Kind::needMoreData},
        RecordCase{"alertFirst", record(21, {2, 40}), Kind::notApplicable},
        RecordCase{"alertAfterHandshake", concat({record(22, kHalf), record(21, {2, 40})}), Kind::malformed},
        RecordCase{"zeroLengthThenAlert", concat({record(22, {}), record(21, {2, 40})}), Kind::notApplicable},
        RecordCase{"versionMajor2", Bytes{22, 2, 1, 0, 4, 1, 0, 0, 0}, Kind::malformed},
        RecordCase{"record18433", Bytes{22, 3, 1, 0x48, 0x01}, Kind::malformed},
        RecordCase{"record18432Header", Bytes{22, 3, 1, 0x48, 0x00}, Kind::needMoreData},
        RecordCase{"record18432Full", paddedToRecordPayload(18432), Kind::found},
        RecordCase{"oneByteRecords32", oneByteRecords(32), Kind::needMoreData},
        RecordCase{"oneByteRecords33", oneByteRecords(33), Kind::malformed},
        RecordCase{"serverHello", record(22, handshakeMessage(Bytes(40, 3), 2)), Kind::notApplicable},
        RecordCase{"trailingBytesIgnored", concat({record(22, kHandshake), Bytes{1, 2, 3}}), Kind::found}));

TEST(TLSClientHelloParserTest, InputLongerThanLimitIsMalformedEvenWithCompleteHello) {
    const TLSClientHelloParser small(512);
    auto input = record(22, kHandshake);
    input.resize(512, 0);
    EXPECT_EQ(small.inspect(input).kind(), Kind::found);
    input.push_back(0);
    EXPECT_EQ(small.inspect(input).kind(), Kind::malformed);
}

TEST(TLSClientHelloParserTest, LimitsHaveFloorAndStandardValues) {
    const TLSClientHelloParser p(100);
    EXPECT_EQ(p.maximumBytes, 512);
    EXPECT_EQ(p.maximumRecordPayloadBytes, 18432);
    EXPECT_EQ(p.maximumRecordCount, 32);
    EXPECT_EQ(TLSClientHelloParser().maximumBytes, 65536);
    EXPECT_EQ(TLSClientHelloParser::withLimits(1200, 18432, 32).maximumBytes, 1200);
    // A record count of 0 refuses any input.
    EXPECT_EQ(TLSClientHelloParser::withLimits(1200, 18432, 0).inspect(Bytes{22}).kind(), Kind::malformed);
}

struct BodyCase {
    const char* name;
    Bytes body;
    ClientHelloInspectionResult expected;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class ClientHelloBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ClientHelloBodyTest, JudgesBody) {
    const auto handshake = handshakeMessage(GetParam().body);
    EXPECT_EQ(parser.inspectHandshake(handshake), GetParam().expected);
    EXPECT_EQ(parser.inspect(record(22, handshake)), GetParam().expected);
}

Bytes body(std::vector<Extension> extensions) { return clientHelloBody(specWith(std::move(extensions))); }

Bytes bodyWith(auto&& edit) {
    HelloSpec spec;
    spec.extensions = std::vector<Extension>{serverNameExtension("x.test")};
    edit(spec);
    return clientHelloBody(spec);
}

const auto kMalformed = ClientHelloInspectionResult::malformed();
ClientHelloInspectionResult found(std::optional<std::string> name, std::vector<std::string> alpn = {}, bool ech = false) {
    return ClientHelloInspectionResult::found(metadata(std::move(name), std::move(alpn), ech));
}

Bytes withStrayByte() {
    auto b = body({serverNameExtension("x.test")});
    b.push_back(0);
    return b;
}

Bytes extensionsLengthTooShort() {
    auto b = body({serverNameExtension("x.test")});
    // The 2-byte block length sits right after the one compression method.
    const std::size_t at = 2 + 32 + 1 + 32 + 2 + 4 + 1 + 1;
    b[at + 1] = static_cast<std::uint8_t>(b[at + 1] - 1);
    return b;
}

Bytes extensionDataPastBlock() {
    auto b = body({{0x23, Bytes(3, 0)}});
    b[b.size() - 4] = 9;  // the extension's own length now reaches past the block
    return b;
}

Bytes extensionHeaderCut() {
    // A block of three bytes: too short for one extension header.
    auto b = body({});
    b[b.size() - 1] = 3;
    b.insert(b.end(), {0, 1, 0});
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHelloBodyTest,
    ::testing::Values(
        BodyCase{"tooShort", Bytes(34, 3), kMalformed},
        BodyCase{"legacyMajor2", bodyWith([](HelloSpec& s) { s.legacyMajor = 2; }), kMalformed},
        BodyCase{"sessionID33", bodyWith([](HelloSpec& s) { s.sessionID = Bytes(33, 1); }), kMalformed},
        BodyCase{"sessionIDPastEnd", bodyWith([](HelloSpec& s) { s.sessionIDLength = 32; s.sessionID = {}; s.cipherSuites = {}; s.compressionMethods = {}; s.extensions.reset(); }), kMalformed},
        BodyCase{"oddCipherSuites", bodyWith([](HelloSpec& s) { s.cipherSuites = {0x13, 0x01, 0x13}; }), kMalformed},
        BodyCase{"noCipherSuites", bodyWith([](HelloSpec& s) { s.cipherSuites = {}; }), kMalformed},
        BodyCase{"noCompression", bodyWith([](HelloSpec& s) { s.compressionMethods = {}; }), kMalformed},
        BodyCase{"endsAfterCompression", bodyWith([](HelloSpec& s) { s.extensions.reset(); }), found(std::nullopt)},
        BodyCase{"strayByte", withStrayByte(), kMalformed},
        BodyCase{"extensionsLengthShort", extensionsLengthTooShort(), kMalformed},
        BodyCase{"emptyExtensionBlock", body({}), found(std::nullopt)},
        BodyCase{"twoServerNames", body({serverNameExtension("a.test"), serverNameExtension("b.test")}), kMalformed},
        BodyCase{"twoUnknownOfOneType", body({{77, {}}, serverNameExtension("a.test"), {77, {1}}}), kMalformed},
        BodyCase{"extensionDataPastBlock", extensionDataPastBlock(), kMalformed},
        BodyCase{"extensionHeaderCut", extensionHeaderCut(), kMalformed},
        BodyCase{"nameWithCapsAndDot", body({serverNameExtension("MiXed.Example.COM.")}), found("mixed.example.com")},
        BodyCase{"dottedQuadName", body({serverNameExtension("10.1.2.3")}), found(std::nullopt)},
        BodyCase{"underscoreName", body({serverNameExtension("a_b.test")}), found(std::nullopt)},
        BodyCase{"hyphenEdgeName", body({serverNameExtension("-a.test")}), found(std::nullopt)},
        BodyCase{"label64Name", body({serverNameExtension(std::string(64, 'a') + ".test")}), found(std::nullopt)},
        BodyCase{"highByteName", body({serverNameExtension("caf\xc3\xa9.test")}), found(std::nullopt)},
        BodyCase{"firstInvalidSecondValid", body({serverNameExtension({{0, "bad_name"}, {0, "good.test"}})}), found("good.test")},
        BodyCase{"firstValidWins", body({serverNameExtension({{0, "one.test"}, {0, "two.test"}})}), found("one.test")},
        BodyCase{"otherNameTypeSkipped", body({serverNameExtension({{1, "opaque"}, {0, "real.test"}})}), found("real.test")},
        BodyCase{"emptyNameList", body({serverNameExtension(std::vector<std::pair<std::uint8_t, std::string>>{})}), found(std::nullopt)},
        BodyCase{"emptyName", body({serverNameExtension({{0, ""}})}), kMalformed},
        BodyCase{"serverNameListLengthOff", body({{0, {0, 9, 0, 0, 1, 'a'}}}), kMalformed},
        BodyCase{"serverNameTruncatedEntry", body({{0, {0, 2, 0, 0}}}), kMalformed},
        BodyCase{"twoALPNNames", body({alpnExtension(std::vector<std::string>{"h2", "http/1.1"})}), found(std::nullopt, {"h2", "http/1.1"})},
        BodyCase{"alpnZeroLength", body({alpnExtension(std::vector<Bytes>{{'h', '2'}, {}})}), kMalformed},
        BodyCase{"alpnEntryPastEnd", body({{16, {0, 3, 5, 'h', '2'}}}), kMalformed},
        BodyCase{"alpnInvalidUTF8Dropped", body({alpnExtension(std::vector<Bytes>{{0xc3, 0x28}, {'h', '3'}})}), found(std::nullopt, {"h3"})},
        BodyCase{"encryptedClientHello", body({serverNameExtension("public.example"), {0xfe0d, {1, 2, 3}}}), found("public.example", {}, true)}));

}  // namespace
}  // namespace cg
