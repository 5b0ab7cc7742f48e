// Entries typed into the add sheets, the app pickers, and an import through the menus, all
// driven through the widgets.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <optional>

#include "rule_screens_fixture.h"
#include "temp_dir.h"
#include "views/rules/add_entries_sheets.h"
#include "views/rules/allow_list_view.h"
#include "views/rules/block_list_view.h"
#include "foundation/notification_names.h"

namespace brenvik::views {
namespace {

// One rule of a LuLu export; action "1" allows, "0" blocks.
std::string luluRule(const std::string& path, const std::string& address, const std::string& port, const char* action) {
    return R"({"key": "k", "uuid": "u", "path": ")" + path + R"(", "name": "n", "endpointAddr": ")" + address +
           R"(", "creation": "c", "endpointPort": ")" + port + R"(", "isEndpointAddrRegex": "0", "type": "3", "scope": "",
               "action": ")" + action + R"(", "csInfo": {"signatureIdentifier": "i", "signatureStatus": "0", "signatureSigner": "3",
               "signatureAuthorities": []}})";
}

// Two allow rules for curl, one left out for its port, and a block rule for wget.
std::string luluExport() {
    return R"({"curl": [)" + luluRule("/usr/bin/curl", "*", "*", "1") + "," + luluRule("/usr/bin/curl", "api.example", "*", "1") + "," +
           luluRule("/usr/bin/curl", "port.example", "443", "1") + R"(], "wget": [)" + luluRule("/usr/bin/wget", "*", "*", "0") + "]}";
}

QAction* menuItem(QToolButton* menuButton, const QString& text) {
    if (!menuButton || !menuButton->menu()) return nullptr;
    for (auto* action : menuButton->menu()->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

class SheetsTest : public ::testing::Test, protected testing::RuleScreensFixture {
protected:
    void TearDown() override { closeMessageBoxes(); }

    static void type(QDialog& sheet, const QString& text) {
        auto* box = sheet.findChild<QPlainTextEdit*>(QStringLiteral("domainsInput"));
        box->setPlainText(text);
    }
    static QPushButton* add(QDialog& sheet) { return sheet.findChild<QPushButton*>(QStringLiteral("addButton")); }

    std::vector<std::string> blockDomains() const {
        std::vector<std::string> out;
        for (const auto& r : blockList->blockRules()) out.push_back(r.domain.value_or("-"));
        return out;
    }
};

TEST_F(SheetsTest, BlockListEntries) {
    struct Case {
        const char* text;
        std::vector<std::string> added;  // in typed order; empty: the error alert
        const char* error = "No valid domains were found.";
    };
    // An entry that is no host name is refused with the rest of the text, and the alert says why.
    const char* everyHost = "Nothing was added. Correct or remove these entries and try again.\n\n"
                            "Left out, because Brenvik can't match them exactly:\n• Rules that block every connection: 1";
    const std::vector<Case> cases = {
        {"one.example, two.example\nthree.example", {"one.example", "two.example", "three.example"}},
        {"\"Mixed.Example.\"", {"mixed.example"}},
        {"https://www.shop.example:8443/cart?item=1", {"www.shop.example"}},
        {"*.ADS.Example", {"*.ads.example"}},
        // A pattern that matches every host is no Block List entry; it blocked everything.
        {"*", {}, everyHost},
        {"*.*, kept.example", {}, everyHost},
        {"[2001:db8::1]", {"2001:db8::1"}},
        {"fe80::1%eth0", {"fe80::1"}},
        {"dup.example, DUP.example\ndup.example", {"dup.example"}},
        {"/usr/bin/tool, kept.example", {"kept.example"}},
        {"kept.example, */bad, -bad-.example",
         {},
         "Nothing was added. Correct or remove these entries and try again.\n\n"
         "Left out, because Brenvik can't match them exactly:\n• Names that aren't valid host names: 2"},
        {"# only a comment\n# another", {}},
        {"/opt/Example.app", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rules.blockRules->replaceRules({}, false);
        blockList->reload();
        AddBlockListEntriesSheet sheet(*blockList, panel, rules.center, nullptr);
        sheet.show();
        type(sheet, QString::fromUtf8(c.text));
        ASSERT_TRUE(add(sheet)->isEnabled());
        QTest::mouseClick(add(sheet), Qt::LeftButton);
        if (c.added.empty()) {
            auto* alert = messageBox(QStringLiteral("importErrorAlert"));
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->windowTitle(), QStringLiteral("Import Error"));
            EXPECT_EQ(alert->informativeText(), QString::fromUtf8(c.error));
            EXPECT_TRUE(rules.blockRules->blockRules().empty());
            EXPECT_TRUE(sheet.isVisible());
            closeMessageBoxes();
        } else {
            EXPECT_EQ(blockDomains(), c.added);
            EXPECT_FALSE(sheet.isVisible());
            EXPECT_TRUE(blockList->isBlockListEnabled());
        }
    }

    // Blanks keep Add disabled (and hide the placeholder).
    AddBlockListEntriesSheet sheet(*blockList, panel, rules.center, nullptr);
    type(sheet, QStringLiteral("   "));
    EXPECT_FALSE(add(sheet)->isEnabled());
    EXPECT_FALSE(sheet.model().state.showsPlaceholder());
}

TEST_F(SheetsTest, BlockListScopeAndBlockApp) {
    AddBlockListEntriesSheet sheet(*blockList, panel, rules.center, nullptr);
    sheet.show();
    auto* scope = sheet.findChild<QToolButton*>(QStringLiteral("scopeMenu"));
    EXPECT_EQ(scope->text(), QStringLiteral("All Apps"));
    panel.apps.push_back(std::filesystem::path("/usr/bin/curl"));
    scope->menu()->actions()[1]->trigger();
    EXPECT_EQ(panel.appMessages.back(), std::optional<std::string>("Choose the app these domains are blocked for"));
    EXPECT_NE(scope->text(), QStringLiteral("All Apps"));
    type(sheet, QStringLiteral("api.example"));
    QTest::mouseClick(add(sheet), Qt::LeftButton);
    ASSERT_EQ(blockList->blockRules().size(), 1u);
    ASSERT_TRUE(blockList->blockRules().front().appScope());
    EXPECT_EQ(blockList->blockRules().front().appScope()->executablePath, "/usr/bin/curl");

    // "Block App…" blocks the chosen program whatever the text box holds; a cancelled picker changes nothing.
    AddBlockListEntriesSheet second(*blockList, panel, rules.center, nullptr);
    second.show();
    type(second, QStringLiteral("ignored.example"));
    auto* blockApp = second.findChild<QPushButton*>(QStringLiteral("blockAppButton"));
    QTest::mouseClick(blockApp, Qt::LeftButton);  // no answer queued: cancelled
    EXPECT_TRUE(second.isVisible());
    panel.apps.push_back(std::filesystem::path("/usr/bin/wget"));
    QTest::mouseClick(blockApp, Qt::LeftButton);
    EXPECT_FALSE(second.isVisible());
    const auto& rule = blockList->blockRules().front();
    EXPECT_FALSE(rule.domain);
    EXPECT_EQ(rule.executablePath(), std::optional<std::string>("/usr/bin/wget"));
}

TEST_F(SheetsTest, AllowListEntries) {
    struct Case {
        const char* text;
        std::vector<std::string> added;  // "d:" domain, "a:" app path, "e:" executable (+ " | " app path)
    };
    const std::vector<Case> cases = {
        {"one.example, two.example\n/opt/Editor.app", {"d:one.example", "d:two.example", "a:/opt/Editor.app"}},
        {"'Mixed.Example.'", {"d:mixed.example"}},
        {"/opt/Editor.APP/", {"a:/opt/Editor.APP"}},
        {"file:///opt/Editor.app", {"a:/opt/Editor.app"}},
        {"/opt/Editor.app/Contents/MacOS/Editor", {"e:/opt/Editor.app/Contents/MacOS/Editor | /opt/Editor.app"}},
        {"/usr/bin/tool", {"e:/usr/bin/tool"}},
        {"/opt/My%20Tools/run", {"e:/opt/My Tools/run"}},
        {"/opt/Editor.app, /opt/Editor.app/", {"a:/opt/Editor.app"}},
        {"[2001:db8::5]", {"d:2001:db8::5"}},
        {"/", {}},
        {"# comments\n# only", {}},
    };
    auto describe = [](const cg::AllowRule& r) {
        if (r.domain) return "d:" + std::string(*r.domain);
        if (r.executablePath()) return "e:" + *r.executablePath() + (r.appPath() ? " | " + *r.appPath() : "");
        return "a:" + r.appPath().value_or("");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rules.allowRules->replaceRules({});
        allowList->reload();
        AddAllowListEntriesSheet sheet(*allowList, panel, rules.center, nullptr);
        sheet.show();
        type(sheet, QString::fromUtf8(c.text));
        QTest::mouseClick(add(sheet), Qt::LeftButton);
        if (c.added.empty()) {
            auto* alert = messageBox(QStringLiteral("importErrorAlert"));
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->informativeText(), QStringLiteral("No valid allow rules were found."));
            closeMessageBoxes();
            continue;
        }
        std::vector<std::string> got;
        for (const auto& r : allowList->allowRules()) got.push_back(describe(r));
        EXPECT_EQ(got, c.added);
        EXPECT_FALSE(sheet.isVisible());
    }

    // "Allow App…": a program is allowed by its executable, the only path its processes carry.
    AddAllowListEntriesSheet sheet(*allowList, panel, rules.center, nullptr);
    sheet.show();
    panel.apps.push_back(std::filesystem::path("/usr/bin/ssh"));
    QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("allowAppButton")), Qt::LeftButton);
    EXPECT_EQ(describe(allowList->allowRules().front()), "e:/usr/bin/ssh");
    EXPECT_FALSE(sheet.isVisible());
}

// Import errors carry file names and text read from files: the alert shows them as written.
TEST_F(SheetsTest, AlertShowsItsMessageAsText) {
    QWidget parent;
    showAlert(&parent, QStringLiteral("Import Error"), QStringLiteral("<b>list</b>.json: <a href=\"x\">no rules</a>"),
              QStringLiteral("importErrorAlert"));
    auto* alert = parent.findChild<QMessageBox*>(QStringLiteral("importErrorAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Import Error"));
    auto* message = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(message->text(), QStringLiteral("<b>list</b>.json: <a href=\"x\">no rules</a>"));
}

TEST_F(SheetsTest, CloseAllSheetsClosesAnOpenSheet) {
    AddBlockListEntriesSheet sheet(*blockList, panel, rules.center, nullptr);
    sheet.show();
    rules.center->post(cg::notifications::closeAllSheetsNotification);
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(SheetsTest, LittleSnitchImportThroughTheMenuEndsInTheSummary) {
    cg::testing::TempDir dir;
    cg::testing::writeFile(dir / "exported.lsrules", R"({
      "name": "Exported",
      "rules": [
        {"action": "deny", "process": "any", "remote-hosts": "ads.example"},
        {"action": "deny", "process": "any", "remote-hosts": "tracker.example"},
        {"action": "allow", "process": "/usr/bin/curl", "remote-hosts": "api.example"},
        {"action": "deny", "process": "any", "remote-hosts": "port.example", "ports": "443"},
        {"action": "deny", "process": "any", "remote-hosts": "off.example", "disabled": true}
      ]
    })");
    BlockListView view(context);
    view.show();
    auto* import = view.findChild<QToolButton*>(QStringLiteral("importMenu"));
    ASSERT_NE(import, nullptr);
    panel.files.push_back(dir / "exported.lsrules");
    QAction* littleSnitch = nullptr;
    for (auto* action : import->menu()->actions()) {
        if (action->text() == QStringLiteral("Little Snitch Rules…")) littleSnitch = action;
    }
    ASSERT_NE(littleSnitch, nullptr);
    littleSnitch->trigger();

    EXPECT_EQ(panel.fileRequests.back().title, "Select Little Snitch Rules");
    // The import runs on the import queue under a progress sheet; the summary follows its end.
    QPointer<QDialog> sheet = view.findChild<QDialog*>(QStringLiteral("importProgressSheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    ASSERT_TRUE(main.runUntil([] { return messageBox(QStringLiteral("importSummaryAlert")) != nullptr; }));
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    auto* summary = messageBox(QStringLiteral("importSummaryAlert"));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->windowTitle(), QStringLiteral("Imported 3 Little Snitch Rules"));
    EXPECT_EQ(summary->informativeText(), QStringLiteral("Block List: 2 rules\nAllow List: 1 rule\n\n"
                                              "Left out, because Brenvik can't match them exactly:\n"
                                              "• Disabled rules: 1\n• Rules for specific ports: 1\n\n"
                                              "Domains include their subdomains, as in Little Snitch. Rules for one app only apply to "
                                              "that app."));
    EXPECT_EQ(blockList->blockRules().size(), 2u);
    EXPECT_EQ(allowList->allowRules().size(), 1u);
    // The screen left the empty state for the list.
    EXPECT_FALSE(view.screen().showsEmptyState());

    // A cancelled panel shows nothing.
    closeMessageBoxes();
    littleSnitch->trigger();
    QApplication::processEvents();
    EXPECT_EQ(messageBox(QStringLiteral("importSummaryAlert")), nullptr);
    for (auto* left : view.findChildren<QDialog*>(QStringLiteral("importProgressSheet"))) EXPECT_FALSE(left->isVisible());
}

TEST_F(SheetsTest, TextImportOfTheAllowList) {
    cg::testing::TempDir dir;
    cg::testing::writeFile(dir / "list.csv", "one.example,two.example\n/usr/bin/tool\n");
    cg::testing::writeFile(dir / "comments.txt", "# nothing\n\n# here\n");
    cg::testing::writeFile(dir / "binary.txt", std::string("\xff\xfe\x00\x01", 4));
    AllowListView view(context);
    view.show();
    auto* import = view.findChild<QToolButton*>(QStringLiteral("importMenu"));
    auto textImport = import->menu()->actions().front();
    ASSERT_EQ(textImport->text(), QStringLiteral("Text or CSV File…"));

    panel.files.push_back(dir / "list.csv");
    textImport->trigger();
    EXPECT_EQ(allowList->allowRules().size(), 3u);
    EXPECT_EQ(messageBox(QStringLiteral("importErrorAlert")), nullptr);

    panel.files.push_back(dir / "comments.txt");
    textImport->trigger();
    ASSERT_NE(messageBox(QStringLiteral("importErrorAlert")), nullptr);
    EXPECT_EQ(messageBox(QStringLiteral("importErrorAlert"))->informativeText(),
              QStringLiteral("No valid allow rules were found in the selected file."));
    closeMessageBoxes();

    panel.files.push_back(dir / "binary.txt");
    textImport->trigger();
    ASSERT_NE(messageBox(QStringLiteral("importErrorAlert")), nullptr);
    EXPECT_EQ(messageBox(QStringLiteral("importErrorAlert"))->informativeText(), QStringLiteral("The selected file is not valid UTF-8 text."));
}

TEST_F(SheetsTest, LuLuImportOfTheAllowListEndsInItsSummary) {
    cg::testing::TempDir dir;
    cg::testing::writeFile(dir / "lulu.json", luluExport());
    cg::testing::writeFile(dir / "broken.json", "{\"curl\": 3}");
    AllowListView view(context);
    view.show();
    QAction* lulu = menuItem(view.findChild<QToolButton*>(QStringLiteral("importMenu")), QStringLiteral("LuLu Rules…"));
    ASSERT_NE(lulu, nullptr);
    const QString note = QStringLiteral("LuLu's block rules go to the Block List: use Import there. Rules for one host only apply to that app.");
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> file;  // none: the panel is cancelled
        QString alert;                              // object name of the alert shown, empty: none
        QString title;
        QString message;
        std::size_t allowRules;
    };
    const Case cases[] = {
        {"cancelled", std::nullopt, {}, {}, {}, 0},
        {"two new rules, one left out", dir / "lulu.json", QStringLiteral("importSummaryAlert"), QStringLiteral("Imported 2 LuLu Rules"),
         QStringLiteral("Allow List: 2 rules\n\nLeft out, because Brenvik can't match them exactly:\n• Rules for specific ports: 1\n\n") + note, 2},
        {"all already listed", dir / "lulu.json", QStringLiteral("importSummaryAlert"), QStringLiteral("No Rules Imported"),
         QStringLiteral("Allow List: 0 rules\nAlready listed: 2\n\nLeft out, because Brenvik can't match them exactly:\n"
                        "• Rules for specific ports: 1\n\n") + note, 2},
        {"not a LuLu export", dir / "broken.json", QStringLiteral("importErrorAlert"), QStringLiteral("Import Error"), {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel.files.push_back(c.file);
        lulu->trigger();
        main.runAll();
        EXPECT_EQ(panel.fileRequests.back().title, "Select LuLu Rules");
        EXPECT_EQ(allowList->allowRules().size(), c.allowRules);
        if (c.alert.isEmpty()) {
            EXPECT_EQ(messageBox(QStringLiteral("importSummaryAlert")), nullptr);
            EXPECT_EQ(messageBox(QStringLiteral("importErrorAlert")), nullptr);
            continue;
        }
        auto* alert = messageBox(c.alert);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->windowTitle(), c.title);
        if (c.message.isEmpty()) {
            EXPECT_FALSE(alert->informativeText().isEmpty()) << "the service's description";
        } else {
            EXPECT_EQ(alert->informativeText(), c.message);
        }
        closeMessageBoxes();
    }
    EXPECT_FALSE(view.screen().showsEmptyState());
}

// The empty screen's LuLu import picks the file itself and leaves the switch alone; the bar's menu
// lets the service pick it and switches the Block List on, even after a cancelled panel.
TEST_F(SheetsTest, LuLuImportsOfTheBlockList) {
    cg::testing::TempDir dir;
    cg::testing::writeFile(dir / "lulu.json", luluExport());
    cg::testing::writeFile(dir / "broken.json", "not json");
    int announced = 0;
    auto token = rules.center->addObserver(cg::notifications::BlockRulesDidChangeNotification, [&](const auto&) { ++announced; });
    blockList->setBlockListEnabled(false);
    BlockListView view(context);
    view.show();
    auto menus = view.findChildren<QToolButton*>(QStringLiteral("importMenu"));
    ASSERT_EQ(menus.size(), 2);
    QToolButton* emptyMenu = menus[0]->toolTip().isEmpty() ? menus[0] : menus[1];
    QToolButton* barMenu = emptyMenu == menus[0] ? menus[1] : menus[0];
    EXPECT_EQ(barMenu->toolTip(), QStringLiteral("Import rules from Little Snitch or LuLu"));
    struct Step {
        const char* name;
        QToolButton* menu;
        std::optional<std::filesystem::path> file;
        bool error;
        std::size_t blockRules;
        bool enabled;
        bool announced;  // BlockRulesDidChangeNotification
        bool empty;
    };
    const Step steps[] = {
        {"empty screen, cancelled: nothing changes", emptyMenu, std::nullopt, false, 0, false, false, true},
        {"empty screen, not JSON: the error and nothing else", emptyMenu, dir / "broken.json", true, 0, false, false, true},
        {"empty screen, a file: its block rule, the switch left off", emptyMenu, dir / "lulu.json", false, 1, false, true, false},
        {"bar menu, not JSON: the error and nothing else", barMenu, dir / "broken.json", true, 1, false, false, false},
        {"bar menu, cancelled: the Block List is switched on", barMenu, std::nullopt, false, 1, true, true, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        panel.files.push_back(step.file);
        const int before = announced;
        QAction* lulu = menuItem(step.menu, QStringLiteral("LuLu Rules…"));
        ASSERT_NE(lulu, nullptr);
        lulu->trigger();
        main.runAll();
        EXPECT_EQ(panel.fileRequests.back().title, "Select LuLu Block List File");
        EXPECT_EQ(messageBox(QStringLiteral("importErrorAlert")) != nullptr, step.error);
        EXPECT_EQ(messageBox(QStringLiteral("importSummaryAlert")), nullptr) << "a LuLu block import shows no message";
        EXPECT_EQ(blockList->blockRules().size(), step.blockRules);
        EXPECT_EQ(blockList->isBlockListEnabled(), step.enabled);
        EXPECT_EQ(announced > before, step.announced);
        EXPECT_EQ(view.screen().showsEmptyState(), step.empty);
        closeMessageBoxes();
    }
}

}  // namespace
}  // namespace brenvik::views
