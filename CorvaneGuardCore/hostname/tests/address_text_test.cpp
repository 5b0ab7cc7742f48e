#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

#include "hostname/detail/address_text.h"

namespace cg {
namespace {

std::string platformText(int family, const std::uint8_t* bytes) {
    char out[INET6_ADDRSTRLEN];
    return inet_ntop(family, bytes, out, sizeof out);
}

// The parser's own formatter must write exactly what inet_ntop writes, since addresses from
// DNS and from normalizedIPAddress are compared as text.
TEST(AddressTextTest, MatchesInetNtop) {
    std::mt19937 random(7);
    std::uint8_t b[16];
    for (int round = 0; round < 50000; ++round) {
        // Mostly zero words, so that every shape of zero run, ::ffff: and :: prefix turns up.
        for (int w = 0; w < 8; ++w) {
            const auto pick = random() % 4;
            const unsigned word = pick < 2 ? 0 : pick == 2 ? 0xffff : random() & 0xffff;
            b[2 * w] = static_cast<std::uint8_t>(word >> 8);
            b[2 * w + 1] = static_cast<std::uint8_t>(random() % 5 == 0 ? 0 : word);
        }
        ASSERT_EQ(hostname_detail::ipv6Text(b), platformText(AF_INET6, b));
        ASSERT_EQ(hostname_detail::ipv4Text(b + 12), platformText(AF_INET, b + 12));
    }
    for (int v = 0; v < 256; ++v) {
        const std::uint8_t quad[4] = {static_cast<std::uint8_t>(v), 0, 10, 255};
        ASSERT_EQ(hostname_detail::ipv4Text(quad), platformText(AF_INET, quad));
    }
}

}  // namespace
}  // namespace cg
