#pragma once
// The processes with flows of each time range for the activity tools, kept between calls: a
// full read of a busy range takes far longer than the tools may. Each call first reads a few
// facts of the flow table through its indexes (the last id handed out, the newest time, the row
// count); while they are unchanged the kept processes, pruned to the range's current cutoff, are
// what a fresh read gives. When only rows were added or seen again, those rows are read and
// merged; any other change (a deleted or cleared row, whoever deleted it) reads the range afresh.
// Rows are assumed to be seen again at a time not before the newest one, as the filter host's
// clock gives them.
//
// Thread-safe. The processes handed out are never changed afterwards: a later call that prunes
// or merges builds new ones, so a caller may keep its list as long as it likes.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "database/database_service.h"
#include "foundation/recent_flows_time_interval.h"
#include "platform/dispatch.h"

namespace brenvik::automation {

class RecentActivityCache {
public:
    using ProcessList = std::vector<std::shared_ptr<cg::Process>>;

    struct Environment {
        // Null: the shared service.
        std::function<std::shared_ptr<cg::DatabaseService>()> database;
        // Null: the system clock.
        std::shared_ptr<cg::platform::WallClock> wallClock;
        // Null: the preference, as the reads use it.
        std::function<std::int64_t()> flowLimit;
    };

    // The instance of the app's tools, over the shared database service.
    static RecentActivityCache& shared();

    explicit RecentActivityCache(Environment environment = {});
    RecentActivityCache(const RecentActivityCache&) = delete;
    RecentActivityCache& operator=(const RecentActivityCache&) = delete;

    // What DatabaseService::fetchProcessesWithRecentFlows(range, no ids) returns now, in its
    // order. Throws as that read does.
    ProcessList processes(cg::RecentFlowsTimeInterval range);

    // What the last call of a range did; for tests.
    enum class Read { full, merged, kept };
    std::optional<Read> lastRead(cg::RecentFlowsTimeInterval range) const;

private:
    // Facts of the flow table that change with every insert, refresh and deletion.
    struct TableState {
        std::int64_t sequence = 0;  // the largest id ever handed out
        std::optional<double> newest;
        std::int64_t rows = 0;
        bool operator==(const TableState&) const = default;
    };
    struct Entry {
        mutable std::mutex mutex;
        std::weak_ptr<cg::DatabasePool> pool;
        std::int64_t flowLimit = 0;
        // Flows at or before it are pruned; a clock set back needs them again.
        double cutoff = 0;
        // The table as it was just before `processes` were read.
        std::optional<TableState> state;
        // Newest first as the read gives them; each list in the read's order.
        ProcessList processes;
        std::optional<Read> lastRead;
    };

    static std::optional<TableState> readState(cg::DatabasePool& pool);
    static std::int64_t rowsAbove(cg::DatabasePool& pool, std::int64_t id);
    // The kept processes merged with a read of the rows added or seen again since `since`.
    static std::optional<ProcessList> merged(const ProcessList& kept, const TableState& since, ProcessList fetched,
                                             std::int64_t flowLimit);
    static ProcessList pruned(const ProcessList& processes, double cutoff);
    static std::size_t slot(cg::RecentFlowsTimeInterval range);

    Environment environment_;
    std::array<Entry, 5> entries_;
};

}  // namespace brenvik::automation
