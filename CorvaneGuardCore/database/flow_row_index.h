#pragma once
// The recorder's memory of which rows exist, so that recording a flow does not walk all rows of
// its process (the flow table has no index on host name or address, and the schema is fixed).
// It knows process rows by their recording key and, per process, the flow rows by a hash of the
// host name and of the address; every hit is confirmed by SQL on the row ids, so a hash
// collision never matches the wrong row. Used only under the writer connection: lookups load
// what they need in the current transaction, additions are staged (and seen by later lookups in
// the same transaction) and kept only when the transaction commits, and anything that deletes
// rows forgets everything.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/database_pool.h"

namespace cg {

class FlowRowIndex {
public:
    // The process row recorded under the key (bundle identifier or executable path).
    std::optional<std::int64_t> processID(bool byBundleID, const std::string& key);
    void stageProcess(bool byBundleID, const std::string& key, std::int64_t id);

    // Rows of the process whose host name is exactly `hostname`.
    std::vector<std::int64_t> namedRows(DatabaseConnection& db, std::int64_t processID, const std::string& hostname);
    // Rows of the process with no (or an empty) host name whose address is exactly `ip`.
    std::vector<std::int64_t> addressOnlyRows(DatabaseConnection& db, std::int64_t processID, const std::string& ip);
    void stageFlow(std::int64_t processID, const std::optional<std::string>& hostname, const std::string& ip, std::int64_t rowID);

    void commitStaged();
    void discardStaged();
    // A point in the staged additions; what was staged after it goes when a savepoint rolls back.
    std::pair<std::size_t, std::size_t> stagedMark();
    void discardStagedSince(std::pair<std::size_t, std::size_t> mark);
    // Rows were deleted: everything is read again on demand.
    void invalidate();

private:
    using Entries = std::vector<std::pair<std::uint64_t, std::int64_t>>;  // (hash, row id), sorted
    struct ProcessRows {
        Entries byHostname;
        Entries byAddress;
    };
    struct StagedFlow {
        std::int64_t processID;
        std::optional<std::uint64_t> hostname;
        std::uint64_t ip;
        std::int64_t rowID;
    };

    ProcessRows& rowsOf(DatabaseConnection& db, std::int64_t processID);
    static std::vector<std::int64_t> candidates(const Entries& entries, std::uint64_t hash);
    // Sorts what follows the first sortedPart entries (sorted already) into them.
    static void mergeFrom(Entries& entries, std::size_t sortedPart);

    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> processesByBundleID_;
    std::unordered_map<std::string, std::int64_t> processesByPath_;
    std::unordered_map<std::int64_t, ProcessRows> rows_;
    std::vector<std::pair<std::pair<bool, std::string>, std::int64_t>> stagedProcesses_;
    std::vector<StagedFlow> stagedFlows_;
    // Indexes into stagedFlows_ by process and hash, so a batch's lookups do not walk all it staged.
    std::unordered_multimap<std::uint64_t, std::size_t> stagedByHostname_;
    std::unordered_multimap<std::uint64_t, std::size_t> stagedByAddress_;

    static std::uint64_t stagedKey(std::int64_t processID, std::uint64_t hash);
    void appendStaged(std::size_t index);
    void stagedRows(const std::unordered_multimap<std::uint64_t, std::size_t>& index, std::int64_t processID, std::uint64_t hash,
                    bool byHostname, std::vector<std::int64_t>& out) const;
    void clearStaged();
};

}  // namespace cg
