/*
 * Defines the activity database's tables as versioned migrations and opens pools on it. The steps
 * are registered oldest first, and later ones alter tables that earlier ones create. openReadWrite
 * applies them and checks the tables before handing out the pool; openReadonly just opens, so it
 * depends on a read-write open having prepared the file.
 */
#include "database/activity_schema.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

namespace cg::activity_schema {

DatabaseMigrator makeMigrator() {
    DatabaseMigrator migrator;
    migrator.registerMigration("v1.0.0", [](DatabaseConnection& db) {
        db.execute(
            "CREATE TABLE process ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "name TEXT NOT NULL, "
            "bundleID TEXT, "
            "executablePath TEXT NOT NULL, "
            "uid INTEGER NOT NULL, "
            "bytesSent DOUBLE NOT NULL DEFAULT 0.0, "
            "bytesReceived DOUBLE NOT NULL DEFAULT 0.0, "
            "createdAt REAL NOT NULL)");
        // AUTOINCREMENT never hands out the id of a deleted flow again, so reading ids above the
        // last one seen finds new rows even after a clean-up. Deleting a process removes its flows
        // through the cascade, which works only where foreign key enforcement is on.
        db.execute(
            "CREATE TABLE flow ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "hostname TEXT, "
            "ip TEXT NOT NULL, "
            "socketProtocol TEXT NOT NULL, "
            "direction INTEGER NOT NULL, "
            "bytesSent DOUBLE NOT NULL DEFAULT 0.0, "
            "bytesReceived DOUBLE NOT NULL DEFAULT 0.0, "
            "createdAt REAL NOT NULL, "
            "parentProcessID INTEGER NOT NULL REFERENCES process(id) ON DELETE CASCADE)");
        db.execute("CREATE INDEX index_flow_on_parentProcessID ON flow(parentProcessID)");
        db.execute(
            "CREATE TABLE dns_entries ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "hostname TEXT NOT NULL UNIQUE, "
            "createdAt REAL NOT NULL)");
        db.execute(
            "CREATE TABLE ip_addresses ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "ip_address TEXT NOT NULL, "
            "createdAt REAL NOT NULL, "
            "dns_entry_id INTEGER NOT NULL REFERENCES dns_entries(id) ON DELETE CASCADE)");
        db.execute("CREATE INDEX index_ip_addresses_on_dns_entry_id ON ip_addresses(dns_entry_id)");
    });
    migrator.registerMigration("v1.1.0", [](DatabaseConnection& db) {
        // Upgrading from v1.0.0 discards the stored flows; processes and DNS entries stay. The new
        // column is nullable.
        db.execute("DELETE FROM flow;");
        db.execute("ALTER TABLE flow ADD COLUMN regionCode TEXT;");
    });
    migrator.registerMigration("v1.2.0", [](DatabaseConnection& db) {
        // Added columns read as NULL in rows stored before this step.
        db.execute("ALTER TABLE ip_addresses ADD COLUMN expiresAt REAL;");
        db.execute("ALTER TABLE flow ADD COLUMN hostnameSource TEXT;");
        // Serves lookups of one address within an entry; it is not unique, so repeats are
        // possible.
        db.execute("CREATE INDEX ip_addresses_dns_entry_ip ON ip_addresses(dns_entry_id, ip_address)");
        db.execute("CREATE INDEX ip_addresses_expiry ON ip_addresses(expiresAt)");
    });
    migrator.registerMigration("v1.3.0", [](DatabaseConnection& db) {
        // A subject is unique per processKey and destination, and a sample per subject, resolution
        // and bucket. Without a rowid the samples are stored in that key order, so one subject's
        // buckets at one resolution lie side by side.
        db.execute(
            "CREATE TABLE traffic_subject ("
            "id INTEGER PRIMARY KEY, "
            "kind INTEGER NOT NULL, "
            "processKey TEXT NOT NULL, "
            "destination TEXT NOT NULL, "
            "UNIQUE (processKey, destination));\n"
            "CREATE TABLE traffic_sample ("
            "subjectID INTEGER NOT NULL REFERENCES traffic_subject(id) ON DELETE CASCADE, "
            "resolution INTEGER NOT NULL, "
            "bucket INTEGER NOT NULL, "
            "bytesOut INTEGER NOT NULL DEFAULT 0, "
            "bytesIn INTEGER NOT NULL DEFAULT 0, "
            "PRIMARY KEY (subjectID, resolution, bucket)) WITHOUT ROWID;");
    });
    // The app follows new and refreshed connections by their time, and the clean-up deletes by
    // it: without this index each of those reads the whole table.
    migrator.registerMigration("v1.4.0", [](DatabaseConnection& db) {
        db.execute("CREATE INDEX index_flow_on_createdAt ON flow(createdAt)");
    });
    return migrator;
}

void persistWriteAheadLog(DatabaseConnection& connection) {
    // SQLite normally deletes the write-ahead log when the last connection closes; with 1 it
    // stays, as a read-only connection may be unable to create it.
    int persist = 1;
    int rc = sqlite3_file_control(connection.database().getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (rc != SQLITE_OK) throw SQLite::Exception("could not keep the write-ahead log on disk", rc);
}

std::shared_ptr<DatabasePool> openReadWrite(const std::filesystem::path& path) {
    DatabasePoolConfiguration configuration;
    configuration.readonly = false;
    configuration.maximumReaderCount = maximumReaderCount;
    configuration.prepareWriter = persistWriteAheadLog;
    auto pool = DatabasePool::open(path, std::move(configuration));
    const auto migrator = makeMigrator();
    migrator.migrate(*pool);
    // Checked after migrating, since a new file has no tables before that.
    migrator.checkTables(*pool);
    return pool;
}

std::shared_ptr<DatabasePool> openReadonly(const std::filesystem::path& path) {
    DatabasePoolConfiguration configuration;
    configuration.readonly = true;
    configuration.maximumReaderCount = maximumReaderCount;
    return DatabasePool::open(path, std::move(configuration));
}

}  // namespace cg::activity_schema
