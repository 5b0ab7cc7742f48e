#include <thread>

#include "database_test_support.h"
#include "foundation/notification_names.h"

namespace cg {
namespace {

using testing::DatabaseServiceTest;
using testing::makeFlow;
using testing::makeProcess;
using Mode = DatabaseService::DatabaseMode;
using Source = Flow::HostnameSource;
namespace names = notifications;

TEST_F(DatabaseServiceTest, RepeatsRefreshTheRowAndKeepTheSource) {
    auto service = extension();
    auto curl = makeProcess("curl", "/usr/bin/curl");
    struct Step {
        std::optional<Source> source;
        const char* storedSource;
    };
    // Inserted without a source, then "dns" from a repeat, then a repeat without one keeps it.
    const std::vector<Step> steps = {{std::nullopt, "NULL"}, {Source::dns, "dns"}, {std::nullopt, "dns"}};
    double t = wall->secondsSince1970();
    for (const auto& step : steps) {
        wall->set(t += 10);
        service->insertRecords(*makeFlow("a.example", "1.1.1.1", step.source), *curl);
        EXPECT_EQ(texts("SELECT hostnameSource FROM flow"), std::vector<std::string>{step.storedSource});
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow WHERE createdAt = " + std::to_string(static_cast<std::int64_t>(t))), 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM process WHERE createdAt = " + std::to_string(static_cast<std::int64_t>(t))), 1);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 1);
}

TEST_F(DatabaseServiceTest, RowKeysOfProcessesAndFlows) {
    auto service = extension();
    // Address-only and named flows to one address are two rows.
    service->insertRecords(*makeFlow(std::nullopt, "1.1.1.1"), *makeProcess("curl", "/usr/bin/curl"));
    service->insertRecords(*makeFlow("", "1.1.1.1"), *makeProcess("curl", "/usr/bin/curl"));
    service->insertRecords(*makeFlow("one.example", "1.1.1.1"), *makeProcess("curl", "/usr/bin/curl"));
    EXPECT_EQ(texts("SELECT IFNULL(hostname, 'NULL') FROM flow ORDER BY id"), (std::vector<std::string>{"NULL", "one.example"}));
    // The same program seen later with a bundle identifier gets its own row.
    service->insertRecords(*makeFlow("one.example", "1.1.1.1"), *makeProcess("Web", "/opt/web/web"));
    service->insertRecords(*makeFlow("one.example", "1.1.1.1"), *makeProcess("Web", "/opt/web/web", "org.web"));
    EXPECT_EQ(texts("SELECT IFNULL(bundleID, 'NULL') FROM process ORDER BY id"), (std::vector<std::string>{"NULL", "NULL", "org.web"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 4);
    EXPECT_EQ(texts("SELECT socketProtocol || direction || regionCode FROM flow WHERE regionCode IS NOT NULL"), std::vector<std::string>{});
}

TEST_F(DatabaseServiceTest, FailedStepRollsTheWholeRecordBack) {
    auto service = extension();
    execute("CREATE TRIGGER refuse BEFORE INSERT ON flow WHEN NEW.ip = 'refused' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    platform::ScopedLogCapture capture;
    service->insertRecords(*makeFlow("a.example", "refused"), *makeProcess("curl", "/usr/bin/curl"));
    EXPECT_TRUE(capture.contains("DatabaseService: Failed to insert records: "));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM process"), 0);
    mainQueue->runAll();
    EXPECT_EQ(postedCount(names::NewFlowInsertedDatabaseNotification), 0u);
    EXPECT_EQ(maintenanceQueue->pendingCount(), 0u);
}

TEST_F(DatabaseServiceTest, RecordingAfterDeletesAndFailuresSeesOnlyRowsThatExist) {
    auto service = extension();
    auto curl = makeProcess("curl", "/usr/bin/curl");
    execute("CREATE TRIGGER refuse BEFORE INSERT ON flow WHEN NEW.ip = 'refused' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    struct Step {
        const char* name;
        std::function<void()> between;
    };
    const std::vector<Step> steps = {
        {"app deletes the process", [&] { service->deleteProcessesAndFlows({1}, {}); }},
        {"app deletes the flow", [&] { service->deleteProcessesAndFlows({}, {std::int64_t{2}}); }},
        {"clear all", [&] { service->handleClearAllNetworkActivityNotification(Notification{"", {}, {{"requestID", "r"}}}); }},
        {"retention", [&] {
             wall->advance(31 * 86400.0);
             service->cleanUpManager().cleanupOldData();
         }},
        {"a failed record of a new process", [&] {
             service->deleteProcessesAndFlows({4}, {});
             service->insertRecords(*makeFlow("a.example", "refused"), *curl);
         }},
    };
    for (const auto& step : steps) {
        service->insertRecords(*makeFlow("a.example", "1.1.1.1"), *curl);
        step.between();
        service->insertRecords(*makeFlow("a.example", "1.1.1.1"), *curl);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow WHERE hostname = 'a.example'"), 1) << step.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM process"), 1) << step.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow f JOIN process p ON p.id = f.parentProcessID"), 1) << step.name;
    }
}

TEST_F(DatabaseServiceTest, ConcurrentRecordsOfOneDestinationMakeOneRow) {
    auto service = extension();
    auto curl = makeProcess("curl", "/usr/bin/curl");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) service->insertRecords(*makeFlow("host" + std::to_string(i % 5), "10.0.0." + std::to_string(t)), *curl);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM process"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 5);
}

// A batch is one transaction: records of one host and process within it share one row, a record
// that fails is rolled back alone, and every record that went in is announced.
TEST_F(DatabaseServiceTest, ABatchOfRecordsIsOneTransactionAndAFailingRecordGoesAlone) {
    auto service = extension();
    execute("CREATE TRIGGER refuse BEFORE INSERT ON flow WHEN NEW.ip = 'refused' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    auto curl = makeProcess("curl", "/usr/bin/curl");
    auto wget = makeProcess("wget", "/usr/bin/wget");
    std::vector<FlowRecord> batch;
    auto add = [&](std::optional<std::string> host, std::string ip, std::shared_ptr<Process> process) {
        batch.push_back(FlowRecord{makeFlow(std::move(host), std::move(ip)), process});
    };
    add("a.example", "1.1.1.1", curl);
    add("a.example", "1.1.1.2", curl);  // the same name again: the same row
    add(std::nullopt, "2.2.2.2", curl);
    add(std::nullopt, "2.2.2.2", curl);
    add("b.example", "refused", wget);  // a new process whose flow fails: neither stays
    add("c.example", "3.3.3.3", curl);
    platform::ScopedLogCapture capture;
    service->insertRecords(batch);
    EXPECT_EQ(texts("SELECT IFNULL(hostname, '-') || '@' || ip FROM flow ORDER BY id"),
              (std::vector<std::string>{"a.example@1.1.1.1", "-@2.2.2.2", "c.example@3.3.3.3"}));
    EXPECT_EQ(texts("SELECT executablePath FROM process"), std::vector<std::string>{"/usr/bin/curl"});
    EXPECT_TRUE(capture.contains("DatabaseService: Failed to insert records: "));
    // The next batch still finds the rows of the first.
    service->insertRecords(std::vector<FlowRecord>{FlowRecord{makeFlow("c.example", "3.3.3.3"), curl},
                                                   FlowRecord{makeFlow("b.example", "4.4.4.4"), wget}});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 4);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM process"), 2);
    mainQueue->runAll();
    EXPECT_EQ(postedCount(names::NewFlowInsertedDatabaseNotification), 1u);
}

// Records and updates of the same row within one batch leave it as writing them one after
// another would: the first record makes the row, a later source replaces the stored one unless
// it has none (address-only rows keep theirs), and byte counts add up.
TEST_F(DatabaseServiceTest, RepeatsWithinABatchLeaveTheRowsAsOneByOne) {
    auto service = extension();
    auto curl = makeProcess("curl", "/usr/bin/curl");
    auto wget = makeProcess("wget", "/usr/bin/wget");
    struct Item {
        std::optional<std::string> host;
        const char* ip;
        std::optional<Source> source;
        std::shared_ptr<Process> process;
    };
    const std::vector<Item> items = {
        {"a.example", "1.1.1.1", std::nullopt, curl}, {std::nullopt, "2.2.2.2", Source::sni, curl},
        {"a.example", "1.1.1.2", Source::dns, curl},  {"a.example", "1.1.1.1", Source::sni, wget},
        {"a.example", "1.1.1.3", std::nullopt, curl}, {std::nullopt, "2.2.2.2", Source::dns, curl},
        {"", "2.2.2.2", std::nullopt, curl},
    };
    std::vector<FlowRecord> batch;
    for (const auto& item : items) batch.push_back(FlowRecord{makeFlow(item.host, item.ip, item.source), item.process});
    service->insertRecords(batch);
    EXPECT_EQ(texts("SELECT IFNULL(hostname, '-') || '@' || ip || ':' || IFNULL(hostnameSource, 'NULL') || ':' || parentProcessID "
                    "FROM flow ORDER BY id"),
              (std::vector<std::string>{"a.example@1.1.1.1:dns:1", "-@2.2.2.2:sni:1", "a.example@1.1.1.1:sni:2"}));
    EXPECT_EQ(texts("SELECT executablePath FROM process ORDER BY id"), (std::vector<std::string>{"/usr/bin/curl", "/usr/bin/wget"}));

    struct Update {
        std::optional<std::string> host;
        const char* ip;
        std::shared_ptr<Process> process;
        std::int64_t sent, received;
    };
    const std::vector<Update> updates = {
        {"a.example", "1.1.1.9", curl, 10, 1}, {std::nullopt, "2.2.2.2", curl, 4, 4}, {"a.example", "1.1.1.1", wget, 1, 1},
        {"a.example", "1.1.1.1", curl, 5, 2},  {"x.example", "1.1.1.1", curl, 3, 3},  {"", "2.2.2.2", curl, 1, 0},
    };
    std::vector<FlowTrafficUpdate> changes;
    for (const auto& u : updates) changes.push_back(FlowTrafficUpdate{u.ip, u.host, u.process, u.sent, u.received});
    service->updateFlowTraffic(changes);
    EXPECT_EQ(texts("SELECT CAST(bytesSent AS INTEGER) || '/' || CAST(bytesReceived AS INTEGER) FROM flow ORDER BY id"),
              (std::vector<std::string>{"15/3", "5/4", "1/1"}));
}

// A process row takes the time of the batch's records that went in, never that of one rolled back.
TEST_F(DatabaseServiceTest, ABatchTouchesOnlyTheProcessesOfRecordsThatWentIn) {
    auto service = extension();
    execute("CREATE TRIGGER refuse BEFORE INSERT ON flow WHEN NEW.ip = 'refused' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    auto curl = makeProcess("curl", "/usr/bin/curl");
    auto wget = makeProcess("wget", "/usr/bin/wget");
    service->insertRecords(std::vector<FlowRecord>{FlowRecord{makeFlow("a.example", "1.1.1.1"), curl},
                                                   FlowRecord{makeFlow("b.example", "2.2.2.2"), wget}});
    const double first = wall->secondsSince1970();
    wall->advance(10);
    platform::ScopedLogCapture capture;
    service->insertRecords(std::vector<FlowRecord>{FlowRecord{makeFlow("c.example", "refused"), curl},
                                                   FlowRecord{makeFlow("b.example", "2.2.2.2"), wget}});
    EXPECT_EQ(texts("SELECT name || '@' || CAST(createdAt - " + std::to_string(first) + " AS INTEGER) FROM process ORDER BY id"),
              (std::vector<std::string>{"curl@0", "wget@10"}));
    service->updateFlowTraffic(std::vector<FlowTrafficUpdate>{FlowTrafficUpdate{"1.1.1.1", "a.example", curl, 1, 1}});
    EXPECT_EQ(texts("SELECT name || '@' || CAST(createdAt - " + std::to_string(first) + " AS INTEGER) FROM process ORDER BY id"),
              (std::vector<std::string>{"curl@10", "wget@10"}));
}

TEST_F(DatabaseServiceTest, TrafficUpdateAddsToTheFlowsOwnRowOnly) {
    auto service = extension();
    auto plain = makeProcess("web", "/opt/web/web");
    auto bundled = makeProcess("Web", "/opt/web/web", "org.web");
    // Two named rows and an address-only row of the bundled app on one address, and the same
    // address under a different process row that shares the executable path.
    service->insertRecords(*makeFlow("cdn.example", "1.1.1.1"), *plain);
    wall->advance(1);
    service->insertRecords(*makeFlow("a.example", "1.1.1.1"), *bundled);
    wall->advance(1);
    service->insertRecords(*makeFlow("b.example", "1.1.1.1"), *bundled);
    wall->advance(1);
    service->insertRecords(*makeFlow(std::nullopt, "1.1.1.1"), *bundled);
    execute("UPDATE flow SET bytesSent = 100 WHERE hostname = 'a.example'; UPDATE flow SET bytesSent = 500 WHERE hostname = 'b.example';"
            "UPDATE flow SET bytesSent = 7 WHERE hostname = 'cdn.example';");

    // Each update goes to the row of its own name, whichever row was seen last.
    service->updateFlowTraffic("1.1.1.1", "a.example", *bundled, 10, 3);
    service->updateFlowTraffic("1.1.1.1", std::nullopt, *bundled, 4, 4);
    auto totals = [&] {
        return texts("SELECT IFNULL(hostname, '-') || '=' || CAST(bytesSent AS INTEGER) || '/' || CAST(bytesReceived AS INTEGER) "
                     "FROM flow ORDER BY id");
    };
    EXPECT_EQ(totals(), (std::vector<std::string>{"cdn.example=7/0", "a.example=110/3", "b.example=500/0", "-=4/4"}));
    // Counters above 2^24 stay exact.
    service->updateFlowTraffic("1.1.1.1", "b.example", *bundled, 20000000, 0);
    service->updateFlowTraffic("1.1.1.1", "b.example", *bundled, 1, 0);
    EXPECT_EQ(scalar("SELECT CAST(bytesSent AS INTEGER) FROM flow WHERE hostname = 'b.example'"), 20000501);
    // The plain process row is found by its executable path, as the recording stored it.
    service->updateFlowTraffic("1.1.1.1", "cdn.example", *plain, 1, 1);
    EXPECT_EQ(scalar("SELECT CAST(bytesSent AS INTEGER) FROM flow WHERE hostname = 'cdn.example'"), 8);
}

TEST_F(DatabaseServiceTest, TrafficUpdateWithoutARowChangesAndAnnouncesNothing) {
    auto service = extension();
    service->insertRecords(*makeFlow("a.example", "1.1.1.1"), *makeProcess("curl", "/usr/bin/curl"));
    mainQueue->runAll();
    posted->clear();
    platform::ScopedLogCapture capture;
    service->updateFlowTraffic("1.1.1.1", "a.example", *makeProcess("wget", "/usr/bin/wget"), 5, 5);
    service->updateFlowTraffic("9.9.9.9", std::nullopt, *makeProcess("curl", "/usr/bin/curl"), 5, 5);
    service->updateFlowTraffic("1.1.1.1", "other.example", *makeProcess("curl", "/usr/bin/curl"), 5, 5);
    clock->advance(std::chrono::seconds(5));
    mainQueue->runAll();
    EXPECT_EQ(postedCount(names::NewFlowInsertedDatabaseNotification), 0u);
    EXPECT_TRUE(capture.contains("DatabaseService: Process with path '/usr/bin/wget' not found. Cannot update flow traffic."));
    EXPECT_TRUE(capture.contains("DatabaseService: No existing flow found for IP '9.9.9.9' and process ID 1. No update performed."));
    EXPECT_EQ(scalar("SELECT bytesSent FROM flow"), 0);
}

TEST_F(DatabaseServiceTest, AnnouncementsCarryTheRegionAndComeAtMostOncePerSecond) {
    auto service = extension();
    auto curl = makeProcess("curl", "/usr/bin/curl");
    service->insertRecords(*makeFlow("a.example", "1.1.1.1", std::nullopt, "DE"), *curl);
    mainQueue->runAll();
    ASSERT_EQ(postedCount(names::NewFlowInsertedDatabaseNotification), 1u);
    EXPECT_EQ(posted->back().userInfo, (nlohmann::json{{"flow", {{"ip", "1.1.1.1"}, {"regionCode", "DE"}}}}));
    for (int i = 0; i < 5; ++i) service->insertRecords(*makeFlow("b.example", "2.2.2.2"), *curl);
    mainQueue->runAll();
    EXPECT_EQ(postedCount(names::NewFlowInsertedDatabaseNotification), 1u);
    mainQueue->advance(std::chrono::seconds(1));
    EXPECT_EQ(postedCount(names::NewFlowInsertedDatabaseNotification), 2u);
    EXPECT_EQ(posted->back().userInfo, nlohmann::json::object());
}

TEST_F(DatabaseServiceTest, GuardsOfTheWrites) {
    struct Case {
        const char* name;
        std::function<void(DatabaseService&)> call;
        const char* notConnected;
        const char* wrongRole;  // nullptr: stops the process
    };
    const std::vector<Case> cases = {
        {"traffic", [](DatabaseService& s) { s.updateFlowTraffic("1.1.1.1", std::nullopt, *makeProcess("c", "/c"), 1, 1); },
         "DatabaseService: Database not initialized or not connected. Cannot update flow traffic.",
         "DatabaseService: Database mode is not the filter service's. Cannot update flow traffic."},
        {"delete", [](DatabaseService& s) { s.deleteProcessesAndFlows({1}, {}); },
         "DatabaseService: Database not initialized or not connected. Cannot delete processes and flows.",
         "DatabaseService: Database mode is not the filter service's. Cannot delete processes and flows."},
        {"insert", [](DatabaseService& s) { s.insertRecords(*makeFlow("a", "1"), *makeProcess("c", "/c")); },
         "DatabaseService: Database not initialized or not connected. Cannot insert records.", nullptr},
    };
    extension();
    for (const auto& c : cases) {
        platform::ScopedLogCapture capture;
        auto closed = DatabaseService::create(environment());
        c.call(*closed);
        EXPECT_TRUE(capture.contains(c.notConnected)) << c.name;
        auto app = open(Mode::mainApp);
        if (c.wrongRole) {
            c.call(*app);
            EXPECT_TRUE(capture.contains(c.wrongRole)) << c.name;
        } else {
            EXPECT_DEATH(c.call(*app), "") << c.name;
        }
    }
}

TEST_F(DatabaseServiceTest, DeleteRequestsTakeProcessesFlowsAndLongIdLists) {
    auto service = extension();
    for (int p = 0; p < 3; ++p) {
        auto process = makeProcess("p" + std::to_string(p), "/bin/p" + std::to_string(p));
        for (int f = 0; f < 3; ++f) service->insertRecords(*makeFlow("h" + std::to_string(f), "1.1.1.1"), *process);
    }
    platform::ScopedLogCapture capture;
    bus->post(names::DeleteProcessesAndFlowsNotification, {}, {{"processIDs", {3}}});
    EXPECT_TRUE(capture.contains("DatabaseService: Successfully deleted 1 processes, 3 child flows, and 0 individual flows. "
                                 "Process IDs: [3], Flow IDs: []"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM process WHERE id = 3"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 6);

    // A value that is not a list of integers counts as an empty list.
    bus->post(names::DeleteProcessesAndFlowsNotification, {}, {{"processIDs", {"1"}}, {"flowIDs", {1, 2}}});
    EXPECT_TRUE(capture.contains("Received delete notification for processes: [], flows: [1, 2]"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 4);
    bus->post(names::DeleteProcessesAndFlowsNotification, {}, nlohmann::json::object());
    EXPECT_TRUE(capture.contains("DatabaseService: Delete notification missing userInfo"));

    // Far more ids than SQLite takes parameters in one statement.
    std::vector<std::int64_t> many;
    for (std::int64_t id = 1; id <= 40000; ++id) many.push_back(id);
    service->deleteProcessesAndFlows(many, many);
    EXPECT_FALSE(capture.contains("Failed to delete processes and flows"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM process"), 0);
}

}  // namespace
}  // namespace cg
