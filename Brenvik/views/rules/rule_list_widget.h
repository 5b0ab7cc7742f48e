#pragma once
// The list of the Allow List and Block List screens: rows of a RuleListModel drawn by one
// delegate (group headers, rule rows, spacers, and the Block List's blocklist section with its
// menu buttons, switches and links). Selection is reported as BlockListItems; clicks on a
// row's controls and secondary clicks go out as signals for the screen to act on.

#include <QListView>
#include <QStyledItemDelegate>

#include <optional>
#include <set>
#include <string>

#include "viewmodels/rule_list_model.h"

namespace brenvik::views {

class AnimationFrames;

class RuleListDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    enum class Hit { none, browse, blocklistMenu, blocklistSwitch, retry };

    explicit RuleListDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index) override;

    // Which control of the row lies under the point (view coordinates).
    Hit hitTest(const viewmodels::RuleListRow& row, const QRect& rowRect, const QPoint& point) const;
    // Drawn grey and half transparent (the Block List switched off).
    void setDimmed(bool dimmed) { dimmed_ = dimmed; }
    // Where the spinners and the bars without a known end are drawn in their cycle, 0 to 1.
    void setAnimationPhase(double phase) { animationPhase_ = phase; }

    static constexpr int childIndent = 28;

private:
    bool dimmed_ = false;
    double animationPhase_ = 0;
};

class RuleListWidget : public QListView {
    Q_OBJECT

public:
    explicit RuleListWidget(viewmodels::RuleListModel& model, QWidget* parent = nullptr);

    viewmodels::RuleListModel& ruleModel() { return model_; }
    RuleListDelegate& ruleDelegate() { return *delegate_; }

    std::set<viewmodels::BlockListItem> selectedItems() const;
    // Selects exactly the rows tagged with these items, without reporting it back.
    void setSelectedItems(const std::set<viewmodels::BlockListItem>& items);
    void scrollToRow(int row, bool animated);
    void setDimmed(bool dimmed);
    // Whether a list's download or reading is shown moving (only while one is under way).
    bool isAnimatingProgress() const;

signals:
    void itemsSelected(const std::set<viewmodels::BlockListItem>& items);
    // A secondary click: the items the menu acts on (the selection when the row is in it).
    void contextMenuRequested(const std::set<viewmodels::BlockListItem>& items, const QPoint& globalPosition);
    void browseClicked();
    void blocklistMenuClicked(const std::string& id, const QPoint& globalPosition);
    void blocklistSwitchClicked(const std::string& id, bool on);
    void retryClicked(const std::string& id);
    // Delete or Backspace on the selected rows.
    void deleteRequested(const std::set<viewmodels::BlockListItem>& items);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    // From the keyboard: Return or Space on the "Blocklists" heading browses the catalogue;
    // Space on a blocklist flips its switch; Return on a failed list retries it.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    void followProgress();

    viewmodels::RuleListModel& model_;
    RuleListDelegate* delegate_;
    AnimationFrames* frames_ = nullptr;
    bool syncing_ = false;
    bool changingRows_ = false;
};

}  // namespace brenvik::views
