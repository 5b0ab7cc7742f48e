#include "services/general_settings.h"

#include "foundation/app_config.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "services/advance_service.h"

namespace brenvik::services {

namespace n = cg::notifications;

void setHideDockIcon(bool hide) {
    cg::AppConfig::shared().setHideDockIcon(hide);
    auto center = cg::NotificationCenter::defaultCenter();
    center->post(n::DockIconPreferenceChangedNotification, hide);
    AdvanceService::shared().applyActivationPolicy();
    center->post(n::GeneralSettingsDidChangeNotification);
}

void setShowStatusInMenuBar(bool show) {
    cg::AppConfig::shared().setShowStatusInMenuBar(show);
    auto center = cg::NotificationCenter::defaultCenter();
    center->post(n::ShowStatusInMenuBarChangedNotification, show);
    center->post(n::GeneralSettingsDidChangeNotification);
}

}  // namespace brenvik::services
