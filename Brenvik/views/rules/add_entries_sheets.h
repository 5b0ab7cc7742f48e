#pragma once
// The sheets that add rules to the Block List and to the Allow List: entries typed or pasted
// as one list, or one chosen program blocked or allowed outright.

#include <QDialog>
#include <QMessageBox>

#include "foundation/notification_center.h"
#include "services/file_panel.h"
#include "viewmodels/rule_sheets.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace brenvik::views {

class AddBlockListEntriesSheet : public QDialog {
    Q_OBJECT

public:
    AddBlockListEntriesSheet(viewmodels::BlockListViewModel& blockList, services::FilePanel& panel,
                             const std::shared_ptr<cg::NotificationCenter>& center, QWidget* parent);

    viewmodels::AddBlockListEntriesModel& model() { return model_; }

private:
    void update();
    void finish(viewmodels::SheetOutcome outcome);

    viewmodels::AddBlockListEntriesModel model_;
    QPlainTextEdit* text_;
    QToolButton* scope_;
    QPushButton* add_;
    cg::ObserverToken closeAll_;
};

class AddAllowListEntriesSheet : public QDialog {
    Q_OBJECT

public:
    AddAllowListEntriesSheet(viewmodels::AllowListViewModel& allowList, services::FilePanel& panel,
                             const std::shared_ptr<cg::NotificationCenter>& center, QWidget* parent);

    viewmodels::AddAllowListEntriesModel& model() { return model_; }

private:
    void finish(viewmodels::SheetOutcome outcome);

    viewmodels::AddAllowListEntriesModel model_;
    QPlainTextEdit* text_;
    QPushButton* add_;
    cg::ObserverToken closeAll_;
};

// The "Import Error" alert (or any alert of one title and message), window-modal on parent: the
// title as its text and window title, the message as plain informative text. make builds it
// for the caller to open; show opens it, and it deletes itself when closed.
QMessageBox* makeAlert(QWidget* parent, const QString& title, const QString& message, const QString& objectName = QStringLiteral("alert"),
                       QMessageBox::Icon icon = QMessageBox::Warning);
void showAlert(QWidget* parent, const QString& title, const QString& message, const QString& objectName = QStringLiteral("alert"),
               QMessageBox::Icon icon = QMessageBox::Warning);

// What a rules import ended with: the "Import Error" alert or its summary, built as showAlert
// does; null when it has nothing to say (cancelled, or done without a message).
QMessageBox* makeImportOutcomeAlert(QWidget* parent, const viewmodels::ImportOutcome& outcome);
void showImportOutcome(QWidget* parent, const viewmodels::ImportOutcome& outcome);
// Closes the dialog when closeAllSheetsNotification is posted.
cg::ObserverToken closeOnCloseAllSheets(QDialog& dialog, const std::shared_ptr<cg::NotificationCenter>& center);

}  // namespace brenvik::views
