/*
 * Writes observed flows and their traffic counters to the process and flow tables, deletes rows on
 * request and tells the app about changes. A batch is first grouped by the rows it would write;
 * writeEach then runs the groups in one write transaction, with a savepoint around each, and
 * leaves the SQL to writeRecord or writeTrafficUpdate. Row lookups go through rowIndex_, whose
 * additions stay staged until the commit. The writers report the process they wrote to in
 * itemTouch_, and writeEach gathers these in processTouches_. Announcements are requested after
 * the transaction has returned.
 */
#include <SQLiteCpp/Exception.h>

#include <limits>
#include <string>
#include <tuple>
#include <unordered_map>

#include "database/database_service.h"
#include "database/sql_support.h"
#include "database/traffic_history_hook.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "foundation/throttler.h"

namespace cg {

namespace names = notifications;

namespace {

// Keeps a byte counter between 0 and the largest 64-bit value. Addition overflows only when both
// numbers have the same sign, so the sign of b tells which end was passed. With a = 100 and b =
// -150 the sum is -50 and the result 0.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    return sum < 0 ? 0 : sum;
}

// A process's recording key: its bundle identifier when it has one, else its executable path.
struct RecordingKey {
    bool byBundleID;
    // A reference, not a copy: the key may be used only while the string it refers to is alive and
    // unchanged.
    const std::string& text;
};

// An empty bundle identifier counts as none, so such a process is keyed by its path.
RecordingKey recordingKey(const Process& process) {
    const auto& bundleID = process.bundleID();
    const bool byBundleID = bundleID && !bundleID->empty();
    return {byBundleID, byBundleID ? *bundleID : process.executablePath()};
}

// The process row of the recording key. The traffic update looks processes up the same way.
std::optional<std::int64_t> findProcessRow(DatabaseConnection& db, FlowRowIndex& index, const Process& process) {
    const auto [byBundleID, key] = recordingKey(process);
    if (auto known = index.processID(byBundleID, key)) return known;
    auto& query = byBundleID ? db.statement("SELECT id FROM process WHERE bundleID = ? LIMIT 1")
                             : db.statement("SELECT id FROM process WHERE executablePath = ? LIMIT 1");
    query.bind(1, key);
    std::optional<std::int64_t> id;
    if (query.executeStep()) id = query.getColumn(0).getInt64();
    query.reset();
    // Staged rather than kept at once, because the row may come from the transaction still
    // running. When no row was found nothing is staged, and the next lookup queries again.
    if (id) index.stageProcess(byBundleID, key, *id);
    return id;
}

std::optional<std::string> hostnameSourceText(const Flow& flow) {
    if (!flow.hostnameSource()) return std::nullopt;
    return std::string(rawValue(*flow.hostnameSource()));
}

// Items that write the same rows, in the order of their first item: the same process (by its
// recording key) and the same host name or, without one, the same address. Writing a group at
// once leaves the rows as writing its items one after another would.
template <typename Item, typename Parts>
std::vector<std::vector<const Item*>> groupBySameRows(const std::vector<Item>& items, Parts&& parts) {
    // The groups hold pointers into items, so that vector must outlive them and must not grow
    // meanwhile. The map only finds a group's position; the order comes from this vector.
    std::vector<std::vector<const Item*>> groups;
    std::unordered_map<std::string, std::size_t> byKey;
    byKey.reserve(items.size());
    std::string key;
    for (const auto& item : items) {
        const auto [process, hostname, ip] = parts(item);
        const auto [byBundleID, processKey] = recordingKey(process);
        const bool named = hostname && !hostname->empty();
        const std::string& destination = named ? *hostname : ip;
        key.clear();
        // Path /bin/x with host name db gives the key p6:/bin/xhdb. The length marks where the
        // process key ends, so it cannot run into the destination and look like another pair. The
        // letters keep bundle identifiers apart from paths, and names apart from addresses.
        key += byBundleID ? 'b' : 'p';
        key += std::to_string(processKey.size());
        key += ':';
        key += processKey;
        key += named ? 'h' : 'a';
        key += destination;
        auto [found, inserted] = byKey.try_emplace(key, groups.size());
        if (inserted) groups.emplace_back();
        groups[found->second].push_back(&item);
    }
    return groups;
}

// Sets createdAt (and for named rows the host name source) on the rows.
void touchFlowRows(DatabaseConnection& db, const std::vector<std::int64_t>& rows, double T, bool named,
                   const std::optional<std::string>& source) {
    // Made once: this runs for most records.
    static const std::string namedUpdate =
        "UPDATE flow SET createdAt = :createdAt, hostnameSource = COALESCE(:hostnameSource, hostnameSource) WHERE ";
    static const std::string plainUpdate = "UPDATE flow SET createdAt = :createdAt WHERE ";
    // The first index says whether the rows are named, the second whether the id count differs
    // from one. The text built for two ids serves larger counts too, so four texts are enough.
    static const std::string texts[2][2] = {{plainUpdate + sql::idsMatch(1), plainUpdate + sql::idsMatch(2)},
                                            {namedUpdate + sql::idsMatch(1), namedUpdate + sql::idsMatch(2)}};
    auto& update = db.statement(texts[named][rows.size() != 1]);
    update.bind(":createdAt", T);
    // Only the named text has this parameter. Without a source the COALESCE falls back to the
    // stored value, so a record that lacks one does not erase it.
    if (named) sql::bindOptional(update, ":hostnameSource", source);
    sql::bindIDs(update, rows);
    update.exec();
}

}  // namespace

void DatabaseService::requestNewFlowAnnouncement(NewFlowAnnouncement announcement) {
    // A weak pointer, so a waiting request does not keep the service alive; if the service is gone
    // when the request runs, nothing is posted.
    std::weak_ptr<DatabaseService> weak = weak_from_this();
    Throttler::throttle(notificationThrottler_, std::chrono::seconds(1), mainQueue(), [weak, announcement] {
        if (auto self = weak.lock()) self->postNewFlowInsertedNotification(announcement);
    });
}

void DatabaseService::postNewFlowInsertedNotification(const NewFlowAnnouncement& announcement) {
    nlohmann::json userInfo = nlohmann::json::object();
    // Without a region code the flow is left out, and the app receives an empty object that says
    // only that something changed.
    if (announcement.hasFlow && announcement.regionCode) {
        userInfo["flow"] = nlohmann::json{{"ip", announcement.ip}, {"regionCode", *announcement.regionCode}};
    }
    environment_.postDistributed(names::NewFlowInsertedDatabaseNotification, userInfo);
    Logger::debug([&] {
        return std::string("DatabaseService: Sent NewFlowInsertedDatabaseNotification") + (announcement.hasFlow ? " with flow data" : "");
    });
}

// Records one group, which must not be empty and whose members share process and destination. The
// process row is found or inserted; then the matching flow rows are touched, or a single new one
// is inserted. Existing flow rows keep their byte counts here: writeTrafficUpdate moves those.
void DatabaseService::writeRecord(DatabaseConnection& db, const std::vector<const FlowRecord*>& group) {
    const Flow& flow = *group.front()->flow;
    const Process& process = *group.front()->process;
    std::int64_t processID = 0;
    if (auto found = findProcessRow(db, rowIndex_, process)) {
        processID = *found;
    } else {
        auto& insert = db.statement(
            "INSERT INTO process (name, bundleID, executablePath, uid, bytesSent, bytesReceived, createdAt) "
            "VALUES (:name, :bundleID, :executablePath, :uid, :bytesSent, :bytesReceived, :createdAt)");
        insert.bind(":name", process.name());
        sql::bindOptional(insert, ":bundleID", process.bundleID());
        insert.bind(":executablePath", process.executablePath());
        insert.bind(":uid", process.uid());
        insert.bind(":bytesSent", static_cast<double>(process.bytesSent()));
        insert.bind(":bytesReceived", static_cast<double>(process.bytesReceived()));
        insert.bind(":createdAt", process.createdAt());
        insert.exec();
        // Must be read before any further insert, since it names the connection's latest one.
        // Staging the id lets later groups of this process skip the query.
        processID = db.lastInsertRowID();
        const auto [byBundleID, key] = recordingKey(process);
        rowIndex_.stageProcess(byBundleID, key, processID);
    }

    const double T = now();
    const auto& hostname = flow.hostname();
    // An empty host name counts as a missing one here, in the grouping and in the index. The three
    // must agree, or a group would look up the wrong kind of row.
    const bool named = hostname && !hostname->empty();
    // Each record's source replaces the stored one unless it has none: the group's last one counts.
    std::optional<std::string> source;
    // Sources A, none, B leave B; sources A, none leave A.
    for (const auto* record : group) {
        if (auto recordSource = hostnameSourceText(*record->flow)) source = std::move(recordSource);
    }
    // Every row of this host name (or, without one, of this address) and process.
    const std::vector<std::int64_t> rows =
        named ? rowIndex_.namedRows(db, processID, *hostname) : rowIndex_.addressOnlyRows(db, processID, flow.ip());
    if (!rows.empty()) {
        touchFlowRows(db, rows, T, named, source);
    } else {
        // The group's first record makes the row; the others would only have touched it.
        auto& insert = db.statement(
            "INSERT INTO flow (hostname, hostnameSource, ip, socketProtocol, direction, bytesSent, bytesReceived, "
            "parentProcessID, createdAt, regionCode) VALUES (:hostname, :hostnameSource, :ip, :socketProtocol, "
            ":direction, :bytesSent, :bytesReceived, :parentProcessID, :createdAt, :regionCode)");
        sql::bindOptional(insert, ":hostname", hostname);
        // Rows without a name never take a later record's source: only the first's is written.
        sql::bindOptional(insert, ":hostnameSource", named ? source : hostnameSourceText(flow));
        insert.bind(":ip", flow.ip());
        insert.bind(":socketProtocol", std::string(rawValue(flow.socketProtocol())));
        insert.bind(":direction", rawValue(flow.direction()));
        insert.bind(":bytesSent", static_cast<double>(flow.bytesSent()));
        insert.bind(":bytesReceived", static_cast<double>(flow.bytesReceived()));
        insert.bind(":parentProcessID", processID);
        insert.bind(":createdAt", T);
        sql::bindOptional(insert, ":regionCode", flow.regionCode());
        insert.exec();
        // The lookup above has already loaded this process's rows into the index, so without
        // staging later lookups would miss the new one and insert it again.
        rowIndex_.stageFlow(processID, hostname, flow.ip(), db.lastInsertRowID());
    }
    // Set last, once the writes have succeeded; writeEach turns it into the process row's new
    // createdAt.
    itemTouch_ = {processID, T};
}

// Adds the group's deltas to one existing flow row. Unlike writeRecord it creates nothing: if the
// process or the flow is missing it returns false, and writeEach leaves the group out of its
// result.
bool DatabaseService::writeTrafficUpdate(DatabaseConnection& db, const std::vector<const FlowTrafficUpdate*>& group) {
    const FlowTrafficUpdate& change = *group.front();
    const std::string& ip = change.ip;
    const std::optional<std::string>& hostname = change.hostname;
    const Process& process = *change.process;
    const std::string& path = process.executablePath();
    auto processID = findProcessRow(db, rowIndex_, process);
    if (!processID) {
        NELogger::debug([&] { return "DatabaseService: Process with path '" + path + "' not found. Cannot update flow traffic."; });
        return false;
    }
    // The row the flow was recorded under; only its counters move, never those of
    // other names on the same address.
    std::vector<std::int64_t> rows = hostname && !hostname->empty() ? rowIndex_.namedRows(db, *processID, *hostname)
                                                                    : rowIndex_.addressOnlyRows(db, *processID, ip);
    const auto noRow = [&] {
        NELogger::debug([&] {
            return "DatabaseService: No existing flow found for IP '" + ip + "' and process ID " + std::to_string(*processID) +
                   ". No update performed.";
        });
        return false;
    };
    if (rows.empty()) return noRow();
    // The newest of them; touched by the first update, it stays the newest for the others.
    static const auto findText = [](std::size_t count) {
        return std::string("SELECT id, bytesSent, bytesReceived FROM flow WHERE ") + sql::idsMatch(count) +
               " ORDER BY createdAt DESC, id DESC LIMIT 1";
    };
    static const std::string findTexts[2] = {findText(1), findText(2)};
    auto& find = db.statement(findTexts[rows.size() != 1]);
    sql::bindIDs(find, rows);
    if (!find.executeStep()) {
        find.reset();
        return noRow();
    }
    const std::int64_t flowID = find.getColumn(0).getInt64();
    // A NULL counter starts from 0.
    std::int64_t sent = byteCountFromStoredValue(find.getColumn(1).isNull() ? 0.0 : find.getColumn(1).getDouble());
    std::int64_t received = byteCountFromStoredValue(find.getColumn(2).isNull() ? 0.0 : find.getColumn(2).getDouble());
    find.reset();
    // The deltas are added one by one and clamped after each, as separate updates would be. From
    // 100, the deltas -150 and 30 give 0 and then 30, whereas adding their sum of -120 would give
    // 0.
    for (const auto* update : group) {
        sent = saturatingAdd(sent, update->bytesSentDelta);
        received = saturatingAdd(received, update->bytesReceivedDelta);
    }
    const double T = now();
    // The new totals replace the stored ones outright, which is correct because the read above and
    // this write share one write transaction.
    auto& update = db.statement(
        "UPDATE flow SET bytesSent = :bytesSent, bytesReceived = :bytesReceived, createdAt = :createdAt WHERE id = :id");
    update.bind(":bytesSent", static_cast<double>(sent));
    update.bind(":bytesReceived", static_cast<double>(received));
    update.bind(":createdAt", T);
    update.bind(":id", flowID);
    update.exec();
    itemTouch_ = {*processID, T};
    return true;
}

// Returns pointers into items for those where write returned true. An item that fails is handed to
// failed and does not stop the ones after it, unless the error means damage or its savepoint
// cannot be rolled back. Then the exception leaves through pool.write and no result is returned,
// so callers must catch it.
template <typename Item, typename Write, typename Failed>
std::vector<const Item*> DatabaseService::writeEach(DatabasePool& pool, const std::vector<Item>& items, Write&& write,
                                                    Failed&& failed) {
    std::vector<const Item*> written;
    pool.write(
        [&](DatabaseConnection& db) {
            for (const auto& item : items) {
                // Each item in a savepoint of its own: one that fails is rolled back alone.
                const auto mark = rowIndex_.stagedMark();
                db.statement("SAVEPOINT item").exec();
                // Cleared so that an item that reports no touch cannot inherit the one before it.
                itemTouch_.reset();
                try {
                    if (write(db, item)) written.push_back(&item);
                    db.statement("RELEASE item").exec();
                    // Taken over only after the savepoint is released, so a rolled-back item does
                    // not move its process's time. A later item of the same process overwrites the
                    // earlier time.
                    if (itemTouch_) processTouches_[itemTouch_->first] = itemTouch_->second;
                } catch (const std::exception& e) {
                    bool rolledBack = true;
                    try {
                        // In SQLite, ROLLBACK TO undoes the changes but leaves the savepoint open;
                        // the RELEASE is needed to close it.
                        db.execute("ROLLBACK TO item");
                        db.execute("RELEASE item");
                    } catch (const std::exception&) {
                        rolledBack = false;
                    }
                    // The transaction itself is gone (SQLite ended it): the whole batch fails.
                    if (!rolledBack) throw;
                    // Without this, later lookups could return ids of rows that were just rolled
                    // back. What earlier items staged stays.
                    rowIndex_.discardStagedSince(mark);
                    failed(item, e);
                    // A broken file fails every item; the batch ends here and the file is replaced.
                    if (isDamage(e)) throw;
                }
            }
            // Each process row written to takes the time of its last item, once per batch.
            for (const auto& [processID, T] : processTouches_) {
                // Part of the same transaction, so the times are kept or lost together with the
                // items. Ten groups of one process cost one update here, not ten.
                auto& touch = db.statement("UPDATE process SET createdAt = :createdAt WHERE id = :id");
                touch.bind(":createdAt", T);
                touch.bind(":id", processID);
                touch.exec();
            }
            processTouches_.clear();
        },
        [&] { rowIndex_.commitStaged(); },
        [&] {
            // Touches left over from a failed batch would otherwise be written by the next one.
            processTouches_.clear();
            rowIndex_.discardStaged();
        });
    return written;
}

// The shared pointers have a deleter that does nothing: they only borrow the caller's objects,
// which must live until the call returns.
void DatabaseService::insertRecords(const Flow& flow, const Process& process) {
    insertRecords(std::vector<FlowRecord>{FlowRecord{std::shared_ptr<const Flow>(&flow, [](const Flow*) {}),
                                                     std::shared_ptr<const Process>(&process, [](const Process*) {})}});
}

// Without a connection the records are dropped with a log entry, not queued. In the wrong mode
// this calls fatal(), while updateFlowTraffic logs and returns.
void DatabaseService::insertRecords(const std::vector<FlowRecord>& records) {
    if (records.empty()) return;
    Snapshot snap = snapshot();
    if (!snap.connected()) {
        logFailure(unavailableInsertLog_, "DatabaseService: Database not initialized or not connected. Cannot insert records.");
        return;
    }
    if (!snap.extension()) {
        NELogger::error("DatabaseService: Database mode is not the filter service's. Cannot insert records.");
        fatal();
    }
    using Group = std::vector<const FlowRecord*>;
    auto failed = [this](const Group&, const std::exception& e) {
        logFailure(insertFailureLog_, std::string("DatabaseService: Failed to insert records: ") + e.what());
    };
    // The tuple type is spelled out with references, so grouping does not copy the strings out of
    // each record.
    const std::vector<Group> groups = groupBySameRows(records, [](const FlowRecord& record) {
        return std::tuple<const Process&, const std::optional<std::string>&, const std::string&>(
            *record.process, record.flow->hostname(), record.flow->ip());
    });
    std::vector<const Group*> written;
    try {
        written = writeEach(
            *snap.pool, groups,
            [this](DatabaseConnection& db, const Group& group) {
                writeRecord(db, group);
                return true;
            },
            failed);
    } catch (const std::exception& e) {
        // Reached when the batch as a whole failed. The groups cannot be empty, because an empty
        // batch returned at the top. Damage goes to recovery instead of this log.
        if (!isDamage(e)) failed(groups.front(), e);
        if (isDamage(e)) recoverFromDamage(e);
        return;
    }
    if (written.empty()) return;
    // Announced only after the commit, so the app never fetches for a change that rolled back.
    // The throttle runs the first request at once and the newest one later; those between
    // would only be replaced.
    const FlowRecord* first = written.front()->front();
    const FlowRecord* last = written.front()->front();
    for (const auto* group : written) {
        for (const auto* record : *group) {
            // The pointers all go into the one records vector, so comparing them compares
            // positions. With records 0 and 2 in one group and 1 in the next, the last record is
            // 2, although the last group holds only 1.
            if (record < first) first = record;
            if (record > last) last = record;
        }
    }
    requestNewFlowAnnouncement(NewFlowAnnouncement{true, first->flow->ip(), first->flow->regionCode()});
    if (last != first) requestNewFlowAnnouncement(NewFlowAnnouncement{true, last->flow->ip(), last->flow->regionCode()});
    scheduleMaintenance();
}

void DatabaseService::updateFlowTraffic(const std::string& ip, const std::optional<std::string>& hostname,
                                        const Process& process, std::int64_t bytesSentDelta, std::int64_t bytesReceivedDelta) {
    updateFlowTraffic(std::vector<FlowTrafficUpdate>{
        FlowTrafficUpdate{ip, hostname, std::shared_ptr<const Process>(&process, [](const Process*) {}), bytesSentDelta,
                          bytesReceivedDelta}});
}

void DatabaseService::updateFlowTraffic(const std::vector<FlowTrafficUpdate>& updates) {
    if (updates.empty()) return;
    Snapshot snap = snapshot();
    if (!snap.connected()) {
        logFailure(unavailableTrafficLog_, "DatabaseService: Database not initialized or not connected. Cannot update flow traffic.");
        return;
    }
    if (!snap.extension()) {
        NELogger::error("DatabaseService: Database mode is not the filter service's. Cannot update flow traffic.");
        return;
    }
    using Group = std::vector<const FlowTrafficUpdate*>;
    // Members of a named group may have different addresses; the message gives that of the first.
    auto failed = [this](const Group& group, const std::exception& e) {
        const FlowTrafficUpdate& change = *group.front();
        logFailure(trafficFailureLog_, "DatabaseService: Failed to update flow traffic for IP '" + change.ip + "' and process path '" +
                                           change.process->executablePath() + "': " + e.what());
    };
    const std::vector<Group> groups = groupBySameRows(updates, [](const FlowTrafficUpdate& change) {
        return std::tuple<const Process&, const std::optional<std::string>&, const std::string&>(*change.process, change.hostname,
                                                                                                change.ip);
    });
    std::vector<const Group*> written;
    try {
        written = writeEach(
            *snap.pool, groups, [this](DatabaseConnection& db, const Group& group) { return writeTrafficUpdate(db, group); }, failed);
    } catch (const std::exception& e) {
        if (!isDamage(e)) failed(groups.front(), e);
        if (isDamage(e)) recoverFromDamage(e);
        return;
    }
    // Groups without a matching process or flow row are not in written, so a batch that changed no
    // counter announces nothing.
    if (written.empty()) return;
    requestNewFlowAnnouncement(NewFlowAnnouncement{});
    for (const auto* group : written) {
        for (const auto* change : *group) NELogger::debug([&] {
            return "DatabaseService: Successfully processed request to update flow traffic for IP '" + change->ip +
                   "' and process path '" + change->process->executablePath() + "'.";
        });
    }
    scheduleMaintenance();
}

// Deletes the listed processes with their flows, then the listed single flows; either list may be
// empty. Errors are logged and not passed to the caller.
void DatabaseService::deleteProcessesAndFlows(const std::vector<std::int64_t>& processIDs, const std::vector<std::int64_t>& flowIDs) {
    Snapshot snap = snapshot();
    if (!snap.connected()) {
        NELogger::error("DatabaseService: Database not initialized or not connected. Cannot delete processes and flows.");
        return;
    }
    if (!snap.extension()) {
        NELogger::error("DatabaseService: Database mode is not the filter service's. Cannot delete processes and flows.");
        return;
    }
    auto deleteRows = [&](DatabaseConnection& db) {
        // The index answers process lookups from memory without checking the table, so a deleted
        // process's id would otherwise become the parent of newly recorded flows.
        rowIndex_.invalidate();
        std::int64_t processes = 0, childFlows = 0, individualFlows = 0;
        if (!processIDs.empty()) {
            // One JSON array parameter, however many ids the app sends.
            const std::string ids = sql::jsonArray(processIDs);
            // Flows go first, so none is left pointing to a removed process. json_each turns [3,7]
            // into the rows 3 and 7.
            auto& flows = db.statement("DELETE FROM flow WHERE parentProcessID IN (SELECT value FROM json_each(?))");
            flows.bind(1, ids);
            flows.exec();
            // changes() covers the latest statement only, so each count is read before the next
            // delete.
            childFlows = db.changes();
            auto& rows = db.statement("DELETE FROM process WHERE id IN (SELECT value FROM json_each(?))");
            rows.bind(1, ids);
            rows.exec();
            processes = db.changes();
        }
        if (!flowIDs.empty()) {
            auto& flows = db.statement("DELETE FROM flow WHERE id IN (SELECT value FROM json_each(?))");
            flows.bind(1, sql::jsonArray(flowIDs));
            flows.exec();
            individualFlows = db.changes();
        }
        NELogger::debug([&] {
            return "DatabaseService: Successfully deleted " + std::to_string(processes) + " processes, " +
                   std::to_string(childFlows) + " child flows, and " + std::to_string(individualFlows) +
                   " individual flows. Process IDs: " + sql::listDescription(processIDs) + ", Flow IDs: " + sql::listDescription(flowIDs);
        });
    };
    try {
        // The traffic recorder removes the rows' history in the same transaction and forgets
        // its counters for them once it commits.
        if (auto traffic = trafficHistoryHook()) {
            traffic->deleteProcessesAndFlows(*snap.pool, processIDs, flowIDs, deleteRows);
        } else {
            snap.pool->write(deleteRows);
        }
    } catch (const std::exception& e) {
        NELogger::error(std::string("DatabaseService: Failed to delete processes and flows: ") + e.what());
    }
}

namespace {

// All or nothing: a missing key, a value that is not an array or a single element that is not an
// integer gives an empty list. [4, "x"] therefore deletes nothing, not just 4.
std::vector<std::int64_t> integerList(const nlohmann::json& userInfo, const char* key) {
    auto found = userInfo.find(key);
    if (found == userInfo.end() || !found->is_array()) return {};
    std::vector<std::int64_t> ids;
    for (const auto& element : *found) {
        if (!element.is_number_integer()) return {};
        // A value above the signed range, such as 9223372036854775808, would turn negative in the
        // conversion below and name a different row.
        if (element.is_number_unsigned() && element.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
        ids.push_back(element.get<std::int64_t>());
    }
    return ids;
}

}  // namespace

void DatabaseService::handleDeleteProcessesAndFlowsNotification(const Notification& notification) {
    if (!snapshot().extension()) {
        NELogger::debug("DatabaseService: Ignoring delete notification - not in filter service mode");
        return;
    }
    if (!notification.userInfo.is_object() || notification.userInfo.empty()) {
        NELogger::error("DatabaseService: Delete notification missing userInfo");
        return;
    }
    // The two lists are read independently: a malformed one becomes empty while the other is still
    // carried out.
    auto processIDs = integerList(notification.userInfo, "processIDs");
    auto flowIDs = integerList(notification.userInfo, "flowIDs");
    NELogger::debug([&] {
        return "DatabaseService: Received delete notification for processes: " + sql::listDescription(processIDs) +
               ", flows: " + sql::listDescription(flowIDs);
    });
    deleteProcessesAndFlows(processIDs, flowIDs);
}

}  // namespace cg
