// The fixture generator writes what the app role reads back, the same way every time.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <set>

#include "activity_fixture.h"
#include "database/database_service.h"
#include "platform/dispatch.h"
#include "temp_dir.h"
#include "traffic/history_store.h"

namespace cg::fixture {
namespace {

// Writes fixture databases into temporary folders and reads them back two ways: by plain SQL, to
// compare files row by row, and through the app's own DatabaseService, to see that its queries
// find what was written. writeActivityDatabase returns a description of what it wrote, and the
// tests hold the file against it. openAppRole takes the time to use, so that windows such as the
// last 15 minutes count from the fixture's now. ActivityRecorder changes the file and that
// description together, also while the service has the file open.
std::shared_ptr<DatabaseService> openAppRole(const std::filesystem::path& path, double now) {
    DatabaseService::Environment environment;
    environment.databaseURL = path;
    environment.wallClock = std::make_shared<platform::ManualWallClock>(now);
    environment.mainQueue = std::make_shared<platform::ManualQueue>();
    environment.maintenanceQueue = environment.mainQueue;
    // Far above the 3000 flows a test counts, so this limit doesn't cut the loaded lists short.
    environment.maxInMemoryFlowsPerProcess = [] { return std::int64_t{1000000}; };
    auto service = DatabaseService::create(std::move(environment));
    service->openDatabase(DatabaseService::DatabaseMode::mainApp);
    return service;
}

std::vector<std::string> dump(const std::filesystem::path& path) {
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    // Joining with NULL gives NULL in SQL, so columns that may be empty go through IFNULL. The
    // order by id makes two dumps comparable line by line.
    SQLite::Statement query(db,
                            "SELECT p.name || '|' || p.executablePath || '|' || IFNULL(p.bundleID, '') || '|' || f.id || '|' || "
                            "IFNULL(f.hostname, '') || '|' || f.ip || '|' || IFNULL(f.regionCode, '') || '|' || f.createdAt || '|' || "
                            "f.bytesReceived FROM flow f JOIN process p ON p.id = f.parentProcessID ORDER BY f.id");
    std::vector<std::string> rows;
    while (query.executeStep()) rows.push_back(query.getColumn(0).getString());
    return rows;
}

TEST(ActivityFixture, SameSeedSameRowsAndTheAppRoleReadsThemAll) {
    testing::TempDir dir;
    // 800 seconds fit in the 900 of the 15-minute window used below, so the app role should load
    // all 3000 rows.
    const ActivityFixtureOptions options{.flowCount = 3000, .spanSeconds = 800};
    const ActivityFixture a = writeActivityDatabase(dir / "a" / "flow.sqlite", options);
    const ActivityFixture b = writeActivityDatabase(dir / "b" / "flow.sqlite", options);
    const auto rows = dump(a.databasePath);
    EXPECT_EQ(rows, dump(b.databasePath));
    ASSERT_EQ(rows.size(), 3000u);
    EXPECT_EQ(a.connections.size(), 3000u);
    EXPECT_EQ(a.largestFlowID, 3000);
    EXPECT_NE(rows, dump(writeActivityDatabase(dir / "c" / "flow.sqlite", {.seed = 9, .flowCount = 3000}).databasePath));

    auto app = openAppRole(a.databasePath, a.now);
    auto loaded = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last15Minutes, std::nullopt);
    std::size_t flows = 0;
    std::size_t addressOnly = 0;
    for (const auto& p : loaded.processes) {
        flows += p->totalFlowCount();
        // A process may have no list of addresses at all; that counts as 0.
        addressOnly += p->ips() ? p->ips()->size() : 0;
    }
    EXPECT_EQ(flows, 3000u);
    EXPECT_GT(addressOnly, 100u);
    EXPECT_EQ(loaded.largestFlowID, a.largestFlowID);
    // Every program of the catalogue has rows: apps, user programs, system programs and the
    // system network process.
    EXPECT_EQ(loaded.processes.size(), a.programs.size());
    std::size_t system = 0;
    std::size_t withBundle = 0;
    for (const auto& p : loaded.processes) {
        system += p->isSystemProcess();
        withBundle += p->bundleID().has_value();
    }
    // The programs under /usr without a desktop entry (GNOME Software has one).
    EXPECT_GE(system, 9u);
    EXPECT_GE(withBundle, 12u);
    EXPECT_EQ(loaded.processes.front()->name(), "Firefox") << "the busiest program was active last";
}

TEST(ActivityFixture, RegionsRulesAndHistoryCoverWhatScreensShow) {
    testing::TempDir dir;
    const ActivityFixture f = writeActivityDatabase(dir / "flow.sqlite", {.flowCount = 5000});
    const std::set<std::string> regions(f.regionCodes.begin(), f.regionCodes.end());
    for (const char* code : {"US", "US-CA", "US-VA", "US-DE", "DE", "CA", "GB", "JP", "BR", "AU"}) EXPECT_TRUE(regions.count(code)) << code;
    EXPECT_GE(regions.size(), 30u);

    std::size_t blocked = 0;
    for (const auto& c : f.connections) blocked += f.isBlockedByFixtureRules(c);
    // The rules have to catch some connections but fewer than half, so both outcomes are there to
    // show.
    EXPECT_GT(blocked, 5u);
    EXPECT_LT(blocked, f.connections.size() / 2);
    EXPECT_GE(f.blockRules.size(), 6u);
    EXPECT_FALSE(f.allowRules.empty());
    ASSERT_FALSE(f.recentBlocked.empty());
    for (const auto& entry : f.recentBlocked) EXPECT_TRUE(entry.isValid());

    // The store is given a function that opens the file in the app role and returns its pool. The
    // function's own reference to the service ends with it, so the pool must be usable after that.
    TrafficHistoryStore history([&] {
        auto app = openAppRole(f.databasePath, f.now);
        return app->pool();
    });
    const auto now = static_cast<std::int64_t>(f.now);
    // From 3 hours back to a minute ahead is about 180 one-minute buckets, so more than 100 means
    // that over half the minutes have one.
    const auto total = history.fetchBuckets(TrafficScope::total(), TrafficResolution::minute, now - 3 * 3600, now + 60);
    EXPECT_GT(total.size(), 100u);
    const auto apps = history.fetchBreakdown(TrafficScope::total(), TrafficResolution::hour, now - 3 * 3600, now + 60, 50);
    EXPECT_GE(apps.size(), 20u);
    EXPECT_FALSE(f.liveBatch(now).counters.empty());
}

TEST(ActivityFixture, RecorderAddsRowsAboveTheWatermarkDeletesAndClears) {
    testing::TempDir dir;
    ActivityFixture f = writeActivityDatabase(dir / "flow.sqlite", {.flowCount = 200, .trafficHistoryMinutes = 0});
    // Copied before anything is recorded, since the recorder works on f.
    const std::int64_t watermark = f.largestFlowID;
    ActivityRecorder recorder(f);
    const auto ids = recorder.recordNewFlows(25, f.now + 10);
    ASSERT_EQ(ids.size(), 25u);
    for (auto id : ids) EXPECT_GT(id, watermark);
    // The same host of the same program updates its row.
    const auto& first = f.connections.front();
    EXPECT_EQ(recorder.record(first.programIndex, first.hostname, first.ip, first.regionCode, f.now + 11), first.databaseID);

    auto app = openAppRole(f.databasePath, f.now + 12);
    // The 25 new rows count by their ids above the watermark. The updated row keeps its old id but
    // was active at now + 11, later than the now + 10.5 asked for, which makes 26.
    auto fresh = app->fetchNewFlows(watermark, f.now + 10.5);
    std::size_t fetched = 0;
    for (const auto& p : fresh.processes) fetched += p->totalFlowCount();
    EXPECT_EQ(fetched, 26u);

    const std::int64_t firefox = f.program("Firefox")->databaseID;
    recorder.deleteProcessesAndFlows({firefox}, {ids.front()});
    // The service was open before the delete and must see it without being opened again.
    auto after = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last15Minutes, std::nullopt);
    for (const auto& p : after.processes) {
        EXPECT_NE(p->databaseID(), firefox);
        for (const auto& flow : p->flows()) EXPECT_NE(flow->databaseID(), ids.front());
    }

    EXPECT_EQ(recorder.clearAll("request-1"), (nlohmann::json{{"requestID", "request-1"}, {"succeeded", true}}));
    EXPECT_TRUE(app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last30Days, std::nullopt).processes.empty());
    // Clearing empties the fixture's own list as well as the file.
    EXPECT_TRUE(f.connections.empty());
}

TEST(ActivityFixture, SmallAndEmptyFiles) {
    testing::TempDir dir;
    const ActivityFixture empty = writeActivityDatabase(dir / "empty.sqlite", {.flowCount = 0});
    // The query would throw if the tables were missing, so a file without flows still has its
    // schema.
    EXPECT_TRUE(dump(empty.databasePath).empty());
    EXPECT_EQ(empty.largestFlowID, 0);
    const ActivityFixture few = writeActivityDatabase(dir / "few.sqlite", {.flowCount = 12, .appCount = 3, .systemProgramCount = 2});
    EXPECT_EQ(dump(few.databasePath).size(), 12u);
    // 3 apps and 2 system programs: the options set the exact number, with nothing added.
    EXPECT_EQ(few.programs.size(), 5u);
    for (const auto& p : few.programs) EXPECT_NE(p.databaseID, 0) << p.name;
}

}  // namespace
}  // namespace cg::fixture
