#pragma once
// A database service over a private folder, a manual main queue and clocks, and an in-memory
// stand-in for the distributed bus.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <string>
#include <vector>

#include "database/database_service.h"
#include "foundation/notification_center.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "temp_dir.h"

namespace cg::testing {

inline std::shared_ptr<Process> makeProcess(const std::string& name, const std::string& executablePath,
                                            std::optional<std::string> bundleID = std::nullopt, double createdAt = 1000) {
    DatabaseRow row{{"id", std::int64_t{0}}, {"name", name}, {"executablePath", executablePath},
                    {"uid", std::int64_t{501}}, {"createdAt", createdAt}};
    if (bundleID) row.set("bundleID", *bundleID);
    return Process::initFromRow(row, createdAt);
}

inline std::shared_ptr<Flow> makeFlow(std::optional<std::string> hostname, const std::string& ip,
                                      std::optional<Flow::HostnameSource> source = std::nullopt,
                                      std::optional<std::string> regionCode = std::nullopt, std::int64_t bytesSent = 0) {
    return std::make_shared<Flow>(0, 0, 1000, std::move(hostname), source, ip, Flow::SocketProtocol::tcp,
                                  Flow::Direction::outbound, bytesSent, 0, std::move(regionCode));
}

// Records what was posted on the stand-in bus.
struct PostedNotification {
    std::string name;
    nlohmann::json userInfo;
};

class DatabaseServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = std::make_shared<platform::DefaultsStore>(dir / "defaults.json");
        defaults->set("verboseRuntimeLogging", true);
        platform::DefaultsStore::setStandard(defaults);
    }
    void TearDown() override {
        // Throttled work keeps its queue alive until it runs.
        mainQueue->advance(std::chrono::hours(1));
        maintenanceQueue->advance(std::chrono::hours(1));
        platform::DefaultsStore::setStandard(nullptr);
    }

    DatabaseService::Environment environment() {
        DatabaseService::Environment env;
        env.databaseURL = databasePath;
        env.wallClock = wall;
        env.clock = clock;
        env.mainQueue = mainQueue;
        env.maintenanceQueue = maintenanceQueue;
        env.localCenter = local;
        auto bus = this->bus;
        auto posted = this->posted;
        env.postDistributed = [bus, posted](std::string_view name, const nlohmann::json& userInfo) {
            posted->push_back({std::string(name), userInfo});
            bus->post(name, {}, userInfo);
        };
        env.observeDistributed = [bus](std::string_view name, NotificationCenter::Callback callback) {
            return std::make_shared<ObserverToken>(bus->addObserver(name, std::move(callback)));
        };
        env.maxInMemoryFlowsPerProcess = [this] { return flowLimit; };
        env.selectedTimeInterval = [this] { return selectedInterval; };
        env.dnsCacheTTLSeconds = [this] { return dnsTTL; };
        return env;
    }

    std::shared_ptr<DatabaseService> open(DatabaseService::DatabaseMode mode) {
        auto service = DatabaseService::create(environment());
        service->openDatabase(mode);
        return service;
    }

    // A writer that made the file, and a reader of the app role on it.
    std::shared_ptr<DatabaseService> extension() {
        if (!writer) writer = open(DatabaseService::DatabaseMode::networkExtension);
        return writer;
    }

    std::int64_t scalar(const std::string& sql) {
        SQLite::Database db(databasePath.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, sql);
        query.executeStep();
        return query.getColumn(0).isNull() ? -1 : query.getColumn(0).getInt64();
    }
    std::vector<std::string> texts(const std::string& sql) {
        SQLite::Database db(databasePath.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, sql);
        std::vector<std::string> out;
        while (query.executeStep()) out.push_back(query.getColumn(0).isNull() ? "NULL" : query.getColumn(0).getString());
        return out;
    }
    // Raw writes that bypass the service (fixtures the recorder would never produce).
    void execute(const std::string& sql) {
        SQLite::Database db(databasePath.string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }
    std::size_t postedCount(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& p : *posted) n += p.name == name;
        return n;
    }

    TempDir dir;
    std::filesystem::path databasePath = dir / "flow.sqlite";
    std::shared_ptr<platform::DefaultsStore> defaults;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualWallClock> wall = std::make_shared<platform::ManualWallClock>(1.7e9);
    std::shared_ptr<platform::ManualQueue> mainQueue = std::make_shared<platform::ManualQueue>("main", clock);
    std::shared_ptr<platform::ManualQueue> maintenanceQueue = std::make_shared<platform::ManualQueue>("maintenance", clock);
    std::shared_ptr<NotificationCenter> local = NotificationCenter::create();
    std::shared_ptr<NotificationCenter> bus = NotificationCenter::create();
    std::shared_ptr<std::vector<PostedNotification>> posted = std::make_shared<std::vector<PostedNotification>>();
    std::int64_t flowLimit = 2000;
    RecentFlowsTimeInterval selectedInterval = RecentFlowsTimeInterval::last15Minutes;
    std::int64_t dnsTTL = 3600;
    std::shared_ptr<DatabaseService> writer;
};

}  // namespace cg::testing
