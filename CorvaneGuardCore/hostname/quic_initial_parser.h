#pragma once
// Finds the TLS ClientHello inside a client's first QUIC Initial packets (versions 1 and 2):
// derives the Initial keys from the Destination Connection ID of the client's first Initial
// (later Initials may carry the server's chosen one), removes header protection, decrypts,
// reassembles the CRYPTO stream and hands it to the TLS handshake parser. 0-RTT and Handshake
// packets before, between or coalesced after the Initials are stepped over.

#include <array>
#include <memory>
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
        std::uint8_t zeroRTTPacketType;
        std::uint8_t handshakePacketType;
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

    // The client's Initial keys of one version and connection ID; derived once per connection
    // ID in the process, shared read-only.
    struct Keys {
        std::uint32_t version = 0;
        std::vector<std::uint8_t> destinationConnectionID;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> iv;
        std::vector<std::uint8_t> headerProtectionKey;
    };
    static std::shared_ptr<const Keys> keysFor(std::uint32_t version, const VersionProfile& profile,
                                               std::span<const std::uint8_t> dcid);

private:
    enum class Outcome { needMore, broken, notInitial, skipped, undecryptable, decrypted };
    Outcome readPacket(std::span<const std::uint8_t> input, std::size_t at, std::size_t& end,
                       std::vector<CryptoFragment>& fragments);
    Outcome open(std::span<const std::uint8_t> input, std::size_t p, std::size_t pnOffset, std::size_t end,
                 const Keys& keys, std::vector<CryptoFragment>& fragments);
    ClientHelloInspectionResult reassemble() const;
    ClientHelloInspectionResult atEndOfInput() const;
    ClientHelloInspectionResult settle(ClientHelloInspectionResult result);

    QUICInitialClientHelloParser parser_;
    std::size_t nextPacket_ = 0;
    std::int64_t packetsRead_ = 0;
    // The Initial packet number space is one per connection, whatever connection ID a packet carries.
    std::optional<std::uint64_t> largestPacketNumber_;
    std::vector<CryptoFragment> fragments_;
    bool examined_ = false;
    bool failed_ = false;
    ClientHelloInspectionResult assembled_ = ClientHelloInspectionResult::needMoreData();
    std::optional<ClientHelloInspectionResult> settled_;
    // Keys of the client's first Initial, and of a later Initial that needed its own (after a Retry).
    std::shared_ptr<const Keys> firstKeys_;
    std::shared_ptr<const Keys> otherKeys_;
};

}  // namespace cg
