#pragma once
// Collects a flow's first bytes chunk by chunk and looks for the ClientHello in them: the TLS
// parser for TCP streams, the QUIC Initial parser for UDP datagrams. One per flow.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hostname/client_hello.h"
#include "hostname/quic_initial_parser.h"
#include "hostname/tls_client_hello_parser.h"

namespace cg {

enum class HostnameInspectionTransport { tcp, udp };

class HostnameInspectionProgress {
public:
    enum class Kind { found, needMoreData, fallback };

    static HostnameInspectionProgress found(ClientHelloMetadata metadata) {
        return HostnameInspectionProgress(Kind::found, std::move(metadata), 0);
    }
    // remainingCapacity: how many more bytes the accumulator still takes (at least 1).
    static HostnameInspectionProgress needMoreData(std::int64_t remainingCapacity) {
        return HostnameInspectionProgress(Kind::needMoreData, std::nullopt, remainingCapacity);
    }
    // Stop inspecting: no name can be had from these bytes.
    static HostnameInspectionProgress fallback() { return HostnameInspectionProgress(Kind::fallback, std::nullopt, 0); }

    Kind kind() const { return kind_; }
    const std::optional<ClientHelloMetadata>& metadata() const { return metadata_; }
    std::int64_t remainingCapacity() const { return remainingCapacity_; }

    bool operator==(const HostnameInspectionProgress&) const = default;

private:
    HostnameInspectionProgress(Kind kind, std::optional<ClientHelloMetadata> metadata, std::int64_t remaining)
        : kind_(kind), metadata_(std::move(metadata)), remainingCapacity_(remaining) {}

    Kind kind_;
    std::optional<ClientHelloMetadata> metadata_;
    std::int64_t remainingCapacity_;
};

const char* toString(HostnameInspectionProgress::Kind kind);

class HostnameInspectionAccumulator {
public:
    static constexpr std::int64_t defaultMaximumBytes = 65536;

    // maximumBytes is raised to at least 1200; both parsers get the same limit.
    explicit HostnameInspectionAccumulator(std::int64_t maximumBytes = defaultMaximumBytes);

    // Takes a chunk that starts at startOffset in the flow. Repeated bytes are compared and
    // skipped; a gap, a differing repeat or more than maximumBytes in all ends in fallback.
    // The caller passes the flow's one transport every time.
    HostnameInspectionProgress inspect(std::span<const std::uint8_t> bytes, std::int64_t startOffset,
                                       HostnameInspectionTransport transport);

    std::int64_t maximumBytes() const { return maximumBytes_; }
    // The flow's bytes from offset 0 without gaps; never longer than maximumBytes.
    const std::vector<std::uint8_t>& prefix() const { return prefix_; }
    const TLSClientHelloParser& tlsParser() const { return tlsParser_; }
    const QUICInitialClientHelloParser& quicParser() const { return quicParser_; }

private:
    std::int64_t maximumBytes_;
    std::vector<std::uint8_t> prefix_;
    TLSClientHelloParser tlsParser_;
    QUICInitialClientHelloParser quicParser_;
    // The parsers keep no state, so the accumulator keeps how far each got: every byte is
    // parsed (and every QUIC packet decrypted) once, however small the chunks.
    std::optional<TLSClientHelloParser::Progress> tlsProgress_;
    std::optional<QUICInitialClientHelloParser::Progress> quicProgress_;
};

}  // namespace cg
