#include <gtest/gtest.h>

#include "dns_builders.h"
#include "hostname/dns_message_parser.h"

namespace cg {

// Stands in cg beside DNSParseResult because gtest finds PrintTo through the namespace of the
// argument's type; inside the unnamed namespace below it would not be found.
void PrintTo(const DNSParseResult& r, std::ostream* os) {
    *os << "{" << r.queryName << " id=" << r.transactionID << " response=" << r.isResponse << " [";
    for (const auto& o : r.resolutions) *os << o.hostname << "->" << o.ipAddress << "/" << o.timeToLive << " ";
    *os << "] answers=" << r.answers.size() << "}";
}

namespace {

using namespace cg::testing;
using Observations = std::vector<DNSResolutionObservation>;

const std::string kQuery = "www.example.com";

// The id equals the default of DNSMessageSpec::id, so a case that sets another id can't use this
// helper unchanged.
DNSParseResult expected(Observations resolutions, bool isResponse = true, std::string name = kQuery) {
    DNSParseResult r;
    r.queryName = std::move(name);
    r.isResponse = isResponse;
    r.transactionID = 0x1234;
    // Must run before the move below, which gives the observations away. The answers therefore
    // hold the same addresses in the same order as the resolutions.
    for (const auto& o : resolutions) r.answers.push_back(o.ipAddress);
    r.resolutions = std::move(resolutions);
    return r;
}

// The hostname is the name asked for, even where the address belongs to the end of an alias chain.
DNSResolutionObservation obs(const std::string& ip, std::uint32_t ttl) { return {kQuery, ip, ttl}; }

Bytes message(auto&& edit) {
    DNSMessageSpec spec;
    edit(spec);
    return dnsMessage(spec);
}

Bytes withAnswers(std::vector<DNSRecordSpec> answers) {
    return message([&](DNSMessageSpec& s) { s.answers = std::move(answers); });
}

// Answer records whose owners each point at the owner before them, the first at the question.
Bytes pointerChain(int records) {
    // Record n needs n jumps to reach the question name, so the record count sets the longest run
    // of jumps. The records share one address, which is why eight of them are expected to give a
    // single resolution.
    DNSMessageSpec spec;
    spec.question = encodeName("a.example");
    std::size_t target = 12;
    // Header, question name, then type and class. "a.example" takes 11 bytes on the wire, so the
    // first owner sits at 12 + 11 + 4 = 27.
    std::size_t at = 12 + spec.question.size() + 4;
    for (int i = 0; i < records; ++i) {
        // The two top bits mark a pointer and the other 14 hold the offset from the start of the
        // message: target 12 gives C0 0C, target 27 gives C0 1B.
        spec.answers.push_back({{static_cast<std::uint8_t>(0xC0 | (target >> 8)), static_cast<std::uint8_t>(target)}, 1, 1, 60, {10, 0, 0, 1}});
        target = at;
        // A two-byte owner, ten bytes of type, class, TTL and data length, and four of address:
        // owners lie at 27, 43, 59 and so on.
        at += 2 + 10 + 4;
    }
    return dnsMessage(spec);
}

// An answer owner that reads label "a" and then points back at itself.
Bytes selfLoopOwner() {
    DNSMessageSpec spec;
    // 12 + 17 + 4 = 33 with the default question, which fits the low pointer byte. The pointer
    // sits two bytes later and so points backwards; a rule against forward pointers alone would
    // not stop this loop.
    const std::size_t ownerAt = 12 + spec.question.size() + 4;
    spec.answers.push_back({{1, 'a', 0xC0, static_cast<std::uint8_t>(ownerAt)}, 1, 1, 60, {10, 0, 0, 1}});
    return dnsMessage(spec);
}

// The length counts the dotted text, not the wire form. For 253 the labels are 63, 63, 63 and 61
// with three dots between them; encoded, that is 255 bytes.
Bytes nameOfLength(std::size_t length) {
    std::string name;
    while (name.size() < length) {
        // Leaves room for the dot that goes before any label but the first: at 191 characters of
        // 253, the last label gets 253 - 191 - 1 = 61.
        const std::size_t label = std::min<std::size_t>(63, length - name.size() - (name.empty() ? 0 : 1));
        if (!name.empty()) name += '.';
        name += std::string(label, 'x');
    }
    return encodeName(name);
}

// Reads the text back from the encoded name, so its labels are split exactly as in nameOfLength.
std::string textOfLength(std::size_t length) {
    const auto wire = nameOfLength(length);
    std::string out;
    // Steps over the length byte and the label it counts, until the zero byte that ends the name.
    for (std::size_t at = 0; wire[at] != 0; at += wire[at] + 1) {
        if (!out.empty()) out += '.';
        out.append(reinterpret_cast<const char*>(&wire[at + 1]), wire[at]);
    }
    return out;
}

// n must not exceed the size of b, or the subtraction wraps round to a huge length.
Bytes truncatedBy(Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
}

// The addresses end in 1 to n, so n may go up to 255 before the text stops being an IPv4 address.
std::vector<DNSRecordSpec> manyAnswers(int n) {
    std::vector<DNSRecordSpec> out;
    for (int i = 0; i < n; ++i) out.push_back(aRecord(kQuery, "10.0.0." + std::to_string(i + 1)));
    return out;
}

Observations sortedObservations(int n) {
    Observations out;
    for (int i = 0; i < n; ++i) out.push_back(obs("10.0.0." + std::to_string(i + 1), 60));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ipAddress < b.ipAddress; });
    return out;
}

// No expected value means the parser refuses the message. That differs from a result without
// resolutions, where the message was read but gives no usable address.
struct DNSCase {
    const char* name;
    Bytes input;
    std::optional<DNSParseResult> expected;
};

void PrintTo(const DNSCase& c, std::ostream* os) { *os << c.name; }

class DNSMessageParserTest : public ::testing::TestWithParam<DNSCase> {};

TEST_P(DNSMessageParserTest, ParsesOrRefusesWholeMessage) {
    EXPECT_EQ(parseDNSPacket(GetParam().input), GetParam().expected);
}

// Uses kQuery, so it must stay below it: globals in one source file are initialised from top to
// bottom. The message is 64 bytes long, the last 14 being the record after its owner. Cutting 1
// byte shortens the address; cutting 8 leaves type, class and half the TTL.
const Bytes kSimple = withAnswers({aRecord(kQuery, "93.184.216.34", 300)});

// Damage in any section refuses the message, as badAuthorityRecord shows with a good answer before
// it. An A record with five data bytes is merely skipped, since its length still leads to the next
// record. Class 0x8001 counts as class 1 in questions and records, so the top bit is ignored.
// cnameTargetShortOfData adds one byte after the target name, and a name that does not fill its
// data is refused. In addressInAdditional the alias has TTL 120 and the address 600, so 120 is
// reported.
INSTANTIATE_TEST_SUITE_P(
    Messages, DNSMessageParserTest,
    ::testing::Values(
        DNSCase{"simpleA", kSimple, expected({obs("93.184.216.34", 300)})},
        DNSCase{"aaaaCanonical", withAnswers({aaaaRecord(kQuery, "2001:DB8:0:0::1")}), expected({obs("2001:db8::1", 60)})},
        DNSCase{"empty", {}, std::nullopt},
        DNSCase{"elevenBytes", Bytes(11, 0), std::nullopt},
        DNSCase{"questionCount0", message([](DNSMessageSpec& s) { s.questionCount = 0; }), std::nullopt},
        DNSCase{"questionCount2", message([](DNSMessageSpec& s) { s.questionCount = 2; }), std::nullopt},
        DNSCase{"recordCounts65", withAnswers(manyAnswers(65)), std::nullopt},
        DNSCase{"recordCounts64", withAnswers(manyAnswers(64)), expected(sortedObservations(64))},
        DNSCase{"queryWithRecords", message([](DNSMessageSpec& s) { s.response = false; s.answers = {aRecord(kQuery, "10.0.0.1")}; }), expected({}, false)},
        DNSCase{"nameError", message([](DNSMessageSpec& s) { s.rcode = 3; s.answers = {aRecord(kQuery, "10.0.0.1")}; }), expected({})},
        DNSCase{"truncatedFlag", message([](DNSMessageSpec& s) { s.truncated = true; s.answers = {aRecord(kQuery, "10.0.0.1")}; }), expected({})},
        DNSCase{"questionClassCH", message([](DNSMessageSpec& s) { s.questionClass = 3; s.answers = {aRecord(kQuery, "10.0.0.1")}; }), expected({})},
        DNSCase{"questionClassUnicastIN", message([](DNSMessageSpec& s) { s.questionClass = 0x8001; s.answers = {aRecord(kQuery, "10.0.0.1")}; }), expected({obs("10.0.0.1", 60)})},
        DNSCase{"recordCacheFlushBit", message([](DNSMessageSpec& s) { s.answers = {aRecord(kQuery, "10.0.0.1")}; s.answers[0].recordClass = 0x8001; }), expected({obs("10.0.0.1", 60)})},
        DNSCase{"questionCut", truncatedBy(message([](DNSMessageSpec&) {}), 1), std::nullopt},
        DNSCase{"questionPointsAtItself", message([](DNSMessageSpec& s) { s.question = {0xC0, 12}; }), std::nullopt},
        DNSCase{"questionPointsForward", message([](DNSMessageSpec& s) { s.question = {0xC0, 40}; }), std::nullopt},
        // At the answer's owner, a whole name just after the question: read, it would answer.
        DNSCase{"questionPointsForwardToAName", message([](DNSMessageSpec& s) { s.question = {0xC0, 12 + 2 + 4}; s.answers = {aRecord("a.example", "10.0.0.1")}; }), std::nullopt},
        DNSCase{"eightPointerJumps", pointerChain(8), expected({{"a.example", "10.0.0.1", 60}}, true, "a.example")},
        DNSCase{"ninePointerJumps", pointerChain(9), std::nullopt},
        DNSCase{"pointerTargetTwice", selfLoopOwner(), std::nullopt},
        DNSCase{"name253", message([](DNSMessageSpec& s) { s.question = nameOfLength(253); }), expected({}, true, textOfLength(253))},
        DNSCase{"name254", message([](DNSMessageSpec& s) { s.question = nameOfLength(254); }), std::nullopt},
        DNSCase{"reservedLabelType", message([](DNSMessageSpec& s) { s.question = {0x41, 'a', 0}; }), std::nullopt},
        DNSCase{"highByteInLabel", message([](DNSMessageSpec& s) { s.question = {2, 'a', 0xC3, 0}; }), std::nullopt},
        // Mends: names a rule cannot hold were taken, and rules made of them refused on import.
        DNSCase{"spaceInLabel", message([](DNSMessageSpec& s) { s.question = {3, 'a', ' ', 'b', 0}; }), std::nullopt},
        DNSCase{"controlByteInLabel", message([](DNSMessageSpec& s) { s.question = {3, 'a', 0x07, 'b', 0}; }), std::nullopt},
        DNSCase{"everyNamePattern", message([](DNSMessageSpec& s) { s.question = {1, '*', 0}; }), std::nullopt},
        DNSCase{"quoteAndSlashInLabel", message([](DNSMessageSpec& s) { s.question = {3, 'a', '"', '/', 0}; s.answers = {aRecord("a\"/", "10.0.0.1")}; }),
                expected({{"a\"/", "10.0.0.1", 60}}, true, "a\"/")},
        DNSCase{"labelRunsToEnd", Bytes{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o', 'm'}, std::nullopt},
        DNSCase{"rootQuestion", message([](DNSMessageSpec& s) { s.question = {0}; }), std::nullopt},
        DNSCase{"optRecordWithRootOwner", message([](DNSMessageSpec& s) { s.answers = {aRecord(kQuery, "10.0.0.1")}; s.additionals = {{{0}, 41, 1232, 0, {}}}; }), expected({obs("10.0.0.1", 60)})},
        DNSCase{"cnameTargetShortOfData", message([](DNSMessageSpec& s) { auto c = cnameRecord(kQuery, "x.test"); c.data.push_back(0); s.answers = {c, aRecord("x.test", "10.0.0.1")}; }), std::nullopt},
        DNSCase{"recordDataPastEnd", truncatedBy(kSimple, 1), std::nullopt},
        DNSCase{"recordHeaderCut", truncatedBy(kSimple, 8), std::nullopt},
        DNSCase{"answerCountTooHigh", message([](DNSMessageSpec& s) { s.answers = {aRecord(kQuery, "10.0.0.1")}; s.answerCountOverride = 2; }), std::nullopt},
        DNSCase{"badAuthorityRecord", message([](DNSMessageSpec& s) { s.answers = {aRecord(kQuery, "10.0.0.1")}; s.authorities = {{{0x41}, 2, 1, 60, {}}}; }), std::nullopt},
        DNSCase{"aWithFiveBytesIgnored", message([](DNSMessageSpec& s) { s.answers = {{encodeName(kQuery), 1, 1, 60, {10, 0, 0, 1, 9}}}; }), expected({})},
        DNSCase{"addressInAdditional", message([](DNSMessageSpec& s) { s.answers = {cnameRecord(kQuery, "edge.cdn.test", 120)}; s.additionals = {aRecord("edge.cdn.test", "10.1.1.1", 600)}; }), expected({obs("10.1.1.1", 120)})},
        DNSCase{"textOrderOfAddresses", withAnswers({aRecord(kQuery, "10.0.0.2"), aRecord(kQuery, "10.0.0.10")}), expected({obs("10.0.0.10", 60), obs("10.0.0.2", 60)})},
        DNSCase{"sameAddressSmallestTTL", withAnswers({aRecord(kQuery, "10.0.0.1", 100), aRecord(kQuery, "10.0.0.1", 50)}), expected({obs("10.0.0.1", 50)})},
        DNSCase{"compressedOwner", message([](DNSMessageSpec& s) { s.answers = {{{0xC0, 12}, 1, 1, 77, {10, 9, 9, 9}}}; }), expected({obs("10.9.9.9", 77)})},
        DNSCase{"mixedCaseOwner", withAnswers({aRecord("WWW.Example.COM", "10.0.0.1")}), expected({obs("10.0.0.1", 60)})}));

struct ChainCase {
    const char* name;
    std::vector<DNSRecordSpec> answers;
    Observations expected;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class DNSAliasChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(DNSAliasChainTest, FollowsChainToAddresses) {
    const auto result = parseDNSPacket(withAnswers(GetParam().answers));
    // Stops the test here when nothing was parsed, because the next line dereferences the result.
    // Broken chains must still parse and merely yield no addresses.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->resolutions, GetParam().expected);
}

std::vector<DNSRecordSpec> chainOfHops(int hops) {
    std::vector<DNSRecordSpec> out;
    std::string owner = kQuery;
    for (int i = 0; i < hops; ++i) {
        const std::string next = "hop" + std::to_string(i) + ".test";
        out.push_back(cnameRecord(owner, next));
        owner = next;
    }
    out.push_back(aRecord(owner, "10.0.0.1"));
    return out;
}

// The reported TTL is the smallest along the path: 100, 80 and 90 give 80 whatever the record
// order. A repeated CNAME with the same target replaces the earlier TTL, so 10 then 40 before an
// address of 60 gives 40. Two different targets for one name end the chain without addresses, even
// if the first target comes again. An address held by the queried name itself is taken without
// following its alias, so the alias TTL of 5 does not lower 60.
INSTANTIATE_TEST_SUITE_P(
    Chains, DNSAliasChainTest,
    ::testing::Values(
        ChainCase{"cnameLongerThanA", {cnameRecord(kQuery, "b.test", 300), aRecord("b.test", "10.0.0.1", 60)}, {obs("10.0.0.1", 60)}},
        ChainCase{"cnameShorterThanA", {cnameRecord(kQuery, "b.test", 30), aRecord("b.test", "10.0.0.1", 60)}, {obs("10.0.0.1", 30)}},
        ChainCase{"recordsOutOfOrder", {aRecord("c.test", "10.0.0.3", 90), cnameRecord("b.test", "c.test", 80), cnameRecord(kQuery, "b.test", 100)}, {obs("10.0.0.3", 80)}},
        ChainCase{"zeroTTLOnChain", {cnameRecord(kQuery, "b.test", 0), aRecord("b.test", "10.0.0.1", 60)}, {}},
        ChainCase{"zeroTTLAddressSkipped", {aRecord(kQuery, "10.0.0.1", 0), aRecord(kQuery, "10.0.0.2", 5)}, {obs("10.0.0.2", 5)}},
        ChainCase{"branchingCNAME", {cnameRecord(kQuery, "b.test"), cnameRecord(kQuery, "c.test"), aRecord("b.test", "10.0.0.1"), aRecord("c.test", "10.0.0.2")}, {}},
        ChainCase{"branchingThenFirstAgain", {cnameRecord(kQuery, "b.test"), cnameRecord(kQuery, "c.test"), cnameRecord(kQuery, "b.test"), aRecord("b.test", "10.0.0.1")}, {}},
        ChainCase{"repeatedCNAMETakesLaterTTL", {cnameRecord(kQuery, "b.test", 10), cnameRecord(kQuery, "b.test", 40), aRecord("b.test", "10.0.0.1", 60)}, {obs("10.0.0.1", 40)}},
        ChainCase{"loop", {cnameRecord(kQuery, "b.test"), cnameRecord("b.test", kQuery)}, {}},
        ChainCase{"loopBackToMiddle", {cnameRecord(kQuery, "b.test"), cnameRecord("b.test", "c.test"), cnameRecord("c.test", "b.test")}, {}},
        ChainCase{"eightHops", chainOfHops(8), {obs("10.0.0.1", 60)}},
        ChainCase{"nineHops", chainOfHops(9), {}},
        ChainCase{"endsWithoutAddress", {cnameRecord(kQuery, "b.test")}, {}},
        ChainCase{"addressesOfOtherNamesIgnored", {aRecord("other.test", "10.0.0.9"), aRecord(kQuery, "10.0.0.1")}, {obs("10.0.0.1", 60)}},
        ChainCase{"directAddressWinsOverAlias", {cnameRecord(kQuery, "b.test", 5), aRecord(kQuery, "10.0.0.1", 60), aRecord("b.test", "10.0.0.2")}, {obs("10.0.0.1", 60)}},
        ChainCase{"mixedFamilies", {cnameRecord(kQuery, "b.test"), aaaaRecord("b.test", "fe80::1"), aRecord("b.test", "10.0.0.1")}, {obs("10.0.0.1", 60), obs("fe80::1", 60)}}));

TEST(DNSMessageParserReadersTest, BoundsOfIntegerReads) {
    const Bytes b{1, 2, 3, 4};
    const DNSMessageParser parser(b);
    EXPECT_EQ(parser.readUInt16(2), 0x0304);
    // Byte 3 exists but byte 4 does not, so a read that starts inside the buffer must still fail
    // when it would end outside it.
    EXPECT_EQ(parser.readUInt16(3), std::nullopt);
    EXPECT_EQ(parser.readUInt16(-1), std::nullopt);
    EXPECT_EQ(parser.readUInt32(0), 0x01020304u);
    EXPECT_EQ(parser.readUInt32(1), std::nullopt);
}

}  // namespace
}  // namespace cg
