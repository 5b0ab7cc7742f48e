#pragma once
// Whether a newly received list of waiting alerts holds something not seen before: a new app,
// or an app that tried more connections.

#include <vector>

#include "approval/interactive_connection_alerts.h"

namespace cg::InteractiveConnectionAlertSnapshotChange {

bool containsNewConnection(const std::vector<InteractiveConnectionAlert>& previousAlerts,
                           const std::vector<InteractiveConnectionAlert>& currentAlerts);

}  // namespace cg::InteractiveConnectionAlertSnapshotChange
