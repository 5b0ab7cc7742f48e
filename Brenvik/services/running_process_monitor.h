#pragma once
// Whether the program behind a row of the activity table still runs. A snapshot of what runs is
// taken off the main thread every 3 seconds while the table is on screen (Linux announces no
// launches or quits to the desktop, so the timer is the only trigger); `revision` moves only
// when an answer some row asked for may have changed, so the table redraws only then. An app
// path new to a snapshot is announced as a launch.

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "flow/process.h"
#include "platform/dispatch.h"
#include "services/running_programs.h"

namespace brenvik::services {

class RunningProcessMonitor : public QObject {
    Q_OBJECT

public:
    static constexpr cg::platform::Duration kRefreshInterval = std::chrono::seconds(3);

    static RunningProcessMonitor& shared();

    // background runs the process listing; the snapshot comes back on the main queue.
    RunningProcessMonitor(std::shared_ptr<const RunningApplications> applications, std::shared_ptr<cg::platform::Queue> background,
                          QObject* parent = nullptr);
    ~RunningProcessMonitor() override;

    std::int64_t revision() const { return revision_; }
    const std::optional<RunningPrograms>& running() const { return running_; }
    bool isStarted() const { return timer_ != nullptr; }

    // Starts the 3-second refresh and takes a snapshot at once; a second start does nothing.
    void start();
    // Stops refreshing and forgets which paths were asked about; the snapshot stays.
    void stop();
    // True until the first snapshot exists, and for a program without executable path.
    bool isRunning(const cg::Process& process);
    void refreshSnapshot();

signals:
    void revisionChanged();
    // An app path that the previous snapshot did not hold (an app was launched).
    void appLaunched(const QString& appPath);

private:
    struct Anchor {};
    void scheduleTick();
    void applyRunningSnapshot(RunningPrograms programs);

    std::shared_ptr<const RunningApplications> applications_;
    std::shared_ptr<cg::platform::Queue> background_;
    std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();
    std::int64_t revision_ = 0;
    std::optional<RunningPrograms> running_;
    std::set<std::string> queriedExecutablePaths_;
    std::set<std::string> queriedAppPaths_;
    std::shared_ptr<cg::platform::WorkItem> timer_;
    bool isRefreshing_ = false;
};

}  // namespace brenvik::services
