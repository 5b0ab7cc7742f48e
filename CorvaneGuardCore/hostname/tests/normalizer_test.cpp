/*
 * Checks three text functions against tables of input and expected output: the strict hostname
 * form, the looser DNS name form and the canonical IP address form. The tables share one case
 * type, and a parameterised test per function compares results, with nullopt standing for a
 * refusal. Names at the length limits serve both name tables, which shows where the two forms
 * differ.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "hostname/dns_normalizers.h"
#include "hostname/hostname_normalizer.h"

namespace cg {
namespace {

// The input is a std::string so that a case can hold zero bytes: std::string("nul\0.example", 12)
// keeps all 12.
struct NormalCase {
    std::string input;
    std::optional<std::string> expected;
};

void PrintTo(const NormalCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class HostnameNormalizerTest : public ::testing::TestWithParam<NormalCase> {};

TEST_P(HostnameNormalizerTest, GivesNormalFormOrNothing) {
    EXPECT_EQ(HostnameNormalizer::normalized(GetParam().input), GetParam().expected) << GetParam().input;
}

// 63 bytes is the longest label the tables accept, 64 the first length refused. Constants in one
// file are initialised in order of definition, so label63 must stay above name253, which is built
// from it.
const std::string label63(63, 'a');
const std::string label64(64, 'a');
// Exactly 253 bytes: three labels of 63, one of 61 and three dots.
const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, HostnameNormalizerTest,
    ::testing::Values(
        NormalCase{"Example.COM.", "example.com"},
        NormalCase{"a-b.c0", "a-b.c0"},
        NormalCase{"localhost", "localhost"},
        NormalCase{"", std::nullopt},
        NormalCase{".", std::nullopt},
        NormalCase{"a..b", std::nullopt},
        NormalCase{"example.com..", std::nullopt},
        NormalCase{".example.com", std::nullopt},
        NormalCase{"192.168.0.1", std::nullopt},
        NormalCase{"192.168.0.1.", std::nullopt},
        NormalCase{"010.001.000.255", std::nullopt},
        NormalCase{"1.2.3.256", "1.2.3.256"},
        NormalCase{"1.2.3.4.5", "1.2.3.4.5"},
        NormalCase{"1.2.3.99999999999999999999", "1.2.3.99999999999999999999"},
        NormalCase{"under_score.com", std::nullopt},
        NormalCase{"-lead.com", std::nullopt},
        NormalCase{"trail-.com", std::nullopt},
        NormalCase{"sp ace.com", std::nullopt},
        NormalCase{label63 + ".com", label63 + ".com"},
        NormalCase{label64 + ".com", std::nullopt},
        NormalCase{"b\xc3\xbc" "cher.de", std::nullopt},
        NormalCase{name253, name253},
        NormalCase{name253 + ".", std::nullopt},
        NormalCase{name253.substr(1) + ".", name253.substr(1)}));

// A final dot makes this check fail, yet the table above refuses "192.168.0.1." as a name, so
// normalized has to look for an address with the dot left out.
TEST(HostnameNormalizerTest, DottedQuadNeedsFourDecimalPiecesBelow256) {
    EXPECT_TRUE(HostnameNormalizer::isIPv4DottedQuad("0.0.0.0"));
    EXPECT_TRUE(HostnameNormalizer::isIPv4DottedQuad("001.02.3.255"));
    EXPECT_FALSE(HostnameNormalizer::isIPv4DottedQuad("1.2.3"));
    EXPECT_FALSE(HostnameNormalizer::isIPv4DottedQuad("1.2.3.4."));
    EXPECT_FALSE(HostnameNormalizer::isIPv4DottedQuad("1.2.3.a"));
    EXPECT_FALSE(HostnameNormalizer::isIPv4DottedQuad("1.2.3.256"));
    EXPECT_FALSE(HostnameNormalizer::isIPv4DottedQuad("1.2.3.+4"));
}

// The arrays have no terminator, so the length must come from the array type, and the zero byte in
// nul is content rather than an end.
TEST(HostnameNormalizerTest, NormalizeBytesRejectsHighBytesAndAcceptsRawWireNames) {
    const std::uint8_t high[] = {'a', 0x80, '.', 'c', 'o'};
    EXPECT_EQ(HostnameNormalizer::normalizeBytes(high), std::nullopt);
    const std::uint8_t nul[] = {'a', 0x00, 'b'};
    EXPECT_EQ(HostnameNormalizer::normalizeBytes(nul), std::nullopt);
    const std::uint8_t fine[] = {'W', 'W', 'W', '.', 'X', '.'};
    EXPECT_EQ(HostnameNormalizer::normalizeBytes(fine), "www.x");
}

class DNSHostnameTest : public ::testing::TestWithParam<NormalCase> {};

TEST_P(DNSHostnameTest, GivesNormalFormOrNothing) {
    EXPECT_EQ(normalizedDNSHostname(GetParam().input), GetParam().expected) << GetParam().input;
}

// Length is measured here without the final dot, so name253 plus a dot passes. Adding b instead
// gives 254 bytes with a last label of 62, so the total alone breaks the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DNSHostnameTest,
    ::testing::Values(
        NormalCase{"  WWW.Example.Com. \n", "www.example.com"},
        NormalCase{"_dmarc.example.com", "_dmarc.example.com"},
        NormalCase{"192.168.0.1", "192.168.0.1"},
        NormalCase{"\xc2\xa0Host\xe2\x80\xa8", "host"},
        NormalCase{"B\xc3\x9c" "CHER.de", "b\xc3\xbc" "cher.de"},
        NormalCase{"a..b", std::nullopt},
        NormalCase{".", std::nullopt},
        NormalCase{"", std::nullopt},
        NormalCase{"   ", std::nullopt},
        NormalCase{"a.b..", std::nullopt},
        NormalCase{label64 + ".com", std::nullopt},
        NormalCase{label63 + ".com", label63 + ".com"},
        NormalCase{name253 + ".", name253},
        NormalCase{name253 + "b", std::nullopt},
        NormalCase{"bad\xff", std::nullopt},
        // Mends: names the configuration import refuses were flows' names, so rules made of
        // them were exported and then refused by their own import.
        NormalCase{"a b.example", std::nullopt},
        NormalCase{"tab\tinside.example", std::nullopt},
        NormalCase{std::string("nul\0.example", 12), std::nullopt},
        NormalCase{"ctl\x01.example", std::nullopt},
        NormalCase{"del\x7f.example", std::nullopt},
        NormalCase{"*", std::nullopt},
        NormalCase{"*.?", std::nullopt},
        NormalCase{"*.Example.com", "*.example.com"},
        NormalCase{"q\"uote/slash.example", "q\"uote/slash.example"}));

class IPAddressTest : public ::testing::TestWithParam<NormalCase> {};

TEST_P(IPAddressTest, GivesCanonicalTextOrNothing) {
    EXPECT_EQ(normalizedIPAddress(GetParam().input), GetParam().expected) << GetParam().input;
}

// Of two equally long zero runs the first is shortened, as 2001:db8:0:0:1:0:0:1 shows. The
// explicit 13 keeps the zero byte and junk in the string; without it the input would be a valid
// 10.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPAddressTest,
    ::testing::Values(
        NormalCase{"10.0.0.1", "10.0.0.1"},
        NormalCase{" 10.0.0.1\n", "10.0.0.1"},
        NormalCase{"[FE80:0:0::1%en0]", "fe80::1"},
        NormalCase{"fe80::1%eth0", "fe80::1"},
        NormalCase{"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        NormalCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        NormalCase{"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},
        NormalCase{"[10.0.0.1]", "10.0.0.1"},
        NormalCase{"example.com", std::nullopt},
        NormalCase{"1.2.3", std::nullopt},
        NormalCase{"1.2.3.256", std::nullopt},
        NormalCase{"", std::nullopt},
        NormalCase{"[]", std::nullopt},
        NormalCase{std::string("10.0.0.1\0junk", 13), std::nullopt},
        NormalCase{"%", std::nullopt}));

}  // namespace
}  // namespace cg
