#include "views/common/alert_box.h"

#include <QLabel>

namespace brenvik::views {

QMessageBox* makeTitledAlert(QMessageBox::Icon icon, const QString& title, const QString& message, QWidget* parent) {
    auto* box = new QMessageBox(icon, title, title, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message);
    // The text format above is the main text's only.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    return box;
}

}  // namespace brenvik::views
