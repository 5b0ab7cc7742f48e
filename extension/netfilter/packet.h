#pragma once
// Reads the IP and transport headers of one queued packet. Every length is checked against the
// bytes actually present; hostile input gives nothing, never a read past the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/ip_address.h"

namespace brenvik::extension {

namespace tcpflag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcpflag

struct ParsedPacket {
    FiveTuple tuple;  // in the packet's own direction
    // True when the transport header was read (TCP or UDP, and not a later fragment).
    bool hasTransportHeader = false;
    std::uint8_t tcpFlags = 0;
    std::uint32_t tcpSequence = 0;
    std::uint32_t tcpAcknowledgement = 0;
    // The transport payload: a view into the bytes handed to parsePacket.
    std::span<const std::uint8_t> payload;

    bool isTCP() const { return tuple.protocol == 6; }
    bool isUDP() const { return tuple.protocol == 17; }
    bool isSynOnly() const { return isTCP() && (tcpFlags & (tcpflag::syn | tcpflag::ack)) == tcpflag::syn; }
};

// IPv4 or IPv6 (extension headers skipped) with a TCP or UDP header. Other transports give a
// packet with only addresses and protocol. Nothing when the IP header itself is broken.
std::optional<ParsedPacket> parsePacket(std::span<const std::uint8_t> bytes);

// A TCP reset from the tuple's source to its destination, from the IP header on, checksummed:
// with the given sequence number, and with the ACK flag when an acknowledgement is given.
std::vector<std::uint8_t> buildTCPReset(const FiveTuple& tuple, std::uint32_t sequence,
                                        std::optional<std::uint32_t> acknowledgement);

}  // namespace brenvik::extension
