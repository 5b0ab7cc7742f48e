#pragma once
// The main window ("mainWindow"): the activity panel on its own or beside the world map with a
// divider the user can drag, a toolbar with the rules button of the mode in force, the map
// toggle and the connection-mode capsule, and the two clear-all alerts. It follows the app
// menus' navigation messages and keeps the capsule's mode current.

#include <QAbstractButton>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "foundation/notification_center.h"
#include "platform/dispatch.h"
#include "services/running_process_monitor.h"
#include "viewmodels/activity_table.h"
#include "viewmodels/internet_access_policy_store.h"
#include "viewmodels/map_view_model.h"

#include <QMessageBox>
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace brenvik::views {

class ActivityPanel;
class MapView;

// The capsule in the toolbar: the mode's symbol and word in the mode's colour, and a chevron.
class ConnectionModeButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit ConnectionModeButton(QWidget* parent = nullptr);
    void setMode(cg::ConnectionHandlingMode mode);
    cg::ConnectionHandlingMode mode() const { return mode_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    cg::ConnectionHandlingMode mode_ = cg::ConnectionHandlingMode::allowAll;
};

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Environment {
        viewmodels::FlowListViewModel* table = nullptr;
        viewmodels::BlockListViewModel* blockList = nullptr;
        viewmodels::AllowListViewModel* allowList = nullptr;
        viewmodels::MapViewModel* map = nullptr;
        viewmodels::RowStatusSources sources;
        services::TrafficMonitor* trafficMonitor = nullptr;
        std::shared_ptr<cg::NotificationCenter> center;
        std::function<cg::ConnectionHandlingMode()> mode;
        std::function<cg::NetworkExtensionHealth()> health;
        // Registers a callback for health changes; returns what unregisters it.
        std::function<std::function<void()>(std::function<void()>)> observeHealth;
        std::function<void()> turnOnFilter;
        std::function<void()> startFilterService;
        std::function<std::optional<std::string>()> filterFailure;
        // Why the filter host applies none of this user's rules; none when it applies them.
        std::function<std::optional<std::string>()> rulesNotTaken;
        // Whether the filter host runs and switching its filter on was answered, allowed or not
        // (else an empty table shows "Loading…"); a refused switch shows the table and its banner.
        std::function<bool()> isExtensionReady;
        std::function<void(viewmodels::RuleListTab)> openRulesWindow;
        // The connection-mode popover, anchored under the capsule.
        std::function<void(QWidget* anchor)> showConnectionModePopover;
        std::function<void(const QString&)> copyText;
        std::function<void(const std::string&)> revealInFileManager;
        // The app information popover, beside the given row (global coordinates); returns its
        // window, so the table holds its row order while it is open (null: nothing shown).
        std::function<QWidget*(const viewmodels::ProcessPtr&, const QRect& row, QWidget* parent)> showAppDetails;
        // The live traffic panel (also reachable from the tray).
        std::function<void()> showTrafficPanel;
        // Start and stop of the table's live observation and the running-program watch.
        std::function<void()> onAppear;
        std::function<void()> onDisappear;
        bool mapViewIsOpen = false;
        // The stored preference now (a configuration import may have changed it).
        std::function<bool()> mapViewIsOpenNow;
        std::function<void(bool)> storeMapViewIsOpen;
        // Times the window's resize when the map is turned on or off (null: the steady clock).
        std::shared_ptr<cg::platform::Clock> clock;
        // The usable area of the window's screen (null: asked of the screen; invalid: unknown).
        std::function<QRect()> availableScreenArea;
        // The declared internet-access policies of the apps (the rows' badges); loaded again
        // when the app becomes active.
        std::shared_ptr<viewmodels::InternetAccessPolicyStore> policies;
        // Whether the rows' programs still run (the rows' status), and which apps were launched
        // (their declared policies load again).
        services::RunningProcessMonitor* runningPrograms = nullptr;
    };

    explicit MainWindow(Environment environment, QWidget* parent = nullptr);
    ~MainWindow() override;

    ActivityPanel* panel() const { return panel_; }
    viewmodels::ActivityTableActions& actions() { return *actions_; }
    QToolButton* rulesButton() const { return rules_; }
    QToolButton* mapButton() const { return mapButton_; }
    ConnectionModeButton* modeButton() const { return modeButton_; }
    MapView* mapView() const { return map_; }
    QSplitter* splitter() const { return splitter_; }
    bool isShowingMap() const { return transition_.showingMapView(); }
    const viewmodels::MapTransition& mapTransition() const { return transition_; }
    // The panel holding the table and the map, laid out at the transition's pinned width.
    QWidget* splitHost() const { return splitHost_; }
    // The open clear-all alert, if any.
    QMessageBox* clearAllAlert() const { return alert_; }
    // The alert of a block or unblock the settings file refused, while it is open.
    QMessageBox* changeNotSavedAlert() const { return notSavedAlert_; }

    void toggleMapView();
    void showInMap(const std::vector<std::string>& regionCodes);
    void refreshConnectionMode();
    void refreshHealth();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setShowingMap(bool on);
    void layoutSplit();
    // Resizes the window to the layout's target width over 0.25 s, then runs `done`.
    void applyWindowSizing(std::function<void()> done);
    void animationFrame();
    QRect screenArea() const;
    int minimumWidthFor(bool showingMap) const;
    void showClearAllConfirmation();
    void showClearAllError();
    void showChangeNotSaved(const QString& message);
    void refreshContent();

    Environment env_;
    std::unique_ptr<viewmodels::ActivityTableActions> actions_;
    QStackedWidget* content_;
    QWidget* loading_;
    QSplitter* splitter_;
    QWidget* splitHost_;
    ActivityPanel* panel_;
    MapView* map_;
    QToolButton* rules_;
    QToolButton* mapButton_;
    ConnectionModeButton* modeButton_;
    QPointer<QMessageBox> alert_;
    QPointer<QMessageBox> notSavedAlert_;
    viewmodels::MapTransition transition_{false};
    struct WidthAnimation {
        int fromX, fromWidth, toX, toWidth;
        cg::platform::TimePoint start;
        std::function<void()> done;
    };
    std::optional<WidthAnimation> animation_;
    std::shared_ptr<cg::platform::WorkItem> animationFrame_;
    std::optional<double> mapSplitLeftWidth_;
    bool appeared_ = false;
    std::vector<cg::ObserverToken> observers_;
    std::function<void()> stopHealthObservation_;
};

}  // namespace brenvik::views
