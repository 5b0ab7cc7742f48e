#include "app/qt_file_panel.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QStringList>

namespace brenvik::app {

namespace {

std::optional<std::filesystem::path> run(QFileDialog& dialog) {
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

// Folders, and files a person can run. A permission filter on the dialog's own model hid all but
// a few folders and every program of /usr/bin: it is applied here, after the model read them.
class ProgramsOnly final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!files) return true;
        const QFileInfo info = files->fileInfo(files->index(row, 0, parent));
        return info.isDir() || (info.isFile() && info.isExecutable());
    }
};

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

std::unique_ptr<QFileDialog> QtFilePanel::makeAppDialog(const std::optional<std::string>& message, const QString& folder) {
    auto dialog = std::make_unique<QFileDialog>(QApplication::activeWindow(),
                                                message ? QString::fromStdString(*message) : QStringLiteral("Choose App"));
    // The filter needs the dialog's own file model, which a desktop's dialog does not offer.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setProxyModel(new ProgramsOnly(dialog.get()));
    dialog->setDirectory(folder);
    return dialog;
}

std::optional<std::filesystem::path> QtFilePanel::chooseApp(const std::optional<std::string>& message) {
    auto dialog = makeAppDialog(message, QString::fromLatin1(programsFolder));
    return run(*dialog);
}

}  // namespace brenvik::app
