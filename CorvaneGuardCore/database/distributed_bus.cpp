/*
 * Forwards posts and observations to the process's default distributed notification center.
 */
#include "database/distributed_bus.h"

#include "foundation/distributed_notification_center.h"

namespace cg::database_bus {

void post(std::string_view name, const nlohmann::json& userInfo) {
    // User information that isn't a JSON object, such as null or an array, is posted as an empty
    // object.
    DistributedNotificationCenter::defaultCenter()->post(name, userInfo.is_object() ? userInfo : nlohmann::json::object());
}

Observation observe(std::string_view name, NotificationCenter::Callback callback) {
    return std::make_shared<platform::BusSubscription>(
        DistributedNotificationCenter::defaultCenter()->addObserver(name, std::move(callback)));
}

}  // namespace cg::database_bus
