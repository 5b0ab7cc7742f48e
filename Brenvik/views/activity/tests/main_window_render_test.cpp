/*
 * Renders the main window over a fixture database and checks what it shows: labels, tooltips,
 * banner, empty states, icons and table rows. Each test prepares a MainWindowWorld, then hands a
 * render helper a lambda that builds a window from that world and, except in the appearance switch
 * test, a second lambda that checks the widget. The window's callbacks read the world through
 * references, so health, failures and rules are set before rendering, and button presses come back
 * as entries in the world's action list. Changes to filters or search text made on the model are
 * followed by settle() before the window is built.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <algorithm>

#include "render_for_review.h"
#include "views/activity/activity_panel.h"
#include "views/activity/activity_table_view.h"
#include "views/activity/tests/main_window_world.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace brenvik::views {
namespace {

using testing::MainWindowWorld;
using viewmodels::HierarchicalTableItem;

cg::fixture::ActivityFixtureOptions fewAppsToRender() {
    cg::fixture::ActivityFixtureOptions o;
    o.flowCount = 60;
    o.appCount = 4;
    o.systemProgramCount = 3;
    o.trafficHistoryMinutes = 0;
    return o;
}

// Compares the whole text, so a label that merely contains it doesn't count. isVisibleTo(&w) asks
// whether the label would show if w were shown; a label inside a hidden child of w is skipped, and
// w itself need not be on screen.
bool hasLabel(QWidget& w, const QString& text) {
    for (auto* label : w.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&w) && label->text() == text) return true;
    }
    return false;
}

// The first process row of the table that is not the system header.
std::optional<HierarchicalTableItem> firstApp(const viewmodels::FlowListViewModel& model) {
    // The item is returned by value, so callers can still use its id after expanding rows has
    // changed the model's list.
    for (const auto& item : model.filteredTableItems()) {
        if (item.kind() == HierarchicalTableItem::Kind::process) return item;
    }
    return std::nullopt;
}

TEST(MainWindowRenderTest, ActivityOfAFewAppsWithOneExpanded) {
    MainWindowWorld w(fewAppsToRender());
    auto app = firstApp(*w.world.model);
    ASSERT_TRUE(app);
    // Both rows are expanded on the model before a window exists. The window therefore has to take
    // its expansion state from the model, which the isExpanded check below confirms.
    w.world.model->setExpanded(app->id(), true);
    w.world.model->setExpanded(viewmodels::kSystemProcessesHeaderID, true);
    // release() gives up the unique_ptr, so the window outlives the lambda and passes to the
    // helper as a raw pointer. The lambda builds a new window each time it is called.
    testing::renderInBothAppearances(
        "main-window-few-apps", [&] { return w.makeWindow().release(); },
        [&](QWidget& widget) {
            auto& window = static_cast<MainWindow&>(widget);
            EXPECT_EQ(window.windowTitle(), "Brenvik");
            EXPECT_EQ(window.panel()->currentContent(), window.panel()->tableView());
            EXPECT_EQ(window.rulesButton()->text(), "Block List");
            EXPECT_EQ(window.rulesButton()->toolTip(), "Manage your Block List");
            EXPECT_EQ(window.modeButton()->accessibleName(), "Connection Mode: Allow All");
            EXPECT_EQ(window.panel()->searchField()->placeholderText(), "Filter processes, domains (Ctrl+F)");
            EXPECT_EQ(window.panel()->timeRangeButton()->text(), "15m");
            EXPECT_EQ(window.panel()->outcomeFilterButton()->toolTip(), "Show blocked connections only");
            EXPECT_FALSE(window.panel()->banner()->isVisibleTo(&window));
            auto* view = window.panel()->tableView();
            EXPECT_TRUE(view->isExpanded(view->treeModel()->indexForRowID(app->id())));
            // rowCount() without a parent counts top-level rows only. The children of the two
            // expanded rows are not in this number, so it must equal the model's own list.
            EXPECT_EQ(view->treeModel()->rowCount(), static_cast<int>(w.world.model->filteredTableItems().size()));
        });
}

TEST(MainWindowRenderTest, EmptyDatabaseAndTheEmptyStates) {
    cg::fixture::ActivityFixtureOptions o = fewAppsToRender();
    // Zero connections is a different empty state from a filter that hides them all: each has its
    // own title, and this test covers three of them.
    o.flowCount = 0;
    MainWindowWorld w(o);
    testing::renderInBothAppearances(
        "main-window-empty", [&] { return w.makeWindow().release(); },
        [&](QWidget& widget) {
            auto& window = static_cast<MainWindow&>(widget);
            EXPECT_TRUE(hasLabel(window, "No Network Activity"));
            EXPECT_TRUE(hasLabel(window, "Network connections will appear here when apps start making requests"));
        });

    // The outcome filter on with nothing blocked, then a search that matches nothing.
    MainWindowWorld few(fewAppsToRender());
    // None of the fixture's rules are installed yet, so no connection counts as blocked and the
    // filter empties the table.
    few.world.model->setConnectionOutcomeFilterEnabled(true);
    few.world.settle();
    testing::renderInBothAppearances(
        "main-window-no-blocked", [&] { return few.makeWindow().release(); },
        [&](QWidget& widget) {
            EXPECT_TRUE(hasLabel(widget, "No Blocked Connections"));
            // The tooltip names what the next press does, so it changes with the state: with the
            // filter off it reads "Show blocked connections only".
            EXPECT_EQ(static_cast<MainWindow&>(widget).panel()->outcomeFilterButton()->toolTip(), "Show all connections");
        });
    // The same world is used again, so the outcome filter goes off first. Otherwise the table
    // would stay empty because of it and the search would not be what is tested.
    few.world.model->setConnectionOutcomeFilterEnabled(false);
    few.world.installFixtureRules();
    few.world.model->setSearchText("visualstudio");
    few.world.settle();
    testing::renderInBothAppearances(
        "main-window-no-results", [&] { return few.makeWindow().release(); },
        [&](QWidget& widget) {
            EXPECT_TRUE(hasLabel(widget, "No Results Found"));
            EXPECT_TRUE(hasLabel(widget, "No processes or network connections match 'visualstudio' in the last 15 minutes"));
        });
}

// The matches used to show a generic symbol for an app rule instead of the app's icon.
TEST(MainWindowRenderTest, BlockListMatchesShowTheAppsIcon) {
    MainWindowWorld w(fewAppsToRender());
    // One rule names a process and no domain, the other only a domain. Both have to match the
    // search text set below, which is why two icons are expected.
    w.world.blockRules.replaceRules({cg::BlockRule(std::nullopt, std::string(cg::Process::systemNetworkProcessBlockIdentifier)),
                                     cg::BlockRule(std::string("system-network.example"))},
                                    true);
    // The list model was created with the world, before these rules replaced the stored ones, so
    // it is told to read them again.
    w.blockList->reload();
    w.world.model->setSearchText("system-network");
    w.world.settle();
    testing::renderInBothAppearances(
        "main-window-block-list-matches", [&] { return w.makeWindow().release(); },
        [&](QWidget& widget) {
            // QImage equality compares the pixels, so the expected picture has to be made at the
            // same size as the one in the window.
            const QImage network = symbolIcon(QStringLiteral("network")).pixmap(24, 24).toImage();
            const auto icons = widget.findChildren<QLabel*>(QStringLiteral("blockListMatchIcon"));
            ASSERT_EQ(icons.size(), 2);
            std::vector<QImage> shown;
            for (auto* icon : icons) shown.push_back(icon->pixmap().toImage());
            // Exactly one of the two labels may show the network icon: the process rule's. A count
            // of 2 would mean that the domain rule had taken it as well.
            EXPECT_EQ(std::count(shown.begin(), shown.end(), network), 1) << "the system network process rule shows its icon";
            EXPECT_EQ(std::count(shown.begin(), shown.end(), symbolPixmap(QStringLiteral("app.badge"), 18,
                                                                            systemColor(SystemColor::secondaryLabel)).toImage()),
                      0);
        });
}

TEST(MainWindowRenderTest, BlockedRowsAndTheHealthBanner) {
    MainWindowWorld w(fewAppsToRender());
    w.world.installFixtureRules();
    // The world's isRunning source answers false for a process with this name, so the first app's
    // rows are drawn as those of a closed app.
    w.closedApp = firstApp(*w.world.model)->processRef()->name();
    for (const auto& item : w.world.model->filteredTableItems()) {
        if (item.kind() == HierarchicalTableItem::Kind::process) w.world.model->setExpanded(item.id(), true);
    }
    // A stopped host's banner told the person to restart the computer and offered nothing; a
    // refused switch or restart said nothing at all.
    struct Case {
        // An empty failure means that the banner's failure label must stay hidden. The last field
        // is the word the world records when the banner's button is pressed.
        const char* name;
        cg::NetworkExtensionHealth health;
        std::optional<std::string> failure;
        QString button;
        const char* pressed;
    };
    const std::string noAgent = cg::filterChangeFailureMessage({"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", ""});
    for (const Case& c : {Case{"main-window-blocked-not-running", cg::NetworkExtensionHealth::notRunning, std::nullopt,
                               "Start Filter Service", "start"},
                          Case{"main-window-blocked-turned-off", cg::NetworkExtensionHealth::turnedOff, std::nullopt,
                               "Turn On", "turn on"},
                          Case{"main-window-turn-on-refused", cg::NetworkExtensionHealth::turnedOff, noAgent, "Turn On",
                               "turn on"}}) {
        SCOPED_TRACE(c.name);
        // The environment's lambdas read these fields when called, so one world serves all three
        // cases without being rebuilt.
        w.health = c.health;
        w.filterFailure = c.failure;
        w.actions.clear();
        testing::renderInBothAppearances(
            c.name,
            [&] {
                auto* window = w.makeWindow().release();
                window->resize(640, 1000);
                return window;
            },
            [&](QWidget& widget) {
                auto& window = static_cast<MainWindow&>(widget);
                auto* banner = window.panel()->banner();
                EXPECT_TRUE(banner->isVisibleTo(&window));
                EXPECT_EQ(banner->titleLabel()->text(), "Brenvik isn't filtering");
                EXPECT_FALSE(banner->messageLabel()->text().contains("Restart your computer"));
                ASSERT_TRUE(banner->actionButton()->isVisibleTo(&window));
                EXPECT_EQ(banner->actionButton()->text(), c.button);
                EXPECT_EQ(banner->failureLabel()->isVisibleTo(&window), c.failure.has_value());
                if (c.failure) { EXPECT_EQ(banner->failureLabel()->text().toStdString(), *c.failure); }
                banner->actionButton()->click();
                // The whole list is compared, so a second call or the wrong callback fails too:
                // "Start Filter Service" must leave exactly {"start"}.
                EXPECT_EQ(w.actions, std::vector<std::string>{c.pressed});
                // The check runs again for the other appearance. Without clearing, its list would
                // hold two entries and the comparison would fail.
                w.actions.clear();
            });
    }
}

// 100,000 connections take seconds to write, more than a test may spend in CI: rendered for
// review only (BRENVIK_SCREENSHOTS set). The benchmark covers the table at 300,000.
TEST(MainWindowRenderTest, HundredThousandConnections) {
    // GTEST_SKIP returns from the test at once, before the database is written.
    if (qEnvironmentVariableIsEmpty("BRENVIK_SCREENSHOTS")) GTEST_SKIP() << "rendered for review only";
    cg::fixture::ActivityFixtureOptions o;
    o.flowCount = 100'000;
    o.trafficHistoryMinutes = 0;
    MainWindowWorld w(o);
    w.world.installFixtureRules();
    auto app = firstApp(*w.world.model);
    ASSERT_TRUE(app);
    w.world.model->setExpanded(app->id(), true);
    testing::renderInBothAppearances(
        "main-window-100k", [&] { return w.makeWindow().release(); },
        [&](QWidget& widget) {
            auto& window = static_cast<MainWindow&>(widget);
            auto* tree = window.panel()->tableView()->treeModel();
            // Counts the children of the expanded app's row, not the top-level rows.
            EXPECT_GT(tree->rowCount(tree->indexForRowID(app->id())), 1000);
        });
}

// A switch between light and dark while the window is open: its toolbar, search row, banner and
// empty states kept the colours and symbols of the appearance it was built in, and the rows kept
// the generic app icon and the System gear drawn in the old palette (dark on a dark table).
TEST(MainWindowRenderTest, FollowsASwitchOfAppearance) {
    struct Case {
        const char* name;
        int flows;
        cg::NetworkExtensionHealth health;
        bool searchWithoutResults;
    };
    // The three cases differ in what fills the window: the banner above a table, the empty state
    // of a database without connections, and the one of a search without results.
    for (const Case& c : {Case{"main-window-switch-banner", 60, cg::NetworkExtensionHealth::notRunning, false},
                          Case{"main-window-switch-no-activity", 0, cg::NetworkExtensionHealth::running, false},
                          Case{"main-window-switch-no-results", 60, cg::NetworkExtensionHealth::running, true}}) {
        SCOPED_TRACE(c.name);
        cg::fixture::ActivityFixtureOptions o = fewAppsToRender();
        o.flowCount = c.flows;
        MainWindowWorld w(o);
        w.health = c.health;
        testing::expectFollowsAppearanceChange(c.name, [&] {
            auto* window = w.makeWindow().release();
            window->resize(760, 640);
            // The text goes into the field of a window already shown, not into the model, so the
            // search takes the path a person's typing would. Pending events are handled before the
            // window is handed over.
            if (c.searchWithoutResults) {
                window->show();
                auto* search = window->findChild<QLineEdit*>();
                search->setText(QStringLiteral("nothing-matches-this"));
                QApplication::processEvents();
            }
            return window;
        });
    }
}

}  // namespace
}  // namespace brenvik::views
