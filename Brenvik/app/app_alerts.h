#pragma once
// The app's own alerts for services: the Require Approval quit question and what a release
// check found.

#include <functional>

#include "services/app_delegate.h"
#include "services/release_check.h"

class QWidget;

namespace brenvik::app {

class QuitConfirmationAlert final : public services::QuitConfirmation {
public:
    bool confirmQuitAndSwitchToAllowAll() override;
};

class UpdateAlerts final : public services::UpdatePresenter {
public:
    void showNewerReleaseAvailable(const std::string& releaseNotesURL) override;
    void showUpToDate() override;
    void showUpdateCheckFailed() override;
};

}  // namespace brenvik::app
