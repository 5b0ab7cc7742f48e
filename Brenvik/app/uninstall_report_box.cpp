#include "app/uninstall_report_box.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace brenvik::app {

QMessageBox* makeUninstallReportBox(const services::UninstallReport& report) {
    auto* box = new QMessageBox;
    box->setIcon(report.allDone ? QMessageBox::Information : QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QString::fromStdString(report.title));
    box->setText(QString::fromStdString(report.summary));
    QStringList lines;
    for (const auto& line : report.lines) lines << QString::fromStdString(line);
    box->setInformativeText(lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n") + QString::fromStdString(report.packageNote));
    box->setDefaultButton(box->addButton(QObject::tr("Quit"), QMessageBox::AcceptRole));
    return box;
}

}  // namespace brenvik::app
