#include "netfilter/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace brenvik::extension {

IPAddress IPAddress::v4(const std::uint8_t* fourBytes) {
    IPAddress a;
    a.family = IPFamily::v4;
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
        return a.family == IPFamily::v6 ? "[" + a.toString() + "]:" + std::to_string(port)
                                        : a.toString() + ":" + std::to_string(port);
    };
    const char* name = protocol == 6 ? "tcp" : protocol == 17 ? "udp" : "ip";
    return std::string(name) + " " + endpoint(source, sourcePort) + " -> " + endpoint(destination, destinationPort);
}

std::size_t FiveTupleHash::operator()(const FiveTuple& t) const noexcept {
    // FNV-1a over the fields that identify a connection.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    };
    const std::uint8_t head[6] = {t.protocol, static_cast<std::uint8_t>(t.source.family),
                                  static_cast<std::uint8_t>(t.sourcePort >> 8), static_cast<std::uint8_t>(t.sourcePort),
                                  static_cast<std::uint8_t>(t.destinationPort >> 8),
                                  static_cast<std::uint8_t>(t.destinationPort)};
    mix(head, sizeof head);
    mix(t.source.bytes.data(), t.source.length());
    mix(t.destination.bytes.data(), t.destination.length());
    return static_cast<std::size_t>(h);
}

}  // namespace brenvik::extension
