#pragma once
// How the activity database reaches traffic history without depending on it. Traffic sits above
// the database, but deleting processes and flows, and clearing all activity, must remove their
// traffic history in the same write transaction, serialised with the traffic recorder's writes
// (TrafficRecorder). The filter host installs the traffic component's implementation at start.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "database/database_pool.h"

namespace cg {

class TrafficHistoryHook {
public:
    virtual ~TrafficHistoryHook() = default;
    // In one write transaction on the pool: deletes the traffic history of the given process
    // and flow rows, then runs deleteRows. Serialised with the recorder; drops its unsaved
    // counters of the deleted subjects once the transaction commits. Throws SQLite errors.
    virtual void deleteProcessesAndFlows(DatabasePool& pool, const std::vector<std::int64_t>& processIDs,
                                         const std::vector<std::int64_t>& flowIDs,
                                         const std::function<void(DatabaseConnection&)>& deleteRows) = 0;
    // In one write transaction: runs clearRows, which empties the activity and traffic tables;
    // then drops every unsaved traffic counter. Throws SQLite errors.
    virtual void clearAll(DatabasePool& pool, const std::function<void(DatabaseConnection&)>& clearRows) = 0;
};

void setTrafficHistoryHook(std::shared_ptr<TrafficHistoryHook> hook);
// Null when none is installed (the app, and tests without traffic).
std::shared_ptr<TrafficHistoryHook> trafficHistoryHook();

}  // namespace cg
