/*
 * Reads recorded activity back out of SQLite as Process and Flow objects, and finds which apps
 * contacted given hosts. The public fetches take a snapshot, check that it is connected, and run
 * inside a pool read. The two flow fetches build a condition with its arguments in matching order
 * and share assembleFlows, which scans flow rows, keeps the best ranked ones per parent, then
 * loads each parent process and attaches its flows. FlowRank defines the connection order for that
 * scan and for readsBefore alike.
 */
#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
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
            case SQLITE_TEXT: value = sql::boundedText(column); break;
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
    // Highest id among all flow rows read that had an id and a parent, kept or not; absent when
    // there were none.
    std::optional<std::int64_t> largestFlowID;
};

// Where the columns of a `flow` row are in the statement (-1: missing, read as NULL).
struct FlowColumns {
    int id = -1, parentProcessID = -1, createdAt = -1, hostname = -1, hostnameSource = -1, ip = -1, socketProtocol = -1,
        direction = -1, bytesSent = -1, bytesReceived = -1, regionCode = -1;

    explicit FlowColumns(sqlite3_stmt* statement) {
        const std::pair<const char*, int*> names[] = {
            {"id", &id},           {"parentProcessID", &parentProcessID}, {"createdAt", &createdAt},
            {"hostname", &hostname}, {"hostnameSource", &hostnameSource}, {"ip", &ip},
            {"socketProtocol", &socketProtocol}, {"direction", &direction}, {"bytesSent", &bytesSent},
            {"bytesReceived", &bytesReceived}, {"regionCode", &regionCode}};
        // Runs from the last column to the first, so if a name occurs twice the leftmost column is
        // the one that stays.
        for (int i = sqlite3_column_count(statement) - 1; i >= 0; --i) {
            const char* columnName = sqlite3_column_name(statement, i);
            const std::string_view name = columnName ? columnName : "";
            for (const auto& [wanted, index] : names) {
                if (name == wanted) *index = i;
            }
        }
    }
};

// Typed reads with the rules of DatabaseRow (integer, real, text), straight from the statement.
class ColumnReader {
public:
    // mistyped belongs to the caller and is only ever set here, never cleared, so one flag covers
    // every column read through this object. NULL and a missing column read as absent without
    // setting it.
    ColumnReader(sqlite3_stmt* statement, bool& mistyped) : statement_(statement), mistyped_(mistyped) {}

    int type(int column) const { return column < 0 ? SQLITE_NULL : sqlite3_column_type(statement_, column); }

    std::optional<std::int64_t> integer(int column) const {
        switch (type(column)) {
            case SQLITE_NULL: return std::nullopt;
            case SQLITE_INTEGER: return sqlite3_column_int64(statement_, column);
            case SQLITE_FLOAT: {
                const double d = sqlite3_column_double(statement_, column);
                // Accepts a real only when it is a whole number, so 3.0 reads as 3 and 3.5 counts
                // as mistyped. The bounds stay inside the 64-bit range (about 9.22e18), because
                // casting a double beyond it is undefined.
                if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
                break;
            }
            default: break;
        }
        mistyped_ = true;
        return std::nullopt;
    }
    std::optional<double> real(int column) const {
        switch (type(column)) {
            case SQLITE_NULL: return std::nullopt;
            case SQLITE_FLOAT: return sqlite3_column_double(statement_, column);
            case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(statement_, column));
            default: mistyped_ = true; return std::nullopt;
        }
    }
    // Valid until the statement steps.
    std::optional<std::string_view> view(int column) const {
        switch (type(column)) {
            case SQLITE_NULL: return std::nullopt;
            case SQLITE_TEXT: {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
                return sql::boundedText(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))));
            }
            default: mistyped_ = true; return std::nullopt;
        }
    }
    std::optional<std::string> text(int column) const {
        auto value = view(column);
        if (!value) return std::nullopt;
        return std::string(*value);
    }

private:
    sqlite3_stmt* statement_;
    bool& mistyped_;
};

// Fills the fields from the current row without stepping. hostnameSource and socketProtocol are
// read as views into that row, so the Flow has to be built before the statement moves on. The
// reader writes to fields.mistyped, which is why fields is handed over only after the last read.
// The caller takes a null result to mean that the row gave no flow.
std::shared_ptr<Flow> decodeFlow(sqlite3_stmt* statement, const FlowColumns& c, double now) {
    Flow::RowFields fields;
    const ColumnReader read(statement, fields.mistyped);
    fields.databaseID = read.integer(c.id);
    fields.parentProcessID = read.integer(c.parentProcessID);
    fields.createdAt = read.real(c.createdAt);
    fields.hostname = read.text(c.hostname);
    fields.hostnameSource = read.view(c.hostnameSource);
    fields.ip = read.text(c.ip);
    fields.socketProtocol = read.view(c.socketProtocol);
    fields.direction = read.integer(c.direction);
    fields.bytesSent = read.real(c.bytesSent);
    fields.bytesReceived = read.real(c.bytesReceived);
    fields.regionCode = read.text(c.regionCode);
    return Flow::initFromFields(std::move(fields), now);
}

// A row's place in a process's connections: newest first, named before address-only, then by
// id (the order "createdAt DESC, hostname IS NULL, id"; a NULL time sorts last).
struct FlowRank {
    bool noTime;
    double createdAt;
    bool addressOnly;
    std::int64_t id;

    // Less means shown earlier. Times 200 and 100 put 200 first; at equal times a named flow beats
    // an address-only one, and then the lower id wins. When neither row has a time, createdAt is
    // skipped and the later keys decide.
    bool operator<(const FlowRank& other) const {
        if (noTime != other.noTime) return !noTime;
        if (!noTime && createdAt != other.createdAt) return createdAt > other.createdAt;
        if (addressOnly != other.addressOnly) return !addressOnly;
        return id < other.id;
    }
};

struct RankedFlow {
    FlowRank rank;
    std::shared_ptr<Flow> flow;
    // Under this order the standard heap functions put the greatest element, meaning the lowest
    // ranked flow, at the front.
    bool operator<(const RankedFlow& other) const { return rank < other.rank; }
};

// One pass over the matching flows; each process keeps its first `limit` connections in the
// order above. The ranking is done here rather than by an ORDER BY: SQLite would sort every
// whole row. Each process row is looked up once with a reused statement.
// A whole time window reads the table directly, newest id first: most of it matches, the
// parentProcessID index would be a walk over every row through the index, and once a process is
// full most later rows rank below its last one and are never decoded. Other reads (a few
// processes, or the rows newer than a last fetch) go through the indexes.
Assembly assembleFlows(DatabaseConnection& db, const std::string& condition, const std::vector<DatabaseValue>& arguments,
                       std::int64_t limit, double now, bool wholeTable) {
    // condition is pasted into the SQL as text, so it may hold only fixed wording with ? marks;
    // values travel in arguments, in the order of those marks.
    Assembly result;
    // A statement of its own rather than a cached SQLite::Statement: the loop reads the columns
    // through the C interface, without a Column object per value.
    sqlite3* handle = db.database().getHandle();
    const std::string sql = wholeTable ? "SELECT * FROM flow NOT INDEXED WHERE " + condition + "\nORDER BY id DESC"
                                       : "SELECT * FROM flow WHERE " + condition;
    sqlite3_stmt* prepared = nullptr;
    if (const int rc = sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &prepared, nullptr); rc != SQLITE_OK) {
        sqlite3_finalize(prepared);
        throw SQLite::Exception(handle, rc);
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(prepared, sqlite3_finalize);
    sqlite3_stmt* raw = prepared;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        const int rc = std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return sqlite3_bind_null(raw, index);
                } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                    return sqlite3_bind_blob(raw, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return sqlite3_bind_text(raw, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(raw, index, v);
                } else {
                    return sqlite3_bind_int64(raw, index, static_cast<sqlite3_int64>(v));
                }
            },
            arguments[i]);
        if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
    }

    // At least one connection is kept per process, even for a limit of 0 or less. The heap code
    // relies on this: a full group is never empty, so front() is valid.
    const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(1, limit));
    // Per parent id: its kept connections, a heap with the lowest ranked on top once full.
    std::unordered_map<std::int64_t, std::vector<RankedFlow>> groups;
    const FlowColumns columns(raw);
    for (;;) {
        const int step = sqlite3_step(raw);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) throw SQLite::Exception(handle, step);
        // The recorder never stores a flow without its process or id; such a row is skipped.
        if (columns.parentProcessID < 0 || columns.id < 0 || sqlite3_column_type(raw, columns.parentProcessID) == SQLITE_NULL ||
            sqlite3_column_type(raw, columns.id) == SQLITE_NULL) {
            continue;
        }
        const std::int64_t parentID = sqlite3_column_int64(raw, columns.parentProcessID);
        const std::int64_t flowID = sqlite3_column_int64(raw, columns.id);
        // Taken before the filters below, so rows that are outranked or fail to decode still raise
        // it. A caller that passes it back as since would otherwise get those rows again on each
        // fetch.
        if (!result.largestFlowID || flowID > *result.largestFlowID) result.largestFlowID = flowID;
        // This creates the group even if none of its flows is kept, so such a process is still
        // looked up and returned, with an empty list.
        auto& group = groups[parentID];

        const int timeType = columns.createdAt < 0 ? SQLITE_NULL : sqlite3_column_type(raw, columns.createdAt);
        // A time that is not a number never decodes.
        if (timeType == SQLITE_TEXT || timeType == SQLITE_BLOB) continue;
        const bool addressOnly = columns.hostname < 0 || sqlite3_column_type(raw, columns.hostname) == SQLITE_NULL;
        const FlowRank rank{timeType == SQLITE_NULL, timeType == SQLITE_NULL ? 0.0 : sqlite3_column_double(raw, columns.createdAt),
                            addressOnly, flowID};
        const bool full = group.size() >= cap;
        // With a cap of 2 and times 30 and 10 kept, 10 is at the front: a row at 5 is skipped
        // undecoded, one at 20 replaces the 10.
        if (full && !(rank < group.front().rank)) continue;
        auto flow = decodeFlow(raw, columns, now);
        // A row that gives no flow takes no slot and evicts nothing, hence the decoding before the
        // heap is touched.
        if (!flow) continue;
        if (full) {
            // pop_heap moves the lowest ranked flow to the back, where the new one overwrites it,
            // and push_heap restores the heap. The size stays at the cap.
            std::pop_heap(group.begin(), group.end());
            group.back() = RankedFlow{rank, std::move(flow)};
            std::push_heap(group.begin(), group.end());
        } else {
            group.push_back(RankedFlow{rank, std::move(flow)});
            // The heap is built once, when the group reaches the cap; below that the vector is in
            // arrival order and front() has no special meaning.
            if (group.size() == cap) std::make_heap(group.begin(), group.end());
        }
    }
    sqlite3_reset(raw);

    std::vector<std::int64_t> parents;
    parents.reserve(groups.size());
    for (const auto& entry : groups) parents.push_back(entry.first);
    // The map has no fixed order; ascending ids make the lookups repeatable and walk the process
    // key in one direction.
    std::sort(parents.begin(), parents.end());
    auto& processQuery = db.statement("SELECT * FROM process WHERE id = ?");
    std::vector<std::pair<std::int64_t, std::shared_ptr<Process>>> assembled;
    Process::FlowList list;
    for (std::int64_t parentID : parents) {
        auto& group = groups[parentID];
        // The statement is cached and may have been left part-way through its rows by earlier use;
        // SQLite refuses to bind until it is reset.
        processQuery.reset();
        processQuery.bind(1, parentID);
        // A parent without a process row, or with one that does not decode, is dropped together
        // with its flows.
        if (processQuery.executeStep()) {
            auto process = Process::initFromRow(sql::rowOf(processQuery), now);
            if (process) {
                // Turns the heap or unsorted vector into final order, best ranked first.
                std::sort(group.begin(), group.end());
                list.clear();
                list.reserve(group.size());
                for (auto& entry : group) list.push_back(std::move(entry.flow));
                process->updateFlows(list);
                assembled.emplace_back(parentID, std::move(process));
            }
        }
        processQuery.reset();
        std::vector<RankedFlow>().swap(group);
    }

    std::sort(assembled.begin(), assembled.end(),
              [](const auto& a, const auto& b) { return DatabaseService::readsBefore(*a.second, *b.second); });
    result.processes.reserve(assembled.size());
    for (auto& entry : assembled) result.processes.push_back(std::move(entry.second));
    return result;
}

}  // namespace

// Gives flows in memory the order of the database reads by ranking them with the same type. The
// time is taken as present, so noTime is false on both sides.
bool DatabaseService::readsBefore(const Flow& a, const Flow& b) {
    return FlowRank{false, a.createdAt(), !a.hostname(), a.databaseID()} < FlowRank{false, b.createdAt(), !b.hostname(), b.databaseID()};
}

// Newest process first; the lower id goes first when the times are equal, so ties have a fixed
// order too.
bool DatabaseService::readsBefore(const Process& a, const Process& b) {
    if (a.createdAt() != b.createdAt()) return a.createdAt() > b.createdAt();
    return a.databaseID() < b.databaseID();
}

// Returns the processes alone, with no flows attached and in whatever order SQLite yields them.
// Rows that do not decode are left out. The current time is taken once up front, so all rows are
// decoded against the same moment.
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

// No processIDs means every process in the time window; a list narrows it to those. Not being
// connected throws, while a snapshot in extension mode calls fatal().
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
    std::string condition = processIDs ? "+createdAt > ?" : "createdAt > ?";
    std::vector<DatabaseValue> arguments{current - timeInterval(inLast)};
    // An empty list asks for nothing and returns an empty result, unlike an absent one.
    if (processIDs) {
        // "+": a few processes are found through their index, not through a time that may span
        // the whole table.
        if (processIDs->empty()) return {};
        // Ids are put in order without repeats, so {7, 3, 7} is sent as the array [3, 7].
        std::vector<std::int64_t> sorted(processIDs->begin(), processIDs->end());
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        // One JSON array parameter, however many ids the caller passes.
        condition += " AND parentProcessID IN (SELECT value FROM json_each(?))";
        arguments.emplace_back(sql::jsonArray(sorted));
    }
    const std::int64_t limit = flowLimit();
    return snap.pool->read([&](DatabaseConnection& db) {
        Assembly assembly = assembleFlows(db, condition, arguments, limit, current, !processIDs);
        return FlowFetchResult{std::move(assembly.processes), assembly.largestFlowID};
    });
}

// Returns flows newer than an id, a time, or either; with neither given, those in the selected
// time interval.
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
    // Either test is enough. With since 500 and time 1000, row 501 stamped 990 matches by id and
    // row 400 stamped 1010 by time. The OR is also why the condition is wrapped in parentheses
    // below: AND binds tighter and would otherwise guard the id test alone.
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
    // "+" keeps the planner off the parentProcessID index, which every row passes.
    condition = "+parentProcessID > 0 AND (" + condition + ")";
    const std::int64_t limit = flowLimit();
    return snap.pool->read([&](DatabaseConnection& db) {
        Assembly assembly = assembleFlows(db, condition, arguments, limit, current, !since && !sinceTimestamp);
        return FlowFetchResult{std::move(assembly.processes), assembly.largestFlowID};
    });
}

// For each wanted hostname or address, lists the apps that contacted it, latest first. A name with
// no match among the newest flows has no entry in the map.
std::map<std::string, std::vector<std::string>> DatabaseService::fetchAppNames(const std::vector<std::string>& connectingTo,
                                                                               std::int64_t limitPerDomain,
                                                                               std::int64_t recentFlowCount) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& name : connectingTo) {
        if (!name.empty() && seen.insert(name).second) names.push_back(name);
    }
    std::map<std::string, std::vector<std::string>> result;
    // With nothing to look for this returns before the connection check, so it does not throw even
    // when disconnected.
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
        // The window is counted in ids, not rows: with a highest id of 1000 and a count of 200,
        // ids 801 to 1000 are searched, and gaps left by deleted flows make it hold fewer.
        query.bind(2, recentFlowCount);
        while (query.executeStep()) {
            std::optional<std::string> key;
            // Hostname is tried before address, so a flow that matches by both is listed under its
            // hostname only.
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
            std::string path = pathColumn.isNull() ? std::string() : sql::boundedText(pathColumn);
            std::string appName;
            // A blank path gives the fixed system process name, whatever the name column holds;
            // with a path but no name, the path itself is shown.
            if (trimmedWhitespaceAndNewlines(path).empty()) {
                appName = std::string(Process::systemNetworkProcessName);
            } else {
                appName = nameColumn.isNull() ? path : sql::boundedText(nameColumn);
            }
            auto& list = out[*key];
            // One app can come back in several rows, for example with two addresses of one host,
            // so repeats are checked. Rows arrive latest first, so the limit keeps the most
            // recently seen names.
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
