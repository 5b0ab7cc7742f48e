#pragma once
// An IPv4 or IPv6 address as the kernel hands it over: raw network-order bytes.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik::extension {

enum class IPFamily : std::uint8_t { v4 = 4, v6 = 6 };

struct IPAddress {
    IPFamily family = IPFamily::v4;
    // IPv4 uses the first 4 bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    static IPAddress v4(const std::uint8_t* fourBytes);
    static IPAddress v6(const std::uint8_t* sixteenBytes);
    // Dotted quad or IPv6 text (no brackets, no zone); nothing for anything else.
    static std::optional<IPAddress> parse(std::string_view text);

    std::size_t length() const { return family == IPFamily::v4 ? 4 : 16; }
    bool isLoopback() const;
    // inet_ntop's form: dotted quad, or the canonical IPv6 text.
    std::string toString() const;

    // Two word compares: every hash-table probe of a connection compares two of these.
    bool operator==(const IPAddress& other) const noexcept {
        return family == other.family && word(0) == other.word(0) && word(8) == other.word(8);
    }
    // Eight of the bytes from offset (0 or 8), as they lie in memory.
    std::uint64_t word(std::size_t offset) const noexcept {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + offset, sizeof w);
        return w;
    }
};

// Protocol, both addresses and ports of one connection, in the direction of its first packet.
struct FiveTuple {
    std::uint8_t protocol = 0;
    IPAddress source;
    IPAddress destination;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;

    FiveTuple reversed() const { return {protocol, destination, source, destinationPort, sourcePort}; }
    std::string description() const;
    bool operator==(const FiveTuple&) const = default;
};

struct FiveTupleHash {
    std::size_t operator()(const FiveTuple& t) const noexcept;
};

// A tuple and its reverse as one key, so that a table finds a connection from a packet of
// either direction in one probe.
struct EitherDirectionHash {
    std::size_t operator()(const FiveTuple& t) const noexcept;
};
struct EitherDirectionEqual {
    bool operator()(const FiveTuple& a, const FiveTuple& b) const noexcept { return a == b || a == b.reversed(); }
};

}  // namespace brenvik::extension
