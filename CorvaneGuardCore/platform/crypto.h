#pragma once
// The ciphers, digests and random bytes the core needs, over OpenSSL 3 EVP. Every operation is
// one-shot: no cipher context outlives a call. Failures come back as an empty optional (or
// false); nothing here logs, so key material never reaches a log line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cg::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAes128KeySize = 16;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Fills out from the system's CSPRNG; false when it cannot.
bool randomBytes(std::span<std::uint8_t> out);

// AES-256-CBC with PKCS#7 padding. key must be 32 bytes and iv 16 bytes, or nothing is given.
// The ciphertext is always a positive multiple of 16 bytes (a full block of padding when the
// plaintext length is a multiple of 16). Decryption gives nothing for a length that is not a
// whole number of blocks, for an empty input and for padding that does not check out.
std::optional<Bytes> aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
// The same, appended to out (left as it was on failure), from a plaintext given in pieces: a
// large text is encrypted into its final buffer without being gathered into one first.
bool aes256CbcEncryptAppending(ByteView key, ByteView iv, std::span<const ByteView> plaintext, Bytes& out);
// A plaintext that writes itself, in order, into feed; false when feed refused a piece (it must
// then stop) or the text could not be made.
using PlaintextWriter = std::function<bool(const std::function<bool(ByteView)>& feed)>;
// The same from a plaintext made while it is encrypted (a text that is never held whole), handed
// to sink in pieces of at most chunkSize bytes (at least one block) as they are made, so a
// ciphertext of many megabytes is never held whole either; false when the key or IV does not fit,
// the cipher fails, plaintext breaks off or sink returns false (nothing more is handed over then).
bool aes256CbcEncryptStreaming(ByteView key, ByteView iv, const PlaintextWriter& plaintext, std::size_t chunkSize,
                               const std::function<bool(ByteView)>& sink);
std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// One AES-128 block in ECB mode without padding (QUIC header protection masks).
std::optional<std::array<std::uint8_t, kAesBlockSize>> aes128EcbEncryptBlock(ByteView key, ByteView block);

// AES-128-GCM. Encryption gives ciphertext followed by the 16-byte tag. Decryption takes
// the ciphertext and tag apart and gives nothing when the tag does not verify.
std::optional<Bytes> aes128GcmEncrypt(ByteView key, ByteView iv, ByteView aad, ByteView plaintext);
std::optional<Bytes> aes128GcmDecrypt(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext, ByteView tag);

Sha256Digest sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces (files, downloads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    // Gives the digest; the object is then reset for a new message.
    Sha256Digest finish();

private:
    void* ctx_;
};

// HKDF with SHA-256 (RFC 5869): extract, expand, and both in one call.
std::optional<Bytes> hkdfSha256Extract(ByteView salt, ByteView ikm);
std::optional<Bytes> hkdfSha256Expand(ByteView prk, ByteView info, std::size_t length);
std::optional<Bytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// Lower-case hexadecimal text of bytes.
std::string toHex(ByteView bytes);

// Wipes memory that held key material.
void secureZero(std::span<std::uint8_t> bytes);

}  // namespace cg::platform::crypto
