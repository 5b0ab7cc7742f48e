/*
 * Implements the rows of the activity table as small values over shared process and connection
 * objects. A factory sets the kind and the pointers of a row; child rows are built only when
 * children() is called, from the lists that shownFlows() and shownIPs() pick. Absent and empty
 * filtered lists differ throughout: absent means "show the process's own connections", empty means
 * "the filter left nothing". Equality and hash read the same fields and must change together.
 * Lookup and region code collection walk the same tree by row id.
 */
#include "viewmodels/hierarchical_table_item.h"

#include <functional>

namespace brenvik::viewmodels {

namespace {

// The shared empty list lets accessors return a reference even when a row holds no list; it is
// static so the reference stays valid.
const ProcessList& emptyProcesses() {
    static const ProcessList empty;
    return empty;
}

const FlowList& emptyFlows() {
    static const FlowList empty;
    return empty;
}

// Two nulls are equal, one null is not. A shared object equals itself at once, so a change made
// inside that object can't show up as a difference here.
bool sameProcess(const cg::Process* a, const cg::Process* b) {
    if (!a || !b) return a == b;
    return a == b ? true : (a->id() == b->id() && a->isBlocked() == b->isBlocked());
}

bool sameFlow(const cg::Flow* a, const cg::Flow* b) {
    if (!a || !b) return a == b;
    return a->id() == b->id() && a->isBlocked() == b->isBlocked();
}

// Mixing in the shifted seed makes order count: the same values combined in another order normally
// give another hash, in line with the position-by-position comparisons.
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2); }

// Takes exactly the fields sameProcess compares. A further field here alone would give equal rows
// different hashes.
void hashProcess(std::size_t& seed, const cg::Process& p) {
    combine(seed, std::hash<cg::UUID>{}(p.id()));
    combine(seed, p.isBlocked());
}

void hashFlow(std::size_t& seed, const cg::Flow& f) {
    combine(seed, std::hash<cg::UUID>{}(f.id()));
    combine(seed, f.isBlocked());
}

// Entries must not be null here, although sameFlow accepts null.
void hashFlows(std::size_t& seed, const FlowList& flows) {
    combine(seed, flows.size());
    for (const auto& f : flows) hashFlow(seed, *f);
}

}  // namespace

// A null list equals only another null list, never an empty one. Order matters: the same
// connections in another order count as different.
bool sameConnections(const FlowList* a, const FlowList* b) {
    if (!a || !b) return a == b;
    if (a == b) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        if (!sameFlow((*a)[i].get(), (*b)[i].get())) return false;
    }
    return true;
}

bool sameRows(const HierarchicalTableItem::List& a, const HierarchicalTableItem::List& b) {
    if (&a == &b) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

// The full process list is kept even when filtered children are given, since equality and hash
// still read it.
HierarchicalTableItem HierarchicalTableItem::systemProcessesHeader(ProcessList processes, std::optional<List> filteredChildren) {
    HierarchicalTableItem item;
    item.kind_ = Kind::systemProcessesHeader;
    item.processes_ = std::make_shared<const ProcessList>(std::move(processes));
    if (filteredChildren) item.filteredChildren_ = std::make_shared<const List>(std::move(*filteredChildren));
    return item;
}

// Without filtered lists the row reads the process's current lists at every call, so it follows
// later changes. A filtered list is a fixed snapshot owned by the row and shared by its copies.
HierarchicalTableItem HierarchicalTableItem::process(ProcessPtr process, std::optional<FlowList> filteredFlows,
                                                     std::optional<FlowList> filteredIPs) {
    HierarchicalTableItem item;
    item.kind_ = Kind::process;
    item.process_ = std::move(process);
    if (filteredFlows) item.filteredFlows_ = std::make_shared<const FlowList>(std::move(*filteredFlows));
    if (filteredIPs) item.filteredIPs_ = std::make_shared<const FlowList>(std::move(*filteredIPs));
    return item;
}

HierarchicalTableItem HierarchicalTableItem::ipHeader(ProcessPtr parentProcess, FlowList ips) {
    HierarchicalTableItem item;
    item.kind_ = Kind::ipHeader;
    item.process_ = std::move(parentProcess);
    item.ips_ = std::make_shared<const FlowList>(std::move(ips));
    return item;
}

// The owner may be null: equality and hash allow for it, and the row id comes from the connection
// alone.
HierarchicalTableItem HierarchicalTableItem::ipFlow(FlowPtr flow, ProcessPtr owner) {
    HierarchicalTableItem item;
    item.kind_ = Kind::ipFlow;
    item.flow_ = std::move(flow);
    item.process_ = std::move(owner);
    return item;
}

// Differs from an address row only in its kind, which selects the id prefix. The same connection
// can therefore appear under both parents with distinct ids.
HierarchicalTableItem HierarchicalTableItem::flow(FlowPtr flow, ProcessPtr owner) {
    HierarchicalTableItem item = ipFlow(std::move(flow), std::move(owner));
    item.kind_ = Kind::flow;
    return item;
}

// A positive database id wins, otherwise the UUID is used: database id 42 gives "process:42", 0
// gives "process:" plus the UUID. A process that gains a database id thus changes its row id, and
// ids stored earlier stop matching.
RowID HierarchicalTableItem::processRowID(const cg::Process& process) {
    return "process:" + (process.databaseID() > 0 ? std::to_string(process.databaseID()) : process.id().uuidString());
}

RowID HierarchicalTableItem::ipHeaderRowID(const cg::Process& process) {
    return "ipHeader:" + (process.databaseID() > 0 ? std::to_string(process.databaseID()) : process.id().uuidString());
}

// The prefixes are also tested by find, so they must change in both places.
RowID HierarchicalTableItem::flowRowID(const cg::Flow& flow, bool addressGroup) {
    return (addressGroup ? "ipFlow:" : "flow:") + (flow.databaseID() > 0 ? std::to_string(flow.databaseID()) : flow.id().uuidString());
}

// Process and address header rows need a process here, connection rows a flow; these pointers are
// dereferenced unchecked.
RowID HierarchicalTableItem::id() const {
    switch (kind_) {
        case Kind::systemProcessesHeader: return kSystemProcessesHeaderID;
        case Kind::process: return processRowID(*process_);
        case Kind::ipHeader: return ipHeaderRowID(*process_);
        case Kind::ipFlow: return flowRowID(*flow_, true);
        case Kind::flow: return flowRowID(*flow_, false);
    }
    return {};
}

const ProcessList& HierarchicalTableItem::processes() const { return processes_ ? *processes_ : emptyProcesses(); }

const FlowList& HierarchicalTableItem::ips() const { return ips_ ? *ips_ : emptyFlows(); }

// The reference points into this row or its process, so it must not outlive them.
const FlowList& HierarchicalTableItem::shownFlows() const {
    if (filteredFlows_) return *filteredFlows_;
    return process_ ? process_->flows() : emptyFlows();
}

// Null means there is no address list; an empty list can also come back, so callers test for both.
const FlowList* HierarchicalTableItem::shownIPs() const {
    if (filteredIPs_) return filteredIPs_.get();
    if (!process_ || !process_->ips()) return nullptr;
    return &*process_->ips();
}

// Builds new rows on every call. A process row without connections gives nullopt, while the two
// header kinds give a list even when it is empty.
std::optional<HierarchicalTableItem::List> HierarchicalTableItem::children() const {
    switch (kind_) {
        case Kind::systemProcessesHeader: {
            // The filtered rows are returned as they are, because rebuilding them with process(p)
            // would lose their own filtered lists.
            if (filteredChildren_) return *filteredChildren_;
            List rows;
            rows.reserve(processes().size());
            for (const auto& p : processes()) rows.push_back(process(p));
            return rows;
        }
        case Kind::process: {
            List rows;
            const FlowList* addresses = shownIPs();
            // All addresses sit under one header row placed before the connections; an empty
            // address list gets no header.
            if (addresses && !addresses->empty()) rows.push_back(ipHeader(process_, *addresses));
            for (const auto& f : shownFlows()) rows.push_back(flow(f, process_));
            if (rows.empty()) return std::nullopt;
            return rows;
        }
        case Kind::ipHeader: {
            List rows;
            rows.reserve(ips().size());
            for (const auto& f : ips()) rows.push_back(ipFlow(f, process_));
            return rows;
        }
        case Kind::ipFlow:
        case Kind::flow: return std::nullopt;
    }
    return std::nullopt;
}

// Counts without building rows and must agree with children(). A process with 3 addresses and 5
// connections gives 1 + 5 = 6, as the addresses count as one header.
std::size_t HierarchicalTableItem::childCount() const {
    switch (kind_) {
        case Kind::systemProcessesHeader: return filteredChildren_ ? filteredChildren_->size() : processes().size();
        case Kind::process: {
            const FlowList* addresses = shownIPs();
            return (addresses && !addresses->empty() ? 1 : 0) + shownFlows().size();
        }
        case Kind::ipHeader: return ips().size();
        case Kind::ipFlow:
        case Kind::flow: return 0;
    }
    return 0;
}

bool HierarchicalTableItem::hasChildren() const { return childCount() > 0; }

bool HierarchicalTableItem::operator==(const HierarchicalTableItem& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::systemProcessesHeader: {
            const auto& a = processes();
            const auto& b = other.processes();
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!sameProcess(a[i].get(), b[i].get())) return false;
            }
            // Unless both sides have filtered children, they match only if both lack them; past
            // this line both pointers are safe to dereference.
            if (!filteredChildren_ || !other.filteredChildren_) return !filteredChildren_ && !other.filteredChildren_;
            return sameRows(*filteredChildren_, *other.filteredChildren_);
        }
        case Kind::process:
            // Connections are compared only through the filtered lists. Two unfiltered rows of one
            // process are equal whatever its connections are.
            return sameProcess(process_.get(), other.process_.get()) && sameConnections(filteredFlows_.get(), other.filteredFlows_.get()) &&
                   sameConnections(filteredIPs_.get(), other.filteredIPs_.get());
        case Kind::ipHeader: return sameProcess(process_.get(), other.process_.get()) && sameConnections(&ips(), &other.ips());
        case Kind::ipFlow:
        case Kind::flow: return sameFlow(flow_.get(), other.flow_.get()) && sameProcess(process_.get(), other.process_.get());
    }
    return false;
}

std::size_t HierarchicalTableItem::hash() const {
    std::size_t seed = 0;
    combine(seed, static_cast<std::size_t>(kind_));
    switch (kind_) {
        case Kind::systemProcessesHeader:
            combine(seed, processes().size());
            for (const auto& p : processes()) hashProcess(seed, *p);
            // The presence flag separates no filter from an empty result: the first mixes in 0,
            // the second 1 and then size 0.
            combine(seed, filteredChildren_ != nullptr);
            if (filteredChildren_) {
                combine(seed, filteredChildren_->size());
                for (const auto& child : *filteredChildren_) combine(seed, child.hash());
            }
            break;
        case Kind::process:
            hashProcess(seed, *process_);
            combine(seed, filteredFlows_ != nullptr);
            if (filteredFlows_) hashFlows(seed, *filteredFlows_);
            combine(seed, filteredIPs_ != nullptr);
            if (filteredIPs_) hashFlows(seed, *filteredIPs_);
            break;
        case Kind::ipHeader:
            hashProcess(seed, *process_);
            hashFlows(seed, ips());
            break;
        case Kind::ipFlow:
        case Kind::flow:
            hashFlow(seed, *flow_);
            combine(seed, process_ != nullptr);
            if (process_) hashProcess(seed, *process_);
            break;
    }
    return seed;
}

namespace {

// Walks the tree without building a row per connection until one is asked for.
std::optional<HierarchicalTableItem> find(const RowID& id, const HierarchicalTableItem& item) {
    // The match is returned as a copy that keeps its filtered lists, so its children are the ones
    // shown.
    if (item.id() == id) return item;
    switch (item.kind()) {
        case HierarchicalTableItem::Kind::systemProcessesHeader: {
            if (auto children = item.children()) {
                for (const auto& child : *children) {
                    if (auto found = find(id, child)) return found;
                }
            }
            return std::nullopt;
        }
        case HierarchicalTableItem::Kind::process: {
            const ProcessPtr& process = item.processRef();
            const FlowList* addresses = item.shownIPs();
            if (addresses && !addresses->empty()) {
                // Searching a temporary header row covers both the header's own id and the
                // addresses below it.
                if (auto found = find(id, HierarchicalTableItem::ipHeader(process, *addresses))) return found;
            }
            // The prefix test avoids building an id string per connection when another kind is
            // sought; "ipFlow:7" does not start with "flow:".
            if (id.rfind("flow:", 0) == 0) {
                for (const auto& f : item.shownFlows()) {
                    if (HierarchicalTableItem::flowRowID(*f, false) == id) return HierarchicalTableItem::flow(f, process);
                }
            }
            return std::nullopt;
        }
        case HierarchicalTableItem::Kind::ipHeader:
            if (id.rfind("ipFlow:", 0) == 0) {
                for (const auto& f : item.ips()) {
                    if (HierarchicalTableItem::flowRowID(*f, true) == id) return HierarchicalTableItem::ipFlow(f, item.processRef());
                }
            }
            return std::nullopt;
        case HierarchicalTableItem::Kind::ipFlow:
        case HierarchicalTableItem::Kind::flow: return std::nullopt;
    }
    return std::nullopt;
}

void addCode(const cg::Flow& flow, std::set<std::string>& into) {
    if (flow.regionCode()) into.insert(*flow.regionCode());
}

}  // namespace

// Searches depth first and returns the first match. Connections hidden by a row's filtered lists
// are not found.
std::optional<HierarchicalTableItem> HierarchicalTableItem::findItem(const RowID& id, const List& items) {
    for (const auto& item : items) {
        if (auto found = find(id, item)) return found;
    }
    return std::nullopt;
}

// Adds to the set without clearing it, so calls for several rows accumulate and repeated codes
// collapse.
void HierarchicalTableItem::collectRegionCodes(const HierarchicalTableItem& item, const RowIDSet& selectedIDs, std::set<std::string>& into) {
    switch (item.kind()) {
        case Kind::systemProcessesHeader:
            // The header's own id is not looked up: only selected rows beneath it contribute
            // codes.
            if (auto children = item.children()) {
                for (const auto& child : *children) collectRegionCodes(child, selectedIDs, into);
            }
            return;
        case Kind::process: {
            const cg::Process& p = *item.processRef();
            // A selected process contributes all its connections, including those the filter
            // hides. The steps below look only at shown rows, for connections selected one by one.
            if (selectedIDs.count(processRowID(p))) {
                for (const auto& f : p.flows()) addCode(*f, into);
                if (p.ips()) {
                    for (const auto& f : *p.ips()) addCode(*f, into);
                }
            }
            const FlowList* addresses = item.shownIPs();
            if (addresses && !addresses->empty()) collectRegionCodes(ipHeader(item.processRef(), *addresses), selectedIDs, into);
            for (const auto& f : item.shownFlows()) {
                if (selectedIDs.count(flowRowID(*f, false))) addCode(*f, into);
            }
            return;
        }
        case Kind::ipHeader: {
            // A selected address header stands for every address it lists; otherwise each address
            // needs its own id in the selection.
            const bool selected = selectedIDs.count(item.id()) != 0;
            for (const auto& f : item.ips()) {
                if (selected || selectedIDs.count(flowRowID(*f, true))) addCode(*f, into);
            }
            return;
        }
        case Kind::ipFlow:
        case Kind::flow:
            if (selectedIDs.count(item.id())) addCode(*item.flowRef(), into);
            return;
    }
}

}  // namespace brenvik::viewmodels
