/*
 * Runs the history store against a real SQLite database in a temporary directory. Minute counters
 * go in through persist(), which spreads them over minute, quarter-hour, hour and day samples, and
 * come back through fetchBuckets() and fetchBreakdown(). Writes are static functions on a
 * connection the caller holds, so several steps can share one write call, while reads go through
 * the store's own pool provider. The remaining tests cover pruning, deletion by process and flow,
 * and the SQL filters behind the scopes.
 */
#include "traffic/history_store.h"

#include <gtest/gtest.h>

#include "database/activity_schema.h"
#include "platform/log.h"
#include "temp_dir.h"

using namespace cg;
using Kind = TrafficSubject::Kind;

namespace {

// Gives each test a fresh database. The store asks its provider for a pool, and the provider reads
// the connected flag at that moment, so a test can close the database for the store while its own
// pool stays usable.
class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = activity_schema::openReadWrite(dir / "flow.sqlite");
        store = std::make_unique<TrafficHistoryStore>([this] { return connected ? pool : nullptr; });
    }

    void persist(const TrafficMinuteMap& minutes, const Calendar& cal = Calendar("UTC", "en_US")) {
        pool->write([&](DatabaseConnection& db) { TrafficHistoryStore::persist(minutes, cal, db); });
    }

    // Reads the first column of the first row only, so the SQL must return a single integer, such
    // as a COUNT or SUM.
    std::int64_t count(const std::string& sql) {
        return pool->read([&](DatabaseConnection& db) {
            auto st = db.uncached(sql);
            st.executeStep();
            return st.getColumn(0).getInt64();
        });
    }

    // Members are destroyed in reverse order: the store goes first, then the pool, and the
    // directory that holds the database file last. Moving this below the pool would turn that
    // around.
    cg::testing::TempDir dir;
    std::shared_ptr<DatabasePool> pool;
    std::unique_ptr<TrafficHistoryStore> store;
    bool connected = true;
};

// An app's row has an empty destination; the domain and address rows share its process key. Tests
// rely on that to tell an app's own total from its destinations.
const TrafficSubject kApp = TrafficSubject::app("com.a");
const TrafficSubject kDomain{Kind::domain, "com.a", "a.com"};
const TrafficSubject kIP{Kind::ip, "com.a", "1.1.1.1"};

}  // namespace

// The second call adds to the stored row instead of replacing it: 10 + 5 = 15 bytes out. Each of
// the four resolutions holds these 15, hence the sum of 60. The domain has only zeros, so it gets
// neither a sample nor a subject row.
TEST_F(HistoryStoreTest, PersistAddsIntoAllFourResolutionsAndSkipsZeros) {
    persist({{{kApp, 120}, {10, 1}}, {{kDomain, 120}, {0, 0}}});
    persist({{{kApp, 120}, {5, 1}}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_subject"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_sample"), 4);
    EXPECT_EQ(count("SELECT SUM(bytesOut) FROM traffic_sample"), 60);
    auto minutes = store->fetchBuckets(TrafficScope::app("com.a"), TrafficResolution::minute, 0, 1000);
    EXPECT_EQ(minutes.at(120), (TrafficCounter{15, 2}));
}

// The zone is 5:45 ahead of UTC, so 10:00 local is 04:15 UTC. That makes the quarter-hour and hour
// buckets start at the same second, 7 minutes before the sample, whereas hours cut in UTC would
// start at 04:00. The day bucket starts at local midnight, 10 hours and 7 minutes back.
TEST_F(HistoryStoreTest, BucketsFollowTheCalendarInAQuarterHourZone) {
    Calendar kathmandu("Asia/Kathmandu", "en_US");
    // 10:07 local on 2023-11-14 is 04:22 UTC.
    std::int64_t minute = 1699920000 + 4 * 3600 + 22 * 60;
    persist({{{kApp, minute}, {1, 0}}}, kathmandu);
    auto bucket = [&](TrafficResolution r) {
        // The upper bound leaves no bucket out, and -1 marks an empty result so that a failed
        // lookup shows up in the comparison.
        auto b = store->fetchBuckets(TrafficScope::app("com.a"), r, 0, INT64_MAX);
        return b.empty() ? -1 : b.begin()->first;
    };
    EXPECT_EQ(bucket(TrafficResolution::minute), minute);
    EXPECT_EQ(bucket(TrafficResolution::quarterHour), minute - 7 * 60);
    EXPECT_EQ(bucket(TrafficResolution::hour), minute - 7 * 60);
    EXPECT_EQ(bucket(TrafficResolution::day), minute - 10 * 3600 - 7 * 60);
}

// SQLite integers are signed 64-bit, so larger counters are stored as INT64_MAX, and adding to
// such a row leaves it there. Reading two full apps together must saturate too; SQLite's own SUM()
// reports an error when integers overflow.
TEST_F(HistoryStoreTest, ValuesAndSumsSaturateAtTheLargestInteger) {
    persist({{{kApp, 60}, {UINT64_MAX, 0}}});
    persist({{{kApp, 60}, {UINT64_MAX, 7}}});
    EXPECT_EQ(count("SELECT MAX(bytesOut) FROM traffic_sample"), INT64_MAX);
    persist({{{TrafficSubject::app("com.b"), 60}, {UINT64_MAX, 0}}});
    auto both = store->fetchBuckets(TrafficScope::apps({"com.a", "com.b"}), TrafficResolution::minute, 0, 1000);
    EXPECT_EQ(both.at(60).bytesOut, static_cast<std::uint64_t>(INT64_MAX));
    auto breakdown = store->fetchBreakdown(TrafficScope::total(), TrafficResolution::minute, 0, 1000, 10);
    EXPECT_EQ(breakdown.size(), 2u);
}

// Totals, apps and destinations are stored side by side, not derived from one another. A scope
// must therefore pick rows of one level: adding com.a's destinations to its own 60 would count the
// same bytes twice. The address scope does add up its two rows, giving 10 out and 3 in.
TEST_F(HistoryStoreTest, ScopesAndBreakdowns) {
    persist({{{TrafficSubject::total(), 60}, {100, 0}},
             {{kApp, 60}, {60, 0}},
             {{kDomain, 60}, {50, 0}},
             {{kIP, 60}, {10, 0}},
             {{{Kind::ip, "com.a", "2.2.2.2"}, 60}, {0, 3}},
             {{TrafficSubject::app("com.b"), 60}, {40, 0}}});
    EXPECT_EQ(store->fetchBuckets(TrafficScope::app("com.a"), TrafficResolution::minute, 0, 1000).at(60).bytesOut, 60u);
    EXPECT_EQ(store->fetchBuckets(TrafficScope::ipAddresses("com.a"), TrafficResolution::minute, 0, 1000).at(60),
              (TrafficCounter{10, 3}));
    EXPECT_EQ(store->fetchBuckets(TrafficScope::total(), TrafficResolution::minute, 0, 1000).at(60).bytesOut, 100u);
    // The lower bound of 61 leaves out the bucket at 60, although its minute reaches past that
    // second.
    EXPECT_TRUE(store->fetchBuckets(TrafficScope::app("com.a"), TrafficResolution::minute, 61, 1000).empty());
    EXPECT_TRUE(store->fetchBuckets(TrafficScope::apps({}), TrafficResolution::minute, 0, 1000).empty());

    // The total breaks down into apps, largest first, so a limit of 1 keeps com.a with 60 over
    // com.b with 40.
    auto apps = store->fetchBreakdown(TrafficScope::total(), TrafficResolution::minute, 0, 1000, 1);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].subject, kApp);
    auto dests = store->fetchBreakdown(TrafficScope::app("com.a"), TrafficResolution::minute, 0, 1000, 10);
    ASSERT_EQ(dests.size(), 3u);
    EXPECT_EQ(dests[0].subject, kDomain);
    // A single destination is the lowest level and has nothing to break down into; a limit of 0
    // likewise gives an empty result.
    EXPECT_TRUE(store->fetchBreakdown(TrafficScope::destination(kDomain), TrafficResolution::minute, 0, 1000, 10).empty());
    EXPECT_TRUE(store->fetchBreakdown(TrafficScope::total(), TrafficResolution::minute, 0, 1000, 0).empty());
}

// Data is stored first, so the empty results come from the missing pool and not from an empty
// table. A closed database is an expected state and must leave no log message.
TEST_F(HistoryStoreTest, ClosedDatabaseGivesEmptyResultsSilently) {
    persist({{{kApp, 60}, {1, 0}}});
    connected = false;
    platform::ScopedLogCapture capture;
    EXPECT_TRUE(store->fetchBuckets(TrafficScope::app("com.a"), TrafficResolution::minute, 0, 1000).empty());
    EXPECT_TRUE(store->fetchBreakdown(TrafficScope::total(), TrafficResolution::minute, 0, 1000, 5).empty());
    EXPECT_TRUE(capture.messages().empty());
}

// Cutoffs are exclusive: a sample exactly at the cutoff stays and one second older goes. Minute
// samples last 172800 seconds, or 2 days, and addresses 6048000 seconds, or 70 days. Both samples
// that remain belong to subject 1, so subjects 2 and 3 lose their last sample and are removed as
// well.
TEST_F(HistoryStoreTest, PruneCutoffsPerResolutionAndForAddresses) {
    double now = 200000000;
    std::int64_t minuteCutoff = static_cast<std::int64_t>(now) - 172800;
    std::int64_t ipCutoff = static_cast<std::int64_t>(now) - 6048000;
    pool->write([&](DatabaseConnection& db) {
        db.execute("INSERT INTO traffic_subject (id, kind, processKey, destination) VALUES (1, 1, 'com.a', ''), (2, 3, 'com.a', '1.1.1.1'), (3, 2, 'com.a', 'gone.com')");
        auto st = db.uncached("INSERT INTO traffic_sample (subjectID, resolution, bucket, bytesOut, bytesIn) VALUES (?, ?, ?, 1, 1)");
        auto add = [&](int subject, int resolution, std::int64_t bucket) {
            // The statement is reused for each row, and SQLite refuses new bindings on a statement
            // that has been stepped until it is reset.
            st.reset();
            st.bind(1, subject);
            st.bind(2, resolution);
            st.bind(3, bucket);
            st.exec();
        };
        add(1, 60, minuteCutoff);       // stays: equal to the cutoff
        add(1, 60, minuteCutoff - 1);   // goes
        add(1, 86400, ipCutoff - 60);   // stays: app day buckets keep 1100 days
        add(2, 86400, ipCutoff - 60);   // goes: addresses keep 70 days at every resolution
        add(3, 60, minuteCutoff - 1);   // goes, and its subject with it
    });
    pool->write([&](DatabaseConnection& db) { TrafficHistoryStore::prune(now, db); });
    EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_sample"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_subject"), 1);
}

// Process 1 is keyed by its bundle ID, while process 2 has none and is keyed by its executable
// path. Deleting process 2 removes its app row and its address row; deleting flow 10 removes just
// the a.com row of com.a.
TEST_F(HistoryStoreTest, DeletingProcessesAndFlowsRemovesTheirHistoryOnly) {
    pool->write([&](DatabaseConnection& db) {
        db.execute(
            "INSERT INTO process (id, name, bundleID, executablePath, uid, bytesSent, bytesReceived, createdAt) VALUES "
            "(1, 'a', 'com.a', '/usr/bin/a', 0, 0, 0, 0), (2, 'b', NULL, '/usr/bin/b', 0, 0, 0, 0)");
        db.execute(
            "INSERT INTO flow (id, hostname, ip, socketProtocol, direction, bytesSent, bytesReceived, createdAt, parentProcessID) "
            "VALUES (10, 'a.com', '1.1.1.1', 'tcp', 0, 0, 0, 0, 1), (11, NULL, '', 'udp', 0, 0, 0, 0, 2)");
    });
    persist({{{kApp, 60}, {1, 0}},
             {{kDomain, 60}, {1, 0}},
             {{TrafficSubject::app("/usr/bin/b"), 60}, {1, 0}},
             {{{Kind::ip, "/usr/bin/b", "9.9.9.9"}, 60}, {1, 0}}});
    pool->write([&](DatabaseConnection& db) {
        // Flow 999 does not exist and adds no key. Flow 10 adds its destination but not its
        // parent's process key, otherwise all of com.a would be deleted below.
        auto keys = TrafficHistoryStore::fetchProcessKeys({2}, {10, 999}, db);
        EXPECT_EQ(keys.processKeys, (std::unordered_set<std::string>{"/usr/bin/b"}));
        EXPECT_EQ(keys.destinations, (TrafficSubjectSet{kDomain}));
        TrafficHistoryStore::deleteProcessHistory(keys.processKeys, db);
        TrafficHistoryStore::deleteDestinationHistory(keys.destinations, db);
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_subject"), 1);
    // The app's own counter keeps its byte: deleting a destination does not subtract from the app.
    EXPECT_EQ(store->fetchBuckets(TrafficScope::app("com.a"), TrafficResolution::minute, 0, 1000).at(60).bytesOut, 1u);

    // A flow with neither hostname nor address keys to a placeholder, never to the app's own row.
    pool->write([&](DatabaseConnection& db) {
        auto keys = TrafficHistoryStore::fetchProcessKeys({}, {11}, db);
        ASSERT_EQ(keys.destinations.size(), 1u);
        EXPECT_NE(keys.destinations.begin()->destination, "");
    });
}

// 40000 IDs exceed SQLite's usual default of 32766 bound parameters per statement, so one IN list
// for all of them would fail. The tables are empty, so success means that the queries ran and
// found nothing.
TEST_F(HistoryStoreTest, LongIDListsAreChunked) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 1; i <= 40000; ++i) ids.push_back(i);
    pool->write([&](DatabaseConnection& db) {
        auto keys = TrafficHistoryStore::fetchProcessKeys(ids, ids, db);
        EXPECT_TRUE(keys.processKeys.empty());
    });
}

// Values are bound as arguments, with one placeholder per app, and never appear in the SQL text.
// The empty destination in the app filter keeps the apps' domain and address rows out. For
// addresses, buckets and breakdown use the same filter, as both read the same rows.
TEST(TrafficHistoryFilters, FragmentsAndArguments) {
    auto apps = TrafficHistoryStore::bucketFilter(TrafficScope::apps({"b", "a"}));
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->fragment, "subject.processKey IN (?,?) AND subject.destination = ''");
    EXPECT_EQ(apps->arguments.size(), 2u);
    EXPECT_EQ(TrafficHistoryStore::breakdownFilter(TrafficScope::total())->fragment, "subject.kind = ?");
    EXPECT_FALSE(TrafficHistoryStore::breakdownFilter(TrafficScope::destination("a", "b")));
    EXPECT_EQ(TrafficHistoryStore::breakdownFilter(TrafficScope::ipAddresses("a")),
              TrafficHistoryStore::bucketFilter(TrafficScope::ipAddresses("a")));
}
