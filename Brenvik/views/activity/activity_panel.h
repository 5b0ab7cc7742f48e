#pragma once
// The main window's activity panel: the bar above the table (search, outcome filter, Clear All,
// time range), the filter host's health banner, and below them the table or the empty state
// the table model calls for. It links the table with the world map both ways, holds the row
// order still while the user looks further down or has a row's popover open, and scrolls to a
// row the model asks to reveal.

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "foundation/notification_center.h"
#include "integration/network_extension_status.h"
#include "services/running_process_monitor.h"
#include "services/traffic_monitor.h"
#include "viewmodels/activity_table.h"
#include "viewmodels/activity_tree_model.h"
#include "viewmodels/internet_access_policy_store.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace brenvik::views {

class ActivityTableView;

// The orange warning above the table while the filter host is not filtering.
class NetworkExtensionHealthBanner : public QFrame {
    Q_OBJECT

public:
    // turnOn: the button of a filter that is off; startService: of a host that stopped.
    NetworkExtensionHealthBanner(std::function<void()> turnOn, std::function<void()> startService,
                                 QWidget* parent = nullptr);
    // failure: why the last switch or restart did not happen (none: nothing to say).
    // rulesNotTaken: why the host applies none of this user's rules, said while it filters.
    void setHealth(cg::NetworkExtensionHealth health, const std::optional<std::string>& failure = std::nullopt,
                   const std::optional<std::string>& rulesNotTaken = std::nullopt);
    QLabel* titleLabel() const { return title_; }
    QLabel* messageLabel() const { return message_; }
    QPushButton* actionButton() const { return action_; }
    QLabel* failureLabel() const { return failure_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* symbol_;
    QLabel* title_;
    QLabel* message_;
    QPushButton* action_;
    QLabel* failure_;
    cg::NetworkExtensionHealth health_ = cg::NetworkExtensionHealth::notApplicable;
};

class ActivityPanel : public QWidget {
    Q_OBJECT

public:
    struct Environment {
        // The filter host's health now; the owner calls setHealth when it changes.
        std::function<cg::NetworkExtensionHealth()> health;
        std::function<void()> turnOnFilter;
        std::function<void()> startFilterService;
        // Why the last switch or restart of the filter did not happen, read with the health.
        std::function<std::optional<std::string>()> filterFailure;
        // Why the filter host applies none of this user's rules; none when it applies them.
        std::function<std::optional<std::string>()> rulesNotTaken;
        // Where the map messages go and come from; null: the process's default center.
        std::shared_ptr<cg::NotificationCenter> center;
        services::TrafficMonitor* trafficMonitor = nullptr;
        // Times the rows' traffic flashes (null: the steady clock).
        std::shared_ptr<cg::platform::Clock> clock;
        // The app rows' declared policies (null: no badges).
        viewmodels::InternetAccessPolicyStore* policies = nullptr;
        // Whether the rows' programs still run; the table redraws when an answer changed.
        services::RunningProcessMonitor* runningPrograms = nullptr;
    };

    ActivityPanel(viewmodels::ActivityTableActions& actions, Environment environment, QWidget* parent = nullptr);
    ~ActivityPanel() override;

    void setHealth(cg::NetworkExtensionHealth health);
    // Opens or closes the bandwidth popover of a row (its accessory and "Show Bandwidth…").
    void showTrafficPopover(const viewmodels::HierarchicalTableItem& row);
    // The rows keep their order while this popover (the app information) shows.
    void holdRowOrderWhileOpen(QWidget* popover);

    ActivityTableView* tableView() const { return table_; }
    viewmodels::ActivityTreeModel* treeModel() const { return tree_; }
    QLineEdit* searchField() const { return search_; }
    QToolButton* outcomeFilterButton() const { return outcome_; }
    QToolButton* clearAllButton() const { return clearAll_; }
    QToolButton* timeRangeButton() const { return timeRange_; }
    NetworkExtensionHealthBanner* banner() const { return banner_; }
    QStackedWidget* content() const { return stack_; }
    // The widget the content area shows now (the table or one of the empty states).
    QWidget* currentContent() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshToolbar();
    void refreshContent();
    void rebuildNoResults();
    void updateRowOrderFreeze();
    void postMapSelection();
    void revealRequestedRow();
    void handleSearchTab();

    viewmodels::ActivityTableActions& actions_;
    viewmodels::FlowListViewModel& model_;
    Environment env_;
    viewmodels::ActivityTreeModel* tree_;
    ActivityTableView* table_;
    QLineEdit* search_;
    QToolButton* clearSearch_;
    QToolButton* outcome_;
    QToolButton* clearAll_;
    QToolButton* timeRange_;
    NetworkExtensionHealthBanner* banner_;
    QStackedWidget* stack_;
    QWidget* noResults_;
    QVBoxLayout* noResultsLayout_;
    QWidget* noActivity_;
    QLabel* noActivityMessage_;
    QWidget* outcomeEmpty_;
    QLabel* outcomeEmptySymbol_;
    QLabel* outcomeEmptyTitle_;
    cg::NetworkExtensionHealth health_ = cg::NetworkExtensionHealth::notApplicable;
    bool trafficPopoverOpen_ = false;
    QPointer<QWidget> appInfoPopover_;
    cg::ObserverToken mapPickObserver_;
};

}  // namespace brenvik::views
