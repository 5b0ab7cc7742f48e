#pragma once
// Where screens and services plug into the app shell (app/composition.cpp): the models they
// need, the windows they show, and the launch steps they run.

#include "app/app_state.h"
#include "app/window_router.h"
#include "services/app_delegate.h"
#include "views/rules/rule_screens_context.h"

namespace brenvik::app {

// Once, before any window opens.
void createStateObjects(AppState& state);
// One line per window id.
void registerWindows(WindowRouter& router, AppState& state);
// What the Block List and Allow List screens are built from (the rules window's tabs, and the
// main window's pages that show the same screens).
views::RuleScreensContext ruleScreensContext(AppState& state);
// The launch steps other parts provide (automation server, tray icon, traffic feed, ...).
void connectLaunchSteps(services::LaunchSteps& steps, AppState& state);

}  // namespace brenvik::app
