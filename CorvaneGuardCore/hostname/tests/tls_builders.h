#pragma once
// Builders for TLS ClientHello bytes in tests: real ones from OpenSSL, and hand-made ones
// whose fields can be bent one at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cg::testing {

using Bytes = std::vector<std::uint8_t>;

struct Extension {
    std::uint16_t type;
    Bytes data;
};

Extension serverNameExtension(const std::vector<std::pair<std::uint8_t, std::string>>& entries);
Extension serverNameExtension(const std::string& hostname);
Extension alpnExtension(const std::vector<Bytes>& names);
Extension alpnExtension(const std::vector<std::string>& names);

struct HelloSpec {
    std::uint8_t legacyMajor = 3;
    Bytes sessionID = Bytes(32, 0x5a);
    // Wire length of the session id; defaults to sessionID.size().
    std::optional<std::uint8_t> sessionIDLength;
    Bytes cipherSuites = {0x13, 0x01, 0x13, 0x02};
    Bytes compressionMethods = {0};
    // Absent: the body ends after the compression methods.
    std::optional<std::vector<Extension>> extensions;
};

Bytes clientHelloBody(const HelloSpec& spec);
// A handshake message: type, 24-bit length, body.
Bytes handshakeMessage(const Bytes& body, std::uint8_t type = 1);
// Splits handshake bytes into handshake records of at most chunk bytes each.
Bytes handshakeRecords(const Bytes& handshake, std::size_t chunk = 16384);
Bytes record(std::uint8_t contentType, const Bytes& payload);

// A ClientHello written by an OpenSSL client with the given SNI and ALPN, record layer included.
Bytes opensslClientHello(const std::string& serverName, const std::vector<std::string>& alpn);
// The handshake message inside it (record headers removed).
Bytes handshakeOf(const Bytes& records);

Bytes concat(std::initializer_list<Bytes> parts);

}  // namespace cg::testing
