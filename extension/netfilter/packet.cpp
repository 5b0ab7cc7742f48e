/*
 * Turns raw IP bytes into a ParsedPacket and, the other way, builds a bare TCP reset from a tuple.
 * parsePacket chooses a parser by the version nibble; that parser cuts the bytes to the length the
 * IP header states, fills in the addresses and protocol, and hands over to parseTransport, which
 * goes by the protocol already stored. A broken IP header yields nothing, while a broken transport
 * header still yields addresses and protocol. No state is kept between calls, but the payload is
 * valid only while the caller's bytes live.
 */
#include "netfilter/packet.h"

#include <cstring>

namespace brenvik::extension {

namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
// A chain longer than this is not something a real stack sends.
constexpr int kMaximumExtensionHeaders = 16;

// Built byte by byte, so the pointer needs no alignment; the caller must have checked that two
// bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// The ones' complement sum of 16-bit words, not yet folded.
std::uint32_t sum16(const std::uint8_t* p, std::size_t length, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += be16(p + i);
    // An odd last byte counts as the high half of a word padded with zero. A sum carried on
    // through `sum` therefore needs even lengths in all parts but the last.
    if (length % 2) sum += static_cast<std::uint32_t>(p[length - 1]) << 8;
    return sum;
}
// Carries are added back until none is left: 0x2fffe gives 0x10000, then 0x0001, and the
// complement is 0xfffe.
std::uint16_t folded(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Reads the transport header at `offset` within `ip` (the packet cut to its IP length).
bool parseTransport(std::span<const std::uint8_t> ip, std::size_t offset, ParsedPacket& out) {
    if (offset > ip.size()) return false;
    const auto rest = ip.subspan(offset);
    if (out.tuple.protocol == kTCP) {
        if (rest.size() < 20) return false;
        // The high nibble counts 4-byte words: 0x50 gives 5, so 20 bytes; options can take it to
        // 60.
        const std::size_t headerLength = static_cast<std::size_t>(rest[12] >> 4) * 4;
        if (headerLength < 20 || headerLength > rest.size()) return false;
        out.tuple.sourcePort = be16(rest.data());
        out.tuple.destinationPort = be16(rest.data() + 2);
        out.tcpSequence = be32(rest.data() + 4);
        out.tcpAcknowledgement = be32(rest.data() + 8);
        out.tcpFlags = rest[13];
        out.payload = rest.subspan(headerLength);
        out.hasTransportHeader = true;
        return true;
    }
    if (out.tuple.protocol == kUDP) {
        if (rest.size() < 8) return false;
        const std::size_t length = be16(rest.data() + 4);
        // A length of 0 is a jumbogram's; otherwise it must cover the header.
        if (length != 0 && length < 8) return false;
        // Bytes beyond the UDP length are left out, and a length beyond the data is cut to it.
        // With 20 bytes present and a length of 12, the payload is 4 bytes. `end` is at least 8
        // here, so `end - 8` cannot wrap.
        const std::size_t end = length == 0 ? rest.size() : std::min(length, rest.size());
        out.tuple.sourcePort = be16(rest.data());
        out.tuple.destinationPort = be16(rest.data() + 2);
        out.payload = rest.subspan(8, end - 8);
        out.hasTransportHeader = true;
        return true;
    }
    // Another protocol is no failure: hasTransportHeader simply stays false.
    return true;
}

std::optional<ParsedPacket> parseIPv4(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 20) return std::nullopt;
    const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
    const std::size_t totalLength = be16(bytes.data() + 2);
    if (headerLength < 20 || headerLength > bytes.size()) return std::nullopt;
    // Offloaded packets may carry a total length of 0; then the whole buffer counts.
    std::size_t end = totalLength == 0 ? bytes.size() : totalLength;
    // Checked before the cut below, so the transport offset never lies past the end: a total
    // length of 10 with a 20-byte header is refused.
    if (end < headerLength) return std::nullopt;
    end = std::min(end, bytes.size());
    ParsedPacket out;
    out.tuple.protocol = bytes[9];
    out.tuple.source = IPAddress::v4(bytes.data() + 12);
    out.tuple.destination = IPAddress::v4(bytes.data() + 16);
    // The mask drops the three flag bits. A first fragment (0x2000, more to follow) has offset 0
    // and is still read for its ports.
    const std::uint16_t fragmentOffset = be16(bytes.data() + 6) & 0x1fff;
    if (fragmentOffset != 0) return out;  // a later fragment has no transport header
    if (!parseTransport(bytes.first(end), headerLength, out)) out.hasTransportHeader = false;
    return out;
}

std::optional<ParsedPacket> parseIPv6(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 40) return std::nullopt;
    const std::size_t payloadLength = be16(bytes.data() + 4);
    // The IPv6 length leaves out the fixed 40-byte header, hence the addition.
    const std::size_t end = payloadLength == 0 ? bytes.size() : std::min(bytes.size(), 40 + payloadLength);
    const auto ip = bytes.first(end);
    ParsedPacket out;
    out.tuple.source = IPAddress::v6(bytes.data() + 8);
    out.tuple.destination = IPAddress::v6(bytes.data() + 24);
    std::uint8_t next = bytes[6];
    std::size_t offset = 40;
    // One pass more than the limit: 16 extension headers are skipped and the 17th pass reads the
    // transport.
    for (int i = 0; i <= kMaximumExtensionHeaders; ++i) {
        switch (next) {
            case 0:    // hop-by-hop options
            case 43:   // routing
            case 60:   // destination options
            case 135:  // mobility
            {
                if (offset + 2 > ip.size()) return std::nullopt;
                // Counted in 8-byte units without the first: 0 means 8 bytes, 1 means 16. The new
                // offset may pass the end; the next pass checks it before reading.
                const std::size_t length = (static_cast<std::size_t>(ip[offset + 1]) + 1) * 8;
                next = ip[offset];
                offset += length;
                continue;
            }
            case 44: {  // fragment
                if (offset + 8 > ip.size()) return std::nullopt;
                // The offset is the upper 13 bits; the shift drops the more-fragments flag.
                const std::uint16_t fragmentOffset = be16(ip.data() + offset + 2) >> 3;
                next = ip[offset];
                offset += 8;
                if (fragmentOffset != 0) {
                    // The protocol here is whatever the fragment header names, which may itself be
                    // an extension header's number.
                    out.tuple.protocol = next;
                    return out;
                }
                continue;
            }
            case 51: {  // authentication header
                if (offset + 2 > ip.size()) return std::nullopt;
                // Unlike the others, this header counts 4-byte units less two: 4 means 24 bytes.
                const std::size_t length = (static_cast<std::size_t>(ip[offset + 1]) + 2) * 4;
                next = ip[offset];
                offset += length;
                continue;
            }
            default:
                out.tuple.protocol = next;
                if (offset > ip.size()) return std::nullopt;
                if (!parseTransport(ip, offset, out)) out.hasTransportHeader = false;
                return out;
        }
    }
    return std::nullopt;  // too many extension headers
}

}  // namespace

std::optional<ParsedPacket> parsePacket(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    switch (bytes[0] >> 4) {
        case 4: return parseIPv4(bytes);
        case 6: return parseIPv6(bytes);
        default: return std::nullopt;
    }
}

// The source's family decides the layout for both addresses, so the destination must be of the
// same family.
std::vector<std::uint8_t> buildTCPReset(const FiveTuple& tuple, std::uint32_t sequence,
                                        std::optional<std::uint32_t> acknowledgement) {
    constexpr std::size_t kTCPHeader = 20;
    const bool v4 = tuple.source.family == IPFamily::v4;
    const std::size_t ipHeader = v4 ? 20 : 40;
    const std::size_t addressLength = tuple.source.length();
    // Zero-filled, so fields not written below stay 0, and both checksum fields count as 0 while
    // they are summed.
    std::vector<std::uint8_t> packet(ipHeader + kTCPHeader, 0);
    std::uint8_t* ip = packet.data();
    if (v4) {
        ip[0] = 0x45;
        put16(ip + 2, static_cast<std::uint16_t>(packet.size()));
        ip[8] = 64;
        ip[9] = kTCP;
        std::memcpy(ip + 12, tuple.source.bytes.data(), 4);
        std::memcpy(ip + 16, tuple.destination.bytes.data(), 4);
        // Comes after the other IPv4 header fields, since the sum covers them all.
        put16(ip + 10, folded(sum16(ip, 20)));
    } else {
        ip[0] = 0x60;
        put16(ip + 4, kTCPHeader);
        ip[6] = kTCP;
        ip[7] = 64;
        std::memcpy(ip + 8, tuple.source.bytes.data(), 16);
        std::memcpy(ip + 24, tuple.destination.bytes.data(), 16);
    }
    std::uint8_t* tcp = ip + ipHeader;
    put16(tcp, tuple.sourcePort);
    put16(tcp + 2, tuple.destinationPort);
    put32(tcp + 4, sequence);
    put32(tcp + 8, acknowledgement.value_or(0));
    tcp[12] = 5 << 4;
    // The flag follows the presence of an acknowledgement, not its value: a given 0 still sets
    // ACK.
    tcp[13] = static_cast<std::uint8_t>(tcpflag::rst | (acknowledgement ? tcpflag::ack : 0));
    // The pseudo-header: both addresses, the protocol and the TCP length.
    std::uint32_t sum = sum16(tuple.source.bytes.data(), addressLength);
    sum = sum16(tuple.destination.bytes.data(), addressLength, sum);
    sum += kTCP + kTCPHeader;
    put16(tcp + 16, folded(sum16(tcp, kTCPHeader, sum)));
    return packet;
}

}  // namespace brenvik::extension
