#include "database/database_pool.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

namespace cg {

DatabaseConnection::DatabaseConnection(const std::filesystem::path& path, int openFlags, int busyTimeoutMilliseconds)
    : database_(path.string(), openFlags | SQLITE_OPEN_NOMUTEX, busyTimeoutMilliseconds),
      readonly_((openFlags & SQLITE_OPEN_READONLY) != 0) {}

DatabaseConnection::~DatabaseConnection() {
    // Statements go before the handle, or the handle would refuse to close.
    statements_.clear();
}

void DatabaseConnection::applySizes(int cacheSizeKiB, std::int64_t mmapSizeBytes) {
    execute("PRAGMA cache_size = -" + std::to_string(cacheSizeKiB));
    SQLite::Statement mmap(database_, "PRAGMA mmap_size = " + std::to_string(mmapSizeBytes));
    while (mmap.executeStep()) {
    }
}

SQLite::Statement& DatabaseConnection::statement(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        found = statements_.emplace(sql, std::make_unique<SQLite::Statement>(database_, sql)).first;
    } else {
        // tryReset: a statement whose last run failed reports that failure again on reset.
        found->second->tryReset();
        found->second->clearBindings();
    }
    return *found->second;
}

SQLite::Statement DatabaseConnection::uncached(const std::string& sql) { return SQLite::Statement(database_, sql); }

void DatabaseConnection::execute(const std::string& sql) { database_.exec(sql); }

std::int64_t DatabaseConnection::lastInsertRowID() const { return database_.getLastInsertRowid(); }

std::int64_t DatabaseConnection::changes() const { return sqlite3_changes64(database_.getHandle()); }

void DatabaseConnection::resetActiveStatements() {
    sqlite3* handle = database_.getHandle();
    for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(handle, statement)) {
        if (sqlite3_stmt_busy(statement)) sqlite3_reset(statement);
    }
}

// ---- pool ----

DatabasePool::DatabasePool(std::filesystem::path path, DatabasePoolConfiguration configuration)
    : path_(std::move(path)), configuration_(std::move(configuration)) {
    if (configuration_.maximumReaderCount < 1) configuration_.maximumReaderCount = 1;
}

DatabasePool::~DatabasePool() { close(); }

std::shared_ptr<DatabasePool> DatabasePool::open(const std::filesystem::path& path, DatabasePoolConfiguration configuration) {
    std::shared_ptr<DatabasePool> pool(new DatabasePool(path, std::move(configuration)));
    if (!pool->configuration_.readonly) {
        auto writer = std::make_unique<DatabaseConnection>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                           pool->configuration_.busyTimeoutMilliseconds);
        if (pool->configuration_.prepareWriter) pool->configuration_.prepareWriter(*writer);
        // WAL lets the readers of both processes read while the writer writes.
        SQLite::Statement mode(writer->database(), "PRAGMA journal_mode = WAL");
        if (!mode.executeStep() || mode.getColumn(0).getString() != "wal") {
            throw SQLite::Exception("could not switch the database to WAL", SQLITE_ERROR);
        }
        writer->execute("PRAGMA synchronous = NORMAL");
        writer->applySizes(pool->configuration_.cacheSizeKiB, pool->configuration_.mmapSizeBytes);
        writer->execute("PRAGMA foreign_keys = ON");
        pool->writer_ = std::move(writer);
    }
    return pool;
}

std::unique_ptr<DatabaseConnection> DatabasePool::openReader() {
    auto reader = std::make_unique<DatabaseConnection>(path_, SQLITE_OPEN_READONLY, configuration_.busyTimeoutMilliseconds);
    reader->execute("PRAGMA foreign_keys = ON");
    // The activity reads sort whole tables; their sorter stays in memory rather than spilling.
    reader->execute("PRAGMA temp_store = MEMORY");
    reader->applySizes(configuration_.cacheSizeKiB, configuration_.mmapSizeBytes);
    return reader;
}

DatabaseConnection& DatabasePool::acquireWriter(std::unique_lock<std::mutex>&) {
    if (configuration_.readonly) throw SQLite::Exception("attempt to write a readonly database", SQLITE_READONLY);
    if (!writer_) throw SQLite::Exception("the database pool is closed", SQLITE_MISUSE);
    return *writer_;
}

std::unique_ptr<DatabaseConnection> DatabasePool::acquireReader() {
    std::unique_lock<std::mutex> lock(readersMutex_);
    for (;;) {
        if (closed_) throw SQLite::Exception("the database pool is closed", SQLITE_MISUSE);
        if (!idleReaders_.empty()) {
            auto reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return reader;
        }
        if (openReaderCount_ < configuration_.maximumReaderCount) {
            ++openReaderCount_;
            lock.unlock();
            try {
                return openReader();
            } catch (...) {
                lock.lock();
                --openReaderCount_;
                readersAvailable_.notify_one();
                throw;
            }
        }
        readersAvailable_.wait(lock);
    }
}

void DatabasePool::releaseReader(std::unique_ptr<DatabaseConnection> connection) {
    std::unique_lock<std::mutex> lock(readersMutex_);
    if (closed_) {
        --openReaderCount_;
        lock.unlock();
        connection.reset();
        lock.lock();
    } else {
        idleReaders_.push_back(std::move(connection));
    }
    readersAvailable_.notify_all();
}

void DatabasePool::close() {
    {
        std::unique_lock<std::mutex> lock(readersMutex_);
        closed_ = true;
        // Readers in use are closed by their release; wait for them.
        readersAvailable_.wait(lock, [&] { return openReaderCount_ == static_cast<int>(idleReaders_.size()); });
        idleReaders_.clear();
        openReaderCount_ = 0;
        readersAvailable_.notify_all();
    }
    std::unique_lock<std::mutex> lock(writerMutex_);
    writer_.reset();
}

void DatabasePool::begin(DatabaseConnection& connection, const char* sql) { connection.statement(sql).exec(); }

void DatabasePool::commit(DatabaseConnection& connection) {
    connection.resetActiveStatements();
    connection.statement("COMMIT").exec();
}

void DatabasePool::rollback(DatabaseConnection& connection) noexcept {
    // SQLite may already have rolled back on its own (a full disk, an interrupt).
    connection.resetActiveStatements();
    if (sqlite3_get_autocommit(connection.database().getHandle()) != 0) return;
    try {
        connection.statement("ROLLBACK").exec();
    } catch (...) {
    }
}

}  // namespace cg
