#pragma once
// The cryptography of QUIC Initial packets on OpenSSL 3 EVP: HKDF with SHA-256, one-block
// AES-128-ECB for header-protection masks and AES-128-GCM opening. Every call is self-contained
// and safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace cg::hostname_detail {

using Secret = std::array<std::uint8_t, 32>;

std::optional<Secret> hkdfExtract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> inputKeyingMaterial);
// TLS 1.3 HKDF-Expand-Label with an empty context; length at most 255 bytes.
std::vector<std::uint8_t> hkdfExpandLabel(std::span<const std::uint8_t> secret, std::string_view label,
                                          std::size_t length);

// Encrypts one 16-byte block with AES-128 in ECB mode; nothing on failure.
std::optional<std::array<std::uint8_t, 16>> aes128EncryptBlock(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t, 16> block);

// Opens AES-128-GCM: ciphertext without tag, 16-byte tag, 12-byte nonce. Nothing when the
// tag does not verify or the key/nonce sizes are wrong.
std::optional<std::vector<std::uint8_t>> aes128GcmOpen(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> associatedData,
                                                       std::span<const std::uint8_t> ciphertext,
                                                       std::span<const std::uint8_t> tag);

// Seals AES-128-GCM; gives ciphertext followed by the 16-byte tag. Tests build packets with it.
std::vector<std::uint8_t> aes128GcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> associatedData,
                                        std::span<const std::uint8_t> plaintext);

}  // namespace cg::hostname_detail
