#include "packet_builders.h"

#include <arpa/inet.h>

namespace brenvik::extension::testing {

namespace {
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
}  // namespace

Bytes tcpSegment(std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint8_t flags, std::uint32_t sequence,
                 const Bytes& payload, std::uint32_t acknowledgement) {
    Bytes b(20, 0);
    put16(b, 0, sourcePort);
    put16(b, 2, destinationPort);
    b[4] = static_cast<std::uint8_t>(sequence >> 24);
    b[5] = static_cast<std::uint8_t>(sequence >> 16);
    b[6] = static_cast<std::uint8_t>(sequence >> 8);
    b[7] = static_cast<std::uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(acknowledgement >> (24 - 8 * i));
    b[12] = 5 << 4;
    b[13] = flags;
    put16(b, 14, 65535);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes udpDatagram(std::uint16_t sourcePort, std::uint16_t destinationPort, const Bytes& payload) {
    Bytes b(8, 0);
    put16(b, 0, sourcePort);
    put16(b, 2, destinationPort);
    put16(b, 4, static_cast<std::uint16_t>(8 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ipv4Packet(const std::string& source, const std::string& destination, std::uint8_t protocol, const Bytes& transport) {
    Bytes b(20, 0);
    b[0] = 0x45;
    put16(b, 2, static_cast<std::uint16_t>(20 + transport.size()));
    b[8] = 64;
    b[9] = protocol;
    inet_pton(AF_INET, source.c_str(), b.data() + 12);
    inet_pton(AF_INET, destination.c_str(), b.data() + 16);
    b.insert(b.end(), transport.begin(), transport.end());
    return b;
}

Bytes ipv6Packet(const std::string& source, const std::string& destination, std::uint8_t protocol, const Bytes& transport,
                 const std::vector<std::pair<std::uint8_t, Bytes>>& extensionHeaders) {
    Bytes chain;
    std::uint8_t first = protocol;
    if (!extensionHeaders.empty()) {
        first = extensionHeaders.front().first;
        for (std::size_t i = 0; i < extensionHeaders.size(); ++i) {
            Bytes header = extensionHeaders[i].second;
            header[0] = i + 1 < extensionHeaders.size() ? extensionHeaders[i + 1].first : protocol;
            chain.insert(chain.end(), header.begin(), header.end());
        }
    }
    Bytes b(40, 0);
    b[0] = 0x60;
    put16(b, 4, static_cast<std::uint16_t>(chain.size() + transport.size()));
    b[6] = first;
    b[7] = 64;
    inet_pton(AF_INET6, source.c_str(), b.data() + 8);
    inet_pton(AF_INET6, destination.c_str(), b.data() + 24);
    b.insert(b.end(), chain.begin(), chain.end());
    b.insert(b.end(), transport.begin(), transport.end());
    return b;
}

}  // namespace brenvik::extension::testing
