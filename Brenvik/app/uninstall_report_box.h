#pragma once
// The window that tells the user how an uninstall went, step by step.

#include "services/uninstall_report.h"

class QMessageBox;

namespace brenvik::app {

// A warning when a step failed; the one button is "Quit".
QMessageBox* makeUninstallReportBox(const services::UninstallReport& report);

}  // namespace brenvik::app
