#pragma once
// The window that tells the user the settings file was moved aside: over the main window when it
// is on screen, else on its own.

#include <QPointer>

#include <functional>

#include "services/settings_file_notice.h"

class QMessageBox;
class QWidget;

namespace brenvik::app {

class SettingsFileAlertBox final : public services::SettingsFileAlertPresenter {
public:
    explicit SettingsFileAlertBox(std::function<QWidget*()> hostWindow = {}) : hostWindow_(std::move(hostWindow)) {}
    void showSettingsFileAlert(const services::SettingsFileAlert& alert, std::function<void()> showInFileManager,
                               std::function<void()> closed) override;
    // The alert on screen, if any (tests press its buttons).
    QMessageBox* presented() const { return box_; }

    static QMessageBox* makeBox(const services::SettingsFileAlert& alert);

private:
    std::function<QWidget*()> hostWindow_;
    QPointer<QMessageBox> box_;
};

}  // namespace brenvik::app
