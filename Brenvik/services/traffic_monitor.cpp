/*
 * Feeds live traffic batches into a windowed store and raises a counter that views redraw on.
 * Batches arrive on the bus thread and are handed to the main queue, where they are checked,
 * applied and followed by a tick. A one-second timer on the same queue clears data left over from
 * a clock change, keeps charts moving through silence and prunes the store. Rates and sparklines
 * are computed from the store on request, against the wall clock. Nothing is observed or timed
 * until start is called.
 */
#include "services/traffic_monitor.h"

#include <QPointer>

#include <chrono>
#include <cmath>

#include "foundation/distributed_notification_center.h"
#include "foundation/notification_names.h"
#include "traffic/live_codec.h"

namespace brenvik::services {

TrafficMonitor& TrafficMonitor::shared() {
    // Never deleted, so its destructor does not run when the process exits.
    static TrafficMonitor* monitor = new TrafficMonitor();
    return *monitor;
}

TrafficMonitor::TrafficMonitor(QObject* parent) : TrafficMonitor(Dependencies{}, parent) {}

TrafficMonitor::TrafficMonitor(Dependencies dependencies, QObject* parent) : QObject(parent), deps_(std::move(dependencies)) {
    if (!deps_.wallClock) deps_.wallClock = cg::platform::WallClock::system();
    if (!deps_.observeLiveUpdates) {
        deps_.observeLiveUpdates = [](std::function<void(const nlohmann::json&)> callback) {
            auto center = cg::DistributedNotificationCenter::defaultCenter();
            // Without a center the subscription is empty: the timer still runs, but no batches
            // come from the bus.
            if (!center) return cg::platform::BusSubscription();
            return center->addObserver(cg::notifications::TrafficLiveUpdateNotification,
                                       [callback = std::move(callback)](const cg::Notification& n) { callback(n.userInfo); });
        };
    }
}

TrafficMonitor::~TrafficMonitor() {
    // The observation ends before the timer. Work already queued on the main thread holds a
    // QPointer, finds it null and returns.
    observer_.reset();
    if (timer_) timer_->cancel();
}

void TrafficMonitor::start() {
    if (started_) return;
    started_ = true;
    QPointer<TrafficMonitor> weak(this);
    observer_ = deps_.observeLiveUpdates([weak](const nlohmann::json& userInfo) {
        // Delivered on the bus thread; decoded and applied on the main thread.
        cg::platform::mainQueue()->async([weak, userInfo] {
            if (!weak) return;
            // A payload that does not decode is dropped without a tick.
            if (auto batch = cg::TrafficLiveCodec::batchFromUserInfo(&userInfo)) weak->handleLiveBatch(*batch);
        });
    });
    scheduleTimer();
}

// Each item fires once and arms the next after its work is done, so slow ticks do not pile up.
void TrafficMonitor::scheduleTimer() {
    QPointer<TrafficMonitor> weak(this);
    timer_ = cg::platform::mainQueue()->asyncAfter(std::chrono::seconds(1), [weak] {
        if (!weak) return;
        weak->handleTimerTick();
        weak->scheduleTimer();
    });
}

std::int64_t TrafficMonitor::currentSecond() const {
    return static_cast<std::int64_t>(std::floor(deps_.wallClock->secondsSince1970()));
}

void TrafficMonitor::bumpTick() {
    ++tick_;
    emit tickChanged(tick_);
}

void TrafficMonitor::handleLiveBatch(const cg::TrafficLiveBatch& batch) {
    const std::int64_t now = currentSecond();
    // Both ends are accepted: at second 1000, batches from 700 to 1300 pass.
    if (batch.second < now - kAcceptanceSeconds || batch.second > now + kAcceptanceSeconds) return;
    // A batch a whole window or more behind the newest data belongs to another clock.
    if (auto newest = store_.newestSecond(); newest && *newest - store_.windowSeconds() >= batch.second) store_.reset();
    // Applied after any reset, so the batch that caused it becomes the first of the new window.
    store_.apply(batch);
    // Uses the time of arrival, not the second the batch describes, so an old but accepted batch
    // still counts as recent news to the timer.
    lastBatchArrival_ = deps_.wallClock->secondsSince1970();
    bumpTick();
}

void TrafficMonitor::handleTimerTick() {
    const std::int64_t now = currentSecond();
    // A lead of 1 or 2 seconds is tolerated as clock difference. From 3 on, the data is taken to
    // come from before the clock went back.
    if (auto newest = store_.newestSecond(); newest && *newest - now >= 3) {
        store_.reset();
        bumpTick();
    }
    // Keep charts moving (and decaying) while data lies inside the window, even without batches.
    if (deps_.wallClock->secondsSince1970() - lastBatchArrival_ > 0.9) {
        // After the reset above there is no newest second, so one call ticks at most once.
        if (auto newest = store_.newestSecond(); newest && now - *newest <= kWindowSeconds) bumpTick();
    }
    if (now - lastPruneSecond_ >= 10) {
        lastPruneSecond_ = now;
        store_.prune(now);
    }
}

std::pair<std::uint64_t, std::uint64_t> TrafficMonitor::averageRate(const cg::TrafficScope& scope, long long seconds) const {
    (void)tick();
    // Also keeps the divisions below from dividing by zero.
    const long long n = seconds < 1 ? 1 : seconds;
    // Ends one second back because the current second is still filling. At second 100 with n = 3
    // it covers 97 to 99, and quiet seconds still count in the divisor.
    const cg::TrafficCounter sum = store_.sum(scope, currentSecond() - 1, n);
    return {sum.bytesOut / static_cast<std::uint64_t>(n), sum.bytesIn / static_cast<std::uint64_t>(n)};
}

cg::TrafficSparklineSnapshot TrafficMonitor::sparkline(const cg::TrafficScope& scope, long long bars, long long secondsPerBar) const {
    (void)tick();
    const std::int64_t now = currentSecond();
    const auto window = cg::TrafficSparklineBuilder::window(now, bars, secondsPerBar);
    const auto lastActive = store_.lastActiveSecond(scope);
    // No activity at all, or none since the first bar began, gives the empty snapshot without
    // reading the counters.
    if (!lastActive || *lastActive < window.firstSecond) return cg::TrafficSparklineSnapshot::empty(bars);
    const auto perSecond = store_.counters(scope, now, window.count);
    return cg::TrafficSparklineBuilder::snapshot(perSecond, window.firstSecond, bars, secondsPerBar, lastActive, now);
}

}  // namespace brenvik::services
