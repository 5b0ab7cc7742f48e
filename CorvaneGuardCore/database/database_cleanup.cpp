#include <system_error>

#include "database/database_service.h"
#include "foundation/logger.h"
#include "foundation/throttler.h"

namespace cg {

namespace {

const char* const kDeleteOrphanProcesses =
    "DELETE FROM process WHERE id NOT IN ( SELECT DISTINCT parentProcessID FROM flow WHERE parentProcessID IS NOT NULL )";

}  // namespace

void DatabaseCleanUpManager::cleanupOldData() {
    auto snap = service_.snapshot();
    if (!snap.connected() || !snap.extension()) return;
    const double cutoff = service_.now() - DatabaseService::retentionSeconds;
    try {
        snap.pool->write([&](DatabaseConnection& db) {
            service_.rowIndex_.invalidate();
            auto& flows = db.statement("DELETE FROM flow WHERE createdAt < ?");
            flows.bind(1, cutoff);
            flows.exec();
            db.statement(kDeleteOrphanProcesses).exec();
            auto& addresses = db.statement("DELETE FROM ip_addresses WHERE createdAt < ?");
            addresses.bind(1, cutoff);
            addresses.exec();
            auto& hostnames = db.statement("DELETE FROM dns_entries WHERE createdAt < ?");
            hostnames.bind(1, cutoff);
            hostnames.exec();
        });
    } catch (const std::exception&) {
        // Rolled back; the next request tries again.
    }
}

void DatabaseCleanUpManager::cleanupByFlowCount(std::int64_t maxFlowRows) {
    if (maxFlowRows < 1) return;
    auto snap = service_.snapshot();
    if (!snap.connected() || !snap.extension()) return;
    try {
        std::int64_t excess = snap.pool->write([&](DatabaseConnection& db) -> std::int64_t {
            auto& count = db.statement("SELECT COUNT(*) FROM flow");
            std::int64_t rows = count.executeStep() && !count.getColumn(0).isNull() ? count.getColumn(0).getInt64() : 0;
            count.reset();
            if (rows <= maxFlowRows) return 0;
            std::int64_t over = rows - maxFlowRows;
            service_.rowIndex_.invalidate();
            auto& trim = db.statement("DELETE FROM flow WHERE id IN ( SELECT id FROM flow ORDER BY createdAt ASC LIMIT ? )");
            trim.bind(1, over);
            trim.exec();
            db.statement(kDeleteOrphanProcesses).exec();
            return over;
        });
        if (excess > 0) {
            NELogger::info("[Runtime][Database] proactiveCleanup removedFlows=" + std::to_string(excess) +
                           " remainingFlows=" + std::to_string(maxFlowRows));
        }
    } catch (const std::exception& e) {
        NELogger::error(std::string("DatabaseCleanUpManager: cleanupByFlowCount failed: ") + e.what());
    }
}

void DatabaseService::scheduleMaintenance() {
    auto snap = snapshot();
    if (!snap.extension() || snap.state != DatabaseConnectionState::connected) return;
    std::weak_ptr<DatabaseService> weak = weak_from_this();
    Throttler::throttle(maintenanceThrottler_, std::chrono::seconds(60), environment_.maintenanceQueue, [weak] {
        if (auto self = weak.lock()) self->runProactiveMaintenance();
    });
}

void DatabaseService::runProactiveMaintenance() {
    auto snap = snapshot();
    if (!snap.connected() || !snap.extension()) return;
    try {
        std::int64_t count = snap.pool->read([](DatabaseConnection& db) -> std::int64_t {
            auto& query = db.statement("SELECT COUNT(*) FROM flow");
            return query.executeStep() && !query.getColumn(0).isNull() ? query.getColumn(0).getInt64() : 0;
        });
        if (count > proactiveMaxFlowRows) {
            NELogger::info("[Runtime][Database] flowCount=" + std::to_string(count) + " exceeds threshold=" +
                           std::to_string(proactiveMaxFlowRows) + ". Triggering proactive cleanup.");
            cleanUpManager_.cleanupByFlowCount(proactiveMaxFlowRows);
        }
    } catch (const std::exception& e) {
        NELogger::error(std::string("DatabaseService: Failed to evaluate proactive cleanup threshold: ") + e.what());
    }
    checkpointWALIfNeeded();
}

void DatabaseService::checkpointWALIfNeeded() {
    auto snap = snapshot();
    if (!snap.pool || !snap.extension()) return;
    std::filesystem::path wal = environment_.databaseURL;
    wal += "-wal";
    std::error_code ec;
    auto size = std::filesystem::file_size(wal, ec);
    if (ec) return;
    if (size < static_cast<std::uintmax_t>(walCheckpointThresholdBytes)) return;
    try {
        snap.pool->writeWithoutTransaction([](DatabaseConnection& db) {
            auto& checkpoint = db.statement("PRAGMA wal_checkpoint(PASSIVE)");
            while (checkpoint.executeStep()) {
            }
        });
        NELogger::info("[Runtime][Database] WAL checkpoint executed, walSizeBytes=" + std::to_string(size));
    } catch (const std::exception& e) {
        NELogger::error(std::string("DatabaseService: WAL checkpoint failed: ") + e.what());
    }
}

}  // namespace cg
