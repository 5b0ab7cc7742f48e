#include "app/qt_file_panel.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QStringList>

namespace brenvik::app {

namespace {

std::optional<std::filesystem::path> run(QFileDialog& dialog) {
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

}  // namespace

std::optional<std::filesystem::path> QtFilePanel::chooseFile(const cg::ImportFilePanelRequest& request) {
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(request.title));
    QStringList patterns;
    for (const auto& type : request.allowedContentTypes) patterns << QStringLiteral("*.") + QString::fromStdString(type.fileExtension);
    QStringList filters;
    if (!patterns.isEmpty()) filters << QString::fromStdString(request.message) + QStringLiteral(" (") + patterns.join(' ') + ')';
    dialog.setNameFilters(filters);
    dialog.setDirectory(QDir::home());
    return run(dialog);
}

std::optional<std::filesystem::path> QtFilePanel::chooseApp(const std::optional<std::string>& message) {
    QFileDialog dialog(QApplication::activeWindow(), message ? QString::fromStdString(*message) : QStringLiteral("Choose App"));
    dialog.setDirectory(QString::fromLatin1(programsFolder));
    dialog.setFilter(QDir::Files | QDir::Executable | QDir::AllDirs | QDir::NoDotAndDotDot);
    return run(dialog);
}

}  // namespace brenvik::app
