#pragma once
// The launch hand-shake with the filter host: crash reports when allowed, the activity database
// opened read-only, the recently-blocked history's events, and the announcement of the user's
// data folder and the app's process id, repeated whenever the filter host asks for it or the
// user's session becomes active again.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "foundation/distributed_notification_center.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "services/session_activity.h"

namespace brenvik::services {

class MainApp : public std::enable_shared_from_this<MainApp> {
public:
    struct Environment {
        // Null: the process's distributed center and main queue.
        std::shared_ptr<cg::DistributedNotificationCenter> distributed;
        std::shared_ptr<cg::platform::Queue> mainQueue;
        // Null steps use the process's shared services.
        std::function<void()> startCrashReports;
        std::function<void()> openDatabaseReadOnly;
        std::function<void()> startRecentBlockedEvents;
        std::function<std::filesystem::path()> applicationSupportFolder;
        std::function<pid_t()> processID;
        // The user's session coming back to the front sends the data again; null: never.
        std::shared_ptr<SessionActivitySource> sessionActivity;
    };

    static std::shared_ptr<MainApp> create(Environment environment = {});

    // Once per launch. Failures are logged by each step; none stops the next.
    void start();
    // Posts ExchangeDataNotification. False (and logged) when the folder cannot be made ready
    // or the bus refused the post.
    bool sendExchangeData();

private:
    explicit MainApp(Environment environment);
    Environment env_;
    cg::platform::BusSubscription exchangeRequests_;
    cg::ObserverToken sessionBecameActive_;
};

}  // namespace brenvik::services
