// The process-wide instances of the activity database and the recently blocked history, wired
// to the file locations, the preferences and the distributed bus of this process.

#include "database/database_service.h"
#include "database/distributed_bus.h"
#include "database/recent_blocked_service.h"
#include "foundation/app_config.h"
#include "foundation/file_service.h"
#include "foundation/notification_names.h"

namespace cg {

// The function-local static is built by the first caller while concurrent callers wait for it, and
// later calls return the same pointer. Building only fills in the environment and passes it to
// create().
std::shared_ptr<DatabaseService> DatabaseService::shared() {
    static const std::shared_ptr<DatabaseService> instance = [] {
        auto files = FileService::shared();
        Environment env;
        env.databaseURL = files->databaseURL();
        // The lambda holds its own copy of files, because it runs long after this initialiser has
        // returned.
        env.deleteDatabaseFile = [files] { files->deleteDatabaseFile(); };
        env.localCenter = NotificationCenter::defaultCenter();
        env.postDistributed = [](std::string_view name, const nlohmann::json& userInfo) { database_bus::post(name, userInfo); };
        env.observeDistributed = [](std::string_view name, NotificationCenter::Callback callback) {
            return database_bus::observe(name, std::move(callback));
        };
        // The preferences go in as functions, not values: AppConfig is asked again at each call,
        // so a changed setting counts from the next call on instead of staying as it was at
        // creation.
        env.maxInMemoryFlowsPerProcess = [] { return AppConfig::shared().maxInMemoryFlowsPerProcess(); };
        env.selectedTimeInterval = [] { return AppConfig::shared().selectedTimeInterval(); };
        env.dnsCacheTTLSeconds = [] { return AppConfig::shared().dnsCacheTTLSeconds(); };
        env.limitReaders = [files] { files->limitHistoryReaders(); };
        return create(std::move(env));
    }();
    return instance;
}

// The delay, the state queue and the main queue are left unset, so the defaults described in
// Dependencies apply: one second, an own serial queue and the platform's main queue.
std::shared_ptr<RecentBlockedService> RecentBlockedService::shared() {
    static const std::shared_ptr<RecentBlockedService> instance = [] {
        Dependencies deps;
        deps.store = std::make_shared<RecentBlockedFileStore>(FileService::shared()->recentBlockedHistoryURL());
        deps.notificationCenter = NotificationCenter::defaultCenter();
        // The notice carries no entries, so a receiver has to read the file again to learn what
        // changed.
        deps.persistedChangesHandler = [] { database_bus::post(notifications::RecentBlockedHistoryStoreDidChangeNotification, {}); };
        deps.clearRequestHandler = [] { database_bus::post(notifications::RecentBlockedHistoryClearRequestedNotification, {}); };
        deps.observeDistributed = [](std::string_view name, NotificationCenter::Callback callback) {
            return database_bus::observe(name, std::move(callback));
        };
        return create(std::move(deps));
    }();
    return instance;
}

}  // namespace cg
