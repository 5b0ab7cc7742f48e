#pragma once
// The remembered approval decisions, as the rules window's "App Connection Decisions" tab shows
// them: a Blocked and an Allowed section with a filter, several rows selectable, removal with the
// rules they stand for, turning decisions around, and the import of the Allow or Block List.

#include <QWidget>

#include <memory>
#include <set>

#include "viewmodels/interactive_connection_decision_list_view_model.h"

class QButtonGroup;
class QListView;
class QMessageBox;
class QStackedWidget;
class QStandardItemModel;
class QToolButton;
class QMenu;

namespace brenvik::views {

class InteractiveConnectionDecisionListView : public QWidget {
    Q_OBJECT
public:
    using Filter = viewmodels::InteractiveDecisionFilter;

    // Null services: the process's shared store and rule services.
    explicit InteractiveConnectionDecisionListView(std::optional<viewmodels::InteractiveConnectionDecisionListViewModel::Services> services = {},
                                                   QWidget* parent = nullptr);

    viewmodels::InteractiveConnectionDecisionListViewModel& model() { return *model_; }
    const std::set<cg::UUID>& selection() const { return selection_; }
    void setSelection(std::set<cg::UUID> ids);
    Filter filter() const { return filter_; }
    void setFilter(Filter filter);
    bool isListShown() const;
    // The rows shown, top to bottom, as their texts ("Blocked (2)", decision titles, the empty line).
    QStringList rowTexts() const;
    QListView* list() const { return list_; }
    QToolButton* removeButton() const { return remove_; }
    // Removes the decisions (and their rules) and selects the one that takes the first's place.
    void deleteDecisions(const std::set<cg::UUID>& ids);
    void performMenuAction(const std::set<cg::UUID>& ids, const QString& actionID);
    // The import menu's two entries, enabled while their list has rules.
    QMenu* importMenu(QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void readSelectionFromList();
    void showError();
    std::set<cg::UUID> visibleSelection() const;

    std::unique_ptr<viewmodels::InteractiveConnectionDecisionListViewModel> model_;
    viewmodels::InteractiveConnectionDecisionListViewModel::Services services_;
    std::set<cg::UUID> selection_;
    Filter filter_ = Filter::all;
    std::size_t shownCount_ = 0;
    bool rebuilding_ = false;

    QStackedWidget* stack_ = nullptr;
    QListView* list_ = nullptr;
    QStandardItemModel* rows_ = nullptr;
    QButtonGroup* filters_ = nullptr;
    QToolButton* remove_ = nullptr;
    QMessageBox* alert_ = nullptr;
};

}  // namespace brenvik::views
