/*
 * Answers a time range's process list from memory where it can, choosing on each call between
 * handing back the kept list, merging in the rows read since, and reading the whole range. The
 * decision rests on the table's facts, compared with those stored beside the kept list. Each range
 * has its own entry and mutex, held through the database reads, so calls for one range queue while
 * other ranges go on. A merge that can't be sure of its result declines, and the call falls
 * through to the full read.
 */
#include "automation/recent_activity_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "foundation/app_config.h"

namespace brenvik::automation {

namespace {

using FlowPtr = std::shared_ptr<cg::Flow>;

// Visits the plain flows first and then the IP flows, if the process has that second list: a
// visitor sees two runs, not one sorted list.
template <typename Visit>
void forEachFlow(const cg::Process& process, Visit&& visit) {
    for (const auto& flow : process.flows()) visit(flow);
    if (process.ips()) {
        for (const auto& flow : *process.ips()) visit(flow);
    }
}

}  // namespace

RecentActivityCache& RecentActivityCache::shared() {
    // Allocated once and never deleted, so no destructor runs at exit while another thread may
    // still be using the cache.
    static RecentActivityCache* instance = new RecentActivityCache();
    return *instance;
}

RecentActivityCache::RecentActivityCache(Environment environment) : environment_(std::move(environment)) {
    // The database and the limit are asked for on every call of processes(), so a replaced service
    // or a changed preference is noticed by the next one.
    if (!environment_.database) environment_.database = [] { return cg::DatabaseService::shared(); };
    if (!environment_.wallClock) environment_.wallClock = cg::platform::WallClock::system();
    if (!environment_.flowLimit) environment_.flowLimit = [] { return cg::AppConfig::shared().maxInMemoryFlowsPerProcess(); };
}

// Every index must stay below the size of entries_. A value outside the enumerators shares the
// slot of the last 24 hours.
std::size_t RecentActivityCache::slot(cg::RecentFlowsTimeInterval range) {
    switch (range) {
        case cg::RecentFlowsTimeInterval::last15Minutes: return 0;
        case cg::RecentFlowsTimeInterval::lastHour: return 1;
        case cg::RecentFlowsTimeInterval::last24Hours: return 2;
        case cg::RecentFlowsTimeInterval::last7Days: return 3;
        case cg::RecentFlowsTimeInterval::last30Days: return 4;
    }
    return 2;
}

std::optional<RecentActivityCache::Read> RecentActivityCache::lastRead(cg::RecentFlowsTimeInterval range) const {
    const auto& found = entries_[slot(range)];
    // Waits for a running processes() call of the same range, which holds this mutex until it
    // returns.
    std::lock_guard lock(found.mutex);
    return found.lastRead;
}

std::optional<RecentActivityCache::TableState> RecentActivityCache::readState(cg::DatabasePool& pool) {
    return pool.read([](cg::DatabaseConnection& db) -> std::optional<TableState> {
        // Each an index lookup, but the count, which walks the smallest index.
        auto& query = db.statement(
            "SELECT (SELECT seq FROM sqlite_sequence WHERE name = 'flow'), (SELECT MAX(createdAt) FROM flow), "
            "(SELECT COUNT(*) FROM flow)");
        std::optional<TableState> state;
        if (query.executeStep()) {
            const auto sequence = query.getColumn(0);
            const auto newest = query.getColumn(1);
            const auto rows = query.getColumn(2);
            // A time stored as text would not order as the reads compare it: no state, no keeping.
            if ((sequence.isNull() || sequence.getType() == SQLITE_INTEGER) &&
                (newest.isNull() || newest.getType() == SQLITE_FLOAT || newest.getType() == SQLITE_INTEGER)) {
                // A null sequence counts as 0. A null newest time stays nullopt, which orders
                // below every number, so the first rows added to an empty table still pass the
                // newest-time test in processes().
                state = TableState{sequence.isNull() ? 0 : sequence.getInt64(),
                                   newest.isNull() ? std::nullopt : std::optional<double>(newest.getDouble()), rows.getInt64()};
            }
        }
        // The columns must be read before the reset, which ends the statement's read.
        query.reset();
        return state;
    });
}

std::int64_t RecentActivityCache::rowsAbove(cg::DatabasePool& pool, std::int64_t id) {
    return pool.read([id](cg::DatabaseConnection& db) {
        auto& query = db.statement("SELECT COUNT(*) FROM flow WHERE id > ?");
        query.bind(1, id);
        const std::int64_t rows = query.executeStep() ? query.getColumn(0).getInt64() : 0;
        query.reset();
        return rows;
    });
}

// A kept process that nothing touched is shared as it is. A touched one gets a new list: its kept
// flows without those read again, plus the fetched ones. Nullopt tells the caller to read the
// whole range instead.
std::optional<RecentActivityCache::ProcessList> RecentActivityCache::merged(const ProcessList& kept, const TableState& since,
                                                                            ProcessList fetched, std::int64_t flowLimit) {
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, flowLimit));
    std::unordered_map<std::int64_t, std::shared_ptr<cg::Process>> fresh;
    std::unordered_set<std::int64_t> reread;
    for (auto& process : fetched) {
        // A process without a readable row: what a full read makes of it is its own affair.
        if (process->totalFlowCount() == 0) return std::nullopt;
        // The ids are collected before the pointer is moved into the map.
        forEachFlow(*process, [&](const FlowPtr& flow) { reread.insert(flow->databaseID()); });
        fresh.emplace(process->databaseID(), std::move(process));
    }
    ProcessList result;
    result.reserve(kept.size() + fresh.size());
    for (const auto& process : kept) {
        auto update = fresh.find(process->databaseID());
        // Rows above the old sequence are taken from the new read only: one deleted since must go.
        bool later = false;
        // The facts are read before the list, so the list may hold rows inserted between the two:
        // with a stored sequence of 100 it can already contain row 101.
        forEachFlow(*process, [&](const FlowPtr& flow) { later = later || flow->databaseID() > since.sequence; });
        if (update == fresh.end() && !later) {
            result.push_back(process);
            continue;
        }
        cg::Process::FlowList flows;
        flows.reserve(process->totalFlowCount() + (update == fresh.end() ? 0 : update->second->totalFlowCount()));
        std::size_t dropped = 0;
        forEachFlow(*process, [&](const FlowPtr& flow) {
            // A row that was read again is not counted as dropped, since the fetched list supplies
            // it. Only a row above the old sequence that the new read lacks counts as lost.
            if (reread.count(flow->databaseID())) return;
            if (flow->databaseID() > since.sequence) {
                ++dropped;
                return;
            }
            flows.push_back(flow);
        });
        // A full process that lost a row may now reach rows it did not keep.
        if (dropped > 0 && process->totalFlowCount() >= limit) return std::nullopt;
        // The process's own fields come from the newer read when there is one.
        const cg::Process* rowOf = process.get();
        if (update != fresh.end()) {
            forEachFlow(*update->second, [&](const FlowPtr& flow) { flows.push_back(flow); });
            rowOf = update->second.get();
        }
        std::sort(flows.begin(), flows.end(), [](const FlowPtr& a, const FlowPtr& b) { return cg::DatabaseService::readsBefore(*a, *b); });
        // The cut must follow the sort: with a limit of 3, kept times 50, 40, 30 and a fetched 60
        // leave 60, 50, 40.
        if (flows.size() > limit) flows.resize(limit);
        if (!flows.empty()) result.push_back(rowOf->withFlows(flows));
        // What remains in the map after the loop is appended as new, so a merged process has to
        // leave it or it would be listed twice.
        if (update != fresh.end()) fresh.erase(update);
    }
    for (auto& [id, process] : fresh) result.push_back(std::move(process));
    // The map has no useful order, and new flows can move a kept process up the list.
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return cg::DatabaseService::readsBefore(*a, *b); });
    return result;
}

RecentActivityCache::ProcessList RecentActivityCache::pruned(const ProcessList& processes, double cutoff) {
    // Written as a negated comparison so that a time equal to the cutoff, or NaN, counts as
    // expired.
    const auto expired = [cutoff](const FlowPtr& flow) { return !(flow->createdAt() > cutoff); };
    ProcessList result;
    result.reserve(processes.size());
    for (const auto& process : processes) {
        // Each list is newest first: the expired flows are its tail.
        const bool any = (!process->flows().empty() && expired(process->flows().back())) ||
                         (process->ips() && !process->ips()->empty() && expired(process->ips()->back()));
        if (!any) {
            result.push_back(process);
            continue;
        }
        cg::Process::FlowList flows;
        forEachFlow(*process, [&](const FlowPtr& flow) {
            if (!expired(flow)) flows.push_back(flow);
        });
        // A process whose flows have all expired drops out of the list.
        if (!flows.empty()) result.push_back(process->withFlows(flows));
    }
    return result;
}

RecentActivityCache::ProcessList RecentActivityCache::processes(cg::RecentFlowsTimeInterval range) {
    auto database = environment_.database();
    auto pool = database ? database->pool() : nullptr;
    if (!database || !pool || !database->isConnected()) {
        // The read itself says why it cannot run.
        if (!database) throw cg::DatabaseServiceError(cg::DatabaseServiceError::Code::databaseNotInitialized);
        return database->fetchProcessesWithRecentFlows(range, std::nullopt).processes;
    }
    auto& kept = entries_[slot(range)];
    std::lock_guard lock(kept.mutex);
    const double cutoff = environment_.wallClock->secondsSince1970() - cg::timeInterval(range);
    const std::int64_t limit = std::max<std::int64_t>(1, environment_.flowLimit());
    // Taken before any fetch: a row committed in between is then looked at again by the next call.
    // Facts taken afterwards could cover a row the list lacks.
    const auto state = readState(*pool);
    // Pruning can only remove rows, so a cutoff earlier than the kept one rules the list out. An
    // expired pool locks to null and never equals the current one.
    const bool usable = state && kept.state && kept.pool.lock() == pool && kept.flowLimit == limit && cutoff >= kept.cutoff;

    // Take kept facts of sequence 100 and 40 rows. With three ids now above 100, a count of 43
    // allows a merge; 42 means an older row is gone, and the range is read afresh.
    std::optional<ProcessList> current;
    if (usable && *state == *kept.state) {
        current = kept.processes;
        kept.lastRead = Read::kept;
    } else if (usable && state->sequence >= kept.state->sequence && state->newest >= kept.state->newest &&
               state->rows == kept.state->rows + rowsAbove(*pool, kept.state->sequence)) {
        // Nothing older than the last read was deleted: only rows added or seen again.
        std::optional<double> seenSince;
        // The largest double below the newest kept time, so a row seen again at exactly that time
        // still lies above the bound.
        if (kept.state->newest) seenSince = std::nextafter(*kept.state->newest, -std::numeric_limits<double>::infinity());
        current = merged(kept.processes, *kept.state, database->fetchNewFlows(kept.state->sequence, seenSince).processes, limit);
        kept.lastRead = Read::merged;
    }
    // Also reached when merged() declined; lastRead is then overwritten with full.
    if (!current) {
        current = database->fetchProcessesWithRecentFlows(range, std::nullopt).processes;
        kept.lastRead = Read::full;
        // A process listed without a readable row is left to the next full read.
        const bool exact =
            std::none_of(current->begin(), current->end(), [](const auto& process) { return process->totalFlowCount() == 0; });
        if (!exact) {
            // Without stored facts the next call can't use this entry and reads the range in full.
            kept.state.reset();
            kept.processes.clear();
            return std::move(*current);
        }
    }
    // A read that throws never gets here, so the former list and its facts stay together as a
    // matching pair.
    kept.pool = pool;
    kept.flowLimit = limit;
    kept.cutoff = cutoff;
    kept.state = state;
    kept.processes = pruned(*current, cutoff);
    return kept.processes;
}

}  // namespace brenvik::automation
