#pragma once
// Builds protected QUIC Initial packets for tests with OpenSSL, field by field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cg::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex);
Bytes varint(std::uint64_t value);
Bytes cryptoFrame(std::uint64_t offset, const Bytes& data);

struct InitialSpec {
    std::uint32_t version = 1;
    // Long packet type; defaults to the Initial type of the version.
    std::optional<std::uint8_t> packetType;
    Bytes dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    // The connection ID the keys come from, when not the packet's own (a client's later Initial
    // carries the server's chosen ID but keeps the keys of its first).
    std::optional<Bytes> keyDCID;
    Bytes scid = {};
    Bytes token = {};
    std::uint64_t packetNumber = 0;
    // Bytes of the packet number on the wire (1 to 4).
    std::size_t pnLength = 4;
    // Unprotected frames; padded with PADDING up to padTo bytes.
    Bytes frames;
    std::size_t padTo = 0;
    // Low bits to OR into the unprotected first byte (reserved bits).
    std::uint8_t extraFirstByteBits = 0;
    bool corruptTag = false;
    // A Length field other than the true one (the packet is still sealed as built).
    std::optional<std::uint64_t> lengthOverride;
};

Bytes initialPacket(const InitialSpec& spec);

// CRYPTO frames carrying `handshake` in pieces of at most `piece` bytes, from `offset` on.
Bytes cryptoFrames(const Bytes& handshake, std::size_t piece, std::uint64_t offset = 0);

}  // namespace cg::testing
