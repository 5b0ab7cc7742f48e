/*
 * Compares the cryptographic functions with known answers, then feeds them wrong sizes and damaged
 * data. For AES-256-CBC the one-shot ciphertext is first tied to its vector and then serves as the
 * reference that the appending and streaming forms must reproduce. Failure shows as an empty
 * optional or as false, so tests assert that a result is present before they read it.
 */
#include "platform/crypto.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <string>

namespace cg::platform::crypto {
namespace {

// Turns each pair of digits into one byte, so "0b" gives 11. A single digit left over at the end
// is ignored, and a pair that does not start with a hex digit makes stoi throw.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Published vectors pin each primitive to its standard, so a wrong mode or key size cannot pass.
TEST(CryptoVectorsTest, Aes256CbcMatchesSp800_38a) {
    auto key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    auto iv = fromHex("000102030405060708090a0b0c0d0e0f");
    auto plain = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    auto cipher = aes256CbcEncrypt(key, iv, plain);
    ASSERT_TRUE(cipher);
    // Two data blocks plus one whole block of PKCS#7 padding.
    ASSERT_EQ(cipher->size(), 48u);
    // The vector covers only the 32 data bytes. The padding block after them is checked by the
    // decryption below, which must strip it to give back the plaintext.
    EXPECT_EQ(toHex(ByteView(*cipher).first(32)),
              "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    auto back = aes256CbcDecrypt(key, iv, *cipher);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);

    // From pieces split anywhere, appended behind what the buffer holds, the same ciphertext; a
    // wrong key leaves the buffer alone.
    const ByteView whole(plain);
    // The pieces hold 5, 0, 20 and 7 bytes, 32 in all. The block boundary at byte 16 falls inside
    // the 20-byte piece, so bytes must be carried over between pieces, and the empty one must
    // change nothing.
    const ByteView pieces[] = {whole.first(5), ByteView(), whole.subspan(5, 20), whole.subspan(25)};
    Bytes out{1, 2, 3};
    ASSERT_TRUE(aes256CbcEncryptAppending(key, iv, pieces, out));
    EXPECT_EQ(Bytes(out.begin() + 3, out.end()), *cipher);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));
    EXPECT_FALSE(aes256CbcEncryptAppending(ByteView(key).first(16), iv, pieces, out));
    // Still 3 + 48 = 51 bytes, so the refused call added nothing.
    EXPECT_EQ(out.size(), 3 + cipher->size());

    // Streamed in chunks of any size from one block up, the same ciphertext, no chunk larger
    // than asked; a sink that refuses stops it.
    const PlaintextWriter writer = [&](const std::function<bool(ByteView)>& feed) {
        for (const ByteView piece : pieces) {
            if (!feed(piece)) return false;
        }
        return true;
    };
    // 16 is the smallest size allowed, 17, 31 and 47 are not multiples of the block, and 4096 is
    // larger than the whole 48-byte result.
    for (const std::size_t chunkSize : {16, 17, 31, 32, 47, 4096}) {
        Bytes streamed;
        std::size_t largest = 0;
        ASSERT_TRUE(aes256CbcEncryptStreaming(key, iv, writer, chunkSize, [&](ByteView chunk) {
            largest = std::max(largest, chunk.size());
            streamed.insert(streamed.end(), chunk.begin(), chunk.end());
            return true;
        })) << chunkSize;
        EXPECT_EQ(streamed, *cipher) << chunkSize;
        EXPECT_LE(largest, chunkSize);
    }
    // The sink accepts the first chunk and refuses the second. 48 bytes in chunks of at most 16
    // need three calls or more, so a count of exactly 2 proves that nothing was delivered after
    // the refusal.
    int calls = 0;
    EXPECT_FALSE(aes256CbcEncryptStreaming(key, iv, writer, 16, [&](ByteView) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(aes256CbcEncryptStreaming(ByteView(key).first(16), iv, writer, 64, [](ByteView) { return true; }));
}

TEST(CryptoVectorsTest, Aes128EcbMatchesFips197) {
    auto out = aes128EcbEncryptBlock(fromHex("000102030405060708090a0b0c0d0e0f"),
                                     fromHex("00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(CryptoVectorsTest, Aes128GcmMatchesGcmSpecTestCase2) {
    Bytes key(16, 0), iv(12, 0), plain(16, 0);
    auto sealed = aes128GcmEncrypt(key, iv, {}, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(toHex(*sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
    // Encryption returns the ciphertext with the tag behind it, here 16 + 16 bytes, while
    // decryption takes them as separate arguments, so the output is split first.
    ByteView all(*sealed);
    auto opened = aes128GcmDecrypt(key, iv, {}, all.first(16), all.last(16));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
}

TEST(CryptoVectorsTest, Sha256AndHkdfMatchPublishedVectors) {
    EXPECT_EQ(toHex(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 pieces;
    // Cuts "abc" into "a" and "bc" to show that the digest does not depend on how the input is
    // divided.
    pieces.update(asBytes("a"));
    pieces.update(asBytes("bc"));
    EXPECT_EQ(pieces.finish(), sha256(asBytes("abc")));
    EXPECT_EQ(pieces.finish(), sha256({}));  // reset after finish

    // RFC 5869, test case 1.
    auto ikm = fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    auto salt = fromHex("000102030405060708090a0b0c");
    auto info = fromHex("f0f1f2f3f4f5f6f7f8f9");
    // Argument order differs: extract takes the salt first, while the one-shot hkdfSha256 takes
    // the key material first. Both are plain bytes, so a swap would compile and give a different
    // key.
    auto prk = hkdfSha256Extract(salt, ikm);
    ASSERT_TRUE(prk);
    EXPECT_EQ(toHex(*prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    // 42 bytes is more than one 32-byte SHA-256 output, so expansion needs a second round and
    // keeps only 10 bytes of it.
    auto okm = hkdfSha256Expand(*prk, info, 42);
    ASSERT_TRUE(okm);
    const char* expected = "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
    EXPECT_EQ(toHex(*okm), expected);
    auto oneShot = hkdfSha256(ikm, salt, info, 42);
    ASSERT_TRUE(oneShot);
    EXPECT_EQ(toHex(*oneShot), expected);
}

TEST(CryptoFailureTest, WrongSizesAndDamageGiveNothing) {
    Bytes key(32, 7), iv(16, 1);
    auto cipher = aes256CbcEncrypt(key, iv, asBytes("settings"));
    ASSERT_TRUE(cipher);

    // The calls run while the table is being filled; the loop afterwards only checks that each
    // result is empty.
    struct Case {
        const char* name;
        std::optional<Bytes> result;
    };
    Bytes otherKey(32, 8);
    // "settings" is 8 bytes and pads to one 16-byte block, so this leaves 15 bytes, which is not a
    // whole block.
    Bytes truncated(cipher->begin(), cipher->end() - 1);
    // CBC carries no tag, so another key shows only as bad padding. Key, IV and text are fixed,
    // which makes that row come out the same on every run.
    const Case cases[] = {
        {"short key", aes256CbcEncrypt(Bytes(31, 1), iv, asBytes("x"))},
        {"short iv", aes256CbcEncrypt(key, Bytes(15, 1), asBytes("x"))},
        {"empty ciphertext", aes256CbcDecrypt(key, iv, {})},
        {"partial block", aes256CbcDecrypt(key, iv, truncated)},
        {"other key", aes256CbcDecrypt(otherKey, iv, *cipher)},
        {"gcm bad key", aes128GcmEncrypt(Bytes(32, 0), Bytes(12, 0), {}, {})},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.name;

    Bytes gkey(16, 3), giv(12, 4);
    auto sealed = aes128GcmEncrypt(gkey, giv, asBytes("header"), asBytes("payload"));
    ASSERT_TRUE(sealed);
    ByteView all(*sealed);
    auto body = all.first(all.size() - kGcmTagSize);
    auto tag = all.last(kGcmTagSize);
    // The untouched input has to open first; otherwise the two refusals below would prove nothing.
    // "headeR" then shows that the header is covered by the tag although it is not part of the
    // ciphertext.
    EXPECT_TRUE(aes128GcmDecrypt(gkey, giv, asBytes("header"), body, tag));
    EXPECT_FALSE(aes128GcmDecrypt(gkey, giv, asBytes("headeR"), body, tag));
    // Flips a bit in a copy, because tag is only a view into sealed.
    Bytes flipped(tag.begin(), tag.end());
    flipped[0] ^= 1;
    EXPECT_FALSE(aes128GcmDecrypt(gkey, giv, asBytes("header"), body, flipped));
}

TEST(CryptoRandomTest, FillsBuffersWithFreshBytes) {
    // Both start as zeros, so a randomBytes that reported success without writing would leave them
    // equal and fail the test. Two random 16-byte values are equal by chance only once in 2^128.
    std::array<std::uint8_t, 16> a{}, b{};
    ASSERT_TRUE(randomBytes(a));
    ASSERT_TRUE(randomBytes(b));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace cg::platform::crypto
