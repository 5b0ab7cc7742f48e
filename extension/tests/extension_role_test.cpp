#include "extension_role.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "blocklist/blocklist_service.h"
#include "database/database_service.h"
#include "foundation/file_service.h"
#include "hostname/dnscache/dns_caching_service.h"
#include "platform/bundles.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "temp_dir.h"

namespace brenvik::extension {
namespace {

constexpr double kDay = 86400;

std::int64_t count(const std::string& sql) {
    SQLite::Database db(cg::FileService::shared()->databaseURL().string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

void execute(const std::string& sql) {
    SQLite::Database db(cg::FileService::shared()->databaseURL().string(), SQLite::OPEN_READWRITE);
    db.exec(sql);
}

// A flow last seen `age` seconds ago, with its own process.
void insertFlow(const std::string& host, double age) {
    const auto seen = std::to_string(cg::platform::WallClock::system()->secondsSince1970() - age);
    execute("INSERT INTO process (name, executablePath, uid, createdAt) VALUES ('" + host + "', '/usr/bin/" + host + "', 0, " +
            seen + ");"
            "INSERT INTO flow (hostname, ip, socketProtocol, direction, createdAt, parentProcessID) VALUES ('" + host +
            "', '192.0.2.1', 'tcp', 1, " + seen + ", last_insert_rowid());");
}

// The filter host never warmed the DNS cache, never purged expired DNS observations and never
// ran the 30-day retention: names were lost on every restart and the tables grew without end.
TEST(ExtensionRoleTest, StartWarmsTheDNSCachePurgesAndRunsRetentionOnItsSchedule) {
    cg::platform::setMainBundleIdentifier(std::string(cg::FileService::kNetworkExtensionBundleIdentifier));
    auto clock = std::make_shared<cg::platform::ManualClock>();
    auto mainQueue = std::make_shared<cg::platform::ManualQueue>("host.main", clock);
    cg::platform::setMainQueue(mainQueue);

    // What an earlier run left behind.
    const double now = cg::platform::WallClock::system()->secondsSince1970();
    auto database = cg::DatabaseService::shared();
    database->openDatabase(cg::DatabaseService::DatabaseMode::networkExtension);
    ASSERT_TRUE(database->isConnected());
    database->storeDNSObservations({{"fresh.example", "198.51.100.7", now - 60, now + 3600},
                                    {"expired.example", "198.51.100.8", now - 7200, now - 3600}});
    database->closeDatabase();
    insertFlow("old", 31 * kDay);
    insertFlow("recent", 1 * kDay);
    ASSERT_EQ(count("SELECT COUNT(*) FROM dns_entries"), 2);
    // A host killed while it saved the history (mends: its temporary copy stayed for good).
    const auto history = cg::FileService::shared()->recentBlockedHistoryURL();
    const auto leftover = history.parent_path() / ("." + history.filename().string() + ".tmp-4242-0-3081920");
    cg::testing::writeFile(history, "[]");
    cg::testing::writeFile(leftover, "[{\"half");

    auto& cache = cg::DNSCachingService::shared();
    ASSERT_EQ(cache.lookupHostname("198.51.100.7").hostname, std::nullopt);

    auto hub = cg::platform::InMemoryBus::create();
    cg::DistributedNotificationCenter::Options options;
    options.role = cg::ProcessRole::filterHost;
    auto center = std::make_shared<cg::DistributedNotificationCenter>(hub->connect(0, 10, true), options);
    ExtensionRole role({nullptr, center, mainQueue});
    role.start();
    mainQueue->runAll();

    EXPECT_EQ(cache.lookupHostname("198.51.100.7").hostname, "fresh.example");
    EXPECT_EQ(cache.lookupHostname("198.51.100.8").hostname, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dns_entries WHERE hostname = 'expired.example'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dns_entries WHERE hostname = 'fresh.example'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM flow WHERE hostname = 'old'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM process WHERE name = 'old'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM flow WHERE hostname = 'recent'"), 1);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(cg::testing::readFile(history), "[]");

    // Rows that age while the host runs go on the next scheduled pass.
    insertFlow("aged", 40 * kDay);
    mainQueue->advance(ExtensionRole::kRetentionInterval - std::chrono::seconds(1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM flow WHERE hostname = 'aged'"), 1);
    mainQueue->advance(std::chrono::seconds(1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM flow WHERE hostname = 'aged'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM flow WHERE hostname = 'recent'"), 1);

    // The app and the filter host exempt the same domains from the subscribed lists.
    EXPECT_EQ(cg::BlocklistService::shared()->exemptDomains(), cg::BlocklistService::configuredExemptDomains());

    role.stop();
    cg::platform::setMainQueue(nullptr);
}

}  // namespace
}  // namespace brenvik::extension
