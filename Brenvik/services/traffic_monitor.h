#pragma once
// The app's live traffic feed: the filter host's per-second batches kept for the last 320
// seconds, and a change counter every live chart, rate label and sparkline redraws on.
//
// All of it lives on the main thread. Whoever changes `store()` directly (resetting it after
// activity was cleared, removing deleted apps) calls `bumpTick()` afterwards so views redraw.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/bus.h"
#include "platform/dispatch.h"
#include "traffic/live_store.h"
#include "traffic/sparklines.h"

namespace brenvik::services {

class TrafficMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(quint64 tick READ tick NOTIFY tickChanged)

public:
    static constexpr long long kWindowSeconds = 320;
    // Batches further than this from the current second are dropped.
    static constexpr std::int64_t kAcceptanceSeconds = 300;

    struct Dependencies {
        // Null: the system clock.
        std::shared_ptr<cg::platform::WallClock> wallClock;
        // Registers the live-batch observer; the callback may run on any thread. Null: the
        // default distributed center's TrafficLiveUpdateNotification.
        std::function<cg::platform::BusSubscription(std::function<void(const nlohmann::json& userInfo)>)> observeLiveUpdates;
    };

    // The one feed of the app, created on first use (main thread).
    static TrafficMonitor& shared();

    explicit TrafficMonitor(QObject* parent = nullptr);
    explicit TrafficMonitor(Dependencies dependencies, QObject* parent = nullptr);
    ~TrafficMonitor() override;

    // Observes the batches and starts the one-second housekeeping; later calls do nothing.
    void start();
    bool isStarted() const { return started_; }

    quint64 tick() const { return tick_; }
    cg::LiveTrafficStore& store() { return store_; }
    const cg::LiveTrafficStore& store() const { return store_; }
    // Adds 1 to `tick` (wrapping) and notifies.
    void bumpTick();

    // Bytes per second sent and received over the `seconds` whole seconds before the current
    // one (below 1 counts as 1), remainder dropped.
    std::pair<std::uint64_t, std::uint64_t> averageRate(const cg::TrafficScope& scope, long long seconds) const;
    cg::TrafficSparklineSnapshot sparkline(const cg::TrafficScope& scope, long long bars, long long secondsPerBar) const;

    // The two handlers, public for tests that feed batches and fire the timer themselves.
    void handleLiveBatch(const cg::TrafficLiveBatch& batch);
    void handleTimerTick();

signals:
    void tickChanged(quint64 tick);

private:
    std::int64_t currentSecond() const;
    void scheduleTimer();

    Dependencies deps_;
    cg::LiveTrafficStore store_{kWindowSeconds};
    quint64 tick_ = 0;
    bool started_ = false;
    cg::platform::BusSubscription observer_;
    std::shared_ptr<cg::platform::WorkItem> timer_;
    // Wall time of the last accepted batch; the distant past until one arrives.
    double lastBatchArrival_ = -1e300;
    std::int64_t lastPruneSecond_ = 0;
};

}  // namespace brenvik::services
