// The export and conflict sheets: the selection boxes and Select All, Export only with
// something ticked, the listed conflicts in order and what each button hands back; both
// grabbed in both appearances.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>

#include <optional>

#include "qt_test_support.h"
#include "render_for_review.h"
#include "views/transfer/configuration_transfer_sheets.h"

namespace brenvik::views {
namespace {

using ListKind = cg::ConfigurationListKind;
using ImportMode = cg::ConfigurationListImportMode;

// Walks one sheet from all ticked to none, to one, back to all and finally to three of four, then
// exports, so Select All and Export are checked as the selection changes on the same object.
TEST(ConfigurationTransferSheetsTest, ExportSheetSelectionAndItsExport) {
    testing::renderInBothAppearances("transfer-export-sheet", [] { return new ConfigurationExportView({}); },
                                     [](QWidget& w) { EXPECT_EQ(w.width(), 460); });

    std::optional<cg::ConfigurationExportSelection> exported;
    ConfigurationExportView sheet([&](const cg::ConfigurationExportSelection& s) { exported = s; });
    sheet.show();
    EXPECT_TRUE(sheet.selectAllCheckbox()->isChecked()) << "every box ticked at first";

    // Select All is ticked at this point, so the click unticks it and hands false to
    // setSelectsAll().
    sheet.selectAllCheckbox()->click();
    for (auto* box : {sheet.blockListCheckbox(), sheet.allowListCheckbox(), sheet.requiredPermissionListCheckbox(),
                      sheet.appSettingsCheckbox()}) {
        EXPECT_FALSE(box->isChecked());
    }
    EXPECT_FALSE(sheet.exportButton()->isEnabled()) << "nothing to export";

    sheet.appSettingsCheckbox()->click();
    EXPECT_TRUE(sheet.exportButton()->isEnabled());
    EXPECT_FALSE(sheet.selectAllCheckbox()->isChecked());
    // With the app settings already ticked, these three clicks complete the set, and Select All
    // turns on through refreshControls(), not through a click of its own.
    sheet.blockListCheckbox()->click();
    sheet.allowListCheckbox()->click();
    sheet.requiredPermissionListCheckbox()->click();
    EXPECT_TRUE(sheet.selectAllCheckbox()->isChecked()) << "ticked only while all four are";
    // Leaving one box out makes the exported value differ from the initial all(), so the checks
    // below show that the current choice is handed over.
    sheet.blockListCheckbox()->click();

    sheet.exportButton()->click();
    ASSERT_TRUE(exported.has_value());
    EXPECT_FALSE(exported->includesBlockList);
    EXPECT_TRUE(exported->includesAllowList);
    EXPECT_TRUE(exported->includesRequiredPermissionList);
    EXPECT_TRUE(exported->includesAppSettings);
    EXPECT_FALSE(sheet.isVisible()) << "the sheet closes before it hands over";
}

TEST(ConfigurationTransferSheetsTest, ConflictSheetListsTheConflictsAndHandsBackTheChoice) {
    testing::renderInBothAppearances(
        "transfer-conflict-sheet",
        [] { return new ConfigurationImportConflictView({ListKind::blockList, ListKind::allowList, ListKind::requiredPermissionList}, {}); },
        [](QWidget& w) {
            // The cast holds because the factory above returns this type.
            auto& sheet = static_cast<ConfigurationImportConflictView&>(w);
            EXPECT_EQ(sheet.listTitles(), (QStringList{"Block List", "Allow List", "Required Permission List"}));
            EXPECT_EQ(w.width(), 480);
        });

    struct Case {
        const char* button;
        // nullopt stands for a callback that never ran, which is what Cancel must lead to.
        std::optional<ImportMode> handed;
    };
    const Case cases[] = {{"Replace Existing", ImportMode::replace}, {"Append", ImportMode::append}, {"Cancel", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // `chosen` and `rejected` are declared before the sheet, so they outlive it and the
        // handlers that refer to them.
        std::optional<ImportMode> chosen;
        bool rejected = false;
        ConfigurationImportConflictView sheet({ListKind::allowList}, [&](ImportMode m) { chosen = m; });
        QObject::connect(&sheet, &QDialog::rejected, [&] { rejected = true; });
        sheet.show();
        for (auto* b : sheet.findChildren<QPushButton*>()) {
            // Buttons are found by their visible text, so this relies on tr() returning the source
            // strings.
            if (b->text() == c.button) b->click();
        }
        EXPECT_EQ(chosen, c.handed);
        // Only Cancel hands back nothing, so the rejected signal is expected in that case alone.
        EXPECT_EQ(rejected, !c.handed.has_value());
        EXPECT_FALSE(sheet.isVisible());
    }
}

}  // namespace
}  // namespace brenvik::views
