#pragma once
// Byte builders for IPv4/IPv6 packets with TCP or UDP, for the netfilter tests and benchmarks.

#include <cstdint>
#include <string>
#include <vector>

namespace brenvik::extension::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes tcpSegment(std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint8_t flags, std::uint32_t sequence,
                 const Bytes& payload = {}, std::uint32_t acknowledgement = 0);
Bytes udpDatagram(std::uint16_t sourcePort, std::uint16_t destinationPort, const Bytes& payload);

// protocol 6 or 17 (or anything else); `transport` is the transport header and payload.
Bytes ipv4Packet(const std::string& source, const std::string& destination, std::uint8_t protocol, const Bytes& transport);
// `extensionHeaders` are (next-header value of the header, its bytes), placed in order.
Bytes ipv6Packet(const std::string& source, const std::string& destination, std::uint8_t protocol, const Bytes& transport,
                 const std::vector<std::pair<std::uint8_t, Bytes>>& extensionHeaders = {});

}  // namespace brenvik::extension::testing
