/*
 * Brings a database file up to the registered schema and checks that its tables fit it. Migrations
 * are kept as two parallel lists, names and functions, and matched by name against the names
 * recorded in the file. migrate() gives each unrecorded one its own transaction, which also holds
 * its bookkeeping row. checkTables() instead replays the whole list in an in-memory database and
 * compares table and column names, so a migration must be able to run on a bare connection with no
 * bookkeeping table.
 */
#include "database/migrator.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace cg {

namespace {

bool hasBookkeepingTable(DatabaseConnection& connection) {
    // The statement belongs to the connection and is only borrowed here, so it is reset before
    // returning and does not stay active with a row pending.
    auto& query = connection.statement("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.bind(1, std::string(DatabaseMigrator::bookkeepingTable));
    bool found = query.executeStep();
    query.reset();
    return found;
}

void checkForeignKeys(DatabaseConnection& connection) {
    SQLite::Statement check(connection.database(), "PRAGMA foreign_key_check");
    if (check.executeStep()) {
        throw SQLite::Exception("FOREIGN KEY constraint failed in migration", SQLITE_CONSTRAINT_FOREIGNKEY);
    }
}

// Every table of the connection's main schema with the names of its columns.
std::map<std::string, std::set<std::string>> tableColumns(DatabaseConnection& connection) {
    std::map<std::string, std::set<std::string>> tables;
    {
        SQLite::Statement names(connection.database(),
                                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (names.executeStep()) tables[names.getColumn(0).getString()];
    }
    for (auto& [table, columns] : tables) {
        SQLite::Statement info(connection.database(), "SELECT name FROM pragma_table_info(?)");
        info.bind(1, table);
        while (info.executeStep()) columns.insert(info.getColumn(0).getString());
    }
    return tables;
}

}  // namespace

void DatabaseMigrator::checkTables(DatabasePool& pool) const {
    DatabaseConnection empty(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    for (const auto& migration : migrations_) migration(empty);
    // Only names are compared: column types, constraints and indexes that differ go unnoticed.
    const auto expected = tableColumns(empty);
    pool.writeWithoutTransaction([&](DatabaseConnection& connection) {
        const auto found = tableColumns(connection);
        for (const auto& [table, columns] : expected) {
            const auto there = found.find(table);
            if (there == found.end()) {
                throw SQLite::Exception("the file's tables are not this schema's (no table " + table + ")", SQLITE_NOTADB);
            }
            for (const auto& column : columns) {
                if (!there->second.contains(column)) {
                    throw SQLite::Exception(
                        "the file's tables are not this schema's (table " + table + " has no column " + column + ")", SQLITE_NOTADB);
                }
            }
        }
    });
}

void DatabaseMigrator::registerMigration(std::string name, Migration migration) {
    // Checked before either list grows, because names_[i] and migrations_[i] must describe the
    // same migration and the name is its only identity in the file.
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
        throw std::logic_error("migration registered twice: " + name);
    }
    names_.push_back(std::move(name));
    migrations_.push_back(std::move(migration));
}

std::vector<std::string> DatabaseMigrator::appliedMigrations(DatabaseConnection& connection) {
    std::vector<std::string> applied;
    // A file that was never migrated has no such table; that means nothing applied, not an error.
    if (!hasBookkeepingTable(connection)) return applied;
    auto& query = connection.statement(std::string("SELECT identifier FROM ") + bookkeepingTable + " ORDER BY rowid");
    while (query.executeStep()) applied.push_back(query.getColumn(0).getString());
    query.reset();
    return applied;
}

void DatabaseMigrator::migrate(DatabasePool& pool) const {
    pool.writeWithoutTransaction([&](DatabaseConnection& connection) {
        const std::vector<std::string> applied = appliedMigrations(connection);
        for (std::size_t index = 0; index < names_.size(); ++index) {
            // Skipping goes by name, not position: with A and C recorded, a B registered between
            // them still runs, after C.
            if (std::find(applied.begin(), applied.end(), names_[index]) != applied.end()) continue;
            // Foreign keys cannot be switched inside a transaction, so the check is deferred by
            // turning enforcement off around it and looking for violations once at the end.
            connection.execute("PRAGMA foreign_keys = OFF");
            try {
                // Outside the inner try, since a failed BEGIN leaves nothing to roll back.
                // IMMEDIATE takes the write lock at once instead of at the first write.
                connection.execute("BEGIN IMMEDIATE");
                try {
                    connection.execute(std::string("CREATE TABLE IF NOT EXISTS ") + bookkeepingTable +
                                       " (identifier TEXT NOT NULL PRIMARY KEY)");
                    migrations_[index](connection);
                    checkForeignKeys(connection);
                    // Recorded in the same transaction as the migration's own changes, so a file
                    // never holds one without the other.
                    auto& record = connection.statement(std::string("INSERT INTO ") + bookkeepingTable + " (identifier) VALUES (?)");
                    record.bind(1, names_[index]);
                    record.exec();
                    // Must precede COMMIT, which SQLite refuses while a write statement is still
                    // pending.
                    connection.resetActiveStatements();
                    connection.execute("COMMIT");
                } catch (...) {
                    // SQLite rolls back by itself on some errors, such as a full disk; autocommit
                    // is then on again and a ROLLBACK would fail. A failure of the ROLLBACK is
                    // swallowed so that the first error is the one rethrown.
                    if (sqlite3_get_autocommit(connection.database().getHandle()) == 0) {
                        try {
                            connection.execute("ROLLBACK");
                        } catch (...) {
                        }
                    }
                    throw;
                }
            } catch (const SQLite::Exception& e) {
                connection.execute("PRAGMA foreign_keys = ON");
                // A table already there, a column missing, rows that break a new rule: the file
                // holds tables these migrations did not make, so it is not a database of ours.
                const int code = e.getErrorCode() & 0xff;
                // The mask reduces extended codes to primary ones: SQLITE_CONSTRAINT_FOREIGNKEY
                // from checkForeignKeys() is 787, and 787 & 0xff is 19, SQLITE_CONSTRAINT. Other
                // codes, such as a busy or full database, pass on unchanged.
                if (code == SQLITE_ERROR || code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH) {
                    throw SQLite::Exception("the file's tables are not this schema's (migration " + names_[index] + ": " + e.what() +
                                                ")",
                                            SQLITE_NOTADB);
                }
                throw;
            } catch (...) {
                connection.execute("PRAGMA foreign_keys = ON");
                throw;
            }
            connection.execute("PRAGMA foreign_keys = ON");
        }
    });
}

}  // namespace cg
