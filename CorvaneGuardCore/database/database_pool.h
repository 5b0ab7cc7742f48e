#pragma once
// A small SQLite connection pool: one writer connection, up to N reader connections, journal
// mode WAL. Writes are serialised on the writer; each read runs in its own transaction on a
// reader so it sees one committed snapshot while the writer goes on. Every error is thrown as
// SQLite::Exception.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cg {

// One open connection with its prepared statements, which are reused across calls.
class DatabaseConnection {
public:
    DatabaseConnection(const std::filesystem::path& path, int openFlags, int busyTimeoutMilliseconds);
    // Page cache and mapping sizes of DatabasePoolConfiguration.
    void applySizes(int cacheSizeKiB, std::int64_t mmapSizeBytes);
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    SQLite::Database& database() { return database_; }
    // The connection's statement for sql, prepared on first use, reset and with no bindings.
    SQLite::Statement& statement(const std::string& sql);
    // Prepares a statement that is not kept (for texts built per call).
    SQLite::Statement uncached(const std::string& sql);
    // Executes one or several statements without results.
    void execute(const std::string& sql);
    std::int64_t lastInsertRowID() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool isReadonly() const { return readonly_; }
    // Resets every statement still stepping, so none keeps a read snapshot past its transaction.
    void resetActiveStatements();

private:
    SQLite::Database database_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
    bool readonly_;
};

struct DatabasePoolConfiguration {
    // Read-only pools open every connection read-only and have no writer.
    bool readonly = false;
    int maximumReaderCount = 5;
    int busyTimeoutMilliseconds = 5000;
    // Page cache per connection, in KiB, and the size of the file mapped for reads.
    int cacheSizeKiB = 16384;
    std::int64_t mmapSizeBytes = 256ll * 1024 * 1024;
    // Runs on every connection that is not read-only right after it opens, before any statement.
    std::function<void(DatabaseConnection&)> prepareWriter;
};

class DatabasePool {
public:
    // Opens the pool on the file; a writing pool opens its writer at once (creating the file,
    // switching it to WAL), a read-only pool opens nothing until the first read.
    static std::shared_ptr<DatabasePool> open(const std::filesystem::path& path, DatabasePoolConfiguration configuration);
    ~DatabasePool();
    DatabasePool(const DatabasePool&) = delete;
    DatabasePool& operator=(const DatabasePool&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool isReadonly() const { return configuration_.readonly; }

    // Runs fn(DatabaseConnection&) inside an IMMEDIATE transaction on the writer; commits when
    // fn returns, rolls back when it throws. Returns what fn returns.
    template <typename F>
    auto write(F&& fn) -> std::invoke_result_t<F, DatabaseConnection&>;
    // As write(fn), then, still holding the writer, onCommit() after the commit or onRollback()
    // after a rollback: for state that must change exactly with the transaction's outcome.
    template <typename F, typename C, typename R>
    auto write(F&& fn, C&& onCommit, R&& onRollback) -> std::invoke_result_t<F, DatabaseConnection&>;
    // Runs fn on the writer without opening a transaction (migrations, checkpoints).
    template <typename F>
    auto writeWithoutTransaction(F&& fn) -> std::invoke_result_t<F, DatabaseConnection&>;
    // Runs fn inside a read transaction on a reader connection.
    template <typename F>
    auto read(F&& fn) -> std::invoke_result_t<F, DatabaseConnection&>;

    // Waits for connections in use, then closes all of them. Later calls to write or read throw.
    void close();

private:
    DatabasePool(std::filesystem::path path, DatabasePoolConfiguration configuration);

    std::unique_ptr<DatabaseConnection> openReader();
    DatabaseConnection& acquireWriter(std::unique_lock<std::mutex>& writerLock);
    std::unique_ptr<DatabaseConnection> acquireReader();
    void releaseReader(std::unique_ptr<DatabaseConnection> connection);

    static void begin(DatabaseConnection& connection, const char* sql);
    static void commit(DatabaseConnection& connection);
    static void rollback(DatabaseConnection& connection) noexcept;

    std::filesystem::path path_;
    DatabasePoolConfiguration configuration_;

    std::mutex writerMutex_;
    std::unique_ptr<DatabaseConnection> writer_;

    std::mutex readersMutex_;
    std::condition_variable readersAvailable_;
    std::vector<std::unique_ptr<DatabaseConnection>> idleReaders_;
    int openReaderCount_ = 0;
    bool closed_ = false;
};

// ---- templates ----

template <typename F>
auto DatabasePool::write(F&& fn) -> std::invoke_result_t<F, DatabaseConnection&> {
    return write(std::forward<F>(fn), [] {}, [] {});
}

template <typename F, typename C, typename R>
auto DatabasePool::write(F&& fn, C&& onCommit, R&& onRollback) -> std::invoke_result_t<F, DatabaseConnection&> {
    std::unique_lock<std::mutex> lock(writerMutex_);
    DatabaseConnection& connection = acquireWriter(lock);
    begin(connection, "BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F, DatabaseConnection&>>) {
            std::forward<F>(fn)(connection);
            commit(connection);
            onCommit();
        } else {
            auto result = std::forward<F>(fn)(connection);
            commit(connection);
            onCommit();
            return result;
        }
    } catch (...) {
        rollback(connection);
        onRollback();
        throw;
    }
}

template <typename F>
auto DatabasePool::writeWithoutTransaction(F&& fn) -> std::invoke_result_t<F, DatabaseConnection&> {
    std::unique_lock<std::mutex> lock(writerMutex_);
    DatabaseConnection& connection = acquireWriter(lock);
    struct Reset {
        DatabaseConnection& connection;
        ~Reset() { connection.resetActiveStatements(); }
    } reset{connection};
    return std::forward<F>(fn)(connection);
}

template <typename F>
auto DatabasePool::read(F&& fn) -> std::invoke_result_t<F, DatabaseConnection&> {
    std::unique_ptr<DatabaseConnection> connection = acquireReader();
    struct Return {
        DatabasePool* pool;
        std::unique_ptr<DatabaseConnection>& connection;
        ~Return() { pool->releaseReader(std::move(connection)); }
    } giveBack{this, connection};
    begin(*connection, "BEGIN DEFERRED");
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F, DatabaseConnection&>>) {
            std::forward<F>(fn)(*connection);
            commit(*connection);
        } else {
            auto result = std::forward<F>(fn)(*connection);
            commit(*connection);
            return result;
        }
    } catch (...) {
        rollback(*connection);
        throw;
    }
}

}  // namespace cg
