#pragma once
// Builds DNS messages byte by byte for tests.

#include <cstdint>
#include <string>
#include <vector>

namespace cg::testing {

using Bytes = std::vector<std::uint8_t>;

// Uncompressed wire form of a dotted name ("" or "." gives the root).
Bytes encodeName(const std::string& name);

struct DNSRecordSpec {
    Bytes owner;  // wire form, may hold pointers
    std::uint16_t type = 1;
    std::uint16_t recordClass = 1;
    std::uint32_t ttl = 60;
    Bytes data;
};

DNSRecordSpec aRecord(const std::string& owner, const std::string& ipv4, std::uint32_t ttl = 60);
DNSRecordSpec aaaaRecord(const std::string& owner, const std::string& ipv6, std::uint32_t ttl = 60);
DNSRecordSpec cnameRecord(const std::string& owner, const std::string& target, std::uint32_t ttl = 60);

struct DNSMessageSpec {
    std::uint16_t id = 0x1234;
    bool response = true;
    bool truncated = false;
    std::uint8_t rcode = 0;
    Bytes question = encodeName("www.example.com");
    std::uint16_t questionType = 1;
    std::uint16_t questionClass = 1;
    std::vector<DNSRecordSpec> answers, authorities, additionals;
    // Counts written in the header; default to the list sizes.
    int questionCount = 1;
    int answerCountOverride = -1;
};

Bytes dnsMessage(const DNSMessageSpec& spec);

}  // namespace cg::testing
