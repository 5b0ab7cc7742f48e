/*
 * Runs the cleanup paths of the database service against an SQLite file and counts the rows that
 * survive. Rows come in through the service, with the wall clock set back to give them an age, or
 * through raw SQL where exact column values matter. The cleanup is then started by a notification,
 * by a direct call or by running the maintenance queue. A log capture has to exist before the call
 * whose messages it checks.
 */
#include <unistd.h>

#include <filesystem>

#include "database_test_support.h"
#include "foundation/notification_names.h"

namespace cg {
namespace {

using testing::DatabaseServiceTest;
using testing::makeFlow;
using testing::makeProcess;
using Mode = DatabaseService::DatabaseMode;
namespace names = notifications;

constexpr double kDay = 86400;

TEST_F(DatabaseServiceTest, RetentionRemovesWhatWasLastSeenMoreThanThirtyDaysAgo) {
    auto service = extension();
    const double now = wall->secondsSince1970();
    struct Row {
        const char* process;
        const char* host;
        double age;
    };
    for (const Row& row : {Row{"/bin/old", "old.example", 31 * kDay}, Row{"/bin/kept", "recent.example", 29 * kDay},
                           Row{"/bin/kept", "stale.example", 31 * kDay}}) {
        // The rows take their age from the wall clock at insertion, so the clock is set back
        // before each one. The path /bin/kept gets a flow of 29 days and one of 31, so it must
        // outlive the loss of its stale flow, while /bin/old loses its only flow and goes.
        wall->set(now - row.age);
        service->insertRecords(*makeFlow(row.host, "1.1.1.1"), *makeProcess("p", row.process));
        service->storeDNSEntries(row.host, {"1.1.1.1"});
    }
    // An address added yesterday to an old host name goes with the name.
    wall->set(now - kDay);
    // The id 1 belongs to old.example, the first name stored. The address is only a day old, so
    // its removal shows that it follows its parent name and not its own age.
    execute("INSERT INTO ip_addresses (ip_address, createdAt, expiresAt, dns_entry_id) VALUES ('9.9.9.9', " +
            std::to_string(now - kDay) + ", NULL, 1)");
    // The clock must be back at the present before the cleanup. Left one day behind, the 31-day
    // rows would be exactly 30 days old and no longer past the limit.
    wall->set(now);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 3);
    local->post(names::NECleanupOldDataNotification);
    EXPECT_EQ(texts("SELECT hostname FROM flow"), std::vector<std::string>{"recent.example"});
    EXPECT_EQ(texts("SELECT executablePath FROM process"), std::vector<std::string>{"/bin/kept"});
    EXPECT_EQ(texts("SELECT hostname FROM dns_entries"), std::vector<std::string>{"recent.example"});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ip_addresses"), 1);

    auto app = open(Mode::mainApp);
    platform::ScopedLogCapture capture;
    // Calling the handler directly shows that the handler itself refuses in the app role, whatever
    // is subscribed.
    app->handleCleanupOldDataNotification(Notification{});
    EXPECT_TRUE(capture.contains("DatabaseService: Ignoring cleanup notification - not in filter service mode"));
}

TEST_F(DatabaseServiceTest, FlowCapTrimsTheLeastRecentlySeen) {
    auto service = extension();
    // By createdAt the order is b=1, c=3, d=4, a=5. A cap of 2 removes b and c; b was the only
    // flow of process 2, so that process goes as well and process 1 stays.
    execute("INSERT INTO process (id, name, executablePath, uid, createdAt) VALUES (1, 'p', '/p', 0, 1), (2, 'q', '/q', 0, 1);"
            "INSERT INTO flow (ip, socketProtocol, direction, createdAt, parentProcessID) VALUES "
            "('a', 'tcp', 1, 5, 1), ('b', 'tcp', 1, 1, 2), ('c', 'tcp', 1, 3, 1), ('d', 'tcp', 1, 4, 1);");
    platform::ScopedLogCapture capture;
    // A cap of 0 does not mean "delete everything": like a cap equal to the row count, it leaves
    // the table alone and logs nothing.
    service->cleanUpManager().cleanupByFlowCount(0);
    service->cleanUpManager().cleanupByFlowCount(4);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 4);
    EXPECT_TRUE(capture.messages().empty());
    service->cleanUpManager().cleanupByFlowCount(2);
    EXPECT_EQ(texts("SELECT ip FROM flow ORDER BY ip"), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM process"), 1);
    EXPECT_TRUE(capture.contains("ℹ️ [Runtime][Database] proactiveCleanup removedFlows=2 remainingFlows=2"));
}

TEST_F(DatabaseServiceTest, MaintenancePassCapsTheTableAtThreeHundredThousandRows) {
    auto service = extension();
    // Replaces all flows with the given number of rows, where createdAt runs from 1 upwards, so
    // ip1 is the oldest. OR IGNORE lets the second call run with process 1 already present.
    auto fill = [&](int rows) {
        execute("DELETE FROM flow; INSERT OR IGNORE INTO process (id, name, executablePath, uid, createdAt) VALUES (1, 'p', '/p', 0, 1);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") "
                "INSERT INTO flow (ip, socketProtocol, direction, createdAt, parentProcessID) SELECT 'ip' || i, 'tcp', 1, i, 1 FROM n;");
    };
    struct Case {
        int rows;
        bool trims;
    };
    // Exactly 300000 rows are within the cap; with 300001 a single row is trimmed, and it must be
    // ip1.
    for (const Case& c : {Case{300000, false}, Case{300001, true}}) {
        fill(c.rows);
        platform::ScopedLogCapture capture;
        service->runProactiveMaintenance();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 300000) << c.rows;
        EXPECT_EQ(capture.contains("ℹ️ [Runtime][Database] flowCount=300001 exceeds threshold=300000. Triggering proactive cleanup."), c.trims);
        EXPECT_EQ(capture.contains("proactiveCleanup removedFlows=1 remainingFlows=300000"), c.trims);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow WHERE ip = 'ip1'"), c.trims ? 0 : 1);
    }
}

TEST_F(DatabaseServiceTest, CheckpointStartsAtSixtyFourMebibytesOfLog) {
    auto service = extension();
    service->insertRecords(*makeFlow("a.example", "1.1.1.1"), *makeProcess("curl", "/usr/bin/curl"));
    const std::string wal = databasePath.string() + "-wal";
    // One byte below the threshold must not start a checkpoint, and the threshold itself must.
    // Stretching the log with truncate reaches the size without writing that much data.
    for (std::int64_t size : {DatabaseService::walCheckpointThresholdBytes - 1, DatabaseService::walCheckpointThresholdBytes}) {
        // Zero bytes past the last frame are never read back as frames.
        ASSERT_EQ(::truncate(wal.c_str(), size), 0);
        platform::ScopedLogCapture capture;
        service->checkpointWALIfNeeded();
        EXPECT_EQ(capture.contains("ℹ️ [Runtime][Database] WAL checkpoint executed, walSizeBytes=" + std::to_string(size)),
                  size == DatabaseService::walCheckpointThresholdBytes);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 1);
}

TEST_F(DatabaseServiceTest, MaintenanceRunsAfterWritesAtMostOncePerMinute) {
    auto service = extension();
    auto curl = makeProcess("curl", "/usr/bin/curl");
    service->insertRecords(*makeFlow("a.example", "1.1.1.1"), *curl);
    EXPECT_EQ(maintenanceQueue->runAll(), 1u);
    for (int i = 0; i < 10; ++i) service->insertRecords(*makeFlow("a.example", "1.1.1.1"), *curl);
    // The ten writes leave nothing due within the minute, yet one run is pending and comes due
    // after 60 seconds, so writes made in between still get their maintenance.
    EXPECT_EQ(maintenanceQueue->runAll(), 0u);
    EXPECT_EQ(maintenanceQueue->advance(std::chrono::seconds(60)), 1u);
    // An app never schedules maintenance.
    auto app = open(Mode::mainApp);
    app->scheduleMaintenance();
    EXPECT_EQ(maintenanceQueue->advance(std::chrono::minutes(5)), 0u);
}

}  // namespace
}  // namespace cg
