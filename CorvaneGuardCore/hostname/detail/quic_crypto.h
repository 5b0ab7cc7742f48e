#pragma once
// The key schedule of QUIC Initial packets over the platform's crypto layer: HKDF-Extract,
// TLS 1.3 HKDF-Expand-Label, one-block AES-128-ECB for header-protection masks and
// AES-128-GCM. Every call is self-contained and safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace cg::hostname_detail {

std::optional<std::vector<std::uint8_t>> hkdfExtract(std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> inputKeyingMaterial);
// TLS 1.3 HKDF-Expand-Label with an empty context; empty on failure.
std::vector<std::uint8_t> hkdfExpandLabel(std::span<const std::uint8_t> secret, std::string_view label,
                                          std::size_t length);

std::optional<std::array<std::uint8_t, 16>> aes128EncryptBlock(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t, 16> block);

// Nothing when the tag does not verify or a size is wrong.
std::optional<std::vector<std::uint8_t>> aes128GcmOpen(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> associatedData,
                                                       std::span<const std::uint8_t> ciphertext,
                                                       std::span<const std::uint8_t> tag);

// Ciphertext followed by the 16-byte tag; tests build packets with it.
std::vector<std::uint8_t> aes128GcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> associatedData,
                                        std::span<const std::uint8_t> plaintext);

}  // namespace cg::hostname_detail
