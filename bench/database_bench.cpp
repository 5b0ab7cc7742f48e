// Activity database hot paths on a 300,000-flow file: the filter host recording flows from 8
// threads at once and new addresses of one program with many rows, the app's full 30-day load
// and its incremental fetch, and the retention clean-up.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "database/database_service.h"
#include "platform/dispatch.h"

using namespace cg;

namespace {

constexpr int kFlowRows = 300000;
constexpr int kProcesses = 300;
constexpr double kNow = 1.7e9;

// One database file per benchmark run, filled with 300,000 flows of 300 processes seen over
// the last 29 days, and a service in each role on it.
struct BenchDatabase {
    std::filesystem::path path;
    std::shared_ptr<platform::ManualWallClock> wall = std::make_shared<platform::ManualWallClock>(kNow);
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<DatabaseService> writer;
    std::shared_ptr<DatabaseService> reader;

    explicit BenchDatabase(const std::string& name) {
        path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".sqlite");
        removeFiles();
        writer = make(DatabaseService::DatabaseMode::networkExtension);
        writer->pool()->write([](DatabaseConnection& db) {
            db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kProcesses) + ") "
                       "INSERT INTO process (name, bundleID, executablePath, uid, createdAt) "
                       "SELECT 'app' || i, CASE WHEN i % 2 = 0 THEN 'org.app' || i END, '/opt/app' || i || '/bin/app', 1000, " +
                       std::to_string(kNow) + " FROM n");
            db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kFlowRows) + ") "
                       "INSERT INTO flow (hostname, hostnameSource, ip, socketProtocol, direction, bytesSent, bytesReceived, "
                       "createdAt, parentProcessID, regionCode) "
                       "SELECT CASE WHEN i % 5 = 0 THEN NULL ELSE 'host' || i || '.example.com' END, 'sni', "
                       "'10.' || (i % 250) || '.' || (i / 250 % 250) || '.1', 'tcp', 1, i, i, " +
                       std::to_string(kNow) + " - (" + std::to_string(kFlowRows) + " - i) * 8.35, 1 + i % " +
                       std::to_string(kProcesses) + ", 'DE' FROM n");
        });
        writer->pool()->writeWithoutTransaction([](DatabaseConnection& db) { db.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
        reader = make(DatabaseService::DatabaseMode::mainApp);
    }
    ~BenchDatabase() {
        reader->closeDatabase();
        writer->closeDatabase();
        removeFiles();
    }
    std::shared_ptr<DatabaseService> make(DatabaseService::DatabaseMode mode) {
        DatabaseService::Environment env;
        env.databaseURL = path;
        env.wallClock = wall;
        env.clock = clock;
        env.mainQueue = std::make_shared<platform::ManualQueue>("main", clock);
        env.maintenanceQueue = std::make_shared<platform::ManualQueue>("maintenance", clock);
        auto service = DatabaseService::create(std::move(env));
        service->openDatabase(mode);
        return service;
    }
    void removeFiles() {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    }
};

std::shared_ptr<Process> benchProcess(int n) {
    DatabaseRow row{{"name", "app" + std::to_string(n)}, {"executablePath", "/opt/app" + std::to_string(n) + "/bin/app"},
                    {"uid", std::int64_t{1000}}, {"createdAt", kNow}};
    if (n % 2 == 0) row.set("bundleID", "org.app" + std::to_string(n));
    return Process::initFromRow(row, kNow);
}

// insertRecords from 8 threads, each call a new destination of one of 40 processes.
std::unique_ptr<BenchDatabase> gInsertDatabase;
std::atomic<std::uint64_t> gInsertCounter{0};

void BM_InsertRecords(benchmark::State& state) {
    if (state.thread_index() == 0) gInsertDatabase = std::make_unique<BenchDatabase>("insert-bench");
    // Every thread waits here until the file is ready.
    for (auto _ : state) {
        const std::uint64_t n = gInsertCounter++;
        auto process = benchProcess(static_cast<int>(n % 40) + 1);
        Flow flow(0, 0, kNow, "new" + std::to_string(n) + ".example.net", Flow::HostnameSource::sni, "192.0.2." + std::to_string(n % 250),
                  Flow::SocketProtocol::tcp, Flow::Direction::outbound, 0, 0, std::string("US"));
        gInsertDatabase->writer->insertRecords(flow, *process);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) gInsertDatabase.reset();
}
BENCHMARK(BM_InsertRecords)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Batches of 2,048 records, each to a new address, of one program that already has 65,536
// address-only rows: what a flood of blocked connections to many addresses asks of the writer.
void BM_InsertNewAddressesOfABusyProgram(benchmark::State& state) {
    BenchDatabase database("busy-program-bench");
    database.writer->pool()->write([](DatabaseConnection& db) {
        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 65536) "
                   "INSERT INTO flow (ip, socketProtocol, direction, bytesSent, bytesReceived, createdAt, parentProcessID) "
                   "SELECT 'fd00::' || printf('%x', i), 'tcp', 1, 0, 0, " +
                   std::to_string(kNow) + ", 1 FROM n");
    });
    auto process = benchProcess(1);
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::vector<FlowRecord> records;
        records.reserve(2048);
        for (int i = 0; i < 2048; ++i) {
            char ip[40];
            std::snprintf(ip, sizeof ip, "fd01::%llx", static_cast<unsigned long long>(++n));
            records.push_back({std::make_shared<Flow>(0, 0, kNow, std::nullopt, std::nullopt, ip, Flow::SocketProtocol::tcp,
                                                      Flow::Direction::outbound, 0, 0, std::nullopt),
                               process});
        }
        database.writer->insertRecords(records);
    }
    state.SetItemsProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_InsertNewAddressesOfABusyProgram)->Unit(benchmark::kMillisecond)->Iterations(16);

// The app's main table: every flow of the last 30 days, at most 2,000 per process.
void BM_FullThirtyDayLoad(benchmark::State& state) {
    BenchDatabase database("load-bench");
    for (auto _ : state) {
        auto result = database.reader->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last30Days, std::nullopt);
        benchmark::DoNotOptimize(result.processes.data());
    }
}
BENCHMARK(BM_FullThirtyDayLoad)->Unit(benchmark::kMillisecond);

// The app's incremental fetch after an announcement: the 20 rows past its id watermark, and
// the same with rows seen since its last fetch (no index on createdAt: a table scan).
void BM_FetchNewFlows(benchmark::State& state) {
    BenchDatabase database("fetch-bench");
    const std::int64_t watermark = kFlowRows - 20;
    const bool withTimestamp = state.range(0) != 0;
    for (auto _ : state) {
        auto result = database.reader->fetchNewFlows(watermark, withTimestamp ? std::optional<double>(kNow - 1) : std::nullopt);
        benchmark::DoNotOptimize(result.processes.data());
    }
}
BENCHMARK(BM_FetchNewFlows)->ArgName("sinceTimestamp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Retention on 300,000 rows of which 30,000 are older than 30 days.
void BM_Retention(benchmark::State& state) {
    BenchDatabase database("retention-bench");
    for (auto _ : state) {
        state.PauseTiming();
        database.writer->pool()->write([](DatabaseConnection& db) {
            db.execute("UPDATE flow SET createdAt = " + std::to_string(kNow - 31 * 86400.0) + " WHERE id IN "
                       "(SELECT id FROM flow ORDER BY id LIMIT 30000)");
        });
        state.ResumeTiming();
        database.writer->cleanUpManager().cleanupOldData();
        state.PauseTiming();
        // Refill to 300,000 rows for the next round.
        database.writer->pool()->write([](DatabaseConnection& db) {
            db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
                       "INSERT INTO flow (hostname, ip, socketProtocol, direction, createdAt, parentProcessID) "
                       "SELECT 'refill' || i, '10.9.9.9', 'tcp', 1, " + std::to_string(kNow) + ", 1 + i % " +
                       std::to_string(kProcesses) + " FROM n");
            db.execute("INSERT OR IGNORE INTO process (id, name, executablePath, uid, createdAt) "
                       "SELECT id, 'app' || id, '/opt/app', 1000, 0 FROM (SELECT DISTINCT parentProcessID AS id FROM flow)");
        });
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Retention)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
