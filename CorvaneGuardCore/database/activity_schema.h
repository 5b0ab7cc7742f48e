#pragma once
// The activity database file: its migrations and the two ways of opening it. The extension
// opens it writing (creating and migrating it); the app opens it read-only and never migrates.

#include <filesystem>
#include <memory>

#include "database/database_pool.h"
#include "database/migrator.h"

namespace cg::activity_schema {

inline constexpr int maximumReaderCount = 5;

// The five migrations "v1.0.0" to "v1.4.0", in order.
DatabaseMigrator makeMigrator();

// Writer settings (persistent WAL), then every migration not yet applied. Throws
// SQLite::Exception; a failing file control fails with its result code.
std::shared_ptr<DatabasePool> openReadWrite(const std::filesystem::path& path);

// Every connection read-only; nothing is opened until the first read.
std::shared_ptr<DatabasePool> openReadonly(const std::filesystem::path& path);

// Keeps the WAL and its shared-memory index on disk after the last writer closes, so the
// read-only connections of the other process can open the file.
void persistWriteAheadLog(DatabaseConnection& connection);

}  // namespace cg::activity_schema
