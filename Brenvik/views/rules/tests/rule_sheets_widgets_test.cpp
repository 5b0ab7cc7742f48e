// Entries typed into the add sheets, the app pickers, and an import through the menus, all
// driven through the widgets.

#include <gtest/gtest.h>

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

#include "rule_screens_fixture.h"
#include "temp_dir.h"
#include "views/rules/add_entries_sheets.h"
#include "views/rules/allow_list_view.h"
#include "views/rules/block_list_view.h"
#include "foundation/notification_names.h"

namespace brenvik::views {
namespace {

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
    };
    const std::vector<Case> cases = {
        {"one.example, two.example\nthree.example", {"one.example", "two.example", "three.example"}},
        {"\"Mixed.Example.\"", {"mixed.example"}},
        {"https://www.shop.example:8443/cart?item=1", {"www.shop.example"}},
        {"*.ADS.Example", {"*.ads.example"}},
        {"*", {"*"}},
        {"[2001:db8::1]", {"2001:db8::1"}},
        {"fe80::1%eth0", {"fe80::1"}},
        {"dup.example, DUP.example\ndup.example", {"dup.example"}},
        {"/usr/bin/tool, kept.example, */bad", {"kept.example"}},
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
            EXPECT_EQ(alert->informativeText(), QStringLiteral("No valid domains were found."));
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
    ASSERT_TRUE(blockList->blockRules().front().appScope);
    EXPECT_EQ(blockList->blockRules().front().appScope->executablePath, "/usr/bin/curl");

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
    EXPECT_EQ(rule.executablePath, std::optional<std::string>("/usr/bin/wget"));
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
        if (r.domain) return "d:" + *r.domain;
        if (r.executablePath) return "e:" + *r.executablePath + (r.appPath ? " | " + *r.appPath : "");
        return "a:" + r.appPath.value_or("");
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

}  // namespace
}  // namespace brenvik::views
