#pragma once
// What the rule screens, sheets and the rules window are built from: the app's list models,
// the blocklist manager, the import service, and the small interfaces through which they show
// file panels and hand things to the desktop. The app passes its shared objects; tests pass
// private ones and recorders.

#include <QWidget>

#include <functional>
#include <memory>

#include "foundation/notification_center.h"
#include "platform/dispatch.h"
#include "services/blocklist_manager.h"
#include "services/desktop_actions.h"
#include "services/file_panel.h"
#include "transfer/rule_file_import.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "viewmodels/rule_domain_usage.h"

namespace brenvik::views {

struct RuleScreensContext {
    viewmodels::BlockListViewModel* blockList = nullptr;
    viewmodels::AllowListViewModel* allowList = nullptr;
    services::BlocklistManager* manager = nullptr;
    cg::ImportService* imports = nullptr;
    services::FilePanel* filePanel = nullptr;
    services::DesktopActions* desktop = nullptr;
    // Where closeAllSheetsNotification is posted.
    std::shared_ptr<cg::NotificationCenter> center;
    // A new lookup of apps that used a domain for each list screen (default: the database).
    std::function<std::unique_ptr<viewmodels::RuleDomainUsage>()> makeDomainUsage;
    // The rules window's decisions tab (the remembered approval decisions).
    std::function<QWidget*(QWidget* parent)> makeDecisionsScreen;
    std::shared_ptr<cg::platform::WallClock> wallClock = cg::platform::WallClock::system();
};

}  // namespace brenvik::views
