#pragma once
// Bucketed byte counts in the activity database: one row per subject in traffic_subject, one
// row per subject, resolution and bucket in traffic_sample. Each minute is counted into all
// four resolutions at write time, so every chart reads one resolution.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "database/database_pool.h"
#include "traffic/calendar.h"
#include "traffic/chart_period.h"
#include "traffic/traffic_model.h"

namespace cg {

using TrafficMinuteMap = std::unordered_map<TrafficMinuteKey, TrafficCounter, TrafficMinuteKeyHash>;
using TrafficSubjectSet = std::unordered_set<TrafficSubject, TrafficSubjectHash>;

struct TrafficSubjectFilter {
    std::string fragment;
    std::vector<std::variant<std::string, std::int64_t>> arguments;
    bool operator==(const TrafficSubjectFilter&) const = default;
};

class TrafficHistoryStore {
public:
    // Gives the pool when the activity database is connected and open, else null.
    using PoolProvider = std::function<std::shared_ptr<DatabasePool>()>;

    explicit TrafficHistoryStore(PoolProvider readPool = {});
    static TrafficHistoryStore& shared();
    void setReadPoolProvider(PoolProvider provider);

    // Never fail: an unavailable database gives an empty result silently, a failed read is
    // logged and gives an empty result. They run on the calling thread; callers keep them off
    // the main thread.
    std::map<std::int64_t, TrafficCounter> fetchBuckets(const TrafficScope& scope, TrafficResolution resolution,
                                                        std::int64_t from, std::int64_t to) const;
    std::vector<TrafficBreakdownItem> fetchBreakdown(const TrafficScope& scope, TrafficResolution resolution,
                                                     std::int64_t from, std::int64_t to, long long limit) const;

    // Write side: run inside the caller's write transaction, throw the first SQLite error.
    static void persist(const TrafficMinuteMap& minutes, const Calendar& calendar, DatabaseConnection& db);
    static void prune(double now, DatabaseConnection& db);
    struct DeletedKeys {
        std::unordered_set<std::string> processKeys;
        TrafficSubjectSet destinations;
    };
    static DeletedKeys fetchProcessKeys(const std::vector<std::int64_t>& processIDs,
                                        const std::vector<std::int64_t>& flowIDs, DatabaseConnection& db);
    static void deleteProcessHistory(const std::unordered_set<std::string>& processKeys, DatabaseConnection& db);
    static void deleteDestinationHistory(const TrafficSubjectSet& subjects, DatabaseConnection& db);

    static std::optional<TrafficSubjectFilter> bucketFilter(const TrafficScope& scope);
    static std::optional<TrafficSubjectFilter> breakdownFilter(const TrafficScope& scope);

private:
    std::shared_ptr<DatabasePool> currentReadPool() const;
    PoolProvider readPool_;
    mutable std::mutex mutex_;
};

}  // namespace cg
