#pragma once
// The Block List screen: the Block List switch, the subscribed blocklists and the rules grouped
// by app in one list, an add button, a remove button (blocklists only after a confirmation)
// and the import menu; or, while there is neither a rule nor a list, an explanation with the
// ways to fill it. The rules window shows it on its Block List tab; the main window may show
// it as a page.

#include <QWidget>

#include <memory>

#include "viewmodels/rule_list_screens.h"
#include "viewmodels/rule_sheets.h"
#include "views/rules/rule_screens_context.h"

class QMessageBox;
class QStackedWidget;
class QToolButton;

namespace brenvik::views {

class RuleListWidget;
class SwitchButton;

class BlockListView : public QWidget {
    Q_OBJECT

public:
    BlockListView(const RuleScreensContext& context, QWidget* parent = nullptr);
    ~BlockListView() override;

    viewmodels::BlockListScreenModel& screen() { return *screen_; }
    RuleListWidget* list() const { return list_; }
    void addRule();
    void addBlocklists();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showState();
    void showPendingRemoval();
    void importLittleSnitch();
    void showBlocklistMenu(const std::string& id, const QPoint& at);

    RuleScreensContext context_;
    std::unique_ptr<viewmodels::BlockListScreenModel> screen_;
    viewmodels::BlockListImports imports_;
    QStackedWidget* stack_;
    RuleListWidget* list_;
    SwitchButton* switch_;
    QToolButton* remove_;
    QMessageBox* confirmation_ = nullptr;
};

}  // namespace brenvik::views
