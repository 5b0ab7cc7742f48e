/*
 * Keeps the processes and connections shown in the flow list and follows changes in the database,
 * the rules and the user's filters. Reads run on the read queue and return to the main queue,
 * where results go into processesCache_ and processOrder_, are marked against the policy and
 * become tableItems_ in rebuildRows; applyFilters then derives filteredTableItems_. A load
 * replaces the cache, while fetchNewFlows merges what arrived since. activityGeneration_ discards
 * reads begun before a clear, and marksEpoch_ shows which blocked marks predate a rule change.
 */
#include "viewmodels/flow_list_view_model.h"

#include <QLocale>
#include <QTime>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>

#include "approval/text_case.h"
#include "foundation/app_config.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "policy/connection_policy_service.h"
#include "services/traffic_monitor.h"
#include "traffic/traffic_model.h"

namespace brenvik::viewmodels {

namespace names = cg::notifications;

namespace {

// The instance current() returns. The most recently constructed model takes this place, and a
// destructor clears it only when it still points to that same model, so destroying an older one
// does not unset a newer one.
FlowListViewModel* gCurrent = nullptr;

std::string lowercased(std::string_view text) { return cg::approval_text::lowercased(text); }

std::string trimmedText(std::string_view text) { return std::string(cg::trimmedWhitespaceAndNewlines(text)); }

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Whether the lowercased text contains needle (already lowercased). ASCII text, nearly every
// host, address and path, is compared in place instead of being copied for every row.
bool lowercasedContains(std::string_view text, const std::string& needle) {
    for (const char c : text) {
        // A byte of 0x80 or more belongs to a multi-byte UTF-8 character, whose case cannot be
        // changed byte by byte, so such text goes through the copying path.
        if (static_cast<unsigned char>(c) >= 0x80) return contains(lowercased(text), needle);
    }
    // Only the text is folded to lower case, so a needle with capitals would never match. An empty
    // needle is not found in an empty text, where begin() equals end(); callers therefore skip the
    // text test when there is no search.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// Name order and host order: localized, case-insensitive, stable.
void sortByName(ProcessList& processes) {
    std::stable_sort(processes.begin(), processes.end(), [](const ProcessPtr& a, const ProcessPtr& b) {
        return cg::approval_text::localizedCaseInsensitiveLess(a->name(), b->name());
    });
}

// The hostname, or the address for a flow without one. Sorting and the search for a recently
// blocked row share this key, so both treat an unnamed connection by its address.
const std::string& hostKey(const cg::Flow& flow) { return flow.hostname() ? *flow.hostname() : flow.ip(); }

FlowList sortedByHost(FlowList flows) {
    std::stable_sort(flows.begin(), flows.end(), [](const FlowPtr& a, const FlowPtr& b) {
        return cg::approval_text::localizedCaseInsensitiveLess(hostKey(*a), hostKey(*b));
    });
    return flows;
}

// Creation order (newest first) of process ids looked up in a table; missing ids count as 0.
void sortIDsByTime(std::vector<std::int64_t>& ids, const std::map<std::int64_t, ProcessPtr>& table, bool activity) {
    // With activity set, a process that has flows is dated by its first flow: created at 100 with
    // a first flow at 900, it sorts as 900. Without flows, or with activity off, it sorts as 100.
    // An id missing from the table gets 0 and goes to the end.
    auto time = [&](std::int64_t id) {
        auto found = table.find(id);
        if (found == table.end()) return 0.0;
        const cg::Process& p = *found->second;
        if (activity && !p.flows().empty()) return p.flows().front()->createdAt();
        return p.createdAt();
    };
    std::stable_sort(ids.begin(), ids.end(), [&](std::int64_t a, std::int64_t b) { return time(a) > time(b); });
}

// A flow must pass the region, the outcome and the text test. With regions {"DE"}, a flow without
// a region code is rejected. When the process itself matched the search its flows skip the text
// test, so searching for an app's name keeps all its connections that the other two filters allow.
bool flowPasses(const cg::Flow& flow, bool processMatchesText, const std::string& text, const std::set<std::string>& regions,
                std::optional<bool> wanted) {
    if (!regions.empty() && (!flow.regionCode() || !regions.count(*flow.regionCode()))) return false;
    if (wanted && flow.isBlocked() != *wanted) return false;
    if (processMatchesText) return true;
    if (flow.hostname() && lowercasedContains(*flow.hostname(), text)) return true;
    return lowercasedContains(flow.ip(), text);
}

}  // namespace

std::string timeIntervalDisplayName(cg::RecentFlowsTimeInterval interval) { return std::string(cg::displayName(interval)); }

std::string timeIntervalShortName(cg::RecentFlowsTimeInterval interval) { return std::string(cg::displayNameShort(interval)); }

// The key by which a process is recognised in reveal requests. A path that is blank after trimming
// becomes the shared identifier for system network processes; an appPath that is present but blank
// does not fall back to the block rule path.
std::string processIdentityKey(const cg::Process& process) {
    const std::string key = process.appPath() ? trimmedText(*process.appPath()) : trimmedText(process.blockRuleExecutablePath());
    return key.empty() ? std::string(cg::Process::systemNetworkProcessBlockIdentifier) : key;
}

// ---- life ----

FlowListViewModel::FlowListViewModel(QObject* parent) : FlowListViewModel(Dependencies{}, parent) {}

// Dependencies left empty are filled with the shared services first, because everything below uses
// them: the mode comes from the policy, and setSortedAlphabetically may already rebuild the rows,
// which are still empty. Observers are registered last, once the settings are in place.
FlowListViewModel::FlowListViewModel(Dependencies dependencies, QObject* parent) : QObject(parent), deps_(std::move(dependencies)) {
    if (!deps_.database) deps_.database = cg::DatabaseService::shared();
    policy_ = deps_.policy ? deps_.policy : &cg::ConnectionPolicyService::shared();
    if (!deps_.localCenter) deps_.localCenter = cg::NotificationCenter::defaultCenter();
    if (!deps_.distributedCenter) deps_.distributedCenter = cg::DistributedNotificationCenter::defaultCenter();
    if (!deps_.trafficMonitor) deps_.trafficMonitor = &services::TrafficMonitor::shared();
    if (!deps_.wallClock) deps_.wallClock = cg::platform::WallClock::system();
    // The queue is serial, so reads run one after another and their results reach the main queue
    // in the order they were asked for. A caller may supply its own queue instead.
    if (!deps_.readQueue) {
        ownReadQueue_ = std::make_shared<cg::platform::SerialQueue>("com.corvane.Brenvik.flow-list");
        deps_.readQueue = ownReadQueue_;
    }

    connectionHandlingMode_ = policy_->mode();
    // Without a hostAppliesRules callback the rules count as applied;
    // hostAppliesRulesMayHaveChanged repeats the same default.
    hostAppliesRules_ = !deps_.hostAppliesRules || deps_.hostAppliesRules();
    selectedTimeInterval_ = cg::AppConfig::shared().selectedTimeInterval();
    setSortedAlphabetically(cg::AppConfig::shared().isSortedAlphabetically());
    gCurrent = this;

    QPointer<FlowListViewModel> weak(this);
    if (deps_.distributedCenter) {
        clearCompletedObserver_ = deps_.distributedCenter->addObserver(
            names::ClearAllNetworkActivityCompletedNotification, [weak](const cg::Notification& n) {
                // The user info is copied because the queued block runs after this callback has
                // returned.
                const nlohmann::json userInfo = n.userInfo;
                cg::platform::mainQueue()->async([weak, userInfo] {
                    if (weak) weak->handleClearAllNetworkActivityCompleted(userInfo);
                });
            });
    }
    databaseConnectedObserver_ = deps_.localCenter->addObserver(names::DatabaseIsConnected, [weak](const cg::Notification&) {
        cg::platform::mainQueue()->async([weak] {
            if (weak) weak->fetchProcesses();
        });
    });
    blockRulesObserver_ = deps_.localCenter->addObserver(names::BlockRulesDidChangeNotification, [weak](const cg::Notification&) {
        // Goes through onMain instead of always queueing, so a rule change posted on the main
        // thread has updated the marks by the time this observer returns.
        if (weak) weak->onMain([weak] {
            if (weak) weak->reevaluate(false);
        });
    });
    policyObserver_ = deps_.localCenter->addObserver(names::ConnectionPolicyDataIsUpdatedFromMainApp, [weak](const cg::Notification&) {
        if (weak) weak->onMain([weak] {
            if (weak) weak->reevaluate(true);
        });
    });
    // Allow rules change verdicts too: marks of connections already listed are recomputed when
    // their process next receives flows.
    allowRulesObserver_ = deps_.localCenter->addObserver(names::AllowRulesDidChangeNotification, [weak](const cg::Notification&) {
        if (weak) weak->onMain([weak] {
            if (weak) ++weak->marksEpoch_;
        });
    });
    if (deps_.observeHostAppliesRules) {
        stopHostRulesObservation_ = deps_.observeHostAppliesRules([weak] {
            if (weak) weak->onMain([weak] {
                if (weak) weak->hostAppliesRulesMayHaveChanged();
            });
        });
    }
    startObservingDatabaseChanges();
}

// Ends what could still call back: the host rules observation, the clear timeout and the signing
// run. Blocks already waiting in the main queue hold a QPointer, which is null once the object is
// gone, and they check it before doing anything.
FlowListViewModel::~FlowListViewModel() {
    if (stopHostRulesObservation_) stopHostRulesObservation_();
    if (clearAllTimeoutTask_) clearAllTimeoutTask_->cancel();
    if (gCurrent == this) gCurrent = nullptr;
    if (appleSigningRefreshStop_) appleSigningRefreshStop_->request_stop();
    clearCompletedObserver_.reset();
    newFlowsObserver_.reset();
}

FlowListViewModel* FlowListViewModel::current() { return gCurrent; }

// Runs fn at once when already on the main thread and queues it otherwise, so callers must not
// count on it being done when this returns.
void FlowListViewModel::onMain(std::function<void()> fn) {
    auto queue = cg::platform::mainQueue();
    if (queue->isCurrent() || cg::platform::isMainThread()) {
        fn();
    } else {
        queue->async(std::move(fn));
    }
}

double FlowListViewModel::now() const { return deps_.wallClock->secondsSince1970(); }

// ---- observed members ----

void FlowListViewModel::setTableItems(HierarchicalTableItem::List items) {
    // The comparison must come before the move, while the old rows still exist. tableItemsRebuilt
    // is emitted even when sameRows finds no difference, for listeners that need to know about
    // every rebuild. Filtering follows because the filtered rows derive from these, and a pending
    // reveal is tried last because its row may have just arrived.
    const bool changed = !sameRows(items, tableItems_);
    tableItems_ = std::move(items);
    if (changed) emit tableItemsChanged();
    emit tableItemsRebuilt();
    applyFilters();
    applyPendingRecentBlockedSelection();
}

void FlowListViewModel::setFilteredTableItems(HierarchicalTableItem::List items) {
    const bool changed = !sameRows(items, filteredTableItems_);
    filteredTableItems_ = std::move(items);
    if (changed) emit filteredTableItemsChanged();
}

void FlowListViewModel::setLastFetchedTimestamp(std::optional<double> timestamp) {
    if (timestamp == lastFetchedTimestamp_) return;
    lastFetchedTimestamp_ = timestamp;
    emit lastFetchedTimestampChanged();
}

void FlowListViewModel::setSelection(RowIDSet selection) {
    if (selection == selection_) return;
    selection_ = std::move(selection);
    emit selectionChanged();
}

void FlowListViewModel::setExpandedItemIDs(RowIDSet ids) {
    if (ids == expandedItemIDs_) return;
    expandedItemIDs_ = std::move(ids);
    emit expandedItemIDsChanged();
}

// Changes one id and signals in every case, even when the row was already in the wanted state;
// setExpandedItemIDs signals only on a real change.
void FlowListViewModel::setExpanded(const RowID& id, bool expanded) {
    if (expanded) {
        expandedItemIDs_.insert(id);
    } else {
        expandedItemIDs_.erase(id);
    }
    emit expandedItemIDsChanged();
}

void FlowListViewModel::setRowToReveal(std::optional<RowID> id) {
    if (id == rowToReveal_) return;
    rowToReveal_ = std::move(id);
    emit rowToRevealChanged();
}

void FlowListViewModel::setShowingClearAllConfirmation(bool showing) {
    if (showing == showingClearAllConfirmation_) return;
    showingClearAllConfirmation_ = showing;
    emit showingClearAllConfirmationChanged();
}

void FlowListViewModel::setShowingClearAllError(bool showing) {
    if (showing == showingClearAllError_) return;
    showingClearAllError_ = showing;
    emit showingClearAllErrorChanged();
}

void FlowListViewModel::setClearAllRequestID(std::optional<std::string> id) {
    if (id == clearAllRequestID_) return;
    clearAllRequestID_ = std::move(id);
    emit clearAllRequestIDChanged();
}

void FlowListViewModel::setSearchText(std::string text) {
    if (text == searchText_) return;
    // Terms are compared after trimming, so typing only spaces does not start a search. Going from
    // "" to "fi" saves the expanded rows, "fi" to "fire" leaves the saved set alone, and "fire" to
    // "" restores it. Without the saved set, the rows opened by the search itself would stay open.
    const std::string oldTerm = trimmedText(searchText_);
    searchText_ = std::move(text);
    emit searchTextChanged();
    const std::string newTerm = trimmedText(searchText_);
    if (!oldTerm.empty() && newTerm.empty()) {
        // Restored before applyFilters runs, which then drops the ids of rows that disappeared
        // during the search.
        setExpandedItemIDs(expandedItemIDsBeforeSearch_.value_or(RowIDSet{}));
        expandedItemIDsBeforeSearch_.reset();
    } else if (oldTerm.empty() && !newTerm.empty()) {
        expandedItemIDsBeforeSearch_ = expandedItemIDs_;
    }
    if (!selection_.empty()) {
        selection_.clear();
    }
    emit selectionChanged();
    applyFilters();
}

void FlowListViewModel::setMapSelectedRegionCodesFilter(std::set<std::string> codes) {
    if (codes == mapSelectedRegionCodesFilter_) return;
    mapSelectedRegionCodesFilter_ = std::move(codes);
    emit mapSelectedRegionCodesFilterChanged();
    // Rows selected under the old filter may no longer be shown, so the selection is emptied
    // before the new filter is applied. The outcome filter does the same.
    selection_.clear();
    emit selectionChanged();
    applyFilters();
}

void FlowListViewModel::setConnectionOutcomeFilterEnabled(bool enabled) {
    if (enabled == isConnectionOutcomeFilterEnabled_) return;
    isConnectionOutcomeFilterEnabled_ = enabled;
    emit connectionOutcomeFilterEnabledChanged();
    selection_.clear();
    emit selectionChanged();
    applyFilters();
}

// Changes only the mode and does not filter again, although the outcome filter depends on it. The
// call in reevaluate is followed by a rebuild when there are rows to show.
void FlowListViewModel::setConnectionHandlingMode(cg::ConnectionHandlingMode mode) {
    if (mode == connectionHandlingMode_) return;
    connectionHandlingMode_ = mode;
    emit connectionHandlingModeChanged();
}

void FlowListViewModel::setSelectedTimeInterval(cg::RecentFlowsTimeInterval interval) {
    const bool changed = interval != selectedTimeInterval_;
    selectedTimeInterval_ = interval;
    // The setting is written even when the value is unchanged. The rows are not reloaded here;
    // they follow the new interval at the next load or prune, which reads selectedTimeInterval_.
    cg::AppConfig::shared().setSelectedTimeInterval(interval);
    if (changed) emit selectedTimeIntervalChanged();
}

void FlowListViewModel::setSortedAlphabetically(bool sorted) {
    if (sorted == isSortedAlphabetically_) return;
    isSortedAlphabetically_ = sorted;
    emit sortedAlphabeticallyChanged();
    cg::AppConfig::shared().setIsSortedAlphabetically(sorted);
    // Only the order changes, so the rows are rebuilt from the cache without reading the database.
    rebuildRows(true);
}

void FlowListViewModel::setMapViewModel(MapActivity* map) {
    // May be null: postRegionCodes then does nothing.
    mapViewModel_ = map;
    emit mapViewModelChanged();
}

// ---- rows ----

ProcessList FlowListViewModel::orderedCachedProcesses() const {
    ProcessList out;
    out.reserve(processOrder_.size());
    // processOrder_ gives the order and processesCache_ the objects; an id without a cached
    // process is skipped. The name sort is stable, so processes of equal name keep their relative
    // place from processOrder_.
    for (std::int64_t id : processOrder_) {
        auto found = processesCache_.find(id);
        if (found != processesCache_.end()) out.push_back(found->second);
    }
    if (isSortedAlphabetically_) sortByName(out);
    return out;
}

HierarchicalTableItem::List FlowListViewModel::buildTableItems(const ProcessList& processes) const {
    ProcessList system;
    HierarchicalTableItem::List rows;
    // System processes are gathered under one header that always comes first, whatever their place
    // in the order; without any, there is no header. The remaining processes become rows of their
    // own in the given order.
    for (const auto& p : processes) {
        if (p->isSystemProcess()) system.push_back(p);
    }
    if (!system.empty()) {
        if (isSortedAlphabetically_) sortByName(system);
        rows.push_back(HierarchicalTableItem::systemProcessesHeader(std::move(system)));
    }
    for (const auto& p : processes) {
        if (p->isSystemProcess()) continue;
        if (isSortedAlphabetically_) {
            std::optional<FlowList> ips;
            if (p->ips()) ips = sortedByHost(*p->ips());
            // The sorted lists are copies, so the process keeps its own flow order and switching
            // back to time order needs no new read.
            rows.push_back(HierarchicalTableItem::process(p, sortedByHost(p->flows()), std::move(ips)));
        } else {
            rows.push_back(HierarchicalTableItem::process(p));
        }
    }
    return rows;
}

void FlowListViewModel::rebuildRows(bool reordered) {
    // The lastUpdate and last fields describe this rebuild to whoever handles the signals sent
    // from setTableItems, and are valid only while those run. Afterwards they go back to the
    // cautious values "reordered" and "all marks changed", so a later update that sets nothing is
    // not taken for a small one.
    lastUpdateReordered_ = reordered;
    setTableItems(buildTableItems(orderedCachedProcesses()));
    lastInsertedFlows_.clear();
    lastUpdateReordered_ = true;
    lastRemarkedProcesses_.clear();
    lastUpdateRemarkedAll_ = true;
}

// ---- filters ----

bool FlowListViewModel::processMatchesSearch(const cg::Process& process, const std::string& text) {
    // Expects text already lowercased, as applyFilters passes it. Name, executable path and bundle
    // identifier are tried in turn, and one match is enough.
    if (lowercasedContains(process.name(), text)) return true;
    if (lowercasedContains(process.executablePath(), text)) return true;
    return process.bundleID() && lowercasedContains(*process.bundleID(), text);
}

std::optional<HierarchicalTableItem> FlowListViewModel::filterProcessRow(const ProcessPtr& process, const std::string& text,
                                                                         const std::set<std::string>& regionCodes,
                                                                         std::optional<bool> wanted) const {
    // An empty search counts as a match, which lets flowPasses skip the text test for every flow
    // of this process.
    const bool matchesText = text.empty() || processMatchesSearch(*process, text);
    const bool matchesOutcome = !wanted || process->isBlocked() == *wanted;
    FlowList flows;
    for (const auto& f : process->flows()) {
        if (flowPasses(*f, matchesText, text, regionCodes, wanted)) flows.push_back(f);
    }
    std::optional<FlowList> ips;
    if (process->ips()) {
        ips.emplace();
        for (const auto& f : *process->ips()) {
            if (flowPasses(*f, matchesText, text, regionCodes, wanted)) ips->push_back(f);
        }
    }
    // A process may stay without any visible connection only if it matches the search and the
    // outcome itself and no region is selected. Searching "mail" thus keeps a Mail process with no
    // flows, but with region "US" also selected it needs at least one flow there. A process has no
    // region of its own, so it cannot satisfy that filter alone.
    if (!(matchesText && matchesOutcome && regionCodes.empty())) {
        if (flows.empty() && (!ips || ips->empty())) return std::nullopt;
    }
    if (isSortedAlphabetically_) {
        flows = sortedByHost(std::move(flows));
        if (ips) ips = sortedByHost(std::move(*ips));
    }
    return HierarchicalTableItem::process(process, std::move(flows), std::move(ips));
}

HierarchicalTableItem::List FlowListViewModel::filterTableItems(const HierarchicalTableItem::List& items, const std::string& text,
                                                                const std::set<std::string>& regionCodes,
                                                                std::optional<bool> wanted) const {
    HierarchicalTableItem::List out;
    for (const auto& item : items) {
        if (item.kind() == HierarchicalTableItem::Kind::process) {
            if (auto row = filterProcessRow(item.processRef(), text, regionCodes, wanted)) out.push_back(std::move(*row));
        } else if (item.kind() == HierarchicalTableItem::Kind::systemProcessesHeader) {
            ProcessList kept;
            HierarchicalTableItem::List children;
            for (const auto& p : item.processes()) {
                if (auto row = filterProcessRow(p, text, regionCodes, wanted)) {
                    kept.push_back(p);
                    children.push_back(std::move(*row));
                }
            }
            // The header appears only if at least one of its processes passed. kept and children
            // are filled together, so the process at an index belongs to the row at the same
            // index.
            if (!children.empty()) out.push_back(HierarchicalTableItem::systemProcessesHeader(std::move(kept), std::move(children)));
        }
    }
    return out;
}

void FlowListViewModel::pruneExpandedItemIDs() {
    // Only rows with children can be expanded; connection ids are looked for only when present.
    std::set<std::string> existing;
    // Building an id for every connection is costly in a long list, so it is skipped unless some
    // expanded id has a connection prefix.
    bool wantsConnections = false;
    for (const auto& id : expandedItemIDs_) {
        if (id.rfind("flow:", 0) == 0 || id.rfind("ipFlow:", 0) == 0) wantsConnections = true;
    }
    // Collects the ids that still exist for one process. The address header exists only when the
    // address list has entries, and connection ids are added only if they are currently expanded,
    // which keeps the set small.
    auto addProcess = [&](const cg::Process& p, const FlowList& flows, const FlowList* ips) {
        existing.insert(HierarchicalTableItem::processRowID(p));
        if (ips && !ips->empty()) existing.insert(HierarchicalTableItem::ipHeaderRowID(p));
        if (!wantsConnections) return;
        for (const auto& f : flows) {
            if (expandedItemIDs_.count(HierarchicalTableItem::flowRowID(*f, false))) existing.insert(HierarchicalTableItem::flowRowID(*f, false));
        }
        if (ips) {
            for (const auto& f : *ips) {
                if (expandedItemIDs_.count(HierarchicalTableItem::flowRowID(*f, true))) existing.insert(HierarchicalTableItem::flowRowID(*f, true));
            }
        }
    };
    for (const auto& item : tableItems_) {
        if (item.kind() == HierarchicalTableItem::Kind::systemProcessesHeader) {
            existing.insert(kSystemProcessesHeaderID);
            for (const auto& p : item.processes()) addProcess(*p, p->flows(), p->ips() ? &*p->ips() : nullptr);
        } else if (item.kind() == HierarchicalTableItem::Kind::process) {
            addProcess(*item.processRef(), item.shownFlows(), item.shownIPs());
        }
    }
    RowIDSet kept;
    // Both sets must be sorted in the same order for the intersection to work. For example,
    // expanded {a, b, c} with existing {b, c, d} leaves {b, c}.
    std::set_intersection(expandedItemIDs_.begin(), expandedItemIDs_.end(), existing.begin(), existing.end(), std::inserter(kept, kept.end()));
    expandedItemIDs_ = std::move(kept);
    emit expandedItemIDsChanged();
}

RowIDSet FlowListViewModel::expandableIDs(const HierarchicalTableItem::List& items) {
    RowIDSet ids;
    // Rows without children are left out together with everything below them. The address header
    // is added by hand for a process because the walk does not descend into a process's children.
    std::function<void(const HierarchicalTableItem&)> visit = [&](const HierarchicalTableItem& item) {
        if (!item.hasChildren()) return;
        ids.insert(item.id());
        if (item.kind() == HierarchicalTableItem::Kind::systemProcessesHeader) {
            if (const auto kids = item.children()) for (const auto& child : *kids) visit(child);
        } else if (item.kind() == HierarchicalTableItem::Kind::process) {
            const FlowList* ips = item.shownIPs();
            if (ips && !ips->empty()) ids.insert(HierarchicalTableItem::ipHeaderRowID(*item.processRef()));
        }
    };
    for (const auto& item : items) visit(item);
    return ids;
}

void FlowListViewModel::expandFilteredRows(const HierarchicalTableItem::List& items) {
    const RowIDSet ids = expandableIDs(items);
    // Adds to the expanded rows and closes none, so rows the user opened stay open.
    expandedItemIDs_.insert(ids.begin(), ids.end());
    emit expandedItemIDsChanged();
}

void FlowListViewModel::applyFilters() {
    // Stale expanded ids are removed first and against the unfiltered rows, so a row that is only
    // hidden by a filter keeps its expanded state.
    pruneExpandedItemIDs();
    const std::string text = lowercased(trimmedText(searchText_));
    if (text.empty() && mapSelectedRegionCodesFilter_.empty() && !isConnectionOutcomeFilterEnabled_) {
        setFilteredTableItems(tableItems_);
    } else {
        std::optional<bool> wanted;
        if (isConnectionOutcomeFilterEnabled_) {
            // Whether blocked or allowed connections are wanted follows from the handling mode.
            // true keeps the blocked ones, false the others, and no value means that the outcome
            // is not filtered.
            wanted = cg::ConnectionOutcomeFilterTarget(connectionHandlingMode_).value() == cg::ConnectionOutcomeFilterTarget::blocked;
        }
        setFilteredTableItems(filterTableItems(tableItems_, text, mapSelectedRegionCodesFilter_, wanted));
        // A text search opens the rows it found so that matching connections are visible; the
        // region and outcome filters leave the expansion as it is. This happens again at each
        // rebuild during a search.
        if (!text.empty()) expandFilteredRows(filteredTableItems_);
    }
    emit filteredTableItemsUpdated();
}

void FlowListViewModel::expandAll() {
    expandFilteredRows(filteredTableItems_);
}

void FlowListViewModel::collapseAll() {
    // Only rows in the filtered list are closed; rows hidden by a filter keep their state.
    for (const auto& id : expandableIDs(filteredTableItems_)) expandedItemIDs_.erase(id);
    emit expandedItemIDsChanged();
}

// ---- blocked marks ----

bool FlowListViewModel::isBlockedByRules(const cg::Process& process) const {
    // The verdict for the process as a whole, asked without a flow. When the host does not apply
    // the rules nothing is marked as blocked, whatever the policy says.
    return hostAppliesRules_ && cg::isBlocked(policy_->cachedDecision(nullptr, &process));
}

void FlowListViewModel::hostAppliesRulesMayHaveChanged() {
    const bool applies = !deps_.hostAppliesRules || deps_.hostAppliesRules();
    // The observer may report without a real change, so the value is compared first to spare a
    // full re-marking.
    if (applies == hostAppliesRules_) return;
    hostAppliesRules_ = applies;
    reevaluate(false);
}

void FlowListViewModel::markBlocked(const cg::Process& process, const std::vector<FlowPtr>* onlyFlows) {
    // One Verdicts object serves all flows of the call. With onlyFlows set, just those are marked;
    // otherwise every flow in both lists of the process is.
    const cg::ConnectionPolicyService::Verdicts verdicts(*policy_);
    const bool applies = hostAppliesRules_;
    auto mark = [&](cg::Flow& flow) { flow.setIsBlocked(applies && cg::isBlocked(verdicts.cachedDecision(&flow, &process))); };
    if (onlyFlows) {
        for (const auto& f : *onlyFlows) mark(*f);
        return;
    }
    for (const auto& f : process.flows()) mark(*f);
    if (process.ips()) {
        for (const auto& f : *process.ips()) mark(*f);
    }
}

void FlowListViewModel::refreshBlockedMarks(const ProcessList& processes) {
    for (const auto& p : processes) {
        p->setIsBlocked(isBlockedByRules(*p));
        markBlocked(*p, nullptr);
        // The stamp states that all flows of this process carry marks made under the current
        // rules. applyNewFlows relies on it to mark only new flows, so it may be set only after a
        // complete marking.
        processMarksEpoch_[p->databaseID()] = marksEpoch_;
    }
}

void FlowListViewModel::scheduleAppleSigningRefresh(const ProcessList& processes) {
    const auto paths = policy_->appleProgramSigningPathsNeedingClassification(processes);
    // Returning before the generation is raised leaves an earlier classification valid, so its
    // result is still applied.
    if (paths.empty()) return;
    const std::uint64_t generation = ++appleSigningRefreshGeneration_;
    // Only the newest run may update the rows. The previous one is asked to stop, and the
    // generation number catches a result that arrives anyway.
    if (appleSigningRefreshStop_) appleSigningRefreshStop_->request_stop();
    auto stop = std::make_shared<std::stop_source>();
    appleSigningRefreshStop_ = stop;
    QPointer<FlowListViewModel> weak(this);
    // The classification answers on the policy's own queue; table reads never wait behind it.
    policy_->warmAppleProgramSigningCacheIfNeeded(paths, stop->get_token(), [weak, stop, generation](bool worked) {
        cg::platform::mainQueue()->async([weak, stop, generation, worked] {
            // Checked on the main queue, after the hop, because a newer run may have started while
            // this block was waiting.
            if (stop->stop_requested() || !worked) return;
            if (!weak || weak->appleSigningRefreshGeneration_ != generation) return;
            weak->applyAppleSigningRefresh();
        });
    });
}

void FlowListViewModel::applyAppleSigningRefresh() {
    if (processesCache_.empty()) return;
    ProcessList all;
    for (const auto& [id, p] : processesCache_) all.push_back(p);
    // Marks everything again with the new classification but does not schedule another one, so a
    // refresh cannot trigger itself.
    refreshBlockedMarks(all);
    rebuildRows(false);
}

void FlowListViewModel::reevaluate(bool policyChanged) {
    // Raised before the marks are refreshed so that they get the new number. It is raised even
    // with an empty cache, because the rules have changed for processes that arrive later too.
    ++marksEpoch_;
    // The mode must be set before rebuildRows, since the outcome filter uses it to choose between
    // blocked and allowed connections.
    if (policyChanged) setConnectionHandlingMode(policy_->mode());
    if (processesCache_.empty()) return;
    ProcessList all;
    for (const auto& [id, p] : processesCache_) all.push_back(p);
    refreshBlockedMarks(all);
    scheduleAppleSigningRefresh(all);
    rebuildRows(false);
}

// ---- loading ----

ProcessList FlowListViewModel::pruneProcesses(const ProcessList& processes) const {
    // Flows older than the selected interval are dropped: with now at 10,000 and an interval of
    // 3,600 seconds the cutoff is 6,400. The limit is at least 1, so a setting of 0 or less cannot
    // empty every process. The processes are changed in place, and those left without flows are
    // not returned.
    const double cutoff = now() - cg::timeInterval(selectedTimeInterval_);
    const std::int64_t limit = std::max<std::int64_t>(1, cg::AppConfig::shared().maxInMemoryFlowsPerProcess());
    ProcessList out;
    for (const auto& p : processes) {
        p->pruneFlows(cutoff, limit);
        if (p->totalFlowCount() >= 1) out.push_back(p);
    }
    return out;
}

void FlowListViewModel::replaceProcessesCache(const ProcessList& processes) {
    processesCache_.clear();
    for (const auto& p : processes) processesCache_[p->databaseID()] = p;
}

void FlowListViewModel::forgetDeleted(ProcessList& processes) const {
    if (deletedProcessIDs_.empty() && deletedFlowIDs_.empty()) return;
    // Whole processes go first, then single flows from the rest. A process that loses its last
    // flow this way is dropped too, so it does not come back as an empty row.
    std::erase_if(processes, [&](const ProcessPtr& p) { return deletedProcessIDs_.count(p->databaseID()) != 0; });
    if (deletedFlowIDs_.empty()) return;
    std::set<std::int64_t> ids(deletedFlowIDs_.begin(), deletedFlowIDs_.end());
    for (const auto& p : processes) p->removeFlows(ids);
    std::erase_if(processes, [](const ProcessPtr& p) { return p->totalFlowCount() == 0; });
}

void FlowListViewModel::fetchProcesses() { load(false); }

void FlowListViewModel::refetchProcesses() { load(true); }

void FlowListViewModel::reloadSettings() {
    // The interval is set before the queued refetch, because load takes its copy of the interval
    // when it starts.
    setSelectedTimeInterval(cg::AppConfig::shared().selectedTimeInterval());
    setSortedAlphabetically(cg::AppConfig::shared().isSortedAlphabetically());
    QPointer<FlowListViewModel> weak(this);
    cg::platform::mainQueue()->async([weak] {
        if (weak) weak->refetchProcesses();
    });
}

void FlowListViewModel::load(bool refetch) {
    // Everything the read needs is copied here on the caller's side, so the queue does not touch
    // the model. startedAt is taken before the read: it becomes the next lower bound, and a later
    // time could miss flows written while the read was running.
    const std::uint64_t generation = activityGeneration_;
    const double startedAt = now();
    const auto interval = selectedTimeInterval_;
    auto database = deps_.database;
    ++loadsInFlight_;
    QPointer<FlowListViewModel> weak(this);
    deps_.readQueue->async([weak, database, interval, generation, startedAt, refetch] {
        std::optional<cg::DatabaseService::FlowFetchResult> result;
        std::string error;
        try {
            result = database->fetchProcessesWithRecentFlows(interval, std::nullopt);
        } catch (const std::exception& e) {
            error = e.what();
        }
        cg::platform::mainQueue()->async([weak, result = std::move(result), error, generation, startedAt, refetch]() mutable {
            if (!weak) return;
            // Lowered before any of the returns below, so failed and outdated loads are counted
            // off as well.
            --weak->loadsInFlight_;
            if (!result) {
                if (refetch) {
                    cg::Logger::error("FlowListViewModel: Failed to refetch processes: " + error);
                } else {
                    std::cout << "Failed to fetch processes: " << error << std::endl;
                }
                return;
            }
            // Cleared meanwhile: these rows are gone.
            if (weak->activityGeneration_ != generation) return;
            weak->applyLoad(std::move(result->processes), result->largestFlowID, startedAt, refetch);
        });
    });
}

void FlowListViewModel::applyLoad(ProcessList processes, std::optional<std::int64_t> largestFlowID, double startedAt, bool refetch) {
    // Rows this model asked to delete stay away until the filter host has deleted them; once a
    // load no longer sees them, they are forgotten.
    if (!deletedProcessIDs_.empty() || !deletedFlowIDs_.empty()) {
        // The ids still present must be collected before forgetDeleted removes their rows. With
        // deleted processes {7, 9} and a load that still contains 7, the set shrinks to {7}: 9 is
        // gone from the database and need not be watched any longer.
        std::unordered_set<std::int64_t> seenProcesses;
        std::unordered_set<std::int64_t> seenFlows;
        for (const auto& p : processes) {
            if (deletedProcessIDs_.count(p->databaseID())) seenProcesses.insert(p->databaseID());
            for (const auto* list : {&p->flows(), p->ips() ? &*p->ips() : nullptr}) {
                if (!list) continue;
                for (const auto& f : *list) {
                    if (deletedFlowIDs_.count(f->databaseID())) seenFlows.insert(f->databaseID());
                }
            }
        }
        forgetDeleted(processes);
        deletedProcessIDs_ = std::move(seenProcesses);
        deletedFlowIDs_ = std::move(seenFlows);
    }
    processes = pruneProcesses(processes);
    replaceProcessesCache(processes);
    // The old stamps belong to objects that were just replaced; refreshBlockedMarks writes new
    // ones for all loaded processes.
    processMarksEpoch_.clear();
    refreshBlockedMarks(processes);
    scheduleAppleSigningRefresh(processes);
    ProcessList ordered = processes;
    // After a full load processes are ordered by their own creation time, newest first. Later
    // arrivals move the processes they belong to to the front, through updateProcessOrder.
    std::stable_sort(ordered.begin(), ordered.end(), [](const ProcessPtr& a, const ProcessPtr& b) { return a->createdAt() > b->createdAt(); });
    processOrder_.clear();
    for (const auto& p : ordered) processOrder_.push_back(p->databaseID());
    rebuildRows(true);
    setLastFetchedTimestamp(startedAt);
    // Overwritten even when empty, since a full load sets a new starting point; applyNewFlows only
    // ever raises this value.
    lastFetchedFlowID_ = largestFlowID;
    if (refetch) {
        // An empty list of regions is sent as well here, so the map learns that the new interval
        // has none.
        postRegionCodes(processes, names::TimeIntervalChangedNotification, false);
        cg::Logger::debug([&] { return "FlowListViewModel: Successfully refetched processes for " + lowercased(timeIntervalDisplayName(selectedTimeInterval_)); });
    }
}

void FlowListViewModel::fetchNewFlows() {
    // While the order is frozen nothing is read and nothing is remembered as pending; the bounds
    // stay where they were, so a later fetch still covers these flows.
    if (isRowOrderFrozen_) return;
    if (isProcessingFlowNotification_) {
        cg::Logger::debug("FlowListViewModel: Already processing notification, marking as pending");
        // Only a flag is kept, not a count: five announcements during one read lead to a single
        // further read, which picks up all of them.
        pendingFlowNotification_ = true;
        return;
    }
    isProcessingFlowNotification_ = true;
    const std::uint64_t generation = activityGeneration_;
    // Copies of the two bounds, taken before the read so that the queue works with fixed values.
    const auto bound = lastFetchedTimestamp_;
    const auto watermark = lastFetchedFlowID_;
    const double startedAt = now();
    cg::Logger::debug([&] {
        std::ostringstream line;
        line << "handleNewFlowsNotification is called at "
             << QTime::currentTime().toString(QLocale().timeFormat(QLocale::ShortFormat)).toStdString() << "!, lastFetchedTimestamp = ";
        if (bound) {
            line << std::fixed << *bound;
        } else {
            line << "nil";
        }
        return line.str();
    });
    auto database = deps_.database;
    QPointer<FlowListViewModel> weak(this);
    deps_.readQueue->async([weak, database, bound, watermark, generation, startedAt] {
        std::optional<cg::DatabaseService::FlowFetchResult> result;
        std::string error;
        try {
            result = database->fetchNewFlows(watermark, bound);
        } catch (const std::exception& e) {
            error = e.what();
        }
        cg::platform::mainQueue()->async([weak, result = std::move(result), error, generation, startedAt]() mutable {
            if (!weak) return;
            if (!result) {
                // Nothing changes: the next announcement asks again from the same bound.
                std::cout << "Failed to fetch new flows: " << error << std::endl;
            } else if (weak->activityGeneration_ == generation && !weak->isRowOrderFrozen_) {
                // Reached only if no clear happened during the read and the order is not frozen. A
                // result dropped because of freezing loses nothing, since the bounds have not
                // moved.
                weak->applyNewFlows(std::move(result->processes), result->largestFlowID, startedAt);
            }
            // Must run for failed and dropped results too. Otherwise the processing flag would
            // stay set and each later announcement would only be noted as pending.
            weak->finishFetchNewFlows();
        });
    });
}

void FlowListViewModel::finishFetchNewFlows() {
    isProcessingFlowNotification_ = false;
    if (!pendingFlowNotification_) return;
    pendingFlowNotification_ = false;
    cg::Logger::debug("FlowListViewModel: Processing pending notification");
    QPointer<FlowListViewModel> weak(this);
    // The follow-up is queued rather than called directly, so other work waiting on the main queue
    // gets its turn between two fetches.
    cg::platform::mainQueue()->async([weak] {
        if (weak) weak->fetchNewFlows();
    });
}

// Applies the same age and count limits as pruneProcesses, but to the cache itself, and returns
// the removed ids so that the caller can clean up the order and the stamps. They are collected
// first because erasing inside the loop would invalidate its iterator.
std::set<std::int64_t> FlowListViewModel::pruneCachedProcesses(std::map<std::int64_t, ProcessPtr>& cache) {
    const double cutoff = now() - cg::timeInterval(selectedTimeInterval_);
    const std::int64_t limit = std::max<std::int64_t>(1, cg::AppConfig::shared().maxInMemoryFlowsPerProcess());
    std::set<std::int64_t> removed;
    for (auto& [id, p] : cache) {
        p->pruneFlows(cutoff, limit);
        if (p->totalFlowCount() == 0) removed.insert(id);
    }
    for (std::int64_t id : removed) cache.erase(id);
    return removed;
}

void FlowListViewModel::updateProcessOrder(const std::set<std::int64_t>& updatedIDs, const std::map<std::int64_t, ProcessPtr>& cache) {
    // Updated processes move to the front, newest activity first, and the others keep their order.
    // With order 5, 3, 8 and updated {3, 9}, where 9 has the later flow, the result is 9, 3, 5, 8.
    // Removing the updated ids first prevents duplicates.
    std::erase_if(processOrder_, [&](std::int64_t id) { return updatedIDs.count(id) != 0; });
    std::vector<std::int64_t> front(updatedIDs.begin(), updatedIDs.end());
    sortIDsByTime(front, cache, true);
    processOrder_.insert(processOrder_.begin(), front.begin(), front.end());
    std::unordered_set<std::int64_t> listed(processOrder_.begin(), processOrder_.end());
    std::vector<std::int64_t> missing;
    // Keeps every cached process listed: one that is neither updated nor in the order is appended,
    // since orderedCachedProcesses shows only ids found in processOrder_.
    for (const auto& [id, p] : cache) {
        if (!listed.count(id)) missing.push_back(id);
    }
    sortIDsByTime(missing, cache, false);
    processOrder_.insert(processOrder_.end(), missing.begin(), missing.end());
}

void FlowListViewModel::applyNewFlows(ProcessList result, std::optional<std::int64_t> largestFlowID, double startedAt) {
    // Flows the user has just deleted may still be in the database, so they are taken out before
    // anything is merged.
    forgetDeleted(result);
    cg::Logger::debug([&] { return "FlowListViewModel: Fetched " + std::to_string(result.size()) + " updated processes"; });
    // The watermark only rises: from 120, a result of 118 leaves it at 120 and 131 moves it to
    // 131. It is updated even if nothing remains to be shown, so the same flows are not read
    // again.
    if (largestFlowID) lastFetchedFlowID_ = std::max(lastFetchedFlowID_.value_or(0), *largestFlowID);
    if (result.empty()) return;

    std::set<std::int64_t> updated;
    // Per process: the flows it received, or null for a process new to the cache.
    std::unordered_map<std::int64_t, FlowList> received;
    std::unordered_set<std::int64_t> newProcesses;
    lastInsertedFlows_.clear();
    for (const auto& p : result) {
        const std::int64_t id = p->databaseID();
        FlowList flows = p->flows();
        if (p->ips()) flows.insert(flows.end(), p->ips()->begin(), p->ips()->end());
        for (const auto& f : flows) lastInsertedFlows_.insert(f.get());
        auto found = processesCache_.find(id);
        // A known process keeps its object and only receives the flows; a new one is stored as it
        // came. New ids are remembered because such a process has never been marked and needs a
        // full marking below.
        if (found != processesCache_.end()) {
            found->second->insertNewFlows(flows);
            received[id] = std::move(flows);
        } else {
            processesCache_[id] = p;
            newProcesses.insert(id);
        }
        updated.insert(id);
    }
    // Runs over the whole cache, so processes that received nothing can expire here as well.
    const auto expired = pruneCachedProcesses(processesCache_);
    if (!expired.empty()) {
        std::erase_if(processOrder_, [&](std::int64_t id) { return expired.count(id) != 0; });
        // Expired ids must leave updated, because the at() call below throws for an id that is no
        // longer cached.
        for (std::int64_t id : expired) updated.erase(id);
    }
    if (!isSortedAlphabetically_) {
        updateProcessOrder(updated, processesCache_);
    } else {
        // In name order the position is decided by the sort in orderedCachedProcesses, so new ids
        // are simply appended and the rest of the order is untouched.
        std::unordered_set<std::int64_t> listed(processOrder_.begin(), processOrder_.end());
        for (std::int64_t id : updated) {
            if (!listed.count(id)) processOrder_.push_back(id);
        }
    }
    ProcessList touched;
    for (std::int64_t id : updated) touched.push_back(processesCache_.at(id));
    // Marks: a process already marked under the current rules whose own verdict did not change
    // needs only its new connections marked; otherwise all of them.
    lastUpdateRemarkedAll_ = false;
    lastRemarkedProcesses_.clear();
    for (const auto& p : touched) {
        const std::int64_t id = p->databaseID();
        const bool wasBlocked = p->isBlocked();
        p->setIsBlocked(isBlockedByRules(*p));
        auto epoch = processMarksEpoch_.find(id);
        // True only if the process was cached before, carries the present epoch and kept its own
        // verdict. A stamp of 4 with marksEpoch_ at 5 means that the rules changed since, so its
        // older flows need new marks too.
        const bool current = !newProcesses.count(id) && epoch != processMarksEpoch_.end() && epoch->second == marksEpoch_ &&
                             wasBlocked == p->isBlocked();
        if (current) {
            markBlocked(*p, &received[id]);
        } else {
            markBlocked(*p, nullptr);
            processMarksEpoch_[id] = marksEpoch_;
            // Tells listeners which processes had older marks recomputed, as opposed to only
            // gaining marked flows.
            lastRemarkedProcesses_.insert(p.get());
        }
    }
    for (std::int64_t id : expired) processMarksEpoch_.erase(id);
    scheduleAppleSigningRefresh(touched);
    rebuildRows(false);
    setLastFetchedTimestamp(startedAt);
    // Reports the regions of this fetch, not of the whole cache, and stays silent when there are
    // none.
    postRegionCodes(result, names::NewRegionCodesAvailableNotification, true);
}

void FlowListViewModel::startObservingDatabaseChanges() {
    // The flag makes repeated start and stop calls harmless; a second registration is never made.
    if (isObservingDatabaseChanges_) {
        cg::Logger::debug("FlowListViewModel: Already observing database changes, ignoring start request");
        return;
    }
    isObservingDatabaseChanges_ = true;
    cg::Logger::debug("FlowListViewModel: Start observing database changes");
    if (!deps_.distributedCenter) return;
    QPointer<FlowListViewModel> weak(this);
    newFlowsObserver_ = deps_.distributedCenter->addObserver(names::NewFlowInsertedDatabaseNotification, [weak](const cg::Notification&) {
        cg::platform::mainQueue()->async([weak] {
            if (weak) weak->fetchNewFlows();
        });
    });
}

void FlowListViewModel::stopObservingDatabaseChanges() {
    if (!isObservingDatabaseChanges_) {
        cg::Logger::debug("FlowListViewModel: Not observing database changes, ignoring stop request");
        return;
    }
    isObservingDatabaseChanges_ = false;
    cg::Logger::debug("FlowListViewModel: Stop observing database changes");
    newFlowsObserver_.reset();
}

void FlowListViewModel::postRegionCodes(const ProcessList& processes, std::string_view name, bool skipWhenEmpty) {
    // Nothing is collected unless a map is attached and active, which spares the walk over all
    // flows.
    if (!mapViewModel_ || !mapViewModel_->isMapViewActive()) return;
    std::set<std::string> codes;
    for (const auto& p : processes) {
        for (const auto& f : p->flows()) {
            if (f->regionCode()) codes.insert(*f->regionCode());
        }
        if (p->ips()) {
            for (const auto& f : *p->ips()) {
                if (f->regionCode()) codes.insert(*f->regionCode());
            }
        }
    }
    if (skipWhenEmpty && codes.empty()) return;
    // The set has removed duplicates and sorted the codes: flows in US, DE and US are sent as DE,
    // US.
    deps_.localCenter->post(name, {}, nlohmann::json{{"regionCodes", std::vector<std::string>(codes.begin(), codes.end())}});
}

// ---- clearing ----

void FlowListViewModel::clearAllActivity() {
    // An open request blocks a second one until it is answered or times out.
    if (clearAllRequestID_) return;
    const std::string requestID = cg::UUID::random().uuidString();
    setClearAllRequestID(requestID);
    QPointer<FlowListViewModel> weak(this);
    // The id and the timeout are in place before the request is posted, so even a very quick
    // answer finds a matching id to complete and a timer to cancel.
    clearAllTimeoutTask_ = cg::platform::mainQueue()->asyncAfter(
        std::chrono::duration_cast<cg::platform::Duration>(std::chrono::duration<double>(kClearAllTimeoutSeconds)), [weak, requestID] {
            // The id is compared because the request may have been answered meanwhile and a new
            // one started; this timer must not end that one.
            if (!weak || weak->clearAllRequestID_ != requestID) return;
            weak->setClearAllRequestID(std::nullopt);
            weak->setShowingClearAllError(true);
        });
    if (deps_.distributedCenter) deps_.distributedCenter->post(names::ClearAllNetworkActivityNotification, nlohmann::json{{"requestID", requestID}});
}

void FlowListViewModel::handleClearAllNetworkActivityCompleted(const nlohmann::json& userInfo) {
    if (!userInfo.is_object()) return;
    auto found = userInfo.find("requestID");
    if (found == userInfo.end() || !found->is_string()) return;
    // Answers to another request, or ones arriving after the timeout, are ignored.
    if (!clearAllRequestID_ || *clearAllRequestID_ != found->get<std::string>()) return;
    if (clearAllTimeoutTask_) clearAllTimeoutTask_->cancel();
    clearAllTimeoutTask_.reset();
    setClearAllRequestID(std::nullopt);
    auto succeeded = userInfo.find("succeeded");
    // A missing or non-boolean "succeeded" counts as failure, so the rows are emptied only on a
    // clear confirmation.
    if (succeeded == userInfo.end() || !succeeded->is_boolean() || !succeeded->get<bool>()) {
        setShowingClearAllError(true);
        return;
    }
    // Makes loads and fetches that are still running discard their results, which would otherwise
    // bring the cleared rows back.
    ++activityGeneration_;
    deps_.trafficMonitor->store().reset();
    deps_.trafficMonitor->bumpTick();
    processesCache_.clear();
    processOrder_.clear();
    processMarksEpoch_.clear();
    deletedProcessIDs_.clear();
    deletedFlowIDs_.clear();
    selection_.clear();
    emit selectionChanged();
    setRowToReveal(std::nullopt);
    expandedItemIDs_.clear();
    emit expandedItemIDsChanged();
    expandedItemIDsBeforeSearch_.reset();
    // Has to be reset before setTableItems, which would otherwise try the old reveal request
    // again.
    pendingRecentBlockedSelection_.reset();
    setLastFetchedTimestamp(std::nullopt);
    lastFetchedFlowID_.reset();
    lastUpdateReordered_ = true;
    // Called directly with an empty list: this empties the filtered rows and sends the signals
    // without going through the cache.
    setTableItems({});
    deps_.localCenter->post(names::FlowsDeletedNotification);
    QPointer<FlowListViewModel> weak(this);
    // Queued so that it starts after this handler has finished; it brings in what was recorded
    // since the clear.
    cg::platform::mainQueue()->async([weak] {
        if (weak) weak->refetchProcesses();
    });
}

// ---- deletion ----

void FlowListViewModel::deleteItems(const std::optional<RowIDSet>& ids) {
    // A copy is needed because selection_ can change while the rows are rebuilt. Without explicit
    // ids the current selection is used.
    const RowIDSet targets = ids ? *ids : selection_;
    std::vector<std::int64_t> processIDs;
    std::vector<std::int64_t> flowIDs;
    std::unordered_set<std::int64_t> seenProcesses;
    std::unordered_set<std::int64_t> seenFlows;
    auto addFlow = [&](const cg::Flow& f, bool addressGroup) {
        // The row must be targeted and its flow not yet listed. flowRowID tells the two lists of a
        // process apart, while the set of database ids prevents sending one flow twice.
        if (targets.count(HierarchicalTableItem::flowRowID(f, addressGroup)) && seenFlows.insert(f.databaseID()).second) {
            flowIDs.push_back(f.databaseID());
        }
    };
    std::function<void(const HierarchicalTableItem&)> visit = [&](const HierarchicalTableItem& item) {
        switch (item.kind()) {
            case HierarchicalTableItem::Kind::systemProcessesHeader:
                // Selecting a header deletes nothing by itself; its children are visited and
                // deleted only if they are targeted too.
                if (targets.count(kSystemProcessesHeaderID)) {
                    cg::Logger::debug("Header item 'systemProcessesHeader' selected, but not processed for direct DB deletion.");
                }
                if (const auto kids = item.children()) for (const auto& child : *kids) visit(child);
                return;
            case HierarchicalTableItem::Kind::process: {
                const cg::Process& p = *item.processRef();
                if (targets.count(HierarchicalTableItem::processRowID(p)) && seenProcesses.insert(p.databaseID()).second) {
                    processIDs.push_back(p.databaseID());
                }
                const FlowList* ips = item.shownIPs();
                if (ips && !ips->empty()) {
                    const RowID header = HierarchicalTableItem::ipHeaderRowID(p);
                    if (targets.count(header)) {
                        cg::Logger::debug([&] { return "Header item '" + header + "' selected, but not processed for direct DB deletion."; });
                    }
                    for (const auto& f : *ips) addFlow(*f, true);
                }
                for (const auto& f : item.shownFlows()) addFlow(*f, false);
                return;
            }
            default: return;
        }
    };
    // Walks the filtered rows, so a targeted row that a filter currently hides is not deleted.
    for (const auto& item : filteredTableItems_) visit(item);
    if (processIDs.empty() && flowIDs.empty()) {
        cg::Logger::debug("FlowListViewModel: No items selected or found for deletion based on current selection.");
        return;
    }
    performDeletionTasks(processIDs, flowIDs);
    RowIDSet remaining;
    // Every target leaves the selection, headers included, while other selected rows stay
    // selected. Both sets must be sorted alike for this difference.
    std::set_difference(selection_.begin(), selection_.end(), targets.begin(), targets.end(), std::inserter(remaining, remaining.end()));
    selection_ = std::move(remaining);
    emit selectionChanged();
    deps_.localCenter->post(names::FlowsDeletedNotification);
}

void FlowListViewModel::performDeletionTasks(const std::vector<std::int64_t>& processIDs, const std::vector<std::int64_t>& flowIDs) {
    if (processIDs.empty() && flowIDs.empty()) {
        cg::Logger::debug("FlowListViewModel: No actual process or flow DB IDs specified for _performDeletionTasks.");
        return;
    }
    if (deps_.distributedCenter) {
        // The database rows are not deleted here; the notification asks for that, and the model
        // removes its own copies at once without waiting for an answer.
        deps_.distributedCenter->post(names::DeleteProcessesAndFlowsNotification,
                                      nlohmann::json{{"processIDs", processIDs}, {"flowIDs", flowIDs}});
    }
    cg::Logger::debug([&] {
        std::string line = "FlowListViewModel: Sent delete notification for processes: ";
        for (std::size_t i = 0; i < processIDs.size(); ++i) {
            auto found = processesCache_.find(processIDs[i]);
            line += (i ? ", " : "") + std::string("ID: ") + std::to_string(processIDs[i]) +
                    ", Name: " + (found != processesCache_.end() ? found->second->name() : "Unknown");
        }
        return line;
    });

    const std::set<std::int64_t> flowSet(flowIDs.begin(), flowIDs.end());
    const std::set<std::int64_t> processSet(processIDs.begin(), processIDs.end());
    // The traffic subjects must be worked out while the processes and flows are still cached,
    // because their keys are built from those objects.
    std::unordered_set<cg::TrafficSubject, cg::TrafficSubjectHash> destinations;
    if (!flowSet.empty()) {
        for (const auto& [id, p] : processesCache_) {
            const std::string key = cg::TrafficSubject::processKeyFor(p->bundleID(), p->executablePath());
            for (const auto* list : {&p->flows(), p->ips() ? &*p->ips() : nullptr}) {
                if (!list) continue;
                for (const auto& f : *list) {
                    if (flowSet.count(f->databaseID())) destinations.insert(cg::trafficSubject(*f, key));
                }
            }
        }
    }
    std::unordered_set<std::string> processKeys;
    for (std::int64_t id : processIDs) {
        auto found = processesCache_.find(id);
        if (found != processesCache_.end()) {
            processKeys.insert(cg::TrafficSubject::processKeyFor(found->second->bundleID(), found->second->executablePath()));
        }
    }
    deps_.trafficMonitor->store().remove(processKeys, destinations);
    deps_.trafficMonitor->bumpTick();

    for (std::int64_t id : processIDs) {
        processesCache_.erase(id);
        processMarksEpoch_.erase(id);
        // Remembered so that a read which still finds the rows does not show them again; applyLoad
        // forgets the ids once they no longer appear.
        deletedProcessIDs_.insert(id);
    }
    std::erase_if(processOrder_, [&](std::int64_t id) { return processSet.count(id) != 0; });
    if (!flowSet.empty()) {
        for (auto& [id, p] : processesCache_) p->removeFlows(flowSet);
        deletedFlowIDs_.insert(flowIDs.begin(), flowIDs.end());
    }
    rebuildRows(false);
}

// ---- reveal ----

std::optional<FlowListViewModel::RecentBlockedRowMatch> FlowListViewModel::findRecentBlockedRow(const std::string& processID,
                                                                                                  const std::string& destination) const {
    // The process key is lowercased here, while destination must arrive in lower case already, as
    // revealRecentBlocked stores it. The first match in row order wins, with the flows of a
    // process searched before its address list.
    const std::string wantedKey = lowercased(processID);
    auto match = [&](const ProcessList& processes) -> std::optional<RecentBlockedRowMatch> {
        for (const auto& p : processes) {
            if (lowercased(processIdentityKey(*p)) != wantedKey) continue;
            for (const auto& f : p->flows()) {
                if (lowercased(hostKey(*f)) == destination) return RecentBlockedRowMatch{p, f, false, std::nullopt};
            }
            if (p->ips()) {
                for (const auto& f : *p->ips()) {
                    if (lowercased(hostKey(*f)) == destination) return RecentBlockedRowMatch{p, f, true, std::nullopt};
                }
            }
        }
        return std::nullopt;
    };
    // Searches the unfiltered rows, so a match does not depend on the filters.
    for (const auto& item : tableItems_) {
        if (item.kind() == HierarchicalTableItem::Kind::process) {
            if (auto found = match({item.processRef()})) return found;
        } else if (item.kind() == HierarchicalTableItem::Kind::systemProcessesHeader) {
            if (auto found = match(item.processes())) {
                // Recorded because a process below the system header becomes visible only when
                // that header is expanded as well.
                found->headerID = kSystemProcessesHeaderID;
                return found;
            }
        }
    }
    return std::nullopt;
}

void FlowListViewModel::revealRecentBlocked(const std::string& processID, const std::string& destination) {
    const std::string key = trimmedText(processID);
    const std::string dest = lowercased(trimmedText(destination));
    if (key.empty() || dest.empty()) return;
    // Stored before the attempt because the row may not be loaded yet; setTableItems tries again
    // at each rebuild until the request expires.
    pendingRecentBlockedSelection_ = RecentBlockedSelectionRequest{key, dest, now() + kRevealRequestSeconds};
    // Filters are removed first: they could hide the row, and changing one empties the selection,
    // which would undo a selection made earlier.
    setSearchText("");
    setMapSelectedRegionCodesFilter({});
    setConnectionOutcomeFilterEnabled(false);
    applyPendingRecentBlockedSelection();
}

void FlowListViewModel::applyPendingRecentBlockedSelection() {
    if (!pendingRecentBlockedSelection_) return;
    // A late match is dropped so that the list does not jump long after the user asked.
    if (pendingRecentBlockedSelection_->expiresAt < now()) {
        pendingRecentBlockedSelection_.reset();
        return;
    }
    auto found = findRecentBlockedRow(pendingRecentBlockedSelection_->processID, pendingRecentBlockedSelection_->destination);
    if (!found) return;
    // Every row above the target has to be expanded: the address header if the flow is in that
    // list, the system header if there is one, and the process itself.
    if (found->fromAddressList) expandedItemIDs_.insert(HierarchicalTableItem::ipHeaderRowID(*found->process));
    if (found->headerID) expandedItemIDs_.insert(*found->headerID);
    expandedItemIDs_.insert(HierarchicalTableItem::processRowID(*found->process));
    emit expandedItemIDsChanged();
    const RowID target = HierarchicalTableItem::flowRowID(*found->flow, found->fromAddressList);
    setSelection({target});
    // Comes after the expansion and the selection, so the row is reachable and selected when the
    // view is told to scroll to it.
    setRowToReveal(target);
    pendingRecentBlockedSelection_.reset();
}

// ---- traffic popover ----

std::optional<TrafficAppInfo> FlowListViewModel::trafficAppInfo(const std::string& processKey) const {
    // Several cached processes can share one key; the one with the lowest id then gives the name
    // and icon. There is no result once the process has left the cache.
    for (const auto& [id, p] : processesCache_) {
        if (cg::TrafficSubject::processKeyFor(p->bundleID(), p->executablePath()) == processKey) {
            return TrafficAppInfo{p->name(), p->appIconImage()};
        }
    }
    return std::nullopt;
}

}  // namespace brenvik::viewmodels
