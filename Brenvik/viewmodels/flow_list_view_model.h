#pragma once
// The model of the main activity table: the processes and connections of the chosen time range,
// read from the filter host's activity database, as rows with filters, selection and expansion.
//
// Main thread only. Database reads run on a background queue and their results come back on the
// main queue; a result is dropped when all activity was cleared meanwhile (the generation moved
// on). New rows follow the filter host's announcements: only flows above the last fetch's id
// watermark or newer than its time are read and merged.
//
// Signals follow the observation rules of the app: each observed property has its change
// signal, emitted only when the value really changes. Two exceptions serve views that draw rows
// from the shared Process objects: `tableItemsRebuilt` and `filteredTableItemsUpdated` fire after
// every rebuild and every filter pass, since rows that compare equal may still carry new
// connections (rows compare processes by id and blocked flag only).
//
// Users: the main window and its activity table, the map model (region codes), the status menu
// (reveal a recently blocked connection), the automation tools (through `current()`).

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/database_service.h"
#include "flow/connection_values.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/notification_center.h"
#include "foundation/recent_flows_time_interval.h"
#include "foundation/system_utility.h"
#include "platform/dispatch.h"
#include "viewmodels/hierarchical_table_item.h"
#include "viewmodels/traffic_app_info.h"

namespace cg {
class ConnectionPolicyService;
}

namespace brenvik::services {
class TrafficMonitor;
}

namespace brenvik::viewmodels {

// What the table model needs of the world map's model: whether the map is on screen. The map
// model derives from it and registers itself with `setMapViewModel`.
class MapActivity : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isMapViewActive() const = 0;
};

// "Last 15 minutes" ... "Last 30 days", and "15m" ... "30d".
std::string timeIntervalDisplayName(cg::RecentFlowsTimeInterval interval);
std::string timeIntervalShortName(cg::RecentFlowsTimeInterval interval);

// The process identity key of recently-blocked entries and approval snapshots: the app path,
// else the block-rule executable path, trimmed; the system network key when blank.
std::string processIdentityKey(const cg::Process& process);

class FlowListViewModel : public QObject {
    Q_OBJECT

public:
    struct Dependencies {
        // Null: DatabaseService::shared().
        std::shared_ptr<cg::DatabaseService> database;
        // Null: ConnectionPolicyService::shared().
        cg::ConnectionPolicyService* policy = nullptr;
        // Null: the process's default centers.
        std::shared_ptr<cg::NotificationCenter> localCenter;
        std::shared_ptr<cg::DistributedNotificationCenter> distributedCenter;
        // Null: TrafficMonitor::shared().
        services::TrafficMonitor* trafficMonitor = nullptr;
        // Null: the system clock.
        std::shared_ptr<cg::platform::WallClock> wallClock;
        // Where database reads wait. Null: a serial queue of the model's own. Tests pass a
        // ManualQueue to order reads against other events.
        std::shared_ptr<cg::platform::Queue> readQueue;
        // Whether the filter host applies this user's rules. Where it does not, it let every
        // recorded connection through: none is marked blocked, so the outcome filter and the
        // rows' blocked state say what happened. Null: it applies them.
        std::function<bool()> hostAppliesRules;
        // Calls back when that answer may have changed; gives what ends the calls. Null: never.
        std::function<std::function<void()>(std::function<void()>)> observeHostAppliesRules;
    };

    // A reveal request waiting for its row (see revealRecentBlocked).
    struct RecentBlockedSelectionRequest {
        std::string processID;
        std::string destination;
        double expiresAt = 0;
        bool operator==(const RecentBlockedSelectionRequest&) const = default;
    };

    // The result of findRecentBlockedRow.
    struct RecentBlockedRowMatch {
        ProcessPtr process;
        FlowPtr flow;
        bool fromAddressList = false;
        std::optional<RowID> headerID;
    };

    static constexpr double kClearAllTimeoutSeconds = 10;
    static constexpr double kRevealRequestSeconds = 5;

    // Over the process's shared services.
    explicit FlowListViewModel(QObject* parent = nullptr);
    explicit FlowListViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~FlowListViewModel() override;

    // The live model (the last one created and not yet released), or null.
    static FlowListViewModel* current();

    // ---- rows ----
    // All rows built from the cache, unfiltered.
    const HierarchicalTableItem::List& tableItems() const { return tableItems_; }
    // The rows the table shows: tableItems after the search, region and outcome filters.
    const HierarchicalTableItem::List& filteredTableItems() const { return filteredTableItems_; }
    std::optional<double> lastFetchedTimestamp() const { return lastFetchedTimestamp_; }
    // The largest flow id read so far: the watermark of the next fetch of new flows.
    std::optional<std::int64_t> lastFetchedFlowID() const { return lastFetchedFlowID_; }
    // The cached processes in display order.
    ProcessList orderedCachedProcesses() const;
    // The cache (process database id to process) and the recency order of its ids.
    const std::map<std::int64_t, ProcessPtr>& processesCache() const { return processesCache_; }
    const std::vector<std::int64_t>& processOrder() const { return processOrder_; }

    // ---- selection, expansion, reveal ----
    const RowIDSet& selection() const { return selection_; }
    void setSelection(RowIDSet selection);
    const RowIDSet& expandedItemIDs() const { return expandedItemIDs_; }
    void setExpandedItemIDs(RowIDSet ids);
    // One row's expansion (the table's disclosure control); always notifies.
    void setExpanded(const RowID& id, bool expanded);
    bool isExpanded(const RowID& id) const { return expandedItemIDs_.count(id) != 0; }
    void expandAll();
    void collapseAll();
    const std::optional<RowID>& rowToReveal() const { return rowToReveal_; }
    void setRowToReveal(std::optional<RowID> id);

    // ---- filters and display settings ----
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text);
    const std::set<std::string>& mapSelectedRegionCodesFilter() const { return mapSelectedRegionCodesFilter_; }
    void setMapSelectedRegionCodesFilter(std::set<std::string> codes);
    bool isConnectionOutcomeFilterEnabled() const { return isConnectionOutcomeFilterEnabled_; }
    void setConnectionOutcomeFilterEnabled(bool enabled);
    cg::ConnectionHandlingMode connectionHandlingMode() const { return connectionHandlingMode_; }
    void setConnectionHandlingMode(cg::ConnectionHandlingMode mode);
    // Stored in the preferences on every assignment; nothing reloads until refetchProcesses().
    cg::RecentFlowsTimeInterval selectedTimeInterval() const { return selectedTimeInterval_; }
    void setSelectedTimeInterval(cg::RecentFlowsTimeInterval interval);
    bool isSortedAlphabetically() const { return isSortedAlphabetically_; }
    void setSortedAlphabetically(bool sorted);
    // Set by the table while the user works with rows; new flows wait while it is true.
    bool isRowOrderFrozen() const { return isRowOrderFrozen_; }
    void setRowOrderFrozen(bool frozen) { isRowOrderFrozen_ = frozen; }
    void applyFilters();

    // ---- clearing ----
    bool showingClearAllConfirmation() const { return showingClearAllConfirmation_; }
    void setShowingClearAllConfirmation(bool showing);
    bool showingClearAllError() const { return showingClearAllError_; }
    void setShowingClearAllError(bool showing);
    const std::optional<std::string>& clearAllRequestID() const { return clearAllRequestID_; }
    // Asks the filter host to delete all activity; one request at a time, given up after 10 s.
    void clearAllActivity();
    std::uint64_t activityGeneration() const { return activityGeneration_; }

    // ---- loading ----
    // Full load of the selected range (on DatabaseIsConnected).
    void fetchProcesses();
    // Reload of the selected range (time range changed, window shown, after clearing).
    void refetchProcesses();
    // Re-reads the time range and order preferences, then refetches.
    void reloadSettings();
    // Reads and merges what is newer than the last fetch. Coalesced while one runs; does nothing
    // while the row order is frozen.
    void fetchNewFlows();
    void startObservingDatabaseChanges();
    void stopObservingDatabaseChanges();
    bool isObservingDatabaseChanges() const { return isObservingDatabaseChanges_; }
    // Whether a database read of this model is in flight.
    bool isLoading() const { return loadsInFlight_ > 0 || isProcessingFlowNotification_; }

    // ---- deletion ----
    // Deletes the rows with these ids (the selection when absent) that the table shows: the
    // filter host is asked to delete them and they leave the cache, live traffic and selection.
    void deleteItems(const std::optional<RowIDSet>& ids = std::nullopt);

    // ---- reveal of a recently blocked connection ----
    void revealRecentBlocked(const std::string& processID, const std::string& destination);
    const std::optional<RecentBlockedSelectionRequest>& pendingRecentBlockedSelection() const { return pendingRecentBlockedSelection_; }
    std::optional<RecentBlockedRowMatch> findRecentBlockedRow(const std::string& processID, const std::string& destination) const;

    // ---- map link ----
    // Set by the map view; region codes are posted only while the map is on screen.
    void setMapViewModel(MapActivity* map);
    MapActivity* mapViewModel() const { return mapViewModel_.data(); }

    // Name and icon of the cached process with that traffic key (the traffic popover's titles).
    std::optional<TrafficAppInfo> trafficAppInfo(const std::string& processKey) const;

signals:
    void tableItemsChanged();
    void filteredTableItemsChanged();
    // After every rebuild / filter pass, equal or not (see the header comment).
    void tableItemsRebuilt();
    void filteredTableItemsUpdated();
    void lastFetchedTimestampChanged();
    void selectionChanged();
    void rowToRevealChanged();
    void expandedItemIDsChanged();
    void showingClearAllConfirmationChanged();
    void showingClearAllErrorChanged();
    void clearAllRequestIDChanged();
    void searchTextChanged();
    void mapSelectedRegionCodesFilterChanged();
    void connectionHandlingModeChanged();
    void connectionOutcomeFilterEnabledChanged();
    void selectedTimeIntervalChanged();
    void sortedAlphabeticallyChanged();
    void mapViewModelChanged();

public:
    // ---- the steps, public for tests and for the views that reuse them ----
    ProcessList pruneProcesses(const ProcessList& processes) const;
    HierarchicalTableItem::List buildTableItems(const ProcessList& processes) const;
    HierarchicalTableItem::List filterTableItems(const HierarchicalTableItem::List& items, const std::string& text,
                                                 const std::set<std::string>& regionCodes, std::optional<bool> wantedBlocked) const;
    std::optional<HierarchicalTableItem> filterProcessRow(const ProcessPtr& process, const std::string& text,
                                                          const std::set<std::string>& regionCodes, std::optional<bool> wantedBlocked) const;
    static bool processMatchesSearch(const cg::Process& process, const std::string& text);
    // The ids of every row among the given rows, at any depth, that has children.
    static RowIDSet expandableIDs(const HierarchicalTableItem::List& items);
    // The changes the last rebuild made to connection lists, valid while tableItemsRebuilt and
    // filteredTableItemsUpdated are delivered: the connections that are new objects in the
    // cache, and whether rows may have changed beyond added and removed connections (filters,
    // order, full loads).
    const std::unordered_set<const cg::Flow*>& lastInsertedFlows() const { return lastInsertedFlows_; }
    bool lastUpdateReorderedConnections() const { return lastUpdateReordered_; }
    // Whether the last rebuild may have changed the blocked marks of connections it did not
    // insert: of any process, or (false) only of the processes lastRemarkedProcesses() lists.
    bool lastUpdateRemarkedAllConnections() const { return lastUpdateRemarkedAll_; }
    const std::unordered_set<const cg::Process*>& lastRemarkedProcesses() const { return lastRemarkedProcesses_; }

private:
    struct FetchResult;

    void setTableItems(HierarchicalTableItem::List items);
    void setFilteredTableItems(HierarchicalTableItem::List items);
    void setLastFetchedTimestamp(std::optional<double> timestamp);
    void setClearAllRequestID(std::optional<std::string> id);
    void rebuildRows(bool reordered);

    void load(bool refetch);
    void applyLoad(ProcessList processes, std::optional<std::int64_t> largestFlowID, double startedAt, bool refetch);
    void applyNewFlows(ProcessList result, std::optional<std::int64_t> largestFlowID, double startedAt);
    void finishFetchNewFlows();
    std::set<std::int64_t> pruneCachedProcesses(std::map<std::int64_t, ProcessPtr>& cache);
    void updateProcessOrder(const std::set<std::int64_t>& updatedIDs, const std::map<std::int64_t, ProcessPtr>& cache);
    void replaceProcessesCache(const ProcessList& processes);
    void markBlocked(const cg::Process& process, const std::vector<FlowPtr>* onlyFlows);
    void refreshBlockedMarks(const ProcessList& processes);
    bool isBlockedByRules(const cg::Process& process) const;
    void hostAppliesRulesMayHaveChanged();
    void scheduleAppleSigningRefresh(const ProcessList& processes);
    void applyAppleSigningRefresh();
    void reevaluate(bool policyChanged);
    void postRegionCodes(const ProcessList& processes, std::string_view name, bool skipWhenEmpty);
    void pruneExpandedItemIDs();
    void expandFilteredRows(const HierarchicalTableItem::List& items);
    void applyPendingRecentBlockedSelection();
    void performDeletionTasks(const std::vector<std::int64_t>& processIDs, const std::vector<std::int64_t>& flowIDs);
    void forgetDeleted(ProcessList& processes) const;
    void handleClearAllNetworkActivityCompleted(const nlohmann::json& userInfo);
    void onMain(std::function<void()> fn);
    double now() const;

    Dependencies deps_;
    cg::ConnectionPolicyService* policy_ = nullptr;

    HierarchicalTableItem::List tableItems_;
    HierarchicalTableItem::List filteredTableItems_;
    std::optional<double> lastFetchedTimestamp_;
    std::optional<std::int64_t> lastFetchedFlowID_;
    RowIDSet selection_;
    std::optional<RowID> rowToReveal_;
    RowIDSet expandedItemIDs_;
    bool showingClearAllConfirmation_ = false;
    bool showingClearAllError_ = false;
    std::optional<std::string> clearAllRequestID_;
    std::shared_ptr<cg::platform::WorkItem> clearAllTimeoutTask_;
    std::uint64_t activityGeneration_ = 0;
    std::string searchText_;
    std::set<std::string> mapSelectedRegionCodesFilter_;
    cg::ConnectionHandlingMode connectionHandlingMode_ = cg::ConnectionHandlingMode::allowAll;
    bool isConnectionOutcomeFilterEnabled_ = false;
    cg::RecentFlowsTimeInterval selectedTimeInterval_ = cg::RecentFlowsTimeInterval::last15Minutes;
    bool isRowOrderFrozen_ = false;
    bool isSortedAlphabetically_ = false;
    std::map<std::int64_t, ProcessPtr> processesCache_;
    std::vector<std::int64_t> processOrder_;
    bool isObservingDatabaseChanges_ = false;
    bool isProcessingFlowNotification_ = false;
    bool pendingFlowNotification_ = false;
    int loadsInFlight_ = 0;
    std::shared_ptr<std::stop_source> appleSigningRefreshStop_;
    std::uint64_t appleSigningRefreshGeneration_ = 0;
    std::optional<RecentBlockedSelectionRequest> pendingRecentBlockedSelection_;
    std::optional<RowIDSet> expandedItemIDsBeforeSearch_;
    QPointer<MapActivity> mapViewModel_;

    // Blocked marks: a process's connections were all marked under marksEpoch_ when its entry
    // says so; an older entry (rules changed since) re-marks them all at its next merge.
    std::uint64_t marksEpoch_ = 1;
    std::unordered_map<std::int64_t, std::uint64_t> processMarksEpoch_;
    bool hostAppliesRules_ = true;
    std::function<void()> stopHostRulesObservation_;
    // Rows this model asked the filter host to delete: a read that started before the filter
    // host deleted them must not bring them back.
    std::unordered_set<std::int64_t> deletedProcessIDs_;
    std::unordered_set<std::int64_t> deletedFlowIDs_;
    std::unordered_set<const cg::Flow*> lastInsertedFlows_;
    bool lastUpdateReordered_ = true;
    std::unordered_set<const cg::Process*> lastRemarkedProcesses_;
    bool lastUpdateRemarkedAll_ = true;

    std::shared_ptr<cg::platform::Queue> ownReadQueue_;
    cg::ObserverToken databaseConnectedObserver_;
    cg::ObserverToken blockRulesObserver_;
    cg::ObserverToken allowRulesObserver_;
    cg::ObserverToken policyObserver_;
    cg::platform::BusSubscription clearCompletedObserver_;
    cg::platform::BusSubscription newFlowsObserver_;
};

}  // namespace brenvik::viewmodels
