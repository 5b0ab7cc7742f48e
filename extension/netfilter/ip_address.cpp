/*
 * Turns raw network-order bytes or text into addresses, prints them back, and hashes connection
 * tuples for lookup tables. Parsing goes through the same two factories as raw bytes, so an IPv4
 * address gets the same zero-padded 16 bytes by either route. Equality and both hashes read all 16
 * bytes and rely on that padding. One hash tells a tuple from its reverse, the other gives both
 * the same value. Nothing here keeps mutable state between calls.
 */
#include "netfilter/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace brenvik::extension {

IPAddress IPAddress::v4(const std::uint8_t* fourBytes) {
    IPAddress a;
    a.family = IPFamily::v4;
    // Only four bytes are written; the other twelve keep the zeros of their initializer. Stray
    // bytes there would make equal IPv4 addresses compare and hash as different.
    std::memcpy(a.bytes.data(), fourBytes, 4);
    return a;
}

IPAddress IPAddress::v6(const std::uint8_t* sixteenBytes) {
    IPAddress a;
    a.family = IPFamily::v6;
    std::memcpy(a.bytes.data(), sixteenBytes, 16);
    return a;
}

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string s(text);
    std::uint8_t buffer[16] = {};
    if (inet_pton(AF_INET, s.c_str(), buffer) == 1) return v4(buffer);
    if (inet_pton(AF_INET6, s.c_str(), buffer) == 1) return v6(buffer);
    return std::nullopt;
}

bool IPAddress::isLoopback() const {
    if (family == IPFamily::v4) return bytes[0] == 127;
    static const std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == one) return true;
    // IPv4-mapped loopback (::ffff:127.x.y.z).
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes.data(), mapped, 12) == 0 && bytes[12] == 127;
}

std::string IPAddress::toString() const {
    char text[INET6_ADDRSTRLEN] = {};
    const int af = family == IPFamily::v4 ? AF_INET : AF_INET6;
    if (inet_ntop(af, bytes.data(), text, sizeof text) == nullptr) return {};
    return text;
}

std::string FiveTuple::description() const {
    auto endpoint = [](const IPAddress& a, std::uint16_t port) {
        // Brackets keep the port apart from the colons of an IPv6 address, as in "tcp [::1]:50000
        // -> [::1]:443".
        return a.family == IPFamily::v6 ? "[" + a.toString() + "]:" + std::to_string(port)
                                        : a.toString() + ":" + std::to_string(port);
    };
    const char* name = protocol == 6 ? "tcp" : protocol == 17 ? "udp" : "ip";
    return std::string(name) + " " + endpoint(source, sourcePort) + " -> " + endpoint(destination, destinationPort);
}

namespace {

// The product's two halves folded: one wide multiplication mixes two words.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    // The cast widens before multiplying, otherwise the high half would be lost. For 2^63 and 4
    // the product is 2^65: low half 0, high half 2, result 2.
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

// The fields of head do not overlap: TCP over IPv4 from port 50000 to 443 gives
// 0x00060404C35001BB.
std::size_t FiveTupleHash::operator()(const FiveTuple& t) const noexcept {
    // A word at a time, all 16 bytes of each address as equality compares them: every packet and
    // every conntrack event hashes tuples several times. Each word meets a constant of its own,
    // so a tuple and its reverse hash apart.
    const std::uint64_t head = (std::uint64_t{t.protocol} << 48) |
                               (std::uint64_t{static_cast<std::uint8_t>(t.source.family)} << 40) |
                               (std::uint64_t{static_cast<std::uint8_t>(t.destination.family)} << 32) |
                               (std::uint64_t{t.sourcePort} << 16) | t.destinationPort;
    const std::uint64_t source = fold(t.source.word(0) ^ 0xa0761d6478bd642fULL, t.source.word(8) ^ 0xe7037ed1a0b428dbULL);
    const std::uint64_t destination =
        fold(t.destination.word(0) ^ 0x8ebc6af09c88c6e3ULL, t.destination.word(8) ^ 0x589965cc75374cc3ULL);
    return static_cast<std::size_t>(fold(source ^ 0x1d8e4e27c47d124fULL, destination ^ head ^ 0x9E3779B97F4A7C15ULL));
}

std::size_t EitherDirectionHash::operator()(const FiveTuple& t) const noexcept {
    // Both ends hashed alike, then taken in order: a tuple and its reverse hash the same.
    const auto end = [](const IPAddress& address, std::uint16_t port) {
        const std::uint64_t tail =
            (std::uint64_t{port} << 48) | (std::uint64_t{static_cast<std::uint8_t>(address.family)} << 40);
        return fold(address.word(0) ^ 0xa0761d6478bd642fULL, address.word(8) ^ tail ^ 0xe7037ed1a0b428dbULL);
    };
    // If the ends hash to 7 and 3, either direction folds 3 with 7. The protocol belongs to both
    // ends, so it joins only after the ordering.
    const std::uint64_t a = end(t.source, t.sourcePort);
    const std::uint64_t b = end(t.destination, t.destinationPort);
    return static_cast<std::size_t>(fold(std::min(a, b) ^ 0x1d8e4e27c47d124fULL,
                                         std::max(a, b) ^ t.protocol ^ 0x9E3779B97F4A7C15ULL));
}

}  // namespace brenvik::extension
