#pragma once
// Finds the TLS ClientHello inside a client's first QUIC Initial packets (versions 1 and 2):
// derives the Initial keys from the Destination Connection ID, removes header protection,
// decrypts, reassembles the CRYPTO stream and hands it to the TLS handshake parser.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hostname/client_hello.h"
#include "hostname/tls_client_hello_parser.h"

namespace cg {

struct QUICInitialClientHelloParser {
    static constexpr std::uint32_t version1 = 1;
    static constexpr std::uint32_t version2 = 0x6b3343cf;

    // What differs between the two versions.
    struct VersionProfile {
        std::uint8_t initialPacketType;
        std::array<std::uint8_t, 20> salt;
        std::string keyLabel;
        std::string ivLabel;
        std::string headerProtectionLabel;

        static const VersionProfile& forVersion1();
        static const VersionProfile& forVersion2();
    };

    struct CryptoFragment {
        std::int64_t offset;
        std::vector<std::uint8_t> bytes;
    };

    // The largest input, token and packet length, and the bound of every CRYPTO offset and end.
    std::int64_t maximumBytes;
    std::int64_t maximumPacketCount = 16;
    std::int64_t maximumCryptoFragmentCount = 32;
    TLSClientHelloParser tlsParser;

    // maximumBytes is raised to at least 1200.
    explicit QUICInitialClientHelloParser(std::int64_t maximumBytes);

    // The flow's UDP payloads so far, datagram after datagram, from the first byte.
    ClientHelloInspectionResult inspect(std::span<const std::uint8_t> datagrams) const;

    class Progress;
};

// advance(prefix) equals inspect(prefix) as long as each prefix extends the one before, but
// decrypts each complete Initial packet once instead of on every call.
class QUICInitialClientHelloParser::Progress {
public:
    explicit Progress(const QUICInitialClientHelloParser& parser) : parser_(parser) {}
    ClientHelloInspectionResult advance(std::span<const std::uint8_t> prefix);

    struct PacketNumberRecord {
        std::vector<std::uint8_t> destinationConnectionID;
        std::uint64_t largest;
    };
    struct Keys {
        std::uint32_t version = 0;
        std::vector<std::uint8_t> destinationConnectionID;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> iv;
        std::vector<std::uint8_t> headerProtectionKey;
    };

private:
    enum class Outcome { needMore, broken, notInitial, undecryptable, decrypted };
    Outcome readPacket(std::span<const std::uint8_t> input, std::size_t at, std::size_t& end,
                       std::vector<CryptoFragment>& fragments);
    ClientHelloInspectionResult reassemble() const;
    ClientHelloInspectionResult atEndOfInput() const;
    ClientHelloInspectionResult settle(ClientHelloInspectionResult result);
    const Keys* keysFor(std::uint32_t version, const VersionProfile& profile, std::span<const std::uint8_t> dcid);

    QUICInitialClientHelloParser parser_;
    std::size_t nextPacket_ = 0;
    std::int64_t packetsRead_ = 0;
    std::vector<PacketNumberRecord> packetNumbers_;
    std::vector<CryptoFragment> fragments_;
    bool examined_ = false;
    bool failed_ = false;
    ClientHelloInspectionResult assembled_ = ClientHelloInspectionResult::needMoreData();
    std::optional<ClientHelloInspectionResult> settled_;
    std::optional<Keys> keys_;
};

}  // namespace cg
