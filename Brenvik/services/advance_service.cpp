/*
 * Decides whether the app has a taskbar entry and records whether windows should stay away at
 * start, and hands requests for windows to callbacks that other code installs. The preference and
 * the tray state are asked for again on each use, so a changed setting counts the next time the
 * policy is applied. Until a window system is installed, applying the policy and entering
 * background mode do nothing.
 */
#include "services/advance_service.h"

#include "automation/protocol.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"

namespace brenvik::services {

AdvanceService& AdvanceService::shared() {
    static AdvanceService instance;
    return instance;
}

AdvanceService::AdvanceService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    if (!dependencies_.hideDockIcon) dependencies_.hideDockIcon = [] { return cg::AppConfig::shared().hideDockIcon(); };
    if (!dependencies_.wasLaunchedAtLogin) {
        dependencies_.wasLaunchedAtLogin = [] { return cg::AppUtilityService::shared().wasLaunchedAtLogin(); };
    }
}

bool AdvanceService::hideDockIcon() const { return dependencies_.hideDockIcon(); }

bool AdvanceService::trayShown() const { return !dependencies_.trayShown || dependencies_.trayShown(); }

void AdvanceService::applyActivationPolicy() {
    if (!windows_) return;
    windows_->setActivationPolicy(hideDockIcon() && trayShown() ? ActivationPolicy::accessory : ActivationPolicy::regular);
}

void AdvanceService::prepareForUserWindow() {
    suppressStartupWindows_ = false;
    applyActivationPolicy();
}

void AdvanceService::captureStartupWindowSuppression(const QStringList& arguments) {
    const QString automationLaunch = QString::fromUtf8(automation::AutomationProtocol::launchArgument.data(),
                                                       static_cast<qsizetype>(automation::AutomationProtocol::launchArgument.size()));
    // A login start suppresses windows only if the taskbar entry is hidden by preference; with the
    // entry visible they may appear. The automation argument is enough by itself, but has to match
    // one whole argument.
    suppressStartupWindows_ = (hideDockIcon() && dependencies_.wasLaunchedAtLogin()) || arguments.contains(automationLaunch);
}

bool AdvanceService::requestWindow(const QString& identifier) {
    if (!windowOpener_) return false;
    windowOpener_(identifier);
    return true;
}

bool AdvanceService::requestSettings() {
    if (!settingsOpener_) return false;
    settingsOpener_();
    return true;
}

void AdvanceService::enterBackgroundMode() {
    if (!windows_) return;
    if (!trayShown()) {
        for (const auto& window : windows_->windows()) {
            if (window.visible && !window.minimized && !window.identifier.isEmpty()) windows_->miniaturize(window.identifier);
        }
        return;
    }
    // Set directly, whatever the preference says; the next prepareForUserWindow() works the policy
    // out again from preference and tray.
    windows_->setActivationPolicy(ActivationPolicy::accessory);
    for (const auto& window : windows_->windows()) {
        if (window.visible && !window.identifier.isEmpty()) windows_->performClose(window.identifier);
    }
}

}  // namespace brenvik::services
