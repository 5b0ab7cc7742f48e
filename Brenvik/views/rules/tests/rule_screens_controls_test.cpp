// The rule screens' controls pressed as a person reaches them (a click, a key, a context-menu
// entry, a row's drawn control) and what each does to the lists, the blocklist subscriptions,
// the clipboard and the file manager.

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <functional>

#include "recording_file_manager.h"
#include "rule_screens_fixture.h"
#include "services/file_manager.h"
#include "temp_dir.h"
#include "viewmodels/blocklist_pages.h"
#include "views/rules/add_blocklists_sheet.h"
#include "views/rules/add_entries_sheets.h"
#include "views/rules/allow_list_view.h"
#include "views/rules/block_list_view.h"
#include "views/rules/rule_list_widget.h"
#include "views/rules/rule_screen_parts.h"

namespace brenvik::views {
namespace {

using viewmodels::BlockListItem;

using testing::RecordingFileManager;

// Runs tables of cases: each names a control, puts the lists in a known state, works the control
// through mouse, key or menu events, and checks the outcome in the view models, the manager or the
// recorders. The static helpers find rows, menus and buttons the way they are shown at that
// moment.
class ControlsTest : public ::testing::Test, protected testing::RuleScreensFixture {
protected:
    // The process-wide file manager is swapped for a recorder, and the former one is kept for
    // TearDown. The program is a real file in the fixture's directory; the stream is a temporary,
    // so the file is written and closed before a test uses its path.
    void SetUp() override {
        previousFiles = services::FileManager::shared();
        services::FileManager::setShared(files);
        program = (rules.dir.path() / "program").string();
        std::ofstream(program) << "#!/bin/sh\n";
    }
    void TearDown() override {
        // Other tests in the process use the same shared file manager, so it has to be put back.
        services::FileManager::setShared(previousFiles);
        closeWindows();
    }
    // Sheets and message boxes are dialogs and, like open menus, are top-level widgets even when a
    // screen is their parent. Left open, they could be found by the next case. The screen itself
    // is neither a dialog nor a menu and stays.
    static void closeWindows() {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) || qobject_cast<QMenu*>(widget)) widget->close();
        }
        QApplication::processEvents();
    }

    // A click on the row's text, where no drawn control sits.
    static void clickRow(RuleListWidget* list, const BlockListItem& item) {
        // The row is looked up at the time of the click, since earlier steps may have moved it.
        const QRect row = list->visualRect(list->ruleModel().index(list->ruleModel().rowOf(item)));
        // A missing item has no valid rectangle and fails here. A failed ASSERT leaves only this
        // helper; the calling lambda carries on.
        ASSERT_TRUE(row.isValid());
        // Item views receive the mouse on their viewport, and visualRect uses viewport
        // coordinates, so the event goes there and not to the list.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(row.left() + 60, row.center().y()));
        QApplication::processEvents();
    }
    // The secondary click on a row, then the entry of the menu it opened.
    static void contextMenuEntry(QWidget* screen, RuleListWidget* list, const BlockListItem& item, const QString& entry) {
        const QRect row = list->visualRect(list->ruleModel().index(list->ruleModel().rowOf(item)));
        ASSERT_TRUE(row.isValid());
        const QPoint at(row.left() + 60, row.center().y());
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        // sendEvent has to return before the entry can be looked for, so this relies on the screen
        // opening its menu without blocking.
        QApplication::sendEvent(list->viewport(), &click);
        triggerMenuEntry(screen, entry);
    }
    // The menu button drawn on a blocklist's row, then the entry of the menu it opened.
    static void blocklistMenuEntry(QWidget* screen, RuleListWidget* list, const std::string& id, const QString& entry) {
        const QRect row = list->visualRect(list->ruleModel().index(list->ruleModel().rowOf(BlockListItem::blocklist(id))));
        ASSERT_TRUE(row.isValid());
        // The offset counts from the trailing edge, where the button is drawn left of the switch,
        // so it does not depend on the row's width. It has to follow the delegate if the controls
        // move.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(row.right() - 53, row.center().y()));
        QApplication::processEvents();
        triggerMenuEntry(screen, entry);
    }
    // Asks the list's selection model, which is what the user sees, and not the screen's own
    // record of the selected items.
    static bool showsSelected(RuleListWidget* list, const BlockListItem& item) {
        return list->selectionModel()->isSelected(list->ruleModel().index(list->ruleModel().rowOf(item)));
    }
    static void triggerMenuEntry(QWidget* screen, const QString& entry) {
        QAction* found = nullptr;
        for (auto* menu : screen->findChildren<QMenu*>()) {
            // The screen may also hold menus that are not open, such as the import button's, so
            // only a visible menu counts.
            if (!menu->isVisible()) continue;
            for (auto* action : menu->actions()) {
                if (action->text() == entry) found = action;
            }
        }
        ASSERT_NE(found, nullptr) << entry.toStdString();
        // Triggering a disabled action does nothing, so the case would otherwise fail later with a
        // less telling message.
        ASSERT_TRUE(found->isEnabled());
        found->trigger();
        QApplication::processEvents();
    }
    template <typename Sheet>
    static Sheet* openSheet(QWidget* screen) {
        for (auto* sheet : screen->findChildren<Sheet*>()) {
            // A closed sheet can still exist as a child of the screen, so being found is not
            // enough to count as open.
            if (sheet->isVisible()) return sheet;
        }
        return nullptr;
    }
    static QToolButton* button(QWidget* screen, const char* name) {
        for (auto* found : screen->findChildren<QToolButton*>(QString::fromLatin1(name))) {
            // The empty state and the list state have different buttons, and a button on a page
            // that is not showing is skipped. A null result therefore also tells that the screen
            // is in its other state, which several cases check.
            if (found->isVisibleTo(screen)) return found;
        }
        return nullptr;
    }
    // Sends a real press and release to the button's centre. A missing or disabled button fails
    // before the event is sent.
    static void click(QAbstractButton* b) {
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->isEnabled());
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    }

    // A fresh screen over the lists as they are now: the press, then what it must have done.
    template <typename Screen>
    void pressOnScreen(const std::function<void(Screen&)>& press, const std::function<void(Screen&)>& effect) {
        // The cases of a table share one fixture, so what an earlier case copied or showed in the
        // file manager is dropped first.
        desktop.copied.clear();
        files->selected.clear();
        Screen view(context);
        view.resize(480, 600);
        view.show();
        // Lets the shown screen finish its layout; before that the rows' rectangles could not be
        // relied on for clicks.
        QApplication::processEvents();
        press(view);
        effect(view);
        // Sheets and menus are closed while the screen that opened them still exists; the screen
        // is destroyed on return.
        closeWindows();
    }

    bool hasAllowRule(const std::string& domain) {
        for (const auto& r : allowList->allowRules()) {
            // A rule for a whole app has no domain, and an empty optional does not equal a string,
            // so such rules are passed over.
            if (r.domain == domain) return true;
        }
        return false;
    }
    bool hasBlockRule(const std::string& domain) {
        for (const auto& r : blockList->blockRules()) {
            if (r.domain == domain) return true;
        }
        return false;
    }

    std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();
    std::shared_ptr<services::FileManager> previousFiles;
    std::string program;
};

TEST_F(ControlsTest, AllowListControls) {
    const cg::AllowRule domain("api.example");
    const cg::AllowRule app(std::nullopt, program);
    // As text, a.example comes before api.example and zz.example after it, so the selected rule
    // can have neighbours come and go on both sides.
    const cg::AllowRule before("a.example"), after("zz.example");
    struct Case {
        const char* control;
        const char* reach;
        std::vector<cg::AllowRule> rules;
        std::function<void(AllowListView&)> press;
        std::function<void(AllowListView&)> effect;
    };
    // The lambdas capture the locals by reference, which holds because the table is run before
    // this function returns. The rules in the table are copies that keep their ids, so a row can
    // be found through the id of the local rule.
    const Case cases[] = {
        {"\"Add new rule\" of the empty list", "click", {},
         [](AllowListView& v) { click(button(&v, "addNewRuleButton")); },
         [](AllowListView& v) { EXPECT_NE(openSheet<AddAllowListEntriesSheet>(&v), nullptr); }},
        {"+ under the list", "click", {domain},
         [](AllowListView& v) { click(button(&v, "addButton")); },
         [](AllowListView& v) { EXPECT_NE(openSheet<AddAllowListEntriesSheet>(&v), nullptr); }},
        {"- under the list", "click on a rule, then the button", {domain, app},
         [&](AllowListView& v) {
             clickRow(v.list(), BlockListItem::rule(domain.id));
             click(button(&v, "removeButton"));
         },
         [&](AllowListView& v) {
             // Two rules were set up and one was removed, so one is left. Removing that one as
             // well takes the list to zero within the same screen.
             EXPECT_FALSE(hasAllowRule("api.example"));
             EXPECT_EQ(allowList->allowRules().size(), 1u);
             // The last rule gone: the screen turns to its empty state at once.
             clickRow(v.list(), BlockListItem::rule(app.id));
             click(button(&v, "removeButton"));
             EXPECT_TRUE(allowList->allowRules().empty());
             EXPECT_NE(button(&v, "addNewRuleButton"), nullptr);
         }},
        {"\"Remove Rule\"", "context menu of a rule", {domain, app},
         [&](AllowListView& v) { contextMenuEntry(&v, v.list(), BlockListItem::rule(domain.id), "Remove Rule"); },
         [&](AllowListView&) {
             // No row was clicked beforehand, so the entry has to act on the row under the pointer
             // and leave the app's rule alone.
             EXPECT_FALSE(hasAllowRule("api.example"));
             EXPECT_EQ(allowList->allowRules().size(), 1u);
         }},
        {"\"Copy Domain\"", "context menu of a rule", {domain},
         [&](AllowListView& v) { contextMenuEntry(&v, v.list(), BlockListItem::rule(domain.id), "Copy Domain"); },
         [&](AllowListView&) { EXPECT_EQ(desktop.copied, std::vector<std::string>{"api.example"}); }},
        {"\"Show in File Manager\"", "context menu of an app's rule", {domain, app},
         [&](AllowListView& v) { contextMenuEntry(&v, v.list(), BlockListItem::rule(app.id), "Show in File Manager"); },
         [&](AllowListView&) { EXPECT_EQ(files->selected, std::vector<std::vector<std::string>>{{program}}); }},
        // Mends a selection lost when its row was rebuilt (see the Block List's row): it stays
        // selected, shown so, and "-" removes it.
        {"a selected rule, then \"-\"", "a click, the rules around it changed elsewhere, then the button", {domain, after, app},
         [&](AllowListView& v) {
             // The rules go from api, zz and the app to a, api and the app. Only the first click
             // selects anything, so the button can work only if the selection outlived the change.
             clickRow(v.list(), BlockListItem::rule(domain.id));
             rules.allowRules->replaceRules({before, domain, app});
             allowList->reload();
             // The list may take the new rules a little later than reload; the new first rule
             // having a row shows that it did.
             ASSERT_TRUE(main.runUntil([&] { return v.list()->ruleModel().rowOf(BlockListItem::rule(before.id)) >= 0; }));
             QApplication::processEvents();
             EXPECT_TRUE(showsSelected(v.list(), BlockListItem::rule(domain.id)));
             click(button(&v, "removeButton"));
         },
         [&](AllowListView&) {
             EXPECT_FALSE(hasAllowRule("api.example"));
             // Three rules after the change less the selected one leaves two, so nothing but the
             // selection was removed.
             EXPECT_EQ(allowList->allowRules().size(), 2u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " (" + c.reach + ")");
        // The lists are set before the screen is built, so a case starts from its own rules
        // whatever the one before left behind.
        rules.allowRules->replaceRules(c.rules);
        allowList->reload();
        pressOnScreen<AllowListView>(c.press, c.effect);
    }
}

TEST_F(ControlsTest, BlockListControls) {
    const cg::BlockRule domain("ads.example");
    const cg::BlockRule app(std::nullopt, program);
    cg::BlocklistSubscription custom;
    custom.id = "custom-0000002b";
    custom.name = "Household";
    custom.customURL = "https://lists.example.org/household.txt";
    custom.isEnabled = true;
    // Differs from the first custom list in its id and its address. The test server answers for
    // this one, so it is the list used where a download has to succeed.
    cg::BlocklistSubscription served = custom;
    served.id = "custom-0000002c";
    served.customURL = server.url("/household.txt");
    server.route("/household.txt", {200, {}, "0.0.0.0 pixel.tracking.example\n"});
    const auto adaway = cg::subscriptionFor(*cg::BlocklistCatalog::entry("adaway"));
    const cg::BlockRule before("a.example"), after("zz.example");
    const auto exported = rules.dir.path() / "exported.json";
    // A small rules file with one deny rule for any process, for the import case; its host is the
    // domain that case waits for.
    cg::testing::writeFile(exported, R"({"name": "Exported", "rules": [{"action": "deny", "process": "any", "remote-hosts": "ads.example"}]})");
    struct Case {
        const char* control;
        const char* reach;
        std::vector<cg::BlockRule> rules;
        std::vector<cg::BlocklistSubscription> lists;
        std::function<void(BlockListView&)> press;
        std::function<void(BlockListView&)> effect;
    };
    const Case cases[] = {
        {"Block List switch", "click, twice", {domain}, {},
         [&](BlockListView& v) {
             auto* toggle = v.findChild<SwitchButton*>(QStringLiteral("blockListSwitch"));
             click(toggle);
             // The first click has to reach both the view model and the stored setting. The second
             // turns the list back on, which also leaves it on for the cases that follow.
             EXPECT_FALSE(blockList->isBlockListEnabled());
             EXPECT_FALSE(rules.settings->isBlockListEnabled());
             click(toggle);
         },
         [&](BlockListView&) {
             EXPECT_TRUE(blockList->isBlockListEnabled());
             EXPECT_TRUE(rules.settings->isBlockListEnabled());
         }},
        {"\"Browse Ready-Made Lists…\" of the empty list", "click", {}, {},
         [](BlockListView& v) { click(button(&v, "browseButton")); },
         [](BlockListView& v) { EXPECT_NE(openSheet<AddBlocklistsSheet>(&v), nullptr); }},
        {"\"Add new Rule\" of the empty list", "click", {}, {},
         [](BlockListView& v) { click(button(&v, "addNewRuleButton")); },
         [](BlockListView& v) { EXPECT_NE(openSheet<AddBlockListEntriesSheet>(&v), nullptr); }},
        {"the empty and the list screen", "a rule added and removed elsewhere", {}, {},
         [&](BlockListView& v) {
             // One screen goes from empty to list and back without being rebuilt, so this covers
             // its reaction to changes made elsewhere. The events are processed after each change
             // to let the pages switch.
             ASSERT_NE(button(&v, "browseButton"), nullptr);
             ASSERT_TRUE(blockList->addRules({domain}));
             QApplication::processEvents();
             EXPECT_EQ(button(&v, "browseButton"), nullptr);
             EXPECT_NE(button(&v, "removeButton"), nullptr);
             ASSERT_TRUE(blockList->deleteRules({domain.id}));
             QApplication::processEvents();
         },
         [](BlockListView& v) { EXPECT_NE(button(&v, "browseButton"), nullptr); }},
        {"- under the list", "click on a rule, then the button", {domain, app}, {},
         [&](BlockListView& v) {
             clickRow(v.list(), BlockListItem::rule(domain.id));
             click(button(&v, "removeButton"));
         },
         [&](BlockListView&) {
             EXPECT_FALSE(hasBlockRule("ads.example"));
             EXPECT_EQ(blockList->blockRules().size(), 1u);
         }},
        {"\"Remove Rule\"", "context menu of a rule", {domain, app}, {},
         [&](BlockListView& v) { contextMenuEntry(&v, v.list(), BlockListItem::rule(domain.id), "Remove Rule"); },
         [&](BlockListView&) { EXPECT_FALSE(hasBlockRule("ads.example")); }},
        {"\"Show in File Manager\"", "context menu of an app's rule", {domain, app}, {},
         [&](BlockListView& v) { contextMenuEntry(&v, v.list(), BlockListItem::rule(app.id), "Show in File Manager"); },
         [&](BlockListView&) { EXPECT_EQ(files->selected, std::vector<std::vector<std::string>>{{program}}); }},
        {"\"Copy URL\"", "the list row's menu button, then the entry", {}, {custom},
         [&](BlockListView& v) { blocklistMenuEntry(&v, v.list(), custom.id, "Copy URL"); },
         [&](BlockListView&) { EXPECT_EQ(desktop.copied, std::vector<std::string>{*custom.customURL}); }},
        {"\"Update Now\"", "the list row's menu button, then the entry", {}, {served},
         [&](BlockListView& v) { blocklistMenuEntry(&v, v.list(), served.id, "Update Now"); },
         [&](BlockListView&) {
             // A finished update leaves no activity, while a failed one stays recorded as failed,
             // so the wait also tells the two apart.
             ASSERT_TRUE(main.runUntil([&] { return !manager->activity(served.id); }));
             // Exactly one request shows that the entry fetched the list once and that setting up
             // the subscription did not fetch it as well.
             EXPECT_EQ(server.requestCount("/household.txt"), 1u);
             ASSERT_EQ(manager->subscriptions().size(), 1u);
             EXPECT_TRUE(manager->subscriptions().front().installed);
         }},
        {"\"License (…)\"", "the list row's menu button, then the entry", {}, {adaway},
         [&](BlockListView& v) { blocklistMenuEntry(&v, v.list(), adaway.id, "License (CC BY 3.0)"); },
         [&](BlockListView&) { EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://creativecommons.org/licenses/by/3.0/"}); }},
        {"\"Remove 2 Blocklists…\"", "two lists clicked, the context menu, then the confirmation", {domain}, {adaway, custom},
         [&](BlockListView& v) {
             clickRow(v.list(), BlockListItem::blocklist(adaway.id));
             const QRect second = v.list()->visualRect(v.list()->ruleModel().index(v.list()->ruleModel().rowOf(BlockListItem::blocklist(custom.id))));
             // Control adds the second list to the selection; a plain click would replace the
             // first.
             QTest::mouseClick(v.list()->viewport(), Qt::LeftButton, Qt::ControlModifier, QPoint(second.left() + 60, second.center().y()));
             QApplication::processEvents();
             // The row clicked is part of the selection, so the menu acts on both lists and its
             // entry counts 2.
             contextMenuEntry(&v, v.list(), BlockListItem::blocklist(custom.id), "Remove 2 Blocklists…");
             auto* confirmation = messageBox(QStringLiteral("removalConfirmation"));
             ASSERT_NE(confirmation, nullptr);
             // The lists are removed only after this button, so the case also covers that the
             // question is asked.
             click(confirmation->findChild<QPushButton*>(QStringLiteral("confirmButton")));
         },
         [&](BlockListView&) {
             EXPECT_TRUE(manager->subscriptions().empty());
             EXPECT_TRUE(hasBlockRule("ads.example")) << "only the lists go";
         }},
        {"the import menu's first entry of the empty list", "the menu's entry, a rules file chosen", {}, {},
         [&](BlockListView& v) {
             auto* import = button(&v, "importMenu");
             ASSERT_NE(import, nullptr);
             // The recording panel needs its answer before the entry is triggered, because the
             // entry asks it for a file.
             panel.files.push_back(exported);
             import->menu()->actions().front()->trigger();
         },
         [&](BlockListView& v) {
             // The import finishes later than the menu entry returns, so the rule is waited for
             // and not checked at once.
             ASSERT_TRUE(main.runUntil([&] { return hasBlockRule("ads.example"); }));
             QApplication::processEvents();
             EXPECT_EQ(button(&v, "browseButton"), nullptr) << "the list screen replaces the empty one";
         }},
        // Mends a selection lost when its row was rebuilt: the rules on both sides of the selected
        // one change at once, so its row goes and comes back; the screen's selection must stay
        // and show on it again.
        {"a selected rule", "a click, then the rules around it changed elsewhere", {domain, after, app}, {},
         [&](BlockListView& v) {
             clickRow(v.list(), BlockListItem::rule(domain.id));
             // Makes sure the click did select the rule, so that a failure at the end means the
             // selection was lost and not that it was missing from the start.
             ASSERT_TRUE(showsSelected(v.list(), BlockListItem::rule(domain.id)));
             rules.blockRules->replaceRules({before, domain, app}, true);
             blockList->reload();
             ASSERT_TRUE(main.runUntil([&] { return v.list()->ruleModel().rowOf(BlockListItem::rule(before.id)) >= 0; }));
             QApplication::processEvents();
         },
         [&](BlockListView& v) { EXPECT_TRUE(showsSelected(v.list(), BlockListItem::rule(domain.id))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " (" + c.reach + ")");
        // Rules and subscriptions are both replaced, even with empty ones. The empty-state cases
        // need neither to be present, or the screen would show its list.
        rules.blockRules->replaceRules(c.rules, true);
        blockList->reload();
        manager->setSubscriptions(c.lists);
        pressOnScreen<BlockListView>(c.press, c.effect);
    }
}

TEST_F(ControlsTest, AddBlocklistsSheetControls) {
    std::string list = "# Title: Household Trackers\n";
    for (int i = 0; i < 12; ++i) list += "0.0.0.0 pixel" + std::to_string(i) + ".tracking.example\n";
    server.route("/household.txt", {200, {}, list});
    // A custom list is named by its address and a catalogue list by its id, so the expected sets
    // need not know the id given to a list added by hand.
    auto subscribed = [this] {
        std::set<std::string> ids;
        for (const auto& s : manager->subscriptions()) ids.insert(s.customURL ? *s.customURL : s.id);
        return ids;
    };
    auto choose = [](AddBlocklistsSheet& sheet, const std::vector<std::string>& ids) {
        auto* page = static_cast<BlocklistCatalogPage*>(sheet.currentPage());
        auto* catalog = sheet.findChild<QListView*>(QStringLiteral("catalogList"));
        ASSERT_NE(catalog, nullptr);
        for (const auto& id : ids) {
            // The rows are read again for each id, so the position used for the click is the one
            // the catalogue has now.
            const auto rows = page->model().rows();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].id != id) continue;
                // A row outside the visible part cannot be clicked, so it is scrolled into view
                // before its rectangle is taken.
                catalog->scrollTo(catalog->model()->index(static_cast<int>(i), 0));
                const QRect r = catalog->visualRect(catalog->model()->index(static_cast<int>(i), 0));
                // The point is measured from the row's top left corner, where the check box is
                // drawn.
                QTest::mouseClick(catalog->viewport(), Qt::LeftButton, {}, r.topLeft() + QPoint(20, 18));
            }
        }
        QApplication::processEvents();
    };
    const std::string household = server.url("/household.txt");
    // Clicks whatever row comes first, without looking up an id, so the result depends on the
    // filter in force.
    auto clickFirstRow = [](AddBlocklistsSheet& sheet) {
        auto* catalog = sheet.findChild<QListView*>(QStringLiteral("catalogList"));
        ASSERT_NE(catalog, nullptr);
        QTest::mouseClick(catalog->viewport(), Qt::LeftButton, {}, catalog->visualRect(catalog->model()->index(0, 0)).topLeft() + QPoint(20, 18));
        QApplication::processEvents();
    };
    struct Case {
        const char* control;
        const char* reach;
        std::function<void(AddBlocklistsSheet&)> press;
        std::set<std::string> subscribed;
    };
    const Case cases[] = {
        {"\"Add 2 Lists\"", "two catalogue rows clicked, then the button",
         [&](AddBlocklistsSheet& sheet) {
             choose(sheet, {"adaway", "quorel-pro"});
             auto* add = sheet.findChild<QPushButton*>(QStringLiteral("addButton"));
             // The label counts the chosen rows, so it shows that both clicks were taken before
             // anything is added.
             ASSERT_EQ(add->text(), "Add 2 Lists");
             click(add);
         },
         {"adaway", "quorel-pro"}},
        {"Return on a selection", "a catalogue row clicked, then Return",
         [&](AddBlocklistsSheet& sheet) {
             choose(sheet, {"adaway"});
             QTest::keyClick(sheet.findChild<QListView*>(QStringLiteral("catalogList")), Qt::Key_Return);
             QApplication::processEvents();
         },
         {"adaway"}},
        {"a category chip", "\"Scams\", then the first row shown and the button",
         [&](AddBlocklistsSheet& sheet) {
             // The list added has to be the first one under the chip; with the filter not applied,
             // the first row could be another list.
             click(sheet.findChild<QToolButton*>(QStringLiteral("chip-Scams")));
             clickFirstRow(sheet);
             click(sheet.findChild<QPushButton*>(QStringLiteral("addButton")));
         },
         {"quorel-tif"}},
        // Mends a custom address page fitted while still hidden: a sheet of its margins alone,
        // whose "Back" no click could reach.
        {"\"Back\" of the custom address page", "\"Add from URL…\", \"Back\", a catalogue row clicked, then the button",
         [&](AddBlocklistsSheet& sheet) {
             click(sheet.findChild<QPushButton*>(QStringLiteral("addFromURLButton")));
             click(sheet.findChild<QPushButton*>(QStringLiteral("backButton")));
             choose(sheet, {"adaway"});
             click(sheet.findChild<QPushButton*>(QStringLiteral("addButton")));
         },
         {"adaway"}},
        {"\"Add\" of a custom address", "\"Add from URL…\", the address typed, checked, then the button",
         [&](AddBlocklistsSheet& sheet) {
             click(sheet.findChild<QPushButton*>(QStringLiteral("addFromURLButton")));
             auto* page = static_cast<BlocklistCustomURLPage*>(sheet.currentPage());
             auto* field = sheet.findChild<QLineEdit*>(QStringLiteral("urlField"));
             ASSERT_NE(field, nullptr);
             QTest::keyClicks(field, QString::fromStdString(household));
             // The page waits for a pause in typing before it checks the address. Moving the
             // test's clock forward by that delay starts the check without a real wait.
             main.advance(viewmodels::BlocklistCustomURLPageModel::checkDelay);
             // The check fetches the list from the test server, so its result arrives only while
             // the loop runs.
             ASSERT_TRUE(main.runUntil(
                 [&] { return page->model().state().kind == viewmodels::BlocklistCustomURLPageModel::CheckState::Kind::valid; }));
             QApplication::processEvents();
             // The catalogue page has a button of the same name, so the search starts at this page
             // and not at the sheet.
             click(page->findChild<QPushButton*>(QStringLiteral("addButton")));
         },
         {household}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " (" + c.reach + ")");
        // A list that is already added cannot be chosen in the catalogue, so subscriptions left by
        // the case before would block the clicks and show up in the result.
        manager->setSubscriptions({});
        AddBlocklistsSheet sheet(*manager, desktop, rules.center, nullptr);
        sheet.show();
        QApplication::processEvents();
        c.press(sheet);
        EXPECT_EQ(subscribed(), c.subscribed);
        EXPECT_FALSE(sheet.isVisible()) << "the sheet closes once the lists are added";
    }
}

}  // namespace
}  // namespace brenvik::views
