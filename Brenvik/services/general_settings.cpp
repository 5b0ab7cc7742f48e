/*
 * Stores a preference first and announces it only once stored, with the specific notification
 * ahead of the general one.
 */
#include "services/general_settings.h"

#include "foundation/app_config.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "services/advance_service.h"

namespace brenvik::services {

namespace n = cg::notifications;

bool setHideDockIcon(bool hide, cg::SettingsFileError* error) {
    // A failed store returns before anything is posted, so listeners never hear of a value that
    // was not kept.
    if (!cg::AppConfig::shared().setHideDockIcon(hide, error)) return false;
    auto center = cg::NotificationCenter::defaultCenter();
    center->post(n::DockIconPreferenceChangedNotification, hide);
    AdvanceService::shared().applyActivationPolicy();
    center->post(n::GeneralSettingsDidChangeNotification);
    return true;
}

// Works like setHideDockIcon but leaves the activation policy alone.
bool setShowStatusInMenuBar(bool show, cg::SettingsFileError* error) {
    if (!cg::AppConfig::shared().setShowStatusInMenuBar(show, error)) return false;
    auto center = cg::NotificationCenter::defaultCenter();
    center->post(n::ShowStatusInMenuBarChangedNotification, show);
    center->post(n::GeneralSettingsDidChangeNotification);
    return true;
}

}  // namespace brenvik::services
