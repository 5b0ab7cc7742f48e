/*
 * Indexes the earlier request counts by alert id, then stops at the first current alert whose
 * count has grown.
 */
#include "approval/alert_snapshot_change.h"

#include <unordered_map>

namespace cg::InteractiveConnectionAlertSnapshotChange {

bool containsNewConnection(const std::vector<InteractiveConnectionAlert>& previousAlerts,
                           const std::vector<InteractiveConnectionAlert>& currentAlerts) {
    std::unordered_map<std::string, std::int64_t> previous;
    for (const auto& a : previousAlerts) previous[a.id] = a.requestCount;
    for (const auto& a : currentAlerts) {
        auto it = previous.find(a.id);
        // An unseen id counts from 0, so a new alert with requestCount 1 returns true, one with 0
        // does not.
        if (a.requestCount > (it == previous.end() ? 0 : it->second)) return true;
    }
    return false;
}

}  // namespace cg::InteractiveConnectionAlertSnapshotChange
