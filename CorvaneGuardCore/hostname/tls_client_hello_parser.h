#pragma once
// Reads the TLS ClientHello at the start of a connection: server name, ALPN names and whether
// an encrypted ClientHello is offered. Pure: the same bytes always give the same answer.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hostname/client_hello.h"

namespace cg {

struct TLSClientHelloParser {
    static constexpr std::int64_t defaultMaximumBytes = 65536;
    static constexpr std::int64_t standardRecordPayloadBytes = 18432;  // 2^14 + 2048
    static constexpr std::int64_t standardRecordCount = 32;

    // The largest input, and the largest handshake-layer buffer, accepted.
    std::int64_t maximumBytes = defaultMaximumBytes;
    std::int64_t maximumRecordPayloadBytes = standardRecordPayloadBytes;
    std::int64_t maximumRecordCount = standardRecordCount;

    // maximumBytes is raised to at least 512; the other limits take their standard values.
    explicit TLSClientHelloParser(std::int64_t maximumBytes = defaultMaximumBytes);
    // Every limit as given, for parsers embedded in the QUIC parser and the accumulator.
    static TLSClientHelloParser withLimits(std::int64_t maximumBytes, std::int64_t maximumRecordPayloadBytes,
                                           std::int64_t maximumRecordCount);

    // Record layer: the bytes received on the connection so far, from its first byte.
    ClientHelloInspectionResult inspect(std::span<const std::uint8_t> bytes) const;
    // Handshake layer: record payloads joined, or a reassembled QUIC CRYPTO stream.
    ClientHelloInspectionResult inspectHandshake(std::span<const std::uint8_t> handshake) const;

    // Remembers how far the record layer got, so a connection's growing prefix is read once.
    class Progress;

    bool operator==(const TLSClientHelloParser&) const = default;
};

// advance(prefix) equals inspect(prefix) as long as each prefix extends the one before, but
// reads every byte once: an incomplete record or message is not copied and parsed again.
class TLSClientHelloParser::Progress {
public:
    explicit Progress(const TLSClientHelloParser& parser) : parser_(parser) {}
    ClientHelloInspectionResult advance(std::span<const std::uint8_t> prefix);

private:
    TLSClientHelloParser parser_;
    std::size_t recordOffset_ = 0;
    std::int64_t recordsRead_ = 0;
    std::vector<std::uint8_t> handshake_;
    std::optional<ClientHelloInspectionResult> settled_;
};

}  // namespace cg
