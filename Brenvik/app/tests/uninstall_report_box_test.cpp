/*
 * Describes an uninstall in which three steps succeed, one fails and the last is not run, then
 * checks the message box built from that description in both appearances.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>

#include "app/uninstall_report_box.h"
#include "render_for_review.h"

namespace brenvik::app {
namespace {

using Outcome = cg::UninstallStep::Outcome;

TEST(UninstallReportBoxTest, ShowsEachStepWithItsOutcome) {
    const auto report = services::describeUninstall({
        {"Turn off start at login", Outcome::done, ""},
        {"Close the activity database", Outcome::done, ""},
        {"Ask the filter service to delete the activity history", Outcome::done, ""},
        {"Stop and remove the filter service", Outcome::failed, "no answer from the filter service within 60 seconds"},
        {"Remove the app's preferences and data", Outcome::notRun,
         "kept, because the filter service is still installed and may still use the rules"},
    });
    testing::renderInBothAppearances(
        "uninstall-report", [&] { return makeUninstallReportBox(report); },
        [](QWidget& widget) {
            // The check receives a plain QWidget, so this cast relies on the builder passed above
            // making a QMessageBox.
            auto& box = static_cast<QMessageBox&>(widget);
            EXPECT_EQ(box.windowTitle(), "Uninstall Brenvik");
            EXPECT_EQ(box.icon(), QMessageBox::Warning);
            EXPECT_TRUE(box.informativeText().contains(
                "Failed: Stop and remove the filter service (no answer from the filter service within 60 seconds)"));
            // A failed step must not be listed as done as well.
            EXPECT_FALSE(box.informativeText().contains("Done: Stop and remove"));
            // Asserted, not just expected, because front() on an empty list is undefined; a
            // failure leaves only this lambda.
            ASSERT_EQ(box.buttons().size(), 1);
            EXPECT_EQ(box.buttons().front()->text(), "Quit");
        });
}

}  // namespace
}  // namespace brenvik::app
