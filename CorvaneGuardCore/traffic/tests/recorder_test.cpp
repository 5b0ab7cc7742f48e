/*
 * Drives the recorder through its whole cycle on manual clocks and a manual queue, so no test
 * waits for real time. Bytes enter the meter, a tick drains them into a posted live batch and into
 * buckets per minute, and a periodic write moves the buckets to the database. Tests switch the
 * database off to watch buckets pile up, and count rows to see what was saved. A started recorder
 * does nothing until the queue runs, which is why runAll() follows start().
 */
#include "traffic/recorder.h"

#include <gtest/gtest.h>

#include "database/activity_schema.h"
#include "platform/log.h"
#include "temp_dir.h"
#include "traffic/live_codec.h"

using namespace cg;
using namespace std::chrono_literals;
using Kind = TrafficSubject::Kind;

namespace {

TrafficFlowID flowID(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = n;
    return TrafficFlowID(bytes);
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<platform::ManualClock>();
        queue = std::make_shared<platform::ManualQueue>("test.traffic", clock);
        wall = std::make_shared<platform::ManualWallClock>(100.2);
        pool = activity_schema::openReadWrite(dir / "flow.sqlite");
        recorder = TrafficRecorder::create({&meter, queue, wall, clock, [] { return Calendar("UTC", "en_US"); },
                                            [this] { return databaseReady ? pool : nullptr; },
                                            [this](std::string_view name, const nlohmann::json& info) {
                                                posts.emplace_back(std::string(name), info);
                                            }});
    }

    // Moves both clocks forward together and runs what became due.
    void advance(double seconds) {
        // The wall clock moves first because callbacks run inside the queue's advance and must
        // already read the new time.
        wall->advance(seconds);
        queue->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
    }

    void traffic(std::uint8_t flow, const TrafficSubject& subject, std::uint64_t totalOut) {
        // Registering first gives the meter the subject, so the empty resolver passed to ingest is
        // not needed. Totals are cumulative: calling this for one flow with 5 and then 9 adds 5
        // and then 4 bytes.
        meter.registerFlow(flowID(flow), subject, wall->secondsSince1970());
        meter.ingest(flowID(flow), 0, totalOut, false, wall->secondsSince1970(), {});
    }

    std::int64_t samples() {
        return pool->read([](DatabaseConnection& db) {
            auto st = db.uncached("SELECT COUNT(*) FROM traffic_sample");
            st.executeStep();
            return st.getColumn(0).getInt64();
        });
    }

    // Members are destroyed in reverse order, so the fixture lets go of the recorder before the
    // meter it points to, and of the pool before the directory holding its file.
    cg::testing::TempDir dir;
    TrafficMeter meter;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::ManualQueue> queue;
    std::shared_ptr<platform::ManualWallClock> wall;
    std::shared_ptr<DatabasePool> pool;
    bool databaseReady = true;
    std::vector<std::pair<std::string, nlohmann::json>> posts;
    std::shared_ptr<TrafficRecorder> recorder;
};

const TrafficSubject kDomain{Kind::domain, "com.a", "a.com"};

}  // namespace

TEST_F(RecorderTest, TicksAtHalfPastEachSecondAndPublishesOnlyTraffic) {
    recorder->start();
    // The second start must not set up a second timer; the pending count of one at the end of the
    // test proves it.
    recorder->start();
    queue->runAll();
    traffic(1, kDomain, 300);
    advance(1.2);  // 101.4: not yet
    EXPECT_TRUE(posts.empty());
    advance(0.1);  // 101.5
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].first, "TrafficLiveUpdateNotification");
    auto batch = TrafficLiveCodec::batchFromUserInfo(&posts[0].second);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->second, 101);
    EXPECT_EQ(batch->counters.at(TrafficSubject::total()).bytesOut, 300u);
    advance(1.0);  // a quiet second posts nothing
    EXPECT_EQ(posts.size(), 1u);
    EXPECT_EQ(queue->pendingCount(), 1u);  // exactly one tick scheduled
}

TEST_F(RecorderTest, BucketsByMinuteWriteEveryFiveSecondsAndRetainWhileUnavailable) {
    databaseReady = false;
    recorder->start();
    queue->runAll();
    advance(1.3);  // first tick at 101.5
    traffic(1, kDomain, 10);
    advance(1.0);  // 102.5
    auto pending = recorder->pendingBuckets();
    // The tick at 102.5 files its bytes under the start of their minute, and second 102 belongs to
    // the minute starting at 60.
    EXPECT_EQ(pending.at(TrafficMinuteKey{kDomain, 60}).bytesOut, 10u);
    EXPECT_EQ(pending.size(), 3u);  // destination, app, total
    advance(5.0);  // a write is due but the database is unavailable
    EXPECT_EQ(recorder->pendingBuckets().size(), 3u);
    databaseReady = true;
    advance(5.0);
    EXPECT_TRUE(recorder->pendingBuckets().empty());
    // Each bucket is stored as four rows, so the three buckets kept through the failed write give
    // 12.
    EXPECT_EQ(samples(), 12);
}

TEST_F(RecorderTest, StopFoldsTheLastCountersInAndWritesAtOnce) {
    recorder->start();
    queue->runAll();
    advance(1.3);
    traffic(1, kDomain, 42);
    // The 42 bytes are still in the meter, since the tick at 101.5 ran before them. Stopping has
    // to drain and write them without waiting for another tick, and it posts no live update.
    recorder->stop();
    EXPECT_TRUE(posts.empty());
    EXPECT_EQ(samples(), 12);
    EXPECT_EQ(queue->pendingCount(), 0u);
}

TEST_F(RecorderTest, TooManyUnsavedBucketsAreDroppedWithALogLine) {
    platform::ScopedLogCapture capture;
    databaseReady = false;
    recorder->start();
    queue->runAll();
    for (std::uint32_t i = 0; i < 16667; ++i) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &i, sizeof i);
        TrafficFlowID id(bytes);
        // Each flow gets a process key of its own, so it adds two buckets, one for the destination
        // and one for the app.
        meter.registerFlow(id, {Kind::ip, "k" + std::to_string(i), "d"}, 100);
        meter.ingest(id, 0, 1, false, 100, {});
    }
    advance(1.3);  // 16667 destinations + 16667 apps + total = 33335 buckets
    EXPECT_EQ(recorder->pendingBuckets().size(), 33335u);
    for (std::uint32_t i = 0; i < 8333; ++i) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &i, sizeof i);
        // The index starts at 0 again, so this byte keeps the new IDs apart from the first group.
        // Without it the meter would see known flows whose total is still 1 and count no new
        // bytes.
        bytes[14] = 2;
        TrafficFlowID id(bytes);
        meter.registerFlow(id, {Kind::ip, "m" + std::to_string(i), "d"}, 101);
        meter.ingest(id, 0, 1, false, 101, {});
    }
    advance(1.0);  // + 16666 + 1 total for the new minute? same minute: 33335 + 16666 = 50001
    EXPECT_TRUE(capture.contains("❌ [Traffic] Dropping 50001 unsaved traffic buckets because the database is unavailable"));
    EXPECT_TRUE(recorder->pendingBuckets().empty());
}

TEST_F(RecorderTest, DeletingHistoryDropsMatchingCountersAndBuckets) {
    databaseReady = false;
    recorder->start();
    queue->runAll();
    TrafficSubject other{Kind::domain, "com.b", "b.com"};
    traffic(1, kDomain, 5);
    traffic(2, other, 7);
    advance(1.3);
    traffic(1, kDomain, 9);  // pending in the meter
    // The argument is a function that returns the predicate, not the predicate itself. The match
    // has to reach both places where unsaved bytes sit: the buckets from the tick at 101.5 and the
    // 4 bytes still in the meter.
    recorder->deleteHistory([] { return [](const TrafficSubject& s) { return s.processKey == "com.a"; }; });
    for (const auto& [key, counter] : recorder->pendingBuckets()) EXPECT_NE(key.subject.processKey, "com.a");
    EXPECT_FALSE(meter.drain(200).contains(kDomain));

    // When producing the predicate fails, the exception reaches the caller and the unsaved buckets
    // stay.
    EXPECT_THROW(recorder->deleteHistory([]() -> TrafficSubjectPredicate { throw std::runtime_error("db"); }),
                 std::runtime_error);
    EXPECT_FALSE(recorder->pendingBuckets().empty());
}

TEST_F(RecorderTest, HookDeletesRowsAndHistoryInOneTransaction) {
    pool->write([&](DatabaseConnection& db) {
        // The bundleID equals the process key of the history below, which is how deleting process
        // 1 finds that history. Two buckets at four rows each make the 8 rows expected after the
        // rollback.
        db.execute("INSERT INTO process (id, name, bundleID, executablePath, uid, bytesSent, bytesReceived, createdAt) VALUES (1, 'a', 'com.a', '/a', 0, 0, 0, 0)");
        TrafficHistoryStore::persist({{{kDomain, 60}, {1, 0}}, {{TrafficSubject::app("com.a"), 60}, {1, 0}}},
                                     Calendar("UTC", "en_US"), db);
    });
    EXPECT_THROW(recorder->deleteProcessesAndFlows(*pool, {1}, {},
                                                   [](DatabaseConnection&) { throw std::runtime_error("fail"); }),
                 std::runtime_error);
    EXPECT_EQ(samples(), 8);  // rolled back together
    recorder->deleteProcessesAndFlows(*pool, {1}, {}, [](DatabaseConnection& db) { db.execute("DELETE FROM process WHERE id = 1"); });
    EXPECT_EQ(samples(), 0);
}
