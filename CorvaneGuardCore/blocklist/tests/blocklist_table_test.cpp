/*
 * Checks BlocklistTable, the reader of a single compiled list file: what it refuses to open, how
 * it looks up hostnames, addresses and raw hashes, and what a live table sees when its file is
 * replaced. Tests write a file with the fixture helpers, open it and query the result. A file that
 * can't be used makes open() throw a BlocklistFileError, while a lookup without a hit gives an
 * empty result or false. Lookups through a prepared probe are held to the same answers as lookups
 * by name.
 */
#include "blocklist/blocklist_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <optional>

#include "fixtures.h"
#include "temp_dir.h"

namespace cg {
namespace {

using cg::testing::compiledFile;
using cg::testing::TempDir;
using cg::testing::writeFile;

class BlocklistTableTest : public ::testing::Test {
protected:
    // An empty trailer gives a file without metadata. Other text is written as it stands, so a
    // test can also pass something that is not JSON.
    std::shared_ptr<const BlocklistTable> openWith(const std::vector<std::string>& entries, bool sub, const std::string& trailer = "") {
        auto path = dir / "list.bkbl";
        writeFile(path, compiledFile(entries, sub, trailer));
        return BlocklistTable::open(path);
    }

    // Returns the error itself, so tests can compare the kind together with its errno. If the open
    // succeeds, ADD_FAILURE marks the test as failed, and corrupt() is returned just to have a
    // value. That matters for the check that expects corrupt, which would otherwise pass.
    static BlocklistFileError errorOpening(const std::filesystem::path& path) {
        try {
            BlocklistTable::open(path);
        } catch (const BlocklistFileError& e) {
            return e;
        }
        ADD_FAILURE() << "opened " << path;
        return BlocklistFileError::corrupt();
    }

    TempDir dir;
};

TEST_F(BlocklistTableTest, RefusesWhatIsNotAUsableListFile) {
    auto missing = dir / "missing.bkbl";
    EXPECT_EQ(errorOpening(missing), BlocklistFileError::cannotOpen(ENOENT));

    auto real = dir / "real.bkbl";
    writeFile(real, compiledFile({"a.test"}, false));
    auto link = dir / "link.bkbl";
    std::filesystem::create_symlink(real, link);
    // The link leads to a valid list, so the refusal is about the link itself. ELOOP is what an
    // open that does not follow links reports.
    EXPECT_EQ(errorOpening(link), BlocklistFileError::cannotOpen(ELOOP));

    auto folder = dir / "folder.bkbl";
    std::filesystem::create_directory(folder);
    // A directory can be opened for reading, so refusing it takes a look at the file type and not
    // just at the result of the open.
    EXPECT_EQ(errorOpening(folder), BlocklistFileError::notARegularFile());

    // A FIFO named like a list must be refused at once, not block waiting for a writer.
    auto fifo = dir / "fifo.bkbl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(errorOpening(fifo), BlocklistFileError::notARegularFile());

    auto empty = dir / "empty.bkbl";
    writeFile(empty, "");
    EXPECT_EQ(errorOpening(empty), BlocklistFileError::truncated());

    auto text = dir / "text.bkbl";
    // With 100 bytes the file is judged by its content, while the empty one above already fails
    // for its length.
    writeFile(text, std::string(100, 'x'));
    EXPECT_EQ(errorOpening(text), BlocklistFileError::notABlocklist());

    auto longer = dir / "longer.bkbl";
    // Text given to compiledFile as a trailer is accepted even if it is not JSON, but a single
    // byte added behind the finished file makes it corrupt.
    writeFile(longer, compiledFile({"a.test"}, false) + "x");
    EXPECT_EQ(errorOpening(longer), BlocklistFileError::corrupt());

    auto unreadable = dir / "noperm.bkbl";
    writeFile(unreadable, compiledFile({"a.test"}, false));
    ::chmod(unreadable.c_str(), 0);
    // Root may read a file whatever its mode bits say, so the open would succeed and the check
    // makes sense just for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(errorOpening(unreadable), BlocklistFileError::cannotOpen(EACCES));
    }
}

TEST_F(BlocklistTableTest, HostnameLookupWalksParentsOnlyWithTheFlag) {
    // With the flag, the full name is tried first and then each parent that still has a dot. For
    // x.y.tracker.test that means the name itself, y.tracker.test and then tracker.test, which
    // hits. For other.test the walk ends before the bare label test, so that entry does not block
    // everything below it.
    struct Case {
        const char* hostname;
        std::optional<std::string> withFlag;
        std::optional<std::string> withoutFlag;
    } cases[] = {
        {"tracker.test", "tracker.test", "tracker.test"},
        {"ads.tracker.test", "tracker.test", std::nullopt},
        {"a.b.tracker.test", "b.tracker.test", std::nullopt},  // longest parent first
        {"x.y.tracker.test", "tracker.test", std::nullopt},
        {".tracker.test", "tracker.test", std::nullopt},
        {"test", "test", "test"},                            // exact single label
        {"other.test", std::nullopt, std::nullopt},          // never through the parent walk
        {"Tracker.test", std::nullopt, std::nullopt},        // byte-exact
        {"tracker.test.", std::nullopt, std::nullopt},       // candidates tracker.test. and test.
        {"", std::nullopt, std::nullopt},
        {"nottracker.test", std::nullopt, std::nullopt},
    };
    auto with = openWith({"tracker.test", "b.tracker.test", "test"}, true);
    auto without = openWith({"tracker.test", "b.tracker.test", "test"}, false);
    for (const auto& c : cases) {
        auto a = with->match(c.hostname);
        auto b = without->match(c.hostname);
        EXPECT_EQ(a ? std::optional<std::string>(*a) : std::nullopt, c.withFlag) << c.hostname;
        EXPECT_EQ(b ? std::optional<std::string>(*b) : std::nullopt, c.withoutFlag) << c.hostname;
    }
}

// The search that starts where a hash should sit finds every entry and nothing else, for the
// evenly spread hashes the compiler writes and for tables whose hashes bunch up.
TEST_F(BlocklistTableTest, HashLookupFindsEveryEntryAndNothingElseWhateverTheSpread) {
    std::vector<std::uint64_t> spread;
    for (int i = 0; i < 20000; ++i) spread.push_back(BlocklistHash::hash("host" + std::to_string(i) + ".test"));
    std::vector<std::uint64_t> bunched;  // consecutive values, and a second bunch at the top
    // The step of 2 leaves a gap beside each value, so neighbours are near misses: 1000 and 1002
    // are listed, 1001 is not.
    for (std::uint64_t i = 0; i < 5000; ++i) bunched.push_back(1000 + 2 * i);
    // These run down from the largest value in steps of 4. Together with the low bunch they leave
    // a huge empty range between, where a guess from evenly spread hashes lands far off.
    for (std::uint64_t i = 0; i < 5000; ++i) bunched.push_back(~0ull - 4 * i);
    const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> tables = {
        {"spread", spread}, {"bunched", bunched}, {"one", {42}}, {"two", {0, ~0ull}}, {"empty", {}}};
    for (const auto& [name, listedHashes] : tables) {
        auto hashes = listedHashes;  // sorted below; clang 14 cannot capture a structured binding
        writeFile(dir / "hashes.bkbl", cg::testing::compiledFileOfHashes(hashes, false));
        auto table = BlocklistTable::open(dir / "hashes.bkbl");
        // binary_search needs sorted input, so the copy is sorted here. The file helper was given
        // the hashes in the order they were made.
        std::sort(hashes.begin(), hashes.end());
        auto listed = [&](std::uint64_t h) { return std::binary_search(hashes.begin(), hashes.end(), h); };
        for (auto h : hashes) {
            ASSERT_TRUE(table->contains(h)) << name << " " << h;
            // The arithmetic is unsigned and wraps: for 0, h - 1 is the largest value, which the
            // table "two" does list. The expected answer therefore comes from listed() and is not
            // assumed to be false.
            for (std::uint64_t near : {std::uint64_t{h - 1}, std::uint64_t{h + 1}, std::uint64_t{h ^ (1ull << 40)}, std::uint64_t{~h}}) {
                ASSERT_EQ(table->contains(near), listed(near)) << name << " " << near;
            }
        }
        // These fixed probes also reach the empty table, for which the loop above does not run at
        // all. 999 and 1001 lie on either side of the first low entry.
        for (std::uint64_t probe : std::initializer_list<std::uint64_t>{0, 1, 999, 1001, ~0ull, ~0ull - 1, 1ull << 63}) {
            EXPECT_EQ(table->contains(probe), listed(probe)) << name << " " << probe;
        }
    }
}

// A probe gives every list the same answer as a lookup by name, hashing the name once.
TEST_F(BlocklistTableTest, AProbeMatchesAsTheNameDoes) {
    auto with = openWith({"tracker.test", "b.tracker.test", "test"}, true);
    for (const char* hostname : {"tracker.test", "a.b.tracker.test", "x.y.tracker.test", ".tracker.test", "test", "other.test",
                                 "tracker.test.", ""}) {
        const BlocklistTable::Probe probe(hostname);
        // A prefetch must not change the answer. The long name below is matched without one and
        // still hits.
        with->prefetch(probe);
        auto byName = with->match(hostname);
        auto byProbe = with->match(probe);
        EXPECT_EQ(byProbe ? std::optional<std::string>(*byProbe) : std::nullopt,
                  byName ? std::optional<std::string>(*byName) : std::nullopt)
            << hostname;
    }
    // A name with more parents than a probe keeps still matches on a short parent.
    std::string deep;
    // The name starts with 200 extra labels, l0 to l199, so tracker.test is its 200th parent and
    // the last one the walk tries. A probe that kept just the longest parents would miss it.
    for (int i = 0; i < 200; ++i) deep += "l" + std::to_string(i) + ".";
    deep += "tracker.test";
    const BlocklistTable::Probe probe(deep);
    ASSERT_TRUE(with->match(probe));
    EXPECT_EQ(*with->match(probe), "tracker.test");
}

TEST_F(BlocklistTableTest, AddressLookupIncludesTheMappedIPv4Form) {
    auto table = openWith({"1.2.3.4", "2001:db8::1"}, false);
    EXPECT_TRUE(table->contains(std::string_view("1.2.3.4")));
    // The mapped form is recognised by its text: a lower-case ::ffff: followed by the dotted
    // address. Upper case and the hex spelling 102:304, although they mean the same address, do
    // not match.
    EXPECT_TRUE(table->contains(std::string_view("::ffff:1.2.3.4")));
    EXPECT_FALSE(table->contains(std::string_view("::FFFF:1.2.3.4")));
    EXPECT_FALSE(table->contains(std::string_view("::ffff:102:304")));
    EXPECT_TRUE(table->contains(std::string_view("2001:db8::1")));
    EXPECT_FALSE(table->contains(std::string_view("1.2.3.5")));
    // Two entries were written and two are counted, so the mapped form is worked out during the
    // lookup and takes no entry of its own.
    EXPECT_EQ(table->count(), 2);
}

TEST_F(BlocklistTableTest, TrailerAndEmptyTables) {
    BlocklistFileMetadata m{"x", "X", "2026.11.30", {"https://e.test/l"}, std::nullopt, std::nullopt, std::nullopt, 1, 0, 0};
    EXPECT_EQ(openWith({"a.test"}, false, m.encodedJSON())->metadata(), m);
    auto noTrailer = openWith({"a.test"}, false);
    EXPECT_FALSE(noTrailer->metadata());
    // A trailer that can't be parsed costs the metadata and nothing else: the table still opens
    // and its entries still match.
    auto badTrailer = openWith({"a.test"}, false, "{not json");
    EXPECT_FALSE(badTrailer->metadata());
    EXPECT_TRUE(badTrailer->match("a.test"));

    // Lookups by name, by address and by raw hash must each cope with a table that has no entries,
    // and the flag is set so that the parent walk runs as well.
    auto empty = openWith({}, true);
    EXPECT_EQ(empty->count(), 0);
    EXPECT_FALSE(empty->match("a.test"));
    EXPECT_FALSE(empty->contains(std::string_view("1.2.3.4")));
    EXPECT_FALSE(empty->contains(BlocklistHash::hash("")));
}

TEST_F(BlocklistTableTest, MappingOutlivesTheFileBeingReplaced) {
    auto path = dir / "list.bkbl";
    writeFile(path, compiledFile({"old.test"}, false));
    auto table = BlocklistTable::open(path);
    // Writers replace by rename; the live mapping keeps the old contents.
    auto fresh = dir / "fresh.bkbl";
    writeFile(fresh, compiledFile({"new.test", "other.test"}, false));
    std::filesystem::rename(fresh, path);
    // The table still maps the file it opened, which lives on without a name after the rename.
    // Writing into that file in place could change what the table sees, so writers have to swap in
    // a new one.
    EXPECT_TRUE(table->match("old.test"));
    EXPECT_FALSE(table->match("new.test"));
    // A new open follows the path to the new file, so picking up a replaced list takes a new
    // table.
    EXPECT_TRUE(BlocklistTable::open(path)->match("new.test"));
}

}  // namespace
}  // namespace cg
