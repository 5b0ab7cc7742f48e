/*
 * Turns the results of the uninstall steps into text for the user: one line per step in the order
 * given, and a summary picked by whether any step failed or was not run.
 */
#include "services/uninstall_report.h"

namespace brenvik::services {

UninstallReport describeUninstall(const std::vector<cg::UninstallStep>& steps) {
    using Outcome = cg::UninstallStep::Outcome;
    UninstallReport report;
    report.title = "Uninstall Brenvik";
    for (const auto& step : steps) {
        switch (step.outcome) {
            case Outcome::done: report.lines.push_back("Done: " + step.name); break;
            case Outcome::failed:
                // allDone starts true and nothing sets it back, so a single failed or not-run step
                // decides the summary whatever follows it. With no steps at all it stays true.
                report.allDone = false;
                report.lines.push_back("Failed: " + step.name + " (" + step.reason + ")");
                break;
            case Outcome::notRun:
                report.allDone = false;
                report.lines.push_back("Not done: " + step.name + " (" + step.reason + ")");
                break;
        }
    }
    report.summary = report.allDone ? "Brenvik's data was removed and the filter service was stopped and disabled."
                                    : "Some steps of the uninstall did not succeed. Your data was kept where a step "
                                      "it depends on failed.";
    report.packageNote = "The program, the filter service's unit and its bus policy belong to the brenvik package: "
                         "remove the package with your package manager to remove them.";
    return report;
}

}  // namespace brenvik::services
