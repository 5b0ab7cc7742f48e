/*
 * Both dialogs report through a std::function given at construction and leave the export or import
 * itself to the caller. Their buttons and boxes are child widgets of the dialog, so the pointers
 * the accessors return last no longer than it does.
 */
#pragma once
// The two sheets of the configuration transfer: what goes into an export, and, for an import
// that meets lists already holding entries, whether to append to them or replace them.

#include <QDialog>

#include <functional>
#include <vector>

#include "transfer/configuration_transfer_service.h"

class QCheckBox;
class QPushButton;

namespace brenvik::views {

class ConfigurationExportView : public QDialog {
    Q_OBJECT
public:
    explicit ConfigurationExportView(std::function<void(const cg::ConfigurationExportSelection&)> onExport,
                                     QWidget* parent = nullptr);

    // A reference to the live member: it changes as boxes are clicked, so copy it to keep the
    // choice of one moment.
    const cg::ConfigurationExportSelection& selection() const { return selection_; }
    QCheckBox* selectAllCheckbox() const { return selectAll_; }
    QCheckBox* blockListCheckbox() const { return boxes_[0]; }
    QCheckBox* allowListCheckbox() const { return boxes_[1]; }
    QCheckBox* requiredPermissionListCheckbox() const { return boxes_[2]; }
    QCheckBox* appSettingsCheckbox() const { return boxes_[3]; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refreshControls();
    std::function<void(const cg::ConfigurationExportSelection&)> onExport_;
    // Starts with everything chosen; the constructor ends by copying this into the boxes.
    cg::ConfigurationExportSelection selection_ = cg::ConfigurationExportSelection::all();
    QCheckBox* selectAll_ = nullptr;
    // 0 is the block list, 1 the allow list, 2 the required permission list, 3 the app settings;
    // the accessors above rely on it.
    QCheckBox* boxes_[4] = {};
    QPushButton* export_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

class ConfigurationImportConflictView : public QDialog {
    Q_OBJECT
public:
    ConfigurationImportConflictView(std::vector<cg::ConfigurationListKind> conflictingLists,
                                    std::function<void(cg::ConfigurationListImportMode)> onImport,
                                    QWidget* parent = nullptr);

    QStringList listTitles() const;
    QPushButton* replaceButton() const { return replace_; }
    QPushButton* appendButton() const { return append_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Static, so a list's title and symbol name can be had without building a sheet.
    static QString title(cg::ConfigurationListKind kind);
    static QString symbol(cg::ConfigurationListKind kind);

private:
    // Kept in the order given to the constructor, which the rows and listTitles() follow.
    std::vector<cg::ConfigurationListKind> lists_;
    QPushButton* replace_ = nullptr;
    QPushButton* append_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace brenvik::views
