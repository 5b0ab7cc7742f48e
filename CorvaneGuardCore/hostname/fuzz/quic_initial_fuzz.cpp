// Two modes chosen by the first byte: raw datagrams, or the rest taken as the plaintext frames
// of a correctly protected Initial packet, so that the frame reader and the CRYPTO reassembly
// see fuzzed input behind a valid AEAD tag.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hostname/detail/quic_crypto.h"
#include "hostname/quic_initial_parser.h"

namespace {

// Builds the packet in the order QUIC protection needs: keys from the connection ID, then the AEAD
// seal over the plain header, and the header mask last, because its sample comes from the
// ciphertext.
std::vector<std::uint8_t> sealedInitial(std::span<const std::uint8_t> frames, bool version2) {
    using namespace cg::hostname_detail;
    const auto& profile = version2 ? cg::QUICInitialClientHelloParser::VersionProfile::forVersion2()
                                   : cg::QUICInitialClientHelloParser::VersionProfile::forVersion1();
    const std::uint8_t dcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto secret = hkdfExtract(profile.salt, dcid);
    const auto client = hkdfExpandLabel(*secret, "client in", 32);
    const auto key = hkdfExpandLabel(client, profile.keyLabel, 16);
    const auto iv = hkdfExpandLabel(client, profile.ivLabel, 12);
    const auto hp = hkdfExpandLabel(client, profile.headerProtectionLabel, 16);
    std::vector<std::uint8_t> plaintext(frames.begin(), frames.end());
    if (plaintext.size() < 4) plaintext.resize(4, 0);
    // Keeps the length field within a two-byte varint: 4 + 16000 + 16 = 16020, below the limit of
    // 16383.
    if (plaintext.size() > 16000) plaintext.resize(16000);
    const std::uint32_t version = version2 ? cg::QUICInitialClientHelloParser::version2 : 1;
    const std::size_t length = 4 + plaintext.size() + 16;
    std::vector<std::uint8_t> header{static_cast<std::uint8_t>(0xc3 | (profile.initialPacketType << 4)),
                                     static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                                     static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), 8};
    header.insert(header.end(), dcid, dcid + 8);
    // Empty source connection ID, empty token, the length with its two-byte varint prefix, then
    // packet number 0. Four plaintext bytes give length 24, written 0x40 0x18.
    header.insert(header.end(), {0, 0, static_cast<std::uint8_t>(0x40 | (length >> 8)), static_cast<std::uint8_t>(length), 0, 0, 0, 0});
    // With packet number 0 the nonce equals the IV, so no XOR is needed.
    const auto sealed = aes128GcmSeal(key, iv, header, plaintext);
    std::vector<std::uint8_t> packet = header;
    packet.insert(packet.end(), sealed.begin(), sealed.end());
    const std::size_t pnOffset = header.size() - 4;
    std::array<std::uint8_t, 16> sample;
    // The sample starts four bytes after the packet number's start, which here is the first
    // ciphertext byte.
    std::copy_n(packet.begin() + static_cast<long>(pnOffset + 4), 16, sample.begin());
    const auto mask = *aes128EncryptBlock(hp, sample);
    // A long header has only its low four bits masked; the version and type stay readable.
    packet[0] ^= mask[0] & 0x0f;
    for (int i = 0; i < 4; ++i) packet[pnOffset + i] ^= mask[1 + i];
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const cg::QUICInitialClientHelloParser parser(65536);
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::vector<std::uint8_t> input;
    if (data[0] & 1) {
        input = sealedInitial(rest, data[0] & 2);
    } else {
        input.assign(rest.begin(), rest.end());
    }
    const auto whole = parser.inspect(input);
    cg::QUICInitialClientHelloParser::Progress progress(parser);
    // The step is at least 1, so the loop ends. A first byte of 5 means sealed, version 1, and
    // prefixes of 0, 32, 64 bytes and so on.
    for (std::size_t at = 0; at < input.size(); at += 1 + (data[0] >> 2) * 31) {
        const std::span<const std::uint8_t> prefix(input.data(), at);
        if (!(progress.advance(prefix) == parser.inspect(prefix))) __builtin_trap();
    }
    // The loop stops short of the full input, so the last advance is checked here, even for empty
    // input.
    if (!(progress.advance(input) == whole)) __builtin_trap();
    return 0;
}
