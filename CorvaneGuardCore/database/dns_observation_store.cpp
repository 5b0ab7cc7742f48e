/*
 * Stores, reads and expires hostname-to-address observations in two linked tables: dns_entries
 * holds a row per hostname, and ip_addresses holds its addresses with their times. Names and raw
 * addresses are normalized and given an expiry, then take the same write path as ready-made
 * observations. That path updates a row it finds and inserts one otherwise. Reads join the tables
 * back into observations. Every operation starts from one snapshot of pool, mode and state;
 * writing, purging and the unexpired read belong to the extension mode, while the filtered read
 * checks only the connection.
 */
#include <algorithm>
#include <unordered_map>

#include "database/database_service.h"
#include "foundation/logger.h"
#include "hostname/dns_normalizers.h"

namespace cg {

namespace {

// The column order is what readObservations relies on for indexes 0 to 3. The text ends in WHERE,
// so a caller must append at least one condition.
const char* const kObservationColumns =
    "SELECT d.hostname, i.ip_address, i.createdAt, i.expiresAt\n"
    "FROM ip_addresses i\n"
    "JOIN dns_entries d ON d.id = i.dns_entry_id\n"
    "WHERE ";

// A row with any of the four columns NULL is skipped.
void readObservations(SQLite::Statement& query, std::vector<DNSStoredObservation>& out) {
    while (query.executeStep()) {
        bool complete = true;
        for (int i = 0; i < 4; ++i) complete = complete && !query.getColumn(i).isNull();
        if (!complete) continue;
        out.push_back(DNSStoredObservation{query.getColumn(0).getString(), query.getColumn(1).getString(),
                                           query.getColumn(2).getDouble(), query.getColumn(3).getDouble()});
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // leaves it ready for another run.
    query.reset();
}

}  // namespace

// Does nothing when the hostname doesn't normalize or no address does; a single bad address is
// dropped and the others are kept. All observations of one call share the same times.
void DatabaseService::storeDNSEntries(const std::string& hostname, const std::vector<std::string>& ips) {
    auto name = normalizedDNSHostname(hostname);
    if (!name) return;
    std::vector<std::string> addresses;
    for (const auto& ip : ips) {
        if (auto address = normalizedIPAddress(ip)) addresses.push_back(std::move(*address));
    }
    if (addresses.empty()) return;
    const double observedAt = now();
    // A lifetime of zero or less becomes one second, so expiresAt is always later than observedAt.
    // With a setting of 300, an observation made at 1000 expires at 1300.
    const double lifetime = std::max(static_cast<double>(environment_.dnsCacheTTLSeconds()), 1.0);
    std::vector<DNSStoredObservation> observations;
    for (auto& address : addresses) observations.push_back({*name, std::move(address), observedAt, observedAt + lifetime});
    storeDNSObservations(observations);
}

// Hostnames and addresses are written exactly as given, so callers that bypass storeDNSEntries
// must normalize them first. Without a connection the batch is logged and dropped; a connected
// service in the app's mode ends in fatal().
void DatabaseService::storeDNSObservations(const std::vector<DNSStoredObservation>& observations) {
    Snapshot snap = snapshot();
    if (!snap.connected()) {
        NELogger::error("DatabaseService: Database not initialized or not connected. Cannot store DNS entries.");
        return;
    }
    if (!snap.extension()) {
        NELogger::error("DatabaseService: Database mode is not the filter service's. Cannot store DNS entries.");
        fatal();
    }
    if (observations.empty()) return;

    // Groups by hostname, keeping list order inside each group.
    std::vector<std::string> order;
    // The groups hold pointers into the caller's vector, which must stay unchanged until the write
    // is done. Hostnames a, b, a give the order a, b, with two observations under a.
    std::unordered_map<std::string, std::vector<const DNSStoredObservation*>> groups;
    for (const auto& observation : observations) {
        auto [it, inserted] = groups.try_emplace(observation.hostname);
        if (inserted) order.push_back(observation.hostname);
        it->second.push_back(&observation);
    }
    try {
        snap.pool->write([&](DatabaseConnection& db) {
            for (const auto& hostname : order) {
                const auto& group = groups[hostname];
                // The entry takes the latest time of its group: 100, 130 and 120 give 130.
                double entryTime = group.front()->observedAt;
                for (const auto* o : group) entryTime = std::max(entryTime, o->observedAt);

                std::int64_t entryID = 0;
                auto& find = db.statement("    SELECT id, createdAt FROM dns_entries WHERE hostname = ? LIMIT 1");
                find.bind(1, hostname);
                if (find.executeStep()) {
                    entryID = find.getColumn(0).getInt64();
                    // The id is read before the reset, because column values are gone once the
                    // statement is reset.
                    find.reset();
                    auto& update = db.statement("    UPDATE dns_entries SET createdAt = :createdAt WHERE id = :id");
                    update.bind(":createdAt", entryTime);
                    update.bind(":id", entryID);
                    update.exec();
                } else {
                    find.reset();
                    auto& insert = db.statement("    INSERT INTO dns_entries (hostname, createdAt) VALUES (:hostname, :createdAt)");
                    insert.bind(":hostname", hostname);
                    insert.bind(":createdAt", entryTime);
                    insert.exec();
                    // Must be read before the address inserts below, which change the last
                    // inserted row id.
                    entryID = db.lastInsertRowID();
                }
                for (const auto* o : group) {
                    // Looked up again for each observation, so a repeated address finds the row
                    // its predecessor just inserted. The last one in list order therefore sets
                    // both times, even if its expiry is earlier.
                    auto& pair = db.statement("    SELECT id FROM ip_addresses\n    WHERE dns_entry_id = ? AND ip_address = ?\n    LIMIT 1");
                    pair.bind(1, entryID);
                    pair.bind(2, o->ipAddress);
                    if (pair.executeStep()) {
                        const std::int64_t rowID = pair.getColumn(0).getInt64();
                        pair.reset();
                        auto& update = db.statement("    UPDATE ip_addresses\n    SET createdAt = :createdAt, expiresAt = :expiresAt\n    WHERE id = :id");
                        update.bind(":createdAt", o->observedAt);
                        update.bind(":expiresAt", o->expiresAt);
                        update.bind(":id", rowID);
                        update.exec();
                    } else {
                        pair.reset();
                        auto& insert = db.statement(
                            "    INSERT INTO ip_addresses (ip_address, createdAt, expiresAt, dns_entry_id)\n"
                            "    VALUES (:ipAddress, :createdAt, :expiresAt, :dnsEntryID)");
                        insert.bind(":ipAddress", o->ipAddress);
                        insert.bind(":createdAt", o->observedAt);
                        insert.bind(":expiresAt", o->expiresAt);
                        insert.bind(":dnsEntryID", entryID);
                        insert.exec();
                    }
                }
            }
        });
    } catch (const std::exception& e) {
        // A failed write is only logged; the caller isn't told that the observations were not
        // stored.
        NELogger::error(std::string("DatabaseService: Failed to store DNS observations: ") + e.what());
        return;
    }
    NELogger::debug([&] { return "DatabaseService: Stored " + std::to_string(observations.size()) + " DNS observations."; });
}

// Filters combine with AND and compare exactly, newest observation first. Expired rows are
// returned too, as long as they haven't been purged. With neither filter the result is empty
// rather than the whole table.
std::vector<DNSStoredObservation> DatabaseService::fetchDNSObservations(const std::optional<std::string>& hostname,
                                                                        const std::optional<std::string>& ip, std::int64_t limit) {
    Snapshot snap = snapshot();
    if (!snap.connected()) throw DatabaseServiceError(DatabaseServiceError::Code::databaseNotInitialized);
    std::vector<std::string> conditions;
    std::vector<std::string> arguments;
    if (hostname) {
        conditions.push_back("d.hostname = ?");
        arguments.push_back(*hostname);
    }
    if (ip) {
        conditions.push_back("i.ip_address = ?");
        arguments.push_back(*ip);
    }
    if (conditions.empty()) return {};
    std::string sql = kObservationColumns;
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "") + conditions[i];
    sql += "\nORDER BY i.createdAt DESC\nLIMIT ?";
    return snap.pool->read([&](DatabaseConnection& db) {
        auto& query = db.statement(sql);
        int index = 1;
        for (const auto& argument : arguments) query.bind(index++, argument);
        // The limit follows the filters, so with both set it is parameter 3. Zero or a negative
        // value becomes 1; SQLite would take a negative LIMIT as no limit.
        query.bind(index, std::max<std::int64_t>(limit, 1));
        std::vector<DNSStoredObservation> out;
        readObservations(query, out);
        return out;
    });
}

std::vector<DNSStoredObservation> DatabaseService::fetchUnexpiredDNSObservations(double now) {
    Snapshot snap = snapshot();
    if (!snap.connected()) {
        NELogger::error("DatabaseService: Database not initialized or not connected. Cannot fetch DNS observations.");
        throw DatabaseServiceError(DatabaseServiceError::Code::databaseNotInitialized);
    }
    if (!snap.extension()) {
        NELogger::error("DatabaseService: fetchUnexpiredDNSObservations called in incorrect database mode.");
        fatal();
    }
    return snap.pool->read([&](DatabaseConnection& db) {
        // Strictly greater: a row expiring at 500 is no longer returned when now is 500, and the
        // purge, using <=, deletes it at that same moment.
        auto& query = db.statement(std::string(kObservationColumns) + "i.expiresAt > ?");
        query.bind(1, now);
        std::vector<DNSStoredObservation> out;
        readObservations(query, out);
        return out;
    });
}

// Returns quietly when disconnected or in the app's mode, unlike the unexpired read, which throws
// or ends in fatal().
void DatabaseService::purgeExpiredDNSObservations(double now) {
    Snapshot snap = snapshot();
    if (!snap.connected() || !snap.extension()) return;
    try {
        snap.pool->write([&](DatabaseConnection& db) {
            // Rows without an expiry go as well; the reads would skip them anyway.
            auto& addresses = db.statement("DELETE FROM ip_addresses WHERE expiresAt IS NULL OR expiresAt <= ?");
            addresses.bind(1, now);
            addresses.exec();
            // Runs after the address delete, so that hostnames which just lost their last address
            // are removed in the same write.
            db.statement("DELETE FROM dns_entries WHERE id NOT IN (SELECT DISTINCT dns_entry_id FROM ip_addresses)").exec();
        });
    } catch (const std::exception& e) {
        NELogger::error(std::string("DatabaseService: Failed to purge expired DNS observations: ") + e.what());
    }
}

// Expiry alone decides what is returned, and the connection and mode rules of
// fetchUnexpiredDNSObservations apply. Hostnames come out sorted by the map, while the addresses
// under each have no promised order.
std::map<std::string, std::vector<std::string>> DatabaseService::fetchRecentDNSEntries(std::int64_t) {
    std::map<std::string, std::vector<std::string>> result;
    for (auto& observation : fetchUnexpiredDNSObservations(now())) {
        result[observation.hostname].push_back(std::move(observation.ipAddress));
    }
    return result;
}

}  // namespace cg
