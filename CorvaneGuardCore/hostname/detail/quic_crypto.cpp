#include "hostname/detail/quic_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace cg::hostname_detail {

namespace {

// Algorithms are fetched once per process; fetched objects may be shared across threads.
EVP_KDF* hkdf() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}
EVP_CIPHER* aes128Ecb() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return cipher;
}
EVP_CIPHER* aes128Gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return cipher;
}

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One cipher context per thread, reset before each use, saves an allocation per packet.
EVP_CIPHER_CTX* threadCipherContext() {
    thread_local CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx) EVP_CIPHER_CTX_reset(ctx.get());
    return ctx.get();
}

bool derive(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> saltOrInfo,
            std::span<std::uint8_t> out) {
    if (!hkdf()) return false;
    KdfCtx ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    int p = 0;
    params[p++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    params[p++] = OSSL_PARAM_construct_octet_string(
        mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
        const_cast<std::uint8_t*>(saltOrInfo.data()), saltOrInfo.size());
    params[p] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

std::optional<Secret> hkdfExtract(std::span<const std::uint8_t> salt,
                                  std::span<const std::uint8_t> inputKeyingMaterial) {
    Secret out{};
    if (!derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, inputKeyingMaterial, salt, out)) return std::nullopt;
    return out;
}

std::vector<std::uint8_t> hkdfExpandLabel(std::span<const std::uint8_t> secret, std::string_view label,
                                          std::size_t length) {
    const std::string fullLabel = "tls13 " + std::string(label);
    std::vector<std::uint8_t> info;
    info.reserve(4 + fullLabel.size());
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length));
    info.push_back(static_cast<std::uint8_t>(fullLabel.size()));
    info.insert(info.end(), fullLabel.begin(), fullLabel.end());
    info.push_back(0);  // empty context
    std::vector<std::uint8_t> out(length);
    if (!derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, info, out)) return {};
    return out;
}

std::optional<std::array<std::uint8_t, 16>> aes128EncryptBlock(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t, 16> block) {
    if (key.size() != 16 || !aes128Ecb()) return std::nullopt;
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    if (!ctx || EVP_EncryptInit_ex2(ctx, aes128Ecb(), key.data(), nullptr, nullptr) != 1) return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::array<std::uint8_t, 16> out{};
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out.data(), &written, block.data(), 16) != 1 || written != 16) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> aes128GcmOpen(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> associatedData,
                                                       std::span<const std::uint8_t> ciphertext,
                                                       std::span<const std::uint8_t> tag) {
    if (key.size() != 16 || nonce.size() != 12 || tag.size() != 16 || !aes128Gcm()) return std::nullopt;
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    if (!ctx || EVP_DecryptInit_ex2(ctx, aes128Gcm(), key.data(), nonce.data(), nullptr) != 1) return std::nullopt;
    int written = 0;
    if (!associatedData.empty() &&
        EVP_DecryptUpdate(ctx, nullptr, &written, associatedData.data(), static_cast<int>(associatedData.size())) != 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx, plaintext.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
        return std::nullopt;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1) return std::nullopt;
    int finalWritten = 0;
    if (EVP_DecryptFinal_ex(ctx, plaintext.data() + ciphertext.size(), &finalWritten) != 1) return std::nullopt;
    return plaintext;
}

std::vector<std::uint8_t> aes128GcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> associatedData,
                                        std::span<const std::uint8_t> plaintext) {
    if (key.size() != 16 || nonce.size() != 12 || !aes128Gcm()) return {};
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    if (!ctx || EVP_EncryptInit_ex2(ctx, aes128Gcm(), key.data(), nonce.data(), nullptr) != 1) return {};
    int written = 0;
    if (!associatedData.empty()) {
        EVP_EncryptUpdate(ctx, nullptr, &written, associatedData.data(), static_cast<int>(associatedData.size()));
    }
    std::vector<std::uint8_t> out(plaintext.size() + 16);
    if (!plaintext.empty()) {
        EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size()));
    }
    EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &written);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
    return out;
}

}  // namespace cg::hostname_detail
