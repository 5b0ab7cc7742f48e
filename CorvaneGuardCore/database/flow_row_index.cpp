/*
 * Remembers process and flow row ids so that recording finds its rows without scanning the flow
 * table. A lookup of flow rows takes candidates by hash from the loaded rows of the process and
 * from those staged in the running transaction, then lets SQL confirm them. A commit moves staged
 * additions into the lasting maps; the discard methods drop them with the transaction or savepoint
 * they belong to. One mutex guards this state, and the private helpers that touch it expect it to
 * be held.
 */
#include "database/flow_row_index.h"

#include <algorithm>
#include <string_view>

#include "database/sql_support.h"

namespace cg {

namespace {

std::uint64_t hashOf(std::string_view text) {
    // FNV-1a: stable and cheap; collisions are resolved by the SQL confirmation.
    std::uint64_t h = 1469598103934665603ull;
    // Unsigned on purpose: where char is signed, a byte such as 0xC3 would be sign-extended and
    // change the hash.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Keeps the candidate rows that really match, by row id.
std::vector<std::int64_t> confirm(DatabaseConnection& db, const std::vector<std::int64_t>& candidates, const char* condition,
                                  const std::string& value) {
    std::vector<std::int64_t> matching;
    if (candidates.empty()) return matching;
    // Comparing the real text removes hash collisions. After a savepoint rollback a row can be a
    // candidate twice, as staged and as reloaded; the query still returns it once.
    auto& query = db.statement(std::string("SELECT id FROM flow WHERE ") + sql::idsMatch(candidates.size()) + " AND " + condition);
    sql::bindIDs(query, candidates);
    query.bind(":value", value);
    while (query.executeStep()) matching.push_back(query.getColumn(0).getInt64());
    query.reset();
    return matching;
}

}  // namespace

// Staged entries are searched first, newest first, so a transaction sees its own rows. The id is
// not checked against the table, so whoever deletes process rows must call invalidate.
std::optional<std::int64_t> FlowRowIndex::processID(bool byBundleID, const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = stagedProcesses_.rbegin(); it != stagedProcesses_.rend(); ++it) {
        if (it->first.first == byBundleID && it->first.second == key) return it->second;
    }
    auto& map = byBundleID ? processesByBundleID_ : processesByPath_;
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

void FlowRowIndex::stageProcess(bool byBundleID, const std::string& key, std::int64_t id) {
    std::lock_guard lock(mutex_);
    stagedProcesses_.push_back({{byBundleID, key}, id});
}

std::vector<std::int64_t> FlowRowIndex::candidates(const Entries& entries, std::uint64_t hash) {
    std::vector<std::int64_t> out;
    // A binary search, so entries must be sorted. The 0 is a filler, as only hashes are compared:
    // looking for 9 in (5,1), (9,4), (9,8) gives the ids 4 and 8.
    auto range = std::equal_range(entries.begin(), entries.end(), std::make_pair(hash, std::int64_t{0}),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

// With hashes 3, 9 in place and 5, 4 appended, sortedPart is 2: the tail becomes 4, 5 and the
// merge gives 3, 4, 5, 9.
void FlowRowIndex::mergeFrom(Entries& entries, std::size_t sortedPart) {
    if (sortedPart == entries.size()) return;
    const auto middle = entries.begin() + static_cast<std::ptrdiff_t>(sortedPart);
    std::sort(middle, entries.end());
    std::inplace_merge(entries.begin(), middle, entries.end());
}

// Loads all flow rows of the process on first use and answers from memory afterwards. The
// reference is good only until rows_ is cleared.
FlowRowIndex::ProcessRows& FlowRowIndex::rowsOf(DatabaseConnection& db, std::int64_t processID) {
    auto found = rows_.find(processID);
    if (found != rows_.end()) return found->second;
    ProcessRows rows;
    auto& query = db.statement("SELECT id, hostname, ip FROM flow WHERE parentProcessID = ?");
    query.bind(1, processID);
    while (query.executeStep()) {
        const std::int64_t id = query.getColumn(0).getInt64();
        SQLite::Column hostname = query.getColumn(1);
        if (!hostname.isNull() && hostname.getBytes() > 0) rows.byHostname.emplace_back(hashOf(hostname.getString()), id);
        // Named rows are entered by address too; the condition in addressOnlyRows filters them
        // out.
        rows.byAddress.emplace_back(hashOf(query.getColumn(2).getString()), id);
    }
    query.reset();
    std::sort(rows.byHostname.begin(), rows.byHostname.end());
    std::sort(rows.byAddress.begin(), rows.byAddress.end());
    return rows_.emplace(processID, std::move(rows)).first->second;
}

// The mutex covers only the gathering of candidates; the confirming query works on a local list.
std::vector<std::int64_t> FlowRowIndex::namedRows(DatabaseConnection& db, std::int64_t processID, const std::string& hostname) {
    std::vector<std::int64_t> found;
    {
        std::lock_guard lock(mutex_);
        const auto hash = hashOf(hostname);
        found = candidates(rowsOf(db, processID).byHostname, hash);
        stagedRows(stagedByHostname_, processID, hash, true, found);
    }
    return confirm(db, found, "hostname = :value", hostname);
}

std::vector<std::int64_t> FlowRowIndex::addressOnlyRows(DatabaseConnection& db, std::int64_t processID, const std::string& ip) {
    std::vector<std::int64_t> found;
    {
        std::lock_guard lock(mutex_);
        const auto hash = hashOf(ip);
        found = candidates(rowsOf(db, processID).byAddress, hash);
        stagedRows(stagedByAddress_, processID, hash, false, found);
    }
    return confirm(db, found, "ip = :value AND (hostname IS NULL OR hostname = '')", ip);
}

void FlowRowIndex::stageFlow(std::int64_t processID, const std::optional<std::string>& hostname, const std::string& ip,
                             std::int64_t rowID) {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> named;
    if (hostname && !hostname->empty()) named = hashOf(*hostname);
    stagedFlows_.push_back({processID, named, hashOf(ip), rowID});
    appendStaged(stagedFlows_.size() - 1);
}

// Mixing in the process id spreads one host name used by many processes over different keys. The
// unsigned product simply wraps around.
std::uint64_t FlowRowIndex::stagedKey(std::int64_t processID, std::uint64_t hash) {
    return hash ^ (static_cast<std::uint64_t>(processID) * 0x9E3779B97F4A7C15ull);
}

void FlowRowIndex::appendStaged(std::size_t index) {
    const StagedFlow& flow = stagedFlows_[index];
    if (flow.hostname) stagedByHostname_.emplace(stagedKey(flow.processID, *flow.hostname), index);
    stagedByAddress_.emplace(stagedKey(flow.processID, flow.ip), index);
}

void FlowRowIndex::stagedRows(const std::unordered_multimap<std::uint64_t, std::size_t>& index, std::int64_t processID,
                              std::uint64_t hash, bool byHostname, std::vector<std::int64_t>& out) const {
    auto [begin, end] = index.equal_range(stagedKey(processID, hash));
    for (auto it = begin; it != end; ++it) {
        const StagedFlow& staged = stagedFlows_[it->second];
        // The key mixes process and hash; both are checked.
        if (staged.processID != processID) continue;
        // An unnamed flow has an empty optional here, which equals no hash, so it cannot match by
        // name.
        if (byHostname ? staged.hostname == hash : staged.ip == hash) out.push_back(staged.rowID);
    }
}

// The two maps hold positions in stagedFlows_, so they must be emptied together with it.
void FlowRowIndex::clearStaged() {
    stagedProcesses_.clear();
    stagedFlows_.clear();
    stagedByHostname_.clear();
    stagedByAddress_.clear();
}

void FlowRowIndex::commitStaged() {
    std::lock_guard lock(mutex_);
    for (auto& [key, id] : stagedProcesses_) (key.first ? processesByBundleID_ : processesByPath_)[key.second] = id;
    // Appended, then merged once per process: put in place one by one, each new row moved all
    // the rows after it, and new addresses of a program with 65,536 rows (a flood of blocked
    // connections to many addresses) were written at a quarter of the rate.
    std::unordered_map<ProcessRows*, std::pair<std::size_t, std::size_t>> sortedParts;
    for (const auto& flow : stagedFlows_) {
        auto found = rows_.find(flow.processID);
        // A process whose rows were never loaded is loaded whole on its next lookup.
        if (found == rows_.end()) continue;
        ProcessRows& rows = found->second;
        // Notes the sizes before this process's first append; try_emplace leaves them alone
        // afterwards. With 100 entries and three added, the merge still starts at 100.
        sortedParts.try_emplace(&rows, rows.byHostname.size(), rows.byAddress.size());
        if (flow.hostname) rows.byHostname.emplace_back(*flow.hostname, flow.rowID);
        rows.byAddress.emplace_back(flow.ip, flow.rowID);
    }
    for (auto& [rows, sorted] : sortedParts) {
        mergeFrom(rows->byHostname, sorted.first);
        mergeFrom(rows->byAddress, sorted.second);
    }
    clearStaged();
}

std::pair<std::size_t, std::size_t> FlowRowIndex::stagedMark() {
    std::lock_guard lock(mutex_);
    return {stagedProcesses_.size(), stagedFlows_.size()};
}

void FlowRowIndex::discardStagedSince(std::pair<std::size_t, std::size_t> mark) {
    std::lock_guard lock(mutex_);
    if (stagedProcesses_.size() > mark.first) stagedProcesses_.resize(mark.first);
    if (stagedFlows_.size() > mark.second) {
        // With six flows staged and a mark of 4, positions 4 and 5 go, and both maps are rebuilt
        // from the remaining four.
        stagedFlows_.resize(mark.second);
        stagedByHostname_.clear();
        stagedByAddress_.clear();
        for (std::size_t i = 0; i < stagedFlows_.size(); ++i) appendStaged(i);
    }
    // Rows loaded inside the rolled-back part may name rows that no longer exist.
    rows_.clear();
}

void FlowRowIndex::discardStaged() {
    std::lock_guard lock(mutex_);
    clearStaged();
    // A lookup in the failed transaction may have loaded rows it wrote itself.
    rows_.clear();
}

// Unlike the discard methods, this also empties the process maps, whose committed ids may now name
// deleted rows.
void FlowRowIndex::invalidate() {
    std::lock_guard lock(mutex_);
    processesByBundleID_.clear();
    processesByPath_.clear();
    rows_.clear();
    clearStaged();
}

}  // namespace cg
