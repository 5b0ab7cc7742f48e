/*
 * Turns DNS messages into cache records, called by the flow engine outside its shard locks.
 */
#include "netfilter/dns_answer_sink.h"

#include "hostname/dnscache/dns_caching_service.h"

namespace brenvik::extension {

void DNSCacheAnswerSink::dnsMessage(std::span<const std::uint8_t> message) {
    // A message that yields no parse result leaves the cache untouched.
    if (auto result = cg::DNSCachingService::parseDNSPacket(message)) cache_.recordDNSResult(*result);
}

}  // namespace brenvik::extension
