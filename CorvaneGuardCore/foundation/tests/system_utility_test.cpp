/*
 * Checks how SystemUtility finds the paths, parents, names, icons and bundles of processes. Most
 * tests run on a fixture that writes a small /proc tree into a temporary folder and shares a
 * bundle list with the utility, so a test can add bundles after the utility is built. The last two
 * tests use the shared instance instead, whose bundle lookup depends on the main bundle identifier
 * set beforehand. One of them compares it with the desktop entries of the machine the test runs
 * on, the other lets a thread keep asking while the process exits.
 */
#include "foundation/system_utility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "foundation/file_service.h"
#include "temp_dir.h"

namespace cg {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// The defaults describe an ordinary process of user 1000 started by pid 1, so a test spells out
// just the fields it is about.
struct FakeProcess {
    pid_t pid;
    std::string exe;  // empty: the kernel gives no executable (kernel thread, gone)
    pid_t ppid = 1;
    uid_t uid = 1000;
    uid_t euid = 1000;
    std::uint64_t start = 5000;
    std::string comm = "proc";
    std::string cmdline;  // what the process claims about itself
};

// A fake /proc tree with the files the kernel would give.
class FakeProc {
public:
    void add(const FakeProcess& p) {
        auto dir = root_.path() / std::to_string(p.pid);
        writeFile(dir / "comm", p.comm + "\n");
        // The start time must be field 22 of the line, where the kernel puts it; the fixed numbers
        // in between fill fields 5 to 21. Adding or dropping one of them would shift the start
        // time that tokens are compared by.
        writeFile(dir / "stat", std::to_string(p.pid) + " (" + p.comm + ") S " + std::to_string(p.ppid) +
                                    " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(p.start) + " 0 0\n");
        // The kernel lists the real, effective, saved and filesystem uid in this order; the last
        // two stay 0 here.
        writeFile(dir / "status", "Uid:\t" + std::to_string(p.uid) + "\t" + std::to_string(p.euid) + "\t0\t0\n");
        // A process that claims nothing special gets its own executable path as its arguments.
        writeFile(dir / "cmdline", p.cmdline.empty() ? p.exe : p.cmdline);
        // As in the real tree, exe is a symbolic link whose target is the answer. The target need
        // not exist, and an empty exe leaves the link out, so there is nothing to read.
        if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");
    }
    const fs::path& root() const { return root_.path(); }

private:
    TempDir root_;
};

class FakeBundles : public AppBundleLookup {
public:
    void add(AppBundle bundle) { bundles_.push_back(std::move(bundle)); }
    // Gives the first bundle added whose folder or executable is exactly this path. A path deeper
    // inside the folder gives nothing, which the resource file in the bundle test relies on.
    std::optional<AppBundle> bundleAt(const std::string& path) const override {
        for (const auto& b : bundles_) {
            if (b.bundlePath == path || b.executablePath == path) return b;
        }
        return std::nullopt;
    }

private:
    std::vector<AppBundle> bundles_;
};

class SystemUtilityTest : public ::testing::Test {
protected:
    // The processes are written after utility_ is built, so the tests rely on the tree being read
    // when a question is asked, not at construction.
    SystemUtilityTest() : procfs_(proc_.root()), bundles_(std::make_shared<FakeBundles>()), utility_(procfs_, bundles_) {
        // Pids 10 and 11 run the same program for different users, and 11 is a child of 10. Pid 12
        // differs from them in the letter case of its name.
        proc_.add({.pid = 10, .exe = "/usr/bin/curl", .ppid = 1, .uid = 1000, .euid = 1000, .start = 111, .comm = "curl", .cmdline = {}});
        proc_.add({.pid = 11, .exe = "/usr/bin/curl", .ppid = 10, .uid = 0, .euid = 0, .start = 222, .comm = "curl", .cmdline = {}});
        proc_.add({.pid = 12, .exe = "/opt/Tools/CURL", .ppid = 10, .uid = 1000, .euid = 1000, .comm = "CURL", .cmdline = {}});
        // Claims to be a trusted program in its own argument area; the kernel knows better.
        proc_.add({.pid = 13, .exe = "/tmp/evil", .comm = "firefox", .cmdline = std::string("/usr/bin/firefox\0", 17)});
        // No executable from the kernel, whatever its arguments say.
        proc_.add({.pid = 14, .exe = "", .comm = "kworker/0:1", .cmdline = "/usr/bin/curl"});
        proc_.add({.pid = 1, .exe = "/usr/lib/systemd/systemd", .ppid = 0, .uid = 0, .euid = 0, .comm = "systemd", .cmdline = {}});
    }

    // The order matters: members are built in the order they are declared, procfs_ needs the root
    // of proc_, and utility_ needs both procfs_ and bundles_.
    FakeProc proc_;
    platform::ProcFs procfs_;
    std::shared_ptr<FakeBundles> bundles_;
    SystemUtility utility_;
};

TEST_F(SystemUtilityTest, IdentityComesFromTheKernelOnly) {
    EXPECT_EQ(utility_.getProcessPath(10), "/usr/bin/curl");
    EXPECT_EQ(utility_.getProcessPath(13), "/tmp/evil");
    EXPECT_EQ(utility_.getProcessPath(14), std::nullopt);
    EXPECT_EQ(utility_.getProcessPath(99), std::nullopt);

    auto token = utility_.tokenForPid(10);
    EXPECT_EQ(token.pid, 10);
    EXPECT_EQ(token.startTime, 111u);
    // A pid without a process gives the default token, not an error.
    EXPECT_EQ(utility_.tokenForPid(99), platform::AuditToken{});

    EXPECT_EQ(utility_.getPathWithAuditToken(token, 10), "/usr/bin/curl");
    // With a default token the pid alone decides which process is meant.
    EXPECT_EQ(utility_.getPathWithAuditToken({}, 11), "/usr/bin/curl");
    // The pid now belongs to a newer process: the token no longer names it.
    auto reused = token;
    // Pid 10 started at 111, so a token that says 110 belongs to an earlier holder of the same
    // pid.
    reused.startTime = 110;
    EXPECT_EQ(utility_.getPathWithAuditToken(reused, 10), std::nullopt);
}

TEST_F(SystemUtilityTest, ListsProcessesByExactNameAndUser) {
    // The name compared is the last part of the executable path. That is why "firefox" finds
    // nothing below, although pid 13 has it as its comm and in its arguments.
    EXPECT_EQ(utility_.findProcesses("curl"), (std::vector<ProcessEntry>{{10, "/usr/bin/curl"}, {11, "/usr/bin/curl"}}));
    EXPECT_EQ(utility_.findProcesses("CURL"), (std::vector<ProcessEntry>{{12, "/opt/Tools/CURL"}}));
    EXPECT_TRUE(utility_.findProcesses("firefox").empty());
    EXPECT_TRUE(utility_.findProcesses("cur").empty());

    // -1 stands for processes of whichever user. With a uid the list narrows: 0 leaves pid 11 and
    // 1000 leaves pid 10.
    EXPECT_EQ(utility_.getProcessIDs("/usr/bin/curl", -1), (std::vector<pid_t>{10, 11}));
    EXPECT_EQ(utility_.getProcessIDs("/usr/bin/curl", 0), (std::vector<pid_t>{11}));
    EXPECT_EQ(utility_.getProcessIDs("/usr/bin/curl", 1000), (std::vector<pid_t>{10}));
    EXPECT_EQ(utility_.getProcessIDs("/usr/bin/firefox", -1), (std::vector<pid_t>{}));
    // A tree that cannot be read gives no list, which callers can tell apart from the empty list
    // for a program that is not running.
    platform::ProcFs missing(proc_.root() / "absent");
    EXPECT_EQ(SystemUtility(missing, bundles_).getProcessIDs("/usr/bin/curl", -1), std::nullopt);
}

TEST_F(SystemUtilityTest, ParentInformation) {
    auto parent = utility_.getRealParent(11);
    ASSERT_TRUE(parent);
    // Pid 11 names 10 as its parent, so the answer describes pid 10, including that process's own
    // parent, 1.
    EXPECT_EQ(*parent, (ProcessInformation{10, 1, 1000, "curl", "/usr/bin/curl"}));
    EXPECT_EQ(utility_.getRealParent(1), std::nullopt);   // parent 0
    EXPECT_EQ(utility_.getRealParent(99), std::nullopt);  // no such process
}

TEST_F(SystemUtilityTest, BundlesNamesAndIcons) {
    TempDir disk;
    const std::string app = (disk / "Editor.app").string();
    const std::string exe = (disk / "Editor.app/Contents/MacOS/Editor").string();
    const std::string resource = (disk / "Editor.app/Contents/Resources/help.txt").string();
    writeFile(exe, "");
    writeFile(resource, "");
    const std::string tool = (disk / "tool").string();
    writeFile(tool, "");
    const std::string themed = (disk / "themed").string();
    writeFile(themed, "");
    bundles_->add({app, exe, "org.example.Editor", "Text Editor", (disk / "editor.png").string()});
    // This icon is a name in the icon theme, while the editor's is a path to an image; the two
    // lead to different kinds of icon below.
    bundles_->add({(disk / "themed.desktop").string(), themed, "org.example.Themed", "Themed", "accessories-calculator"});

    // The bundle whose executable or own folder is the path; a file inside it is neither.
    EXPECT_EQ(utility_.findAppBundle(exe)->identifier, "org.example.Editor");
    EXPECT_EQ(utility_.findAppBundle(app)->identifier, "org.example.Editor");
    EXPECT_EQ(utility_.findAppBundle(resource), std::nullopt);
    EXPECT_EQ(utility_.getBundleExecutable(app), exe);
    // A path that belongs to no bundle has no bundle executable, even though the file exists.
    EXPECT_EQ(utility_.getBundleExecutable(tool), std::nullopt);

    struct NameCase {
        pid_t pid;
        std::string path;
        std::string name;
    };
    // A known bundle's display name comes first: the editor is "Text Editor", though its folder is
    // Editor.app. Next comes the outermost .app folder in the path, so the nested case gives
    // "Outer" and not "Inner", nor "curl" from pid 10. Otherwise the last part of the path is the
    // name, also when the pid is 0 or has no process.
    const NameCase names[] = {
        {0, "/Applications/Mail.app/Contents/MacOS/Mail", "Mail"},
        {10, "/Applications/Utilities/Outer.app/Contents/Inner.app/Contents/MacOS/x", "Outer"},
        {0, exe, "Text Editor"},
        {10, "/usr/bin/curl", "curl"},
        {0, "/usr/local/bin/loose", "loose"},
        {99, "/usr/local/bin/gone", "gone"},
    };
    for (const auto& c : names) EXPECT_EQ(utility_.getProcessName(c.pid, c.path), c.name) << c.path;

    using Kind = IconReference::Kind;
    // A missing file and a file without a bundle get the same generic icon with an empty value.
    EXPECT_EQ(utility_.getIconForProcess((disk / "missing").string()), (IconReference{Kind::genericApplication, ""}));
    EXPECT_EQ(utility_.getIconForProcess(tool), (IconReference{Kind::genericApplication, ""}));
    EXPECT_EQ(utility_.getIconForProcess(exe), (IconReference{Kind::imageFile, (disk / "editor.png").string()}));
    EXPECT_EQ(utility_.getIconForProcess(themed), (IconReference{Kind::themeIcon, "accessories-calculator"}));
}

// An entry of this machine that plainly launches one program, read without the index: the
// first application under the data folders whose Exec is a program and field codes only, and
// whose program no other such entry launches.
struct MachineEntry {
    std::string id;
    // The real path with symbolic links resolved, which is also the key the entries are grouped
    // by.
    std::string executable;
    std::string name;
    std::string icon;
};

// Collects the plain entries per program first and picks one at the end, because whether a program
// has a single entry is known only after the last folder is read. The map is sorted, so the pick
// is the suitable program with the lowest path.
std::optional<MachineEntry> plainMachineEntry() {
    const auto options = platform::DesktopEntryIndex::Options::fromEnvironment();
    // One word without quotes, backslashes, equals or percent signs, then field codes. "viewer %U"
    // passes with "viewer" as the program; "viewer --new %U" and "env A=1 viewer" do not.
    const std::regex plainExec(R"(([^\s"'\\=%]+)( +%[A-Za-z])*)");
    std::map<std::string, std::vector<MachineEntry>> byExecutable;
    std::map<std::string, bool> seenIds;
    for (const auto& dir : options.dataDirs) {
        // With the error code a missing applications folder ends the loop instead of throwing.
        std::error_code ec;
        for (fs::directory_iterator it(dir / "applications", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (it->path().extension() != ".desktop") continue;
            const std::string id = it->path().stem().string();
            if (seenIds[id]) continue;
            // Marked before the entry is read: an entry in an earlier data folder hides one with
            // the same id in a later folder, even when the earlier one is then rejected.
            seenIds[id] = true;
            std::ifstream in(it->path());
            std::string line, type, exec, tryExec, name, icon;
            bool hidden = false, inGroup = false;
            while (std::getline(in, line)) {
                if (!line.empty() && line[0] == '[') {
                    // The next group header ends the reading, so the Name and Exec of an entry's
                    // extra actions are not mistaken for its own.
                    if (inGroup) break;
                    inGroup = line == "[Desktop Entry]";
                }
                if (!inGroup) continue;
                // Keeps the first non-empty value. The key includes its equals sign, so a
                // translated "Name[de]=" line does not count as "Name=".
                auto take = [&](const char* key, std::string& value) {
                    if (line.rfind(key, 0) == 0 && value.empty()) value = line.substr(std::strlen(key));
                };
                take("Type=", type);
                take("Exec=", exec);
                take("TryExec=", tryExec);
                take("Name=", name);
                take("Icon=", icon);
                if (line == "Hidden=true" || line == "NoDisplay=true") hidden = true;  // no menu shows it
            }
            std::smatch match;
            if (type != "Application" || hidden || !std::regex_match(exec, match, plainExec)) continue;
            const std::string program = match[1];
            // A TryExec that names something else would need a lookup of its own, so such an entry
            // does not count as plain.
            if (!tryExec.empty() && tryExec != program) continue;
            std::string found;
            if (program[0] == '/') {
                found = program;
            } else {
                const char* path = std::getenv("PATH");
                std::string folders = path ? path : "";
                // Walks PATH from left to right and stops at the first folder with an executable
                // of this name. An empty part or an unset PATH yields a relative candidate, which
                // is skipped. For the last part end is npos, and substr then takes the rest of the
                // text.
                for (std::size_t start = 0; found.empty() && start <= folders.size();) {
                    auto end = folders.find(':', start);
                    auto candidate = fs::path(folders.substr(start, end - start)) / program;
                    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) found = candidate;
                    if (end == std::string::npos) break;
                    start = end + 1;
                }
            }
            char real[PATH_MAX];
            // Resolving links puts entries that reach one program by different paths under one
            // key. It also drops an absolute Exec whose file does not exist.
            if (found.empty() || !::realpath(found.c_str(), real) || program == "env") continue;
            byExecutable[real].push_back({id, real, name, icon});
        }
    }
    for (const auto& [executable, entries] : byExecutable) {
        if (entries.size() == 1) return entries.front();
    }
    return std::nullopt;
}

// Programs had no names, icons or identifiers from their desktop entries: no lookup was
// installed in either role.
TEST(SystemUtilityMachineTest, BothRolesNameProgramsFromTheMachinesDesktopEntries) {
    const auto entry = plainMachineEntry();
    // What is installed differs between machines, so having no suitable entry skips the test
    // rather than failing it.
    if (!entry) GTEST_SKIP() << "no desktop entry on this machine plainly launches a program";
    SCOPED_TRACE(entry->id + " -> " + entry->executable);
    // Takes away a lookup set earlier in this process, so that what answers below is not left over
    // from another test.
    SystemUtility::setAppBundleLookup(nullptr);
    for (auto role : {FileService::kMainAppBundleIdentifier, FileService::kNetworkExtensionBundleIdentifier}) {
        SCOPED_TRACE(role);
        platform::setMainBundleIdentifier(std::string(role));
        auto& utility = SystemUtility::shared();
        auto bundle = utility.findAppBundle(entry->executable);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->identifier, entry->id);
        EXPECT_EQ(bundle->executablePath, entry->executable);
        // An entry without a Name falls back to the file name of its executable.
        EXPECT_EQ(utility.getProcessName(0, entry->executable), entry->name.empty() ? fs::path(entry->executable).filename().string() : entry->name);
        if (!entry->icon.empty()) {
            // An Icon that starts with a slash is the path of an image; other values are names in
            // the icon theme.
            const auto kind = entry->icon[0] == '/' ? IconReference::Kind::imageFile : IconReference::Kind::themeIcon;
            EXPECT_EQ(utility.getIconForProcess(entry->executable), (IconReference{kind, entry->icon}));
        }
    }
    // Programs without a role (the command-line tools) look at no desktop entries.
    platform::setMainBundleIdentifier("");
    // The same program was found under both roles just before, so the identifier still counts
    // after the shared instance has been used.
    EXPECT_EQ(SystemUtility::shared().findAppBundle(entry->executable), std::nullopt);
}

// The app's running-programs worker may still be asking when the process exits; the shared
// utility and the lookups behind it were destroyed under it ("pure virtual method called").
TEST(SystemUtilityDeathTest, AWorkerStillAskingAtExitDoesNotCrash) {
    // This style starts the test program afresh for the child process instead of only forking,
    // which is the reliable way once threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::setMainBundleIdentifier(std::string(FileService::kMainAppBundleIdentifier));
            std::atomic<int> asked{0};
            std::thread([&asked] {
                // The loop has no end and the thread is detached, so it is still asking while
                // std::exit destroys static objects. The main thread waits for three rounds first,
                // so that the shared utility exists and is in use by then. std::exit does not
                // unwind the stack, which keeps the captured counter alive for the thread.
                for (;;) {
                    SystemUtility::shared().findAppBundle("/usr/bin/env");
                    SystemUtility::shared().getProcessPath(getpid());
                    asked.fetch_add(1);
                }
            }).detach();
            while (asked.load() < 3) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cg
