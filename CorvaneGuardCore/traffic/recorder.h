#pragma once
// The filter host's traffic recorder: once a second it drains the meter, broadcasts the second
// as a live batch, and folds it into minute buckets that it writes every five seconds and
// prunes once an hour.

#include <functional>
#include <limits>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/database_pool.h"
#include "database/traffic_history_hook.h"
#include "platform/dispatch.h"
#include "traffic/calendar.h"
#include "traffic/history_store.h"
#include "traffic/traffic_meter.h"

namespace cg {

using TrafficSubjectPredicate = std::function<bool(const TrafficSubject&)>;

class TrafficRecorder : public TrafficHistoryHook, public std::enable_shared_from_this<TrafficRecorder> {
public:
    static constexpr long long maxDestinations = 1500;
    static constexpr double writeInterval = 5;
    static constexpr double pruneInterval = 3600;
    static constexpr std::size_t maxPendingBuckets = 50000;

    struct Dependencies {
        TrafficMeter* meter = nullptr;
        std::shared_ptr<platform::Queue> queue;
        std::shared_ptr<platform::WallClock> wallClock;
        std::shared_ptr<platform::Clock> uptime;
        std::function<Calendar()> calendar;
        // The writable pool when the database runs in the filter host's mode, is connected and
        // open; null otherwise.
        std::function<std::shared_ptr<DatabasePool>()> writablePool;
        std::function<void(std::string_view name, const nlohmann::json& userInfo)> postDistributed;
    };

    static std::shared_ptr<TrafficRecorder> create(Dependencies dependencies);
    // The process's recorder around TrafficMeter::shared(), on the queue "com.corvane.Brenvik.traffic".
    static std::shared_ptr<TrafficRecorder> shared();
    // Installs the database and bus of the host on the shared recorder.
    void setWritablePoolProvider(std::function<std::shared_ptr<DatabasePool>()> provider);
    void setDistributedPoster(std::function<void(std::string_view, const nlohmann::json&)> poster);

    void start();
    // Waits on the queue: must not be called from it.
    void stop();
    // Runs fn on the queue; fn deletes history and returns a predicate of the deleted subjects,
    // whose unsaved counters and buckets are then dropped. fn's error is passed on and then
    // nothing is dropped. Waits on the queue: must not be called from it.
    void deleteHistory(const std::function<TrafficSubjectPredicate()>& fn);

    void deleteProcessesAndFlows(DatabasePool& pool, const std::vector<std::int64_t>& processIDs,
                                 const std::vector<std::int64_t>& flowIDs,
                                 const std::function<void(DatabaseConnection&)>& deleteRows) override;
    void clearAll(DatabasePool& pool, const std::function<void(DatabaseConnection&)>& clearRows) override;

    // For tests: unsaved minute buckets, read on the queue.
    TrafficMinuteMap pendingBuckets();

private:
    explicit TrafficRecorder(Dependencies dependencies);
    void scheduleNextTick();
    void tick();
    void recordSecond(double now, bool publish);
    void writeBuckets();
    void pruneHistory(double now);
    double uptimeSeconds() const;

    Dependencies deps_;
    std::mutex providersMutex_;
    std::shared_ptr<platform::WorkItem> timer_;
    bool running_ = false;
    TrafficMinuteMap pending_;
    double lastPersist_ = 0;
    double lastPrune_ = -std::numeric_limits<double>::infinity();
};

}  // namespace cg
