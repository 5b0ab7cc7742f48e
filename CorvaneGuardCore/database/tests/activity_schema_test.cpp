/*
 * Checks the schema that opening the activity database creates or upgrades, and the migrator
 * beneath it. Most tests open a file in a fresh temporary folder through activity_schema, change
 * it with SQL and read SQLite's own catalogue or row counts back; the last two drive
 * DatabaseMigrator directly with small migrations. Where a test is about reopening, the pool or
 * connection has to be gone before the file is opened again, which the inner blocks see to.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/activity_schema.h"
#include "temp_dir.h"

namespace cg {
namespace {

namespace fs = std::filesystem;

// Returns the first column of each row as text, so a query that needs several columns joins them
// in SQL.
std::vector<std::string> strings(DatabaseConnection& db, const std::string& sql) {
    std::vector<std::string> out;
    auto query = db.uncached(sql);
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
}

std::int64_t count(DatabaseConnection& db, const std::string& sql) {
    auto query = db.uncached(sql);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

// Everything that describes the file: its schema text, applied migrations and row counts.
std::vector<std::string> fingerprint(DatabasePool& pool) {
    return pool.read([](DatabaseConnection& db) {
        // The indexes SQLite makes for itself have a NULL sql, and joining NULL would turn the
        // whole line into NULL; IFNULL keeps their type and name.
        auto out = strings(db, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name");
        for (auto& name : DatabaseMigrator::appliedMigrations(db)) out.push_back("migration " + name);
        for (const char* table : {"process", "flow", "dns_entries", "ip_addresses", "traffic_subject", "traffic_sample"}) {
            out.push_back(std::string(table) + " " + std::to_string(count(db, std::string("SELECT COUNT(*) FROM ") + table)));
        }
        return out;
    });
}

class ActivitySchemaTest : public ::testing::Test {
protected:
    // dir must be declared before path: members are initialised in order of declaration, and path
    // is built from dir.
    testing::TempDir dir;
    fs::path path = dir / "flow.sqlite";
};

TEST_F(ActivitySchemaTest, NewFileHasEveryTableIndexAndMigrationInOrder) {
    auto pool = activity_schema::openReadWrite(path);
    pool->read([](DatabaseConnection& db) {
        // Ordering by rowid gives the order of creation. The sqlite_ filter leaves out internal
        // tables such as sqlite_sequence, which AUTOINCREMENT brings along.
        EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name != 'schema_migrations' ORDER BY rowid"),
                  (std::vector<std::string>{"process", "flow", "dns_entries", "ip_addresses", "traffic_subject", "traffic_sample"}));
        // Leaves out the automatic indexes behind UNIQUE and PRIMARY KEY, so only those created by
        // name are listed.
        EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"),
                  (std::vector<std::string>{"index_flow_on_createdAt", "index_flow_on_parentProcessID", "index_ip_addresses_on_dns_entry_id",
                                            "ip_addresses_dns_entry_ip", "ip_addresses_expiry"}));
        EXPECT_EQ(DatabaseMigrator::appliedMigrations(db), (std::vector<std::string>{"v1.0.0", "v1.1.0", "v1.2.0", "v1.3.0", "v1.4.0"}));

        struct Table {
            const char* name;
            // Each text is name, type, not-null flag and place in the primary key. "bucket INTEGER
            // 1 3" is a required column that comes third in the key; 0 means not part of it.
            std::vector<std::string> columns;
        };
        const std::vector<Table> tables = {
            {"process", {"id INTEGER 0 1", "name TEXT 1 0", "bundleID TEXT 0 0", "executablePath TEXT 1 0", "uid INTEGER 1 0",
                         "bytesSent DOUBLE 1 0", "bytesReceived DOUBLE 1 0", "createdAt REAL 1 0"}},
            {"flow", {"id INTEGER 0 1", "hostname TEXT 0 0", "ip TEXT 1 0", "socketProtocol TEXT 1 0", "direction INTEGER 1 0",
                      "bytesSent DOUBLE 1 0", "bytesReceived DOUBLE 1 0", "createdAt REAL 1 0", "parentProcessID INTEGER 1 0",
                      "regionCode TEXT 0 0", "hostnameSource TEXT 0 0"}},
            {"dns_entries", {"id INTEGER 0 1", "hostname TEXT 1 0", "createdAt REAL 1 0"}},
            {"ip_addresses", {"id INTEGER 0 1", "ip_address TEXT 1 0", "createdAt REAL 1 0", "dns_entry_id INTEGER 1 0", "expiresAt REAL 0 0"}},
            {"traffic_subject", {"id INTEGER 0 1", "kind INTEGER 1 0", "processKey TEXT 1 0", "destination TEXT 1 0"}},
            {"traffic_sample", {"subjectID INTEGER 1 1", "resolution INTEGER 1 2", "bucket INTEGER 1 3", "bytesOut INTEGER 1 0", "bytesIn INTEGER 1 0"}},
        };
        for (const auto& table : tables) {
            // notnull is also an SQL keyword, so the column name needs its quotes.
            EXPECT_EQ(strings(db, std::string("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('") + table.name + "')"),
                      table.columns)
                << table.name;
        }
        // AUTOINCREMENT keeps ids of deleted rows from being given out again. Processes have it;
        // traffic subjects do not, so their ids can come back.
        EXPECT_EQ(strings(db, "SELECT sql FROM sqlite_master WHERE name = 'process'").at(0).find("AUTOINCREMENT") != std::string::npos, true);
        EXPECT_EQ(strings(db, "SELECT sql FROM sqlite_master WHERE name = 'traffic_subject'").at(0).find("AUTOINCREMENT"), std::string::npos);
        EXPECT_NE(strings(db, "SELECT sql FROM sqlite_master WHERE name = 'traffic_sample'").at(0).find("WITHOUT ROWID"), std::string::npos);
        // The list includes automatic indexes, so an empty result means that nothing stops the
        // same address from being stored twice.
        EXPECT_EQ(strings(db, "SELECT name FROM pragma_index_list('ip_addresses') WHERE \"unique\" = 1"), std::vector<std::string>{});
    });
}

TEST_F(ActivitySchemaTest, FileAtFirstMigrationKeepsProcessesAndLosesFlows) {
    {
        // A file as the first release wrote it, with rows in every table.
        SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Only v1.0.0 is recorded as applied, so opening the file runs the four later migrations
        // over real rows. The enclosing block closes this connection first.
        db.exec(R"(
            PRAGMA journal_mode = WAL;
            CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY);
            INSERT INTO schema_migrations VALUES ('v1.0.0');
            CREATE TABLE "process" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "name" TEXT NOT NULL, "bundleID" TEXT,
                "executablePath" TEXT NOT NULL, "uid" INTEGER NOT NULL, "bytesSent" DOUBLE NOT NULL DEFAULT 0.0,
                "bytesReceived" DOUBLE NOT NULL DEFAULT 0.0, "createdAt" REAL NOT NULL);
            CREATE TABLE "flow" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "hostname" TEXT, "ip" TEXT NOT NULL,
                "socketProtocol" TEXT NOT NULL, "direction" INTEGER NOT NULL, "bytesSent" DOUBLE NOT NULL DEFAULT 0.0,
                "bytesReceived" DOUBLE NOT NULL DEFAULT 0.0, "createdAt" REAL NOT NULL,
                "parentProcessID" INTEGER NOT NULL REFERENCES "process"("id") ON DELETE CASCADE);
            CREATE INDEX "index_flow_on_parentProcessID" ON "flow"("parentProcessID");
            CREATE TABLE "dns_entries" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "hostname" TEXT NOT NULL UNIQUE, "createdAt" REAL NOT NULL);
            CREATE TABLE "ip_addresses" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "ip_address" TEXT NOT NULL, "createdAt" REAL NOT NULL,
                "dns_entry_id" INTEGER NOT NULL REFERENCES "dns_entries"("id") ON DELETE CASCADE);
            CREATE INDEX "index_ip_addresses_on_dns_entry_id" ON "ip_addresses"("dns_entry_id");
            INSERT INTO process (name, bundleID, executablePath, uid, createdAt) VALUES ('curl', NULL, '/usr/bin/curl', 1000, 10);
            INSERT INTO process (name, bundleID, executablePath, uid, createdAt) VALUES ('Web', 'org.web', '/opt/web/web', 1000, 11);
            INSERT INTO flow (hostname, ip, socketProtocol, direction, createdAt, parentProcessID) VALUES ('a.example', '1.2.3.4', 'tcp', 1, 10, 1);
            INSERT INTO flow (hostname, ip, socketProtocol, direction, createdAt, parentProcessID) VALUES (NULL, '5.6.7.8', 'udp', 1, 11, 2);
            INSERT INTO dns_entries (hostname, createdAt) VALUES ('a.example', 9);
            INSERT INTO ip_addresses (ip_address, createdAt, dns_entry_id) VALUES ('1.2.3.4', 9, 1);
        )");
    }
    auto pool = activity_schema::openReadWrite(path);
    pool->read([](DatabaseConnection& db) {
        EXPECT_EQ(DatabaseMigrator::appliedMigrations(db), (std::vector<std::string>{"v1.0.0", "v1.1.0", "v1.2.0", "v1.3.0", "v1.4.0"}));
        // The upgrade empties the flow table but keeps the processes and the stored addresses.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM flow"), 0);
        EXPECT_EQ(strings(db, "SELECT name FROM process ORDER BY id"), (std::vector<std::string>{"curl", "Web"}));
        // The expiry column came after this row was written, so the old address has NULL there.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM ip_addresses WHERE expiresAt IS NULL"), 1);
        auto columns = strings(db, "SELECT name FROM pragma_table_info('flow')");
        // Guards the size() - 2 below, which would wrap around on a shorter list. A failed ASSERT
        // leaves only this lambda, and it compiles here because the lambda returns void.
        ASSERT_GE(columns.size(), 2u);
        EXPECT_EQ(columns[columns.size() - 2], "regionCode");
        EXPECT_EQ(columns.back(), "hostnameSource");
    });
    // The earlier flows' ids are not reused.
    pool->write([](DatabaseConnection& db) {
        db.execute("INSERT INTO flow (hostname, ip, socketProtocol, direction, createdAt, parentProcessID) VALUES ('b', '1', 'tcp', 1, 1, 1)");
        // The table is empty, but ids 1 and 2 were used before the upgrade, so the next one is 3.
        EXPECT_EQ(db.lastInsertRowID(), 3);
    });
}

TEST_F(ActivitySchemaTest, ReopeningAMigratedFileChangesNothing) {
    {
        auto pool = activity_schema::openReadWrite(path);
        pool->write([](DatabaseConnection& db) {
            db.execute("INSERT INTO process (name, executablePath, uid, createdAt) VALUES ('p', '/bin/p', 0, 1)");
            db.execute("INSERT INTO flow (hostname, ip, socketProtocol, direction, createdAt, parentProcessID) VALUES ('h', '1', 'tcp', 1, 1, 1)");
        });
    }
    // Each pool is a temporary that ends with its statement, so the two fingerprints come from two
    // separate openings of the file.
    auto before = fingerprint(*activity_schema::openReadWrite(path));
    auto after = fingerprint(*activity_schema::openReadWrite(path));
    EXPECT_EQ(before, after);
    // Two equal fingerprints could also mean that both openings lost the row; "flow 1", one row in
    // flow, rules that out.
    EXPECT_NE(std::find(after.begin(), after.end(), "flow 1"), after.end());
}

TEST_F(ActivitySchemaTest, ForeignKeysCascadeAndUniqueConstraintsHold) {
    auto pool = activity_schema::openReadWrite(path);
    // Parents are inserted before their children because foreign keys are enforced on each
    // statement.
    pool->write([](DatabaseConnection& db) {
        db.execute(R"(
            INSERT INTO process (id, name, executablePath, uid, createdAt) VALUES (1, 'p', '/bin/p', 0, 1);
            INSERT INTO flow (ip, socketProtocol, direction, createdAt, parentProcessID) VALUES ('1', 'tcp', 1, 1, 1);
            INSERT INTO dns_entries (id, hostname, createdAt) VALUES (1, 'h', 1);
            INSERT INTO ip_addresses (ip_address, createdAt, dns_entry_id) VALUES ('1', 1, 1);
            INSERT INTO traffic_subject (id, kind, processKey, destination) VALUES (1, 0, 'k', 'd');
            INSERT INTO traffic_sample (subjectID, resolution, bucket) VALUES (1, 60, 1);
        )");
    });
    struct Cascade {
        const char* deleteParent;
        const char* childCount;
    };
    // Each pair deletes the parents only and then counts the children, which must be gone within
    // the same transaction.
    for (const Cascade& c : {Cascade{"DELETE FROM process", "SELECT COUNT(*) FROM flow"},
                             Cascade{"DELETE FROM dns_entries", "SELECT COUNT(*) FROM ip_addresses"},
                             Cascade{"DELETE FROM traffic_subject", "SELECT COUNT(*) FROM traffic_sample"}}) {
        pool->write([&](DatabaseConnection& db) {
            db.execute(c.deleteParent);
            EXPECT_EQ(count(db, c.childCount), 0) << c.deleteParent;
        });
    }
    // The loop above has emptied both tables, so these inserts succeed and give the duplicates
    // below something to collide with.
    pool->write([](DatabaseConnection& db) {
        db.execute("INSERT INTO dns_entries (hostname, createdAt) VALUES ('dup', 1)");
        db.execute("INSERT INTO traffic_subject (kind, processKey, destination) VALUES (0, 'k', 'd')");
    });
    // The second insert has another kind and is still refused: a subject is unique by process key
    // and destination alone. The third is no duplicate; it fails because process 99 does not
    // exist.
    for (const char* duplicate : {"INSERT INTO dns_entries (hostname, createdAt) VALUES ('dup', 2)",
                                  "INSERT INTO traffic_subject (kind, processKey, destination) VALUES (1, 'k', 'd')",
                                  "INSERT INTO flow (ip, socketProtocol, direction, createdAt, parentProcessID) VALUES ('1', 'tcp', 1, 1, 99)"}) {
        try {
            pool->write([&](DatabaseConnection& db) { db.execute(duplicate); });
            // Reached only when the write did not throw, that is, when the row was accepted.
            ADD_FAILURE() << "accepted: " << duplicate;
        } catch (const SQLite::Exception& e) {
            EXPECT_EQ(e.getErrorCode(), SQLITE_CONSTRAINT) << duplicate;
        }
    }
}

TEST_F(ActivitySchemaTest, DeletedFlowIdIsNeverReused) {
    auto pool = activity_schema::openReadWrite(path);
    pool->write([](DatabaseConnection& db) {
        db.execute("INSERT INTO process (id, name, executablePath, uid, createdAt) VALUES (1, 'p', '/bin/p', 0, 1)");
        db.execute("INSERT INTO flow (id, ip, socketProtocol, direction, createdAt, parentProcessID) VALUES (10, '1', 'tcp', 1, 1, 1)");
        // This leaves the table empty. A plain integer key would start again at 1, while
        // AUTOINCREMENT remembers 10 and gives out 11. Readers that ask for flows above the last
        // id they saw would miss a reused one.
        db.execute("DELETE FROM flow WHERE id = 10");
        db.execute("INSERT INTO flow (ip, socketProtocol, direction, createdAt, parentProcessID) VALUES ('1', 'tcp', 1, 1, 1)");
        EXPECT_GT(db.lastInsertRowID(), 10);
    });
}

TEST_F(ActivitySchemaTest, WriteAheadLogOutlivesTheWriterForReadonlyReaders) {
    {
        auto pool = activity_schema::openReadWrite(path);
        pool->write([](DatabaseConnection& db) {
            db.execute("INSERT INTO process (name, executablePath, uid, createdAt) VALUES ('p', '/bin/p', 0, 1)");
        });
        // SQLite normally removes the -wal and -shm files when the last connection closes. Here
        // they must stay, because a reader without write access may be unable to create them.
        pool->close();
    }
    EXPECT_TRUE(fs::exists(path.string() + "-wal"));
    EXPECT_TRUE(fs::exists(path.string() + "-shm"));
    auto reader = activity_schema::openReadonly(path);
    EXPECT_EQ(reader->read([](DatabaseConnection& db) { return count(db, "SELECT COUNT(*) FROM process"); }), 1);
    // The reader's pool does offer write(), but the statement itself fails.
    EXPECT_THROW(reader->write([](DatabaseConnection& db) { db.execute("DELETE FROM process"); }), SQLite::Exception);
    // The read-only role never creates or migrates a file.
    auto missing = activity_schema::openReadonly(dir / "missing.sqlite");
    // Opening a missing file does not fail yet; the error comes with the first read, and even that
    // must not create the file.
    EXPECT_THROW(missing->read([](DatabaseConnection& db) { count(db, "SELECT 1"); }), SQLite::Exception);
    EXPECT_FALSE(fs::exists(dir / "missing.sqlite"));
}

TEST_F(ActivitySchemaTest, FailingMigrationRollsBackAloneAndIsRetriedOnTheNextOpen) {
    bool failThird = true;
    // Builds a fresh migrator for each run, as a new start would. The third step reads failThird
    // when it runs, through the reference, so clearing the flag later changes what the same step
    // does.
    auto migrator = [&] {
        DatabaseMigrator m;
        m.registerMigration("one", [](DatabaseConnection& db) { db.execute("CREATE TABLE a (x INTEGER)"); });
        m.registerMigration("two", [](DatabaseConnection& db) { db.execute("CREATE TABLE b (x INTEGER)"); });
        m.registerMigration("three", [&](DatabaseConnection& db) {
            // The table is created before the step fails, so its absence afterwards shows that the
            // whole step was rolled back.
            db.execute("CREATE TABLE c (x INTEGER)");
            if (failThird) db.execute("INSERT INTO no_such_table VALUES (1)");
        });
        return m;
    };
    auto pool = DatabasePool::open(path, {});
    EXPECT_THROW(migrator().migrate(*pool), SQLite::Exception);
    pool->read([](DatabaseConnection& db) {
        // Steps one and two stay recorded: each migration commits on its own, so a later failure
        // does not undo them.
        EXPECT_EQ(DatabaseMigrator::appliedMigrations(db), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'c'"), 0);
    });
    failThird = false;
    // Running one or two again would fail, as tables a and b exist, so success shows that the
    // retry starts at three.
    migrator().migrate(*pool);
    pool->read([](DatabaseConnection& db) {
        EXPECT_EQ(DatabaseMigrator::appliedMigrations(db), (std::vector<std::string>{"one", "two", "three"}));
        // Enforcement must read as on again after both a failed and a successful run.
        EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    });
}

TEST_F(ActivitySchemaTest, MigrationForeignKeysAreCheckedOnceAtTheEnd) {
    struct Case {
        const char* script;
        bool succeeds;
    };
    // The first script inserts child 7 before parent 7, which a check on each statement would
    // refuse. The second never adds the parent, so the check at the end has to fail.
    const std::vector<Case> cases = {
        // A child written before its parent is fine when the parent exists at the end.
        {"CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (p INTEGER REFERENCES parent(id));"
         "INSERT INTO child VALUES (7); INSERT INTO parent VALUES (7);",
         true},
        {"CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (p INTEGER REFERENCES parent(id));"
         "INSERT INTO child VALUES (7);",
         false},
    };
    for (const auto& c : cases) {
        // Both scripts create the same tables, so each case needs a file of its own.
        testing::TempDir caseDir;
        auto pool = DatabasePool::open(caseDir / "db.sqlite", {});
        DatabaseMigrator migrator;
        migrator.registerMigration("m", [&](DatabaseConnection& db) { db.execute(c.script); });
        if (c.succeeds) {
            EXPECT_NO_THROW(migrator.migrate(*pool)) << c.script;
        } else {
            EXPECT_THROW(migrator.migrate(*pool), SQLite::Exception) << c.script;
            // The failed migration must not be recorded, otherwise the next open would skip it.
            pool->read([](DatabaseConnection& db) { EXPECT_TRUE(DatabaseMigrator::appliedMigrations(db).empty()); });
        }
    }
}

}  // namespace
}  // namespace cg
