/*
 * Lists the running processes from procfs and condenses them into sets that answer whether a given
 * program runs. list() walks the sorted pids, takes over entries kept from its previous call where
 * they still match, and looks up bundles for the rest; from() then fills the sets that contains()
 * searches. The kept entries and the revision they belong to are shared state, guarded by a mutex
 * for the whole walk.
 */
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
    const auto pids = processIDs();
    // Read before the bundle lookups: a revision that moves during the walk then differs from the
    // stored one at the next call, and nothing stale is reused.
    const auto bundlesRevision = system_.appBundlesRevision();
    std::lock_guard lock(mutex_);
    const bool bundlesUnchanged = bundlesRevision == listedBundlesRevision_;
    // The boot time only when a new entry needs it: <proc>/stat is long to make.
    std::optional<std::optional<double>> bootTime;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    std::vector<RunningApplication> applications;
    applications.reserve(pids.size());
    std::unordered_map<pid_t, Listed> listed;
    listed.reserve(pids.size());
    for (pid_t pid : pids) {
        auto path = procfs_.executablePath(pid);
        if (!path || path->empty()) continue;
        const auto ticks = procfs_.startTime(pid);
        // The start time tells a reused pid from the process that had it before.
        if (auto known = listed_.find(pid); bundlesUnchanged && known != listed_.end() && known->second.startTime == ticks &&
                                            known->second.application.executablePath == *path) {
            // Copied before the entry is moved into the new map, since a moved-from entry has no
            // dependable contents.
            applications.push_back(known->second.application);
            listed.emplace(pid, std::move(known->second));
            continue;
        }
        RunningApplication application;
        application.pid = pid;
        application.executablePath = *path;
        if (auto bundle = system_.findAppBundle(*path)) {
            application.bundlePath = bundle->bundlePath;
            if (!bundle->identifier.empty()) application.bundleIdentifier = bundle->identifier;
        }
        // The outer optional says whether the boot time was asked for, the inner one whether it
        // could be read, so a failed read is not repeated in this walk.
        if (!bootTime) bootTime = procfs_.bootTime();
        if (ticks && *bootTime && ticksPerSecond > 0) {
            // With a boot time of 1000.0 and 250 ticks at 100 per second, the launch date is
            // 1002.5.
            application.launchDate = **bootTime + static_cast<double>(*ticks) / static_cast<double>(ticksPerSecond);
        }
        applications.push_back(application);
        listed.emplace(pid, Listed{ticks, std::move(application)});
    }
    // Replacing the map drops the entries of processes that have quit.
    listed_ = std::move(listed);
    listedBundlesRevision_ = bundlesRevision;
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
