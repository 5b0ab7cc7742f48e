#pragma once
// What the user reads once an uninstall has run: every step with its outcome and, for a step
// that failed or was not run, why.

#include <string>
#include <vector>

#include "foundation/app_utility_service.h"

namespace brenvik::services {

struct UninstallReport {
    std::string title;
    std::string summary;
    // One line per step: "Done", "Failed" or "Not done", the step, and why.
    std::vector<std::string> lines;
    // What the app cannot remove itself.
    std::string packageNote;
    bool allDone = true;
};

UninstallReport describeUninstall(const std::vector<cg::UninstallStep>& steps);

}  // namespace brenvik::services
