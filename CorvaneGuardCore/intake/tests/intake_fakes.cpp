/*
 * Builds the inputs that intake tests feed in: a DNS cache driven by a settable clock, audit
 * tokens as raw bytes, and outbound socket flows. Answers go through the same recordDNSResult path
 * as parsed packets, and the manual queue is drained at once, so its queued work is done when
 * addDNS returns.
 */
#include "intake_fakes.h"

namespace cg::intake_testing {

TestDNSCache::TestDNSCache() {
    // The clock lambda reads now through this on each call, so changing now moves the cache's
    // time. The object must therefore stay at its address.
    cache = std::make_shared<DNSCachingService>([this] { return now; }, DNSCacheLimits{}, std::make_shared<NullDNSObservationSink>(),
                                                queue);
}

void TestDNSCache::addDNS(const std::string& hostname, const std::vector<std::string>& addresses, std::uint32_t ttl) {
    DNSParseResult result;
    result.queryName = hostname;
    result.isResponse = true;
    for (const auto& ip : addresses) {
        result.resolutions.push_back({hostname, ip, ttl});
        result.answers.push_back(ip);
    }
    cache->recordDNSResult(result);
    queue->runAll();
}

std::vector<std::uint8_t> tokenBytes(const platform::AuditToken& token) {
    auto bytes = token.bytes();
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> tokenBytes(pid_t pid, std::uint64_t startTime, uid_t euid) {
    platform::AuditToken token;
    token.pid = pid;
    token.startTime = startTime;
    token.uid = euid;
    token.euid = euid;
    return tokenBytes(token);
}

SocketFlow tcpFlowTo(const std::string& host, std::uint16_t port) {
    SocketFlow flow;
    flow.remoteFlowEndpoint = NetworkEndpoint::hostPort(host, port);
    flow.socketProtocol = 6;
    flow.direction = Flow::Direction::outbound;
    flow.identifier = UUID::random();
    return flow;
}

}  // namespace cg::intake_testing
