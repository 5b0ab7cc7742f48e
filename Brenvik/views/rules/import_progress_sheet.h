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

    using ProgressHandler = std::function<void(const cg::ImportProgress&)>;
    // Opens the sheet over parent for the import start() begins. start gets the sheet's progress
    // handler and the call that closes it (both safe after the sheet is gone) and says whether
    // the import began; if not, no sheet is shown.
    static void runOver(QWidget* parent, const QString& title,
                        const std::function<bool(ProgressHandler progress, std::function<void()> close)>& start);

protected:
    void reject() override {}  // Escape does not hide a running import

private:
    QProgressBar* bar_;
    QLabel* count_;
};

}  // namespace brenvik::views
