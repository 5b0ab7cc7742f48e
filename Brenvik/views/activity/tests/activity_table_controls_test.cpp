// The activity table's row controls pressed as a person reaches them (the button a row shows
// under the pointer, the row's context menu) through the main window, and what each does to
// the Block List and the Allow List.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QProxyStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <functional>

#include "views/activity/activity_table_view.h"
#include "views/activity/tests/main_window_world.h"

namespace brenvik::views {
namespace {

using testing::MainWindowWorld;
using testing::ShownWindow;
using viewmodels::HierarchicalTableItem;
using viewmodels::RuleBlockStatus;
using Kind = HierarchicalTableItem::Kind;
using Mode = cg::ConnectionHandlingMode;

// The titles of the push buttons the rows draw.
class DrawnButtons final : public QProxyStyle {
public:
    DrawnButtons() : QProxyStyle(QStringLiteral("Fusion")) {}
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const override {
        if (element == CE_PushButton) {
            if (auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) titles.push_back(button->text);
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    mutable QStringList titles;
};

struct Table : MainWindowWorld {
    Table() : MainWindowWorld(testing::fewPrograms(80)) { world.installFixtureRules(); }

    // The first app row (of a desktop app) with that block status.
    std::optional<HierarchicalTableItem> app(RuleBlockStatus status) {
        for (const auto& row : world.model->filteredTableItems()) {
            if (row.kind() != Kind::process || !row.processRef()->bundleID()) continue;
            if (blockList->blockStatus(nullptr, row.processRef().get()) == status) return row;
        }
        return std::nullopt;
    }
    // A connection of a desktop app, blocked by a rule for all apps or allowed.
    std::optional<HierarchicalTableItem> connection(bool blocked) {
        for (const auto& row : world.model->filteredTableItems()) {
            if (row.kind() != Kind::process || !row.processRef()->bundleID() || row.processRef()->isBlocked()) continue;
            for (const auto& f : row.processRef()->flows()) {
                if (!f->hostname()) continue;  // a named destination: its row sits right under the app
                const bool forAllApps = !blockList->ruleIDsMatchingFlow(*f, nullptr).empty();
                if (blocked ? (f->isBlocked() && forAllApps) : (!f->isBlocked() && !forAllApps)) {
                    return HierarchicalTableItem::flow(f, row.processRef());
                }
            }
        }
        return std::nullopt;
    }
};

// The row shown (its app expanded for a connection), under the pointer.
QModelIndex pointAt(Table& t, ShownWindow& s, const HierarchicalTableItem& row) {
    if (row.isConnection()) t.world.model->setExpanded(HierarchicalTableItem::process(row.processRef()).id(), true);
    QApplication::processEvents();
    const QModelIndex index = s.view->treeModel()->indexForRowID(row.id());
    if (!index.isValid()) return index;
    s.view->scrollTo(index);
    const QRect rect = s.view->visualRect(index);
    // From outside the row first: a move to where the pointer already is is no move.
    QTest::mouseMove(s.view->viewport(), QPoint(rect.center().x(), rect.bottom() + 40));
    QTest::mouseMove(s.view->viewport(), rect.center());
    QApplication::processEvents();
    return index;
}

QRect buttonOf(ShownWindow& s, const QModelIndex& index, const HierarchicalTableItem& row) {
    return s.view->rowDelegate()->geometry(s.view->visualRect(index), row).button;
}

TEST(ActivityTableControlsTest, TheRowButtonShowsItsTitleAndActs) {
    struct Case {
        const char* control;
        Mode mode;
        std::function<std::optional<HierarchicalTableItem>(Table&)> row;
        QString title;
        std::function<void(Table&, const HierarchicalTableItem&)> effect;
    };
    // The app's own rule goes; in Block All the mode still blocks it, as for any app without a rule.
    auto ownRuleGone = [](RuleBlockStatus after) {
        return [after](Table& t, const HierarchicalTableItem& row) {
            for (const auto& rule : t.blockList->blockRules()) {
                EXPECT_FALSE(rule.isApp() && !rule.domain && rule.executablePath() == row.processRef()->executablePath());
            }
            EXPECT_EQ(t.blockList->blockStatus(nullptr, row.processRef().get()), after);
        };
    };
    const Case cases[] = {
        {"an app blocked by its own rule, Block All", Mode::blockAll,
         [](Table& t) { return t.app(RuleBlockStatus::blockedByRule); }, "Unblock", ownRuleGone(RuleBlockStatus::blockedWithoutRule)},
        {"an app blocked by its own rule, Allow All", Mode::allowAll,
         [](Table& t) { return t.app(RuleBlockStatus::blockedByRule); }, "Allow", ownRuleGone(RuleBlockStatus::notBlocked)},
        {"an allowed app", Mode::allowAll, [](Table& t) { return t.app(RuleBlockStatus::notBlocked); }, "Block",
         [](Table& t, const HierarchicalTableItem& row) {
             EXPECT_EQ(t.blockList->blockStatus(nullptr, row.processRef().get()), RuleBlockStatus::blockedByRule);
         }},
        {"a connection a rule for all apps blocks", Mode::allowAll, [](Table& t) { return t.connection(true); }, "Allow",
         [](Table& t, const HierarchicalTableItem& row) {
             // The rule for all apps stays; the destination is allowed for this app alone.
             EXPECT_FALSE(t.blockList->ruleIDsMatchingFlow(*row.flowRef(), nullptr).empty());
             EXPECT_FALSE(row.flowRef()->isBlocked());
             bool allowedHere = false;
             for (const auto& rule : t.allowList->allowRules()) {
                 if (rule.appScope() && rule.appScope()->executablePath == row.processRef()->executablePath()) allowedHere = true;
             }
             EXPECT_TRUE(allowedHere);
         }},
        {"an allowed connection", Mode::allowAll, [](Table& t) { return t.connection(false); }, "Block",
         [](Table& t, const HierarchicalTableItem& row) {
             EXPECT_TRUE(row.flowRef()->isBlocked());
             EXPECT_FALSE(t.blockList->ruleIDsMatchingFlow(*row.flowRef(), row.processRef().get()).empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        Table t;
        t.world.setMode(c.mode);
        t.blockList->reload();
        ShownWindow s(t);
        DrawnButtons style;
        s.view->setStyle(&style);
        const auto row = c.row(t);
        ASSERT_TRUE(row);
        const QModelIndex index = pointAt(t, s, *row);
        ASSERT_TRUE(index.isValid());
        ASSERT_EQ(s.view->hoveredIndex(), index);
        style.titles.clear();
        s.view->viewport()->grab();
        EXPECT_EQ(style.titles, QStringList{c.title});
        QTest::mouseClick(s.view->viewport(), Qt::LeftButton, {}, buttonOf(s, index, *row).center());
        t.world.settle();
        c.effect(t, *row);
        s.view->setStyle(nullptr);
    }
}

}  // namespace
}  // namespace brenvik::views
