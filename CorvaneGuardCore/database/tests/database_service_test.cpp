/*
 * Takes the database service through its life: opening as the writing extension or the read-only
 * app, closing, deleting the file, recovering from damage, and answering delete and clear
 * requests. The two roles share one file and one bus; the extension creates the file and announces
 * it, and the app opens it on that announcement or on a timed re-check. Queues and clocks are
 * moved by hand, so work put on the main queue waits until the test runs it. Outcomes are read
 * from the log, the posted notifications, the connection state and SQL counts.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "database/activity_schema.h"
#include "database/traffic_history_hook.h"
#include "database_test_support.h"
#include "foundation/notification_names.h"

namespace cg {
namespace {

using testing::DatabaseServiceTest;
using Mode = DatabaseService::DatabaseMode;
namespace names = notifications;
namespace fs = std::filesystem;

TEST_F(DatabaseServiceTest, ExtensionOpenCreatesTheFileAnnouncesItAndRegistersOnce) {
    platform::ScopedLogCapture capture;
    std::size_t connectedNotices = 0;
    // The observer must be registered before the open, or the notice could not be counted.
    auto token = local->addObserver(names::DatabaseIsConnected, [&](const Notification&) { ++connectedNotices; });
    auto service = open(Mode::networkExtension);
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(fs::exists(databasePath));
    EXPECT_EQ(postedCount(names::DatabaseIsReadyToUseNotification), 1u);
    EXPECT_TRUE(capture.contains("✅ DatabaseService: Opened Database successfully, mode = networkExtension, databaseURL = " +
                                 databasePath.string()));
    // The local notice arrives on the main queue.
    EXPECT_EQ(connectedNotices, 0u);
    mainQueue->runAll();
    EXPECT_EQ(connectedNotices, 1u);

    // Opening an open database only logs a line. It must not announce again, so the posted count
    // stays at 1.
    service->openDatabase(Mode::networkExtension);
    EXPECT_TRUE(capture.contains("DatabaseService: Database is already open or connecting."));
    EXPECT_EQ(postedCount(names::DatabaseIsReadyToUseNotification), 1u);

    // A close and a reopen still leave one registration for the app's requests.
    service->closeDatabase();
    service->openDatabase(Mode::networkExtension);
    // Drops the lines logged so far, so that the count below covers this one post. If the reopen
    // had registered a second observer, the message would appear twice and received would be 2.
    capture.sink().clear();
    bus->post(names::DeleteProcessesAndFlowsNotification, {}, nlohmann::json{{"processIDs", {1}}});
    std::size_t received = 0;
    // The comparison gives 0 or 1, so each matching message adds one.
    for (const auto& m : capture.messages()) received += m.find("Received delete notification") != std::string::npos;
    EXPECT_EQ(received, 1u);
}

TEST_F(DatabaseServiceTest, CloseAndClosedStates) {
    platform::ScopedLogCapture capture;
    auto service = open(Mode::networkExtension);
    service->closeDatabase();
    EXPECT_EQ(service->connectionState(), DatabaseConnectionState::disconnected);
    EXPECT_TRUE(capture.contains("✅ DatabaseService: Closed Database successfully."));
    service->closeDatabase();
    EXPECT_TRUE(capture.contains("DatabaseService: Database is already closed."));
    EXPECT_FALSE(service->isConnected());
    // A closed database makes reads throw, so a caller cannot mistake it for a database without
    // processes.
    EXPECT_THROW(service->fetchProcesses(), DatabaseServiceError);
}

TEST_F(DatabaseServiceTest, AppWithoutFileWaitsAndOpensOnTheAnnouncement) {
    platform::ScopedLogCapture capture;
    auto app = DatabaseService::create(environment());
    app->prepareToOpenReadonlyDatabaseOnMainApp();
    EXPECT_TRUE(capture.contains("Waiting filter service to create a db..."));
    EXPECT_EQ(app->connectionState(), DatabaseConnectionState::disconnected);

    extension();  // creates the file and announces it on the bus
    // The announcement has been posted, but the app reacts to it on the main queue, so it stays
    // closed until that queue runs.
    EXPECT_FALSE(app->isConnected());
    mainQueue->runAll();
    EXPECT_TRUE(capture.contains("databaseIsReadyToUseNotification! Time to connect"));
    EXPECT_TRUE(app->isConnected());
    EXPECT_EQ(app->databaseMode(), Mode::mainApp);
    // Later announcements are no longer observed.
    capture.sink().clear();
    bus->post(names::DatabaseIsReadyToUseNotification);
    mainQueue->runAll();
    EXPECT_FALSE(capture.contains("databaseIsReadyToUseNotification!"));
    // The delayed re-check finds the app connected and does nothing.
    mainQueue->advance(std::chrono::seconds(1));
    EXPECT_FALSE(capture.contains("delayed re-check"));
}

TEST_F(DatabaseServiceTest, AppWaitFindsTheFileOnTheDelayedRecheck) {
    platform::ScopedLogCapture capture;
    auto app = DatabaseService::create(environment());
    app->prepareToOpenReadonlyDatabaseOnMainApp();
    {
        // A writer made the file without the announcement reaching the app.
        auto pool = activity_schema::openReadWrite(databasePath);
    }
    // The re-check is due after one second: at 999 ms the app is still closed, and the last
    // millisecond opens it. As no announcement was posted, the timer alone accounts for the
    // connection.
    mainQueue->advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(app->isConnected());
    mainQueue->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(capture.contains("Database file detected on delayed re-check. Opening read-only connection now."));
    EXPECT_TRUE(app->isConnected());
}

TEST_F(DatabaseServiceTest, AppWithTheFileOpensAtOnceReadOnly) {
    extension();
    auto app = DatabaseService::create(environment());
    platform::ScopedLogCapture capture;
    app->prepareToOpenReadonlyDatabaseOnMainApp();
    EXPECT_TRUE(app->isConnected());
    EXPECT_FALSE(capture.contains("Waiting Network Extension"));
    // With the file already present the app opens at once and does not wait, so a later
    // announcement must find no observer.
    bus->post(names::DatabaseIsReadyToUseNotification);
    mainQueue->runAll();
    EXPECT_FALSE(capture.contains("databaseIsReadyToUseNotification!"));
    // Goes straight to the pool, past the service, so the refusal has to come from the connection
    // having been opened read-only.
    EXPECT_THROW(app->pool()->write([](DatabaseConnection& db) { db.execute("DELETE FROM flow"); }), SQLite::Exception);
}

TEST_F(DatabaseServiceTest, AppNeverReportsConnectedWithoutAWorkingPool) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // One case has no file at all; the other has 4096 bytes that are not an SQLite header. An open
    // that only checked for the file's existence would wrongly pass the second.
    const std::vector<Case> cases = {
        {"missing file", [] {}},
        {"not a database", [this] { testing::writeFile(databasePath, std::string(4096, 'x')); }},
    };
    for (const auto& c : cases) {
        // Each case sees only what its own prepare step leaves behind. Removing a file that does
        // not exist is not an error for fs::remove.
        fs::remove(databasePath);
        c.prepare();
        auto app = DatabaseService::create(environment());
        app->openDatabase(Mode::mainApp);
        EXPECT_FALSE(app->isConnected()) << c.name;
        // The state is checked as well as isConnected, so a failed open cannot leave the two
        // telling different stories.
        EXPECT_NE(app->connectionState(), DatabaseConnectionState::connected) << c.name;
        EXPECT_THROW(app->fetchProcesses(), DatabaseServiceError) << c.name;
    }
}

TEST_F(DatabaseServiceTest, DeletingTheFileTakesTheWriteAheadLogAndIndexWithIt) {
    auto service = extension();
    service->insertRecords(*testing::makeFlow("a.example", "1.1.1.1"), *testing::makeProcess("curl", "/usr/bin/curl"));
    // Without a log file on disk the checks after the delete would prove nothing about the -wal
    // suffix, so the test stops here if it is absent.
    ASSERT_TRUE(fs::exists(databasePath.string() + "-wal"));
    platform::ScopedLogCapture capture;
    service->deleteDatabaseFile();
    EXPECT_TRUE(capture.contains("✅ DatabaseService: Deleted Database file successfully."));
    EXPECT_EQ(service->connectionState(), DatabaseConnectionState::disconnected);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(databasePath.string() + suffix)) << suffix;
    // A new file starts empty, not with the old log replayed into it.
    service->openDatabase(Mode::networkExtension);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM flow"), 0);
}

// Damage the file in each of the ways it happens; returns the bytes to write over it or the
// size to cut it to.
struct Damage {
    const char* name;
    // Receives the path of a closed database whose rows are all in the main file, and alters that
    // file on disk.
    std::function<void(const fs::path&)> apply;
};

// Replaces length bytes from offset on and leaves the rest as it was. The in and out flags are
// both needed: opening for output alone would empty the file first. A range that ran past the end
// would make the file longer.
void overwrite(const fs::path& path, std::uintmax_t offset, std::size_t length, char fill) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    const std::string bytes(length, fill);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lists the main files that were moved aside. Their -wal and -shm companions are skipped, so one
// incident counts as one copy even when three files were moved. rfind with position 0 serves as a
// "starts with" test.
std::vector<fs::path> damagedCopies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("flow.sqlite.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Counts messages, not occurrences: a message that holds the text twice still adds one. Tests use
// it where "logged exactly once" matters and a plain contains would not tell once from many.
std::size_t linesContaining(const platform::ScopedLogCapture& capture, const std::string& text) {
    std::size_t n = 0;
    for (const auto& message : capture.messages()) n += message.find(text) != std::string::npos;
    return n;
}

// A damaged file is moved aside at start, a new database is started, said once, and recording
// goes on.
TEST_F(DatabaseServiceTest, ADamagedFileIsMovedAsideAndANewOneStarted) {
    const std::vector<Damage> damages = {
        {"garbage", [](const fs::path& p) { cg::testing::writeFile(p, std::string(64 * 1024, '\x5a')); }},
        {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"malformed pages", [](const fs::path& p) { overwrite(p, 4096 * 3, 4096 * 2, '\xff'); }},
        // A sound file of another program: recording used to stop without a word.
        {"foreign tables",
         [](const fs::path& p) {
             // The old log and index have to go with the main file; otherwise SQLite could meet a
             // log that belongs to a different database when it opens the new one.
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
             SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
             db.exec("create table flow(x text)");
         }},
        // Every migration recorded, but a table changed since: each flow failed alone with "no
        // such column: hostname" and nothing was said.
        {"a column gone",
         [](const fs::path& p) {
             // The file remains well-formed SQLite after this, so a check of its pages alone would
             // find nothing wrong. Only a look at the tables and columns can tell that it no
             // longer fits.
             SQLite::Database db(p.string(), SQLite::OPEN_READWRITE);
             db.exec("ALTER TABLE flow DROP COLUMN hostname");
         }},
        {"a table gone",
         [](const fs::path& p) {
             SQLite::Database db(p.string(), SQLite::OPEN_READWRITE);
             db.exec("DROP TABLE traffic_sample");
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Clears what the previous case left, so that each one fills a new database and the count
        // of moved copies starts at zero.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().rfind("flow.sqlite", 0) == 0) fs::remove(entry.path());
        }
        {
            // A file with enough rows to span many pages, closed cleanly.
            auto filled = open(Mode::networkExtension);
            auto curl = testing::makeProcess("curl", "/usr/bin/curl");
            for (int i = 0; i < 400; ++i) {
                filled->insertRecords(*testing::makeFlow("host" + std::to_string(i) + ".example", "1.1.1.1"), *curl);
            }
            filled->closeDatabase();
            SQLite::Database db(databasePath.string(), SQLite::OPEN_READWRITE);
            // Copies every committed page into the main file and empties the log. Pages still in
            // the log would be read in place of the damaged ones and could hide the damage.
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        damage.apply(databasePath);

        platform::ScopedLogCapture capture;
        auto service = open(Mode::networkExtension);
        EXPECT_EQ(service->connectionState(), DatabaseConnectionState::connected);
        EXPECT_EQ(damagedCopies(dir.path()).size(), 1u);
        EXPECT_EQ(linesContaining(capture, "was damaged"), 1u);
        std::vector<fs::path> told;
        // The file was moved during the open, before this handler existed, and the handler must
        // still be told. The service therefore has to keep the path until someone asks for it.
        service->setDamagedFileHandler([&told](const fs::path& aside) { told.push_back(aside); });
        EXPECT_EQ(told, damagedCopies(dir.path()));
        service->insertRecords(*testing::makeFlow("after.example", "2.2.2.2"), *testing::makeProcess("curl", "/usr/bin/curl"));
        // Exact equality shows both halves of the recovery: the new row was recorded, and none of
        // the 400 earlier hosts came along into the new database.
        EXPECT_EQ(texts("SELECT hostname FROM flow"), std::vector<std::string>{"after.example"});
        service->closeDatabase();
        for (const auto& copy : damagedCopies(dir.path())) fs::remove(copy);
    }
}

// Damage that shows only once the host is running is found by the write that meets it.
TEST_F(DatabaseServiceTest, AWriteThatFindsTheFileDamagedStartsANewDatabaseOnce) {
    auto service = extension();
    auto curl = testing::makeProcess("curl", "/usr/bin/curl");
    for (int i = 0; i < 400; ++i) service->insertRecords(*testing::makeFlow("host" + std::to_string(i) + ".example", "1.1.1.1"), *curl);
    // The rows must be in the main file before it is overwritten, or the service could go on
    // reading them from the log.
    execute("PRAGMA wal_checkpoint(TRUNCATE)");
    // The first 4096 bytes, with the file header, stay intact, and everything behind them is
    // overwritten while the service has the file open. The damage therefore surfaces only when a
    // statement reaches those pages.
    overwrite(databasePath, 4096, fs::file_size(databasePath) - 4096, '\xff');

    platform::ScopedLogCapture capture;
    for (int i = 0; i < 20; ++i) {
        service->insertRecords(*testing::makeFlow("new" + std::to_string(i) + ".example", "3.3.3.3"),
                               *testing::makeProcess("wget", "/usr/bin/wget"));
    }
    EXPECT_EQ(linesContaining(capture, "was damaged"), 1u);
    EXPECT_EQ(damagedCopies(dir.path()).size(), 1u);
    EXPECT_EQ(service->connectionState(), DatabaseConnectionState::connected);
    // The write that meets the damage may be lost, but no other: of 20 inserts at least 19 must be
    // in the new database, with at most one failure logged.
    EXPECT_GE(scalar("SELECT COUNT(*) FROM flow"), 19);
    EXPECT_LE(linesContaining(capture, "Failed to insert records"), 1u);
}

// A database that fails every write says so at a bounded rate, not once per connection.
TEST_F(DatabaseServiceTest, FailingWritesAreLoggedAtABoundedRate) {
    auto service = extension();
    // The trigger aborts each insert into flow while the file itself stays sound. Such failures
    // repeat for as long as the cause lasts, which makes them a fitting test for the log limit.
    execute("CREATE TRIGGER refuse BEFORE INSERT ON flow BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    auto curl = testing::makeProcess("curl", "/usr/bin/curl");
    platform::ScopedLogCapture capture;
    for (int i = 0; i < 500; ++i) service->insertRecords(*testing::makeFlow("h" + std::to_string(i), "1.1.1.1"), *curl);
    EXPECT_EQ(linesContaining(capture, "Failed to insert records"), 1u);
    // The first of the 500 failures is logged and the other 499 are held back. Once a minute has
    // passed, the next failure is logged again and carries the number 499, so nothing goes
    // uncounted.
    clock->advance(std::chrono::minutes(1));
    service->insertRecords(*testing::makeFlow("late", "1.1.1.1"), *curl);
    EXPECT_EQ(linesContaining(capture, "Failed to insert records"), 2u);
    EXPECT_EQ(linesContaining(capture, "(499 more like it since)"), 1u);

    // The same for a database that is not there at all.
    auto closed = DatabaseService::create(environment());
    // Each kind of message has its own limit: 100 rounds of both calls give one line for the
    // inserts and one for the updates, and neither silences the other.
    for (int i = 0; i < 100; ++i) {
        closed->insertRecords(*testing::makeFlow("h", "1.1.1.1"), *curl);
        closed->updateFlowTraffic("1.1.1.1", "h", *curl, 1, 1);
    }
    EXPECT_EQ(linesContaining(capture, "Cannot insert records."), 1u);
    EXPECT_EQ(linesContaining(capture, "Cannot update flow traffic."), 1u);
}

TEST_F(DatabaseServiceTest, ClearAllAnswersEveryRequestWithItsIdentifier) {
    // Yields the payload of the latest posted notification, or a null value when there is none, so
    // a missing answer fails the comparison instead of reading from an empty container.
    auto reply = [&] { return posted->empty() ? nlohmann::json() : posted->back().userInfo; };
    auto service = DatabaseService::create(environment());
    // Opening and then closing leaves a service that has the extension role but no connection. A
    // requester would otherwise wait in vain, so this state has to answer too, with succeeded set
    // to false.
    service->openDatabase(Mode::networkExtension);
    service->closeDatabase();

    // Disconnected filter host: answered, failed.
    service->handleClearAllNetworkActivityNotification(Notification{"", {}, {{"requestID", "r1"}}});
    EXPECT_EQ(reply(), (nlohmann::json{{"requestID", "r1"}, {"succeeded", false}}));

    service->openDatabase(Mode::networkExtension);
    service->insertRecords(*testing::makeFlow("a.example", "1.1.1.1"), *testing::makeProcess("curl", "/usr/bin/curl"));
    service->storeDNSEntries("a.example", {"1.1.1.1"});
    // The sample refers to subject 1, so both traffic tables hold a row that the clear has to
    // remove.
    execute("INSERT INTO traffic_subject (id, kind, processKey, destination) VALUES (1, 0, 'k', 'd');"
            "INSERT INTO traffic_sample (subjectID, resolution, bucket) VALUES (1, 60, 1);");
    bus->post(names::ClearAllNetworkActivityNotification, {}, {{"requestID", "r2"}});
    EXPECT_EQ(reply(), (nlohmann::json{{"requestID", "r2"}, {"succeeded", true}}));
    for (const char* table : {"flow", "process", "traffic_sample", "traffic_subject"}) {
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The clear does not extend to resolved addresses: the one stored for a.example is still
    // there.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ip_addresses"), 1);

    // No identifier, or the app role: no answer at all.
    const auto before = posted->size();
    // The number 7 is not a string and so counts as no identifier. An answer could not be matched
    // to a request, and none is posted.
    bus->post(names::ClearAllNetworkActivityNotification, {}, {{"requestID", 7}});
    auto app = open(Mode::mainApp);
    app->handleClearAllNetworkActivityNotification(Notification{"", {}, {{"requestID", "r3"}}});
    EXPECT_EQ(posted->size(), before);
}

// A hook that runs its own delete and the service's row callback inside one pool write, so that
// both take effect or neither does. It also records what it was asked to do, for the test to
// check.
class RecordingTrafficHook : public TrafficHistoryHook {
public:
    void deleteProcessesAndFlows(DatabasePool& pool, const std::vector<std::int64_t>& processIDs, const std::vector<std::int64_t>&,
                                 const std::function<void(DatabaseConnection&)>& deleteRows) override {
        pool.write([&](DatabaseConnection& db) {
            db.execute("DELETE FROM traffic_subject WHERE processKey = 'key'");
            deleteRows(db);
        });
        // Reached only after the write has returned. If the callback throws, the ids are not
        // recorded, which lets the test tell a completed delete from one that was rolled back.
        deleted.insert(deleted.end(), processIDs.begin(), processIDs.end());
    }
    void clearAll(DatabasePool& pool, const std::function<void(DatabaseConnection&)>& clearRows) override {
        pool.write(clearRows);
        ++clears;
    }
    std::vector<std::int64_t> deleted;
    int clears = 0;
};

TEST_F(DatabaseServiceTest, TrafficHistoryGoesInTheSameTransactionAsTheRows) {
    auto service = extension();
    auto traffic = std::make_shared<RecordingTrafficHook>();
    setTrafficHistoryHook(traffic);
    service->insertRecords(*testing::makeFlow("a.example", "1.1.1.1"), *testing::makeProcess("curl", "/usr/bin/curl"));
    execute("INSERT INTO traffic_subject (kind, processKey, destination) VALUES (0, 'key', 'd')");
    // The process inserted above is the first in a new table and has the id 1.
    service->deleteProcessesAndFlows({1}, {});
    EXPECT_EQ(traffic->deleted, std::vector<std::int64_t>{1});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM traffic_subject"), 0);
    service->handleClearAllNetworkActivityNotification(Notification{"", {}, {{"requestID", "r"}}});
    EXPECT_EQ(traffic->clears, 1);

    // A failing row delete rolls the history delete back with it and is reported.
    execute("CREATE TRIGGER refuse BEFORE DELETE ON process BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "INSERT INTO process (id, name, executablePath, uid, createdAt) VALUES (9, 'p', '/p', 0, 1);"
            "INSERT INTO traffic_subject (kind, processKey, destination) VALUES (0, 'key', 'd')");
    platform::ScopedLogCapture capture;
    // The hook deletes the subject row first, then the trigger aborts the delete of process 9. The
    // exception leaves the write, so both rows are still there afterwards and 9 is not added to
    // deleted. The service catches it and logs a line instead of passing it to the caller.
    service->deleteProcessesAndFlows({9}, {});
    // The hook is taken out once the last delete has run, so that work done after this test does
    // not reach it.
    setTrafficHistoryHook(nullptr);
    EXPECT_EQ(traffic->deleted, std::vector<std::int64_t>{1});
    EXPECT_TRUE(capture.contains("DatabaseService: Failed to delete processes and flows: "));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM process WHERE id = 9"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM traffic_subject"), 1);
}

}  // namespace
}  // namespace cg
