#include "app/uninstall_report_box.h"

#include "views/common/alert_box.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace brenvik::app {

QMessageBox* makeUninstallReportBox(const services::UninstallReport& report) {
    QStringList lines;
    for (const auto& line : report.lines) lines << QString::fromStdString(line);
    auto* box = views::makeTitledAlert(report.allDone ? QMessageBox::Information : QMessageBox::Warning,
                                       QString::fromStdString(report.summary),
                                       lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n") +
                                           QString::fromStdString(report.packageNote));
    box->setWindowTitle(QString::fromStdString(report.title));
    box->setDefaultButton(box->addButton(QObject::tr("Quit"), QMessageBox::AcceptRole));
    return box;
}

}  // namespace brenvik::app
