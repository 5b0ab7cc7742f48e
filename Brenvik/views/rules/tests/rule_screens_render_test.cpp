// Renders of the rule screens, sheets and the rules window, empty and full (10,000 rules, 20
// subscribed lists with a download in progress and a failed one), in both appearances, with
// their key texts and states checked through the widget tree.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QMenu>
#include <QToolButton>
#include <QToolTip>

#include "render_for_review.h"
#include "rule_screens_fixture.h"
#include "temp_dir.h"
#include "viewmodels/rules_window_model.h"
#include "views/common/busy_indicator.h"
#include "views/rules/add_blocklists_sheet.h"
#include "views/rules/add_entries_sheets.h"
#include "views/rules/allow_list_view.h"
#include "views/rules/block_list_view.h"
#include "views/rules/import_progress_sheet.h"
#include "views/rules/rule_list_widget.h"
#include "views/rules/rules_window.h"

namespace brenvik::views {
namespace {

using Activity = services::BlocklistManager::Activity;
using testing::FixtureResponse;

// isVisibleTo asks whether a label would show if the root were shown, so this works on a root that
// is not on screen yet and still leaves out labels that are hidden themselves or sit on a hidden
// page.
std::vector<QString> labelTexts(QWidget& root) {
    std::vector<QString> texts;
    for (auto* label : root.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&root)) texts.push_back(label->text());
    }
    return texts;
}

// Compares whole label texts: a label that only contains the text, or an elided or reworded one,
// does not count.
bool showsText(QWidget& root, const QString& text) {
    const auto texts = labelTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Googletest builds a new object for each test, so rules, subscriptions and the scripted panel
// start fresh every time. A test that needs full lists calls the fill helpers itself, after any
// check of the empty state.
class RenderTest : public ::testing::Test, protected testing::RuleScreensFixture {
protected:
    // Runs before the fixture's members are destroyed, so a dialog a test left open does not
    // outlive the services behind it or turn up in the next test's search.
    void TearDown() override { closeMessageBoxes(); }

    // Straight into memory: saving 10,000 rules to the encrypted settings file is the core's cost
    // and would dominate these renders.
    void fillBlockList(bool enabled = true) {
        std::vector<cg::BlockRule> rules;
        rules.reserve(10'000);
        // 6,000 rules for every app. Each fiftieth is named "ads-", 120 in all, which are the ones
        // the fixture's usage lookup gives app names to.
        for (int i = 0; i < 6'000; ++i) {
            rules.emplace_back((i % 50 == 0 ? "ads-" : "host-") + std::to_string(i) + ".tracker-network.example");
        }
        // 200 programs with one whole-program rule and 19 domain rules each make 4,000, which
        // brings the total to 10,000.
        for (int app = 0; app < 200; ++app) {
            const std::string path = "/usr/bin/program-" + std::to_string(app);
            cg::BlockRule whole(std::nullopt, path);
            // One program only gets the until-quit mark, set 10,000 seconds before the fixture's
            // clock, so the time lies in the past. After the rotation below this rule is first in
            // the list.
            if (app == 0) whole.setUntilQuitSince(1'765'990'000);
            rules.push_back(whole);
            for (int d = 0; d < 19; ++d) {
                rules.emplace_back("api-" + std::to_string(d) + ".service-" + std::to_string(app) + ".example", std::nullopt,
                                   std::nullopt, cg::RuleAppScope(path, std::nullopt));
            }
        }
        // The newest rules stand first: a program group, then the every-app group.
        std::rotate(rules.begin(), rules.begin() + 6'000, rules.end());
        // The local vector hides the fixture's member of the same name, hence "this->". The rules
        // go into the store behind the model's back, so the reload has to follow for the model to
        // show them.
        this->rules.blockRules->replaceRules(std::move(rules), enabled);
        blockList->reload();
        // A failed ASSERT in a helper ends the helper only; the calling test carries on with the
        // failure recorded.
        ASSERT_EQ(blockList->blockRules().size(), 10'000u);
    }

    // 9,000 rules for every app, then 100 programs with one whole rule and 9 domain rules each:
    // 10,000 again. Nothing is rotated here, so the every-app rules stay in front and
    // "ads-0.content.example" is the very first, which AllowListEmptyAndFull depends on for its
    // row 1.
    void fillAllowList() {
        std::vector<cg::AllowRule> rules;
        rules.reserve(10'000);
        for (int i = 0; i < 9'000; ++i) rules.emplace_back((i % 40 == 0 ? "ads-" : "cdn-") + std::to_string(i) + ".content.example");
        for (int app = 0; app < 100; ++app) {
            const std::string path = "/opt/tool-" + std::to_string(app) + "/bin/tool";
            rules.emplace_back(std::nullopt, path);
            for (int d = 0; d < 9; ++d) {
                rules.emplace_back("update-" + std::to_string(d) + ".tool-" + std::to_string(app) + ".example", std::nullopt,
                                   std::nullopt, cg::RuleAppScope(path, std::nullopt));
            }
        }
        this->rules.allowRules->replaceRules(std::move(rules));
        allowList->reload();
        ASSERT_EQ(allowList->allowRules().size(), 10'000u);
    }

    // 20 lists: five from the catalogue, fifteen by address; one failed, one downloading.
    void fillSubscriptions() {
        // The list has to be large for the pause to leave a download that is visibly part done.
        // The server stops after 42 % of the bytes, so the row stays in its downloading state for
        // as long as the renders take instead of racing them.
        std::string big;
        for (int i = 0; i < 30'000; ++i) big += "0.0.0.0 slow-" + std::to_string(i) + ".example.com\n";
        FixtureResponse slow{200, {}, big};
        slow.pauseAfter = big.size() * 42 / 100;
        server.route("/slow.txt", slow);
        const double day = 86'400;
        const double now = wallClock->secondsSince1970();
        std::vector<cg::BlocklistSubscription> subs;
        // Appends one catalogue list. The age is in seconds and is taken off the fixture's clock,
        // so "10 * day" means installed ten days ago whatever the real date is; without an age the
        // list is subscribed but has never been installed.
        auto catalogue = [&](const char* id, std::optional<double> installedAge, bool enabled) {
            auto s = cg::subscriptionFor(*cg::BlocklistCatalog::entry(id));
            s.isEnabled = enabled;
            if (installedAge) s.installed = cg::BlocklistSubscription::Installed{"2025.10.01", now - *installedAge, 52'310, 420'000};
            subs.push_back(s);
        };
        catalogue("quorel-pro", 10 * day, true);
        catalogue("adaway", 30 * day, true);
        catalogue("kadhosts", 120 * day, true);  // older than 90 days
        catalogue("1hosts-lite", 5 * day, false);
        catalogue("quorel-tif", std::nullopt, true);
        const char* names[] = {"Family Filter", "Work Trackers", "Smart TV Telemetry", "Game Console Ads", "Phishing Feed",
                               "Crypto Miners", "Regional Ads", "Social Widgets", "Mobile Analytics", "Malvertising",
                               "School Network", "Newsletter Pixels", "Home Lab Denylist", "Failing List", "Slow Mirror"};
        // These follow the five catalogue lists, so number i lands at index 5 + i: the failing
        // list (13) is subs[18] and the slow one (14) is subs[19]. Adding a catalogue list above
        // would shift the indexes used below.
        for (int i = 0; i < 15; ++i) {
            cg::BlocklistSubscription s;
            // Pads the number to seven digits: 0 gives "custom-0000000a" and 13 gives
            // "custom-0000013a".
            s.id = "custom-" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i) + "a";
            s.name = names[i];
            // Only the two lists that are really downloaded to a result point at the loopback
            // server. "/missing.txt" is never given a route in these tests, which is what produces
            // the 404.
            s.customURL = i == 13 ? server.url("/missing.txt") : i == 14 ? server.url("/slow.txt") : "https://lists.example.org/" + s.id + ".txt";
            // Switches off numbers 3, 7 and 11, so the render has enabled and disabled rows side
            // by side.
            s.isEnabled = i % 4 != 3;
            // Numbers 0 to 10 count as installed, each a day older than the one before; 11 to 14
            // have no installed version, so their rows depend on their activity alone.
            if (i < 11) s.installed = cg::BlocklistSubscription::Installed{"2025.12.01", now - i * day, 1'000 + i * 7'919, 90'000};
            subs.push_back(s);
        }
        // The lists must be subscribed before they are enqueued by id. The order of the three
        // calls matters too: the failing download comes first so that it is over before the slow
        // one holds things up.
        manager->setSubscriptions(subs);
        manager->enqueueInstall(subs[18].id);  // fails: 404
        manager->enqueueInstall(subs[19].id);  // stops at 42 %
        manager->enqueueInstall(subs[16].id);  // waits behind it
        // Downloads finish on other threads, so the test runs its main queue until the slow one
        // has passed 40 %. The activity and its fraction are both optional and are tested before
        // use, since early on either can be absent.
        ASSERT_TRUE(main.runUntil([&] {
            auto slowActivity = manager->activity(subs[19].id);
            return slowActivity && slowActivity->fraction && *slowActivity->fraction > 0.4;
        }));
        // No separate wait is needed for the failure, because this list was enqueued ahead of the
        // one just waited for.
        ASSERT_EQ(manager->activity(subs[18].id), Activity::failed("The file wasn't found (HTTP 404)."));
    }
};

// The fixture starts with no rules and no subscriptions, and both must be absent for the empty
// state: a single subscribed list would already fill the screen with rows.
TEST_F(RenderTest, BlockListEmpty) {
    testing::renderInBothAppearances(
        QStringLiteral("block-list-empty"),
        [&] {
            auto* view = new BlockListView(context);
            view->resize(480, 600);
            return view;
        },
        [](QWidget& root) {
            auto& view = static_cast<BlockListView&>(root);
            EXPECT_TRUE(view.screen().showsEmptyState());
            EXPECT_TRUE(showsText(root, QStringLiteral("Block List")));
            EXPECT_TRUE(showsText(root, QStringLiteral("Or block ads, trackers and malware in every app with lists kept by their publishers.")));
            auto* browse = root.findChild<QToolButton*>(QStringLiteral("browseButton"));
            ASSERT_NE(browse, nullptr);
            EXPECT_EQ(browse->text(), QStringLiteral("Browse Ready-Made Lists…"));
        });
}

TEST_F(RenderTest, BlockListFull) {
    fillBlockList();
    fillSubscriptions();
    testing::renderInBothAppearances(
        QStringLiteral("block-list-full"),
        [&] {
            auto* view = new BlockListView(context);
            view->resize(520, 760);
            // Shown and laid out before scrolling, because a list that has no geometry yet cannot
            // place a row. Row 0 is the "Blocklists" header, so row 17 is subs[16], with the
            // failed list at row 19 and the slow one at row 20.
            view->show();
            QApplication::processEvents();
            // The end of the blocklists: the failed list, the download under way, the first rules.
            view->list()->scrollToRow(17, false);
            return view;
        },
        [&](QWidget& root) {
            auto& view = static_cast<BlockListView&>(root);
            EXPECT_FALSE(view.screen().showsEmptyState());
            const auto& rows = view.screen().rows();
            EXPECT_EQ(rows.row(0).title, "Blocklists");
            int downloading = 0, failed = 0;
            // Rows without a blocklist are headers or rules and are skipped. The counts show that
            // exactly one row is in each state, so a status leaking to a neighbouring row would
            // fail too.
            for (const auto& row : rows.rows()) {
                if (!row.blocklist) continue;
                // Matches the start only: the wait in fillSubscriptions ends anywhere above 40 %
                // and the server stops at 42 %, so the exact figure may differ from run to run.
                downloading += row.blocklist->statusText.rfind("Downloading… 4", 0) == 0;
                failed += row.blocklist->statusText == "The file wasn't found (HTTP 404).";
            }
            EXPECT_EQ(downloading, 1);
            EXPECT_EQ(failed, 1);
            // One header and twenty lists take rows 0 to 20, so the next section starts at 21.
            EXPECT_EQ(rows.row(21).title, "Rules");
            // More than 10,000, since headers and blocklists have rows besides the rules.
            EXPECT_GT(rows.rowCount(), 10'000);
        });
    // Further down: groups of rules, with the "Block Until Quit" header and a selection.
    testing::renderInBothAppearances(
        QStringLiteral("block-list-full-rules"),
        [&] {
            auto* view = new BlockListView(context);
            view->resize(520, 760);
            const auto& rules = blockList->blockRules();
            // Rules 3 and 4 are two neighbouring domain rules of the first program. The selection
            // goes by rule id and not by row, and it is what makes the remove button enabled in
            // the check below.
            view->screen().setSelection({viewmodels::BlockListItem::rule(rules[3].id), viewmodels::BlockListItem::rule(rules[4].id)});
            view->show();
            QApplication::processEvents();
            // The row is looked up from the rule because the blocklists and headers above shift
            // it. Twelve rows further on brings more of the first group, and what follows it, into
            // view.
            view->list()->scrollToRow(view->screen().rows().rowOf(viewmodels::BlockListItem::rule(rules[0].id)) + 12, false);
            return view;
        },
        [](QWidget& root) {
            auto& view = static_cast<BlockListView&>(root);
            EXPECT_TRUE(view.findChild<QToolButton*>(QStringLiteral("removeButton"))->isEnabled());
        });
}

// A failed download's message was cut ("… (HTTP 40…") however wide the row, and the text-fit
// check took that for its whole text: the delegate gave it its width rounded down. In the window's
// default size it reads whole with "Retry" beside it; where it cannot fit it is elided and the
// whole message is the row's tooltip.
TEST_F(RenderTest, FailedDownloadMessageReadsWhole) {
    const QString message = QStringLiteral("The file wasn't found (HTTP 404).");
    cg::BlocklistSubscription failing;
    failing.id = "custom-0000001a";
    failing.name = "Failing List";
    failing.customURL = server.url("/missing.txt");
    failing.isEnabled = true;
    manager->setSubscriptions({failing});
    manager->enqueueInstall(failing.id);
    // The failure must have arrived before any window is built, or the first render would show a
    // download in progress with no "Retry".
    ASSERT_TRUE(main.runUntil([&] { return manager->activity(failing.id) == Activity::failed(message.toStdString()); }));
    rules.blockRules->replaceRules({}, true);  // the Block List on: the row in its own colours
    blockList->reload();

    // Gives back a copy of the first painted text that matches, or nothing. It looks at what was
    // really painted, so an elided message is seen as elided, which the model's own text would not
    // reveal.
    auto find = [](const std::vector<testing::PaintedText>& texts, const std::function<bool(const QString&)>& matches) {
        auto it = std::find_if(texts.begin(), texts.end(), [&](const testing::PaintedText& t) { return matches(t.text); });
        return it == texts.end() ? std::optional<testing::PaintedText>() : std::optional<testing::PaintedText>(*it);
    };
    // The row's rectangle in viewport coordinates, the same ones the painted texts and the mouse
    // clicks below use. It is looked up by id, so headers above the row do not matter.
    auto rowRect = [&](RuleListWidget& list) {
        return list.visualRect(list.ruleModel().index(list.ruleModel().rowOf(viewmodels::BlockListItem::blocklist(failing.id))));
    };
    viewmodels::RulesWindowModel model;
    model.setSelectedTab(viewmodels::RuleListTab::blockList);
    testing::renderInBothAppearances(
        QStringLiteral("block-list-failed-download"),
        [&] {
            auto* window = new RulesWindow(context, model);
            window->show();
            QApplication::processEvents();
            return window;
        },
        [&](QWidget& root) {
            auto* list = root.findChild<RuleListWidget*>();
            ASSERT_NE(list, nullptr);
            // Read from the viewport, since that is the widget an item view paints its rows on.
            const auto texts = testing::paintedTexts(*list->viewport());
            const auto shown = find(texts, [&](const QString& t) { return t.startsWith(QStringLiteral("The file")); });
            const auto retry = find(texts, [](const QString& t) { return t == QStringLiteral("Retry"); });
            ASSERT_TRUE(shown && retry);
            EXPECT_EQ(shown->text.toStdString(), message.toStdString());
            // Beside it, 6 px on, and inside the row.
            EXPECT_NEAR(retry->box.left() - shown->box.right(), 6, 2);
            EXPECT_TRUE(QRectF(rowRect(*list)).contains(retry->box));
            QSignalSpy retried(list, &RuleListWidget::retryClicked);
            // The click goes where the text was painted, so this fails if the painted button and
            // the area that reacts to clicks drift apart.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, retry->box.center().toPoint());
            ASSERT_EQ(retried.count(), 1) << "a click where \"Retry\" is painted retries";
            // It fails again: the next build shows the same row.
            ASSERT_TRUE(main.runUntil([&] { return manager->activity(failing.id) == Activity::failed(message.toStdString()); }));
        });

    // Too narrow for the whole message: it gives way, "Retry" stays whole.
    BlockListView view(context);
    RuleListWidget narrow(view.screen().rows());
    narrow.resize(260, 120);
    narrow.show();
    QApplication::processEvents();
    const auto texts = testing::paintedTexts(*narrow.viewport());
    const auto shown = find(texts, [&](const QString& t) { return t.startsWith(QStringLiteral("The file")); });
    ASSERT_TRUE(shown);
    // U+2026 is the ellipsis. Its presence proves that the message was shortened at 260 px and not
    // merely clipped by the row's edge.
    EXPECT_TRUE(shown->text.endsWith(QChar(0x2026))) << shown->text.toStdString();
    const auto retry = find(texts, [](const QString& t) { return t == QStringLiteral("Retry"); });
    ASSERT_TRUE(retry);
    EXPECT_TRUE(QRectF(rowRect(narrow)).contains(retry->box));
    const QPoint at = shown->box.center().toPoint();
    // A tooltip request needs the position twice, in the viewport and on the screen. sendEvent
    // delivers it at once and does not take ownership, so the event can live on the stack and the
    // tooltip can be read on the next line.
    QHelpEvent help(QEvent::ToolTip, at, narrow.viewport()->mapToGlobal(at));
    QApplication::sendEvent(narrow.viewport(), &help);
    EXPECT_EQ(QToolTip::text(), message);
}

TEST_F(RenderTest, BlockListSwitchedOff) {
    // The rules stay in the list when it is off: the view is expected to dim them, not to hide
    // them or fall back to the empty state.
    fillBlockList(false);
    testing::renderInBothAppearances(
        QStringLiteral("block-list-off"),
        [&] {
            auto* view = new BlockListView(context);
            view->resize(480, 560);
            return view;
        },
        [](QWidget& root) {
            auto& view = static_cast<BlockListView&>(root);
            EXPECT_TRUE(view.screen().isDimmed());
            // Looked up as QAbstractButton, which is enough to read the checked state and does not
            // tie the test to the switch's own class.
            EXPECT_FALSE(root.findChild<QAbstractButton*>(QStringLiteral("blockListSwitch"))->isChecked());
        });
}

TEST_F(RenderTest, AllowListEmptyAndFull) {
    // The empty render comes first, because the fill below cannot be undone within the test.
    testing::renderInBothAppearances(
        QStringLiteral("allow-list-empty"),
        [&] {
            auto* view = new AllowListView(context);
            view->resize(480, 600);
            return view;
        },
        [](QWidget& root) {
            EXPECT_TRUE(static_cast<AllowListView&>(root).screen().showsEmptyState());
            EXPECT_TRUE(showsText(root, QStringLiteral("Allow List")));
            EXPECT_EQ(root.findChild<QToolButton*>(QStringLiteral("addNewRuleButton"))->text(), QStringLiteral("Add new rule"));
        });
    fillAllowList();
    testing::renderInBothAppearances(
        QStringLiteral("allow-list-full"),
        [&] {
            auto* view = new AllowListView(context);
            view->resize(480, 640);
            view->show();
            QApplication::processEvents();
            // App names are looked up on a background queue and come in after the view is shown.
            // Without this wait the picture could be taken before "Used by" appears, and the check
            // of row 1 would fail from time to time.
            main.runUntil([&] { return !view->screen().domainUsage().appNamesByDomain().empty(); });
            return view;
        },
        [](QWidget& root) {
            auto& view = static_cast<AllowListView&>(root);
            EXPECT_FALSE(view.screen().showsEmptyState());
            // Nothing is selected, so there is nothing to remove.
            EXPECT_FALSE(root.findChild<QToolButton*>(QStringLiteral("removeButton"))->isEnabled());
            EXPECT_EQ(view.screen().rows().row(0).title, "All Apps");
            // Row 1 is the first rule under the "All Apps" header, "ads-0.content.example". Its
            // "ads" prefix is what earns it the two names in the fixture's lookup.
            EXPECT_EQ(view.screen().rows().row(1).usedByText, "Used by Firefox, Thunderbird");
        });
}

TEST_F(RenderTest, AddRuleSheets) {
    testing::renderInBothAppearances(QStringLiteral("add-block-rules-sheet"),
                                     [&] { return new AddBlockListEntriesSheet(*blockList, panel, rules.center, nullptr); },
                                     [](QWidget& root) {
                                         EXPECT_TRUE(showsText(root, QStringLiteral("Add Block Rules")));
                                         // 420 x 290, taller only as far as the description's last line needs (it was cut).
                                         EXPECT_EQ(root.width(), 420);
                                         EXPECT_GE(root.height(), 290);
                                         // With no entries typed there is nothing to add.
                                         EXPECT_FALSE(root.findChild<QPushButton*>(QStringLiteral("addButton"))->isEnabled());
                                     });
    // Full: entries typed and the rules limited to one program.
    testing::renderInBothAppearances(QStringLiteral("add-block-rules-sheet-filled"),
                                     [&] {
                                         auto* sheet = new AddBlockListEntriesSheet(*blockList, panel, rules.center, nullptr);
                                         // Three entries, with a comma between the first two and a
                                         // line break before the third, so both separators are
                                         // exercised.
                                         sheet->findChild<QPlainTextEdit*>()->setPlainText(
                                             QStringLiteral("telemetry.example.com, *.ads.example.net\nmetrics.example.org"));
                                         // The panel's answer is queued before the menu action
                                         // asks for it. It is queued inside the builder, so every
                                         // sheet that is built finds an answer of its own.
                                         panel.apps.push_back(std::filesystem::path("/usr/bin/curl"));
                                         sheet->findChild<QToolButton*>(QStringLiteral("scopeMenu"))->menu()->actions()[1]->trigger();
                                         return sheet;
                                     },
                                     [](QWidget& root) {
                                         // The menu shows the file name of the chosen program, not
                                         // its path: "/usr/bin/curl" reads "curl".
                                         EXPECT_EQ(root.findChild<QToolButton*>(QStringLiteral("scopeMenu"))->text(), QStringLiteral("curl"));
                                         EXPECT_TRUE(root.findChild<QPushButton*>(QStringLiteral("addButton"))->isEnabled());
                                     });
    testing::renderInBothAppearances(QStringLiteral("add-allow-entries-sheet"),
                                     [&] {
                                         auto* sheet = new AddAllowListEntriesSheet(*allowList, panel, rules.center, nullptr);
                                         // One domain and one program path, as this sheet takes
                                         // both kinds in the same field.
                                         sheet->findChild<QPlainTextEdit*>()->setPlainText(QStringLiteral("example.com\n/usr/bin/curl"));
                                         return sheet;
                                     },
                                     [](QWidget& root) {
                                         EXPECT_TRUE(showsText(root, QStringLiteral("Add Allow List Entries")));
                                         EXPECT_EQ(root.size(), QSize(440, 265));
                                         EXPECT_TRUE(root.findChild<QPushButton*>(QStringLiteral("addButton"))->isEnabled());
                                     });
}

TEST_F(RenderTest, AddBlocklistsSheetPages) {
    // One list is subscribed already, so the page has both a list in use and ones that can be
    // chosen. Only the newly ticked one counts towards the button: "Add 1 List", not 2.
    manager->setSubscriptions({cg::subscriptionFor(*cg::BlocklistCatalog::entry("adaway"))});
    testing::renderInBothAppearances(
        QStringLiteral("add-blocklists-catalog"),
        [&] {
            auto* sheet = new AddBlocklistsSheet(*manager, desktop, rules.center, nullptr);
            // The cast holds because the sheet opens on the catalogue page; the custom address
            // tests have to switch pages first.
            static_cast<BlocklistCatalogPage*>(sheet->currentPage())->model().toggle("quorel-pro");
            return sheet;
        },
        [](QWidget& root) {
            EXPECT_TRUE(showsText(root, QStringLiteral("Ready-Made Blocklists")));
            EXPECT_EQ(root.findChild<QPushButton*>(QStringLiteral("addButton"))->text(), QStringLiteral("Add 1 List"));
        });

    // The title line is what the page should offer as the name, and the twelve entries give the
    // check something to accept.
    std::string list = "# Title: Household Trackers\n";
    for (int i = 0; i < 12; ++i) list += "0.0.0.0 pixel" + std::to_string(i) + ".tracking.example\n";
    server.route("/household.txt", {200, {}, list});
    testing::renderInBothAppearances(
        QStringLiteral("add-blocklists-custom-url"),
        [&] {
            auto* sheet = new AddBlocklistsSheet(*manager, desktop, rules.center, nullptr);
            sheet->showPage(AddBlocklistsSheet::Page::customURL);
            auto* page = static_cast<BlocklistCustomURLPage*>(sheet->currentPage());
            sheet->findChild<QLineEdit*>(QStringLiteral("urlField"))->setText(QString::fromStdString(server.url("/household.txt")));
            // The page waits for checkDelay after the last change before it checks the address.
            // The fixture's queue is moved past that delay by hand, and the wait after it covers
            // the real download from the loopback server.
            main.advance(viewmodels::BlocklistCustomURLPageModel::checkDelay);
            main.runUntil([&] { return page->model().state().kind == viewmodels::BlocklistCustomURLPageModel::CheckState::Kind::valid; });
            return sheet;
        },
        [](QWidget& root) {
            EXPECT_TRUE(showsText(root, QStringLiteral("Add Blocklist from URL")));
            auto* name = root.findChild<QLineEdit*>(QStringLiteral("nameField"));
            EXPECT_EQ(name->text(), QStringLiteral("Household Trackers"));
            // The field must have a name for screen readers too. Its accessible name is "Name",
            // while its text is the title that was read from the list.
            EXPECT_EQ(QAccessible::queryAccessibleInterface(name)->text(QAccessible::Name), QStringLiteral("Name"));
            EXPECT_TRUE(root.findChild<QPushButton*>(QStringLiteral("addButton"))->isEnabled());
        });
    testing::renderInBothAppearances(
        QStringLiteral("add-blocklists-custom-url-checking"),
        [&] {
            auto* sheet = new AddBlocklistsSheet(*manager, desktop, rules.center, nullptr);
            sheet->showPage(AddBlocklistsSheet::Page::customURL);
            // Time is not advanced here, so the check never gets past its delay. That keeps the
            // page in the checking state for the render and sends no request to the address.
            sheet->findChild<QLineEdit*>(QStringLiteral("urlField"))->setText(QStringLiteral("lists.example.org/family.txt"));
            return sheet;
        },
        [](QWidget& root) {
            EXPECT_TRUE(showsText(root, QStringLiteral("Checking the list…")));
            EXPECT_FALSE(root.findChild<QPushButton*>(QStringLiteral("addButton"))->isEnabled());
            // It used to be a still arrow: the spinner turns while the check lasts.
            auto* spinner = root.findChild<BusyIndicator*>(QStringLiteral("checkingSpinner"));
            ASSERT_NE(spinner, nullptr);
            root.show();
            EXPECT_TRUE(spinner->frames().isRunning());
        });
    testing::renderInBothAppearances(
        QStringLiteral("add-blocklists-custom-url-invalid"),
        [&] {
            auto* sheet = new AddBlocklistsSheet(*manager, desktop, rules.center, nullptr);
            sheet->showPage(AddBlocklistsSheet::Page::customURL);
            // The scheme is wrong, so the message is expected as soon as the delay has passed.
            // There is no download to wait for, hence no runUntil.
            sheet->findChild<QLineEdit*>(QStringLiteral("urlField"))->setText(QStringLiteral("ftp://lists.example/hosts"));
            main.advance(viewmodels::BlocklistCustomURLPageModel::checkDelay);
            return sheet;
        },
        [](QWidget& root) {
            EXPECT_TRUE(showsText(root, QStringLiteral("Enter the address of a list, starting with https://")));
            EXPECT_FALSE(root.findChild<QPushButton*>(QStringLiteral("addButton"))->isEnabled());
        });
}

// A download without a known size and a list being read were painted once and never moved, so a
// long download looked stuck. They move while the state lasts; nothing ticks once it ends.
TEST_F(RenderTest, ProgressWithoutAKnownEndMovesWhileItLasts) {
    using Status = viewmodels::BlocklistRowPresentation::Status;
    // Builds a row directly, without a manager, so a state can be set and held at will. Rows made
    // with the same id carry the same key, which lets the loop below change the state of one row
    // rather than swap it for another.
    auto blocklist = [](const char* id, Status status, std::optional<double> progress, const char* text) {
        viewmodels::RuleListRow row;
        row.kind = viewmodels::RuleListRow::Kind::blocklist;
        row.key = {'b', {}, id};
        viewmodels::BlocklistRowPresentation b;
        b.id = id;
        b.name = id;
        b.isEnabled = true;
        b.status = status;
        b.progress = progress;
        b.statusText = text;
        row.blocklist = std::make_shared<const viewmodels::BlocklistRowPresentation>(b);
        return row;
    };
    struct Case {
        const char* name;
        Status status;
        std::optional<double> progress;
        const char* text;
        bool moves;
    };
    // A row should move only when work is under way and its end is unknown. The download at 40 %
    // is the telling case: it has the same status as the first, but its bar shows real progress
    // and must stay still.
    const Case cases[] = {
        {"download of unknown size", Status::downloading, std::nullopt, "Downloading…", true},
        {"reading the list", Status::compiling, std::nullopt, "Reading the list…", true},
        {"download at 40 %", Status::downloading, 0.4, "Downloading… 40%", false},
        {"installed", Status::installed, std::nullopt, "52,310 domains", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewmodels::RuleListModel model;
        // Each case starts from a row at rest, so the animation has to be started by the change of
        // state and cannot be left over from the case before.
        model.setRows({blocklist("a", Status::installed, std::nullopt, "52,310 domains")});
        RuleListWidget list(model);
        list.resize(420, 60);
        list.show();
        QApplication::processEvents();
        EXPECT_FALSE(list.isAnimatingProgress());
        model.setRows({blocklist("a", c.status, c.progress, c.text)});
        EXPECT_EQ(list.isAnimatingProgress(), c.moves);
        // Two moments of the cycle look different exactly when the row moves.
        auto frameAt = [&](double phase) {
            // Sets the phase and grabs at once, with no event loop in between, so the timer cannot
            // move the phase before the picture is taken. Both calls set their own phase, so their
            // order does not matter.
            list.ruleDelegate().setAnimationPhase(phase);
            return list.viewport()->grab().toImage();
        };
        // 0.1 and 0.6 lie half a cycle apart. For a still row the two images must be equal pixel
        // for pixel, so a row that repaints differently without need fails as well.
        EXPECT_EQ(frameAt(0.1) != frameAt(0.6), c.moves);
        model.setRows({blocklist("a", Status::installed, std::nullopt, "52,310 domains")});
        EXPECT_FALSE(list.isAnimatingProgress()) << "the timer stops when the state ends";
    }
    testing::renderInBothAppearances(QStringLiteral("blocklist-rows-in-progress"), [&]() -> QWidget* {
        auto* model = new viewmodels::RuleListModel;
        model->setRows({blocklist("Downloading", Status::downloading, std::nullopt, "Downloading…"),
                        blocklist("Reading", Status::compiling, std::nullopt, "Reading the list…")});
        auto* list = new RuleListWidget(*model);
        // The widget only refers to the model, so the model is made its child and is deleted along
        // with it.
        model->setParent(list);
        // A fixed phase keeps the picture the same from run to run.
        list->ruleDelegate().setAnimationPhase(0.5);
        list->resize(420, 100);
        return list;
    });
}

TEST_F(RenderTest, RemovalConfirmation) {
    manager->setSubscriptions({cg::subscriptionFor(*cg::BlocklistCatalog::entry("adaway"))});
    BlockListView view(context);
    view.resize(480, 600);
    view.show();
    // The remove button acts on the selection, so it has to be set before the click.
    view.screen().setSelection({viewmodels::BlockListItem::blocklist("adaway")});
    QMessageBox* dialog = nullptr;
    for (const auto appearance : {testing::Appearance::dark, testing::Appearance::light}) {
        testing::setAppearance(appearance);
        // Closes the dialog of the first pass, so that the search below finds the one this click
        // opens. Closing it also serves as the cancelled removal that is checked after the loop.
        closeMessageBoxes();
        // The click returns while the dialog is still open, so the dialog can be found and
        // rendered from the same function.
        QTest::mouseClick(view.findChild<QToolButton*>(QStringLiteral("removeButton")), Qt::LeftButton);
        dialog = messageBox(QStringLiteral("removalConfirmation"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->text(), QStringLiteral("Remove “AdAway”?"));
        EXPECT_EQ(dialog->informativeText(), QStringLiteral("Brenvik stops blocking the list's entries and deletes the downloaded list."));
        testing::renderForReview(*dialog, QStringLiteral("block-list-removal-confirmation-") +
                                              (appearance == testing::Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
    // A dialog closed without confirming removed nothing.
    EXPECT_EQ(manager->subscriptions().size(), 1u);
    // The dialog of the last pass is still open and is the one confirmed here. With its only list
    // gone and no rules, the screen falls back to the empty state.
    dialog->findChild<QPushButton*>(QStringLiteral("confirmButton"))->click();
    QApplication::processEvents();
    EXPECT_TRUE(manager->subscriptions().empty());
    EXPECT_TRUE(view.screen().showsEmptyState());
}

TEST_F(RenderTest, ImportSummaryAlert) {
    cg::testing::TempDir dir;
    // Three rules, of which the title below counts two: one denies and one allows a host, while
    // the third is also limited to a port. The file mixes both actions although it is imported
    // from the Allow List.
    cg::testing::writeFile(dir / "exported.lsrules", R"({"name": "Exported", "rules": [
        {"action": "deny", "process": "any", "remote-hosts": "ads.example"},
        {"action": "allow", "process": "/usr/bin/curl", "remote-hosts": "api.example"},
        {"action": "deny", "process": "any", "remote-hosts": "port.example", "ports": "443"}]})");
    AllowListView view(context);
    view.resize(480, 600);
    view.show();
    QAction* littleSnitch = nullptr;
    // Found by its text, so the order of the import menu can change without breaking the test.
    for (auto* action : view.findChild<QToolButton*>(QStringLiteral("importMenu"))->menu()->actions()) {
        if (action->text() == QStringLiteral("Little Snitch Rules…")) littleSnitch = action;
    }
    ASSERT_NE(littleSnitch, nullptr);
    // Queued before the trigger, since the panel answers as soon as the action asks for a file.
    panel.files.push_back(dir / "exported.lsrules");
    littleSnitch->trigger();
    // The import finishes later than the click, so its summary is waited for. The lambda needs no
    // capture because messageBox is static.
    ASSERT_TRUE(main.runUntil([] { return messageBox(QStringLiteral("importSummaryAlert")) != nullptr; }));
    auto* summary = messageBox(QStringLiteral("importSummaryAlert"));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->windowTitle(), QStringLiteral("Imported 2 Little Snitch Rules"));
    // One alert is rendered twice, so it also has to take on a new appearance while it is open.
    for (const auto appearance : {testing::Appearance::dark, testing::Appearance::light}) {
        testing::setAppearance(appearance);
        testing::renderForReview(*summary, QStringLiteral("import-summary-alert-") +
                                               (appearance == testing::Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
}

TEST_F(RenderTest, ImportProgressSheet) {
    testing::renderInBothAppearances(
        QStringLiteral("import-progress-sheet"),
        [] {
            auto* sheet = new views::ImportProgressSheet(QStringLiteral("Importing Little Snitch Rules…"), nullptr);
            sheet->setProgress({42000, 100000});
            return sheet;
        },
        [](QWidget& sheet) {
            auto* count = sheet.findChild<QLabel*>(QStringLiteral("importProgressCount"));
            ASSERT_NE(count, nullptr);
            EXPECT_EQ(count->text(), QStringLiteral("Read 42,000 of 100,000 entries"));
            // The bar counts in thousandths: 42,000 of 100,000 is 42 %, or 420.
            EXPECT_EQ(sheet.findChild<QProgressBar*>(QStringLiteral("importProgressBar"))->value(), 420);
        });
}

TEST_F(RenderTest, RulesWindowTabs) {
    fillAllowList();
    viewmodels::RulesWindowModel model;
    // A plain label takes the place of the decisions screen, so the window can show that tab
    // without the services behind it. It is set before any window is built from the context.
    context.makeDecisionsScreen = [](QWidget* parent) {
        auto* label = new QLabel(QStringLiteral("decisions"), parent);
        label->setObjectName(QStringLiteral("decisionsScreen"));
        return label;
    };
    for (const auto tab : viewmodels::RuleListTabs::allCases) {
        const auto raw = QString::fromUtf8(viewmodels::RuleListTabs::rawValue(tab).data());
        // The tab is chosen before the window exists, so these renders check that a new window
        // opens on the model's tab; switching within an open window is checked after the loop.
        model.setSelectedTab(tab);
        testing::renderInBothAppearances(
            QStringLiteral("rules-window-") + raw, [&] { return new RulesWindow(context, model); },
            [&](QWidget& root) {
                auto& window = static_cast<RulesWindow&>(root);
                EXPECT_EQ(window.size(), QSize(480, 640));
                EXPECT_EQ(window.minimumSize(), QSize(420, 520));
                const auto title = viewmodels::RuleListTabs::windowTitle(tab);
                EXPECT_EQ(window.windowTitle(), QString::fromUtf8(title.data(), static_cast<int>(title.size())));
                EXPECT_TRUE(root.findChild<QToolButton*>(QStringLiteral("segment-") + raw)->isChecked());
            });
    }
    // Choosing a segment switches the screen and the title of the one window.
    RulesWindow window(context, model);
    // The click has to reach the model and come back: the segment changes the selected tab, and
    // the window then follows with its title and screen.
    window.findChild<QToolButton*>(QStringLiteral("segment-allowList"))->click();
    EXPECT_EQ(model.selectedTab(), viewmodels::RuleListTab::allowList);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Allow List"));
    EXPECT_NE(qobject_cast<AllowListView*>(window.currentScreen()), nullptr);

    // Asking again for the tab shown (its segment, "Show in Block List", the menu command) used
    // to build a new screen, losing the selection, the scroll and the filter.
    QPointer<QWidget> shown = window.currentScreen();
    // Created after the first switch, so it counts only what the repeated requests cause.
    QSignalSpy changes(&model, &viewmodels::RulesWindowModel::selectedTabChanged);
    window.findChild<QToolButton*>(QStringLiteral("segment-allowList"))->click();
    model.setSelectedTab(viewmodels::RuleListTab::allowList);
    // A screen dropped with deleteLater would still be alive at this point. Running the pending
    // deletions first makes the check of the pointer mean something.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_TRUE(shown);
    EXPECT_EQ(window.currentScreen(), shown.data());
    model.setSelectedTab(viewmodels::RuleListTab::blockList);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_NE(qobject_cast<BlockListView*>(window.currentScreen()), nullptr) << "another tab still replaces the screen";
}

// A switch between light and dark while the rules window is open: its empty state, its lists
// and the buttons under them.
TEST_F(RenderTest, RulesWindowFollowsASwitchOfAppearance) {
    // Has to come before the lists are filled, as the empty state cannot be reached afterwards.
    testing::expectFollowsAppearanceChange(QStringLiteral("block-list-empty-switch"), [&] {
        auto* view = new BlockListView(context);
        view->resize(480, 600);
        return view;
    });
    fillBlockList();
    fillAllowList();
    viewmodels::RulesWindowModel model;
    for (const auto tab : {viewmodels::RuleListTab::blockList, viewmodels::RuleListTab::allowList}) {
        // Set before the call, so the window opens on this tab and only its appearance changes
        // while it is open.
        model.setSelectedTab(tab);
        testing::expectFollowsAppearanceChange(
            QStringLiteral("rules-window-switch-") + QString::fromUtf8(viewmodels::RuleListTabs::rawValue(tab).data()),
            [&] { return new RulesWindow(context, model); });
    }
}

}  // namespace
}  // namespace brenvik::views
