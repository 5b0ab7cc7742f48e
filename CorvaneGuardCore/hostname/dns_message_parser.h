#pragma once
// Turns one DNS message (RFC 1035, AAAA of RFC 3596) into its question name, transaction id and,
// for a usable response, the addresses the question name finally resolves to with their TTLs.
// Strict: a structural fault in any record read makes the whole message unusable.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cg {

struct DNSResolutionObservation {
    std::string hostname;
    std::string ipAddress;
    std::uint32_t timeToLive = 0;

    bool operator==(const DNSResolutionObservation&) const = default;
};

struct DNSParseResult {
    // The normalised question name.
    std::string queryName;
    // The ipAddress of each resolution, in the same order. Code outside the parser may build a
    // result with answers and no resolutions; the DNS cache accepts that form.
    std::vector<std::string> answers;
    bool isResponse = false;
    std::uint16_t transactionID = 0;
    std::vector<DNSResolutionObservation> resolutions;

    bool operator==(const DNSParseResult&) const = default;
};

class DNSMessageParser {
public:
    struct RecordData {
        enum class Kind { address, cname, unsupported };
        Kind kind = Kind::unsupported;
        // The address text (inet_ntop form) or the normalised CNAME target.
        std::string text;
    };

    struct ResourceRecord {
        std::string ownerName;  // normalised; "." for the root
        std::uint16_t type = 0;
        std::uint16_t recordClass = 0;  // bit 15 (the mDNS cache-flush bit) cleared
        std::uint32_t timeToLive = 0;
        RecordData data;
    };

    // Views the message; the bytes must outlive the parser.
    explicit DNSMessageParser(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Nothing when the message is malformed.
    std::optional<DNSParseResult> parse() const;

    std::optional<std::string> readName(std::int64_t& cursor, bool allowRoot) const;
    std::optional<ResourceRecord> readResourceRecord(std::int64_t& cursor) const;
    std::optional<std::uint16_t> readUInt16(std::int64_t at) const;
    std::optional<std::uint32_t> readUInt32(std::int64_t at) const;

    // The alias walk from the question name through CNAMEs of the answer section to addresses.
    static std::vector<DNSResolutionObservation> resolveAddresses(const std::string& queryName,
                                                                  const std::vector<ResourceRecord>& answers,
                                                                  const std::vector<ResourceRecord>& additionals);

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
};

// Parses one DNS payload (UDP datagram, or one message taken out of a TCP stream).
std::optional<DNSParseResult> parseDNSPacket(std::span<const std::uint8_t> payload);

}  // namespace cg
