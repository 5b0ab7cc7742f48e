#include "database/database_service.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "database/activity_schema.h"
#include "database/traffic_history_hook.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "foundation/throttler.h"
#include "platform/files.h"

namespace cg {

namespace fs = std::filesystem;
namespace names = notifications;

std::string_view caseName(DatabaseService::DatabaseMode mode) {
    return mode == DatabaseService::DatabaseMode::mainApp ? "mainApp" : "networkExtension";
}

DatabaseService::DatabaseService(Environment environment)
    : environment_(std::move(environment)), cleanUpManager_(*this) {
    if (!environment_.wallClock) environment_.wallClock = platform::WallClock::system();
    if (!environment_.clock) environment_.clock = platform::SystemClock::shared();
    if (!environment_.localCenter) environment_.localCenter = NotificationCenter::defaultCenter();
    if (!environment_.postDistributed) environment_.postDistributed = [](std::string_view, const nlohmann::json&) {};
    if (!environment_.observeDistributed) {
        environment_.observeDistributed = [](std::string_view, NotificationCenter::Callback) { return database_bus::Observation(); };
    }
    if (!environment_.maxInMemoryFlowsPerProcess) environment_.maxInMemoryFlowsPerProcess = [] { return std::int64_t{2000}; };
    if (!environment_.selectedTimeInterval) environment_.selectedTimeInterval = [] { return RecentFlowsTimeInterval::last15Minutes; };
    if (!environment_.dnsCacheTTLSeconds) environment_.dnsCacheTTLSeconds = [] { return std::int64_t{3600}; };
    if (!environment_.deleteDatabaseFile) {
        auto path = environment_.databaseURL;
        environment_.deleteDatabaseFile = [path] {
            if (fs::exists(path)) fs::remove(path);
        };
    }
    if (!environment_.maintenanceQueue) {
        ownMaintenanceQueue_ = std::make_shared<platform::SerialQueue>("com.corvane.guard.database-maintenance", environment_.clock);
        environment_.maintenanceQueue = ownMaintenanceQueue_;
    }
    notificationThrottler_ = Throttler::create(environment_.clock);
    maintenanceThrottler_ = Throttler::create(environment_.clock);
}

DatabaseService::~DatabaseService() {
    std::lock_guard lock(observersMutex_);
    extensionObservers_.clear();
    distributedObservers_.clear();
}

std::shared_ptr<DatabaseService> DatabaseService::create(Environment environment) {
    return std::shared_ptr<DatabaseService>(new DatabaseService(std::move(environment)));
}

// ---- state ----

DatabaseService::Snapshot DatabaseService::snapshot() const {
    std::lock_guard lock(stateMutex_);
    return Snapshot{dbPool_, databaseMode_, connectionState_};
}

void DatabaseService::setState(DatabaseConnectionState state) {
    std::lock_guard lock(stateMutex_);
    connectionState_ = state;
}

DatabaseService::DatabaseMode DatabaseService::databaseMode() const {
    std::lock_guard lock(stateMutex_);
    return databaseMode_;
}

DatabaseConnectionState DatabaseService::connectionState() const {
    std::lock_guard lock(stateMutex_);
    return connectionState_;
}

bool DatabaseService::isConnected() const { return snapshot().connected(); }

std::shared_ptr<DatabasePool> DatabaseService::pool() const {
    std::lock_guard lock(stateMutex_);
    return dbPool_;
}

bool DatabaseService::isDatabaseFileExist() const {
    std::error_code ec;
    return fs::exists(environment_.databaseURL, ec);
}

std::shared_ptr<platform::Queue> DatabaseService::mainQueue() const {
    return environment_.mainQueue ? environment_.mainQueue : platform::mainQueue();
}

void DatabaseService::postMainThreadLocal(std::string_view name) {
    auto queue = mainQueue();
    std::weak_ptr<NotificationCenter> center = environment_.localCenter;
    std::string copy(name);
    auto post = [center, copy] {
        if (auto c = center.lock()) c->post(copy);
    };
    if (queue->isCurrent()) {
        post();
    } else {
        queue->async(post);
    }
}

std::int64_t DatabaseService::flowLimit() const {
    std::int64_t limit = environment_.maxInMemoryFlowsPerProcess();
    return limit < 1 ? 1 : limit;
}

void DatabaseService::fatal() { std::abort(); }

bool DatabaseService::isDamage(const std::exception& error) {
    const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
    if (!sqlite) return false;
    const int code = sqlite->getErrorCode() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::shared_ptr<DatabasePool> DatabaseService::openCheckedReadWrite() {
    auto pool = activity_schema::openReadWrite(environment_.databaseURL);
    // Damage inside pages shows only when they are read; a quick check reads them all once.
    std::string verdict;
    try {
        verdict = pool->writeWithoutTransaction([](DatabaseConnection& db) {
            auto check = db.uncached("PRAGMA quick_check(1)");
            return check.executeStep() ? check.getColumn(0).getString() : std::string("no answer");
        });
    } catch (...) {
        pool->close();
        throw;
    }
    if (verdict != "ok") {
        pool->close();
        throw SQLite::Exception("database disk image is malformed: " + verdict, SQLITE_CORRUPT);
    }
    return pool;
}

bool DatabaseService::moveDamagedFileAside(const std::string& why) {
    const fs::path& path = environment_.databaseURL;
    std::error_code ec;
    auto aside = platform::moveAside(path, "damaged", ec);
    if (!aside) {
        NELogger::error("DatabaseService: The database at " + path.string() + " is damaged (" + why +
                        ") and cannot be moved aside: " + ec.message());
        return false;
    }
    // Its log belongs to it; a new file must never be opened together with them.
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = path;
        companion += suffix;
        fs::path companionAside = *aside;
        companionAside += suffix;
        if (::rename(companion.c_str(), companionAside.c_str()) != 0 && errno != ENOENT) {
            platform::removeFileIfPresent(companion);
        }
    }
    NELogger::error("DatabaseService: The database at " + path.string() + " was damaged (" + why + "); moved aside to " +
                    aside->string() + " and a new one started");
    std::function<void(const fs::path&)> handler;
    {
        std::lock_guard lock(damagedFileMutex_);
        lastMovedAside_ = *aside;
        handler = damagedFileHandler_;
    }
    if (handler) handler(*aside);
    return true;
}

void DatabaseService::setDamagedFileHandler(std::function<void(const fs::path&)> handler) {
    std::optional<fs::path> movedAside;
    {
        std::lock_guard lock(damagedFileMutex_);
        damagedFileHandler_ = handler;
        movedAside = lastMovedAside_;
    }
    if (handler && movedAside) handler(*movedAside);
}

void DatabaseService::recoverFromDamage(const std::exception& error) {
    {
        std::lock_guard lock(recoveryMutex_);
        const auto now = environment_.clock->now();
        if (lastRecovery_ && now - *lastRecovery_ < damageRecoveryInterval) return;
        lastRecovery_ = now;
    }
    if (!snapshot().extension()) return;
    closeDatabase();
    if (moveDamagedFileAside(error.what())) openDatabase(DatabaseMode::networkExtension);
}

void DatabaseService::logFailure(LogRateLimit& limit, const std::string& message) {
    if (auto held = limit.admit(environment_.clock->now())) NELogger::error(message + LogRateLimit::heldBackSuffix(*held));
}

// ---- open and close ----

void DatabaseService::openDatabase(DatabaseMode mode) {
    std::lock_guard lifecycle(lifecycleMutex_);
    {
        std::lock_guard lock(stateMutex_);
        if (connectionState_ == DatabaseConnectionState::connected || connectionState_ == DatabaseConnectionState::connecting) {
            NELogger::debug("DatabaseService: Database is already open or connecting.");
            return;
        }
        databaseMode_ = mode;
        connectionState_ = DatabaseConnectionState::connecting;
    }
    const fs::path& path = environment_.databaseURL;
    std::shared_ptr<DatabasePool> pool;
    try {
        if (mode == DatabaseMode::mainApp) {
            if (!isDatabaseFileExist()) {
                Logger::debug("Skip opening the read-only database because it's not exist!");
                setState(DatabaseConnectionState::disconnected);
                return;
            }
            try {
                pool = activity_schema::openReadonly(path);
                // Opens a reader connection now, so a file that cannot be read fails here.
                pool->read([](DatabaseConnection& db) {
                    auto& touch = db.statement("SELECT COUNT(*) FROM sqlite_master");
                    touch.executeStep();
                });
            } catch (...) {
                if (isDatabaseFileExist()) throw;
                // The file went away while opening. Without a pool the app is not connected; it
                // keeps waiting for the next announcement.
                Logger::debug("Skip opening the read-only database because it's not exist!");
                setState(DatabaseConnectionState::disconnected);
                return;
            }
        } else {
            try {
                pool = openCheckedReadWrite();
            } catch (const SQLite::Exception& e) {
                // A damaged file is set aside and a new one started, as damaged settings are.
                if (!isDamage(e) || !moveDamagedFileAside(e.what())) throw;
                pool = activity_schema::openReadWrite(path);
            }
        }
    } catch (const std::exception& e) {
        NELogger::error(std::string("FilterDataProvider: Try open database: Error = ") + e.what());
        setState(DatabaseConnectionState::error);
        return;
    }
    rowIndex_.invalidate();
    {
        std::lock_guard lock(stateMutex_);
        dbPool_ = pool;
    }
    if (mode == DatabaseMode::networkExtension) {
        // Before the app is told: a file SQLite has just made is readable by everyone.
        if (environment_.limitReaders) environment_.limitReaders();
        environment_.postDistributed(names::DatabaseIsReadyToUseNotification, nlohmann::json::object());
        std::weak_ptr<DatabaseService> weak = weak_from_this();
        std::vector<std::shared_ptr<void>> observers;
        observers.push_back(environment_.observeDistributed(names::DeleteProcessesAndFlowsNotification, [weak](const Notification& n) {
            if (auto self = weak.lock()) self->handleDeleteProcessesAndFlowsNotification(n);
        }));
        observers.push_back(environment_.observeDistributed(names::ClearAllNetworkActivityNotification, [weak](const Notification& n) {
            if (auto self = weak.lock()) self->handleClearAllNetworkActivityNotification(n);
        }));
        observers.push_back(std::make_shared<ObserverToken>(
            environment_.localCenter->addObserver(names::NECleanupOldDataNotification, [weak](const Notification& n) {
                if (auto self = weak.lock()) self->handleCleanupOldDataNotification(n);
            })));
        std::lock_guard lock(observersMutex_);
        // Replacing the tokens drops the earlier registration, so a second open registers once.
        extensionObservers_ = std::move(observers);
    }
    Logger::debug([&] {
        return "✅ DatabaseService: Opened Database successfully, mode = " + std::string(caseName(mode)) +
               ", databaseURL = " + path.string();
    });
    setState(DatabaseConnectionState::connected);
    postMainThreadLocal(names::DatabaseIsConnected);
}

void DatabaseService::closeDatabase() {
    std::lock_guard lifecycle(lifecycleMutex_);
    std::shared_ptr<DatabasePool> pool;
    {
        std::lock_guard lock(stateMutex_);
        pool = std::move(dbPool_);
        dbPool_.reset();
        connectionState_ = DatabaseConnectionState::disconnected;
    }
    if (!pool) {
        NELogger::debug("DatabaseService: Database is already closed.");
        return;
    }
    // Waits for reads and writes in flight, then closes every connection.
    pool->close();
    rowIndex_.invalidate();
    NELogger::debug("✅ DatabaseService: Closed Database successfully.");
}

void DatabaseService::deleteDatabaseFile() {
    if (pool()) closeDatabase();
    std::lock_guard lifecycle(lifecycleMutex_);
    try {
        environment_.deleteDatabaseFile();
        // A new file must never be opened together with the old log and its index.
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::path companion = environment_.databaseURL;
            companion += suffix;
            std::error_code ec;
            if (fs::remove(companion, ec); ec) throw fs::filesystem_error("cannot remove", companion, ec);
        }
        NELogger::debug("✅ DatabaseService: Deleted Database file successfully.");
    } catch (const std::exception& e) {
        NELogger::error(std::string("DatabaseService: Failed to delete database file: ") + e.what());
    }
    setState(DatabaseConnectionState::disconnected);
}

// ---- the app's wait ----

void DatabaseService::observeDatabaseReady() {
    std::weak_ptr<DatabaseService> weak = weak_from_this();
    auto token = environment_.observeDistributed(names::DatabaseIsReadyToUseNotification, [weak](const Notification&) {
        if (auto self = weak.lock()) self->databaseIsReadyToUseNotification();
    });
    std::lock_guard lock(observersMutex_);
    distributedObservers_.push_back(std::move(token));
}

void DatabaseService::stopObservingDistributed() {
    std::vector<std::shared_ptr<void>> dropped;
    {
        std::lock_guard lock(observersMutex_);
        dropped = std::move(distributedObservers_);
        distributedObservers_.clear();
    }
}

void DatabaseService::prepareToOpenReadonlyDatabaseOnMainApp() {
    if (isDatabaseFileExist()) {
        openDatabase(DatabaseMode::mainApp);
        // A file that vanished during the open leaves the app waiting, as if it had been missing.
        if (isConnected()) return;
    }
    stopObservingDistributed();
    observeDatabaseReady();
    Logger::debug("Waiting filter service to create a db...");
    if (isDatabaseFileExist()) {
        Logger::debug("Database file detected after observer registration. Opening read-only connection now.");
        openDatabase(DatabaseMode::mainApp);
        if (isConnected()) stopObservingDistributed();
        return;
    }
    std::weak_ptr<DatabaseService> weak = weak_from_this();
    mainQueue()->asyncAfter(std::chrono::seconds(1), [weak] {
        auto self = weak.lock();
        if (!self || self->connectionState() == DatabaseConnectionState::connected || !self->isDatabaseFileExist()) return;
        Logger::debug("Database file detected on delayed re-check. Opening read-only connection now.");
        self->openDatabase(DatabaseMode::mainApp);
        if (self->isConnected()) self->stopObservingDistributed();
    });
}

void DatabaseService::databaseIsReadyToUseNotification() {
    std::weak_ptr<DatabaseService> weak = weak_from_this();
    mainQueue()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        Logger::debug("databaseIsReadyToUseNotification! Time to connect");
        self->openDatabase(DatabaseMode::mainApp);
        if (self->isConnected()) self->stopObservingDistributed();
    });
}

// ---- requests from the app ----

void DatabaseService::handleClearAllNetworkActivityNotification(const Notification& notification) {
    Snapshot snap = snapshot();
    if (!snap.extension()) return;
    if (!notification.userInfo.is_object()) return;
    auto found = notification.userInfo.find("requestID");
    if (found == notification.userInfo.end() || !found->is_string()) return;
    const std::string requestID = found->get<std::string>();

    bool succeeded = false;
    if (snap.connected()) {
        auto clearRows = [this](DatabaseConnection& db) {
            rowIndex_.invalidate();
            db.statement("DELETE FROM flow").exec();
            db.statement("DELETE FROM process").exec();
            db.statement("DELETE FROM traffic_sample").exec();
            db.statement("DELETE FROM traffic_subject").exec();
        };
        try {
            // With the traffic recorder installed, its unsaved counters go with the rows.
            if (auto traffic = trafficHistoryHook()) {
                traffic->clearAll(*snap.pool, clearRows);
            } else {
                snap.pool->write(clearRows);
            }
            succeeded = true;
        } catch (const std::exception& e) {
            NELogger::error(std::string("DatabaseService: Failed to clear network activity: ") + e.what());
        }
    }
    environment_.postDistributed(names::ClearAllNetworkActivityCompletedNotification,
                                 nlohmann::json{{"requestID", requestID}, {"succeeded", succeeded}});
}

void DatabaseService::handleCleanupOldDataNotification(const Notification&) {
    if (!snapshot().extension()) {
        NELogger::debug("DatabaseService: Ignoring cleanup notification - not in filter service mode");
        return;
    }
    cleanUpManager_.cleanupOldData();
}

}  // namespace cg
