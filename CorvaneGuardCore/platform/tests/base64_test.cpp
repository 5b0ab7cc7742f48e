/*
 * Checks that base64 encoding and decoding undo each other, and that malformed text is refused
 * rather than repaired.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

using namespace cg::platform;

TEST(Base64, RoundTripsTheRfcVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), std::string(plain));
    }
    std::string all;
    // Covers zero bytes and those above 127.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64, DecodingIsStrict) {
    // "Zh==" fails on its unused bits: h is 33, binary 100001, and only the top two bits carry
    // data.
    for (const char* bad : {"Zg=", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Z===", "Zg==Zg==", "Zh==", "Zm9=", "Zm9v!A==", "=Zm9"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}
