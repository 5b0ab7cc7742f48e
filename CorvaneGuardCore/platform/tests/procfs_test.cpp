/*
 * Checks the process facts that ProcFs reads, first against a fake /proc tree and at the end
 * against the running test process. Each fake-tree test builds its own directory through
 * fakeProcess and hands that root to a ProcFs, so the numbers expected in the tests are the ones
 * written in that helper, and the two must change together.
 */
#include "platform/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_dir.h"

using namespace cg::platform;
using cg::testing::TempDir;
using cg::testing::writeFile;

namespace {
// A fake /proc entry; the command name holds spaces and parentheses on purpose.
void fakeProcess(const TempDir& root, pid_t pid, const std::string& exe) {
    auto dir = root.path() / std::to_string(pid);
    writeFile(dir / "comm", "my (odd) name\n");
    // The name holds a ")" itself, so the fields can only be found after the last one: S is the
    // state, 42 the parent, and 987654, the 22nd field of the line, the start time in clock ticks.
    writeFile(dir / "stat", std::to_string(pid) +
                                " (my (odd) name) S 42 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 987654 1000 10 "
                                "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
    // The Uid numbers are the real, effective, saved and file-system ids. Only the effective one
    // is 1001, so mixing up uid and euid shows.
    writeFile(dir / "status", "Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n");
    std::filesystem::create_directories(dir / "fd");
    // Linux adds " (deleted)" to this link once the executable is unlinked; the expected path
    // comes without it.
    std::filesystem::create_symlink(exe + " (deleted)", dir / "exe");
    std::filesystem::create_symlink("socket:[5555]", dir / "fd/3");
    // Not a socket, so it must stay out of the inode list.
    std::filesystem::create_symlink("/dev/null", dir / "fd/4");
}
}  // namespace

TEST(ProcFs, ReadsTheFactsOfAFakeProcess) {
    TempDir root;
    fakeProcess(root, 77, "/usr/bin/curl");
    ProcFs procfs(root.path());
    EXPECT_EQ(procfs.executablePath(77), "/usr/bin/curl");
    EXPECT_EQ(procfs.name(77), "my (odd) name");
    EXPECT_EQ(procfs.parentPid(77), 42);
    EXPECT_EQ(procfs.startTime(77), 987654u);
    EXPECT_EQ(procfs.uid(77), 1000u);
    EXPECT_EQ(procfs.euid(77), 1001u);
    EXPECT_EQ(procfs.socketInodes(77), std::vector<std::uint64_t>{5555});
    EXPECT_EQ(procfs.listPids(), std::vector<pid_t>{77});
    EXPECT_FALSE(procfs.executablePath(78));
    EXPECT_FALSE(procfs.executablePath(-1));
}

TEST(ProcFs, StartedAtIsBootTimePlusTheStartTicks) {
    TempDir root;
    fakeProcess(root, 77, "/usr/bin/curl");
    ProcFs procfs(root.path());
    // The root has no stat file yet, so there is no boot time to add the ticks to.
    EXPECT_FALSE(procfs.bootTime());
    EXPECT_FALSE(procfs.startedAt(77));
    writeFile(root.path() / "stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
    EXPECT_EQ(procfs.bootTime(), 1700000000.0);
    // At 100 ticks per second, 987654 ticks are 9876.54 seconds, which gives 1700009876.54.
    EXPECT_DOUBLE_EQ(*procfs.startedAt(77), 1700000000.0 + 987654.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    EXPECT_FALSE(procfs.startedAt(78));
    writeFile(root.path() / "stat", "btime soon\n");
    EXPECT_FALSE(procfs.bootTime());
}

TEST(ProcFs, AuditTokenRoundTripsAndTellsAReusedPidApart) {
    TempDir root;
    fakeProcess(root, 77, "/usr/bin/curl");
    ProcFs procfs(root.path());
    auto token = procfs.auditToken(77);
    ASSERT_TRUE(token);
    auto bytes = token->bytes();
    EXPECT_EQ(AuditToken::fromBytes(bytes.data(), bytes.size()), token);
    EXPECT_FALSE(AuditToken::fromBytes(bytes.data(), bytes.size() - 1));
    AuditToken reused = *token;
    // The same pid with another start time stands for a reused pid, and must give different bytes.
    reused.startTime += 1;
    EXPECT_NE(reused.bytes(), bytes);
}

TEST(ProcFs, ReadsTheRealProcessItself) {
    const auto& procfs = ProcFs::system();
    auto self = procfs.executablePath(::getpid());
    ASSERT_TRUE(self);
    // Rests on the name of the test executable, so renaming that target breaks this line.
    EXPECT_NE(self->find("cg_platform_tests"), std::string::npos);
    EXPECT_EQ(procfs.uid(::getpid()), ::getuid());
    EXPECT_EQ(procfs.parentPid(::getpid()), ::getppid());
}
