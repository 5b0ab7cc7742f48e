#include "app/settings_file_alert.h"

#include <QMessageBox>
#include <QPushButton>

namespace brenvik::app {

QMessageBox* SettingsFileAlertBox::makeBox(const services::SettingsFileAlert& alert) {
    auto* box = new QMessageBox;
    box->setObjectName(QStringLiteral("settingsFileAlert"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QString::fromStdString(alert.title));
    box->setText(QString::fromStdString(alert.title));
    // The message names the kept copy by its full path, one word longer than a line: a break
    // opportunity after each slash lets it wrap instead of being cut.
    box->setInformativeText(QString::fromStdString(alert.message).replace(QLatin1Char('/'), QStringLiteral("/\u200B")));
    box->addButton(QString::fromUtf8(services::SettingsFileNotice::kShowInFileManager), QMessageBox::ActionRole);
    box->setDefaultButton(box->addButton(QMessageBox::Ok));
    return box;
}

void SettingsFileAlertBox::showSettingsFileAlert(const services::SettingsFileAlert& alert,
                                                 std::function<void()> showInFileManager, std::function<void()> closed) {
    QMessageBox* box = makeBox(alert);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (QWidget* host = hostWindow_ ? hostWindow_() : nullptr; host && host->isVisible()) {
        box->setParent(host, Qt::Dialog);
        box->setWindowModality(Qt::WindowModal);
    }
    box_ = box;
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, showInFileManager = std::move(showInFileManager), closed = std::move(closed)] {
                         if (box->buttonRole(box->clickedButton()) == QMessageBox::ActionRole) showInFileManager();
                         closed();
                     });
    box->open();
}

}  // namespace brenvik::app
