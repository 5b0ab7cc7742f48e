/*
 * Checks how DNSOverTCPFramer cuts length-prefixed DNS messages out of TCP streams that arrive as
 * chunks with offsets. append returns the messages a chunk completes, and hasStream shows whether
 * state was kept, so tests pair the two to tell a stream that waits for more from one that was
 * dropped. The cases cover repeated bytes, gaps, bad lengths, limits, eviction and use from
 * several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "hostname/dns_over_tcp_framer.h"

namespace cg {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<DNSOverTCPFramer::Message>;

// Different values of n give different ids through the first byte alone. The last byte is set too
// and wraps at 256: 200 * 7 = 1400 gives 120.
DNSOverTCPFramer::StreamID stream(std::uint8_t n) {
    DNSOverTCPFramer::StreamID id{};
    id[0] = n;
    id[15] = static_cast<std::uint8_t>(n * 7);
    return id;
}

// Puts the length before the message, high byte first: {1, 2, 3} becomes {0, 3, 1, 2, 3}. Two
// bytes can count up to 65535.
Bytes framed(const Bytes& message) {
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kFirst{1, 2, 3};
const Bytes kSecond{4, 5, 6, 7, 8};

TEST(DNSOverTCPFramerTest, StreamStartsOnlyAtOffsetZero) {
    DNSOverTCPFramer framer;
    EXPECT_TRUE(framer.append(stream(1), 5, framed(kFirst)).empty());
    EXPECT_FALSE(framer.hasStream(stream(1)));
    EXPECT_EQ(framer.append(stream(1), 0, framed(kFirst)), Messages{kFirst});
    EXPECT_TRUE(framer.append(stream(2), -1, framed(kFirst)).empty());
    // An empty chunk at offset 0 leaves no state behind, unlike one that carries part of a
    // message.
    EXPECT_TRUE(framer.append(stream(2), 0, {}).empty());
    EXPECT_FALSE(framer.hasStream(stream(2)));
}

TEST(DNSOverTCPFramerTest, ReassemblesAcrossChunksAndToleratesRepeats) {
    DNSOverTCPFramer framer;
    // Twelve bytes: the first message fills offsets 0 to 4 and the second 5 to 11. The chunk sent
    // from offset 3 thus repeats two bytes before its new ones.
    const auto wire = concat({framed(kFirst), framed(kSecond)});
    // Length bytes first, then the body: the message comes with the chunk that completes it.
    EXPECT_TRUE(framer.append(stream(1), 0, Bytes(wire.begin(), wire.begin() + 2)).empty());
    EXPECT_EQ(framer.append(stream(1), 2, Bytes(wire.begin() + 2, wire.begin() + 5)), Messages{kFirst});
    // A chunk repeating received bytes adds only its new tail.
    EXPECT_EQ(framer.append(stream(1), 3, Bytes(wire.begin() + 3, wire.end())), Messages{kSecond});
    // A chunk wholly inside the received range adds nothing.
    EXPECT_TRUE(framer.append(stream(1), 0, Bytes(wire.begin(), wire.begin() + 4)).empty());
    // Two messages in one chunk come back in order.
    EXPECT_EQ(framer.append(stream(3), 0, wire), (Messages{kFirst, kSecond}));
}

TEST(DNSOverTCPFramerTest, ByteByByteStream) {
    DNSOverTCPFramer framer;
    // 3000 is 0x0BB8, so both length bytes matter; arriving one at a time, they must be kept
    // between calls.
    const Bytes big(3000, 0xab);
    const auto wire = concat({framed(kFirst), framed(big), framed(kSecond)});
    Messages got;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        for (auto& m : framer.append(stream(9), static_cast<std::int64_t>(i), Bytes{wire[i]})) got.push_back(std::move(m));
    }
    EXPECT_EQ(got, (Messages{kFirst, big, kSecond}));
}

TEST(DNSOverTCPFramerTest, FaultsForgetTheStream) {
    {
        // A gap: the stream goes, and its next chunk (not at 0) is refused.
        DNSOverTCPFramer framer;
        // Received bytes end at offset 3, so the chunk at 4 leaves one byte missing.
        framer.append(stream(1), 0, Bytes{0, 3, 1});
        EXPECT_TRUE(framer.append(stream(1), 4, Bytes{2, 3}).empty());
        EXPECT_FALSE(framer.hasStream(stream(1)));
        EXPECT_TRUE(framer.append(stream(1), 3, Bytes{2, 3}).empty());
        // A new stream may start again at 0.
        EXPECT_EQ(framer.append(stream(1), 0, framed(kFirst)), Messages{kFirst});
    }
    {
        // A zero length prefix drops the messages already cut in the same chunk too.
        DNSOverTCPFramer framer;
        EXPECT_TRUE(framer.append(stream(1), 0, concat({framed(kFirst), Bytes{0, 0}})).empty());
        EXPECT_FALSE(framer.hasStream(stream(1)));
    }
    {
        // Lowers the message limit to 512. The prefix 0x0201 announces 513 and is refused as soon
        // as both its bytes are in, before any body arrives.
        DNSOverTCPFramer framer(128, 512, 131074);
        EXPECT_EQ(framer.append(stream(1), 0, framed(Bytes(512, 1))).size(), 1u);
        EXPECT_TRUE(framer.append(stream(2), 0, Bytes{0x02, 0x01}).empty());
        EXPECT_FALSE(framer.hasStream(stream(2)));
    }
    {
        // Over the buffer limit in one chunk, although complete messages lie inside.
        DNSOverTCPFramer framer;
        Bytes wire;
        while (wire.size() < 131074) {
            // Pieces take 1002 bytes with their prefix. After 130 of them 814 bytes are left, so
            // the last body is 812 and the total lands exactly on the limit.
            const auto piece = framed(Bytes(std::min<std::size_t>(1000, 131074 - wire.size() - 2), 7));
            wire.insert(wire.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(wire.size(), 131074u);
        EXPECT_FALSE(framer.append(stream(1), 0, wire).empty());
        // A lone zero byte is half a prefix and no fault in itself, so the refusal below comes
        // from the size.
        wire.push_back(0);
        EXPECT_TRUE(framer.append(stream(2), 0, wire).empty());
        EXPECT_FALSE(framer.hasStream(stream(2)));
    }
}

TEST(DNSOverTCPFramerTest, EvictsLeastRecentlyTouchedStream) {
    DNSOverTCPFramer framer;
    // A prefix without its body keeps the stream waiting, which fills the default limit of 128
    // streams.
    for (std::uint8_t i = 0; i < 128; ++i) framer.append(stream(i), 0, Bytes{0, 5});
    framer.append(stream(0), 2, Bytes{1});  // stream 0 is touched again; stream 1 is now the oldest
    framer.append(stream(200), 0, Bytes{0, 5});
    EXPECT_EQ(framer.streamCount(), 128u);
    EXPECT_TRUE(framer.hasStream(stream(0)));
    EXPECT_FALSE(framer.hasStream(stream(1)));
    EXPECT_TRUE(framer.hasStream(stream(200)));
}

TEST(DNSOverTCPFramerTest, LimitsAreClampedAndFinishForgets) {
    const DNSOverTCPFramer low(0, 0, 2);
    EXPECT_EQ(low.maximumStreams(), 1);
    EXPECT_EQ(low.maximumMessageLength(), 1);
    // The buffer limit is raised to hold one message of the greatest length and its two prefix
    // bytes: 1 + 2 = 3.
    EXPECT_EQ(low.maximumBufferedBytes(), 3);
    EXPECT_EQ(DNSOverTCPFramer(5, 70000, 10).maximumMessageLength(), 65535);
    const DNSOverTCPFramer defaults;
    EXPECT_EQ(defaults.maximumStreams(), 128);
    EXPECT_EQ(defaults.maximumMessageLength(), 65535);
    EXPECT_EQ(defaults.maximumBufferedBytes(), 131074);

    DNSOverTCPFramer framer;
    framer.finish(stream(4));  // no state: nothing happens
    framer.append(stream(4), 0, Bytes{0, 3, 1});
    framer.finish(stream(4));
    EXPECT_FALSE(framer.hasStream(stream(4)));
    // These bytes would have completed the message; after finish they count as a new stream that
    // does not start at 0.
    EXPECT_TRUE(framer.append(stream(4), 3, Bytes{2, 3}).empty());
}

TEST(DNSOverTCPFramerTest, ManyThreadsOnSeparateStreams) {
    DNSOverTCPFramer framer;
    std::vector<std::thread> threads;
    std::vector<std::size_t> counts(8, 0);
    for (std::uint8_t t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        // Threads share the framer but write to separate elements of counts, whose size is fixed
        // beforehand.
        threads.emplace_back([&, t] {
            const auto wire = framed(kSecond);
            for (int m = 0; m < 200; ++m) {
                for (std::size_t i = 0; i < wire.size(); ++i) {
                    // Offsets run on across messages: a framed message takes 7 bytes, so message 1
                    // starts at 7 and message 2 at 14.
                    counts[t] += framer.append(stream(t), static_cast<std::int64_t>(m * wire.size() + i), Bytes{wire[i]}).size();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counts, std::vector<std::size_t>(8, 200));
}

}  // namespace
}  // namespace cg
