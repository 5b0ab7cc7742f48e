#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "database/database_service.h"
#include "database/sql_support.h"
#include "foundation/logger.h"

namespace cg {

void sql::fillRow(SQLite::Statement& statement, DatabaseRow& row) {
    const int columns = statement.getColumnCount();
    for (int i = 0; i < columns; ++i) {
        SQLite::Column column = statement.getColumn(i);
        DatabaseValue value;
        switch (column.getType()) {
            case SQLITE_INTEGER: value = column.getInt64(); break;
            case SQLITE_FLOAT: value = column.getDouble(); break;
            case SQLITE_TEXT: value = column.getString(); break;
            case SQLITE_BLOB: {
                const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
                value = std::vector<std::uint8_t>(bytes, bytes + column.getBytes());
                break;
            }
            default: break;
        }
        row.set(statement.getColumnName(i), std::move(value));
    }
}

namespace {

struct Assembly {
    DatabaseService::ProcessList processes;
    std::optional<std::int64_t> largestFlowID;
};

// One pass over the flows ordered by process, newest first; each process row is looked up once
// with a reused statement and keeps at most `limit` connections.
// A time window or an id range reads the table directly: walking the parentProcessID index for
// the ordering would visit every row of the table through the index.
Assembly assembleFlows(DatabaseConnection& db, const std::string& condition, const std::vector<DatabaseValue>& arguments,
                       std::int64_t limit, double now, bool useProcessIndex) {
    Assembly result;
    auto& flows = db.statement(std::string("SELECT * FROM flow") + (useProcessIndex ? "" : " NOT INDEXED") + " WHERE " + condition +
                               "\nORDER BY parentProcessID, createdAt DESC, hostname IS NULL, id");
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    flows.bind(index);
                } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                    flows.bind(index, v.data(), static_cast<int>(v.size()));
                } else {
                    flows.bind(index, v);
                }
            },
            arguments[i]);
    }
    auto& processQuery = db.statement("SELECT * FROM process WHERE id = ?");

    std::optional<std::int64_t> currentParent;
    Process::FlowList group;
    std::vector<std::pair<std::int64_t, std::shared_ptr<Process>>> assembled;
    auto closeGroup = [&] {
        processQuery.reset();
        processQuery.bind(1, *currentParent);
        if (processQuery.executeStep()) {
            auto process = Process::initFromRow(sql::rowOf(processQuery), now);
            if (process) {
                process->updateFlows(group);
                assembled.emplace_back(*currentParent, std::move(process));
            }
        }
        processQuery.reset();
        group.clear();
    };

    DatabaseRow row;
    const int parentColumn = flows.getColumnIndex("parentProcessID");
    const int idColumn = flows.getColumnIndex("id");
    while (flows.executeStep()) {
        SQLite::Column parent = flows.getColumn(parentColumn);
        SQLite::Column id = flows.getColumn(idColumn);
        // The recorder never stores a flow without its process or id; such a row is skipped.
        if (parent.isNull() || id.isNull()) continue;
        const std::int64_t parentID = parent.getInt64();
        if (!currentParent || *currentParent != parentID) {
            if (currentParent) closeGroup();
            currentParent = parentID;
        }
        const std::int64_t flowID = id.getInt64();
        if (!result.largestFlowID || flowID > *result.largestFlowID) result.largestFlowID = flowID;
        if (static_cast<std::int64_t>(group.size()) < limit) {
            sql::fillRow(flows, row);
            if (auto flow = Flow::initFromRow(row, now)) group.push_back(std::move(flow));
        }
    }
    flows.reset();
    if (currentParent) closeGroup();

    // Newest process first; equal times keep ascending parent-id order.
    std::stable_sort(assembled.begin(), assembled.end(),
                     [](const auto& a, const auto& b) { return a.second->createdAt() > b.second->createdAt(); });
    result.processes.reserve(assembled.size());
    for (auto& entry : assembled) result.processes.push_back(std::move(entry.second));
    return result;
}

}  // namespace

DatabaseService::ProcessList DatabaseService::fetchProcesses() {
    Snapshot snap = snapshot();
    if (!snap.connected()) throw DatabaseServiceError(DatabaseServiceError::Code::databaseNotInitialized);
    const double current = now();
    return snap.pool->read([&](DatabaseConnection& db) {
        ProcessList processes;
        auto& query = db.statement("SELECT * FROM process");
        while (query.executeStep()) {
            if (auto process = Process::initFromRow(sql::rowOf(query), current)) processes.push_back(std::move(process));
        }
        query.reset();
        return processes;
    });
}

DatabaseService::FlowFetchResult DatabaseService::fetchProcessesWithRecentFlows(
    RecentFlowsTimeInterval inLast, const std::optional<std::vector<std::int64_t>>& processIDs) {
    Snapshot snap = snapshot();
    if (!snap.connected()) {
        NELogger::error("DatabaseService: Database not initialized or not connected. Cannot fetch processes with recent flows.");
        throw DatabaseServiceError(DatabaseServiceError::Code::databaseNotInitialized);
    }
    if (snap.extension()) {
        NELogger::error("DatabaseService: Database mode is not main app. Cannot fetch processes with recent flows.");
        fatal();
    }
    const double current = now();
    std::string condition = "createdAt > ?";
    std::vector<DatabaseValue> arguments{current - timeInterval(inLast)};
    if (processIDs) {
        if (processIDs->empty()) return {};
        std::vector<std::int64_t> sorted(processIDs->begin(), processIDs->end());
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        // One JSON array parameter, however many ids the caller passes.
        condition += " AND parentProcessID IN (SELECT value FROM json_each(?))";
        arguments.emplace_back(sql::jsonArray(sorted));
    }
    const std::int64_t limit = flowLimit();
    return snap.pool->read([&](DatabaseConnection& db) {
        Assembly assembly = assembleFlows(db, condition, arguments, limit, current, processIDs.has_value());
        return FlowFetchResult{std::move(assembly.processes), assembly.largestFlowID};
    });
}

DatabaseService::FlowFetchResult DatabaseService::fetchNewFlows(std::optional<std::int64_t> since,
                                                                std::optional<double> sinceTimestamp) {
    Snapshot snap = snapshot();
    if (!snap.connected()) {
        NELogger::error("DatabaseService: Database not initialized or not connected. Cannot fetch new flows.");
        throw DatabaseServiceError(DatabaseServiceError::Code::databaseNotInitialized);
    }
    if (snap.extension()) {
        NELogger::error("DatabaseService: Database mode is not main app. Cannot fetch new flows.");
        fatal();
    }
    const double current = now();
    std::string condition;
    std::vector<DatabaseValue> arguments;
    if (since && sinceTimestamp) {
        condition = "id > ? OR createdAt > ?";
        arguments = {*since, *sinceTimestamp};
    } else if (since) {
        condition = "id > ?";
        arguments = {*since};
    } else if (sinceTimestamp) {
        condition = "createdAt > ?";
        arguments = {*sinceTimestamp};
    } else {
        condition = "createdAt > ?";
        arguments = {current - timeInterval(environment_.selectedTimeInterval())};
    }
    condition = "parentProcessID > 0 AND (" + condition + ")";
    const std::int64_t limit = flowLimit();
    return snap.pool->read([&](DatabaseConnection& db) {
        Assembly assembly = assembleFlows(db, condition, arguments, limit, current, false);
        return FlowFetchResult{std::move(assembly.processes), assembly.largestFlowID};
    });
}

std::map<std::string, std::vector<std::string>> DatabaseService::fetchAppNames(const std::vector<std::string>& connectingTo,
                                                                               std::int64_t limitPerDomain,
                                                                               std::int64_t recentFlowCount) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& name : connectingTo) {
        if (!name.empty() && seen.insert(name).second) names.push_back(name);
    }
    std::map<std::string, std::vector<std::string>> result;
    if (names.empty()) return result;
    Snapshot snap = snapshot();
    if (!snap.connected()) throw DatabaseServiceError(DatabaseServiceError::Code::databaseNotInitialized);

    return snap.pool->read([&](DatabaseConnection& db) {
        std::map<std::string, std::vector<std::string>> out;
        // The names travel as one JSON array, used for both columns.
        auto& query = db.statement(
            "SELECT f.hostname, f.ip, p.name, p.executablePath, MAX(f.createdAt) AS lastSeen\n"
            "FROM flow f\n"
            "JOIN process p ON p.id = f.parentProcessID\n"
            "WHERE (f.hostname IN (SELECT value FROM json_each(?1)) OR f.ip IN (SELECT value FROM json_each(?1)))\n"
            "  -- flow has no index on hostname or ip, so look only at the newest flows,\n"
            "  -- a primary key range, instead of scanning up to 30 days of activity.\n"
            "  AND f.id > (SELECT IFNULL(MAX(id), 0) FROM flow) - ?2\n"
            "GROUP BY f.hostname, f.ip, p.id\n"
            "ORDER BY lastSeen DESC");
        query.bind(1, sql::jsonArray(names));
        query.bind(2, recentFlowCount);
        while (query.executeStep()) {
            std::optional<std::string> key;
            for (int column : {0, 1}) {
                SQLite::Column value = query.getColumn(column);
                if (value.isNull()) continue;
                std::string text = value.getString();
                if (seen.count(text)) {
                    key = std::move(text);
                    break;
                }
            }
            if (!key) continue;
            SQLite::Column nameColumn = query.getColumn(2);
            SQLite::Column pathColumn = query.getColumn(3);
            std::string path = pathColumn.isNull() ? std::string() : pathColumn.getString();
            std::string appName;
            if (trimmedWhitespaceAndNewlines(path).empty()) {
                appName = std::string(Process::systemNetworkProcessName);
            } else {
                appName = nameColumn.isNull() ? path : nameColumn.getString();
            }
            auto& list = out[*key];
            if (std::find(list.begin(), list.end(), appName) == list.end() &&
                static_cast<std::int64_t>(list.size()) < limitPerDomain) {
                list.push_back(std::move(appName));
            }
        }
        query.reset();
        return out;
    });
}

}  // namespace cg
