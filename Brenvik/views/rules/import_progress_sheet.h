#pragma once
// The sheet over a screen while a rules import runs off the main thread: the title, a bar
// that fills by the count of entries read, and that count. It has no buttons: an import is
// not stopped half-way, and the sheet closes when the import ends.

#include <QDialog>
#include <QPointer>

#include <functional>

#include "transfer/little_snitch_rule_import.h"

class QLabel;
class QProgressBar;

namespace brenvik::views {

class ImportProgressSheet : public QDialog {
    Q_OBJECT

public:
    ImportProgressSheet(const QString& title, QWidget* parent);

    void setProgress(const cg::ImportProgress& progress);

    // The import's handlers, safe to call after the sheet is gone.
    static std::function<void(const cg::ImportProgress&)> progressHandler(QPointer<ImportProgressSheet> sheet);
    static void finish(QPointer<ImportProgressSheet> sheet);

protected:
    void reject() override {}  // Escape does not hide a running import

private:
    QProgressBar* bar_;
    QLabel* count_;
};

}  // namespace brenvik::views
