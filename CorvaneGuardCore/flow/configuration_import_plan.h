#pragma once
// What a configuration import writes into the shared settings: the Block List with its switch,
// the Allow List and the filtering part of the app settings. Plain records; their file format
// belongs to the configuration transfer.

#include <cstdint>
#include <optional>
#include <vector>

#include "flow/connection_values.h"
#include "flow/rules.h"
#include "foundation/recent_flows_time_interval.h"

namespace cg {

struct BlockListConfiguration {
    bool isEnabled = false;
    std::vector<BlockRule> rules;

    bool operator==(const BlockListConfiguration&) const = default;
};

struct AppSettingsConfiguration {
    RecentFlowsTimeInterval selectedTimeInterval = RecentFlowsTimeInterval::last15Minutes;
    bool isCrashReportingEnabled = false;
    bool isSortedAlphabetically = false;
    bool isBackgroundModeEnabled = false;
    bool isLaunchAtLoginEnabled = false;
    bool hidesDockIcon = false;
    bool showsStatusInMenuBar = false;
    std::int64_t statusBarDisplayMode = 0;
    bool showsArrowsInMenuBar = false;
    bool isMapViewOpen = false;
    // The filtering settings; the fields above are app preferences applied elsewhere.
    ConnectionHandlingMode connectionHandlingMode = ConnectionHandlingMode::allowAll;
    bool allowsApplePrograms = true;
    bool allowsDNSTraffic = true;

    bool operator==(const AppSettingsConfiguration&) const = default;
};

// The parts of an import plan that the shared settings hold; an absent part is left as it is.
// The remembered approval decisions travel beside it, in the decision store.
struct ConfigurationImportPlan {
    std::optional<BlockListConfiguration> blockList;
    std::optional<std::vector<AllowRule>> allowList;
    std::optional<AppSettingsConfiguration> appSettings;

    bool operator==(const ConfigurationImportPlan&) const = default;
};

}  // namespace cg
