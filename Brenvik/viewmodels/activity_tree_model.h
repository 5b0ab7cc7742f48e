#pragma once
// The activity table's rows as a Qt tree model over FlowListViewModel::filteredTableItems: the
// system header, processes, address groups and connections, one column.
//
// Each pass of the table model's filters is turned into precise row changes: processes that
// move are moved, rows that appear or go are inserted or removed in ranges, connections whose
// blocked mark changed are reported as changed. New connections merged into a process of
// 100,000 rows cost one insertion, not a reset. Connection rows cost one shared pointer and a
// flag each; their row values are made on demand.

#include <QAbstractItemModel>
#include <QPointer>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "services/traffic_monitor.h"
#include "viewmodels/flow_list_view_model.h"
#include "viewmodels/hierarchical_table_item.h"

namespace brenvik::viewmodels {

class ActivityTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Role {
        // The row id (QString).
        RowIDRole = Qt::UserRole + 1,
        // HierarchicalTableItem::Kind as an int.
        KindRole,
        // Whether the process or connection is marked blocked.
        BlockedRole,
        // The row's sparkline for screen readers: "Idle" or "Active" (none without a traffic
        // monitor or for rows without traffic of their own). Qt::AccessibleDescriptionRole says
        // it with its label, "Network activity: Idle".
        NetworkActivityRole,
    };

    explicit ActivityTreeModel(FlowListViewModel* model, QObject* parent = nullptr);
    ~ActivityTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;

    // The row value at an index, or nothing for an invalid index.
    std::optional<HierarchicalTableItem> itemAt(const QModelIndex& index) const;
    RowID rowIDAt(const QModelIndex& index) const;
    HierarchicalTableItem::Kind kindAt(const QModelIndex& index) const;
    // The index of a row id among the shown rows, or an invalid index.
    QModelIndex indexForRowID(const RowID& id) const;

    FlowListViewModel* flowListViewModel() const { return model_.data(); }
    // Where the rows' live traffic is read (null: none).
    void setTrafficMonitor(services::TrafficMonitor* monitor) { trafficMonitor_ = monitor; }

    // Rebuilds from the table model's current rows (done on every filter pass by itself).
    void synchronize();

private:
    // A connection row as the view last saw it (kept alive until its row is removed).
    struct Leaf {
        FlowPtr flow;
        bool blocked;
    };
    struct Node {
        RowID id;
        HierarchicalTableItem::Kind kind;
        std::optional<HierarchicalTableItem> item;
        Node* parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Node>> children;
        std::deque<Leaf> leaves;
        int leafOffset() const { return static_cast<int>(children.size()); }
    };

    Node* nodeOf(const QModelIndex& index) const;
    QModelIndex indexOf(const Node* node) const;
    std::unique_ptr<Node> makeNode(const HierarchicalTableItem& item, Node* parent);
    void fill(Node& node);
    void syncNodes(Node& parent, const HierarchicalTableItem::List& items);
    void update(Node& node, const HierarchicalTableItem& item);
    void syncLeaves(Node& node, const FlowList& flows, bool survivorMarksMayChange);
    void renumber(Node& parent);
    void indexNode(Node& node);
    void unindexNode(Node& node);
    static HierarchicalTableItem::List childItems(const HierarchicalTableItem& item);

    QPointer<FlowListViewModel> model_;
    QPointer<services::TrafficMonitor> trafficMonitor_;
    Node root_;
    std::unordered_map<RowID, Node*> nodesByID_;
    // While synchronizing: the hints of the table model's last rebuild.
    bool reordered_ = true;
    const std::unordered_set<const cg::Flow*>* inserted_ = nullptr;
    // Null: any connection's mark may have changed; else only those of these processes.
    const std::unordered_set<const cg::Process*>* remarked_ = nullptr;
};

}  // namespace brenvik::viewmodels
