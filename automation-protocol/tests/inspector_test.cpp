/*
 * Checks the inspector against two sources: a fake /proc built in a temporary folder, and the real
 * /proc with sockets this process opens itself. FakeProc writes process folders and the two TCP
 * tables, and the helpers above it format table rows the way the kernel does. A process and a
 * table row are joined by the socket's inode number, so a case is decided by which numbers, states
 * and users agree. Processes and tables have to be on disk before the inspector is asked about
 * them.
 */
#include "automation/inspector.h"

#include "temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace automation;
namespace fs = std::filesystem;
using cg::testing::TempDir;

namespace {

// Stands in for the current user, so results do not depend on who runs the tests. ourUid + 1
// serves as a different user.
constexpr uid_t ourUid = 1000;

// A 32-bit word of an address as the kernel prints it: the bytes read as a native integer.
std::string hexWord(const unsigned char* bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    // Eight hex digits and the terminating null.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    return text;
}

std::string v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    return hexWord(bytes);
}

// The four words are converted one by one, not as one 128-bit number. On a little-endian machine
// ::1 therefore gives 24 zeros followed by "01000000". The array reference makes the compiler
// insist on exactly 16 bytes.
std::string v6(const unsigned char (&bytes)[16]) {
    return hexWord(bytes) + hexWord(bytes + 4) + hexWord(bytes + 8) + hexWord(bytes + 12);
}

// Formats one row of /proc/net/tcp or tcp6. Unlike the address, the port is printed as an ordinary
// number, so 47318 appears as B8D6. State 0A means listening and 01 means an established
// connection.
std::string tableLine(const std::string& address, std::uint16_t port, const std::string& state, uid_t uid, std::uint64_t inode) {
    char line[256];
    std::snprintf(line, sizeof line, "   0: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000 %5u        0 %llu 1 0\n",
                  address.c_str(), port, state.c_str(), uid, static_cast<unsigned long long>(inode));
    return line;
}

// A fake /proc: one process with status, exe and socket descriptors, and the two TCP tables.
class FakeProc {
public:
    // The status file goes first because writing it also creates the process folder, which
    // create_symlink needs to exist.
    void addProcess(std::int32_t pid, uid_t uid, const std::string& exe, const std::vector<std::uint64_t>& sockets) {
        const fs::path folder = dir_.path() / std::to_string(pid);
        // The four numbers are the real, effective, saved and filesystem uid. They are equal here,
        // so no test depends on which of them is read.
        cg::testing::writeFile(folder / "status", "Name:\tx\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) +
                                                      "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\n");
        // A symlink's target need not exist, so exe can name a program that is not installed or
        // carry the kernel's " (deleted)" suffix.
        fs::create_symlink(exe, folder / "exe");
        fs::create_directories(folder / "fd");
        // A descriptor that is no socket, as real processes have; the search for inodes has to
        // pass over it.
        fs::create_symlink("/dev/null", folder / "fd/0");
        int fd = 3;
        // Inodes {500, 501, 502} become descriptors 3, 4 and 5, each a link whose text is like
        // "socket:[500]".
        for (auto inode : sockets) fs::create_symlink("socket:[" + std::to_string(inode) + "]", folder / "fd" / std::to_string(fd++));
    }
    // Takes rows without the heading. An empty string leaves a table with its heading alone, which
    // is a valid table without sockets.
    void setTables(const std::string& tcp, const std::string& tcp6) {
        const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        cg::testing::writeFile(dir_.path() / "net/tcp", header + tcp);
        cg::testing::writeFile(dir_.path() / "net/tcp6", header + tcp6);
    }
    AutomationProcessInspector inspector() const { return AutomationProcessInspector(dir_.path(), ourUid); }
    const fs::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
};

// One table setup and one question about a port. The process is the same in all cases, so the rows
// and the port decide the answer.
struct ListenCase {
    std::string name;
    std::string tcp;
    std::string tcp6;
    std::uint16_t port;
    bool expected;
};

// The process holds inodes 500 to 502. After the accepted first case, the next six each change one
// thing: the port asked for, the state, the address (twice), the inode and the uid.
TEST(AutomationProcessInspectorTest, ListeningNeedsOurProcessOurSocketAndLoopbackListenState) {
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::string local = v4(127, 0, 0, 1);
    const std::vector<ListenCase> cases{
        {"v4 loopback listener", tableLine(local, 47318, "0A", ourUid, 501), "", 47318, true},
        {"another port", tableLine(local, 47318, "0A", ourUid, 501), "", 47319, false},
        {"connected, not listening", tableLine(local, 47318, "01", ourUid, 501), "", 47318, false},
        {"all addresses", tableLine(v4(0, 0, 0, 0), 47318, "0A", ourUid, 501), "", 47318, false},
        {"another loopback address", tableLine(v4(127, 0, 0, 2), 47318, "0A", ourUid, 501), "", 47318, false},
        {"socket of another process", tableLine(local, 47318, "0A", ourUid, 999), "", 47318, false},
        {"socket owned by another user", tableLine(local, 47318, "0A", 0, 501), "", 47318, false},
        {"v4-mapped v6 listener", "", tableLine(v6(mapped), 47318, "0A", ourUid, 502), 47318, true},
        {"v6 loopback is not where the client connects", "", tableLine(v6(loopback6), 47318, "0A", ourUid, 502), 47318, false},
        {"garbage lines", "nonsense\n   1: zz:zz\n", "", 47318, false},
    };
    for (const auto& c : cases) {
        // A new tree for each case, since create_symlink throws if the link already exists and
        // addProcess cannot be repeated for one pid.
        FakeProc proc;
        proc.addProcess(4242, ourUid, "/usr/bin/brenvik", {500, 501, 502});
        proc.setTables(c.tcp, c.tcp6);
        EXPECT_EQ(proc.inspector().process(4242, c.port), c.expected) << c.name;
    }
}

TEST(AutomationProcessInspectorTest, FailsClosedForOtherUsersAndMissingProcesses) {
    FakeProc proc;
    // Both processes hold the inode of the same matching row, so the owner of the process alone
    // separates a refusal from a match.
    proc.addProcess(10, ourUid + 1, "/usr/bin/brenvik", {501});
    proc.addProcess(11, ourUid, "/usr/bin/brenvik", {501});
    proc.setTables(tableLine(v4(127, 0, 0, 1), 80, "0A", ourUid, 501), "");
    const auto inspector = proc.inspector();
    EXPECT_FALSE(inspector.process(10, 80));
    EXPECT_TRUE(inspector.process(11, 80));
    // 0 and -1 cannot name a process folder, while 12 is a usable number for which no folder was
    // made.
    for (std::int32_t pid : {0, -1, 12}) {
        EXPECT_FALSE(inspector.process(pid, 80)) << pid;
        EXPECT_EQ(inspector.executablePath(pid), std::nullopt) << pid;
        EXPECT_EQ(inspector.appBundleIdentifier(pid), std::nullopt) << pid;
    }
    // The program path is the app's, yet the identifier is withheld because the process belongs to
    // another user.
    EXPECT_EQ(inspector.appBundleIdentifier(10), std::nullopt);
    // A status without a uid line proves nothing.
    cg::testing::writeFile(proc.root() / "11/status", "Name:\tx\n");
    // The same inspector object accepted pid 11 above, so this also shows that status is read
    // again for each question.
    EXPECT_FALSE(inspector.process(11, 80));
}

TEST(AutomationProcessInspectorTest, AppIdentityComesFromTheAppProgram) {
    FakeProc proc;
    // The kernel adds " (deleted)" to the exe link once the running file has been removed, for
    // instance when an update replaces it. The suffix has to go before the name is compared.
    proc.addProcess(20, ourUid, "/usr/bin/brenvik (deleted)", {});
    // The name must match as a whole; sharing its beginning with the app is not enough.
    proc.addProcess(21, ourUid, "/usr/bin/brenvik-cli", {});
    proc.setTables("", "");
    const auto inspector = proc.inspector();
    EXPECT_EQ(inspector.executablePath(20), "/usr/bin/brenvik");
    EXPECT_EQ(inspector.appBundleIdentifier(20), "com.corvane.CorvaneGuard");
    EXPECT_EQ(inspector.executablePath(21), "/usr/bin/brenvik-cli");
    EXPECT_EQ(inspector.appBundleIdentifier(21), std::nullopt);
}

// Any program named like the app (a test's stand-in, another build) once counted as the app
// running, and a client then waited for a server that never came.
TEST(AutomationProcessInspectorTest, TheAppRunsWhenItsOwnProgramFileRuns) {
    TempDir files;
    const fs::path app = files / "app/brenvik";
    cg::testing::writeFile(app, "app");
    cg::testing::writeFile(files / "other/brenvik", "another build");
    // A hard link is the same file under another name, so pid 23 counts although its path looks
    // nothing like the app's.
    fs::create_hard_link(app, files / "linked");
    FakeProc proc;
    proc.addProcess(20, ourUid, app.string(), {});
    proc.addProcess(21, ourUid, (files / "other/brenvik").string(), {});
    // With the suffix removed, this path leads to the file now at the app's place. Pid 26 gets the
    // same treatment but ends at the other build.
    proc.addProcess(22, ourUid, app.string() + " (deleted)", {});
    proc.addProcess(23, ourUid, (files / "linked").string(), {});
    proc.addProcess(24, ourUid + 1, app.string(), {});
    proc.addProcess(25, ourUid, (files / "app/../app/brenvik").string(), {});
    proc.addProcess(26, ourUid, (files / "other/brenvik (deleted)").string(), {});
    proc.setTables("", "");
    // Directory entries come in no promised order, so the pids are sorted before comparing.
    auto running = proc.inspector().runningApps(app);
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::int32_t>{20, 22, 23, 25}));
    EXPECT_TRUE(proc.inspector().runningApps(files / "missing/brenvik").empty());
}

class Socket {
public:
    explicit Socket(int type) : fd_(::socket(AF_INET, type, 0)) {}
    ~Socket() { ::close(fd_); }
    // Port 0 lets the kernel pick a free port, which avoids clashes between test runs. getsockname
    // then overwrites address with the real one, and the port is returned in host byte order.
    std::uint16_t bindLoopback(std::uint16_t port = 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST(AutomationProcessInspectorTest, SeesThisProcessListeningOnItsRealPort) {
    Socket listener(SOCK_STREAM);
    const std::uint16_t port = listener.bindLoopback();
    // A bound TCP socket is not yet listening; this call moves it to state 0A. A backlog of 1 is
    // enough for the one client below.
    ASSERT_EQ(::listen(listener.fd(), 1), 0);
    const AutomationProcessInspector inspector;
    const auto pid = static_cast<std::int32_t>(::getpid());
    EXPECT_TRUE(inspector.process(pid, port));
    EXPECT_FALSE(inspector.process(pid, static_cast<std::uint16_t>(port + 1)));
    EXPECT_FALSE(inspector.process(static_cast<std::int32_t>(::getppid()), port));
    EXPECT_EQ(inspector.executablePath(pid), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(inspector.appBundleIdentifier(pid), std::nullopt);

    // A UDP socket and a connected TCP socket on a port do not count as listening there.
    Socket udp(SOCK_DGRAM);
    const std::uint16_t udpPort = udp.bindLoopback();
    EXPECT_FALSE(inspector.process(pid, udpPort));
    Socket client(SOCK_STREAM);
    // Binding before connecting makes the client's own port known.
    const std::uint16_t clientPort = client.bindLoopback();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket, so no accept is needed. The
    // client's row then belongs to this process and user, and its state is what rules it out.
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    EXPECT_FALSE(inspector.process(pid, clientPort));
}

}  // namespace
