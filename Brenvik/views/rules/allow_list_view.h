#pragma once
// The Allow List screen: the rules grouped by app with an add button, a remove button and the
// import menu, or an explanation with the same two actions while the list is empty. The
// rules window shows it on its Allow List tab; the main window may show it as a page.

#include <QWidget>

#include <memory>

#include "viewmodels/rule_list_screens.h"
#include "viewmodels/rule_sheets.h"
#include "views/rules/rule_screens_context.h"

class QStackedWidget;
class QToolButton;

namespace brenvik::views {

class RuleListWidget;

class AllowListView : public QWidget {
    Q_OBJECT

public:
    AllowListView(const RuleScreensContext& context, QWidget* parent = nullptr);
    ~AllowListView() override;

    viewmodels::AllowListScreenModel& screen() { return *screen_; }
    RuleListWidget* list() const { return list_; }
    // Opens the add sheet (the add buttons of both states).
    void addRule();

private:
    void showState();
    void importLittleSnitch();

    RuleScreensContext context_;
    std::unique_ptr<viewmodels::AllowListScreenModel> screen_;
    viewmodels::AllowListImports imports_;
    QStackedWidget* stack_;
    RuleListWidget* list_;
    QToolButton* remove_;
};

}  // namespace brenvik::views
