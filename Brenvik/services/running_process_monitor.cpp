/*
 * Keeps a snapshot of the running programs and answers from it whether a process still runs. A
 * main-queue timer triggers each refresh, the background queue lists the programs, and the main
 * queue swaps the result in. isRunning records the paths it is asked about, and the swap compares
 * those to decide whether the revision moves.
 */
#include "services/running_process_monitor.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace brenvik::services {

RunningProcessMonitor& RunningProcessMonitor::shared() {
    static auto* monitor = new RunningProcessMonitor(
        std::make_shared<RunningApplications>(),
        std::make_shared<cg::platform::SerialQueue>("com.corvane.CorvaneGuard.running-programs"));
    return *monitor;
}

RunningProcessMonitor::RunningProcessMonitor(std::shared_ptr<const RunningApplications> applications,
                                             std::shared_ptr<cg::platform::Queue> background, QObject* parent)
    : QObject(parent), applications_(std::move(applications)), background_(std::move(background)) {}

RunningProcessMonitor::~RunningProcessMonitor() {
    // Dropping the anchor expires the weak pointers in callbacks already posted, so they return
    // before touching this object.
    anchor_.reset();
    if (timer_) timer_->cancel();
}

void RunningProcessMonitor::start() {
    if (timer_) return;
    scheduleTick();
    refreshSnapshot();
}

void RunningProcessMonitor::scheduleTick() {
    std::weak_ptr<Anchor> weak = anchor_;
    timer_ = cg::platform::mainQueue()->asyncAfter(kRefreshInterval, [this, weak] {
        if (!weak.lock() || !timer_) return;
        scheduleTick();
        refreshSnapshot();
    });
}

// A listing already under way still arrives and replaces the snapshot.
void RunningProcessMonitor::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
    queriedExecutablePaths_.clear();
    queriedAppPaths_.clear();
}

bool RunningProcessMonitor::isRunning(const cg::Process& process) {
    if (cg::trimmedWhitespaceAndNewlines(process.executablePath()).empty()) return true;
    // Recorded even before a snapshot exists, so that later snapshots are compared for this path.
    queriedExecutablePaths_.insert(process.executablePath());
    if (process.appPath()) queriedAppPaths_.insert(*process.appPath());
    if (!running_) return true;
    return running_->contains(process);
}

void RunningProcessMonitor::refreshSnapshot() {
    // When a listing takes longer than the interval, ticks are skipped instead of piling up.
    if (isRefreshing_) return;
    isRefreshing_ = true;
    std::weak_ptr<Anchor> weak = anchor_;
    background_->async([this, weak, applications = applications_] {
        auto programs = RunningPrograms::from(applications->list());
        cg::platform::mainQueue()->async([this, weak, programs = std::move(programs)]() mutable {
            if (weak.lock()) applyRunningSnapshot(std::move(programs));
        });
    });
}

void RunningProcessMonitor::applyRunningSnapshot(RunningPrograms programs) {
    isRefreshing_ = false;
    // Starts false without an earlier snapshot, so the first one always moves the revision. Later,
    // a new program whose path nobody asked about leaves it alone if the bundle IDs are equal.
    bool invisible = running_ && running_->bundleIDs == programs.bundleIDs;
    for (auto it = queriedExecutablePaths_.begin(); invisible && it != queriedExecutablePaths_.end(); ++it) {
        invisible = programs.executablePaths.count(*it) == running_->executablePaths.count(*it);
    }
    for (auto it = queriedAppPaths_.begin(); invisible && it != queriedAppPaths_.end(); ++it) {
        invisible = programs.appPaths.count(*it) == running_->appPaths.count(*it);
    }
    std::vector<std::string> launched;
    if (running_) {
        // Needs both ranges sorted: old {a, b} and new {b, c} give {c}. The first snapshot
        // announces no launches.
        std::set_difference(programs.appPaths.begin(), programs.appPaths.end(), running_->appPaths.begin(), running_->appPaths.end(),
                            std::back_inserter(launched));
    }
    // Comes after the comparisons, which need the old snapshot, and before the signals, so that
    // slots already see the new one.
    running_ = std::move(programs);
    if (!invisible) {
        ++revision_;
        emit revisionChanged();
    }
    for (const auto& appPath : launched) emit appLaunched(QString::fromStdString(appPath));
}

}  // namespace brenvik::services
