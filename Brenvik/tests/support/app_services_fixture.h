#pragma once
// The core services an app test talks to, private to the test: a settings file with the Allow
// and Block List services on it, a decision store, and an in-memory bus on which the app (an
// app-role centre) and a filter host endpoint (owner of the filter host's name) meet. Posts of
// the app land on `host`; the test posts the filter host's notifications through it.

#include <unistd.h>

#include <memory>
#include <string>

#include "approval/decision_store.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/encryption_service.h"
#include "foundation/notification_center.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "temp_dir.h"

namespace brenvik::testing {

struct AppServices {
    cg::testing::TempDir dir;
    std::shared_ptr<cg::platform::InMemoryBus> bus = cg::platform::InMemoryBus::create();
    std::shared_ptr<cg::platform::DistributedBus> appEndpoint = bus->connect(::getuid(), 100);
    std::shared_ptr<cg::platform::DistributedBus> host = bus->connect(0, 1, true);
    std::shared_ptr<cg::DistributedNotificationCenter> distributed =
        std::make_shared<cg::DistributedNotificationCenter>(appEndpoint, cg::DistributedNotificationCenter::Options{cg::ProcessRole::app, {}});
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::defaultCenter();
    std::unique_ptr<cg::EncryptionService> encryption = std::make_unique<cg::EncryptionService>(
        std::string("0123456789abcdef0123456789ABCDEF"), [path = dir / "appsettings"] { return path; });
    std::unique_ptr<cg::AppSettingService> settings = std::make_unique<cg::AppSettingService>(*encryption, center, distributed);
    std::unique_ptr<cg::AllowRuleService> allowRules = std::make_unique<cg::AllowRuleService>(*settings, center, distributed);
    std::unique_ptr<cg::BlockRuleService> blockRules = std::make_unique<cg::BlockRuleService>(*settings, center, distributed);
    std::unique_ptr<cg::InteractiveConnectionDecisionStore> store =
        std::make_unique<cg::InteractiveConnectionDecisionStore>(dir / "support" / "interactive_connection_decisions.json");
    std::shared_ptr<cg::platform::ManualWallClock> wallClock = std::make_shared<cg::platform::ManualWallClock>(1.7e9);
};

}  // namespace brenvik::testing
