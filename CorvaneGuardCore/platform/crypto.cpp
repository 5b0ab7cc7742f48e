/*
 * Wraps OpenSSL's EVP interface for AES-CBC, single-block AES-ECB, AES-GCM, SHA-256, HKDF, random
 * bytes and hex text. The CBC calls that take their whole input at once and the ECB call check key
 * and block sizes, then share one helper that runs the cipher from start to finish; the streaming
 * and GCM calls drive their own contexts because they need steps in between. HKDF is built on one
 * HMAC helper, whose context is kept per thread, while the fetched algorithms are shared by the
 * whole process. Failures come back as false or an empty optional, except that constructing a
 * hasher throws.
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <climits>
#include <memory>
#include <new>

namespace cg::platform::crypto {

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// OpenSSL refuses a null pointer for an empty octet string.
std::uint8_t* octets(ByteView v) {
    static std::uint8_t empty = 0;
    return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
}

// OpenSSL takes and returns lengths as int. The margin of 64 leaves room for the block or so that
// a cipher can add to its input, so the returned count cannot overflow either.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX - 64); }

// Runs one whole encryption or decryption with the cipher's default padding setting over the
// pieces of the input in order and appends the result to out; out is left as it was on failure.
bool runCipherAppending(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv, std::span<const ByteView> input,
                        bool padding, Bytes& out) {
    // The int limit applies to each piece, because each goes to its own update call; the sum is
    // kept in size_t. The pieces must not view into out, since the resize below may move its
    // storage.
    std::size_t total = 0;
    for (const ByteView piece : input) {
        if (!fitsInt(piece.size())) return false;
        total += piece.size();
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // OpenSSL reads as many key and IV bytes as the cipher defines, without knowing the length of
    // the views. Callers must therefore have checked both sizes. An empty IV is passed as null,
    // for modes without one.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
        return false;
    }
    // With padding off the total input must be a whole number of blocks, otherwise the final step
    // fails.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    const std::size_t start = out.size();
    // One extra block covers the worst case: 20 bytes encrypt to 32 with padding, within the 36
    // reserved, and 16 bytes encrypt to exactly 32.
    out.resize(start + total + kAesBlockSize);
    const auto fail = [&] {
        // When decrypting, this range may already hold plaintext, and shrinking a vector does not
        // clear the bytes it drops. They are wiped while still inside the vector.
        secureZero(std::span<std::uint8_t>(out).subspan(start));
        out.resize(start);
        return false;
    };
    std::size_t written = 0;
    for (const ByteView piece : input) {
        if (piece.empty()) continue;
        int count = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + start + written, &count, piece.data(), static_cast<int>(piece.size())) != 1) {
            return fail();
        }
        written += static_cast<std::size_t>(count);
    }
    int tail = 0;
    // Encryption writes the padded last block here. Decryption checks and strips the padding here,
    // so malformed padding is only noticed after the earlier blocks were written to out.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + start + written, &tail) != 1) return fail();
    out.resize(start + written + static_cast<std::size_t>(tail));
    return true;
}

std::optional<Bytes> runCipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv, ByteView input,
                               bool padding) {
    Bytes out;
    if (!runCipherAppending(cipher, encrypt, key, iv, std::span<const ByteView>(&input, 1), padding, out)) return std::nullopt;
    return out;
}

// Algorithms are fetched from the provider once: a fetch costs more than the work it serves
// (QUIC keys are derived for every new connection). They live as long as the process.
EVP_MAC* hmacAlgorithm() {
    // Initialisation of a function-local static is thread-safe and happens once. A failed fetch is
    // kept as well, so callers must be ready for null.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

const EVP_CIPHER* aes128Gcm() {
    // If the explicit fetch fails, the built-in cipher object is used instead, so the result is
    // usable either way.
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        return fetched ? fetched : EVP_aes_128_gcm();
    }();
    return cipher;
}

const EVP_CIPHER* aes128Ecb() {
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        return fetched ? fetched : EVP_aes_128_ecb();
    }();
    return cipher;
}

struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// HMAC-SHA256 with its digest set once per thread (setting it by name looks it up in the
// provider, which cost more than the hashing); each use gives its own key.
EVP_MAC_CTX* hmacSha256Context() {
    // One context per thread means no locking between threads. If set-up fails, ctx stays null and
    // every later HMAC on that thread reports failure.
    struct Holder {
        std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx;
        Holder() {
            EVP_MAC* mac = hmacAlgorithm();
            if (!mac) return;
            ctx.reset(EVP_MAC_CTX_new(mac));
            char digest[] = "SHA256";
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
            if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
        }
    };
    thread_local Holder holder;
    return holder.ctx.get();
}

// out must have room for kSha256Size bytes. It may overlap a message piece, as expand does with
// its block, because it is written only after every piece has been absorbed.
bool hmacSha256(ByteView key, std::initializer_list<ByteView> message, std::uint8_t* out) {
    EVP_MAC_CTX* ctx = hmacSha256Context();
    // A null key would mean "the previous key" to EVP_MAC_init.
    if (!ctx || EVP_MAC_init(ctx, octets(key), key.size(), nullptr) != 1) return false;
    for (const ByteView piece : message) {
        if (!piece.empty() && EVP_MAC_update(ctx, piece.data(), piece.size()) != 1) return false;
    }
    std::size_t written = 0;
    return EVP_MAC_final(ctx, out, &written, kSha256Size) == 1 && written == kSha256Size;
}

// HKDF (RFC 5869) over HMAC-SHA256.
std::optional<Bytes> extract(ByteView salt, ByteView ikm) {
    // An empty salt is allowed: HMAC pads its key with zeros, so it gives the same result as the
    // salt of 32 zero bytes that HKDF defines as the default.
    Bytes prk(kSha256Size);
    if (!hmacSha256(salt, {ikm}, prk.data())) return std::nullopt;
    return prk;
}

std::optional<Bytes> expand(ByteView prk, ByteView info, std::size_t length) {
    // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes, 8160 in
    // all, can be produced.
    if (length == 0 || length > 255 * kSha256Size) return std::nullopt;
    Bytes out(length);
    std::array<std::uint8_t, kSha256Size> block{};
    std::size_t done = 0;
    // Each round hashes the previous block, info and the counter. For 42 bytes, round 1 gives 32
    // and round 2 the remaining 10. At the maximum length the counter wraps to 0 after block 255,
    // but done has then reached length and the loop ends.
    for (std::uint8_t counter = 1; done < length; ++counter) {
        const ByteView previous = counter == 1 ? ByteView{} : ByteView(block);
        if (!hmacSha256(prk, {previous, info, ByteView(&counter, 1)}, block.data())) {
            secureZero(out);
            secureZero(block);
            return std::nullopt;
        }
        const std::size_t take = std::min(kSha256Size, length - done);
        std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
    // The last block may contain key material beyond the requested length, so it is wiped rather
    // than left on the stack.
    secureZero(block);
    return out;
}

}  // namespace

bool randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return true;
    if (!fitsInt(out.size())) return false;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Padding is always added, so the result is longer than the input: 16 bytes of plaintext give 32
// of ciphertext.
std::optional<Bytes> aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
    if (key.size() != kAes256KeySize || iv.size() != kAesBlockSize) return std::nullopt;
    return runCipher(EVP_aes_256_cbc(), true, key, iv, plaintext, true);
}

bool aes256CbcEncryptAppending(ByteView key, ByteView iv, std::span<const ByteView> plaintext, Bytes& out) {
    if (key.size() != kAes256KeySize || iv.size() != kAesBlockSize) return false;
    return runCipherAppending(EVP_aes_256_cbc(), true, key, iv, plaintext, true, out);
}

// The writer is handed a function to call with successive plaintext pieces, and ciphertext reaches
// sink in chunks of at most chunkSize. Chunks already delivered are not taken back on failure, so
// the caller must discard them when this returns false.
bool aes256CbcEncryptStreaming(ByteView key, ByteView iv, const PlaintextWriter& plaintext, std::size_t chunkSize,
                               const std::function<bool(ByteView)>& sink) {
    if (key.size() != kAes256KeySize || iv.size() != kAesBlockSize || chunkSize < kAesBlockSize || !fitsInt(chunkSize)) {
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), 1, nullptr) != 1) return false;
    // An update gives at most its input plus the partial block held back from the last call;
    // input is fed so that the output always fits the chunk.
    Bytes chunk(chunkSize);
    std::size_t used = 0;
    // The view given to sink is valid only during the call, because the same buffer is filled
    // again afterwards. An empty buffer counts as accepted without calling sink.
    const auto flush = [&] {
        const bool accepted = used == 0 || sink(ByteView(chunk).first(used));
        used = 0;
        return accepted;
    };
    const bool fed = plaintext([&](ByteView piece) {
        while (!piece.empty()) {
            if (chunkSize - used < kAesBlockSize * 2 && !flush()) return false;
            // Up to 15 bytes may be held back from the previous update, so that much space is left
            // free. With a chunk of 64 and nothing used, take is at most 49, and 49 + 15 just
            // fits. Even the smallest chunk, 16, still moves 1 byte each time.
            const std::size_t take = std::min(piece.size(), chunkSize - used - (kAesBlockSize - 1));
            int count = 0;
            if (EVP_CipherUpdate(ctx.get(), chunk.data() + used, &count, piece.data(), static_cast<int>(take)) != 1) return false;
            used += static_cast<std::size_t>(count);
            piece = piece.subspan(take);
        }
        return true;
    });
    if (!fed) return false;
    // The final step writes one whole padded block, so a full block of space must be free first.
    if (chunkSize - used < kAesBlockSize && !flush()) return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), chunk.data() + used, &tail) != 1) return false;
    used += static_cast<std::size_t>(tail);
    return flush();
}

std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    if (key.size() != kAes256KeySize || iv.size() != kAesBlockSize) return std::nullopt;
    // Padded CBC output is never empty and always whole blocks, so any other length is rejected
    // before the cipher runs.
    if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0) return std::nullopt;
    return runCipher(EVP_aes_256_cbc(), false, key, iv, ciphertext, true);
}

std::optional<std::array<std::uint8_t, kAesBlockSize>> aes128EcbEncryptBlock(ByteView key, ByteView block) {
    if (key.size() != kAes128KeySize || block.size() != kAesBlockSize) return std::nullopt;
    // Padding must be off: with it, 16 bytes would become 32 and fail the size check below.
    auto out = runCipher(aes128Ecb(), true, key, {}, block, false);
    if (!out || out->size() != kAesBlockSize) return std::nullopt;
    std::array<std::uint8_t, kAesBlockSize> result{};
    std::copy(out->begin(), out->end(), result.begin());
    return result;
}

// Returns the ciphertext with the tag appended, so 100 bytes become 116. aes128GcmDecrypt takes
// the two separately, so the caller has to split off the last kGcmTagSize bytes. An IV must not be
// used twice with the same key.
std::optional<Bytes> aes128GcmEncrypt(ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
    if (key.size() != kAes128KeySize || iv.empty() || !fitsInt(plaintext.size()) || !fitsInt(aad.size())) {
        return std::nullopt;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    // Initialisation takes two steps: the cipher is chosen first, then the IV length is set, and
    // only then are key and IV given, since the IV is read with the length in force at that
    // moment.
    if (EVP_EncryptInit_ex2(ctx.get(), aes128Gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) {
        return std::nullopt;
    }
    if (EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), nullptr) != 1) return std::nullopt;
    int len = 0;
    // A null output pointer marks the input as additional data, which is authenticated but not
    // encrypted. It has to come before any plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::nullopt;
    }
    Bytes out(plaintext.size() + kGcmTagSize);
    int written = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
    std::size_t cipherLength = static_cast<std::size_t>(written + tail);
    // The tag exists only once the final step has run, so it is read after it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + cipherLength) != 1) {
        return std::nullopt;
    }
    out.resize(cipherLength + kGcmTagSize);
    return out;
}

std::optional<Bytes> aes128GcmDecrypt(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext, ByteView tag) {
    if (key.size() != kAes128KeySize || iv.empty() || tag.size() != kGcmTagSize || !fitsInt(ciphertext.size()) ||
        !fitsInt(aad.size())) {
        return std::nullopt;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_DecryptInit_ex2(ctx.get(), aes128Gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) {
        return std::nullopt;
    }
    if (EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), nullptr) != 1) return std::nullopt;
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::nullopt;
    }
    Bytes out(ciphertext.size() + kAesBlockSize);
    int written = 0;
    if (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(),
                                                 static_cast<int>(ciphertext.size())) != 1) {
        return std::nullopt;
    }
    // The expected tag must be set before the final step, which compares it. OpenSSL only reads it
    // here; the cast is needed because the control call takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, const_cast<std::uint8_t*>(tag.data())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        // The tag did not verify: nothing of the plaintext leaves.
        secureZero(out);
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

Sha256Digest sha256(ByteView data) {
    Sha256 hasher;
    hasher.update(data);
    return hasher.finish();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // An allocation failure here is as fatal as any other out-of-memory condition.
    if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) {
    if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    // Starting the context again lets the same object hash another message: update, finish,
    // update, finish gives two independent digests.
    EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr);
    return digest;
}

std::optional<Bytes> hkdfSha256Extract(ByteView salt, ByteView ikm) { return extract(salt, ikm); }

std::optional<Bytes> hkdfSha256Expand(ByteView prk, ByteView info, std::size_t length) {
    // HKDF requires a pseudorandom key of at least one hash length. hkdfSha256 skips this check
    // because its key comes straight from extract and is exactly that long.
    if (prk.size() < kSha256Size) return std::nullopt;
    return expand(prk, info, length);
}

std::optional<Bytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    if (length == 0 || length > 255 * kSha256Size) return std::nullopt;
    auto prk = extract(salt, ikm);
    if (!prk) return std::nullopt;
    auto out = expand(*prk, info, length);
    // Wiped before the result is returned, whether or not the expansion succeeded.
    secureZero(*prk);
    return out;
}

std::string toHex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half comes first: 0xa7 gives 'a' then '7', and 0x05 keeps its leading zero as
        // "05".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

void secureZero(std::span<std::uint8_t> bytes) {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace cg::platform::crypto
