/*
 * Declares the state a Qt view reads, the calls that move it and the signals that report changes.
 * The getters return cached values and start no load; views call the navigation methods, reload()
 * or refresh() and then read again on the signals. The model has no lock and applies its results
 * on the main queue, so use it from the main thread. TrafficTarget names one step of the drill
 * path, and Dependencies lets a caller replace the data sources, queue, clock and calendar.
 */
#pragma once
// The bandwidth popover's model: one traffic scope over one chart period (the live five
// minutes or a calendar hour, day, week or month), its slots, total, busiest slot and the top
// six contributors, with navigation between periods and drilling into a contributor.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch.h"
#include "services/traffic_monitor.h"
#include "traffic/calendar.h"
#include "traffic/chart_period.h"
#include "traffic/formatters.h"
#include "traffic/traffic_model.h"
#include "viewmodels/traffic_app_info.h"

namespace brenvik::viewmodels {

// The scope decides what is loaded; the other fields are for display. Two targets with the same
// scope compare equal even if their titles differ.
struct TrafficTarget {
    cg::TrafficScope scope;
    QString title;
    std::optional<QString> subtitle;
    std::optional<cg::IconReference> icon;
    std::optional<QString> systemImage;
    // Identified by its scope.
    bool operator==(const TrafficTarget& other) const { return scope == other.scope; }
};

class TrafficPopoverViewModel : public QObject {
    Q_OBJECT

public:
    using Buckets = std::map<std::int64_t, cg::TrafficCounter>;
    // The constructor fills in whatever is left empty, so the methods use these without null
    // checks. The monitor is not owned and has to outlive the model.
    struct Dependencies {
        // Null: the app's live feed.
        services::TrafficMonitor* monitor = nullptr;
        // Null: the shared history store (read off the main thread on `workQueue`).
        std::function<Buckets(const cg::TrafficScope&, cg::TrafficResolution, std::int64_t, std::int64_t)> fetchBuckets;
        // Runs on workQueue like fetchBuckets, takes the row limit as its last argument and is not
        // called for a destination scope.
        std::function<std::vector<cg::TrafficBreakdownItem>(const cg::TrafficScope&, cg::TrafficResolution, std::int64_t,
                                                            std::int64_t, long long)>
            fetchBreakdown;
        // Null: a serial queue of the model's own, on which loads run one after another.
        std::shared_ptr<cg::platform::Queue> workQueue;
        std::shared_ptr<cg::platform::WallClock> wallClock;
        std::optional<cg::Calendar> calendar;
    };

    // Applies to the live and the history breakdown alike.
    static constexpr int kBreakdownLimit = 6;
    // In seconds, counted from the start of the last history load.
    static constexpr double kHistoryRefreshInterval = 5.0;

    TrafficPopoverViewModel(TrafficTarget target, cg::TrafficTimeframe timeframe);
    TrafficPopoverViewModel(TrafficTarget target, cg::TrafficTimeframe timeframe, Dependencies dependencies,
                            QObject* parent = nullptr);
    ~TrafficPopoverViewModel() override;

    const TrafficTarget& rootTarget() const { return rootTarget_; }
    // Holds the steps below the root, which is not part of it; empty means the root is shown.
    const std::vector<TrafficTarget>& drillDownPath() const { return path_; }
    cg::TrafficTimeframe timeframe() const { return timeframe_; }
    const cg::TrafficChartPeriod& period() const { return period_; }
    const std::vector<cg::TrafficAxisMark>& axisMarks() const { return axisMarks_; }
    const std::vector<cg::TrafficCounter>& counters() const { return counters_; }
    const std::vector<cg::TrafficBreakdownItem>& breakdown() const { return breakdown_; }
    bool isLoading() const { return isLoading_; }
    const cg::TrafficPeriodFormatter& formatter() const { return *formatter_; }
    const cg::Calendar& calendar() const { return calendar_; }
    double now() const { return deps_.wallClock->secondsSince1970(); }

    const TrafficTarget& currentTarget() const;
    std::optional<TrafficTarget> parentTarget() const;
    cg::TrafficCounter totalCounter() const;
    std::optional<std::size_t> peakSlotIndex() const;
    // Bytes per second for one slot, or nothing when the index lies outside counters().
    std::optional<cg::TrafficCounter> rate(long long index) const;
    bool isShowingCurrentPeriod() const;
    bool canShowNextPeriod() const;
    bool canShowPreviousPeriod() const;

    void selectTimeframe(cg::TrafficTimeframe timeframe);
    void showPreviousPeriod();
    void showNextPeriod();
    // Back to the period of the timeframe that holds the current time.
    void showCurrentPeriod();
    void drillDown(const TrafficTarget& target);
    void drillUp();

    // Loads at once whatever the refresh interval, after cancelling the load under way.
    void reload();
    // On every change of the live feed's tick.
    void refresh();

signals:
    // Sent before the old data is cleared, so a directly connected slot can still read the
    // previous target's counters.
    void drillDownPathChanged();
    // Sent before the period is replaced; wait for periodChanged to read the matching one.
    void timeframeChanged();
    void periodChanged();
    void axisMarksChanged();
    void countersChanged();
    void breakdownChanged();
    void isLoadingChanged();

private:
    void setPeriod(cg::TrafficChartPeriod period);
    void setCounters(std::vector<cg::TrafficCounter> counters);
    void setBreakdown(std::vector<cg::TrafficBreakdownItem> breakdown);
    void setLoading(bool loading);
    void clearData();
    void loadLive();
    void loadHistory();
    void cancelLoad();

    // Must stay declared before calendar_, which is initialised from it.
    Dependencies deps_;
    cg::Calendar calendar_;
    std::unique_ptr<cg::TrafficPeriodFormatter> formatter_;
    TrafficTarget rootTarget_;
    std::vector<TrafficTarget> path_;
    cg::TrafficTimeframe timeframe_;
    cg::TrafficChartPeriod period_;
    std::vector<cg::TrafficAxisMark> axisMarks_;
    std::vector<cg::TrafficCounter> counters_;
    std::vector<cg::TrafficBreakdownItem> breakdown_;
    bool isLoading_ = false;
    // Cancel flag of the newest history load, null before the first. It is atomic because the work
    // queue reads it while the main thread sets it, and shared because a job can outlive the
    // model.
    std::shared_ptr<std::atomic<bool>> loadTask_;
    // So far in the past that the first refresh() of a current history period loads without
    // waiting.
    double lastHistoryLoad_ = -1e300;
};

}  // namespace brenvik::viewmodels
