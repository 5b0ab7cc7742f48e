#pragma once
// The About window, the first-run permission screen and its setup guide. On this system the
// guide's steps are those of our own setup: the filter service (a systemd unit) is enabled and
// started after the authorisation prompt, then the filter is switched on after a second one.

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "foundation/notification_center.h"
#include "integration/network_extension_status.h"
#include "viewmodels/settings_models.h"

class QLabel;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace brenvik::views {

// The app's icon at a size (drawn from the bundled SVG).
QPixmap appIconPixmap(int size);

// "Move Brenvik to the installed location", deleted when closed. Its one button runs `quit`;
// Escape leaves the alert up and closing its window quits nothing.
QMessageBox* makeApplicationsFolderAlert(std::function<void()> quit, QWidget* parent = nullptr);

class AboutView : public QWidget {
    Q_OBJECT
public:
    AboutView(std::shared_ptr<viewmodels::AboutModel> model, std::function<void(const QString&)> openURL,
              std::function<void(const QString&)> copyText, QWidget* parent = nullptr);
    QLabel* versionLabel() const { return version_; }
    QToolButton* copyButton() const { return copy_; }
    viewmodels::AboutModel& model() const { return *model_; }

private:
    void refreshControls();
    std::shared_ptr<viewmodels::AboutModel> model_;
    QLabel* version_ = nullptr;
    QToolButton* copy_ = nullptr;
};

// What the permission screen and the guide need of the filter host's controller.
struct ExtensionSetup {
    std::function<cg::NetworkExtensionStatus()> status;
    // Registers for status changes; returns its removal.
    std::function<std::function<void()>(std::function<void()>)> observe;
    std::function<void()> install;
    std::function<bool()> isInstalledInsideApplicationsFolder;
    std::function<void()> quitAppImmediately;
    std::function<void(const QString&)> openURL;
    std::shared_ptr<cg::NotificationCenter> center;  // null: the default center
};

class UserApprovalGuideView : public QDialog {
    Q_OBJECT
public:
    explicit UserApprovalGuideView(ExtensionSetup setup, QWidget* parent = nullptr);
    ~UserApprovalGuideView() override;

    enum class Group { waiting, install };
    static Group group(const cg::NetworkExtensionStatus& status);
    static QString buttonCaption(const cg::NetworkExtensionStatus& status);
    static QString statusText(const cg::NetworkExtensionStatus& status);

    QPushButton* stepOneButton() const { return button_; }
    QLabel* statusLabel() const { return statusText_; }
    QDialog* applicationsFolderAlert() const { return alert_; }

private:
    void refreshControls();
    void stepOneClicked();
    ExtensionSetup setup_;
    QPushButton* button_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    QPointer<QDialog> alert_;
    std::function<void()> removeObserver_;
};

class NetworkExtensionPermissionView : public QWidget {
    Q_OBJECT
public:
    explicit NetworkExtensionPermissionView(ExtensionSetup setup, QWidget* parent = nullptr);
    ~NetworkExtensionPermissionView() override;

    static QString actionCaption(const cg::NetworkExtensionStatus& status);
    QPushButton* actionButton() const { return action_; }
    UserApprovalGuideView* guide() const { return guide_; }
    bool showStepByStepGuide() const { return guide_ != nullptr; }

private:
    void refreshControls();
    void toggleGuide();
    ExtensionSetup setup_;
    QPushButton* action_ = nullptr;
    QPointer<UserApprovalGuideView> guide_;
    std::function<void()> removeObserver_;
    cg::ObserverToken closeSheets_;
};

}  // namespace brenvik::views
