/*
 * Feeds list text to the compiler in pieces and checks the binary file, the metadata and the line
 * counts that come out. Text goes in through consume, then encode returns the bytes or write puts
 * them on disk, where BlocklistTable reads them back. The tests also pin the refusals (too many
 * entries, no entries, oversized metadata) and which comment lines supply title, version and date.
 * Most of them share the output() settings, and two of them compile the kSample text through
 * compileInChunks.
 */
#include "blocklist/blocklist_compiler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "blocklist/blocklist_table.h"
#include "fixtures.h"
#include "temp_dir.h"

namespace cg {
namespace {

using cg::testing::readFile;
using cg::testing::TempDir;

// Settings for a custom list. The build time carries half a second on purpose, to show that the
// header keeps whole seconds; sub decides whether names below a listed domain match too.
BlocklistCompiler::Output output(bool sub = true) {
    return {"custom-1a2b3c4d", "Mine", "2026.11.30", sub, 1795996800.5, {"https://lists.example/hosts.txt"}, std::nullopt};
}

// Mixes both line endings, a repeated name, capitals, a dot at the end of a name, foreign syntax,
// a line over the length limit and a last line without a line break.
const std::string kSample =
    "# Title: Sample list\r\n"
    "# Version: 42\n"
    "! Last modified: 30 Nov 2026\n"
    "# Title: ignored second title\n"
    "\n"
    "0.0.0.0 ads.example.com Tracker.Example.NET.\r\n"
    "127.0.0.1 localhost\n"
    "ads.example.com\n"
    "1.2.3.4\n"
    "2001:DB8::1\n"
    "||adblock.example^\n"
    "*.wild.example\n"
    "not a valid line\n" +
    std::string(5000, 'x') + "\n" +
    "last.example.org";

struct Compiled {
    std::string bytes;
    BlocklistCompiler::Result result;
    BlocklistCompiler::Stats stats;
};

// Passes the text on in pieces of at most chunk bytes, so a line may be spread over many consume
// calls. The counts are read after encode, because a last line without a line break is complete
// only once the input has ended.
Compiled compileInChunks(const std::string& text, std::size_t chunk, const BlocklistCompiler::Output& out = output()) {
    BlocklistCompiler compiler(4'000'000);
    for (std::size_t i = 0; i < text.size(); i += chunk) compiler.consume(std::string_view(text).substr(i, chunk));
    Compiled c;
    c.bytes = compiler.encode(out, c.result);
    c.stats = compiler.stats();
    return c;
}

TEST(BlocklistCompilerTest, CompilesTheDocumentedFile) {
    Compiled c = compileInChunks(kSample, kSample.size());
    // The five are the hosts line with two names, the repeated ads.example.com, the two addresses
    // and last.example.org. The localhost line is ignored and appears in none of the three counts.
    EXPECT_EQ(c.stats.acceptedLines, 5);
    EXPECT_EQ(c.stats.unsupportedLines, 2);
    EXPECT_EQ(c.stats.invalidLines, 2);
    EXPECT_EQ(c.stats.title, "Sample list");
    EXPECT_EQ(c.stats.upstreamVersion, "42");
    EXPECT_EQ(c.stats.upstreamLastModified, "30 Nov 2026");

    // The last three numbers are 3 domains, 2 addresses and 4 skipped lines (2 unsupported + 2
    // invalid). ads.example.com stands in two accepted lines but is counted once here.
    BlocklistFileMetadata expected{"custom-1a2b3c4d", "Mine", "2026.11.30", {"https://lists.example/hosts.txt"}, "42",
                                   "30 Nov 2026", std::nullopt, 3, 2, 4};
    EXPECT_EQ(c.result.metadata, expected);
    // The whole file equals one built independently from the expected entries.
    EXPECT_EQ(c.bytes, cg::testing::compiledFile({"ads.example.com", "tracker.example.net", "last.example.org", "1.2.3.4", "2001:db8::1"},
                                                 true, expected.encodedJSON()));
    EXPECT_EQ(c.result.header.entryCount, 5u);
    // The version text "2026.11.30" is stored as the number 20261130.
    EXPECT_EQ(c.result.header.listVersion, 20261130u);
    EXPECT_EQ(c.result.header.builtAt, 1795996800);
}

TEST(BlocklistCompilerTest, ChunkBordersDoNotChangeTheFile) {
    const Compiled whole = compileInChunks(kSample, kSample.size());
    // 1 to 7 cut inside names and between "\r" and "\n"; 4095 to 4098 lie around the 4096-byte
    // line limit; 5000 and 5001 are the length of the overlong line without and with its line
    // break.
    for (std::size_t chunk : {1, 2, 3, 7, 64, 4095, 4096, 4097, 4098, 5000, 5001}) {
        Compiled split = compileInChunks(kSample, chunk);
        EXPECT_EQ(split.bytes, whole.bytes) << "chunk " << chunk;
        EXPECT_EQ(split.stats, whole.stats) << "chunk " << chunk;
    }
    // Puts one more "\r" before each line break, so lines that had "\r\n" now end in "\r\r\n". The
    // file must stay the same to the byte.
    std::string crlf;
    for (char ch : kSample) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    EXPECT_EQ(compileInChunks(crlf, 3).bytes, whole.bytes);
}

TEST(BlocklistCompilerTest, RoundTripThroughTheTable) {
    TempDir dir;
    // Neither folder exists yet; write has to create them.
    auto path = dir / "nested/folder/list.bkbl";
    BlocklistCompiler compiler(100);
    compiler.consume("0.0.0.0 tracker.test\n::ffff:5.6.7.8\n2001:0db8:0000::0001\nexact.only.test\n");
    auto result = compiler.write(path, output(true));
    auto table = BlocklistTable::open(path);
    EXPECT_EQ(table->header(), result.header);
    EXPECT_EQ(table->metadata(), result.metadata);
    EXPECT_EQ(table->match("tracker.test"), "tracker.test");
    // match returns the listed name that covers the query, not the query itself.
    EXPECT_EQ(table->match("a.b.tracker.test"), "tracker.test");
    EXPECT_EQ(table->match("sub.exact.only.test"), "exact.only.test");
    // Matching climbs from the queried name to its parents, never down: listing exact.only.test
    // says nothing about only.test.
    EXPECT_FALSE(table->match("only.test"));
    EXPECT_TRUE(table->contains(std::string_view("::ffff:5.6.7.8")));
    EXPECT_TRUE(table->contains(std::string_view("2001:db8::1")));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    // Writes over the same path while the first table is still open. A table opened afterwards
    // sees the new content, and without the subdomain flag only the exact name matches.
    BlocklistCompiler flat(100);
    flat.consume("tracker.test\n");
    flat.write(path, output(false));
    auto replaced = BlocklistTable::open(path);
    EXPECT_FALSE(replaced->match("a.tracker.test"));
    EXPECT_TRUE(replaced->match("tracker.test"));
}

TEST(BlocklistCompilerTest, EntryLimitCountsDuplicatesAndStopsAtTheCrossingLine) {
    // Reaching the limit is allowed; the repeated a.test counts twice, so three lines make 3
    // entries.
    BlocklistCompiler exact(3);
    exact.consume("a.test\na.test\n0.0.0.0 b.test\n");
    EXPECT_EQ(exact.entryCountSoFar(), 3);

    BlocklistCompiler over(3);
    try {
        // c.test is the fourth entry and crosses the limit of 3. Its line still counts as
        // accepted, giving 4 entries and 3 lines, and d.test is never read.
        over.consume("a.test\na.test\n0.0.0.0 b.test c.test\nd.test\n");
        FAIL();
    } catch (const BlocklistCompilerError& e) {
        EXPECT_EQ(e, BlocklistCompilerError::tooManyEntries(3));
    }
    EXPECT_EQ(over.entryCountSoFar(), 4);
    EXPECT_EQ(over.stats().acceptedLines, 3);
}

TEST(BlocklistCompilerTest, NothingUsableWritesNothing) {
    TempDir dir;
    BlocklistCompiler compiler(100);
    compiler.consume("# only\n\n0.0.0.0 localhost\n! comment\n");
    auto path = dir / "x/list.bkbl";
    try {
        compiler.write(path, output());
        FAIL();
    } catch (const BlocklistCompilerError& e) {
        EXPECT_EQ(e, BlocklistCompilerError::noEntries());
    }
    // Not even the parent folder is made, so the check for entries has to come before any change
    // on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(BlocklistCompilerTest, RefusesATrailerNoReaderAccepts) {
    TempDir dir;
    auto path = dir / "list.bkbl";
    BlocklistCompiler compiler(100);
    compiler.consume("a.test\n");
    auto out = output();
    // 1000 addresses of 82 bytes make over 82,000 bytes of metadata, beyond the 65,536 that header
    // validation accepts.
    out.sourceURLs.assign(1000, "https://lists.example/" + std::string(60, 'p'));
    try {
        compiler.write(path, out);
        FAIL();
    } catch (const BlocklistCompilerError& e) {
        EXPECT_EQ(e.code(), BlocklistCompilerError::Code::metadataTooLarge);
        EXPECT_GT(e.value(), 65536);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(BlocklistCompilerTest, HeaderCommentRules) {
    struct Case {
        std::string text;
        BlocklistCompiler::Stats expected;
    };
    std::string sixtyComments;
    for (int i = 0; i < 60; ++i) sixtyComments += "# filler\n";
    std::vector<Case> cases = {
        {"! TITLE: First\n# title: Second\na.test\n", {1, 0, 0, "First", std::nullopt, std::nullopt}},
        {"#!# \tLast Updated:  2026-11-30 10:00:00 \na.test\n", {1, 0, 0, std::nullopt, std::nullopt, "2026-11-30 10:00:00"}},
        {"a.test\nb.test\n" + sixtyComments.substr(9) + "# Last modified: yes\n", {2, 0, 0, std::nullopt, std::nullopt, "yes"}},
        {sixtyComments + "# Last modified: too late\na.test\n", {1, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
        {"# Last modified: " + std::string(300 - 17, 'x') + "\na.test\n", {1, 0, 0, std::nullopt, std::nullopt, std::string(283, 'x')}},
        {"# Last modified: " + std::string(301 - 17, 'x') + "\na.test\n", {1, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
        {"# abcdefghijklmnopqrstu: 21\n# abcdefghijklmnopqrst: 20\na.test\n", {1, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
        {"# Version:\n# Version: 2: with colon\na.test\n", {1, 0, 0, std::nullopt, "2: with colon", std::nullopt}},
        {"# Title: caf\xC3\xA9 \xFF\na.test\n", {1, 0, 0, "caf\xC3\xA9 \xEF\xBF\xBD", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        BlocklistCompiler compiler(100);
        compiler.consume(c.text);
        Compiled unused;
        // Ends the input before the counts are compared; the result is needed only as an argument.
        compiler.encode(output(), unused.result);
        EXPECT_EQ(compiler.stats(), c.expected) << c.text.substr(0, 80);
    }
}

}  // namespace
}  // namespace cg
