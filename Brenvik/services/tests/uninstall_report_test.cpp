/*
 * Checks that the uninstall steps become one line of text each, in order, and that the summary
 * admits when something was left undone.
 */
#include <gtest/gtest.h>

#include "services/uninstall_report.h"

namespace brenvik::services {
namespace {

using Outcome = cg::UninstallStep::Outcome;

TEST(UninstallReportTest, EveryStepIsListedAndNoFailureReadsAsDone) {
    struct Case {
        const char* name;
        std::vector<cg::UninstallStep> steps;
        std::vector<std::string> lines;
        bool allDone;
    };
    // An empty detail adds nothing to the line, while a filled one follows in brackets, as in
    // "Failed: ... (unit is masked)". One step that is not done is enough to make allDone false.
    const Case cases[] = {
        {"all done",
         {{"Turn off start at login", Outcome::done, ""}, {"Stop and remove the filter service", Outcome::done, ""}},
         {"Done: Turn off start at login", "Done: Stop and remove the filter service"},
         true},
        {"the filter service stays",
         {{"Turn off start at login", Outcome::done, ""},
          {"Stop and remove the filter service", Outcome::failed, "unit is masked"},
          {"Remove the app's preferences and data", Outcome::notRun, "kept"}},
         {"Done: Turn off start at login", "Failed: Stop and remove the filter service (unit is masked)",
          "Not done: Remove the app's preferences and data (kept)"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = describeUninstall(c.steps);
        EXPECT_EQ(report.title, "Uninstall Brenvik");
        EXPECT_EQ(report.lines, c.lines);
        EXPECT_EQ(report.allDone, c.allDone);
        // Compares two truths, so the phrase must be there when a step is not done and must be
        // absent when all are.
        EXPECT_EQ(report.summary.find("did not succeed") != std::string::npos, !c.allDone) << report.summary;
        EXPECT_NE(report.packageNote.find("package manager"), std::string::npos);
    }
}

}  // namespace
}  // namespace brenvik::services
