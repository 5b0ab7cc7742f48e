#pragma once
// What runs on the computer, read from /proc (the root is injectable, so tests lay out a fake
// tree where programs appear and quit). Linux has no workspace of running applications: every
// process whose executable can be read counts as one, with the desktop entry that launches its
// executable as its bundle when there is one.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "flow/process.h"
#include "foundation/system_utility.h"
#include "platform/procfs.h"

namespace brenvik::services {

struct RunningApplication {
    pid_t pid = 0;
    std::string executablePath;
    std::optional<std::string> bundlePath;
    std::optional<std::string> bundleIdentifier;
    // Seconds since 1970; none when the start time cannot be read.
    std::optional<double> launchDate;
    bool operator==(const RunningApplication&) const = default;
};

class RunningApplications {
public:
    explicit RunningApplications(const cg::platform::ProcFs& procfs = cg::platform::ProcFs::system(),
                                 const cg::SystemUtility& system = cg::SystemUtility::shared());

    // One entry per process whose executable can be read, in pid order. Reads every process's
    // executable link and start time: keep it off the main thread where it is repeated. A
    // process already listed by this object, with the same start time and executable (an exec
    // in place changes the executable, not the start time), keeps its entry while the desktop
    // entries stand still.
    std::vector<RunningApplication> list() const;
    // Only the directory listing: cheap enough to tell on the main thread that something started
    // or quit.
    std::vector<pid_t> processIDs() const;
    // The identifier of the bundle at a path (the desktop entry that launches it).
    std::optional<std::string> bundleIdentifierAt(const std::string& path) const;

private:
    struct Listed {
        std::optional<std::uint64_t> startTime;
        RunningApplication application;
    };

    const cg::platform::ProcFs& procfs_;
    const cg::SystemUtility& system_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<pid_t, Listed> listed_;
    mutable std::uint64_t listedBundlesRevision_ = 0;
};

// A snapshot of what runs, as the activity table asks about it.
struct RunningPrograms {
    std::set<std::string> executablePaths;
    std::set<std::string> appPaths;
    std::set<std::string> bundleIDs;
    bool operator==(const RunningPrograms&) const = default;

    static RunningPrograms from(const std::vector<RunningApplication>& applications);
    // Taken now, on the caller's thread.
    static RunningPrograms current(const RunningApplications& applications = RunningApplications());
    // A program without executable path always counts as running.
    bool contains(const cg::Process& process) const;
};

}  // namespace brenvik::services
