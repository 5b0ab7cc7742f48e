#pragma once
// One row of the main activity table: the system header, a process, a process's address group,
// or a connection (inside the address group or directly under its process).
//
// Rows refer to the shared Process and Flow objects of the table model and never copy them;
// the optional filtered lists are set by the model's filters (absent: the process's own lists).
// Rows are cheap to copy: lists are held by shared pointers.
//
// Equality looks only at the kind, the ids and the blocked flags of the processes and
// connections a row carries (and its lists element by element), never at counters or names.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flow/flow.h"
#include "flow/process.h"

namespace brenvik::viewmodels {

using ProcessPtr = std::shared_ptr<cg::Process>;
using FlowPtr = std::shared_ptr<cg::Flow>;
using FlowList = cg::Process::FlowList;
using ProcessList = std::vector<ProcessPtr>;
// "systemProcessesHeader", "process:12", "ipHeader:12", "ipFlow:40", "flow:41".
using RowID = std::string;
using RowIDSet = std::set<RowID>;

inline constexpr const char* kSystemProcessesHeaderID = "systemProcessesHeader";

class HierarchicalTableItem {
public:
    enum class Kind { systemProcessesHeader = 0, process = 1, ipHeader = 2, ipFlow = 3, flow = 4 };
    using List = std::vector<HierarchicalTableItem>;

    static HierarchicalTableItem systemProcessesHeader(ProcessList processes, std::optional<List> filteredChildren = std::nullopt);
    static HierarchicalTableItem process(ProcessPtr process, std::optional<FlowList> filteredFlows = std::nullopt,
                                         std::optional<FlowList> filteredIPs = std::nullopt);
    static HierarchicalTableItem ipHeader(ProcessPtr parentProcess, FlowList ips);
    static HierarchicalTableItem ipFlow(FlowPtr flow, ProcessPtr owner);
    static HierarchicalTableItem flow(FlowPtr flow, ProcessPtr owner);

    Kind kind() const { return kind_; }
    bool isConnection() const { return kind_ == Kind::ipFlow || kind_ == Kind::flow; }
    RowID id() const;

    // The process of a process row, the parent of an address group, the owner of a connection
    // (may be null for a connection).
    const ProcessPtr& processRef() const { return process_; }
    // The connection of a connection row; null otherwise.
    const FlowPtr& flowRef() const { return flow_; }
    // Header: its processes. Empty for other kinds.
    const ProcessList& processes() const;
    // Header: the rows a filter left, absent when unfiltered.
    const List* filteredChildren() const { return filteredChildren_.get(); }
    // Process row: the filtered lists, null when absent.
    const FlowList* filteredFlows() const { return filteredFlows_.get(); }
    const FlowList* filteredIPs() const { return filteredIPs_.get(); }
    // Address group: its connections.
    const FlowList& ips() const;

    // Process row: the connections it shows (the filtered list, else the process's own) and the
    // address-only connections (the filtered list, else the process's own; null when absent).
    const FlowList& shownFlows() const;
    const FlowList* shownIPs() const;

    // The child rows, or nothing for a leaf; see the row kinds. Builds one row per connection:
    // views walk shownFlows()/shownIPs() instead.
    std::optional<List> children() const;
    // Whether children() is present and not empty, without building it.
    bool hasChildren() const;
    // The number of children() without building them (0 for a leaf).
    std::size_t childCount() const;

    bool operator==(const HierarchicalTableItem& other) const;
    std::size_t hash() const;

    // The row with that id anywhere in the tree (depth first, pre-order), or nothing.
    static std::optional<HierarchicalTableItem> findItem(const RowID& id, const List& items);
    // Adds the region codes of the selected rows in the row's subtree (a selected process gives
    // all its own connections' codes, filtered or not).
    static void collectRegionCodes(const HierarchicalTableItem& item, const RowIDSet& selectedIDs, std::set<std::string>& into);

    static RowID processRowID(const cg::Process& process);
    static RowID ipHeaderRowID(const cg::Process& process);
    static RowID flowRowID(const cg::Flow& flow, bool addressGroup);

private:
    HierarchicalTableItem() = default;

    Kind kind_ = Kind::flow;
    ProcessPtr process_;
    FlowPtr flow_;
    std::shared_ptr<const ProcessList> processes_;
    std::shared_ptr<const List> filteredChildren_;
    std::shared_ptr<const FlowList> filteredFlows_;
    std::shared_ptr<const FlowList> filteredIPs_;
    std::shared_ptr<const FlowList> ips_;
};

// Element by element: same id and blocked flag (the same storage is equal at once).
bool sameConnections(const FlowList* a, const FlowList* b);
bool sameRows(const HierarchicalTableItem::List& a, const HierarchicalTableItem::List& b);

}  // namespace brenvik::viewmodels

template <>
struct std::hash<brenvik::viewmodels::HierarchicalTableItem> {
    std::size_t operator()(const brenvik::viewmodels::HierarchicalTableItem& item) const noexcept { return item.hash(); }
};
