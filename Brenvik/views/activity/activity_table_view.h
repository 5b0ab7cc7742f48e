#pragma once
// The activity table: a QTreeView over ActivityTreeModel whose rows are painted by one delegate
// (no widget per row). Selection and expansion live in FlowListViewModel and are mirrored both
// ways; the context menu is built from the menu data of ActivityTableActions; the row's button
// and traffic accessory are hit-tested in the delegate's geometry. While the rows change under
// a scrolled view, the row at the top stays where it was.

#include <QHash>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QMenu>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <functional>
#include <optional>

#include "services/traffic_monitor.h"
#include "viewmodels/activity_table.h"
#include "viewmodels/activity_tree_model.h"
#include "viewmodels/internet_access_policy_store.h"
#include "viewmodels/row_traffic_flashes.h"

class QMenu;

namespace brenvik::views {

// The colour of a status tint, shared by the rows and the window's toolbar.
QColor tintColor(viewmodels::Tint tint);

class ActivityTableView;

class ActivityRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kRowHeight = 42;

    enum class Part { none, button, traffic, label, policyBadge };
    struct Geometry {
        QRect icon;
        QRect text;
        QRect badge;
        QRect button;
        QRect traffic;
        QRect label;
    };

    ActivityRowDelegate(ActivityTableView* view, viewmodels::ActivityTableActions* actions, services::TrafficMonitor* monitor);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where the parts of a row lie in its visual rectangle.
    Geometry geometry(const QRect& rect, const viewmodels::HierarchicalTableItem& row) const;
    Part hitTest(const QRect& rect, const viewmodels::HierarchicalTableItem& row, const QPoint& pos) const;
    // The tooltip of the part of a row under `pos`, as plain text; empty where there is none.
    QString toolTip(const QRect& rect, const viewmodels::HierarchicalTableItem& row, const QPoint& pos) const;
    // The app's declared policy once loaded (the badge), or null.
    viewmodels::PolicyPtr policyOf(const viewmodels::HierarchicalTableItem& row) const;

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index) override;

private:
    QPixmap iconFor(const cg::IconReference& reference) const;

    ActivityTableView* view_;
    viewmodels::ActivityTableActions* actions_;
    QPointer<services::TrafficMonitor> monitor_;
    mutable QHash<QString, QPixmap> icons_;
};

class ActivityTableView : public QTreeView {
    Q_OBJECT

public:
    ActivityTableView(viewmodels::ActivityTreeModel* model, viewmodels::ActivityTableActions* actions,
                      services::TrafficMonitor* monitor = nullptr, QWidget* parent = nullptr,
                      std::shared_ptr<cg::platform::Clock> clock = nullptr);

    // The rows' sparkline flashes (owned by the view).
    viewmodels::RowTrafficFlashes* trafficFlashes() const { return flashes_; }
    // Where app rows find their declared policies; none: no badges.
    void setInternetAccessPolicies(viewmodels::InternetAccessPolicyStore* policies);
    viewmodels::InternetAccessPolicyStore* internetAccessPolicies() const { return policies_; }

    viewmodels::ActivityTreeModel* treeModel() const { return model_; }
    ActivityRowDelegate* rowDelegate() const { return delegate_; }
    // The row under the pointer (its button shows), or an invalid index.
    QModelIndex hoveredIndex() const { return hovered_; }
    void setHoveredIndex(const QModelIndex& index);

    // The menu of the rows a right-click at `pos` (viewport coordinates) acts on; empty outside
    // the rows. The QMenu is built from it.
    viewmodels::RowIDSet menuRowIDs(const QPoint& pos) const;
    QMenu* buildContextMenu(const viewmodels::RowIDSet& ids, QWidget* parent);
    // The row menu of the current row, opened under it (the Menu key, Shift+F10, Return on a
    // connection); the menu open now, if any.
    void showRowMenuAtCurrentRow();
    QMenu* openRowMenu() const { return rowMenu_; }

    // Scrolls so that the row is vertically centred.
    void revealRow(const viewmodels::RowID& id);

    // Where the row's traffic accessory lies, in viewport coordinates; empty when it has none.
    QRect trafficButtonRect(const QModelIndex& index) const;
    // Called when a row's traffic accessory is pressed.
    std::function<void(const viewmodels::HierarchicalTableItem&)> onShowTrafficPopover;
    // Called when the table is scrolled away from its top or back (more than 8 pixels).
    std::function<void(bool)> onScrolledAwayChange;
    bool isAwayFromTop() const { return awayFromTop_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    void applyModelExpansion();
    void applyModelSelection();
    void captureAnchor();
    void restoreAnchor();
    void updateScrollAway();

    viewmodels::ActivityTreeModel* model_;
    viewmodels::ActivityTableActions* actions_;
    ActivityRowDelegate* delegate_;
    viewmodels::RowTrafficFlashes* flashes_;
    QPointer<viewmodels::InternetAccessPolicyStore> policies_;
    QPersistentModelIndex hovered_;
    QPointer<QMenu> rowMenu_;
    bool syncing_ = false;
    bool awayFromTop_ = false;
    // The row at the top of the viewport before the rows changed, and how far it was scrolled.
    std::optional<std::pair<viewmodels::RowID, int>> anchor_;
};

}  // namespace brenvik::views
