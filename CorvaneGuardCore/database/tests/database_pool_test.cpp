/*
 * Checks how the connection pool behaves under failure and concurrency: a write is one transaction
 * that rolls back on a throw, a read keeps one snapshot, reads run in parallel up to a limit, and
 * a closed pool throws. Each test starts with a new file holding a table t with a unique key k.
 * The work is passed as lambdas to read and write, which supply the connection it must use.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "database/database_pool.h"
#include "temp_dir.h"

namespace cg {
namespace {

// Returns the first column of the first result row. The step has to come before getColumn, since a
// prepared statement has no current row until it is executed.
std::int64_t count(DatabaseConnection& db, const std::string& sql) {
    auto& query = db.statement(sql);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

class DatabasePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = DatabasePool::open(dir / "pool.sqlite", {});
        pool->write([](DatabaseConnection& db) { db.execute("CREATE TABLE t (k TEXT UNIQUE, n INTEGER)"); });
    }
    // Declared before the pool because members are destroyed in reverse order: the fixture lets go
    // of the pool before the directory that holds its file is removed.
    testing::TempDir dir;
    std::shared_ptr<DatabasePool> pool;
};

TEST_F(DatabasePoolTest, WriteRollsBackWhenTheWorkThrows) {
    EXPECT_THROW(pool->write([](DatabaseConnection& db) {
        db.execute("INSERT INTO t VALUES ('a', 1)");
        throw std::runtime_error("later step failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(pool->read([](DatabaseConnection& db) { return count(db, "SELECT COUNT(*) FROM t"); }), 0);
    // The writer is usable again after the rollback.
    pool->write([](DatabaseConnection& db) { db.execute("INSERT INTO t VALUES ('a', 1)"); });
    EXPECT_EQ(pool->read([](DatabaseConnection& db) { return count(db, "SELECT COUNT(*) FROM t"); }), 1);
}

TEST_F(DatabasePoolTest, AStatementThatFailedIsReusedCleanly) {
    auto insert = [&](const char* key) {
        pool->write([&](DatabaseConnection& db) {
            // Every call asks for the same SQL text, so the insert of "b" may get the statement
            // that has just failed on the duplicate "a". It must come back reset and ready for a
            // new binding.
            auto& statement = db.statement("INSERT INTO t VALUES (?, 1)");
            statement.bind(1, std::string(key));
            statement.exec();
        });
    };
    insert("a");
    EXPECT_THROW(insert("a"), SQLite::Exception);
    EXPECT_NO_THROW(insert("b"));
    EXPECT_EQ(pool->read([](DatabaseConnection& db) { return count(db, "SELECT COUNT(*) FROM t"); }), 2);
}

TEST_F(DatabasePoolTest, ConcurrentCheckThenInsertWritesNeverDuplicate) {
    // Eight threads run "look up, insert when missing" for the same keys: the writer's
    // transaction makes each check and insert one step.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Each thread touches the ten keys five times, so 8 threads make 400 writes and 40 per
            // key. The first write of a key inserts n = 1 and the other 39 add one each, which
            // gives 10 rows and a sum of 400.
            for (int i = 0; i < 50; ++i) {
                try {
                    pool->write([&](DatabaseConnection& db) {
                        auto& find = db.statement("SELECT n FROM t WHERE k = ?");
                        find.bind(1, std::to_string(i % 10));
                        if (find.executeStep()) {
                            auto& bump = db.statement("UPDATE t SET n = n + 1 WHERE k = ?");
                            bump.bind(1, std::to_string(i % 10));
                            bump.exec();
                        } else {
                            auto& insert = db.statement("INSERT INTO t VALUES (?, 1)");
                            insert.bind(1, std::to_string(i % 10));
                            insert.exec();
                        }
                    });
                } catch (const std::exception&) {
                    // An exception that left the thread function would end the whole process
                    // through std::terminate, so failures are counted here and checked after the
                    // join.
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    pool->read([](DatabaseConnection& db) {
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 10);
        EXPECT_EQ(count(db, "SELECT SUM(n) FROM t"), 400);
    });
}

TEST_F(DatabasePoolTest, ReadSeesOneSnapshotWhileTheWriterCommits) {
    pool->write([](DatabaseConnection& db) { db.execute("INSERT INTO t VALUES ('a', 1)"); });
    pool->read([&](DatabaseConnection& db) {
        // This query makes sure the snapshot is fixed before the commit below. The write is nested
        // in the read, so it must get a connection of its own; its row "b" shows up only in the
        // next read.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 1);
        pool->write([](DatabaseConnection& w) { w.execute("INSERT INTO t VALUES ('b', 1)"); });
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 1);
    });
    EXPECT_EQ(pool->read([](DatabaseConnection& db) { return count(db, "SELECT COUNT(*) FROM t"); }), 2);
}

TEST_F(DatabasePoolTest, ReadersRunSideBySideUpToTheLimit) {
    // Five reads hold their connections at once; each needs its own reader.
    std::latch allInside(5);
    // Holds the five readers inside their lambdas until all have arrived. With a limit below five,
    // allInside would never reach zero and the test would hang instead of failing an expectation.
    std::latch release(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&] {
            pool->read([&](DatabaseConnection& db) {
                count(db, "SELECT COUNT(*) FROM t");
                allInside.count_down();
                release.wait();
            });
        });
    }
    allInside.wait();
    // A sixth read waits for a free reader and then runs.
    std::atomic<bool> sixthDone{false};
    std::thread sixth([&] {
        pool->read([](DatabaseConnection& db) { count(db, "SELECT COUNT(*) FROM t"); });
        sixthDone = true;
    });
    // Must come before the joins: the five readers block on this latch, and the sixth needs one of
    // them to give its connection back.
    release.count_down();
    for (auto& t : threads) t.join();
    sixth.join();
    EXPECT_TRUE(sixthDone);
}

TEST_F(DatabasePoolTest, ClosedPoolRefusesWork) {
    pool->close();
    // The lambdas are empty, so the exception can only come from the pool itself.
    EXPECT_THROW(pool->write([](DatabaseConnection&) {}), SQLite::Exception);
    EXPECT_THROW(pool->read([](DatabaseConnection&) {}), SQLite::Exception);
}

}  // namespace
}  // namespace cg
