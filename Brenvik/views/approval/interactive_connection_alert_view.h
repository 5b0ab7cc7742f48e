#pragma once
// The content of the approval window: the list of waiting and decided apps with their
// destinations on top, the detail of the selected app below, the header that counts the
// waiting apps and "Done" once something was decided. It draws what the window gives it and
// hands every choice back through a callback; the selection lives in the window's command
// target.

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "viewmodels/approval_list.h"
#include "viewmodels/interactive_connection_alert_command_target.h"
#include "views/approval/approval_detail_pane.h"

class QLabel;
class QPushButton;
class QShortcut;
class QStackedWidget;
class QStandardItemModel;
class QTreeView;
class QModelIndex;

namespace brenvik::views {

class InteractiveConnectionAlertView : public QWidget {
    Q_OBJECT
public:
    using Action = cg::InteractiveConnectionDecisionAction;
    using Alert = cg::InteractiveConnectionAlert;
    using Destination = cg::InteractiveConnectionDestination;
    using ProcessSnapshot = cg::InteractiveConnectionProcessSnapshot;
    using Decided = services::DecidedInteractiveConnectionAlert;

    struct Callbacks {
        std::function<std::optional<Action>(const Destination&, const ProcessSnapshot&)> rule;
        std::function<void(std::optional<Action>, const Destination&, const ProcessSnapshot&, const std::string& alertID)> setRule;
        std::function<void(const std::string& alertID, Action)> onChangeDecision;
        std::function<void(const std::string& alertID)> onBlockUntilQuit;
        std::function<bool(const ProcessSnapshot&)> canBlockUntilQuit;
        std::function<void()> onDone;
        std::function<void(const std::string& alertID, const std::optional<std::string>& destinationID, Action)> onDecision;
        std::function<void(Action)> onResolveAll;
        std::function<void(const std::string& path)> revealInFileManager;
    };

    InteractiveConnectionAlertView(viewmodels::InteractiveConnectionAlertCommandTarget& selection, Callbacks callbacks,
                                   ApprovalDetailPane::SignatureProvider signatureProvider,
                                   std::shared_ptr<cg::platform::Queue> lookupQueue, QWidget* parent = nullptr);

    void setState(std::vector<Alert> alerts, std::int64_t totalAlertCount, std::vector<Decided> decided, std::int64_t rulesRevision);

    QString headerTitle() const;
    QPushButton* doneButton() const { return done_; }
    QTreeView* table() const { return table_; }
    ApprovalDetailPane* detailPane() const { return detail_; }
    // Which part shows: the list or "No Connections Awaiting Approval"; the detail or
    // "No Connection Selected".
    bool isListShown() const;
    bool isDetailShown() const;
    const std::set<std::string>& expandedAlertIDs() const { return expanded_; }
    // The context menu of a row, as the view builds it.
    std::vector<viewmodels::MenuItem> contextMenu(const QModelIndex& index) const;
    // The row of an item id ("alert:<id>", "alert:<id>:destination:<id>", "decided:<id>", ...).
    QModelIndex indexOf(const std::string& itemID) const;
    // Where a destination row's rule menu sits in the table's viewport, the only place a click
    // opens it; empty for other rows.
    QRect ruleMenuArea(const QModelIndex& index) const;

private:
    friend class ApprovalRowDelegate;
    const viewmodels::approval_list::TableItem* itemAt(const QModelIndex& index) const;
    std::optional<Action> ruleFor(const viewmodels::approval_list::TableItem& item) const;
    bool isSelected(const viewmodels::approval_list::TableItem& item) const;

    void rebuildTable();
    void applyExpansion();
    void refreshDetail();
    void selectionDidChange();
    void performMenuAction(const viewmodels::approval_list::TableItem& item, const QString& actionID);
    void showContextMenu(const QPoint& position);
    void showRuleMenu(const QModelIndex& index, const QPoint& globalPosition);
    void activate(const QModelIndex& index);
    bool eventFilter(QObject* watched, QEvent* event) override;

    viewmodels::InteractiveConnectionAlertCommandTarget& selection_;
    Callbacks callbacks_;
    std::vector<Alert> alerts_;
    std::int64_t total_ = 0;
    std::vector<Decided> decided_;
    std::int64_t revision_ = 0;
    std::set<std::string> expanded_;
    std::set<std::string> known_;
    std::vector<viewmodels::approval_list::TableItem> rows_;
    bool rebuilding_ = false;

    QLabel* header_ = nullptr;
    QPushButton* done_ = nullptr;
    QShortcut* doneByEscape_ = nullptr;
    QShortcut* doneByReturn_ = nullptr;
    QShortcut* doneByEnter_ = nullptr;
    QStackedWidget* top_ = nullptr;
    QStackedWidget* bottom_ = nullptr;
    QWidget* bottomPane_ = nullptr;
    QTreeView* table_ = nullptr;
    QStandardItemModel* model_ = nullptr;
    ApprovalDetailPane* detail_ = nullptr;
};

}  // namespace brenvik::views
