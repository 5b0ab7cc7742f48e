#include "services/running_programs.h"

#include <unistd.h>

#include <algorithm>

namespace brenvik::services {

RunningApplications::RunningApplications(const cg::platform::ProcFs& procfs, const cg::SystemUtility& system)
    : procfs_(procfs), system_(system) {}

std::vector<pid_t> RunningApplications::processIDs() const {
    auto pids = procfs_.listPids();
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<RunningApplication> RunningApplications::list() const {
    std::vector<RunningApplication> applications;
    // The boot time once per listing: ProcFs::startedAt reads <proc>/stat, long to make, for
    // each process, which was most of the cost of a listing.
    const auto bootTime = procfs_.bootTime();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    for (pid_t pid : processIDs()) {
        auto path = procfs_.executablePath(pid);
        if (!path || path->empty()) continue;
        RunningApplication application;
        application.pid = pid;
        application.executablePath = *path;
        if (auto bundle = system_.findAppBundle(*path)) {
            application.bundlePath = bundle->bundlePath;
            if (!bundle->identifier.empty()) application.bundleIdentifier = bundle->identifier;
        }
        if (const auto ticks = procfs_.startTime(pid); ticks && bootTime && ticksPerSecond > 0) {
            application.launchDate = *bootTime + static_cast<double>(*ticks) / static_cast<double>(ticksPerSecond);
        }
        applications.push_back(std::move(application));
    }
    return applications;
}

std::optional<std::string> RunningApplications::bundleIdentifierAt(const std::string& path) const {
    auto bundle = system_.findAppBundle(path);
    if (!bundle || bundle->identifier.empty()) return std::nullopt;
    return bundle->identifier;
}

RunningPrograms RunningPrograms::from(const std::vector<RunningApplication>& applications) {
    RunningPrograms programs;
    for (const auto& application : applications) {
        programs.executablePaths.insert(application.executablePath);
        if (auto appPath = cg::Process::getAppBundlePath(application.executablePath)) programs.appPaths.insert(*appPath);
        if (application.bundleIdentifier) programs.bundleIDs.insert(*application.bundleIdentifier);
    }
    return programs;
}

RunningPrograms RunningPrograms::current(const RunningApplications& applications) { return from(applications.list()); }

bool RunningPrograms::contains(const cg::Process& process) const {
    if (cg::trimmedWhitespaceAndNewlines(process.executablePath()).empty()) return true;
    if (executablePaths.count(process.executablePath())) return true;
    if (process.appPath() && appPaths.count(*process.appPath())) return true;
    if (process.bundleID() && bundleIDs.count(*process.bundleID())) return true;
    return false;
}

}  // namespace brenvik::services
