/*
 * Keeps a tree of nodes in step with the table model's rows and reports the differences to Qt
 * views. Headers, processes and address groups are nodes; connections are light leaves listed
 * after a node's child nodes. An index stores its parent's node, so the row number decides whether
 * it means a child node or a leaf. A filter pass enters at synchronize, which borrows the table
 * model's hints, and then syncNodes, update and syncLeaves work down the tree. Rows change only
 * between Qt's begin and end calls.
 */
#include "viewmodels/activity_tree_model.h"

#include <algorithm>

#include "viewmodels/activity_table.h"
#include "viewmodels/traffic_presentation.h"

namespace brenvik::viewmodels {

using Kind = HierarchicalTableItem::Kind;

ActivityTreeModel::ActivityTreeModel(FlowListViewModel* model, QObject* parent) : QAbstractItemModel(parent), model_(model) {
    root_.kind = Kind::systemProcessesHeader;
    if (model) {
        connect(model, &FlowListViewModel::filteredTableItemsUpdated, this, &ActivityTreeModel::synchronize);
        synchronize();
    }
}

ActivityTreeModel::~ActivityTreeModel() = default;

// ---- structure ----

ActivityTreeModel::Node* ActivityTreeModel::nodeOf(const QModelIndex& index) const {
    if (!index.isValid()) return const_cast<Node*>(&root_);
    // The internal pointer is the node of the row's parent, not of the row itself. Rows at or past
    // leafOffset() are connections, which have no node, so they give null and thus no children.
    Node* parent = static_cast<Node*>(index.internalPointer());
    if (!parent || index.row() < 0 || index.row() >= parent->leafOffset()) return nullptr;
    return parent->children[static_cast<std::size_t>(index.row())].get();
}

QModelIndex ActivityTreeModel::indexOf(const Node* node) const {
    if (!node || node == &root_) return {};
    return createIndex(node->row, 0, node->parent);
}

QModelIndex ActivityTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    Node* node = nodeOf(parent);
    if (!node || row >= rowCount(parent)) return {};
    return createIndex(row, 0, node);
}

QModelIndex ActivityTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    return indexOf(static_cast<Node*>(child.internalPointer()));
}

int ActivityTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    Node* node = nodeOf(parent);
    if (!node) return 0;
    // Child nodes come first, then connections: a process with its address header and three
    // connections has 1 + 3 = 4 rows, and its first connection is row 1.
    return node->leafOffset() + static_cast<int>(node->leaves.size());
}

int ActivityTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool ActivityTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

std::optional<HierarchicalTableItem> ActivityTreeModel::itemAt(const QModelIndex& index) const {
    if (!index.isValid()) return std::nullopt;
    Node* parent = static_cast<Node*>(index.internalPointer());
    if (!parent) return std::nullopt;
    if (index.row() < parent->leafOffset()) return parent->children[static_cast<std::size_t>(index.row())]->item;
    if (!parent->item) return std::nullopt;
    // With one child node, row 3 is leaf 3 - 1 = 2. The bound check below turns an index past the
    // leaves into no item.
    const std::size_t k = static_cast<std::size_t>(index.row() - parent->leafOffset());
    if (k >= parent->leaves.size()) return std::nullopt;
    const FlowPtr& flow = parent->leaves[k].flow;
    if (parent->kind == Kind::ipHeader) return HierarchicalTableItem::ipFlow(flow, parent->item->processRef());
    return HierarchicalTableItem::flow(flow, parent->item->processRef());
}

RowID ActivityTreeModel::rowIDAt(const QModelIndex& index) const {
    auto item = itemAt(index);
    return item ? item->id() : RowID{};
}

HierarchicalTableItem::Kind ActivityTreeModel::kindAt(const QModelIndex& index) const {
    if (!index.isValid()) return Kind::systemProcessesHeader;
    Node* parent = static_cast<Node*>(index.internalPointer());
    if (index.row() < parent->leafOffset()) return parent->children[static_cast<std::size_t>(index.row())]->kind;
    return parent->kind == Kind::ipHeader ? Kind::ipFlow : Kind::flow;
}

QVariant ActivityTreeModel::data(const QModelIndex& index, int role) const {
    auto item = itemAt(index);
    if (!item) return {};
    switch (role) {
        case Qt::DisplayRole:
            switch (item->kind()) {
                case Kind::systemProcessesHeader: return QStringLiteral("System");
                case Kind::process: return QString::fromStdString(item->processRef()->name());
                case Kind::ipHeader: return QStringLiteral("IP Addresses");
                case Kind::ipFlow:
                case Kind::flow: {
                    const cg::Flow& f = *item->flowRef();
                    return QString::fromStdString(f.hostname() ? *f.hostname() : f.ip());
                }
            }
            return {};
        case RowIDRole: return QString::fromStdString(item->id());
        case KindRole: return static_cast<int>(item->kind());
        case BlockedRole:
            // A connection's item carries its process too, so the connection is asked first;
            // otherwise its row would show the process's mark.
            if (item->flowRef()) return item->flowRef()->isBlocked();
            if (item->processRef()) return item->processRef()->isBlocked();
            return false;
        case NetworkActivityRole:
        case Qt::AccessibleDescriptionRole: {
            const auto scope = trafficMonitor_ ? trafficScope(*item) : std::nullopt;
            if (!scope) return {};
            const QString activity = traffic_presentation::sparklineActivityText(trafficMonitor_->sparkline(
                *scope, traffic_presentation::kSparklineBars, traffic_presentation::kSparklineSecondsPerBar));
            return role == NetworkActivityRole ? activity : QStringLiteral("Network activity: ") + activity;
        }
        default: return {};
    }
}

// Nodes are found by hash lookup. Connections are not in the map, so their ids cost a walk over
// the groups, with the prefix choosing address groups or processes. An id with neither prefix ends
// the search at once.
QModelIndex ActivityTreeModel::indexForRowID(const RowID& id) const {
    if (auto found = nodesByID_.find(id); found != nodesByID_.end()) return indexOf(found->second);
    const bool address = id.rfind("ipFlow:", 0) == 0;
    if (!address && id.rfind("flow:", 0) != 0) return {};
    // Connection rows: look through the leaves of the groups that show connections.
    for (const auto& [nodeID, node] : nodesByID_) {
        if (!node->item) continue;
        if (address ? node->kind != Kind::ipHeader : node->kind != Kind::process) continue;
        const FlowList& flows = address ? node->item->ips() : node->item->shownFlows();
        for (std::size_t k = 0; k < flows.size(); ++k) {
            if (HierarchicalTableItem::flowRowID(*flows[k], address) == id) {
                return createIndex(node->leafOffset() + static_cast<int>(k), 0, node);
            }
        }
    }
    return {};
}

// ---- synchronization ----

HierarchicalTableItem::List ActivityTreeModel::childItems(const HierarchicalTableItem& item) {
    switch (item.kind()) {
        case Kind::systemProcessesHeader: return *item.children();
        case Kind::process: {
            const FlowList* ips = item.shownIPs();
            if (ips && !ips->empty()) return {HierarchicalTableItem::ipHeader(item.processRef(), *ips)};
            return {};
        }
        default: return {};
    }
}

void ActivityTreeModel::indexNode(Node& node) {
    nodesByID_[node.id] = &node;
    for (auto& child : node.children) indexNode(*child);
}

void ActivityTreeModel::unindexNode(Node& node) {
    auto found = nodesByID_.find(node.id);
    // Another node may have taken this id since, for example when a row is inserted under a new
    // parent before the old one goes. Erasing that entry would make the newer node impossible to
    // find.
    if (found != nodesByID_.end() && found->second == &node) nodesByID_.erase(found);
    for (auto& child : node.children) unindexNode(*child);
}

// Builds the subtree without signals, so it may run only on a node the views do not know yet, and
// node.item must be set. The caller announces the top row and the rest arrives with it.
void ActivityTreeModel::fill(Node& node) {
    node.children.clear();
    node.leaves.clear();
    for (const auto& child : childItems(*node.item)) node.children.push_back(makeNode(child, &node));
    renumber(node);
    const FlowList* flows = nullptr;
    if (node.kind == Kind::process) flows = &node.item->shownFlows();
    if (node.kind == Kind::ipHeader) flows = &node.item->ips();
    if (flows) {
        for (const auto& f : *flows) node.leaves.push_back({f, f->isBlocked()});
    }
}

std::unique_ptr<ActivityTreeModel::Node> ActivityTreeModel::makeNode(const HierarchicalTableItem& item, Node* parent) {
    auto node = std::make_unique<Node>();
    node->id = item.id();
    node->kind = item.kind();
    node->item = item;
    node->parent = parent;
    fill(*node);
    return node;
}

void ActivityTreeModel::renumber(Node& parent) {
    for (std::size_t i = 0; i < parent.children.size(); ++i) parent.children[i]->row = static_cast<int>(i);
}

// First drops unwanted children, then walks items from the left so that the children before j
// already match the items before j. Each step updates, moves or inserts one node. Surviving nodes
// keep their address, which indexes store. Ids must be unique within items.
void ActivityTreeModel::syncNodes(Node& parent, const HierarchicalTableItem::List& items) {
    const QModelIndex parentIndex = indexOf(&parent);
    std::unordered_set<RowID> wanted;
    for (const auto& item : items) wanted.insert(item.id());
    // Rows that go, in ranges from the end.
    for (int i = static_cast<int>(parent.children.size()) - 1; i >= 0;) {
        if (wanted.count(parent.children[static_cast<std::size_t>(i)]->id)) {
            --i;
            continue;
        }
        // Widens the range downwards: from A B C D with A and D wanted, i = 2 gives first = 1, and
        // rows 1 to 2 go in one removal. Working from the end keeps the lower row numbers valid.
        int first = i;
        while (first > 0 && !wanted.count(parent.children[static_cast<std::size_t>(first - 1)]->id)) --first;
        beginRemoveRows(parentIndex, first, i);
        // Must come before the erase, which destroys the nodes; the map would otherwise keep
        // dangling pointers.
        for (int k = first; k <= i; ++k) unindexNode(*parent.children[static_cast<std::size_t>(k)]);
        parent.children.erase(parent.children.begin() + first, parent.children.begin() + i + 1);
        // Done before endRemoveRows, since views may ask for parents again there and indexOf reads
        // node->row.
        renumber(parent);
        endRemoveRows();
        i = first - 1;
    }
    for (std::size_t j = 0; j < items.size(); ++j) {
        const RowID id = items[j].id();
        if (j < parent.children.size() && parent.children[j]->id == id) {
            update(*parent.children[j], items[j]);
            continue;
        }
        auto found = std::find_if(parent.children.begin() + static_cast<std::ptrdiff_t>(j), parent.children.end(),
                                  [&](const auto& node) { return node->id == id; });
        if (found != parent.children.end()) {
            const int from = static_cast<int>(found - parent.children.begin());
            // The search started at j and j itself did not match, so from > j, which makes this a
            // valid upward move for Qt. Turning A B C into C A B takes one move, from 2 to 0.
            beginMoveRows(parentIndex, from, from, parentIndex, static_cast<int>(j));
            auto node = std::move(*found);
            parent.children.erase(found);
            parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(j), std::move(node));
            renumber(parent);
            endMoveRows();
            update(*parent.children[j], items[j]);
            continue;
        }
        beginInsertRows(parentIndex, static_cast<int>(j), static_cast<int>(j));
        parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(j), makeNode(items[j], &parent));
        renumber(parent);
        indexNode(*parent.children[j]);
        endInsertRows();
    }
}

void ActivityTreeModel::update(Node& node, const HierarchicalTableItem& item) {
    node.item = item;
    const QModelIndex index = indexOf(&node);
    emit dataChanged(index, index);
    // Child nodes go first because they set leafOffset(), which syncLeaves reads once at its start
    // for its row numbers.
    syncNodes(node, childItems(item));
    const bool marks = !remarked_ || remarked_->count(item.processRef().get()) != 0;
    if (node.kind == Kind::process) syncLeaves(node, item.shownFlows(), marks);
    if (node.kind == Kind::ipHeader) syncLeaves(node, item.ips(), marks);
}

// Brings the leaves to exactly the given flows, whatever the hints say. The hints decide only how
// few row changes that takes and whether the marks of surviving rows are compared.
void ActivityTreeModel::syncLeaves(Node& node, const FlowList& flows, bool survivorMarksMayChange) {
    const QModelIndex parentIndex = indexOf(&node);
    const int offset = node.leafOffset();
    auto& leaves = node.leaves;
    auto reportMarks = [&](std::size_t from, std::size_t to) {
        // Rows whose blocked mark changed, in ranges.
        std::size_t k = from;
        while (k < to) {
            // The flow is shared and its mark can change in place, so the leaf's copy is what
            // tells old from new. With offset 1 and changes in leaves 0, 1 and 3, two signals go
            // out: rows 1 to 2, and row 4.
            if (leaves[k].blocked == leaves[k].flow->isBlocked()) {
                ++k;
                continue;
            }
            std::size_t end = k;
            while (end < to && leaves[end].blocked != leaves[end].flow->isBlocked()) {
                leaves[end].blocked = leaves[end].flow->isBlocked();
                ++end;
            }
            emit dataChanged(index(offset + static_cast<int>(k), 0, parentIndex), index(offset + static_cast<int>(end) - 1, 0, parentIndex));
            k = end;
        }
    };
    auto insertRange = [&](std::size_t at, std::size_t first, std::size_t last) {
        // Qt takes an inclusive last row: with offset 1, at = 2 and three flows, these are rows 3
        // to 5.
        beginInsertRows(parentIndex, offset + static_cast<int>(at), offset + static_cast<int>(at + (last - first)) - 1);
        std::vector<Leaf> added;
        added.reserve(last - first);
        for (std::size_t j = first; j < last; ++j) added.push_back({flows[j], flows[j]->isBlocked()});
        leaves.insert(leaves.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
        endInsertRows();
    };
    auto removeRange = [&](std::size_t first, std::size_t last) {
        beginRemoveRows(parentIndex, offset + static_cast<int>(first), offset + static_cast<int>(last) - 1);
        leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(first), leaves.begin() + static_cast<std::ptrdiff_t>(last));
        endRemoveRows();
    };

    // Without usable hints the lists are compared whole. The same connections in the same order
    // need only mark checks; anything else replaces the rows.
    if (reordered_ || !inserted_) {
        const bool same = leaves.size() == flows.size() &&
                          std::equal(flows.begin(), flows.end(), leaves.begin(), [](const FlowPtr& f, const Leaf& l) { return f.get() == l.flow.get(); });
        if (same) {
            reportMarks(0, leaves.size());
            return;
        }
        if (!leaves.empty()) removeRange(0, leaves.size());
        if (!flows.empty()) insertRange(0, 0, flows.size());
        return;
    }

    // Survivors keep their order; new connections are the table model's inserted ones.
    std::size_t p = 0;
    // Here p walks the old leaves and j the new list. With leaves A B C, flows A X C and X
    // inserted: A matches, X goes in at 1, B is removed at 2, and C matches.
    std::size_t j = 0;
    while (j < flows.size()) {
        const cg::Flow* wanted = flows[j].get();
        if (p < leaves.size() && leaves[p].flow.get() == wanted) {
            const std::size_t start = p;
            while (p < leaves.size() && j < flows.size() && leaves[p].flow.get() == flows[j].get()) {
                ++p;
                ++j;
            }
            if (survivorMarksMayChange) reportMarks(start, p);
            continue;
        }
        if (p >= leaves.size() || inserted_->count(wanted)) {
            const std::size_t first = j;
            while (j < flows.size() && (p >= leaves.size() || (leaves[p].flow.get() != flows[j].get() && inserted_->count(flows[j].get())))) ++j;
            insertRange(p, first, j);
            p += j - first;
            continue;
        }
        // The wanted flow is not new, so the leaves before it are gone. If it is not found either,
        // all remaining leaves are removed and the next round appends it.
        std::size_t end = p;
        while (end < leaves.size() && leaves[end].flow.get() != wanted) ++end;
        removeRange(p, end);
    }
    if (p < leaves.size()) removeRange(p, leaves.size());
}

void ActivityTreeModel::synchronize() {
    if (!model_) return;
    reordered_ = model_->lastUpdateReorderedConnections();
    inserted_ = &model_->lastInsertedFlows();
    remarked_ = model_->lastUpdateRemarkedAllConnections() ? nullptr : &model_->lastRemarkedProcesses();
    syncNodes(root_, model_->filteredTableItems());
    // The hints hold for this one pass and point into the table model, so they are cleared
    // afterwards. The reset values would make syncLeaves compare in full.
    reordered_ = true;
    inserted_ = nullptr;
    remarked_ = nullptr;
}

}  // namespace brenvik::viewmodels
