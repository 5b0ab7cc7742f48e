#pragma once
// Fakes around the flow intake: a DNS cache with a fixed clock and no store, socket flows and
// audit tokens built by hand.

#include <memory>
#include <string>
#include <vector>

#include "hostname/dnscache/dns_caching_service.h"
#include "intake/socket_flow.h"
#include "platform/dispatch.h"
#include "platform/procfs.h"

namespace cg::intake_testing {

class NullDNSObservationSink final : public DNSObservationSink {
public:
    void storeDNSObservations(const std::vector<DNSStoredObservation>&) override {}
    std::vector<DNSStoredObservation> fetchUnexpiredDNSObservations(double) override { return {}; }
    void purgeExpiredDNSObservations(double) override {}
};

// A DNS cache at a fixed time whose database writes go nowhere.
struct TestDNSCache {
    double now = 1'700'000'000;
    std::shared_ptr<platform::ManualQueue> queue = std::make_shared<platform::ManualQueue>("dns");
    std::shared_ptr<DNSCachingService> cache;

    TestDNSCache();
    // A DNS answer: hostname resolves to each address.
    void addDNS(const std::string& hostname, const std::vector<std::string>& addresses, std::uint32_t ttl = 300);
    // A server name seen on a connection to ip.
    void addSNI(const std::string& ip, const std::string& hostname) { cache->cache(ip, hostname); }
};

std::vector<std::uint8_t> tokenBytes(const platform::AuditToken& token);
std::vector<std::uint8_t> tokenBytes(pid_t pid, std::uint64_t startTime, uid_t euid = 501);

SocketFlow tcpFlowTo(const std::string& host, std::uint16_t port);

}  // namespace cg::intake_testing
