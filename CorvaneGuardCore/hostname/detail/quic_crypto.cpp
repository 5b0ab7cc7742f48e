/*
 * Passes QUIC Initial key derivation and packet protection on to the platform crypto layer, one
 * platform call per function and no state between calls. Failure shows in two ways: extraction,
 * block encryption and opening return nullopt, while label expansion and sealing turn a failure
 * into an empty vector, which callers have to test for.
 */
#include "hostname/detail/quic_crypto.h"

#include <string>

#include "platform/crypto.h"

namespace cg::hostname_detail {

namespace crypto = cg::platform::crypto;

std::optional<std::vector<std::uint8_t>> hkdfExtract(std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> inputKeyingMaterial) {
    return crypto::hkdfSha256Extract(salt, inputKeyingMaterial);
}

std::vector<std::uint8_t> hkdfExpandLabel(std::span<const std::uint8_t> secret, std::string_view label,
                                          std::size_t length) {
    // The info block holds the output length in two big-endian bytes, the length of the prefixed
    // label, the label and a zero context length. For "quic key" and length 16 it is 00 10 0e, the
    // 14 characters "tls13 quic key", then 00.
    const std::string fullLabel = "tls13 " + std::string(label);
    std::vector<std::uint8_t> info;
    info.reserve(4 + fullLabel.size());
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length));
    // One byte holds this length, so the label without its six-character prefix may have at most
    // 249 bytes.
    info.push_back(static_cast<std::uint8_t>(fullLabel.size()));
    info.insert(info.end(), fullLabel.begin(), fullLabel.end());
    info.push_back(0);  // empty context
    return crypto::hkdfSha256Expand(secret, info, length).value_or(std::vector<std::uint8_t>{});
}

std::optional<std::array<std::uint8_t, 16>> aes128EncryptBlock(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t, 16> block) {
    return crypto::aes128EcbEncryptBlock(key, block);
}

std::optional<std::vector<std::uint8_t>> aes128GcmOpen(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> associatedData,
                                                       std::span<const std::uint8_t> ciphertext,
                                                       std::span<const std::uint8_t> tag) {
    if (key.size() != 16 || nonce.size() != 12 || tag.size() != 16) return std::nullopt;
    return crypto::aes128GcmDecrypt(key, nonce, associatedData, ciphertext, tag);
}

std::vector<std::uint8_t> aes128GcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> associatedData,
                                        std::span<const std::uint8_t> plaintext) {
    // Sealing even an empty plaintext yields a 16-byte tag, so an empty result can only mean
    // failure.
    return crypto::aes128GcmEncrypt(key, nonce, associatedData, plaintext).value_or(std::vector<std::uint8_t>{});
}

}  // namespace cg::hostname_detail
