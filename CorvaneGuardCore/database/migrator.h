#pragma once
// Ordered, named migrations. Each one runs once per file, in registration order, in its own
// transaction with foreign keys checked once at its end; applied names are recorded in the
// file. A failing migration rolls back alone and stops the run.

#include <functional>
#include <string>
#include <vector>

#include "database/database_pool.h"

namespace cg {

class DatabaseMigrator {
public:
    using Migration = std::function<void(DatabaseConnection&)>;

    // The table in which applied migration names are kept.
    static constexpr const char* bookkeepingTable = "schema_migrations";

    void registerMigration(std::string name, Migration migration);
    // Applies every registered migration not yet recorded in the file; throws SQLite::Exception,
    // with SQLITE_NOTADB when a migration conflicts with tables it did not make.
    void migrate(DatabasePool& pool) const;
    // Compares the file's tables with those the migrations make in an empty database: a table or
    // a column missing (migrations recorded in a file whose tables were changed since) throws
    // SQLite::Exception with SQLITE_NOTADB, as a foreign schema does. Extra ones are left alone.
    void checkTables(DatabasePool& pool) const;

    const std::vector<std::string>& migrationNames() const { return names_; }
    // Names recorded in the file, in the order they were applied.
    static std::vector<std::string> appliedMigrations(DatabaseConnection& connection);

private:
    std::vector<std::string> names_;
    std::vector<Migration> migrations_;
};

}  // namespace cg
