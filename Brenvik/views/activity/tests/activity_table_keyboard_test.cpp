#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <algorithm>

#include "views/activity/activity_panel.h"
#include "views/activity/activity_table_view.h"
#include "views/activity/tests/main_window_world.h"

namespace brenvik::views {
namespace {

using testing::MainWindowWorld;
using testing::ShownWindow;
using testing::fewPrograms;
using viewmodels::HierarchicalTableItem;
using viewmodels::RowIDSet;


std::optional<HierarchicalTableItem> firstProcess(const viewmodels::FlowListViewModel& model) {
    for (const auto& item : model.filteredTableItems()) {
        if (item.kind() == HierarchicalTableItem::Kind::process) return item;
    }
    return std::nullopt;
}

TEST(ActivityTableKeyboardTest, ArrowsExpandCollapseReturnAndDelete) {
    MainWindowWorld w(fewPrograms(80));
    ShownWindow s(w);
    auto& model = *w.world.model;
    const auto app = firstProcess(model);
    ASSERT_TRUE(app);
    model.setSelection({app->id()});
    const QModelIndex index = s.view->treeModel()->indexForRowID(app->id());
    s.view->setCurrentIndex(index);
    ASSERT_EQ(model.selection(), RowIDSet{app->id()});

    // Right opens the process, Left closes it; both are stored in the model.
    s.key(Qt::Key_Right);
    EXPECT_TRUE(model.isExpanded(app->id()));
    EXPECT_TRUE(s.view->isExpanded(index));
    s.key(Qt::Key_Left);
    EXPECT_FALSE(model.isExpanded(app->id()));
    // Return toggles the selected process.
    s.key(Qt::Key_Return);
    EXPECT_TRUE(model.isExpanded(app->id()));
    // Down moves the selection to its first child row; Return on a connection does nothing.
    s.key(Qt::Key_Down);
    ASSERT_EQ(model.selection().size(), 1u);
    const auto child = *model.selection().begin();
    EXPECT_NE(child, app->id());
    s.key(Qt::Key_Return);
    EXPECT_TRUE(model.isExpanded(app->id()));
    // A model-side collapse reaches the view.
    model.setExpanded(app->id(), false);
    EXPECT_FALSE(s.view->isExpanded(s.view->treeModel()->indexForRowID(app->id())));

    // Delete removes the selected rows and asks the filter host to delete them.
    model.setSelection({app->id()});
    s.key(Qt::Key_Delete);
    w.world.settle();
    EXPECT_FALSE(HierarchicalTableItem::findItem(app->id(), model.filteredTableItems()));
    ASSERT_FALSE(w.world.requests.empty());
    EXPECT_EQ(w.world.requests.back().name, "DeleteProcessesAndFlowsNotification");
}

TEST(ActivityTableKeyboardTest, TabFromTheSearchSelectsTheFirstRow) {
    MainWindowWorld w(fewPrograms(40));
    ShownWindow s(w);
    auto* search = s.window->panel()->searchField();
    // Ctrl+F from the table goes to the search field.
    QApplication::setActiveWindow(s.window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.window.get()));
    ASSERT_TRUE(s.view->hasFocus());
    QTest::keyClick(s.view, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(search->hasFocus());
    QTest::keyClicks(search, "zzzz-nothing");
    EXPECT_EQ(w.world.model->searchText(), "zzzz-nothing");
    QTest::keyClick(search, Qt::Key_Tab);
    EXPECT_TRUE(w.world.model->selection().empty());
    EXPECT_TRUE(search->hasFocus());
    search->clear();
    QTest::keyClicks(search, "a");
    QTest::keyClick(search, Qt::Key_Tab);
    ASSERT_FALSE(w.world.model->filteredTableItems().empty());
    EXPECT_EQ(w.world.model->selection(), RowIDSet{w.world.model->filteredTableItems().front().id()});
    EXPECT_TRUE(s.view->hasFocus());
}

void press(QMessageBox& box, const QString& title) {
    for (auto* b : box.buttons()) {
        if (b->text() == title) b->click();
    }
}

TEST(ActivityTableKeyboardTest, ClearAllAsksFirstAndReportsAFailedAnswer) {
    MainWindowWorld w(fewPrograms(40));
    ShownWindow s(w);
    auto clearRequests = [&] {
        return std::count_if(w.world.requests.begin(), w.world.requests.end(),
                             [](const auto& r) { return r.name == "ClearAllNetworkActivityNotification"; });
    };
    s.window->panel()->clearAllButton()->click();
    QMessageBox* alert = s.window->clearAllAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Clear All Network Activity?");
    EXPECT_EQ(alert->informativeText(), "Permanently delete all recorded activity? Your rules and settings will be kept.");
    // Cancel sends nothing.
    press(*alert, "Cancel");
    w.world.settle();
    EXPECT_EQ(clearRequests(), 0);
    EXPECT_FALSE(w.world.model->showingClearAllConfirmation());

    // Clear All sends one request and disables the button until the answer.
    s.window->panel()->clearAllButton()->click();
    alert = s.window->clearAllAlert();
    ASSERT_TRUE(alert);
    press(*alert, "Clear All");
    w.world.settle();
    EXPECT_EQ(clearRequests(), 1);
    EXPECT_FALSE(s.window->panel()->clearAllButton()->isEnabled());
    w.world.answerClearRequest(false);
    w.world.settle();
    alert = s.window->clearAllAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Couldn't Clear Network Activity");
    EXPECT_TRUE(s.window->panel()->clearAllButton()->isEnabled());
}

TEST(ActivityTableKeyboardTest, ScrolledTableHoldsItsRowsWhileNewOnesArrive) {
    MainWindowWorld w(fewPrograms(400));
    ShownWindow s(w);
    auto& model = *w.world.model;
    model.expandAll();
    QApplication::processEvents();
    auto* bar = s.view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200);

    // 8 pixels still count as the top; one more holds the row order.
    bar->setValue(8);
    EXPECT_FALSE(model.isRowOrderFrozen());
    bar->setValue(9);
    EXPECT_TRUE(model.isRowOrderFrozen());
    bar->setValue(150);
    const QModelIndex top = s.view->indexAt(QPoint(1, 1));
    const auto topID = s.view->treeModel()->rowIDAt(top);
    const int topY = s.view->visualRect(top).top();

    w.world.recorder().recordNewFlows(100, w.world.fixture.now + 5);
    w.world.announceNewFlows();
    w.world.settle();
    QApplication::processEvents();
    EXPECT_EQ(s.view->treeModel()->rowIDAt(s.view->indexAt(QPoint(1, 1))), topID);
    EXPECT_EQ(s.view->visualRect(s.view->treeModel()->indexForRowID(topID)).top(), topY);

    // Back at the top the order is released and the rows that waited are read once.
    const auto before = model.lastFetchedFlowID();
    bar->setValue(0);
    EXPECT_FALSE(model.isRowOrderFrozen());
    w.world.settle();
    EXPECT_GT(model.lastFetchedFlowID().value_or(0), before.value_or(0));
}

// From the keyboard alone Shift+F10 gave no row menu (only the Menu key did), and Return on a
// connection did nothing a person could see. Each key, pressed on the shown table, opens the
// current row's menu.
TEST(ActivityTableKeyboardTest, MenusAnswerTheKeyboard) {
    MainWindowWorld w(fewPrograms(80));
    ShownWindow s(w);
    auto& model = *w.world.model;
    const auto app = firstProcess(model);
    ASSERT_TRUE(app);
    model.setExpanded(app->id(), true);
    QApplication::processEvents();
    const QModelIndex appRow = s.view->treeModel()->indexForRowID(app->id());
    QModelIndex connectionRow;
    for (int row = 0; row < s.view->treeModel()->rowCount(appRow) && !connectionRow.isValid(); ++row) {
        const QModelIndex child = s.view->treeModel()->index(row, 0, appRow);
        const auto item = s.view->treeModel()->itemAt(child);
        if (item && item->kind() == HierarchicalTableItem::Kind::flow) connectionRow = child;
    }
    ASSERT_TRUE(connectionRow.isValid());

    struct Case {
        const char* name;
        QModelIndex row;
        QKeyCombination keys;
        QString expectedEntry;  // how an entry of the row menu that opens begins
    };
    const Case cases[] = {
        {"Shift+F10 on an app", appRow, Qt::SHIFT | Qt::Key_F10, QStringLiteral("App Details")},
        {"Menu key on an app", appRow, QKeyCombination(Qt::Key_Menu), QStringLiteral("App Details")},
        {"Shift+F10 on a connection", connectionRow, Qt::SHIFT | Qt::Key_F10, QStringLiteral("Copy ")},
        {"Return on a connection", connectionRow, QKeyCombination(Qt::Key_Return), QStringLiteral("Copy ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.view->setCurrentIndex(c.row);
        model.setSelection({s.view->treeModel()->rowIDAt(c.row)});
        if (c.keys.key() == Qt::Key_Menu) {
            // What the desktop sends for the Menu key once the key itself went unused.
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5), s.view->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(s.view, &event);
        } else {
            QTest::keyClick(s.view, c.keys.key(), c.keys.keyboardModifiers());
        }
        QApplication::processEvents();
        QMenu* menu = s.view->openRowMenu();
        ASSERT_TRUE(menu) << "no menu";
        EXPECT_TRUE(menu->isVisible());
        QStringList entries;
        for (auto* action : menu->actions()) entries << action->text();
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const QString& e) { return e.startsWith(c.expectedEntry); }))
            << entries.join(", ").toStdString();
        menu->close();
        QApplication::processEvents();
    }
    // Return on an app still opens and closes it.
    const bool expanded = model.isExpanded(app->id());
    s.view->setCurrentIndex(appRow);
    model.setSelection({app->id()});
    s.key(Qt::Key_Return);
    EXPECT_NE(model.isExpanded(app->id()), expanded);

}

}  // namespace
}  // namespace brenvik::views
