#pragma once
// The app's own alerts for services: the Require Approval quit question and what a release
// check found.

#include <functional>
#include <string>

#include "services/app_delegate.h"
#include "services/release_check.h"

class QMessageBox;
class QWidget;

namespace brenvik::app {

// The alerts as built, before they are shown (the caller owns them).
QMessageBox* makeQuitQuestion(QWidget* parent);
// Said when "Quit & Switch to Allow All" could not store the mode; the app keeps running.
QMessageBox* makeSwitchNotSavedAlert(const std::string& message, QWidget* parent);
QMessageBox* makeNewerReleaseAlert(const std::string& releaseNotesURL);
QMessageBox* makeUpToDateAlert();
QMessageBox* makeUpdateCheckFailedAlert();

class QuitConfirmationAlert final : public services::QuitConfirmation {
public:
    bool confirmQuitAndSwitchToAllowAll() override;
    void showSwitchNotSaved(const std::string& message) override;
};

class UpdateAlerts final : public services::UpdatePresenter {
public:
    void showNewerReleaseAvailable(const std::string& releaseNotesURL) override;
    void showUpToDate() override;
    void showUpdateCheckFailed() override;
};

}  // namespace brenvik::app
