#pragma once
// The one object through which both roles reach the activity database. The filter host opens
// it writing (creating and migrating the file), records flows, runs retention and serves the
// app's delete and clear requests; the app opens it read-only, waits for the file when it is
// missing, and queries it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database_pool.h"
#include "database/distributed_bus.h"
#include "database/dns_stored_observation.h"
#include "database/flow_row_index.h"
#include "flow/flow.h"
#include "flow/process.h"
#include "foundation/log_rate_limit.h"
#include "foundation/notification_center.h"
#include "foundation/recent_flows_time_interval.h"
#include "platform/dispatch.h"

namespace cg {

class Throttler;
class DatabaseService;

// One allowed flow of one process, to be recorded.
struct FlowRecord {
    std::shared_ptr<const Flow> flow;
    std::shared_ptr<const Process> process;
};

// Byte deltas for the row a flow was recorded under (its host name, or its address without one).
struct FlowTrafficUpdate {
    std::string ip;
    std::optional<std::string> hostname;
    std::shared_ptr<const Process> process;
    std::int64_t bytesSentDelta = 0;
    std::int64_t bytesReceivedDelta = 0;
};

enum class DatabaseConnectionState { connected, disconnected, connecting, error };

// Thrown by the reads when there is no open database.
class DatabaseServiceError : public std::runtime_error {
public:
    enum class Code { databaseNotInitialized };
    explicit DatabaseServiceError(Code code) : std::runtime_error("databaseNotInitialized"), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

// Retention (30 days), the flow-row cap and the WAL checkpoint; extension role only.
class DatabaseCleanUpManager {
public:
    explicit DatabaseCleanUpManager(DatabaseService& service) : service_(service) {}
    // Deletes flows, addresses and host names last seen more than 30 days ago, and processes left
    // without flows. Errors are dropped.
    void cleanupOldData();
    // Trims the flow table to at most maxFlowRows rows, least recently seen first.
    void cleanupByFlowCount(std::int64_t maxFlowRows);

private:
    DatabaseService& service_;
};

class DatabaseService : public std::enable_shared_from_this<DatabaseService> {
public:
    enum class DatabaseMode { networkExtension, mainApp };
    using RecentFlowsTimeInterval = cg::RecentFlowsTimeInterval;

    static constexpr std::int64_t proactiveMaxFlowRows = 300000;
    static constexpr std::int64_t walCheckpointThresholdBytes = 67108864;
    static constexpr double retentionSeconds = 2592000;
    // A damaged file found by a write is replaced at most this often.
    static constexpr std::chrono::minutes damageRecoveryInterval{10};
    // Above SQLite's per-statement parameter limit nothing may be bound; id lists travel as one
    // JSON array parameter instead.

    // What the service uses of the process around it; every member has a default in the
    // process-wide instance.
    struct Environment {
        std::filesystem::path databaseURL;
        // Removes the main database file (FileService); throws on failure.
        std::function<void()> deleteDatabaseFile;
        std::shared_ptr<platform::WallClock> wallClock = platform::WallClock::system();
        std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared();
        // Null: platform::mainQueue() at the time of use.
        std::shared_ptr<platform::Queue> mainQueue;
        // The utility queue of the maintenance pass; null: a serial queue of the service's own.
        std::shared_ptr<platform::Queue> maintenanceQueue;
        std::shared_ptr<NotificationCenter> localCenter;
        // The distributed bus: post with user information, observe by name.
        std::function<void(std::string_view name, const nlohmann::json& userInfo)> postDistributed;
        std::function<database_bus::Observation(std::string_view name, NotificationCenter::Callback callback)> observeDistributed;
        // Preferences, read afresh on every use.
        std::function<std::int64_t()> maxInMemoryFlowsPerProcess;
        std::function<RecentFlowsTimeInterval()> selectedTimeInterval;
        std::function<std::int64_t()> dnsCacheTTLSeconds;
        // Runs each time the filter host has opened the file for writing (a new one included):
        // sets who may read it. Null: nothing.
        std::function<void()> limitReaders;
    };

    // The process's instance, made on first use from FileService, AppConfig, the main queue and
    // the distributed bus.
    static std::shared_ptr<DatabaseService> shared();
    // An instance over the given environment (tests, tools).
    static std::shared_ptr<DatabaseService> create(Environment environment);
    ~DatabaseService();
    DatabaseService(const DatabaseService&) = delete;
    DatabaseService& operator=(const DatabaseService&) = delete;

    // ---- connection (both roles) ----
    void openDatabase(DatabaseMode mode);
    void closeDatabase();
    bool isDatabaseFileExist() const;
    // Closes the pool and removes the file together with its -wal and -shm companions.
    void deleteDatabaseFile();
    // The app's entry: opens now, or waits for the filter host's announcement (or the file).
    void prepareToOpenReadonlyDatabaseOnMainApp();
    // Told of each damaged file moved aside (the filter host shows it in its status notes); at
    // once when one was moved aside before the handler was set. Null stops telling.
    void setDamagedFileHandler(std::function<void(const std::filesystem::path& movedAsideTo)> handler);
    DatabaseMode databaseMode() const;
    DatabaseConnectionState connectionState() const;
    // True only in `connected` with an open pool.
    bool isConnected() const;
    const std::filesystem::path& databaseURL() const { return environment_.databaseURL; }
    // The open pool (traffic history reads and writes its own tables through it).
    std::shared_ptr<DatabasePool> pool() const;

    // ---- notification handlers ----
    void handleDeleteProcessesAndFlowsNotification(const Notification& notification);
    void handleClearAllNetworkActivityNotification(const Notification& notification);
    void handleCleanupOldDataNotification(const Notification& notification);
    void databaseIsReadyToUseNotification();

    // ---- recording (extension) ----
    // Records one allowed flow of one process. Errors are logged, never thrown.
    void insertRecords(const Flow& flow, const Process& process);
    // Records many in one write transaction; one that fails is rolled back alone and logged.
    void insertRecords(const std::vector<FlowRecord>& records);
    // Adds the byte deltas to the flow row the flow was recorded under: the row of its host
    // name and process, or, without a host name, the address-only row of that address.
    void updateFlowTraffic(const std::string& ip, const std::optional<std::string>& hostname, const Process& process,
                           std::int64_t bytesSentDelta, std::int64_t bytesReceivedDelta);
    // Many in one write transaction, each as above.
    void updateFlowTraffic(const std::vector<FlowTrafficUpdate>& updates);
    void deleteProcessesAndFlows(const std::vector<std::int64_t>& processIDs, const std::vector<std::int64_t>& flowIDs);

    // ---- maintenance (extension) ----
    DatabaseCleanUpManager& cleanUpManager() { return cleanUpManager_; }
    void scheduleMaintenance();
    void runProactiveMaintenance();
    void checkpointWALIfNeeded();

    // ---- queries (app; these throw DatabaseServiceError or SQLite::Exception) ----
    using ProcessList = std::vector<std::shared_ptr<Process>>;
    struct FlowFetchResult {
        ProcessList processes;
        // The largest flow id among the matched rows: the watermark for the next fetchNewFlows.
        std::optional<std::int64_t> largestFlowID;
    };
    // The orders of a read: a process's connections newest first, named before address-only,
    // then by id; processes newest first, then by id. For callers that merge reads themselves.
    static bool readsBefore(const Flow& a, const Flow& b);
    static bool readsBefore(const Process& a, const Process& b);
    ProcessList fetchProcesses();
    FlowFetchResult fetchProcessesWithRecentFlows(RecentFlowsTimeInterval inLast,
                                                  const std::optional<std::vector<std::int64_t>>& processIDs);
    // Rows with an id above `since` (the watermark of the last fetch) or seen after
    // `sinceTimestamp`. Pass the watermark: a row committed after its own timestamp is found
    // by id only.
    FlowFetchResult fetchNewFlows(std::optional<std::int64_t> since, std::optional<double> sinceTimestamp);
    std::map<std::string, std::vector<std::string>> fetchAppNames(const std::vector<std::string>& connectingTo,
                                                                  std::int64_t limitPerDomain, std::int64_t recentFlowCount);

    // ---- DNS observations ----
    void storeDNSEntries(const std::string& hostname, const std::vector<std::string>& ips);
    void storeDNSObservations(const std::vector<DNSStoredObservation>& observations);
    std::vector<DNSStoredObservation> fetchDNSObservations(const std::optional<std::string>& hostname,
                                                           const std::optional<std::string>& ip, std::int64_t limit);
    std::vector<DNSStoredObservation> fetchUnexpiredDNSObservations(double now);
    void purgeExpiredDNSObservations(double now);
    std::map<std::string, std::vector<std::string>> fetchRecentDNSEntries(std::int64_t days);

    // What an announcement of new rows carries: the flow's address and region, when it had one.
    struct NewFlowAnnouncement {
        bool hasFlow = false;
        std::string ip;
        std::optional<std::string> regionCode;
    };
    // Posts NewFlowInsertedDatabaseNotification (runs on the main queue through the throttle).
    void postNewFlowInsertedNotification(const NewFlowAnnouncement& announcement);

private:
    friend class DatabaseCleanUpManager;

    explicit DatabaseService(Environment environment);

    struct Snapshot {
        std::shared_ptr<DatabasePool> pool;
        DatabaseMode mode = DatabaseMode::networkExtension;
        DatabaseConnectionState state = DatabaseConnectionState::disconnected;
        bool connected() const { return pool && state == DatabaseConnectionState::connected; }
        bool extension() const { return mode == DatabaseMode::networkExtension; }
    };
    Snapshot snapshot() const;
    void setState(DatabaseConnectionState state);
    std::shared_ptr<platform::Queue> mainQueue() const;
    void postMainThreadLocal(std::string_view name);
    double now() const { return environment_.wallClock->secondsSince1970(); }
    std::int64_t flowLimit() const;
    void requestNewFlowAnnouncement(NewFlowAnnouncement announcement);
    [[noreturn]] static void fatal();
    // SQLITE_CORRUPT or SQLITE_NOTADB: the file itself is broken, not the request.
    static bool isDamage(const std::exception& error);
    // The writer's file, checked: a file SQLite calls damaged fails with SQLITE_CORRUPT.
    std::shared_ptr<DatabasePool> openCheckedReadWrite();
    // Moves the file and its log aside; logged once per damaged file.
    bool moveDamagedFileAside(const std::string& why);
    // A write found the file damaged: a new database replaces it (at most once per interval).
    void recoverFromDamage(const std::exception& error);
    // The steps of records that write the same rows (process and host name or address), as
    // writing them one after another would leave those rows, on the writer inside the caller's
    // transaction; throws SQL errors.
    void writeRecord(DatabaseConnection& db, const std::vector<const FlowRecord*>& group);
    // Updates of the same row, added up in order. False when there is no row to add to.
    bool writeTrafficUpdate(DatabaseConnection& db, const std::vector<const FlowTrafficUpdate*>& group);
    // Writes every item in one transaction, each in a savepoint; the items written.
    template <typename Item, typename Write, typename Failed>
    std::vector<const Item*> writeEach(DatabasePool& pool, const std::vector<Item>& items, Write&& write, Failed&& failed);
    // Repeated failure lines at a bounded rate.
    void logFailure(LogRateLimit& limit, const std::string& message);
    void observeDatabaseReady();
    void stopObservingDistributed();

    Environment environment_;
    mutable std::mutex stateMutex_;
    std::shared_ptr<DatabasePool> dbPool_;
    DatabaseMode databaseMode_ = DatabaseMode::networkExtension;
    DatabaseConnectionState connectionState_ = DatabaseConnectionState::disconnected;

    // Serialises open, close and delete.
    std::mutex lifecycleMutex_;
    std::shared_ptr<Throttler> notificationThrottler_;
    std::shared_ptr<Throttler> maintenanceThrottler_;
    std::shared_ptr<platform::Queue> ownMaintenanceQueue_;
    DatabaseCleanUpManager cleanUpManager_;
    // The writer's memory of existing process and flow rows.
    FlowRowIndex rowIndex_;
    // Under the writer: the process row the item being written touches and when, and the
    // touches of the batch's items written so far, applied once per process before the commit.
    std::optional<std::pair<std::int64_t, double>> itemTouch_;
    std::unordered_map<std::int64_t, double> processTouches_;

    LogRateLimit unavailableInsertLog_{std::chrono::minutes(1)};
    LogRateLimit unavailableTrafficLog_{std::chrono::minutes(1)};
    LogRateLimit insertFailureLog_{std::chrono::minutes(1)};
    LogRateLimit trafficFailureLog_{std::chrono::minutes(1)};
    std::mutex recoveryMutex_;
    std::optional<platform::TimePoint> lastRecovery_;
    std::mutex damagedFileMutex_;
    std::function<void(const std::filesystem::path&)> damagedFileHandler_;
    std::optional<std::filesystem::path> lastMovedAside_;

    std::mutex observersMutex_;
    std::vector<std::shared_ptr<void>> extensionObservers_;
    std::vector<std::shared_ptr<void>> distributedObservers_;
};

std::string_view caseName(DatabaseService::DatabaseMode mode);

}  // namespace cg
