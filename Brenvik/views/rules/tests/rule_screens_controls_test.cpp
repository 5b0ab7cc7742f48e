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

#include "rule_screens_fixture.h"
#include "services/file_manager.h"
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

class RecordingFileManager final : public services::FileManager {
public:
    void selectFiles(const std::vector<std::string>& paths) override { selected.push_back(paths); }
    std::vector<std::vector<std::string>> selected;
};

class ControlsTest : public ::testing::Test, protected testing::RuleScreensFixture {
protected:
    void SetUp() override {
        previousFiles = services::FileManager::shared();
        services::FileManager::setShared(files);
        program = (rules.dir.path() / "program").string();
        std::ofstream(program) << "#!/bin/sh\n";
    }
    void TearDown() override {
        services::FileManager::setShared(previousFiles);
        closeWindows();
    }
    static void closeWindows() {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) || qobject_cast<QMenu*>(widget)) widget->close();
        }
        QApplication::processEvents();
    }

    // A click on the row's text, where no drawn control sits.
    static void clickRow(RuleListWidget* list, const BlockListItem& item) {
        const QRect row = list->visualRect(list->ruleModel().index(list->ruleModel().rowOf(item)));
        ASSERT_TRUE(row.isValid());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(row.left() + 60, row.center().y()));
        QApplication::processEvents();
    }
    // The secondary click on a row, then the entry of the menu it opened.
    static void contextMenuEntry(QWidget* screen, RuleListWidget* list, const BlockListItem& item, const QString& entry) {
        const QRect row = list->visualRect(list->ruleModel().index(list->ruleModel().rowOf(item)));
        ASSERT_TRUE(row.isValid());
        const QPoint at(row.left() + 60, row.center().y());
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &click);
        triggerMenuEntry(screen, entry);
    }
    static void triggerMenuEntry(QWidget* screen, const QString& entry) {
        QAction* found = nullptr;
        for (auto* menu : screen->findChildren<QMenu*>()) {
            if (!menu->isVisible()) continue;
            for (auto* action : menu->actions()) {
                if (action->text() == entry) found = action;
            }
        }
        ASSERT_NE(found, nullptr) << entry.toStdString();
        ASSERT_TRUE(found->isEnabled());
        found->trigger();
        QApplication::processEvents();
    }
    template <typename Sheet>
    static Sheet* openSheet(QWidget* screen) {
        for (auto* sheet : screen->findChildren<Sheet*>()) {
            if (sheet->isVisible()) return sheet;
        }
        return nullptr;
    }
    static QToolButton* button(QWidget* screen, const char* name) {
        auto* found = screen->findChild<QToolButton*>(QString::fromLatin1(name));
        return found && found->isVisibleTo(screen) ? found : nullptr;
    }
    static void click(QAbstractButton* b) {
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->isEnabled());
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    }

    // A fresh screen over the lists as they are now: the press, then what it must have done.
    template <typename Screen>
    void pressOnScreen(const std::function<void(Screen&)>& press, const std::function<void(Screen&)>& effect) {
        desktop.copied.clear();
        files->selected.clear();
        Screen view(context);
        view.resize(480, 600);
        view.show();
        QApplication::processEvents();
        press(view);
        effect(view);
        closeWindows();
    }

    bool hasAllowRule(const std::string& domain) {
        for (const auto& r : allowList->allowRules()) {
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
    struct Case {
        const char* control;
        const char* reach;
        std::vector<cg::AllowRule> rules;
        std::function<void(AllowListView&)> press;
        std::function<void(AllowListView&)> effect;
    };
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
             EXPECT_FALSE(hasAllowRule("api.example"));
             EXPECT_EQ(allowList->allowRules().size(), 1u);
         }},
        {"\"Copy Domain\"", "context menu of a rule", {domain},
         [&](AllowListView& v) { contextMenuEntry(&v, v.list(), BlockListItem::rule(domain.id), "Copy Domain"); },
         [&](AllowListView&) { EXPECT_EQ(desktop.copied, std::vector<std::string>{"api.example"}); }},
        {"\"Show in File Manager\"", "context menu of an app's rule", {domain, app},
         [&](AllowListView& v) { contextMenuEntry(&v, v.list(), BlockListItem::rule(app.id), "Show in File Manager"); },
         [&](AllowListView&) { EXPECT_EQ(files->selected, std::vector<std::vector<std::string>>{{program}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " (" + c.reach + ")");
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
         [&](BlockListView& v) {
             auto* list = v.list();
             const QRect row = list->visualRect(list->ruleModel().index(list->ruleModel().rowOf(BlockListItem::blocklist(custom.id))));
             ASSERT_TRUE(row.isValid());
             QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(row.right() - 53, row.center().y()));
             QApplication::processEvents();
             triggerMenuEntry(&v, "Copy URL");
         },
         [&](BlockListView&) { EXPECT_EQ(desktop.copied, std::vector<std::string>{*custom.customURL}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " (" + c.reach + ")");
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
            const auto rows = page->model().rows();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].id != id) continue;
                catalog->scrollTo(catalog->model()->index(static_cast<int>(i), 0));
                const QRect r = catalog->visualRect(catalog->model()->index(static_cast<int>(i), 0));
                QTest::mouseClick(catalog->viewport(), Qt::LeftButton, {}, r.topLeft() + QPoint(20, 18));
            }
        }
        QApplication::processEvents();
    };
    const std::string household = server.url("/household.txt");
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
        {"\"Add\" of a custom address", "\"Add from URL…\", the address typed, checked, then the button",
         [&](AddBlocklistsSheet& sheet) {
             click(sheet.findChild<QPushButton*>(QStringLiteral("addFromURLButton")));
             auto* page = static_cast<BlocklistCustomURLPage*>(sheet.currentPage());
             auto* field = sheet.findChild<QLineEdit*>(QStringLiteral("urlField"));
             ASSERT_NE(field, nullptr);
             QTest::keyClicks(field, QString::fromStdString(household));
             main.advance(viewmodels::BlocklistCustomURLPageModel::checkDelay);
             ASSERT_TRUE(main.runUntil(
                 [&] { return page->model().state().kind == viewmodels::BlocklistCustomURLPageModel::CheckState::Kind::valid; }));
             QApplication::processEvents();
             click(page->findChild<QPushButton*>(QStringLiteral("addButton")));
         },
         {household}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " (" + c.reach + ")");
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
