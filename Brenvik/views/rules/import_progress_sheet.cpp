/*
 * Builds a window-modal sheet with a heading, a bar and a count line, and ties its life to one
 * import. runOver creates the sheet, hands the starter two callbacks bound to it, and opens it
 * only when the starter reports that the import began. After that the progress callback feeds
 * setProgress, and the close callback hides the sheet and schedules its deletion.
 */
#include "views/rules/import_progress_sheet.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

#include "views/common/text_styles.h"
#include "views/rules/rule_screen_parts.h"
#include "viewmodels/rule_sheets.h"

namespace brenvik::views {

ImportProgressSheet::ImportProgressSheet(const QString& title, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("importProgressSheet"));
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(textFont(TextStyle::headline, QFont::DemiBold));
    layout->addWidget(heading);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("importProgressBar"));
    bar_->setTextVisible(false);
    bar_->setRange(0, 0);  // busy until the first count arrives
    bar_->setMinimumWidth(320);
    layout->addWidget(bar_);
    count_ = secondaryText(QString(), false);
    count_->setObjectName(QStringLiteral("importProgressCount"));
    count_->setTextFormat(Qt::PlainText);
    layout->addWidget(count_);
}

void ImportProgressSheet::setProgress(const cg::ImportProgress& progress) {
    // The bar counts in steps a QProgressBar can hold; the text gives the exact numbers.
    const double fraction = progress.total == 0 ? 1.0 : static_cast<double>(progress.completed) / static_cast<double>(progress.total);
    // The first count ends the busy state. 300 of 1200 entries give 0.25 and a value of 250; a
    // total of 0 counts as complete, so nothing is divided by zero.
    bar_->setRange(0, 1000);
    bar_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
    count_->setText(QString::fromStdString(viewmodels::importProgressText(progress)));
}

void ImportProgressSheet::runOver(QWidget* parent, const QString& title,
                                  const std::function<bool(ProgressHandler progress, std::function<void()> close)>& start) {
    // A QPointer turns null once the sheet is destroyed, for example along with its parent, so a
    // late callback finds nothing to touch.
    QPointer<ImportProgressSheet> sheet = new ImportProgressSheet(title, parent);
    auto progress = [sheet](const cg::ImportProgress& value) {
        if (sheet) sheet->setProgress(value);
    };
    auto close = [sheet] {
        if (!sheet) return;
        sheet->hide();
        sheet->deleteLater();
    };
    if (start(std::move(progress), std::move(close))) {
        sheet->open();
    } else {
        // A sheet that was not opened would otherwise stay a hidden child until its parent goes.
        sheet->deleteLater();
    }
}

}  // namespace brenvik::views
