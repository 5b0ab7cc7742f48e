/*
 * Pins the binary format of compiled lists: the 64-byte header, the JSON trailer, the hash
 * function, and the conversion between dates and version texts. A file is the header, then 8 bytes
 * for each entry, then the trailer, and validate checks that the offsets and the file size agree
 * with that. Parsing and validation are separate steps: parse needs only enough bytes and the
 * right magic, while limits and layout are judged by validate, which is told the file size. Most
 * expected values are written out in full, so a change of format cannot pass unnoticed.
 */
#include "blocklist/blocklist_file.h"

#include <gtest/gtest.h>

#include <functional>

namespace cg {
namespace {

// Reads the bytes as unsigned char; with a signed char, 0xe9 would be negative and index before
// the digits. The high half comes first, so 0xe9 gives "e9".
std::string hexOf(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// 3 entries and a 100-byte trailer, so the matching file has 64 + 3 * 8 + 100 = 188 bytes.
BlocklistFileHeader sampleHeader() {
    return BlocklistFileHeader({BlocklistFileHeader::Flags::matchSubdomains}, 20240105, 1704412800, 3, 100);
}

TEST(BlocklistFileHeaderTest, EncodesTheGoldenBytes) {
    const std::string bytes = sampleHeader().encoded();
    ASSERT_EQ(bytes.size(), 64u);
    // Numbers are little-endian: 20240105 is 0x0134d6e9 and appears as e9d63401. The table starts
    // at 0x40 = 64 and the trailer at 0x58 = 88, right after three 8-byte entries. Twelve zero
    // bytes fill the header up to 64.
    EXPECT_EQ(hexOf(bytes),
              "424b424c" "0100" "0100" "01000000" "e9d63401" "8046976500000000" "0300000000000000"
              "4000000000000000" "5800000000000000" "64000000" "000000000000000000000000");
    EXPECT_EQ(BlocklistFileHeader::parse(bytes), sampleHeader());
    EXPECT_NO_THROW(sampleHeader().validate(64 + 24 + 100));
}

TEST(BlocklistFileHeaderTest, ParseNeedsSixtyFourBytesAndTheMagic) {
    std::string good = sampleHeader().encoded();
    try {
        // The magic is intact here, so length alone decides: one byte short is already truncated.
        BlocklistFileHeader::parse(good.substr(0, 63));
        FAIL();
    } catch (const BlocklistFileError& e) {
        EXPECT_EQ(e, BlocklistFileError::truncated());
    }
    std::string wrong = good;
    wrong[3] = 'X';
    try {
        BlocklistFileHeader::parse(wrong);
        FAIL();
    } catch (const BlocklistFileError& e) {
        EXPECT_EQ(e, BlocklistFileError::notABlocklist());
    }
    // Reserved bytes and unknown flag bits are not looked at.
    std::string extra = good + "tail";
    extra[60] = 0x7f;
    // Byte 9 is the second byte of the little-endian flags, so 0x10 there adds 0x1000 to the
    // existing 1. The unknown bit is kept in rawValue and does not disturb the known one.
    extra[9] = 0x10;
    auto parsed = BlocklistFileHeader::parse(extra);
    EXPECT_EQ(parsed.flags.rawValue, 0x1001u);
    EXPECT_TRUE(parsed.flags.contains(BlocklistFileHeader::Flags::matchSubdomains));
    EXPECT_NO_THROW(parsed.validate(64 + 24 + 100));
}

TEST(BlocklistFileHeaderTest, ValidationRules) {
    struct Case {
        const char* name;
        std::function<void(BlocklistFileHeader&)> change;
        std::uint64_t fileSize;
        // Empty when the header must pass.
        std::optional<BlocklistFileError> error;
    };
    const std::uint64_t size = 64 + 24 + 100;
    // Moves the trailer offset along with the count, so that only the count can be wrong. For 2^61
    // entries 8 * n wraps to 0 and the offset becomes 64, which fits a file of 164 bytes; only the
    // upper limit on the count catches it.
    auto withEntries = [](std::uint64_t n) {
        return [n](BlocklistFileHeader& h) {
            h.entryCount = n;
            h.metadataOffset = 64 + 8 * n;
        };
    };
    // Format 2 with hash 7 shows that the format is checked before the hash. The limits,
    // 16,000,000 entries and 65,536 trailer bytes, are themselves allowed. For "metadata offset
    // off by 8" the file size grows by 8 too, so offset and length still add up and only the gap
    // after the table is wrong. A bare header with no entries and no trailer is valid.
    std::vector<Case> cases = {
        {"as built", [](BlocklistFileHeader&) {}, size, std::nullopt},
        {"format 2, hash 7", [](BlocklistFileHeader& h) { h.formatVersion = 2; h.hashAlgorithm = 7; }, size,
         BlocklistFileError::unsupportedFormat(2)},
        {"hash 7", [](BlocklistFileHeader& h) { h.hashAlgorithm = 7; }, size, BlocklistFileError::unsupportedHash(7)},
        {"16,000,000 entries", withEntries(16'000'000), 64 + 8 * 16'000'000ULL + 100, std::nullopt},
        {"16,000,001 entries", withEntries(16'000'001), 64 + 8 * 16'000'001ULL + 100, BlocklistFileError::corrupt()},
        {"entry count that wraps the offset", withEntries(1ULL << 61), 64 + 100, BlocklistFileError::corrupt()},
        {"trailer 65,536", [](BlocklistFileHeader& h) { h.metadataLength = 65536; }, 64 + 24 + 65536, std::nullopt},
        {"trailer 65,537", [](BlocklistFileHeader& h) { h.metadataLength = 65537; }, 64 + 24 + 65537, BlocklistFileError::corrupt()},
        {"table offset 72", [](BlocklistFileHeader& h) { h.tableOffset = 72; }, size, BlocklistFileError::corrupt()},
        {"metadata offset off by 8", [](BlocklistFileHeader& h) { h.metadataOffset += 8; }, size + 8, BlocklistFileError::corrupt()},
        {"file one byte longer", [](BlocklistFileHeader&) {}, size + 1, BlocklistFileError::corrupt()},
        {"file one byte shorter", [](BlocklistFileHeader&) {}, size - 1, BlocklistFileError::corrupt()},
        {"empty table, no trailer", [](BlocklistFileHeader& h) { h = BlocklistFileHeader({}, 1, 0, 0, 0); }, 64, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh header for each case, as change alters it in place.
        BlocklistFileHeader h = sampleHeader();
        c.change(h);
        try {
            h.validate(c.fileSize);
            // Reached only when validate did not throw.
            EXPECT_FALSE(c.error) << c.name;
        } catch (const BlocklistFileError& e) {
            // Must be an ASSERT: the next line dereferences the optional.
            ASSERT_TRUE(c.error) << c.name << ": " << e.what();
            EXPECT_EQ(e, *c.error) << c.name << ": " << e.what();
        }
    }
}

TEST(BlocklistFileErrorTest, LogTextNamesTheCaseAndPayload) {
    EXPECT_STREQ(BlocklistFileError::cannotOpen(2).what(), "cannotOpen(2)");
    EXPECT_STREQ(BlocklistFileError::unsupportedHash(7).what(), "unsupportedHash(7)");
    EXPECT_STREQ(BlocklistFileError::corrupt().what(), "corrupt");
}

// Fixed results catch a change of the algorithm, which comparing the function with itself would
// not. A null pointer with length 0 hashes like the empty text. Case matters, so names have to be
// lower-cased before they are hashed, both when a list is built and when it is searched.
TEST(BlocklistHashTest, Vectors) {
    EXPECT_EQ(BlocklistHash::hash(""), 0xadca58d282cc69dfULL);
    EXPECT_EQ(BlocklistHash::hash(nullptr, 0), 0xadca58d282cc69dfULL);
    EXPECT_EQ(BlocklistHash::hash("abc"), 0x905730a5a684fc73ULL);
    EXPECT_EQ(BlocklistHash::hash("tracker.test"), 0x2a6a67525459919cULL);
    EXPECT_EQ(BlocklistHash::hash("1.2.3.4"), 0x04c49ef2e25f0ed6ULL);
    const unsigned char bytes[] = {'a', 'b', 'c'};
    EXPECT_EQ(BlocklistHash::hash(bytes, 3), BlocklistHash::hash("abc"));
    // No folding inside the hash.
    EXPECT_NE(BlocklistHash::hash("ABC"), BlocklistHash::hash("abc"));
}

// The text is compared to the byte because it becomes part of the file: keys are sorted, "/" is
// written as "\/", and an optional without a value is left out instead of being written as null.
TEST(BlocklistFileMetadataTest, TrailerHasSortedKeysAndEscapedSlashes) {
    BlocklistFileMetadata m{"custom-1a2b3c4d", "My \"list\"", "2026.11.30", {"https://example.org/a/hosts.txt"},
                            "v1\t2", std::nullopt, "CC BY 3.0", 10, 2, 5};
    EXPECT_EQ(m.encodedJSON(),
              R"({"domainCount":10,"id":"custom-1a2b3c4d","ipCount":2,"license":"CC BY 3.0","name":"My \"list\"",)"
              R"("skippedLineCount":5,"sourceURLs":["https:\/\/example.org\/a\/hosts.txt"],"upstreamVersion":"v1\t2",)"
              R"("version":"2026.11.30"})");
    EXPECT_EQ(BlocklistFileMetadata::decode(m.encodedJSON()), m);

    BlocklistFileMetadata all{"a", "b", "c", {}, "u", "Mon, 1 Jan", std::nullopt, 0, 0, 0};
    EXPECT_EQ(all.encodedJSON(),
              R"({"domainCount":0,"id":"a","ipCount":0,"name":"b","skippedLineCount":0,"sourceURLs":[],)"
              R"("upstreamLastModified":"Mon, 1 Jan","upstreamVersion":"u","version":"c"})");
    // A control character must be escaped to be valid JSON. Both it and the two-byte UTF-8 letter
    // have to survive the round trip.
    BlocklistFileMetadata control{"\x01", "caf\xC3\xA9", "", {}, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0};
    EXPECT_NE(control.encodedJSON().find(R"("id":"\u0001")"), std::string::npos);
    EXPECT_EQ(BlocklistFileMetadata::decode(control.encodedJSON()), control);
}

// Null counts as absent for an optional such as license. The refused texts lack skippedLineCount,
// give sourceURLs as a text, or give ipCount as "1", which is not converted. Failure is an empty
// result, not an exception.
TEST(BlocklistFileMetadataTest, DecodingIgnoresOrderAndUnknownKeysButNotMissingOrMistypedOnes) {
    auto m = BlocklistFileMetadata::decode(
        R"({"version":"1","sourceURLs":["x"],"name":"n","id":"i","extra":[1],"skippedLineCount":0,"ipCount":1,"domainCount":2,"license":null})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->domainCount, 2);
    EXPECT_FALSE(m->license);
    EXPECT_FALSE(BlocklistFileMetadata::decode(R"({"version":"1","sourceURLs":["x"],"name":"n","id":"i","ipCount":1,"domainCount":2})"));
    EXPECT_FALSE(BlocklistFileMetadata::decode(
        R"({"version":"1","sourceURLs":"x","name":"n","id":"i","skippedLineCount":0,"ipCount":1,"domainCount":2})"));
    EXPECT_FALSE(BlocklistFileMetadata::decode(
        R"({"version":"1","sourceURLs":[],"name":"n","id":"i","skippedLineCount":0,"ipCount":"1","domainCount":2})"));
    EXPECT_FALSE(BlocklistFileMetadata::decode("not json"));
}

TEST(BlocklistVersionTest, NumbersAndTexts) {
    const double jan5 = 1704412800;  // 2024-01-05 00:00 UTC
    EXPECT_EQ(BlocklistVersion::number(jan5), 20240105u);
    EXPECT_EQ(BlocklistVersion::number(jan5 + 23.5 * 3600), 20240105u);  // 23:30 UTC, already the 6th east of UTC
    // One second before midnight UTC belongs to the day before.
    EXPECT_EQ(BlocklistVersion::number(jan5 - 1), 20240104u);
    EXPECT_EQ(BlocklistVersion::string(BlocklistVersion::number(jan5)), "2024.01.05");
    // The number is only split into 4, 2 and 2 digits with leading zeros; it is not checked as a
    // date.
    EXPECT_EQ(BlocklistVersion::string(7u), "0000.00.07");
    EXPECT_EQ(BlocklistVersion::stringForDate(jan5 + 100), "2024.01.05");
    // Rounds down to midnight UTC, even a tenth of a second before the next day.
    EXPECT_EQ(BlocklistVersion::startOfDay(jan5 + 86399.9), jan5);
    EXPECT_EQ(BlocklistVersion::number(951782400), 20000229u);  // leap day
}

// Only the first three numbers count, empty parts are skipped and a plus sign is allowed. Days and
// months that run over are carried on: 2024.01.32 is 1 February, 2024.13.01 is 1 January 2025. A
// part that is no number, or one too large, refuses the whole text.
TEST(BlocklistVersionTest, DatesFromVersionTexts) {
    struct Case {
        const char* text;
        std::optional<double> date;
    } cases[] = {
        {"2024.1.5", 1704412800},
        {"2024.01.05", 1704412800},
        {"2024.01.05.99", 1704412800},
        {"2024..01.05", 1704412800},
        {"+2024.01.05", 1704412800},
        {"2024.01.32", 1706745600},  // 1 February
        {"2024.13.01", 1735689600},  // 1 January 2025
        {"2026.11.30", 1795996800},
        {"2024.01", std::nullopt},
        {"2024.x.01.05", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999.1.1", std::nullopt},
    };
    // Exact comparison of doubles is fine here, since midnights are whole seconds.
    for (const auto& c : cases) EXPECT_EQ(BlocklistVersion::date(c.text), c.date) << c.text;
}

}  // namespace
}  // namespace cg
