/*
 * Checks how a connection's raw data becomes a destination, a port and a source process.
 * Table-driven cases feed a SocketFlow with endpoints, hostnames and tokens to the resolution
 * functions and compare the results. Destination cases read a DNS cache filled in the fixture's
 * SetUp, while process cases use a fake resolver that maps pids to processes and logs what it was
 * asked. Small text helpers for ports, address literals and bundle identifiers are checked
 * directly.
 */
#include <gtest/gtest.h>

#include <map>

#include "intake/flow_endpoint_resolution.h"
#include "intake_fakes.h"
#include "platform/log.h"

namespace cg {
namespace {

using intake_testing::TestDNSCache;
using intake_testing::tcpFlowTo;
using intake_testing::tokenBytes;
using Source = Flow::HostnameSource;

// ---- destination ----

struct DestinationCase {
    const char* name;
    std::optional<NetworkEndpoint> endpoint;
    std::optional<std::string> remoteHostname;
    // A server name given from outside the flow; when it normalises to a hostname it beats the
    // names the flow or the cache offers.
    std::optional<std::string> overrideSNI;
    // Written in the order address, hostname, source of the hostname, number of candidate names.
    // The count is 1 when a name was settled, 0 when none is known and 2 for the address that two
    // names share.
    LookupDNSResult expected;
};

class ResolveDestinationTest : public ::testing::TestWithParam<DestinationCase> {
protected:
    void SetUp() override {
        dns.addDNS("api.example.com", {"203.0.113.7"});
        dns.addDNS("printer.lan", {"fe80::1"});
        // Two names on one address make its reverse lookup ambiguous: the AmbiguousAddress case
        // expects no hostname and a count of 2 instead of a pick between them.
        dns.addDNS("a.example", {"198.51.100.9"});
        dns.addDNS("b.example", {"198.51.100.9"});
        // An address known from a server name and not from a DNS answer, so that the case can tell
        // the two sources apart.
        dns.addSNI("192.0.2.44", "seen.example");
    }
    TestDNSCache dns;
};

TEST_P(ResolveDestinationTest, Resolves) {
    const auto& param = GetParam();
    SocketFlow flow;
    flow.remoteFlowEndpoint = param.endpoint;
    flow.remoteHostname = param.remoteHostname;
    auto result = resolveDestination(flow, param.overrideSNI, *dns.cache);
    // Stops here when there is no result, since the lines below dereference it.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ip, param.expected.ip);
    EXPECT_EQ(result->hostname, param.expected.hostname);
    EXPECT_EQ(result->hostnameSource, param.expected.hostnameSource);
    EXPECT_EQ(result->candidateCount, param.expected.candidateCount);
}

NetworkEndpoint hp(const std::string& host, std::uint16_t port = 443) { return NetworkEndpoint::hostPort(host, port); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveDestinationTest,
    ::testing::Values(
        DestinationCase{"AddressEndpointNamedByTheFlow", hp("93.184.216.34"), "Example.COM.", std::nullopt,
                        {"93.184.216.34", "example.com", Source::endpoint, 1}},
        DestinationCase{"OverrideWins", hp("93.184.216.34"), "Example.COM.", "WWW.Example.org",
                        {"93.184.216.34", "www.example.org", Source::sni, 1}},
        DestinationCase{"OverrideThatDoesNotNormaliseIsIgnored", hp("93.184.216.34"), "example.com", "10.0.0.1",
                        {"93.184.216.34", "example.com", Source::endpoint, 1}},
        DestinationCase{"ZonedIPv6IsReverseLookedUp", hp("fe80::1%en0"), std::nullopt, std::nullopt,
                        {"fe80::1", "printer.lan", Source::dns, 1}},
        DestinationCase{"NameEndpointTakesTheCachedAddress", hp("API.example.com"), std::nullopt, std::nullopt,
                        {"203.0.113.7", "api.example.com", Source::endpoint, 1}},
        DestinationCase{"NameEndpointWithoutCacheEntryKeepsItsText", hp("Unknown.example"), std::nullopt,
                        std::nullopt, {"Unknown.example", "unknown.example", Source::endpoint, 1}},
        DestinationCase{"AmbiguousAddress", hp("198.51.100.9"), std::nullopt, std::nullopt,
                        {"198.51.100.9", std::nullopt, std::nullopt, 2}},
        DestinationCase{"UnknownAddress", hp("198.51.100.200"), std::nullopt, std::nullopt,
                        {"198.51.100.200", std::nullopt, std::nullopt, 0}},
        DestinationCase{"ServerNameSeenEarlier", hp("192.0.2.44"), std::nullopt, std::nullopt,
                        {"192.0.2.44", "seen.example", Source::sni, 1}},
        DestinationCase{"RemoteHostnameAloneNamesTheFlow", std::nullopt, "Site.example", std::nullopt,
                        {"Site.example", "site.example", Source::endpoint, 1}},
        DestinationCase{"RemoteHostnameAddressAlone", std::nullopt, "192.0.2.1", std::nullopt,
                        {"192.0.2.1", std::nullopt, std::nullopt, 0}},
        DestinationCase{"OnlyAnOverrideUsesTheCacheForTheAddress", std::nullopt, std::nullopt, "api.example.com",
                        {"203.0.113.7", "api.example.com", Source::sni, 1}},
        DestinationCase{"OnlyAnOverrideWithoutCacheIsUnknown", std::nullopt, std::nullopt, "new.example",
                        {"<unknown>", "new.example", Source::sni, 1}},
        DestinationCase{"TextThatIsNeitherKeepsItsRawTextAsIP", hp("bad_host!"), std::nullopt, std::nullopt,
                        {"bad_host!", std::nullopt, std::nullopt, 0}}),
    [](const ::testing::TestParamInfo<DestinationCase>& info) { return info.param.name; });

TEST(ResolveDestination, NoInputLogsOnceAndGivesNothing) {
    TestDNSCache dns;
    platform::ScopedLogCapture capture;
    SocketFlow flow;
    flow.remoteFlowEndpoint = NetworkEndpoint{};  // a kind without host
    EXPECT_FALSE(resolveDestination(flow, std::nullopt, *dns.cache).has_value());
    // Other messages may be captured too, so the matching lines are counted instead of comparing
    // the whole log.
    int lines = 0;
    for (const auto& message : capture.messages()) {
        if (message.find("Critical: Can't resolve a destination from socketFlow = SocketFlow(") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1);
}

// ---- endpoint texts and port ----

struct EndpointCase {
    const char* name;
    NetworkEndpoint endpoint;
    // The outer optional is empty when the endpoint yields nothing at all; an empty second half
    // means a host without an explicit port.
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> texts;
    std::optional<std::int64_t> remotePort;
};

class EndpointTextsTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTextsTest, HostPortAndContext) {
    const auto& param = GetParam();
    EXPECT_EQ(param.endpoint.findPossibleHostnameOrIPAndPort(), param.texts);
    SocketFlow flow;
    flow.remoteFlowEndpoint = param.endpoint;
    // The same endpoint must also give the policy its port as a number, so text and number are
    // checked from one case.
    EXPECT_EQ(policyContext(flow).remotePort, param.remotePort);
}

using Texts = std::pair<std::optional<std::string>, std::optional<std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointTextsTest,
    ::testing::Values(EndpointCase{"HostPort", hp("example.com", 443), Texts{"example.com", "443"}, 443},
                      EndpointCase{"PortZero", hp("10.0.0.1", 0), Texts{"10.0.0.1", "0"}, 0},
                      EndpointCase{"IPv6WithZone", hp("fe80::1%eth0", 53), Texts{"fe80::1%eth0", "53"}, 53},
                      EndpointCase{"URLWithPort", NetworkEndpoint::forURL("https://example.com:8443/a"),
                                   Texts{"example.com", "8443"}, 8443},
                      EndpointCase{"URLWithoutPort", NetworkEndpoint::forURL("https://example.com/a"),
                                   Texts{"example.com", std::nullopt}, std::nullopt},
                      EndpointCase{"URLIPv6", NetworkEndpoint::forURL("http://[2001:db8::1]:80/"), Texts{"2001:db8::1", "80"}, 80},
                      EndpointCase{"URLWithoutHost", NetworkEndpoint::forURL("file:///tmp/socket"), std::nullopt, std::nullopt},
                      EndpointCase{"Other", NetworkEndpoint{}, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return info.param.name; });

TEST(PolicyContext, NoEndpointHasNoPort) { EXPECT_EQ(policyContext(SocketFlow{}).remotePort, std::nullopt); }

// A sign needs digits after it, and blanks or a hex prefix make the whole text invalid. One step
// beyond either end of the 64-bit range gives nothing instead of wrapping or clamping:
// 9223372036854775807 parses, 9223372036854775808 does not.
TEST(ParseDecimalInteger, SignDigitsAndRange) {
    const std::map<std::string, std::optional<std::int64_t>> cases{
        {"0", 0},        {"+53", 53}, {"-1", -1},        {"", std::nullopt},
        {"+", std::nullopt}, {"4 3", std::nullopt}, {"0x10", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseDecimalInteger(text), expected) << text;
}

// The zone after '%' does not count against an address, and a leading '%' does not hide the one
// behind it, whereas a lone '%' holds none. Brackets belong to URLs, so "[::1]" is refused.
TEST(IsIPAddressLiteral, SplitsAtTheZone) {
    const std::map<std::string, bool> cases{{"10.0.0.1", true},     {"fe80::1%en0", true}, {"%fe80::1", true},
                                            {"::1", true},          {"example.com", false}, {"", false},
                                            {"%", false},           {"1.2.3", false},       {"[::1]", false}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(isIPAddressLiteral(text), expected) << text;
}

TEST(SocketFlowDataExtractor, ExtractsBundleID) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
        {"ABCDE12345.com.example.app", "com.example.app"},
        {".com.example.app", "com.example.app"},
        {"plainname", "plainname"},
        {std::nullopt, std::nullopt}};
    for (const auto& [input, expected] : cases) EXPECT_EQ(SocketFlowDataExtractor::extractBundleID(input), expected);
}

// ---- source process and pid ----

class FakeResolver final : public ProcessResolver {
public:
    std::shared_ptr<Process> findProcess(const platform::AuditToken& token, std::span<const std::uint8_t> data) override {
        // Keeps the length of the data beside the pid, because the resolver receives the whole
        // token data and not just the parsed token.
        calls.push_back({token.pid, data.size()});
        auto found = byPid.find(token.pid);
        return found == byPid.end() ? nullptr : found->second;
    }
    std::map<pid_t, std::shared_ptr<Process>> byPid;
    std::vector<std::pair<pid_t, std::size_t>> calls;
};

std::shared_ptr<Process> processAt(const std::string& path) { return std::make_shared<Process>(0, "p", path, 501, 0, 0, 0); }

TEST(ResolveSourceProcess, AppTokenThenProcessToken) {
    FakeResolver resolver;
    resolver.byPid[100] = processAt("/usr/bin/app");
    resolver.byPid[200] = processAt("/usr/bin/helper");
    // A path of nothing but white space does not identify a program, so this process must be
    // passed over as if it had not been found.
    resolver.byPid[300] = processAt(" \n");

    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> appToken;
        std::optional<std::vector<std::uint8_t>> processToken;
        std::optional<std::string> expectedPath;
        // The pid comes from the app token alone and does not depend on a process being found: pid
        // 400 is unknown to the resolver and is still reported, while a process token on its own
        // gives no pid.
        std::optional<std::int64_t> expectedPID;
    };
    // One byte over and one byte under the 32 of a token: the longer data is read by its first 32
    // bytes, the shorter counts as no token.
    auto longer = tokenBytes(100, 7);
    longer.push_back(0xAA);
    auto shorter = tokenBytes(100, 7);
    shorter.pop_back();
    const std::vector<Case> cases{
        {"AppToken", tokenBytes(100, 7), tokenBytes(200, 7), "/usr/bin/app", 100},
        {"LongerAppTokenUsesFirst32Bytes", longer, std::nullopt, "/usr/bin/app", 100},
        {"BlankPathFallsBackToProcessToken", tokenBytes(300, 7), tokenBytes(200, 7), "/usr/bin/helper", 300},
        {"ShortAppTokenIsAbsent", shorter, tokenBytes(200, 7), "/usr/bin/helper", std::nullopt},
        {"UnknownAppTokenFallsBack", tokenBytes(400, 7), tokenBytes(200, 7), "/usr/bin/helper", 400},
        {"ProcessTokenAloneGivesNoPID", std::nullopt, tokenBytes(100, 7), "/usr/bin/app", std::nullopt},
        {"NothingResolves", tokenBytes(400, 7), tokenBytes(300, 7), std::nullopt, 400},
        {"NoTokens", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SocketFlow flow;
        flow.sourceAppAuditToken = c.appToken;
        flow.sourceProcessAuditToken = c.processToken;
        auto process = resolveSourceProcess(flow, resolver);
        EXPECT_EQ(process ? std::optional<std::string>(process->executablePath()) : std::nullopt, c.expectedPath) << c.name;
        EXPECT_EQ(sourcePID(flow), c.expectedPID) << c.name;
    }
    // The whole token data is the cache key, however long.
    resolver.calls.clear();
    SocketFlow flow;
    flow.sourceAppAuditToken = longer;
    resolveSourceProcess(flow, resolver);
    ASSERT_EQ(resolver.calls.size(), 1u);
    // 32 token bytes and the extra one: the data must reach the resolver uncut, although the token
    // itself was parsed from its first 32 bytes.
    EXPECT_EQ(resolver.calls[0].second, 33u);
}

}  // namespace
}  // namespace cg
