/*
 * Pins the byte format of live batches and what the decoder refuses. A batch is a version byte, an
 * eight-byte second, a table of strings and a list of records that point into that table, with
 * lengths and counters as variable-length integers. Encoding drops zero counters and trims
 * destinations to a limit; decoding either accepts the whole input or returns nothing. userInfo()
 * and batchFromUserInfo() carry the same bytes as text inside JSON.
 */
#include "traffic/live_codec.h"

#include <gtest/gtest.h>

#include "platform/base64.h"

using namespace cg;
using Kind = TrafficSubject::Kind;

namespace {
// Appending byte by byte keeps embedded zeros, which a string built from a plain C literal would
// stop at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}
// Version 1 and second 0; cases append the string table and the records.
const std::string kHeader = bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0});
}  // namespace

// The second is little-endian: 1700000000 is 0x6553F100. The total uses one empty string for both
// key and destination, so both indexes are 0. 300 takes two bytes, 0xAC 0x02, with the low seven
// bits first.
TEST(TrafficLiveCodec, GoldenBytes) {
    TrafficLiveBatch batch{1700000000, {{TrafficSubject::total(), {300, 5}}}};
    EXPECT_EQ(TrafficLiveCodec::encode(batch, 1500),
              bytes({0x01, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAC, 0x02, 0x05}));
    TrafficLiveBatch empty{1700000000, {}};
    EXPECT_EQ(TrafficLiveCodec::encode(empty, 1500), bytes({0x01, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0, 0x00, 0x00}));
    TrafficLiveBatch zeros{1700000000, {{TrafficSubject::app("a"), {0, 0}}}};
    // A subject with zero counters leaves no trace, not even its name in the string table.
    EXPECT_EQ(TrafficLiveCodec::encode(zeros, 1500), TrafficLiveCodec::encode(empty, 1500));
}

// A negative second and the largest counter must survive unchanged. The encoder writes a subject
// once, but the decoder also accepts repeats and adds them: 5 + 6 = 11 out and 0 + 1 = 1 in.
TEST(TrafficLiveCodec, RoundTripAndSummingOfRepeatedSubjects) {
    TrafficLiveBatch batch{-42,
                           {{TrafficSubject::total(), {UINT64_MAX, 1}},
                            {TrafficSubject::app("com.a"), {10, 20}},
                            {{Kind::domain, "com.a", "example.com"}, {7, 0}},
                            {{Kind::ip, "com.a", "2001:db8::1"}, {0, 9}}}};
    EXPECT_EQ(TrafficLiveCodec::decode(TrafficLiveCodec::encode(batch, 1500)), batch);
    // Two records of one subject: kind 1, key "a", empty destination, twice.
    auto twice = kHeader + bytes({0x02, 0x01, 'a', 0x00, 0x02, 0x01, 0x00, 0x01, 0x05, 0x00, 0x01, 0x00, 0x01, 0x06, 0x01});
    auto decoded = TrafficLiveCodec::decode(twice);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->counters.at(TrafficSubject::app("a")), (TrafficCounter{11, 1}));
}

// The limit applies to destinations alone and keeps the largest. With 2, c and its 100 bytes go,
// leaving total, app, a and b; the app still reports 900, so its sum may exceed that of the
// destinations sent. A negative limit acts like 0.
TEST(TrafficLiveCodec, TrimsDestinationsButKeepsAppAndTotalEntries) {
    TrafficLiveBatch batch{1,
                           {{TrafficSubject::total(), {900, 0}},
                            {TrafficSubject::app("k"), {900, 0}},
                            {{Kind::domain, "k", "a"}, {500, 0}},
                            {{Kind::domain, "k", "b"}, {300, 0}},
                            {{Kind::domain, "k", "c"}, {100, 0}}}};
    auto decoded = TrafficLiveCodec::decode(TrafficLiveCodec::encode(batch, 2));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->counters.size(), 4u);
    EXPECT_FALSE(decoded->counters.contains({Kind::domain, "k", "c"}));
    EXPECT_EQ(decoded->counters.at(TrafficSubject::app("k")).bytesOut, 900u);
    EXPECT_EQ(TrafficLiveCodec::decode(TrafficLiveCodec::encode(batch, 3))->counters.size(), 5u);
    EXPECT_EQ(TrafficLiveCodec::decode(TrafficLiveCodec::encode(batch, -1))->counters.size(), 2u);
}

// Keys are limited to 4096 bytes. The second key comes back as its 4093 letters, with the
// three-byte character gone as a whole, so the result remains valid UTF-8, which the decoder
// insists on.
TEST(TrafficLiveCodec, LongStringsAreCutOnACharacterBoundary) {
    std::string ascii(5000, 'x');
    std::string threeByte(4093, 'y');
    threeByte += "\xE2\x82\xAC";  // ends exactly at byte 4096
    threeByte += "tail";
    for (auto [key, expected] : {std::pair{ascii, std::size_t{4096}}, std::pair{threeByte, std::size_t{4093}}}) {
        TrafficLiveBatch batch{1, {{TrafficSubject::app(key), {1, 0}}}};
        auto decoded = TrafficLiveCodec::decode(TrafficLiveCodec::encode(batch, 10));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->counters.begin()->first.processKey.size(), expected);
    }
}

TEST(TrafficLiveCodec, DecoderRejects) {
    std::string oneRecord = kHeader + bytes({0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01});
    // The base record must decode; otherwise the cases derived from it, the cut record and the
    // trailing byte, would prove nothing.
    ASSERT_TRUE(TrafficLiveCodec::decode(oneRecord));
    // Writes seven bits per byte, lowest first, with the high bit set while more follow: 200001
    // becomes 0xC1 0x9A 0x0C.
    auto leb = [](std::uint64_t v) {
        std::string s;
        while (v >= 0x80) {
            s += static_cast<char>((v & 0x7F) | 0x80);
            v >>= 7;
        }
        s += static_cast<char>(v);
        return s;
    };
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"version 0", bytes({0x00}) + kHeader.substr(1) + bytes({0, 0})},
        {"version 2", bytes({0x02}) + kHeader.substr(1) + bytes({0, 0})},
        {"short second", bytes({0x01, 0, 0, 0, 0, 0, 0, 0})},
        {"too many strings", kHeader + leb(200001)},
        {"string too long", kHeader + bytes({0x01}) + leb(4097) + std::string(4097, 'a') + bytes({0x00})},
        {"length past end", kHeader + bytes({0x01, 0x05, 'a', 'b'})},
        {"invalid utf8", kHeader + bytes({0x01, 0x01, 0xFF, 0x00})},
        {"missing record count", kHeader + bytes({0x00})},
        {"too many records", kHeader + bytes({0x00}) + leb(100001)},
        {"kind 4", kHeader + bytes({0x01, 0x00, 0x01, 0x04, 0x00, 0x00, 0x01, 0x01})},
        {"index equals count", kHeader + bytes({0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01})},
        {"cut record", oneRecord.substr(0, oneRecord.size() - 1)},
        {"trailing byte", oneRecord + bytes({0x00})},
        {"eleven-byte leb", kHeader + bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00})},
        {"tenth byte 0x02", kHeader + bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00})},
    };
    for (const auto& c : cases) EXPECT_FALSE(TrafficLiveCodec::decode(c.data)) << c.name;

    // Nine bytes of 0xFF carry 63 bits and the tenth adds the last one, giving UINT64_MAX; a tenth
    // byte of 0x02 would need a 65th bit and is refused above. The second counter, 0x80 0x00, is a
    // zero written longer than needed, and is accepted.
    auto max = kHeader + bytes({0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x00});
    auto decoded = TrafficLiveCodec::decode(max);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->counters.at(TrafficSubject::total()), (TrafficCounter{UINT64_MAX, 0}));
}

TEST(TrafficLiveCodec, UserInfo) {
    TrafficLiveBatch batch{5, {{TrafficSubject::app("a"), {1, 2}}, {TrafficSubject::app("z"), {0, 0}}}};
    auto info = TrafficLiveCodec::userInfo(batch, 1500);
    auto back = TrafficLiveCodec::batchFromUserInfo(&info);
    ASSERT_TRUE(back);
    // Only a is left, since z has no traffic.
    EXPECT_EQ(back->counters.size(), 1u);
    EXPECT_FALSE(TrafficLiveCodec::batchFromUserInfo(nullptr));
    // A missing key, a value that is not a string, and strings that yield no batch all give an
    // empty result instead of an exception.
    for (auto bad : {nlohmann::json::object(), nlohmann::json{{"batch", 5}}, nlohmann::json{{"batch", "AQ==\n"}},
                     nlohmann::json{{"batch", "!!!!"}}}) {
        EXPECT_FALSE(TrafficLiveCodec::batchFromUserInfo(&bad)) << bad.dump();
    }
}
