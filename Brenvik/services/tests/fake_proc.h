#pragma once
// A fake /proc tree in which programs start and quit, and a bundle lookup that names the
// desktop entries of some executables.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "foundation/system_utility.h"
#include "platform/procfs.h"
#include "temp_dir.h"

namespace brenvik::testing {

class FakeProc {
public:
    static constexpr double kBootTime = 1.7e9 - 86400;

    FakeProc() { cg::testing::writeFile(root_ / "stat", "cpu 1 2 3\nbtime " + std::to_string(static_cast<long long>(kBootTime)) + "\n"); }

    // A process of the executable that started at the given time (seconds since 1970).
    void start(pid_t pid, const std::string& executable, double startedAt = kBootTime + 60) {
        const auto dir = root_.path() / std::to_string(pid);
        const auto ticks = std::llround((startedAt - kBootTime) * static_cast<double>(::sysconf(_SC_CLK_TCK)));
        cg::testing::writeFile(dir / "stat", std::to_string(pid) + " (prog) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                                 std::to_string(ticks) + " 1000 10 0 0 0\n");
        std::filesystem::create_symlink(executable, dir / "exe");
    }
    // The process runs another program in its place: a new executable, the same start time.
    void exec(pid_t pid, const std::string& executable) {
        const auto link = root_.path() / std::to_string(pid) / "exe";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(executable, link);
    }
    void quit(pid_t pid) { std::filesystem::remove_all(root_.path() / std::to_string(pid)); }
    const cg::platform::ProcFs& procfs() const { return procfs_; }

private:
    cg::testing::TempDir root_;
    cg::platform::ProcFs procfs_{root_.path()};
};

// Desktop entries by executable path; counts the lookups.
class FakeBundles : public cg::AppBundleLookup {
public:
    std::map<std::string, cg::AppBundle> byExecutable;
    mutable int lookups = 0;
    void add(const std::string& executable, const std::string& identifier) {
        byExecutable[executable] = {"/usr/share/applications/" + identifier + ".desktop", executable, identifier, identifier, ""};
        ++revision_;
    }
    std::uint64_t revision() const override { return revision_; }
    std::optional<cg::AppBundle> bundleAt(const std::string& path) const override {
        ++lookups;
        for (const auto& [executable, bundle] : byExecutable) {
            if (executable == path || bundle.bundlePath == path) return bundle;
        }
        return std::nullopt;
    }

private:
    std::uint64_t revision_ = 0;
};

}  // namespace brenvik::testing
