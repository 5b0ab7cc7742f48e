/*
 * Keeps the slots, axis marks and breakdown for one target and period up to date and signals what
 * changed. Navigation calls alter the target, timeframe or period, clear the old data and go
 * through reload(). From there the live timeframe is read at once from the monitor's store, while
 * history is fetched on the work queue and applied on the main queue. A shared cancel flag,
 * together with a check of period and scope, keeps late answers out. The constructor reads no
 * traffic, so the counters stay empty until reload(), refresh() or a navigation call runs.
 */
#include "viewmodels/traffic_popover_view_model.h"

#include <QPointer>

#include <cmath>
#include <unicode/locid.h>

#include "traffic/history_store.h"

namespace brenvik::viewmodels {

namespace {

// Rounds down also below zero, where a plain cast would round towards it: -0.5 gives -1, not 0.
std::int64_t floorSecond(double t) { return static_cast<std::int64_t>(std::floor(t)); }

// A destination is the last level of drilling, so both loaders leave its breakdown empty and skip
// that query.
bool isDestination(const cg::TrafficScope& scope) {
    return std::holds_alternative<cg::TrafficScope::Destination>(scope.value());
}

}  // namespace

TrafficPopoverViewModel::TrafficPopoverViewModel(TrafficTarget target, cg::TrafficTimeframe timeframe)
    : TrafficPopoverViewModel(std::move(target), timeframe, Dependencies{}) {}

TrafficPopoverViewModel::TrafficPopoverViewModel(TrafficTarget target, cg::TrafficTimeframe timeframe,
                                                 Dependencies dependencies, QObject* parent)
    : QObject(parent),
      deps_(std::move(dependencies)),
      calendar_(deps_.calendar ? *deps_.calendar : cg::Calendar::current()),
      rootTarget_(std::move(target)),
      timeframe_(timeframe) {
    if (!deps_.monitor) deps_.monitor = &services::TrafficMonitor::shared();
    if (!deps_.fetchBuckets) {
        deps_.fetchBuckets = [](const cg::TrafficScope& s, cg::TrafficResolution r, std::int64_t from, std::int64_t to) {
            return cg::TrafficHistoryStore::shared().fetchBuckets(s, r, from, to);
        };
    }
    if (!deps_.fetchBreakdown) {
        deps_.fetchBreakdown = [](const cg::TrafficScope& s, cg::TrafficResolution r, std::int64_t from, std::int64_t to,
                                  long long limit) {
            return cg::TrafficHistoryStore::shared().fetchBreakdown(s, r, from, to, limit);
        };
    }
    if (!deps_.workQueue) deps_.workQueue = std::make_shared<cg::platform::SerialQueue>("com.corvane.Brenvik.traffic-popover");
    // Has to be set before now() is called below, since now() uses the clock without a null check.
    if (!deps_.wallClock) deps_.wallClock = cg::platform::WallClock::system();
    formatter_ = std::make_unique<cg::TrafficPeriodFormatter>(calendar_, icu::Locale::getDefault().getName());
    // Live data is read without waiting, so just the history timeframes start out as loading. No
    // signal is needed, as nothing can be connected yet.
    isLoading_ = timeframe_ != cg::TrafficTimeframe::fiveMinutes;
    period_ = cg::TrafficChartPeriod::containing(now(), timeframe_, calendar_);
    axisMarks_ = formatter_->axisMarks(period_);
}

// A job still waiting in the queue then returns before it fetches; one already fetching finds its
// QPointer null on the main queue.
TrafficPopoverViewModel::~TrafficPopoverViewModel() { cancelLoad(); }

// The reference points into path_ or rootTarget_, so take a copy if it has to outlive a drill up
// or down.
const TrafficTarget& TrafficPopoverViewModel::currentTarget() const { return path_.empty() ? rootTarget_ : path_.back(); }

// With a path of A, B the parent is A; with A alone it is the root; at the root there is none.
std::optional<TrafficTarget> TrafficPopoverViewModel::parentTarget() const {
    if (path_.empty()) return std::nullopt;
    if (path_.size() == 1) return rootTarget_;
    return path_[path_.size() - 2];
}

cg::TrafficCounter TrafficPopoverViewModel::totalCounter() const {
    cg::TrafficCounter total = cg::TrafficCounter::zero();
    for (const auto& c : counters_) total += c;
    return total;
}

std::optional<std::size_t> TrafficPopoverViewModel::peakSlotIndex() const {
    std::optional<std::size_t> best;
    std::uint64_t bestTotal = 0;
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        // The strict comparison lets the earliest slot win a tie and gives no peak when there was
        // no traffic: totals 0, 5, 9, 9 give index 2.
        if (counters_[i].total() > bestTotal) {
            bestTotal = counters_[i].total();
            best = i;
        }
    }
    return best;
}

std::optional<cg::TrafficCounter> TrafficPopoverViewModel::rate(long long index) const {
    if (index < 0 || index >= static_cast<long long>(counters_.size())) return std::nullopt;
    const double duration = period_.slotDuration(index);
    std::uint64_t seconds = 1;
    // The duration is cut to whole seconds and is at least 1, so the division below cannot be by
    // zero. A 3600-second slot with 7200 bytes out gives 2 bytes per second, and 100 bytes give 0.
    if (std::isfinite(duration) && duration >= 1) seconds = static_cast<std::uint64_t>(duration);
    const auto& c = counters_[static_cast<std::size_t>(index)];
    return cg::TrafficCounter{c.bytesOut / seconds, c.bytesIn / seconds};
}

bool TrafficPopoverViewModel::isShowingCurrentPeriod() const {
    if (timeframe_ == cg::TrafficTimeframe::fiveMinutes) return true;
    const double t = now();
    // The end belongs to the next period, so one instant is not counted in two.
    return t >= period_.start && t < period_.end;
}

bool TrafficPopoverViewModel::canShowNextPeriod() const {
    auto next = period_.next(calendar_);
    // A period that starts right now can be opened, one that starts later cannot.
    return next && next->start <= now();
}

bool TrafficPopoverViewModel::canShowPreviousPeriod() const {
    auto previous = period_.previous(calendar_);
    return previous && previous->hasRetainedHistory(now());
}

void TrafficPopoverViewModel::setPeriod(cg::TrafficChartPeriod period) {
    if (period == period_) return;
    period_ = std::move(period);
    emit periodChanged();
    // Marks are compared on their own because two periods can share the same ones. They are
    // rebuilt after periodChanged, so a view should redraw them on axisMarksChanged.
    auto marks = formatter_->axisMarks(period_);
    if (marks != axisMarks_) {
        axisMarks_ = std::move(marks);
        emit axisMarksChanged();
    }
}

void TrafficPopoverViewModel::setCounters(std::vector<cg::TrafficCounter> counters) {
    if (counters == counters_) return;
    counters_ = std::move(counters);
    emit countersChanged();
}

void TrafficPopoverViewModel::setBreakdown(std::vector<cg::TrafficBreakdownItem> breakdown) {
    if (breakdown == breakdown_) return;
    breakdown_ = std::move(breakdown);
    emit breakdownChanged();
}

void TrafficPopoverViewModel::setLoading(bool loading) {
    if (loading == isLoading_) return;
    isLoading_ = loading;
    emit isLoadingChanged();
}

// Prevents the old target's figures from showing under the new one. The empty counters also make
// loadHistory() report loading.
void TrafficPopoverViewModel::clearData() {
    setCounters({});
    setBreakdown({});
}

void TrafficPopoverViewModel::selectTimeframe(cg::TrafficTimeframe timeframe) {
    if (timeframe == timeframe_) return;
    timeframe_ = timeframe;
    emit timeframeChanged();
    // Uses the new timeframe_, so it has to come after the assignment above.
    setPeriod(cg::TrafficChartPeriod::containing(now(), timeframe_, calendar_));
    clearData();
    reload();
}

void TrafficPopoverViewModel::showPreviousPeriod() {
    auto previous = period_.previous(calendar_);
    if (!previous || !previous->hasRetainedHistory(now())) return;
    setPeriod(std::move(*previous));
    clearData();
    reload();
}

void TrafficPopoverViewModel::showNextPeriod() {
    if (!canShowNextPeriod()) return;
    // canShowNextPeriod() has just found a next period from the same period_, so the optional
    // holds a value.
    setPeriod(*period_.next(calendar_));
    clearData();
    reload();
}

void TrafficPopoverViewModel::showCurrentPeriod() {
    setPeriod(cg::TrafficChartPeriod::containing(now(), timeframe_, calendar_));
    clearData();
    reload();
}

void TrafficPopoverViewModel::drillDown(const TrafficTarget& target) {
    // The period is kept, so the contributor is shown over the same span as its parent.
    path_.push_back(target);
    emit drillDownPathChanged();
    clearData();
    reload();
}

void TrafficPopoverViewModel::drillUp() {
    if (path_.empty()) return;
    path_.pop_back();
    emit drillDownPathChanged();
    clearData();
    reload();
}

void TrafficPopoverViewModel::cancelLoad() {
    // Sets the flag and does not wait: a fetch under way runs to its end and its answer is then
    // dropped.
    if (loadTask_) *loadTask_ = true;
}

void TrafficPopoverViewModel::reload() {
    // Needed for the live branch too, where an older history answer could otherwise still arrive.
    cancelLoad();
    if (timeframe_ == cg::TrafficTimeframe::fiveMinutes) {
        loadLive();
    } else {
        loadHistory();
    }
}

void TrafficPopoverViewModel::refresh() {
    if (timeframe_ == cg::TrafficTimeframe::fiveMinutes) {
        loadLive();
        return;
    }
    // Past periods are not polled. After a load at 100.0 a call at 104.5 does nothing and one at
    // 105.0 loads again.
    if (isShowingCurrentPeriod() && now() - lastHistoryLoad_ >= kHistoryRefreshInterval) loadHistory();
}

void TrafficPopoverViewModel::loadLive() {
    const std::int64_t second = floorSecond(now());
    setPeriod(cg::TrafficChartPeriod::live(second));
    // Both ends count, hence the + 1: from 1000 to 1299 is 300 seconds.
    const std::int64_t count = second - period_.startSecond() + 1;
    const auto& scope = currentTarget().scope;
    const auto& store = deps_.monitor->store();
    setCounters(period_.slotCountersPerSecond(store.counters(scope, second, count)));
    if (isDestination(scope)) {
        setBreakdown({});
    } else {
        setBreakdown(store.breakdown(scope, floorSecond(now()), count, kBreakdownLimit));
    }
    // Ends a loading state left by a history load that was cancelled when switching to live.
    setLoading(false);
}

void TrafficPopoverViewModel::loadHistory() {
    auto resolution = cg::traffic_timeframe::resolution(timeframe_);
    if (!resolution || timeframe_ == cg::TrafficTimeframe::fiveMinutes) return;
    // Scope and period are copied because the job runs on another thread while the members may
    // change.
    const auto scope = currentTarget().scope;
    const auto period = period_;
    // Taken when the load starts, so the refresh interval does not grow with the time a fetch
    // takes.
    lastHistoryLoad_ = now();
    // A refresh over data already shown keeps the chart and does not go back to the loading state.
    setLoading(counters_.empty());
    cancelLoad();
    // Each load gets its own flag. Resetting a shared one would bring a cancelled job back to
    // life.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    loadTask_ = cancelled;
    QPointer<TrafficPopoverViewModel> self(this);
    auto fetchBuckets = deps_.fetchBuckets;
    auto fetchBreakdown = deps_.fetchBreakdown;
    deps_.workQueue->async([self, cancelled, scope, period, resolution = *resolution, fetchBuckets, fetchBreakdown] {
        if (*cancelled) return;
        const std::int64_t from = floorSecond(period.start), to = floorSecond(period.end);
        auto buckets = fetchBuckets(scope, resolution, from, to);
        std::vector<cg::TrafficBreakdownItem> items;
        if (!isDestination(scope)) items = fetchBreakdown(scope, resolution, from, to, kBreakdownLimit);
        // The members have no lock and the setters emit signals, so the results are applied on the
        // main queue.
        cg::platform::mainQueue()->async([self, cancelled, scope, period, buckets = std::move(buckets),
                                          items = std::move(items)]() mutable {
            if (*cancelled || !self) return;
            // A late answer for another period or target is dropped.
            if (!(self->period_ == period) || !(self->currentTarget().scope == scope)) return;
            self->setCounters(period.slotCounters(buckets));
            self->setBreakdown(std::move(items));
            // Comes last, so the data is in place when loading is reported as done.
            self->setLoading(false);
        });
    });
}

}  // namespace brenvik::viewmodels
