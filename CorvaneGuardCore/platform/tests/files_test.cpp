/*
 * Tests the file helpers on a real file system: atomic writes, clearing of leftover temporaries,
 * capped reads, folder creation and limits on who may read. Most helpers answer with a
 * std::error_code, so EXPECT_FALSE on a result means success and EXPECT_TRUE means a reported
 * failure. Questions about another user's access or this process's locks are put to a forked
 * child, which answers through its exit status. Tests that need root or ACLs are skipped where
 * these are missing.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"

using namespace cg::platform;
using cg::testing::TempDir;

TEST(Files, AtomicWriteReplacesContentWithTheExactModeEvenUnderAWideUmask) {
    TempDir dir;
    auto path = dir / "token.json";
    cg::testing::writeFile(path, "old");
    // With no umask to narrow it, the mode on disk has to come from the call itself. The old umask
    // returns straight after, as it belongs to the whole process.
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
    // Only token.json may remain, so a temporary copy left behind would make the count 2.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteFromPiecesWritesThemInOrderOrLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir / "settings";
    cg::testing::writeFile(path, "old");
    // The callback hands over its pieces through write, whose result tells whether to go on. The
    // empty piece must count as written, or the && chain would stop before "two".
    auto ec = writeFileAtomically(
        path, [](const FileChunkWriter& write) { return write("one ") && write("") && write("two"); }, 0600, std::nullopt);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(cg::testing::readFile(path), "one two");

    // Given up half-way: the old file stays and no temporary file is left.
    ec = writeFileAtomically(path, [](const FileChunkWriter& write) { return write("half") && false; }, 0600, std::nullopt);
    // A callback that returns false after a successful write is reported as cancelled, which sets
    // it apart from an error of the file system.
    EXPECT_EQ(ec, std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(cg::testing::readFile(path), "one two");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteIntoAMissingFolderFailsAndReportsIt) {
    TempDir dir;
    // True means an error was set: the missing parent folder is not created.
    EXPECT_TRUE(writeFileAtomically(dir / "missing/file", "x", 0600));
}

// Mends: a writer killed mid-write left its temporary copy beside the file for good.
TEST(Files, LeftoverTemporariesOfOtherProcessesGoAndNothingElse) {
    TempDir dir;
    const auto path = dir / "recent_blocked.json";
    cg::testing::writeFile(path, "[]");
    cg::testing::writeFile(dir / "elsewhere", "kept");
    // A temporary that carries this process's own id may belong to a write still under way, so it
    // must stay.
    const std::string own = ".recent_blocked.json.tmp-" + std::to_string(::getpid()) + "-0-7";
    enum class Kind { file, folder, link };
    struct Case {
        std::string name;
        Kind kind;
        bool removed;
    };
    // The first three names have the leading dot, the file's name, ".tmp-" and the id of another
    // process. The others each differ in one respect: own id, a folder, no numbers, another
    // suffix, another file's name, no leading dot.
    const Case cases[] = {
        {".recent_blocked.json.tmp-4242-0-3081920", Kind::file, true},
        {".recent_blocked.json.tmp-1-12-99", Kind::file, true},
        {".recent_blocked.json.tmp-4243-0-1", Kind::link, true},
        {own, Kind::file, false},
        {".recent_blocked.json.tmp-4244-0-1", Kind::folder, false},
        {".recent_blocked.json.tmp", Kind::file, false},
        {".recent_blocked.json.bak-4242", Kind::file, false},
        {".flow.sqlite.tmp-4242-0-1", Kind::file, false},
        {"recent_blocked.json.tmp-4242-0-1", Kind::file, false},
    };
    for (const auto& c : cases) {
        const auto made = dir / c.name;
        if (c.kind == Kind::file) cg::testing::writeFile(made, "partial");
        if (c.kind == Kind::folder) std::filesystem::create_directory(made);
        // The link leads to a file that must survive, which shows that the link itself is removed
        // and not its target.
        if (c.kind == Kind::link) std::filesystem::create_symlink(dir / "elsewhere", made);
    }
    EXPECT_EQ(removeLeftoverTemporaries(path), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // symlink_status looks at the name itself; following the link would ask about its target
        // instead.
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(dir / c.name, ec)), c.removed);
    }
    EXPECT_EQ(cg::testing::readFile(path), "[]");
    EXPECT_EQ(cg::testing::readFile(dir / "elsewhere"), "kept");
    // A folder that does not exist counts as nothing to remove, not as a failure.
    EXPECT_EQ(removeLeftoverTemporaries(dir / "missing-folder" / "recent_blocked.json"), 0u);
}

TEST(Files, ReadRegularFileRefusesWhatIsNotAPlainFileOrTooLarge) {
    TempDir dir;
    cg::testing::writeFile(dir / "plain", "12345");
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none, so the
    // reader must refuse it without hanging.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    struct Case {
        const char* name;
        // The cap is inclusive: the 5 bytes of "plain" pass with a cap of 5 and are too large for
        // 4.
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
    // Calling it again on a folder that already exists is a success.
    EXPECT_FALSE(ensureDirectory(path, 0700));
}

namespace {

// Whether uid may open the file for reading; asked of a child that becomes that user.
bool readableBy(uid_t uid, const std::filesystem::path& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The groups go first, because after the change of user the child no longer has the
        // privilege to change them. Clearing the supplementary groups keeps root's groups from
        // granting access.
        if (::setresgid(uid, uid, uid) != 0 || ::setgroups(0, nullptr) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        // Opening also needs search permission on the folders along the path, which is why the
        // calling test sets its temporary folder to 0755.
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void create(const std::filesystem::path& path, mode_t mode) {
    // O_EXCL makes sure the file is new, so it takes its access rules from the folder at creation.
    // A failed assertion leaves only this helper, not the test that called it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

}  // namespace

// The filter host's history was 0644: every local user read it. Root and the one reader read it
// now, others nothing; without a reader root alone; a folder hands its readers to new files.
TEST(Files, LimitReadersLetsTheOneReaderReadAndNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as other users";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    constexpr uid_t kReader = 65534, kOther = 65533;
    const auto file = dir / "flow.sqlite";
    cg::testing::writeFile(file, "history");
    ::chmod(file.c_str(), 0644);
    if (auto ec = limitReadersTo(file, kReader); ec == std::errc::operation_not_supported) {
        GTEST_SKIP() << "no ACLs on this file system";
    } else {
        ASSERT_FALSE(ec) << ec.message();
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // On a file with an ACL for a named user, the group bits shown by stat are the ACL's mask.
    // That is why 0640 is expected with a reader and 0600 without one.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(readableBy(kReader, file));
    EXPECT_FALSE(readableBy(kOther, file));

    ASSERT_FALSE(limitReadersTo(file, std::nullopt));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(readableBy(kReader, file));

    // New files in a folder: readable by the reader when made group-readable (as the history
    // is), never by others, whatever mode they are made with.
    ASSERT_FALSE(limitReadersTo(dir.path(), kReader));
    struct Case {
        const char* name;
        mode_t mode;
        bool reader;
    };
    // The mode given to open still caps what the folder's default ACL grants: 0640 and 0644 leave
    // the reader its read bit, 0600 takes it away. The read bit for others in 0644 must be cut by
    // the folder's ACL.
    for (const Case& c : {Case{"shared", 0640, true}, Case{"wide", 0644, true}, Case{"private", 0600, false}}) {
        SCOPED_TRACE(c.name);
        create(dir / c.name, c.mode);
        EXPECT_EQ(readableBy(kReader, dir / c.name), c.reader);
        EXPECT_FALSE(readableBy(kOther, dir / c.name));
    }

    std::filesystem::create_symlink(file, dir / "link");
    // A symbolic link is refused even though its target is accepted, while an absent file is no
    // error.
    EXPECT_TRUE(limitReadersTo(dir / "link", kReader));
    EXPECT_FALSE(limitReadersTo(dir / "absent", kReader));
}

// The host limits the readers of the database after SQLite opened it. Closing a descriptor of
// the file dropped SQLite's locks on it, so the app's next connection took the index for unused,
// cleared it under the host, and the host died of SIGBUS reading it.
TEST(Files, LimitReadersKeepsTheLocksThisProcessHoldsOnTheFile) {
    TempDir dir;
    const auto file = dir / "flow.sqlite-shm";
    cg::testing::writeFile(file, std::string(4096, '\0'));
    // Record locks belong to the process and vanish when it closes any descriptor of the file. So
    // this one stays open to the end, and the helper must not open and close the file on its own.
    const int held = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);

    for (const std::optional<uid_t> reader : {std::optional<uid_t>(65534), std::optional<uid_t>()}) {
        SCOPED_TRACE(reader ? "one reader" : "no reader");
        const auto ec = limitReadersTo(file, reader);
        // Lack of ACL support does not skip the test, since the lock has to survive that outcome
        // too.
        if (ec != std::errc::operation_not_supported) ASSERT_FALSE(ec) << ec.message();
        // Only another process sees this one's locks.
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(file.c_str(), O_RDWR);
            struct flock probe {};
            // A write lock conflicts with the parent's read lock, so F_GETLK overwrites the probe
            // with the lock it met, F_RDLCK. With the lock gone it would report F_UNLCK, and a
            // read probe would meet no conflict at all.
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = 128;
            probe.l_len = 1;
            ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was dropped";
    }
    ::close(held);
}
