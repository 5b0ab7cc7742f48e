// The Block List's drawn controls (the catalogue link, a list's switch, Retry) and the
// catalogue's rows from the keyboard, and the help texts of the drawn controls.

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include "rule_screens_fixture.h"
#include "views/rules/add_blocklists_sheet.h"
#include "views/rules/allow_list_view.h"
#include "views/rules/block_list_view.h"
#include "views/rules/rule_list_widget.h"

namespace brenvik::views {
namespace {

class KeyboardTest : public ::testing::Test, protected testing::RuleScreensFixture {
protected:
    void TearDown() override {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget)) widget->close();
        }
        QApplication::processEvents();
    }

    int rowOfBlocklist(BlockListView& view, const std::string& id) {
        return view.screen().rows().rowOf(viewmodels::BlockListItem::blocklist(id));
    }
    static int rowOfCatalogEntry(BlocklistCatalogPage& page, const std::string& id) {
        const auto rows = page.model().rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].id == id) return static_cast<int>(i);
        }
        return -1;
    }
    void press(BlockListView& view, int row, Qt::Key key) {
        view.list()->setCurrentIndex(view.list()->ruleModel().index(row));
        QTest::keyClick(view.list(), key);
    }
};

TEST_F(KeyboardTest, BlocklistControlsAnswerTheKeyboard) {
    auto adaway = cg::subscriptionFor(*cg::BlocklistCatalog::entry("adaway"));
    cg::BlocklistSubscription failing;
    failing.id = "custom-0000001a";
    failing.name = "Failing List";
    failing.customURL = server.url("/missing.txt");
    failing.isEnabled = true;
    manager->setSubscriptions({adaway, failing});
    manager->enqueueInstall(failing.id);
    ASSERT_TRUE(main.runUntil([&] {
        auto activity = manager->activity(failing.id);
        return activity && activity->kind == services::BlocklistManager::Activity::Kind::failed;
    }));

    BlockListView view(context);
    view.resize(480, 600);
    view.show();
    view.list()->setFocus();

    // Space flips the list's switch, both ways.
    press(view, rowOfBlocklist(view, "adaway"), Qt::Key_Space);
    EXPECT_FALSE(manager->subscriptions().front().isEnabled);
    press(view, rowOfBlocklist(view, "adaway"), Qt::Key_Space);
    EXPECT_TRUE(manager->subscriptions().front().isEnabled);

    // Return on a failed list queues it again; on a list that did not fail it does nothing.
    press(view, rowOfBlocklist(view, failing.id), Qt::Key_Return);
    EXPECT_NE(manager->activity(failing.id)->kind, services::BlocklistManager::Activity::Kind::failed);
    press(view, rowOfBlocklist(view, "adaway"), Qt::Key_Return);
    EXPECT_FALSE(manager->activity("adaway"));

    // Return on the "Blocklists" heading opens the catalogue.
    ASSERT_EQ(view.screen().rows().row(0).title, "Blocklists");
    press(view, 0, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_NE(view.findChild<AddBlocklistsSheet*>(), nullptr);
}

TEST_F(KeyboardTest, SpaceTogglesTheCatalogueRowTheKeyboardIsOn) {
    manager->setSubscriptions({cg::subscriptionFor(*cg::BlocklistCatalog::entry("adaway"))});
    AddBlocklistsSheet sheet(*manager, desktop, rules.center, nullptr);
    sheet.show();
    auto* page = static_cast<BlocklistCatalogPage*>(sheet.currentPage());
    auto* list = sheet.findChild<QListView*>(QStringLiteral("catalogList"));
    ASSERT_NE(list, nullptr);
    list->setFocus();
    auto rowOf = [&](const std::string& id) { return rowOfCatalogEntry(*page, id); };
    auto space = [&](const std::string& id) {
        list->setCurrentIndex(list->model()->index(rowOf(id), 0));
        QTest::keyClick(list, Qt::Key_Space);
    };
    auto* add = sheet.findChild<QPushButton*>(QStringLiteral("addButton"));

    space("quorel-pro");
    EXPECT_EQ(page->model().selection(), std::set<std::string>{"quorel-pro"});
    EXPECT_EQ(add->text(), QStringLiteral("Add 1 List"));
    EXPECT_EQ(list->currentIndex().row(), rowOf("quorel-pro"));  // the keyboard stays on the row
    space("quorel-pro");
    EXPECT_TRUE(page->model().selection().empty());
    space("adaway");  // already added: nothing to choose
    EXPECT_TRUE(page->model().selection().empty());
    EXPECT_FALSE(add->isEnabled());
}

TEST_F(KeyboardTest, TheMenuKeyReachesACatalogueRowsLinks) {
    AddBlocklistsSheet sheet(*manager, desktop, rules.center, nullptr);
    sheet.show();
    auto* page = static_cast<BlocklistCatalogPage*>(sheet.currentPage());
    auto* list = sheet.findChild<QListView*>(QStringLiteral("catalogList"));
    ASSERT_NE(list, nullptr);
    const auto row = page->model().rows().front();
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    const QPoint at = list->visualRect(list->currentIndex()).center();
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list, &menuKey);
    auto* menu = page->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text().toStdString(), row.publisherLink);
    EXPECT_EQ(actions[1]->text().toStdString(), row.licenseName);
    actions[0]->trigger();
    actions[1]->trigger();
    EXPECT_EQ(desktop.opened, (std::vector<std::string>{row.homepage, row.licenseURL}));
}

// Hovering a drawn control shows its own help text, not the row's.
TEST_F(KeyboardTest, DrawnControlsShowTheirHelpTexts) {
    manager->setSubscriptions({cg::subscriptionFor(*cg::BlocklistCatalog::entry("adaway"))});
    // A program blocked until it quits, with two domains of its own.
    const std::string program = "/usr/bin/program";
    cg::BlockRule whole(std::nullopt, program);
    whole.setUntilQuitSince(1'765'990'000);
    rules.blockRules->replaceRules({whole, cg::BlockRule("a.example", std::nullopt, std::nullopt, cg::RuleAppScope(program, std::nullopt)),
                                    cg::BlockRule("b.example", std::nullopt, std::nullopt, cg::RuleAppScope(program, std::nullopt))},
                                   true);
    blockList->reload();
    auto toolTipAt = [](QAbstractItemView* list, const QPoint& at) {
        QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &help);
        return QToolTip::text().toStdString();
    };

    AddBlocklistsSheet sheet(*manager, desktop, rules.center, nullptr);
    sheet.show();
    auto* page = static_cast<BlocklistCatalogPage*>(sheet.currentPage());
    auto* catalog = sheet.findChild<QListView*>(QStringLiteral("catalogList"));
    ASSERT_NE(catalog, nullptr);
    auto checkOf = [&](const std::string& id) {
        return catalog->visualRect(catalog->model()->index(rowOfCatalogEntry(*page, id), 0)).topLeft() + QPoint(20, 18);
    };
    EXPECT_EQ(toolTipAt(catalog, checkOf("quorel-pro")), "");  // not added: a plain check box
    EXPECT_EQ(toolTipAt(catalog, checkOf("adaway")), "Already in your Block List");

    BlockListView view(context);
    view.resize(480, 600);
    view.show();
    auto* list = view.list();
    const QRect row = list->visualRect(list->ruleModel().index(rowOfBlocklist(view, "adaway")));
    // The menu button sits left of the switch at the row's trailing edge.
    EXPECT_EQ(toolTipAt(list, QPoint(row.right() - 53, row.center().y())), "More actions for this blocklist");
    // The program's header: the count badge at the trailing edge, "Until it quits" before it,
    // and the program's path over the rest of the row.
    const QRect header = list->visualRect(list->ruleModel().index(list->ruleModel().rowOf(viewmodels::BlockListItem::rule(whole.id))));
    ASSERT_TRUE(header.isValid());
    EXPECT_EQ(toolTipAt(list, QPoint(header.right() - 14, header.center().y())), "2 domains blocked for this app");
    EXPECT_EQ(toolTipAt(list, QPoint(header.right() - 60, header.center().y())),
              "Block Until Quit: Brenvik removes this rule when the app quits");
    EXPECT_EQ(toolTipAt(list, QPoint(header.left() + 40, header.center().y())), program);
}

// In the Block and Allow Lists Tab reached the list with no visible focus, the arrows selected
// nothing until a click, and no rule could be removed by keyboard. Tab lands on the first rule
// with a ring around it, Down selects the next, Delete removes it (the Block List asks first
// only where its minus button does: for a blocklist).
TEST_F(KeyboardTest, TabArrowsAndDeleteWorkTheRuleLists) {
    rules.blockRules->replaceRules({cg::BlockRule("a.example", std::nullopt, std::nullopt, std::nullopt),
                                    cg::BlockRule("b.example", std::nullopt, std::nullopt, std::nullopt),
                                    cg::BlockRule("c.example", std::nullopt, std::nullopt, std::nullopt)},
                                   true);
    blockList->reload();
    rules.allowRules->replaceRules({cg::AllowRule(std::string("a.example")), cg::AllowRule(std::string("b.example")), cg::AllowRule(std::string("c.example"))});
    allowList->reload();
    struct Case {
        const char* name;
        std::function<QWidget*()> make;
        std::function<RuleListWidget*(QWidget*)> list;
        std::function<std::size_t()> count;
    };
    const Case cases[] = {
        {"Block List", [&]() -> QWidget* { return new BlockListView(context); },
         [](QWidget* w) { return static_cast<BlockListView*>(w)->list(); }, [&] { return blockList->blockRules().size(); }},
        {"Allow List", [&]() -> QWidget* { return new AllowListView(context); },
         [](QWidget* w) { return static_cast<AllowListView*>(w)->list(); }, [&] { return allowList->allowRules().size(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> view(c.make());
        view->resize(480, 600);
        view->show();
        QApplication::setActiveWindow(view.get());
        QApplication::processEvents();
        RuleListWidget* list = c.list(view.get());
        list->clearFocus();
        list->clearSelection();
        QApplication::processEvents();
        const QImage before = list->viewport()->grab().toImage();
        list->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        const QModelIndex current = list->currentIndex();
        ASSERT_TRUE(current.isValid()) << "the keyboard is nowhere";
        ASSERT_TRUE(list->ruleModel().row(current.row()).tag) << "the keyboard is on a heading";
        EXPECT_TRUE(list->selectionModel()->isSelected(current));
        // The ring: the row looks different with the keyboard on it than selected without it.
        const QImage focused = list->viewport()->grab().toImage();
        const QRect row = list->visualRect(current);
        int changed = 0;
        for (int x = row.left() + 8; x < row.right() - 8; ++x) changed += focused.pixel(x, row.top() + 2) != before.pixel(x, row.top() + 2);
        EXPECT_GT(changed, row.width() / 2) << "no visible focus";

        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_EQ(list->currentIndex().row(), current.row() + 1);
        EXPECT_EQ(list->selectionModel()->selectedRows().size(), 1);
        EXPECT_TRUE(list->selectionModel()->isSelected(list->currentIndex()));

        const std::size_t rulesBefore = c.count();
        QTest::keyClick(list, Qt::Key_Delete);
        QApplication::processEvents();
        EXPECT_EQ(c.count(), rulesBefore - 1) << "Delete removed nothing";
    }
}

}  // namespace
}  // namespace brenvik::views
