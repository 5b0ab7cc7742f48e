/*
 * Puts a configuration transfer on screen without blocking: every panel, sheet and alert is opened
 * with open(), and its answer comes back later through a signal. The file panels hand the chosen
 * path to a completion. For the rest, the flow object holds the state and present() compares it
 * with the dialogs now held, opening or closing what differs. Answers go back into the flow, whose
 * signals lead to present() again, so present() must stand being called repeatedly and from within
 * a dialog's own closing.
 */
#include "app/configuration_transfer_host.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QFileSystemModel>

#include "views/common/alert_box.h"
#include "views/transfer/configuration_transfer_sheets.h"

namespace brenvik::app {

namespace {

// Folders to browse, and files whose extension is "config" in any letter case.
class ConfigurationFileFilter final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    // Folders pass whatever their name, or the user could not browse into them to reach a
    // configuration file.
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        // Without a file system model there is no path to test, so the row is shown rather than
        // hidden.
        if (!files) return true;
        const QModelIndex index = files->index(row, 0, parent);
        if (files->isDir(index)) return true;
        return cg::ConfigurationFilePanels::isSelectableConfigurationPath(files->filePath(index).toStdString());
    }
};

QString configurationFileType() { return QObject::tr("Brenvik configuration (*.config)"); }

// Shared setup of both panels. Qt's own dialog is forced because a proxy model, which the import
// panel installs, has no effect on a native one. The dialog deletes itself on closing, so callers
// must not keep the pointer past that.
QFileDialog* makeDialog(QWidget* host, QFileDialog::AcceptMode mode) {
    auto* dialog = new QFileDialog(host);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(mode);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setWindowModality(host ? Qt::WindowModal : Qt::ApplicationModal);
    return dialog;
}

// Opens the panel; the chosen file, or nothing when it was cancelled, goes to the completion.
void openWithCompletion(QFileDialog* dialog, std::function<void(std::optional<std::filesystem::path>)> completion) {
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        const auto files = dialog->selectedFiles();
        // An accepted dialog with an empty selection counts as cancelled, which keeps first() from
        // being called on an empty list.
        if (result == QDialog::Accepted && !files.isEmpty()) {
            completion(std::filesystem::path(files.first().toStdString()));
        } else {
            completion(std::nullopt);
        }
    });
    // open() returns at once, so the completion runs after the caller has returned and must own
    // whatever it uses.
    dialog->open();
}

}  // namespace

void DesktopConfigurationFilePanels::chooseFileToImport(
    std::function<void(std::optional<std::filesystem::path>)> completion) {
    // The host window is asked for on each call, not stored, so the panel hangs on whichever
    // window exists at that moment.
    auto* dialog = makeDialog(hostWindow_ ? hostWindow_() : nullptr, QFileDialog::AcceptOpen);
    dialog->setWindowTitle(QString::fromUtf8(importTitle.data(), static_cast<int>(importTitle.size())));
    dialog->setLabelText(QFileDialog::Accept, QString::fromUtf8(importPrompt.data(), static_cast<int>(importPrompt.size())));
    dialog->setFileMode(QFileDialog::ExistingFile);
    // The dialog is the filter's parent, so the two are freed together.
    dialog->setProxyModel(new ConfigurationFileFilter(dialog));
    // The type box said "All Files (*)" above a list of configuration files only.
    dialog->setNameFilter(configurationFileType());
    openWithCompletion(dialog, std::move(completion));
}

void DesktopConfigurationFilePanels::chooseExportDestination(
    std::function<void(std::optional<std::filesystem::path>)> completion) {
    auto* dialog = makeDialog(hostWindow_ ? hostWindow_() : nullptr, QFileDialog::AcceptSave);
    dialog->setWindowTitle(QString::fromUtf8(exportTitle.data(), static_cast<int>(exportTitle.size())));
    dialog->setLabelText(QFileDialog::Accept, QString::fromUtf8(exportPrompt.data(), static_cast<int>(exportPrompt.size())));
    // AnyFile lets the user type a name that does not exist yet, where the import panel insists on
    // an existing file.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(configurationFileType());
    dialog->selectFile(QString::fromUtf8(suggestedExportName.data(), static_cast<int>(suggestedExportName.size())));
    openWithCompletion(dialog, std::move(completion));
}

QMessageBox* makeConfigurationTransferAlert(const services::ConfigurationTransferAlert& alert, QWidget* host) {
    // The icon is chosen by comparing with the one success value: an alert equal to imported()
    // gets the information icon, and every other alert gets the warning icon.
    const bool imported = alert == services::ConfigurationTransferAlert::imported();
    auto* box = views::makeTitledAlert(imported ? QMessageBox::Information : QMessageBox::Warning, alert.title, alert.message, host);
    box->setObjectName(QStringLiteral("configurationTransferAlert"));
    box->addButton(QObject::tr("OK"), QMessageBox::RejectRole);
    return box;
}

// All three signals lead to the same present(), so it does not matter which part of the flow
// changed. Nothing is shown from here: state already set in the flow waits for the next signal.
ConfigurationTransferHost::ConfigurationTransferHost(std::shared_ptr<services::ConfigurationTransferFlow> flow,
                                                     std::function<QWidget*()> hostWindow, QObject* parent)
    : QObject(parent), flow_(std::move(flow)), hostWindow_(std::move(hostWindow)) {
    connect(flow_.get(), &services::ConfigurationTransferFlow::exportSheetChanged, this, [this] { present(); });
    connect(flow_.get(), &services::ConfigurationTransferFlow::pendingImportChanged, this, [this] { present(); });
    connect(flow_.get(), &services::ConfigurationTransferFlow::alertChanged, this, [this] { present(); });
}

// The dialogs belong to the host window or to nobody, never to this object, so they are deleted
// here. One that already went with its window has left a null pointer, and deleting null does
// nothing.
ConfigurationTransferHost::~ConfigurationTransferHost() {
    delete exportSheet_.data();
    delete conflictSheet_.data();
    delete alert_.data();
}

// The call is queued so that present() runs after the destruction under way has finished, not in
// the middle of it. It also follows a dialog that was answered normally; present() then finds
// nothing left to show and does nothing.
void ConfigurationTransferHost::keepShownAfter(QDialog* dialog) {
    // A sheet or alert that goes with its window (the main window closed) was never answered:
    // the question or outcome it showed is shown again, free-standing, instead of holding the
    // imports that wait behind it for good.
    connect(dialog, &QObject::destroyed, this, [this] { QMetaObject::invokeMethod(this, [this] { present(); }, Qt::QueuedConnection); });
}

// Brings the dialogs in line with the flow, in three independent parts: export sheet, conflict
// sheet, alert. A call that finds nothing changed has no effect.
void ConfigurationTransferHost::present() {
    QWidget* host = hostWindow_ ? hostWindow_() : nullptr;
    auto show = [host](QDialog* dialog) {
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(host ? Qt::WindowModal : Qt::ApplicationModal);
        dialog->open();
    };

    if (flow_->showingExportSheet() && !exportSheet_) {
        // The sheet's callbacks hold the flow weakly, so an open sheet does not keep it alive and
        // a late answer to a flow that is gone is dropped.
        std::weak_ptr<services::ConfigurationTransferFlow> weak = flow_;
        auto* sheet = new views::ConfigurationExportView(
            [weak](const cg::ConfigurationExportSelection& selection) {
                if (auto f = weak.lock()) f->exportSelection(selection);
            },
            host);
        // finished comes for accepting and for cancelling alike, so the flow's flag is cleared
        // either way.
        connect(sheet, &QDialog::finished, this, [weak] {
            if (auto f = weak.lock()) f->setShowingExportSheet(false);
        });
        exportSheet_ = sheet;
        show(sheet);
    } else if (!flow_->showingExportSheet() && exportSheet_ && exportSheet_->isVisible()) {
        // The flow withdrew the sheet while it was open. A sheet closed by the user is already
        // hidden when finished arrives, so the isVisible() test keeps it from being rejected a
        // second time.
        exportSheet_->reject();
    }

    const auto& pending = flow_->pendingImport();
    // The id tells whether the sheet at hand was made for this import: repeated signals for the
    // same one open no second sheet.
    if (pending && (!conflictSheet_ || conflictFor_ != pending->id)) {
        if (conflictSheet_) conflictSheet_->close();
        std::weak_ptr<services::ConfigurationTransferFlow> weak = flow_;
        auto* sheet = new views::ConfigurationImportConflictView(
            pending->conflictingLists,
            [weak](cg::ConfigurationListImportMode mode) {
                if (auto f = weak.lock()) f->resolve(mode);
            },
            host);
        // Closing the sheet by any way empties the pending import; a choice was taken first.
        connect(sheet, &QDialog::rejected, this, [weak] {
            if (auto f = weak.lock()) f->clearPendingImport();
        });
        // Id and pointer are stored before the sheet opens, so a present() arriving from then on
        // recognises it.
        conflictFor_ = pending->id;
        conflictSheet_ = sheet;
        keepShownAfter(sheet);
        show(sheet);
    } else if (!pending && conflictSheet_ && conflictSheet_->isVisible()) {
        // The pending import was emptied, by an answer or from elsewhere. Only a sheet still
        // visible needs closing; an answered one is already on its way out.
        conflictSheet_->close();
    }

    // One alert at a time: while a box is held, a further outcome stays in the flow.
    if (flow_->showingAlert() && !alert_) {
        auto* box = makeConfigurationTransferAlert(*flow_->alert(), host);
        std::weak_ptr<services::ConfigurationTransferFlow> weak = flow_;
        // The closing box is no longer the one shown: an outcome that waited behind it opens next.
        connect(box, &QMessageBox::finished, this, [this, weak] {
            // Cleared by hand before dismissAlert(), because the box is deleted only later and its
            // pointer would still be set if the flow signals the next alert straight away.
            alert_ = nullptr;
            if (auto f = weak.lock()) f->dismissAlert();
        });
        alert_ = box;
        keepShownAfter(box);
        show(box);
    }
}

}  // namespace brenvik::app
