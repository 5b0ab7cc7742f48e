#pragma once
// What the main window's activity table decides, without widgets: which content the panel
// shows, the status and button of each app and connection row, the context menu as menu data
// and the commands behind it, the traffic subject of each row, the toolbar's texts, and the
// main window frame's layout numbers. The views in views/activity draw from these.
//
// Main thread only.

#include <QString>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/connection_values.h"
#include "foundation/recent_flows_time_interval.h"
#include "integration/network_extension_status.h"
#include "traffic/traffic_model.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "viewmodels/flow_list_view_model.h"
#include "viewmodels/hierarchical_table_item.h"
#include "viewmodels/menu_item.h"
#include "viewmodels/rules_window_model.h"
#include "viewmodels/traffic_popover_view_model.h"

namespace brenvik::viewmodels {

// ---- row status ----

enum class ConnectionRowStatus { active, closed, blocked, waiting };
// The named colours the views resolve for the appearance in use.
enum class Tint { green, red, yellow, secondary };

struct ConnectionRowStatusLook {
    QString symbol;
    Tint tint;
    // Waiting draws its symbol a step larger (caption instead of caption2).
    bool largerSymbol = false;
    QString word;
    QString tooltip;
};
ConnectionRowStatusLook statusLook(ConnectionRowStatus status);

// What a row's status is derived from on every draw. The app passes the shared services.
struct RowStatusSources {
    std::function<cg::ConnectionPolicyDecision(const cg::Flow*, const cg::Process*)> verdict;
    std::function<bool(const cg::Process&)> hasPendingAlert;
    std::function<bool(const cg::Process&)> isRunning;
    // The name of the subscribed list that holds the host or address, if any.
    std::function<std::optional<std::string>(std::optional<std::string_view> hostname, std::string_view ip)> blocklistName;
    // May a whole-app rule that ends when the app quits be made for it.
    std::function<bool(const cg::Process&)> canBlockUntilQuit;

    static RowStatusSources shared();
};

// The trailing cluster of an app or connection row: status label and the hover button.
struct RowIndicator {
    ConnectionRowStatus status = ConnectionRowStatus::active;
    QString labelTooltip;
    QString buttonTitle;
    // Empty for app rows.
    QString buttonTooltip;
    bool buttonEnabled = true;
    // Carried by the button: the block status (app) or whether the connection is blocked now.
    RuleBlockStatus blockStatus = RuleBlockStatus::notBlocked;
    bool flowBlocked = false;
};
RowIndicator processIndicator(const RowStatusSources& sources, const BlockListViewModel& blockList, const cg::Process& process);
RowIndicator flowIndicator(const RowStatusSources& sources, const BlockListViewModel& blockList, const cg::Flow& flow,
                           const cg::Process* parent);
// The destination a connection row shows: its host name when it has one, else its address.
std::string flowDestination(const cg::Flow& flow);

// ---- panel content ----

enum class ActivityContent { table, noResults, noNetworkActivity, outcomeEmpty };
ActivityContent activityContent(const FlowListViewModel& model);
// "No processes or network connections match '<text>' in the last hour".
QString noResultsMessage(const std::string& searchText, cg::RecentFlowsTimeInterval interval);
QString noNetworkActivityMessage(cg::NetworkExtensionHealth health);
// The Block List rules the search text matches, in list order (the No Results state's matches).
std::vector<cg::BlockRule> blockRulesMatchingSearch(const BlockListViewModel& blockList, const std::string& searchText);
// "Blocked by the Block List" / "On the Block List, which is off"; a line's title.
QString blockListMatchSubtitle(bool isBlockListEnabled);
QString blockListMatchTitle(const cg::BlockRule& rule);

struct OutcomeFilterLook {
    QString symbol;
    // Absent: the secondary colour (the filter is off).
    std::optional<Tint> tint;
    QString tooltip;
    QString accessibilityValue;
    QString emptySymbol;
    QString emptyTitle;
};
OutcomeFilterLook outcomeFilterLook(cg::ConnectionOutcomeFilterTarget target, bool isActive);

// ---- traffic of a row ----

std::optional<cg::TrafficScope> trafficScope(const HierarchicalTableItem& item);
std::optional<TrafficTarget> trafficTarget(const HierarchicalTableItem& item);
// The region codes of every connection of the listed processes (the map's endpoints), sorted.
std::vector<std::string> listedRegionCodes(const HierarchicalTableItem::List& items);

// ---- context menu ----

namespace activity_action {
inline constexpr const char* processRule = "processRule";
inline constexpr const char* blockUntilQuit = "blockUntilQuit";
inline constexpr const char* showBandwidth = "showBandwidth";
inline constexpr const char* showInMap = "showInMap";
inline constexpr const char* appDetails = "appDetails";
inline constexpr const char* copyPath = "copyPath";
inline constexpr const char* showInFileManager = "showInFileManager";
inline constexpr const char* expandAll = "expandAll";
inline constexpr const char* collapseAll = "collapseAll";
inline constexpr const char* sortAlphabetically = "sortAlphabetically";
inline constexpr const char* deleteRows = "delete";
inline constexpr const char* flowRule = "flowRule";
inline constexpr const char* flowRuleInAllApps = "flowRuleInAllApps";
inline constexpr const char* copyDestination = "copyDestination";
}  // namespace activity_action

// Runs the table's commands against the models; what needs the desktop (pasteboard, file
// manager, map, popovers) goes through the hooks, which tests record.
class ActivityTableActions {
public:
    struct Hooks {
        std::function<void(const QString&)> copyText;
        std::function<void(const std::string& path)> revealInFileManager;
        std::function<void(const std::vector<std::string>& regionCodes)> showInMap;
        std::function<void(const HierarchicalTableItem& row)> showTrafficPopover;
        std::function<void(const ProcessPtr& process)> showAppDetails;
        // A block, unblock or allow the settings file refused: the sentence to show.
        std::function<void(const QString& message)> showChangeNotSaved;
        std::function<double()> now;
    };

    ActivityTableActions(FlowListViewModel& table, BlockListViewModel& blockList, AllowListViewModel& allowList,
                         RowStatusSources sources, Hooks hooks);

    // The menu for the rows it is opened on; empty when there is none (no rows, or the first
    // names no shown row).
    std::vector<MenuItem> contextMenu(const RowIDSet& ids) const;
    // Runs one entry of the menu built for the same ids.
    void perform(const QString& actionID, const RowIDSet& ids);

    // Double-click or Return: toggles the expansion of each given row that has children.
    void performPrimaryAction(const RowIDSet& ids);
    // The button in a row's trailing cluster.
    void performRowButton(const HierarchicalTableItem& row);
    // Posts the region codes of the selection for the map.
    std::vector<std::string> selectedRegionCodes() const;

    FlowListViewModel& table() { return table_; }
    BlockListViewModel& blockList() { return blockList_; }
    AllowListViewModel& allowList() { return allowList_; }
    const RowStatusSources& sources() const { return sources_; }

private:
    std::optional<HierarchicalTableItem> menuRow(const RowIDSet& ids) const;
    std::vector<std::string> regionCodesOf(const RowID& id) const;
    void notSaved(const std::string& message) const;

    FlowListViewModel& table_;
    BlockListViewModel& blockList_;
    AllowListViewModel& allowList_;
    RowStatusSources sources_;
    Hooks hooks_;
};

// ---- toolbar and frame of the main window ----

struct RulesButtonLook {
    QString title;
    QString symbol;
    QString help;
    RuleListTab tab;
};
RulesButtonLook rulesButtonLook(cg::ConnectionHandlingMode mode);

struct ConnectionModeLook {
    Tint tint;
    QString symbol;
    QString word;
    QString accessibleName;
};
ConnectionModeLook connectionModeLook(cg::ConnectionHandlingMode mode);

namespace main_window_layout {
// The table beside the map: at 350 its rows, set in the desktop's fonts, lost their sparklines
// (an app row needs 400, one under System 20 more for its indent) and cut their names short.
inline constexpr double leftPanelWithMapWidth = 480;
inline constexpr double mapViewMinWidth = 500;
inline constexpr double mapSplitDividerWidth = 1;
inline constexpr double additionalWindowMinWidth = 120;
inline constexpr double connectionModeToolbarWidthIncrease = 30;
// The map keeps the 700 it has beside the table in a window of the usual size.
inline constexpr double defaultMapWindowWidth = leftPanelWithMapWidth + 700;
inline constexpr double listOnlyWidth = 350 + 120 + 30;
inline constexpr double minimumWidthWithMap = leftPanelWithMapWidth + mapViewMinWidth + additionalWindowMinWidth;
inline constexpr double minimumSplitWidth = leftPanelWithMapWidth + mapViewMinWidth;
// The table panel's width beside the map for a content width and the stored divider position.
double clampedMapSplitLeftWidth(double contentWidth, std::optional<double> stored);
// The window's content width for the layout; 1920 without a known screen.
double targetWindowWidth(bool showingMap, std::optional<double> screenWidth);
// The window's least width: with the map no wider than the screen it is on leaves room for the
// window manager's frame (1100 ran 76 px off a 1024 px screen), never below the table's own.
double minimumWindowWidth(bool showingMap, std::optional<double> screenWidth);
// Whether the map is laid out beside the table at that content size.
bool showsSplit(bool mapPresented, double contentWidth, double height);
}  // namespace main_window_layout

// Turning the map on or off while the window is resized for it: the content is pinned to the
// wider of the two widths until the resize ends, so the map is laid out before the window grows
// and removed only after it has shrunk. Only the completion of the latest change counts.
class MapTransition {
public:
    explicit MapTransition(bool showing) : showing_(showing), presented_(showing) {}

    bool showingMapView() const { return showing_; }
    bool isMapPresented() const { return presented_; }
    std::optional<double> pinnedContentWidth() const { return pinned_; }
    int transitionID() const { return id_; }

    // The user's choice changed. With a window (its content width now, the width it is resized
    // to) the change runs until finish() gets the returned id; without one it applies at once.
    std::optional<int> begin(bool showing, std::optional<double> currentWidth, double targetWidth);
    void finish(int id);
    // The width the content is laid out at for the width the window offers.
    double layoutWidth(double offered) const { return std::max(offered, pinned_.value_or(0)); }

private:
    bool showing_;
    bool presented_;
    std::optional<double> pinned_;
    int id_ = 0;
};

}  // namespace brenvik::viewmodels
