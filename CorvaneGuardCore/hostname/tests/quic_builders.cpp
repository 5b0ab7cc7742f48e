/*
 * Turns an InitialSpec into the bytes of a protected QUIC packet, with small helpers for hex text,
 * variable-length integers and CRYPTO frames. Keys come from the connection ID, the clear header
 * is written, the payload is sealed with that header as associated data, and the header is masked
 * last. Salt and labels come from the parser's own version profile, so builder and parser agree on
 * them by construction.
 */
#include "quic_builders.h"

#include <algorithm>

#include "hostname/detail/quic_crypto.h"
#include "hostname/quic_initial_parser.h"

namespace cg::testing {

// Characters that are not hex digits are skipped and an odd last digit is dropped, so "ab c" gives
// the single byte 0xab.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The top two bits of the first byte give the size: 1, 2, 4 or 8 bytes. For example, 257 becomes
// 41 01 and 70000 becomes 80 01 11 70. Values must stay below 2^62 to leave those bits free.
Bytes varint(std::uint64_t v) {
    if (v < 64) return {static_cast<std::uint8_t>(v)};
    if (v < 16384) return {static_cast<std::uint8_t>(0x40 | (v >> 8)), static_cast<std::uint8_t>(v)};
    if (v < (1u << 30)) {
        return {static_cast<std::uint8_t>(0x80 | (v >> 24)), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    Bytes out{static_cast<std::uint8_t>(0xc0 | (v >> 56))};
    for (int s = 48; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    return out;
}

Bytes cryptoFrame(std::uint64_t offset, const Bytes& data) {
    Bytes out{0x06};
    const auto o = varint(offset), l = varint(data.size());
    out.insert(out.end(), o.begin(), o.end());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// piece must be above zero or the loop would not advance. 250 bytes in pieces of 100 give frames
// at offset + 0, + 100 and + 200, the last with 50 bytes.
Bytes cryptoFrames(const Bytes& handshake, std::size_t piece, std::uint64_t offset) {
    Bytes out;
    for (std::size_t at = 0; at < handshake.size(); at += piece) {
        const auto end = std::min(handshake.size(), at + piece);
        const auto f = cryptoFrame(offset + at, Bytes(handshake.begin() + static_cast<long>(at), handshake.begin() + static_cast<long>(end)));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

Bytes initialPacket(const InitialSpec& spec) {
    using namespace cg::hostname_detail;
    const auto& profile = spec.version == QUICInitialClientHelloParser::version2
                              ? QUICInitialClientHelloParser::VersionProfile::forVersion2()
                              : QUICInitialClientHelloParser::VersionProfile::forVersion1();
    const auto secret = *hkdfExtract(profile.salt, spec.keyDCID.value_or(spec.dcid));
    const auto client = hkdfExpandLabel(secret, "client in", 32);
    const auto key = hkdfExpandLabel(client, profile.keyLabel, 16);
    const auto iv = hkdfExpandLabel(client, profile.ivLabel, 12);
    const auto hp = hkdfExpandLabel(client, profile.headerProtectionLabel, 16);

    Bytes plaintext = spec.frames;
    // Room for the header-protection sample whatever the packet-number length.
    plaintext.resize(std::max({plaintext.size(), spec.padTo, std::size_t{4}}), 0);

    const std::uint8_t type = spec.packetType.value_or(profile.initialPacketType);
    const std::uint8_t first =
        static_cast<std::uint8_t>(0xc0 | (type << 4) | spec.extraFirstByteBits | (spec.pnLength - 1));
    Bytes header{first, static_cast<std::uint8_t>(spec.version >> 24), static_cast<std::uint8_t>(spec.version >> 16),
                 static_cast<std::uint8_t>(spec.version >> 8), static_cast<std::uint8_t>(spec.version)};
    header.push_back(static_cast<std::uint8_t>(spec.dcid.size()));
    header.insert(header.end(), spec.dcid.begin(), spec.dcid.end());
    header.push_back(static_cast<std::uint8_t>(spec.scid.size()));
    header.insert(header.end(), spec.scid.begin(), spec.scid.end());
    // Only Initial packets have a token field.
    if (type == profile.initialPacketType) {
        const auto tokenLength = varint(spec.token.size());
        header.insert(header.end(), tokenLength.begin(), tokenLength.end());
        header.insert(header.end(), spec.token.begin(), spec.token.end());
    }
    // The 16 is the GCM tag. With a 4-byte packet number and 1162 bytes of plaintext this is 1182,
    // written below as 44 9e; two bytes can carry at most 16383.
    const std::uint64_t trueLength = spec.pnLength + plaintext.size() + 16;
    // Always a 2-byte Length, as most clients write it.
    const std::uint64_t length = spec.lengthOverride.value_or(trueLength);
    header.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
    header.push_back(static_cast<std::uint8_t>(length));
    const std::size_t pnOffset = header.size();
    for (std::size_t i = 0; i < spec.pnLength; ++i) {
        header.push_back(static_cast<std::uint8_t>(spec.packetNumber >> (8 * (spec.pnLength - 1 - i))));
    }

    // The nonce takes the full packet number, not the shortened one on the wire, in its last eight
    // bytes.
    Bytes nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(spec.packetNumber >> (56 - 8 * i));
    auto sealed = aes128GcmSeal(key, nonce, header, plaintext);
    if (spec.corruptTag) sealed.back() ^= 1;

    Bytes packet = header;
    packet.insert(packet.end(), sealed.begin(), sealed.end());
    // The sample starts 4 bytes after pnOffset whatever pnLength is, because a reader can't know
    // the real length until the first byte is unmasked.
    std::array<std::uint8_t, 16> sample;
    std::copy_n(packet.begin() + static_cast<long>(pnOffset + 4), 16, sample.begin());
    const auto mask = *aes128EncryptBlock(hp, sample);
    // Masking has to follow sealing: the mask is computed from ciphertext, and the seal covers the
    // unmasked header.
    packet[0] ^= mask[0] & 0x0f;
    for (std::size_t i = 0; i < spec.pnLength; ++i) packet[pnOffset + i] ^= mask[1 + i];
    return packet;
}

}  // namespace cg::testing
