#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"

using namespace cg::platform;
using cg::testing::TempDir;

TEST(Files, AtomicWriteReplacesContentWithTheExactModeEvenUnderAWideUmask) {
    TempDir dir;
    auto path = dir / "token.json";
    cg::testing::writeFile(path, "old");
    auto old = ::umask(0);
    auto ec = writeFileAtomically(path, "secret", 0600);
    ::umask(old);
    ASSERT_FALSE(ec) << ec.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(cg::testing::readFile(path), "secret");
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteFromPiecesWritesThemInOrderOrLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir / "settings";
    cg::testing::writeFile(path, "old");
    auto ec = writeFileAtomically(
        path, [](const FileChunkWriter& write) { return write("one ") && write("") && write("two"); }, 0600, std::nullopt);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(cg::testing::readFile(path), "one two");

    // Given up half-way: the old file stays and no temporary file is left.
    ec = writeFileAtomically(path, [](const FileChunkWriter& write) { return write("half") && false; }, 0600, std::nullopt);
    EXPECT_EQ(ec, std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(cg::testing::readFile(path), "one two");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteIntoAMissingFolderFailsAndReportsIt) {
    TempDir dir;
    EXPECT_TRUE(writeFileAtomically(dir / "missing/file", "x", 0600));
}

TEST(Files, ReadRegularFileRefusesWhatIsNotAPlainFileOrTooLarge) {
    TempDir dir;
    cg::testing::writeFile(dir / "plain", "12345");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    struct Case {
        const char* name;
        std::uint64_t cap;
        ReadError error;
    } cases[] = {
        {"plain", 5, ReadError::none},
        {"plain", 4, ReadError::tooLarge},
        {"fifo", 100, ReadError::notRegularFile},
        {"link", 100, ReadError::notRegularFile},
        {"absent", 100, ReadError::notFound},
    };
    for (const auto& c : cases) {
        auto r = readRegularFile(dir / c.name, c.cap);
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.bytes.has_value(), c.error == ReadError::none) << c.name;
    }
    EXPECT_EQ(*readRegularFile(dir / "plain", 5).bytes, "12345");
}

TEST(Files, EnsureDirectoryCreatesParentsAndSetsTheMode) {
    TempDir dir;
    auto path = dir / "a/b/c";
    ASSERT_FALSE(ensureDirectory(path, 0700));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(ensureDirectory(path, 0700));
}
