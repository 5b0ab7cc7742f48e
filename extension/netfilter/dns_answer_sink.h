#pragma once
// Where the DNS answers seen on the wire go: the DNS cache in the filter host, a fake in tests.

#include <cstdint>
#include <span>

namespace cg {
class DNSCachingService;
}

namespace brenvik::extension {

class DNSAnswerSink {
public:
    virtual ~DNSAnswerSink() = default;
    // One whole DNS message (a UDP payload, or one message reassembled from a TCP stream).
    virtual void dnsMessage(std::span<const std::uint8_t> message) = 0;
};

// Parses each message and records its resolutions in a DNS cache.
class DNSCacheAnswerSink final : public DNSAnswerSink {
public:
    explicit DNSCacheAnswerSink(cg::DNSCachingService& cache) : cache_(cache) {}
    void dnsMessage(std::span<const std::uint8_t> message) override;

private:
    cg::DNSCachingService& cache_;
};

}  // namespace brenvik::extension
