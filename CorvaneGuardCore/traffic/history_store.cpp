/*
 * Keeps per-subject traffic sums in two SQLite tables, one naming the subjects and one holding a
 * row per subject, resolution and bucket. Writers work on a connection handed in by the caller:
 * persist adds minute counters at all resolutions at once, prune drops old rows, and the delete
 * functions remove the history of given keys. Readers take a pool from the provider, turn a scope
 * into a WHERE fragment with its arguments, and read one resolution at a time. They log a database
 * error and return an empty result, whereas the writers let exceptions reach the caller.
 */
#include "traffic/history_store.h"

#include <SQLiteCpp/Exception.h>

#include <cmath>

#include "database/database_service.h"
#include "foundation/logger.h"

namespace cg {

namespace {

constexpr std::int64_t kMaxSQLInteger = INT64_MAX;
// Stays well under SQLite's bound-parameter limit for id lists.
constexpr std::size_t kIDChunk = 500;

// SQLite integers are signed 64-bit, so the upper half of the unsigned range would otherwise be
// stored as negative numbers.
std::int64_t clampToSQL(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMaxSQLInteger) ? kMaxSQLInteger : static_cast<std::int64_t>(v); }

// Sums are taken with TOTAL, which cannot overflow the way SUM does on 64-bit integers; it is
// exact below 2^53 and saturates here at the largest stored value.
std::uint64_t positiveOrZero(const SQLite::Column& column) {
    if (column.isNull()) return 0;
    double v = column.getDouble();
    // Written as a negated comparison so that NaN gives 0 as well as negatives and fractions below
    // 1.
    if (!(v >= 1)) return 0;
    // The literal becomes 2^63 as a double, so whatever passes this line fits the cast below.
    if (v >= 9223372036854775807.0) return static_cast<std::uint64_t>(kMaxSQLInteger);
    return static_cast<std::uint64_t>(v);
}

// Builds "?,?,?" for 3. Only the number of values enters the SQL text; the values themselves are
// bound. Zero gives an empty list, so callers handle that case beforehand.
std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
    return s;
}

// Binds the filter's arguments in the order of the question marks in its fragment. The index is
// advanced for the caller, who goes on with the parameters that follow the fragment.
void bindArguments(SQLite::Statement& st, const TrafficSubjectFilter& filter, int& index) {
    for (const auto& arg : filter.arguments) {
        if (const auto* text = std::get_if<std::string>(&arg)) {
            st.bind(index++, *text);
        } else {
            st.bind(index++, std::get<std::int64_t>(arg));
        }
    }
}

template <typename F>
void forEachChunk(const std::vector<std::int64_t>& ids, F&& fn) {
    // With 1,200 ids the callback gets 500, 500 and 200; with none it is not called, so no empty
    // IN list is built.
    for (std::size_t i = 0; i < ids.size(); i += kIDChunk) {
        std::vector<std::int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kIDChunk)));
        fn(chunk);
    }
}

// Keeps NULL apart from an empty string, so that the key functions can tell them apart.
std::optional<std::string> optionalText(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

}  // namespace

TrafficHistoryStore::TrafficHistoryStore(PoolProvider readPool) : readPool_(std::move(readPool)) {}

TrafficHistoryStore& TrafficHistoryStore::shared() {
    // Reads the process's activity database; without it every chart and tool total was zero.
    static TrafficHistoryStore store([]() -> std::shared_ptr<DatabasePool> {
        // The service is asked on every fetch, so a database that connects later, or is closed, is
        // noticed without rebuilding the store.
        const auto database = DatabaseService::shared();
        return database && database->isConnected() ? database->pool() : nullptr;
    });
    return store;
}

// Copies the provider under the lock but calls it after release. A slow provider then doesn't hold
// up others, and one that calls back into this store doesn't deadlock on the mutex.
std::shared_ptr<DatabasePool> TrafficHistoryStore::currentReadPool() const {
    PoolProvider provider;
    {
        std::lock_guard lock(mutex_);
        provider = readPool_;
    }
    return provider ? provider() : nullptr;
}

// Takes effect from the next fetch; one that already has its pool carries on with it.
void TrafficHistoryStore::setReadPoolProvider(PoolProvider provider) {
    std::lock_guard lock(mutex_);
    readPool_ = std::move(provider);
}

// Selects the subjects whose samples add up to the scope's own curve. Total, app and destination
// scopes fix both processKey and destination, the pair persist treats as unique, so they match at
// most one subject. The other scopes can match several, which fetchBuckets sums per bucket.
std::optional<TrafficSubjectFilter> TrafficHistoryStore::bucketFilter(const TrafficScope& scope) {
    return std::visit(
        [](const auto& v) -> std::optional<TrafficSubjectFilter> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TrafficScope::Total>) {
                return TrafficSubjectFilter{"subject.processKey = '' AND subject.destination = ''", {}};
            } else if constexpr (std::is_same_v<T, TrafficScope::App>) {
                return TrafficSubjectFilter{"subject.processKey = ? AND subject.destination = ''", {v.processKey}};
            } else if constexpr (std::is_same_v<T, TrafficScope::Destination>) {
                return TrafficSubjectFilter{"subject.processKey = ? AND subject.destination = ?", {v.processKey, v.destination}};
            } else if constexpr (std::is_same_v<T, TrafficScope::IPAddresses>) {
                // The kind numbers in these filters have to match the enum values that persist
                // writes to the kind column.
                return TrafficSubjectFilter{"subject.processKey = ? AND subject.kind = ?", {v.processKey, std::int64_t{3}}};
            } else {
                // An empty key list has no filter at all, and both fetch functions answer that
                // with an empty result without running a query.
                if (v.processKeys.empty()) return std::nullopt;
                TrafficSubjectFilter f{"subject.processKey IN (" + placeholders(v.processKeys.size()) +
                                           ") AND subject.destination = ''",
                                       {}};
                for (const auto& k : v.processKeys) f.arguments.emplace_back(k);
                return f;
            }
        },
        scope.value());
}

// Selects the subjects to list as parts of the scope, one row each. The total is split into
// subjects of kind 1 and an app into its kinds 2 and 3, while a destination has no parts. For the
// remaining scopes the subjects that make up the sum are also the parts, so bucketFilter is
// reused.
std::optional<TrafficSubjectFilter> TrafficHistoryStore::breakdownFilter(const TrafficScope& scope) {
    return std::visit(
        [&](const auto& v) -> std::optional<TrafficSubjectFilter> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TrafficScope::Total>) {
                return TrafficSubjectFilter{"subject.kind = ?", {std::int64_t{1}}};
            } else if constexpr (std::is_same_v<T, TrafficScope::App>) {
                return TrafficSubjectFilter{"subject.processKey = ? AND subject.kind IN (?, ?)",
                                            {v.processKey, std::int64_t{2}, std::int64_t{3}}};
            } else if constexpr (std::is_same_v<T, TrafficScope::Destination>) {
                return std::nullopt;
            } else {
                return bucketFilter(scope);
            }
        },
        scope.value());
}

// Sums the scope's samples per bucket for bucket starts in [from, to). Buckets without rows are
// absent from the map, not zero. No pool, no filter and a database error all look the same to the
// caller: an empty map.
std::map<std::int64_t, TrafficCounter> TrafficHistoryStore::fetchBuckets(const TrafficScope& scope,
                                                                        TrafficResolution resolution, std::int64_t from,
                                                                        std::int64_t to) const {
    std::map<std::int64_t, TrafficCounter> result;
    auto pool = currentReadPool();
    if (!pool) return result;
    auto filter = bucketFilter(scope);
    if (!filter) return result;
    try {
        pool->read([&](DatabaseConnection& db) {
            // The text changes with the scope and, for a key list, with its length, so the
            // statement is not taken from the cache that persist uses.
            auto st = db.uncached(
                "SELECT sample.bucket, TOTAL(sample.bytesOut), TOTAL(sample.bytesIn)\nFROM traffic_subject subject\n"
                "JOIN traffic_sample sample ON sample.subjectID = subject.id\nWHERE " +
                filter->fragment + "\n  AND sample.resolution = ?\n  AND sample.bucket >= ?\n  AND sample.bucket < ?\nGROUP BY sample.bucket");
            int i = 1;
            // The fragment stands first in the WHERE clause, so its arguments must be bound before
            // resolution, from and to.
            bindArguments(st, *filter, i);
            st.bind(i++, traffic_resolution::raw(resolution));
            st.bind(i++, from);
            st.bind(i++, to);
            while (st.executeStep()) {
                result[st.getColumn(0).getInt64()] = {positiveOrZero(st.getColumn(1)), positiveOrZero(st.getColumn(2))};
            }
        });
    } catch (const std::exception& e) {
        Logger::error(std::string("TrafficHistoryStore: Failed to fetch buckets: ") + e.what());
        // Returns a fresh map, so rows read before the error are not passed off as a complete
        // answer.
        return {};
    }
    return result;
}

// Ranks the scope's parts by bytes out plus bytes in over [from, to), largest first. Subjects
// without a sample in the range don't appear, because the join finds no row for them.
std::vector<TrafficBreakdownItem> TrafficHistoryStore::fetchBreakdown(const TrafficScope& scope,
                                                                      TrafficResolution resolution, std::int64_t from,
                                                                      std::int64_t to, long long limit) const {
    std::vector<TrafficBreakdownItem> items;
    auto pool = currentReadPool();
    if (!pool) return items;
    auto filter = breakdownFilter(scope);
    // The limit must be checked here: SQLite takes a negative LIMIT to mean no limit.
    if (limit < 1 || !filter) return items;
    try {
        pool->read([&](DatabaseConnection& db) {
            auto st = db.uncached(
                "SELECT subject.kind, subject.processKey, subject.destination,\n"
                "       TOTAL(sample.bytesOut) AS bytesOut, TOTAL(sample.bytesIn) AS bytesIn\nFROM traffic_subject subject\n"
                "JOIN traffic_sample sample ON sample.subjectID = subject.id\nWHERE " +
                filter->fragment +
                "\n  AND sample.resolution = ?\n  AND sample.bucket >= ?\n  AND sample.bucket < ?\nGROUP BY subject.id\n"
                "ORDER BY TOTAL(sample.bytesOut) + TOTAL(sample.bytesIn) DESC\nLIMIT ?");
            int i = 1;
            bindArguments(st, *filter, i);
            st.bind(i++, traffic_resolution::raw(resolution));
            st.bind(i++, from);
            st.bind(i++, to);
            st.bind(i++, static_cast<std::int64_t>(limit));
            while (st.executeStep()) {
                // Clamped before the cast, since a negative kind would wrap to a huge unsigned
                // number.
                auto raw = std::clamp<std::int64_t>(st.getColumn(0).getInt64(), 0, 255);
                auto kind = TrafficSubject::kindFromRaw(static_cast<std::uint64_t>(raw));
                // A row of unknown kind is skipped after the query has applied its LIMIT, so the
                // list can be shorter than the limit.
                if (!kind) continue;
                items.push_back({{*kind, st.getColumn(1).getString(), st.getColumn(2).getString()},
                                 {positiveOrZero(st.getColumn(3)), positiveOrZero(st.getColumn(4))}});
            }
        });
    } catch (const std::exception& e) {
        Logger::error(std::string("TrafficHistoryStore: Failed to fetch breakdown: ") + e.what());
        return {};
    }
    return items;
}

// Adds each minute counter to its minute, quarter-hour, hour and day rows. It adds to what is
// stored, so passing the same minutes twice counts them twice. No transaction is opened here;
// whether a failure halfway leaves part of the batch written depends on the one the caller holds.
void TrafficHistoryStore::persist(const TrafficMinuteMap& minutes, const Calendar& calendar, DatabaseConnection& db) {
    if (minutes.empty()) return;
    auto& insertSubject = db.statement(
        "INSERT INTO traffic_subject (kind, processKey, destination)\nVALUES (?, ?, ?)\nON CONFLICT (processKey, destination) DO NOTHING");
    auto& selectSubject = db.statement("SELECT id FROM traffic_subject WHERE processKey = ? AND destination = ?");
    // Sums saturate in SQL as they do in memory: an addition past the largest integer stays there.
    auto& upsertSample = db.statement(
        "INSERT INTO traffic_sample (subjectID, resolution, bucket, bytesOut, bytesIn)\nVALUES (?, ?, ?, ?, ?)\n"
        "ON CONFLICT (subjectID, resolution, bucket) DO UPDATE SET\n"
        "    bytesOut = CASE WHEN bytesOut > 9223372036854775807 - excluded.bytesOut THEN 9223372036854775807 ELSE bytesOut + excluded.bytesOut END,\n"
        "    bytesIn = CASE WHEN bytesIn > 9223372036854775807 - excluded.bytesIn THEN 9223372036854775807 ELSE bytesIn + excluded.bytesIn END");

    // Both maps live for this call only. They spare a lookup per repeated subject and a calendar
    // calculation per repeated minute, and no id is remembered past a prune or delete that may
    // remove its row.
    std::unordered_map<TrafficSubject, std::int64_t, TrafficSubjectHash> subjectIDs;
    std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> bucketsByMinute;
    for (const auto& [key, counter] : minutes) {
        // An empty counter would create a subject and four sample rows that add nothing.
        if (counter.isZero()) continue;
        std::int64_t subjectID;
        if (auto it = subjectIDs.find(key.subject); it != subjectIDs.end()) {
            subjectID = it->second;
        } else {
            // Cached statements keep their position and bindings from the last use, so both are
            // cleared before binding again.
            insertSubject.reset();
            insertSubject.clearBindings();
            insertSubject.bind(1, static_cast<std::int64_t>(key.subject.kind));
            insertSubject.bind(2, key.subject.processKey);
            insertSubject.bind(3, key.subject.destination);
            insertSubject.exec();
            // The id is read back by key, because an insert that met an existing row does nothing
            // and yields no id. An existing subject also keeps the kind it was first stored with.
            selectSubject.reset();
            selectSubject.clearBindings();
            selectSubject.bind(1, key.subject.processKey);
            selectSubject.bind(2, key.subject.destination);
            if (!selectSubject.executeStep()) {
                selectSubject.reset();
                continue;
            }
            subjectID = selectSubject.getColumn(0).getInt64();
            // Ends the SELECT once the id is copied; left open, it would hold its read on the
            // table while the samples are written.
            selectSubject.reset();
            subjectIDs.emplace(key.subject, subjectID);
        }
        auto& buckets = bucketsByMinute[key.minuteStart];
        // Empty means this minute hasn't been seen yet, since a filled entry holds one bucket per
        // resolution.
        if (buckets.empty()) {
            for (auto r : traffic_resolution::allCases) {
                // For the minute starting at 1700000040 in a UTC calendar, the buckets start at
                // 1700000040, 1699999200 for both the quarter-hour and the hour, and 1699920000
                // for the day.
                buckets.emplace_back(traffic_resolution::raw(r),
                                     traffic_resolution::bucketStart(r, static_cast<double>(key.minuteStart), calendar));
            }
        }
        for (const auto& [resolution, bucket] : buckets) {
            upsertSample.reset();
            upsertSample.clearBindings();
            upsertSample.bind(1, subjectID);
            upsertSample.bind(2, resolution);
            upsertSample.bind(3, bucket);
            // The clamp also serves the upsert: with a new value between 0 and the largest
            // integer, the subtraction in its overflow test can't itself overflow.
            upsertSample.bind(4, clampToSQL(counter.bytesOut));
            upsertSample.bind(5, clampToSQL(counter.bytesIn));
            upsertSample.exec();
        }
    }
}

// Removes samples past their age limits, then the subjects left without any. The order matters:
// the sample deletes find rows through the subject table, and subjects can be judged empty only
// after the samples are gone.
void TrafficHistoryStore::prune(double now, DatabaseConnection& db) {
    auto& byResolution = db.statement(
        "DELETE FROM traffic_sample\nWHERE subjectID IN (SELECT id FROM traffic_subject)\n  AND resolution = ?\n  AND bucket < ?");
    for (auto r : traffic_resolution::allCases) {
        byResolution.reset();
        byResolution.clearBindings();
        byResolution.bind(1, traffic_resolution::raw(r));
        // Age is judged by the start of a bucket, not its end. With now at 1000.5 and a retention
        // of 500 the cutoff is 500: a bucket starting at 500 stays and one at 499 goes.
        byResolution.bind(2, static_cast<std::int64_t>(std::floor(now - traffic_resolution::retention(r))));
        byResolution.exec();
    }
    // Subjects of kind 3, the ones the IPAddresses scope selects, get a further limit that ignores
    // resolution. Their samples go after 6,048,000 seconds, which is 70 days, even where the
    // general retention is longer.
    auto& ipSamples = db.statement(
        "DELETE FROM traffic_sample\nWHERE subjectID IN (SELECT id FROM traffic_subject WHERE kind = ?)\n  AND bucket < ?");
    ipSamples.reset();
    ipSamples.clearBindings();
    ipSamples.bind(1, std::int64_t{3});
    ipSamples.bind(2, static_cast<std::int64_t>(std::floor(now - 6048000)));
    ipSamples.exec();
    // A subject removed here is inserted anew by persist when it has traffic again.
    db.execute("DELETE FROM traffic_subject\nWHERE NOT EXISTS (SELECT 1 FROM traffic_sample WHERE subjectID = traffic_subject.id)");
}

// Translates row ids into the keys under which traffic is stored. It reads the process and flow
// tables, so it must run before those rows are deleted; ids that no longer exist add nothing. The
// two sets have the form that deleteProcessHistory and deleteDestinationHistory take.
TrafficHistoryStore::DeletedKeys TrafficHistoryStore::fetchProcessKeys(const std::vector<std::int64_t>& processIDs,
                                                                       const std::vector<std::int64_t>& flowIDs,
                                                                       DatabaseConnection& db) {
    DeletedKeys keys;
    forEachChunk(processIDs, [&](const std::vector<std::int64_t>& chunk) {
        auto st = db.uncached("SELECT bundleID, executablePath FROM process WHERE id IN (" + placeholders(chunk.size()) + ")");
        // SQLite numbers its parameters from 1, hence the shift.
        for (std::size_t i = 0; i < chunk.size(); ++i) st.bind(static_cast<int>(i + 1), chunk[i]);
        while (st.executeStep()) {
            auto path = st.getColumn(1).isNull() ? std::string() : st.getColumn(1).getString();
            // Traffic is stored by key, not by process id. If several process rows give the same
            // key, they share one history, and deleting by that key removes it for all of them.
            keys.processKeys.insert(TrafficSubject::processKeyFor(optionalText(st.getColumn(0)), path));
        }
    });
    forEachChunk(flowIDs, [&](const std::vector<std::int64_t>& chunk) {
        // The inner join means that a flow whose process row is gone yields no destination;
        // without the process there is no key to build one from.
        auto st = db.uncached(
            "SELECT flow.hostname, flow.ip, process.bundleID, process.executablePath\nFROM flow\n"
            "JOIN process ON process.id = flow.parentProcessID\nWHERE flow.id IN (" +
            placeholders(chunk.size()) + ")");
        for (std::size_t i = 0; i < chunk.size(); ++i) st.bind(static_cast<int>(i + 1), chunk[i]);
        while (st.executeStep()) {
            auto path = st.getColumn(3).isNull() ? std::string() : st.getColumn(3).getString();
            auto key = TrafficSubject::processKeyFor(optionalText(st.getColumn(2)), path);
            auto ip = st.getColumn(1).isNull() ? std::string() : st.getColumn(1).getString();
            keys.destinations.insert(TrafficSubject::destinationFor(std::move(key), optionalText(st.getColumn(0)), ip));
        }
    });
    return keys;
}

// Removes everything stored under each process key, including its destinations, because the match
// ignores the destination column. Unknown keys delete nothing.
void TrafficHistoryStore::deleteProcessHistory(const std::unordered_set<std::string>& processKeys, DatabaseConnection& db) {
    if (processKeys.empty()) return;
    auto& samples = db.statement("DELETE FROM traffic_sample\nWHERE subjectID IN (SELECT id FROM traffic_subject WHERE processKey = ?)");
    auto& subjects = db.statement("DELETE FROM traffic_subject WHERE processKey = ?");
    for (const auto& key : processKeys) {
        // Samples must go first: their delete looks up ids in the subject table, so with the
        // subject already gone it would match nothing.
        for (auto* st : {&samples, &subjects}) {
            st->reset();
            st->clearBindings();
            st->bind(1, key);
            st->exec();
        }
    }
}

// Removes single destinations, matched by process key and destination together. The samples of the
// app and the total are separate rows and are left as they are, so their sums still include the
// deleted traffic.
void TrafficHistoryStore::deleteDestinationHistory(const TrafficSubjectSet& subjects, DatabaseConnection& db) {
    bool any = false;
    // A set without destinations returns before any statement is prepared.
    for (const auto& s : subjects) any = any || s.isDestination();
    if (!any) return;
    auto& samples = db.statement(
        "DELETE FROM traffic_sample\nWHERE subjectID IN (SELECT id FROM traffic_subject WHERE processKey = ? AND destination = ?)");
    auto& rows = db.statement("DELETE FROM traffic_subject WHERE processKey = ? AND destination = ?");
    for (const auto& s : subjects) {
        // Other subjects in the set are passed over, so an app's own row can't be deleted through
        // this function.
        if (!s.isDestination()) continue;
        // Samples before subjects, for the same reason as in deleteProcessHistory.
        for (auto* st : {&samples, &rows}) {
            st->reset();
            st->clearBindings();
            st->bind(1, s.processKey);
            st->bind(2, s.destination);
            st->exec();
        }
    }
}

}  // namespace cg
