/*
 * Builds the settings file warning and shows it without blocking: the box opens, the caller goes
 * on, and the two callbacks run once it finishes. The box deletes itself on close, and the tracked
 * pointer then turns null.
 */
#include "app/settings_file_alert.h"

#include "views/common/alert_box.h"

#include <QMessageBox>
#include <QPushButton>

namespace brenvik::app {

QMessageBox* SettingsFileAlertBox::makeBox(const services::SettingsFileAlert& alert) {
    // The message names the kept copy by its full path, one word longer than a line: a break
    // opportunity after each slash lets it wrap instead of being cut.
    auto* box = views::makeTitledAlert(QMessageBox::Warning, QString::fromStdString(alert.title),
                                       QString::fromStdString(alert.message).replace(QLatin1Char('/'), QStringLiteral("/\u200B")));
    box->setObjectName(QStringLiteral("settingsFileAlert"));
    box->addButton(QString::fromUtf8(services::SettingsFileNotice::kShowInFileManager), QMessageBox::ActionRole);
    // Return presses OK, so a reflex key press never opens the file manager.
    box->setDefaultButton(box->addButton(QMessageBox::Ok));
    return box;
}

void SettingsFileAlertBox::showSettingsFileAlert(const services::SettingsFileAlert& alert,
                                                 std::function<void()> showInFileManager, std::function<void()> closed) {
    QMessageBox* box = makeBox(alert);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (QWidget* host = hostWindow_ ? hostWindow_() : nullptr; host && host->isVisible()) {
        // Qt::Dialog keeps the box a window of its own; a plain setParent would embed it in the
        // host as a child widget.
        box->setParent(host, Qt::Dialog);
        box->setWindowModality(Qt::WindowModal);
    }
    box_ = box;
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, showInFileManager = std::move(showInFileManager), closed = std::move(closed)] {
                         // Only the file manager button has ActionRole, so OK or Escape runs
                         // closed() alone.
                         if (box->buttonRole(box->clickedButton()) == QMessageBox::ActionRole) showInFileManager();
                         closed();
                     });
    box->open();
}

}  // namespace brenvik::app
