#pragma once
// How the activity database reaches the distributed bus between the app and the filter host.

#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/notification_center.h"

namespace cg::database_bus {

// Posts to every process on the bus (no object, delivered at once).
void post(std::string_view name, const nlohmann::json& userInfo);
// An observation on the bus; it ends when the last copy is released.
using Observation = std::shared_ptr<void>;

// Observes a name from the senders the bus believes. Callbacks run on the bus's thread.
[[nodiscard]] Observation observe(std::string_view name, NotificationCenter::Callback callback);

}  // namespace cg::database_bus
