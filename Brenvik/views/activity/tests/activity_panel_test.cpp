// The bar above the table and the table's links to the map, the Block List and the reveal
// requests, driven through the widgets of a shown main window.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <set>

#include "foundation/app_config.h"
#include "foundation/notification_names.h"
#include "installed_desktop_entries.h"
#include "temp_dir.h"
#include "views/activity/tests/main_window_world.h"

namespace brenvik::views {
namespace {

using testing::MainWindowWorld;
using testing::ShownWindow;
using testing::fewPrograms;
using viewmodels::HierarchicalTableItem;
using viewmodels::RowIDSet;
using Interval = cg::RecentFlowsTimeInterval;


// Looks only through the rows the model shows after its filters, so a process hidden by a search
// or a map pick gives nullopt just like one that does not exist. The kind is tested first, so
// processRef() is read on process rows alone. The item is returned by value and does not refer
// into the model's list.
std::optional<HierarchicalTableItem> processNamed(const viewmodels::FlowListViewModel& model, const std::string& name) {
    for (const auto& item : model.filteredTableItems()) {
        if (item.kind() == HierarchicalTableItem::Kind::process && item.processRef()->name() == name) return item;
    }
    return std::nullopt;
}

// isVisibleTo skips a button that is hidden itself or sits on a hidden page inside the window, so
// a text used on several pages finds the one on show. Gives nullptr when there is none, so callers
// assert before they click.
QPushButton* buttonNamed(QWidget& window, const QString& text) {
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisibleTo(&window)) return button;
    }
    return nullptr;
}

// Every time range from the menu: stored in the model and the preferences (also when it is the
// one already chosen), the table read again, the face's short text and one checkmark.
TEST(ActivityPanelTest, TimeRangeMenuChoosesStoresReloadsAndChecks) {
    MainWindowWorld w(fewPrograms(40));
    ShownWindow s(w);
    auto* button = s.window->panel()->timeRangeButton();
    std::vector<std::string> menu;
    // Separators become "--", so a single comparison covers the texts, their order and the
    // grouping.
    for (QAction* action : button->menu()->actions()) menu.push_back(action->isSeparator() ? "--" : action->text().toStdString());
    EXPECT_EQ(menu, (std::vector<std::string>{"Last 15 minutes", "Last hour", "--", "Last 24 hours", "--", "Last 7 days", "Last 30 days"}));

    struct Case {
        const char* item;
        Interval interval;
        const char* face;
    };
    const Case cases[] = {
        {"Last 24 hours", Interval::last24Hours, "24h"}, {"Last hour", Interval::lastHour, "1h"},
        {"Last 30 days", Interval::last30Days, "30d"},   {"Last 7 days", Interval::last7Days, "7d"},
        {"Last 15 minutes", Interval::last15Minutes, "15m"},
        {"Last 15 minutes", Interval::last15Minutes, "15m"},  // already chosen: stored and read again all the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        // Stores a range other than the expected one first, so the "stored" check cannot pass on a
        // leftover value. For "Last hour" that is 7 days, for the others it is the last hour. The
        // repeated "Last 15 minutes" needs this most: without it the preference would already hold
        // the answer.
        cg::AppConfig::shared().setSelectedTimeInterval(Interval::lastHour == c.interval ? Interval::last7Days : Interval::lastHour);
        for (QAction* action : button->menu()->actions()) {
            if (action->text() == c.item) action->trigger();
        }
        EXPECT_EQ(w.world.model->selectedTimeInterval(), c.interval);
        EXPECT_EQ(cg::AppConfig::shared().selectedTimeInterval(), c.interval) << "stored";
        // trigger() runs its slots before it returns, so this looks at the moment before the main
        // queue has had a turn. The read may only appear after runAll() below.
        EXPECT_EQ(w.world.reads->pendingCount(), 0u) << "the menu does not read itself";
        w.world.main.runAll();
        EXPECT_GT(w.world.reads->pendingCount(), 0u) << "the table is read again";
        // Finishes the reads just counted, which also lets the next case start from zero pending.
        w.world.settle();
        EXPECT_EQ(button->text().toStdString(), c.face);
        for (QAction* action : button->menu()->actions()) {
            // The checkmark is the action's icon: the chosen action must have one and the others
            // must not. Separators carry no range and are left out.
            if (!action->isSeparator()) { EXPECT_EQ(!action->icon().isNull(), action->text() == c.item) << action->text().toStdString(); }
        }
    }
}

// The table tells the map what the selection covers, and a pick on the map filters the table.
TEST(ActivityPanelTest, SelectionGoesToTheMapAndAMapPickFiltersTheTable) {
    MainWindowWorld w(fewPrograms(60));
    ShownWindow s(w);
    auto& model = *w.world.model;
    // Declared before the token, so it outlives the observer that writes to it. Sets make the
    // order of codes and repeated codes irrelevant, while the vector still counts the posts.
    std::vector<std::set<std::string>> posted;
    auto token = w.world.local->addObserver(cg::notifications::MapSelectionChangedNotification, [&posted](const cg::Notification& n) {
        std::set<std::string> codes;
        // at() throws when the key is missing, so a post without codes fails the test instead of
        // counting as an empty selection.
        for (const auto& code : n.userInfo.at("selectedRegionCodes")) codes.insert(code.get<std::string>());
        posted.push_back(std::move(codes));
    });
    const auto spotify = processNamed(model, "Spotify");
    ASSERT_TRUE(spotify);
    std::set<std::string> spotifyCodes;
    for (const auto* c : w.world.fixture.connectionsOf("Spotify")) {
        // A connection without a region code adds nothing to what the map is expected to receive.
        if (c->regionCode) spotifyCodes.insert(*c->regionCode);
    }
    model.setSelection({spotify->id()});
    model.setSelection({});
    // Exactly two posts: Spotify's codes, then an empty set. Clearing the selection must be
    // announced too, and one post more or less fails the comparison.
    EXPECT_EQ(posted, (std::vector<std::set<std::string>>{spotifyCodes, {}}));

    struct Pick {
        const char* name;
        nlohmann::json userInfo;
        std::set<std::string> filter;
    };
    // In nlohmann's JSON the outer braces make an object, as they hold a pair starting with a
    // string, and the inner ones an array. The pick without codes comes last, so it has the filter
    // {"JP", "SE"} to clear.
    const Pick picks[] = {
        {"one country", {{"regionCodes", {"SE"}}}, {"SE"}},
        {"two", {{"regionCodes", {"SE", "JP"}}}, {"JP", "SE"}},
        {"no codes", nlohmann::json::object(), {}},
    };
    for (const auto& p : picks) {
        SCOPED_TRACE(p.name);
        w.world.local->post(cg::notifications::MapEndpointSelectedNotification, {}, p.userInfo);
        w.world.settle();
        EXPECT_EQ(model.mapSelectedRegionCodesFilter(), p.filter);
        EXPECT_TRUE(processNamed(model, "Spotify")) << "it has connections in Sweden";
        EXPECT_EQ(processNamed(model, "Firefox").has_value(), p.filter.empty()) << "it has none";
    }
}

// A reveal request scrolls the row into view and is then cleared; one for a row the table does
// not show is cleared too.
TEST(ActivityPanelTest, RevealScrollsToTheRowAndClearsTheRequest) {
    MainWindowWorld w(fewPrograms(400));
    ShownWindow s(w);
    auto& model = *w.world.model;
    // With every group open, the last item is far enough down to need scrolling; the assertion
    // below stops the test if it is not.
    model.expandAll();
    w.world.settle();
    QApplication::processEvents();
    const auto& items = model.filteredTableItems();
    ASSERT_FALSE(items.empty());
    const auto last = items.back().id();
    // visualRect is in viewport coordinates and empty for a row the view lacks, so this alone
    // would also pass for an unknown row. The same check after the reveal, expected true, rules
    // that out.
    ASSERT_FALSE(s.view->viewport()->rect().intersects(s.view->visualRect(s.view->treeModel()->indexForRowID(last))))
        << "the row starts out of view";

    model.setRowToReveal(last);
    w.world.main.runAll();
    QApplication::processEvents();
    EXPECT_TRUE(s.view->viewport()->rect().intersects(s.view->visualRect(s.view->treeModel()->indexForRowID(last))));
    EXPECT_FALSE(model.rowToReveal());

    // Taken after the first reveal has scrolled, so a jump back to the top would be noticed as
    // well.
    const int scrolled = s.view->verticalScrollBar()->value();
    model.setRowToReveal("process:999999");
    w.world.main.runAll();
    QApplication::processEvents();
    EXPECT_FALSE(model.rowToReveal());
    EXPECT_EQ(s.view->verticalScrollBar()->value(), scrolled);
}

// A search that finds no row but matches Block List rules offers to show exactly those rules;
// "Clear Search" brings the table back.
TEST(ActivityPanelTest, NoResultsShowsMatchingRulesInTheBlockListAndClearsTheSearch) {
    MainWindowWorld w(fewPrograms(60));
    w.world.installFixtureRules();
    w.blockList->reload();
    ShownWindow s(w);
    auto& model = *w.world.model;
    int shown = 0;
    auto token = w.world.local->addObserver(cg::notifications::ShowBlockListFromMenuNotification, [&shown](const cg::Notification&) { ++shown; });
    model.setSearchText("visualstudio");
    w.world.settle();
    QApplication::processEvents();
    ASSERT_NE(s.window->panel()->currentContent(), s.window->panel()->tableView());

    std::set<cg::UUID> matching;
    for (const auto& rule : w.blockList->blockRules()) {
        if (rule.matchesSearch("visualstudio")) matching.insert(rule.id);
    }
    // Without this, an empty set on both sides would let the reveal check below pass with nothing
    // revealed.
    ASSERT_EQ(matching.size(), 1u);
    auto* show = buttonNamed(*s.window, QStringLiteral("Show in Block List"));
    ASSERT_TRUE(show);
    show->click();
    EXPECT_EQ(w.blockList->ruleIDsToReveal(), matching);
    EXPECT_EQ(shown, 1);

    auto* clear = buttonNamed(*s.window, QStringLiteral("Clear Search"));
    ASSERT_TRUE(clear);
    clear->click();
    w.world.settle();
    QApplication::processEvents();
    EXPECT_EQ(model.searchText(), "");
    EXPECT_EQ(s.window->panel()->currentContent(), s.window->panel()->tableView());
}

// Twelve rules match: three lines, "and 9 more", and the button reveals all twelve; with the
// Block List off every line says so. An app rule shows the icon of its app's desktop entry.
TEST(ActivityPanelTest, BlockListMatchesCountTheRestSayWhenTheListIsOffAndRevealAll) {
    cg::testing::TempDir dir;
    // One solid colour keeps the centre pixel the same at whatever size the icon is drawn.
    const QColor iconColour(10, 160, 60);
    QImage icon(48, 48, QImage::Format_ARGB32);
    icon.fill(iconColour);
    const auto iconPath = (dir / "notes.png").string();
    ASSERT_TRUE(icon.save(QString::fromStdString(iconPath)));
    cg::testing::writeFile(dir / "notes-app/notes", "");
    // canonical() resolves symbolic links and throws when the path does not exist, so the file is
    // written first. The rule and the Exec line then share exactly the same path.
    const auto program = std::filesystem::canonical(dir / "notes-app/notes").string();
    cg::testing::ScopedBundleLookup entries(std::make_shared<cg::testing::InstalledDesktopEntries>(
        std::vector<std::pair<std::string, std::string>>{
            {"org.example.Notes", "[Desktop Entry]\nName=Notes\nExec=" + program + "\nIcon=" + iconPath + "\nType=Application\n"}}));

    MainWindowWorld w(fewPrograms(40));
    // One app rule and eleven domain rules make twelve. Three are listed, which leaves 12 - 3 = 9
    // for the "and 9 more" line.
    std::vector<cg::BlockRule> rules{cg::BlockRule(std::nullopt, program)};
    for (int i = 0; i < 11; ++i) rules.emplace_back("notes" + std::to_string(i) + ".example");
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "Block List on" : "Block List off");
        w.world.blockRules.replaceRules(rules, enabled);
        w.blockList->reload();
        w.world.model->setSearchText("notes");
        w.world.settle();
        // Built after the search has settled, and anew in each pass, so the labels collected below
        // belong to this pass alone.
        ShownWindow s(w);
        auto& window = *s.window;
        const auto icons = window.findChildren<QLabel*>(QStringLiteral("blockListMatchIcon"));
        ASSERT_EQ(icons.size(), 3);
        const QImage first = icons.front()->pixmap().toImage();
        EXPECT_EQ(first.pixelColor(first.width() / 2, first.height() / 2), iconColour) << "the app's own icon";
        std::vector<std::string> lines;
        for (auto* label : window.findChildren<QLabel*>()) {
            // Hidden labels are left out, otherwise texts from pages not on show would be counted
            // too.
            if (label->isVisibleTo(&window)) lines.push_back(label->text().toStdString());
        }
        const auto shown = [&lines](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
        EXPECT_EQ(shown("Notes"), 1);
        EXPECT_EQ(shown("notes0.example"), 1);
        EXPECT_EQ(shown("and 9 more"), 1);
        // Each of the three listed rules carries the state text once, and the next line makes sure
        // that no line carries the other one.
        EXPECT_EQ(shown(enabled ? "Blocked by the Block List" : "On the Block List, which is off"), 3);
        EXPECT_EQ(shown(enabled ? "On the Block List, which is off" : "Blocked by the Block List"), 0);

        auto* show = buttonNamed(window, QStringLiteral("Show in Block List"));
        ASSERT_TRUE(show);
        show->click();
        // All twelve, not just the three listed.
        EXPECT_EQ(w.blockList->ruleIDsToReveal().size(), 12u);
        // Empties the search so that the next pass enters "notes" afresh, against the list in its
        // other state.
        w.world.model->setSearchText("");
        w.world.settle();
    }
}

}  // namespace
}  // namespace brenvik::views
