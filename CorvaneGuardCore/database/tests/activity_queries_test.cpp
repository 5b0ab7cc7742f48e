/*
 * Checks which connections the activity queries return, in what order and up to which limit. Each
 * test writes process and flow rows with plain SQL, opens the database in the app's role, runs a
 * query and compares the result as short text lines. The rows' times are offsets from one reading
 * of the test clock, and flowLimit and selectedInterval stand for the preferences a query
 * consults. Rows go in before the app opens the database, except where a late commit is the point
 * of the test.
 */
#include "database_test_support.h"

namespace cg {
namespace {

using testing::DatabaseServiceTest;
using Mode = DatabaseService::DatabaseMode;

// Rows written straight into the file, as the recorder (or an older one) left them.
class ActivityQueriesTest : public DatabaseServiceTest {
protected:
    // extension() comes before any raw insert, since the inserts need the tables to be there. The
    // clock is read once, so all offsets in a test count from the same moment.
    void SetUp() override {
        DatabaseServiceTest::SetUp();
        extension();
        now = wall->secondsSince1970();
    }
    // Name and path are pasted into the SQL unescaped, so they must not contain a single quote.
    void addProcess(std::int64_t id, const std::string& name, const std::string& path, double createdAt) {
        execute("INSERT INTO process (id, name, executablePath, uid, createdAt) VALUES (" + std::to_string(id) + ", '" + name +
                "', '" + path + "', 501, " + std::to_string(createdAt) + ")");
    }
    void addFlow(std::int64_t id, std::int64_t parent, const std::string& hostname, const std::string& ip, double createdAt) {
        std::string host = hostname.empty() ? "NULL" : "'" + hostname + "'";
        execute("PRAGMA foreign_keys = OFF; INSERT INTO flow (id, hostname, ip, socketProtocol, direction, createdAt, parentProcessID) "
                "VALUES (" + std::to_string(id) + ", " + host + ", '" + ip + "', 'tcp', 1, " + std::to_string(createdAt) + ", " +
                std::to_string(parent) + ")");
    }
    // Writes one line per process: its name, the ids from flows(), a bar, then the ids from ips().
    // "curl: 3 1 | 2" means named flows 3 and 1 and address-only flow 2. A null ips() and an empty
    // one look alike.
    static std::vector<std::string> describe(const DatabaseService::ProcessList& processes) {
        std::vector<std::string> out;
        for (const auto& p : processes) {
            std::string line = p->name() + ":";
            for (const auto& f : p->flows()) line += " " + std::to_string(f->databaseID());
            line += " |";
            if (p->ips()) {
                for (const auto& f : *p->ips()) line += " " + std::to_string(f->databaseID());
            }
            out.push_back(line);
        }
        return out;
    }
    double now = 0;
};

TEST_F(ActivityQueriesTest, RecentFlowsAreGroupedNewestFirstUnderTheLimit) {
    addProcess(1, "curl", "/usr/bin/curl", now - 50);
    addProcess(2, "web", "/opt/web", now - 10);
    addProcess(3, "same-time", "/opt/same", now - 50);
    addFlow(1, 1, "a.example", "1.1.1.1", now - 30);
    addFlow(2, 1, "", "2.2.2.2", now - 20);
    addFlow(3, 1, "b.example", "3.3.3.3", now - 20);
    addFlow(4, 2, "c.example", "4.4.4.4", now - 5);
    // Fifteen minutes are 900 seconds, so a row 1000 seconds old falls out.
    addFlow(5, 2, "old.example", "4.4.4.4", now - 1000);  // outside 15 minutes
    addFlow(6, 3, "d.example", "5.5.5.5", now - 40);
    addFlow(7, 99, "orphan.example", "6.6.6.6", now - 1);  // its process row is gone
    auto app = open(Mode::mainApp);

    auto result = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last15Minutes, std::nullopt);
    // Equal process times keep ascending ids; at equal flow times the named flow comes first.
    EXPECT_EQ(describe(result.processes), (std::vector<std::string>{"web: 4 |", "curl: 3 1 | 2", "same-time: 6 |"}));
    // Flow 7 is not listed, as its process is missing, but it still counts for the largest id.
    EXPECT_EQ(result.largestFlowID, 7);

    // The limit counts named and address-only flows together: curl's order is 3, 2, 1, so flow 1
    // goes. The largest id is now 3, because only the requested process's flows count.
    flowLimit = 2;
    result = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last15Minutes, std::vector<std::int64_t>{1});
    EXPECT_EQ(describe(result.processes), std::vector<std::string>{"curl: 3 | 2"});
    EXPECT_EQ(result.largestFlowID, 3);

    // An empty list asks for no process at all, while nullopt asks for all of them. With nothing
    // looked at there is no largest id either.
    result = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last30Days, std::vector<std::int64_t>{});
    EXPECT_TRUE(result.processes.empty());
    EXPECT_FALSE(result.largestFlowID);

    // Far more process ids than SQLite takes parameters.
    std::vector<std::int64_t> many;
    // The ids include 99, which has a flow but no process row, so three processes remain.
    for (std::int64_t id = 40000; id >= 1; --id) many.push_back(id);
    result = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last30Days, many);
    EXPECT_EQ(describe(result.processes).size(), 3u);
}

// The connections kept under the limit are the first in the order "newest, named before
// address-only, lower id", whatever order the rows have in the file; rows that do not decode
// take no place.
TEST_F(ActivityQueriesTest, KeptConnectionsFollowTheRankingNotTheRowOrder) {
    addProcess(1, "updated", "/opt/updated", now - 30);
    addProcess(2, "ties", "/opt/ties", now - 20);
    addProcess(3, "undecodable", "/opt/undecodable", now - 10);
    // The lowest id has the newest time, so choosing by id would wrongly drop this flow first.
    addFlow(1, 1, "seen-again.example", "1.1.1.1", now - 1);  // an old row stamped anew
    addFlow(2, 1, "b.example", "1.1.1.2", now - 30);
    addFlow(3, 1, "c.example", "1.1.1.3", now - 20);
    addFlow(4, 1, "d.example", "1.1.1.4", now - 10);
    addFlow(5, 2, "e.example", "2.2.2.1", now - 5);
    // Flows 5, 6 and 7 share one time. The order is 5, 7, 6, because a name counts before the
    // lower id, and a limit of 2 leaves out flow 6.
    addFlow(6, 2, "", "2.2.2.2", now - 5);
    addFlow(7, 2, "f.example", "2.2.2.3", now - 5);
    // SQLite keeps a blob as a blob even in a TEXT column, so this address does not decode. The
    // row is the newest with a numeric time for its process, yet flows 10 and 9 must still fill a
    // limit of 2.
    execute("INSERT INTO flow (id, hostname, ip, socketProtocol, direction, createdAt, parentProcessID) VALUES "
            "(8, 'blob.example', X'00', 'tcp', 1, " + std::to_string(now - 1) + ", 3)");
    addFlow(9, 3, "g.example", "3.3.3.1", now - 3);
    addFlow(10, 3, "h.example", "3.3.3.2", now - 2);
    // 'soon' cannot become a number, so it stays text in the REAL column. SQLite sorts text above
    // every number, so the row passes any lower time bound and ranks as newest until decoding
    // rejects it.
    execute("INSERT INTO flow (id, hostname, ip, socketProtocol, direction, createdAt, parentProcessID) VALUES "
            "(11, 'text-time.example', '3.3.3.3', 'tcp', 1, 'soon', 3)");
    auto app = open(Mode::mainApp);

    struct Case {
        std::int64_t limit;
        // Without a value the case runs the full load; with one it asks for flows above that id.
        // Since 3 leaves process 1 with flow 4 alone.
        std::optional<std::int64_t> since;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {2, std::nullopt, {"undecodable: 10 9 |", "ties: 5 7 |", "updated: 1 4 |"}},
        {1, std::nullopt, {"undecodable: 10 |", "ties: 5 |", "updated: 1 |"}},
        {10, std::nullopt, {"undecodable: 10 9 |", "ties: 5 7 | 6", "updated: 1 4 3 2 |"}},
        {2, 3, {"undecodable: 10 9 |", "ties: 5 7 |", "updated: 4 |"}},
    };
    for (const auto& c : cases) {
        flowLimit = c.limit;
        const auto result = c.since ? app->fetchNewFlows(c.since, std::nullopt)
                                    : app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last15Minutes, std::nullopt);
        EXPECT_EQ(describe(result.processes), c.expected) << "limit " << c.limit;
        // Row 11 does not decode but still moves the largest id, so the next fetch starts after it
        // and does not meet it again.
        EXPECT_EQ(result.largestFlowID, 11);
    }
}

TEST_F(ActivityQueriesTest, NewFlowsByWatermarkFindRowsCommittedAfterTheirTimestamp) {
    addProcess(1, "curl", "/usr/bin/curl", now);
    addFlow(1, 1, "a.example", "1.1.1.1", now - 100);
    auto app = open(Mode::mainApp);
    auto first = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last15Minutes, std::nullopt);
    ASSERT_EQ(first.largestFlowID, 1);
    const double fetchedAt = now;

    // Stamped before the app's fetch, committed after it.
    addFlow(2, 1, "late.example", "2.2.2.2", fetchedAt - 1);
    // By time alone flow 2 is missed, being stamped a second before the bound. With the id given
    // as well it must come back, so the time may not narrow a search by id.
    EXPECT_TRUE(app->fetchNewFlows(std::nullopt, fetchedAt).processes.empty());
    auto next = app->fetchNewFlows(first.largestFlowID, fetchedAt);
    EXPECT_EQ(describe(next.processes), std::vector<std::string>{"curl: 2 |"});
    EXPECT_EQ(next.largestFlowID, 2);
    // The bound is exclusive: asking again from 2 does not return flow 2 a second time.
    EXPECT_TRUE(app->fetchNewFlows(next.largestFlowID, std::nullopt).processes.empty());
}

TEST_F(ActivityQueriesTest, NewFlowsSkipRowsWithoutAProcessAndDefaultToTheChosenRange) {
    addProcess(1, "curl", "/usr/bin/curl", now);
    // This flow is 1200 seconds old, so it appears only once the chosen range has grown to an
    // hour.
    addFlow(1, 1, "a.example", "1.1.1.1", now - 20 * 60);
    addFlow(2, 0, "zero.example", "1.1.1.1", now);
    addFlow(3, -1, "negative.example", "1.1.1.1", now);
    // Process 0 really exists, so flow 2 is left out because of its parent id and not because a
    // row is missing.
    addProcess(0, "zero", "/zero", now);
    auto app = open(Mode::mainApp);
    EXPECT_TRUE(app->fetchNewFlows(std::nullopt, std::nullopt).processes.empty());
    selectedInterval = RecentFlowsTimeInterval::lastHour;
    EXPECT_EQ(describe(app->fetchNewFlows(std::nullopt, std::nullopt).processes), std::vector<std::string>{"curl: 1 |"});
    // Also when the rows are found through the id and time indexes.
    EXPECT_EQ(describe(app->fetchNewFlows(0, now - 30 * 60).processes), std::vector<std::string>{"curl: 1 |"});
    // The full load does not filter by process id.
    EXPECT_EQ(describe(app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::lastHour, std::nullopt).processes),
              (std::vector<std::string>{"zero: 2 |", "curl: 1 |"}));
}

TEST_F(ActivityQueriesTest, AppOnlyQueriesStopTheFilterHostAndNeedAConnection) {
    auto closed = DatabaseService::create(environment());
    platform::ScopedLogCapture capture;
    EXPECT_THROW(closed->fetchNewFlows(1, std::nullopt), DatabaseServiceError);
    EXPECT_TRUE(capture.contains("DatabaseService: Database not initialized or not connected. Cannot fetch new flows."));
    EXPECT_THROW(closed->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::lastHour, std::nullopt), DatabaseServiceError);
    EXPECT_THROW(closed->fetchAppNames({"a"}, 3, 100), DatabaseServiceError);
    // Empty names are dropped before the connection is needed, so this call returns an empty map
    // where the one above throws.
    EXPECT_TRUE(closed->fetchAppNames({"", ""}, 3, 100).empty());
    // The death test runs in a child process, so the filter host's abort does not end this test.
    EXPECT_DEATH(extension()->fetchNewFlows(1, std::nullopt), "");
    // Both roles may list processes.
    addProcess(1, "curl", "/usr/bin/curl", now);
    EXPECT_EQ(extension()->fetchProcesses().size(), 1u);
}

TEST_F(ActivityQueriesTest, AppNamesPerRequestedName) {
    addProcess(1, "curl", "/usr/bin/curl", now);
    addProcess(2, "web", "/opt/web", now);
    // A blank path makes the process count as "System Network Process", whatever its stored name.
    addProcess(3, "ignored-name", "  ", now);
    addProcess(4, "other", "/opt/other", now);
    addFlow(1, 1, "a.example", "1.1.1.1", now - 3);
    addFlow(2, 2, "a.example", "1.1.1.1", now - 2);
    addFlow(3, 2, "a.example", "9.9.9.9", now - 1);
    addFlow(4, 3, "", "1.1.1.1", now - 4);
    // Flows 4 and 5 have the highest ids but the oldest times. This separates the two orders: apps
    // are listed by time, while the window of recent flows is taken by id.
    addFlow(5, 4, "a.example", "1.1.1.1", now - 5);
    auto app = open(Mode::mainApp);
    using Map = std::map<std::string, std::vector<std::string>>;
    struct Case {
        std::vector<std::string> names;
        std::int64_t limit;
        std::int64_t recent;
        Map expected;
    };
    const std::vector<Case> cases = {
        // Newest first, each app once per key; the host name wins when both are requested.
        {{"a.example", "1.1.1.1", "a.example", ""}, 3, 100000, Map{{"a.example", {"web", "curl", "other"}}, {"1.1.1.1", {"System Network Process"}}}},
        {{"a.example"}, 2, 100000, Map{{"a.example", {"web", "curl"}}}},
        {{"a.example"}, 0, 100000, Map{{"a.example", {}}}},
        // Only the newest two flows are looked at.
        {{"a.example", "1.1.1.1"}, 3, 2, Map{{"a.example", {"other"}}, {"1.1.1.1", {"System Network Process"}}}},
        {{"nothing.example"}, 3, 100000, Map{}},
    };
    for (const auto& c : cases) EXPECT_EQ(app->fetchAppNames(c.names, c.limit, c.recent), c.expected) << c.names[0] << c.limit << c.recent;
}

// Anyone who can write the file can store a name of many megabytes; every reader takes no more of
// a name or path than the system gives, cut between characters.
TEST_F(ActivityQueriesTest, NamesAndPathsAreReadNoLongerThanTheSystemGivesThem) {
    struct Case {
        const char* character;  // repeated to a megabyte
        std::size_t keptBytes;
    };
    // The bound is 4096 bytes and no character is split: three-byte characters fit 1365 times,
    // which gives 4095.
    const Case cases[] = {{"n", 4096}, {"\xC3\xA9", 4096}, {"\xE2\x82\xAC", 4095}, {"\xF0\x9F\x98\x80", 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.character);
        const std::string character = c.character;
        // Lets SQLite build the text: hex() writes "00" for each zero byte and replace() turns
        // each pair into the character, so three-byte characters are repeated 349525 times.
        const std::string repeated = "replace(hex(zeroblob(" + std::to_string((1 << 20) / character.size()) + ")), '00', '" + character + "')";
        execute("DELETE FROM process; DELETE FROM flow; INSERT INTO process (id, name, executablePath, uid, createdAt) VALUES (1, " +
                repeated + ", '/opt/' || " + repeated + ", 501, " + std::to_string(now) + ")");
        addFlow(1, 1, "a.example", "1.1.1.1", now - 1);
        auto app = open(Mode::mainApp);
        std::string name(c.keptBytes / character.size() * character.size(), '\0');
        for (std::size_t i = 0; i < name.size(); ++i) name[i] = character[i % character.size()];

        const auto processes = app->fetchProcesses();
        ASSERT_EQ(processes.size(), 1u);
        EXPECT_EQ(processes[0]->name(), name);
        // The five bytes of "/opt/" shift the cut: with three-byte characters 5 + 1363 * 3 = 4094
        // bytes remain. Hence a bound here and not an exact length.
        EXPECT_LE(processes[0]->executablePath().size(), 4096u);
        EXPECT_TRUE(processes[0]->executablePath().starts_with("/opt/" + character));
        const auto recent = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last15Minutes, std::nullopt);
        ASSERT_EQ(recent.processes.size(), 1u);
        EXPECT_EQ(recent.processes[0]->name(), name);
        const auto names = app->fetchAppNames({"a.example"}, 3, 100);
        ASSERT_EQ(names.count("a.example"), 1u);
        EXPECT_EQ(names.at("a.example"), std::vector<std::string>{name});
    }
}

}  // namespace
}  // namespace cg
