#pragma once
// Name and icon of an app, by traffic process key, for the traffic popover's titles.

#include <functional>
#include <optional>
#include <string>

#include "foundation/system_utility.h"

namespace brenvik::viewmodels {

struct TrafficAppInfo {
    std::string name;
    cg::IconReference icon;
};
using TrafficAppInfoLookup = std::function<std::optional<TrafficAppInfo>(const std::string& processKey)>;

}  // namespace brenvik::viewmodels
