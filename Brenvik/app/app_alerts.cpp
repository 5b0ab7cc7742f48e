/*
 * Builds the message boxes for quitting, for a mode that could not be saved and for update checks,
 * and shows them. The make functions return a box complete with texts and buttons but not yet
 * shown, so the caller decides how long it lives. The two quit alerts and the failed update check
 * block in exec and are freed by a unique_ptr; the other two update results open without blocking
 * and delete themselves when closed. Only the quit question hands an answer back.
 */
#include "app/app_alerts.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "services/app_version.h"
#include "views/common/alert_box.h"
#include "views/common/menu_items.h"

#ifndef BRENVIK_SUPPORT_ADDRESS
// A build may define its own value, which must be a plain string literal because QStringLiteral is
// applied to it below.
#define BRENVIK_SUPPORT_ADDRESS "support@corvane.com"
#endif

namespace brenvik::app {

namespace {

// Null when none of the app's windows is active; the alert then opens without a parent.
QWidget* activeParent() { return QApplication::activeWindow(); }

}  // namespace

QMessageBox* makeQuitQuestion(QWidget* parent) {
    auto* alert = views::makeTitledAlert(
        QMessageBox::Warning, QObject::tr("Keep Brenvik running?"),
        QObject::tr("Require Approval only works while Brenvik is running. If you quit, it will switch to Allow All "
                    "and keep using your Block List."),
        parent);
    QPushButton* keep = alert->addButton(QObject::tr("Keep Running"), QMessageBox::RejectRole);
    alert->addButton(views::shownAsWritten(QObject::tr("Quit & Switch to Allow All")), QMessageBox::DestructiveRole);
    // Enter, Escape and the title bar's close all land on the button that changes nothing, so
    // quitting takes a deliberate click.
    alert->setDefaultButton(keep);
    alert->setEscapeButton(keep);
    return alert;
}

bool QuitConfirmationAlert::confirmQuitAndSwitchToAllowAll() {
    std::unique_ptr<QMessageBox> alert(makeQuitQuestion(activeParent()));
    alert->exec();
    // The role decides, so the button pointer need not leave makeQuitQuestion. Without a recorded
    // button the role is InvalidRole and the answer is false: keep running.
    return alert->buttonRole(alert->clickedButton()) == QMessageBox::DestructiveRole;
}

QMessageBox* makeSwitchNotSavedAlert(const std::string& message, QWidget* parent) {
    auto* alert = views::makeTitledAlert(QMessageBox::Warning, QObject::tr("Couldn't switch to Allow All"),
                                         QString::fromStdString(message), parent);
    alert->addButton(QMessageBox::Ok);
    return alert;
}

void QuitConfirmationAlert::showSwitchNotSaved(const std::string& message) {
    std::unique_ptr<QMessageBox> alert(makeSwitchNotSavedAlert(message, activeParent()));
    alert->exec();
}

QMessageBox* makeNewerReleaseAlert(const std::string& releaseNotesURL) {
    auto* alert = views::makeTitledAlert(QMessageBox::Information, QObject::tr("A newer version of Brenvik is available."),
                                         QObject::tr("Your package manager installs it with your other updates."),
                                         activeParent());
    alert->setWindowTitle(QObject::tr("Brenvik"));
    QPushButton* notes = alert->addButton(QObject::tr("Release Notes…"), QMessageBox::ActionRole);
    alert->addButton(QMessageBox::Ok);
    const QUrl url(QString::fromStdString(releaseNotesURL));
    // The box is opened without waiting for a result, so the click is handled by signal. An empty
    // URL text gives an invalid QUrl, and the button then only closes the box.
    QObject::connect(alert, &QMessageBox::buttonClicked, alert, [notes, url](QAbstractButton* button) {
        if (button == notes && url.isValid()) QDesktopServices::openUrl(url);
    });
    return alert;
}

QMessageBox* makeUpToDateAlert() {
    const auto& version = services::AppVersion::current();
    // Both values go into one arg call, so a percent sign inside the first cannot be taken for a
    // placeholder. Version 2.1 with build 40 reads "Brenvik 2.1 (40)".
    auto* alert = views::makeTitledAlert(QMessageBox::Information, QObject::tr("You’re up to date!"),
                                         QObject::tr("Brenvik %1 (%2) is the newest version available.")
                                             .arg(QString::fromStdString(version.appVersion),
                                                  QString::fromStdString(version.buildNumber)),
                                         activeParent());
    alert->setWindowTitle(QObject::tr("Brenvik"));
    alert->addButton(QMessageBox::Ok);
    return alert;
}

QMessageBox* makeUpdateCheckFailedAlert() {
    auto* alert = views::makeTitledAlert(QMessageBox::Warning, QObject::tr("Update Check Failed"),
                                         QObject::tr("Unable to check for updates. Please contact %1 for further support.")
                                             .arg(QStringLiteral(BRENVIK_SUPPORT_ADDRESS)),
                                         activeParent());
    alert->addButton(QMessageBox::Ok);
    return alert;
}

void UpdateAlerts::showNewerReleaseAvailable(const std::string& releaseNotesURL) {
    auto* alert = makeNewerReleaseAlert(releaseNotesURL);
    // Set here and not in the make function: open returns at once and nobody else frees the box,
    // whereas a box held by a unique_ptr must not also delete itself.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

void UpdateAlerts::showUpToDate() {
    auto* alert = makeUpToDateAlert();
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

void UpdateAlerts::showUpdateCheckFailed() {
    std::unique_ptr<QMessageBox> alert(makeUpdateCheckFailedAlert());
    alert->exec();
}

}  // namespace brenvik::app
