#pragma once
// The rules window: a segmented control in the middle of its toolbar switches between the
// Block List, the Allow List and the remembered approval decisions, and the rest of the
// window is the chosen screen, built anew each time its tab becomes current. The tab lives in
// the process's RulesWindowModel, so whoever opens the window at a tab sets it first.

#include <QMainWindow>

#include "viewmodels/rules_window_model.h"
#include "views/rules/rule_screens_context.h"

class QButtonGroup;

namespace brenvik::views {

class RulesWindow : public QMainWindow {
    Q_OBJECT

public:
    RulesWindow(const RuleScreensContext& context, viewmodels::RulesWindowModel& model, QWidget* parent = nullptr);

    QWidget* currentScreen() const { return centralWidget(); }

private:
    void showTab();

    RuleScreensContext context_;
    viewmodels::RulesWindowModel& model_;
    QButtonGroup* segments_;
};

}  // namespace brenvik::views
