#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <set>

#include "viewmodels/map_view_model.h"
#include "views/activity/tests/main_window_world.h"
#include "views/map/map_view.h"

namespace brenvik::viewmodels {
namespace {

using testing::MainWindowWorld;
using Kind = HierarchicalTableItem::Kind;

cg::fixture::ActivityFixtureOptions fewApps() {
    cg::fixture::ActivityFixtureOptions o;
    o.flowCount = 80;
    o.appCount = 5;
    o.systemProgramCount = 3;
    o.trafficHistoryMinutes = 0;
    return o;
}

// The menu as one line per entry: "Title [symbol]", "(off)" when disabled, "!" when destructive,
// "--" for a separator.
std::vector<std::string> lines(const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& m : menu) {
        if (m.isSeparator) {
            out.push_back("--");
            continue;
        }
        std::string line = m.title.toStdString() + " [" + m.symbol.toStdString() + "]";
        if (!m.enabled) line += " (off)";
        if (m.destructive) line += " !";
        out.push_back(line);
    }
    return out;
}

struct Rows {
    std::optional<HierarchicalTableItem> header, allowedApp, blockedApp, allowedFlow, blockedFlow, addressGroup;
};

// Rows of the fixture by what the menu cares about (after the fixture's rules are installed).
Rows findRows(const FlowListViewModel& model, const BlockListViewModel& blockList) {
    // Blocked by a rule for all apps that names this destination exactly.
    Rows r;
    const auto& policy = *blockList.services().policy;
    std::function<void(const HierarchicalTableItem&)> visit = [&](const HierarchicalTableItem& row) {
        switch (row.kind()) {
            case Kind::systemProcessesHeader: r.header = row; break;
            case Kind::ipHeader:
                if (!r.addressGroup) r.addressGroup = row;
                break;
            case Kind::process: {
                const auto status = blockList.blockStatus(nullptr, row.processRef().get());
                if (status == RuleBlockStatus::notBlocked && !r.allowedApp && row.processRef()->bundleID()) r.allowedApp = row;
                if (status == RuleBlockStatus::blockedByRule && !r.blockedApp) r.blockedApp = row;
                break;
            }
            case Kind::flow: {
                // By the rules' verdicts, whether the host applies them or not. Desktop apps only
                // (system programs stay allowed in Block All mode).
                const auto blocked = [&](const cg::Flow* f) { return cg::isBlocked(policy.cachedDecision(f, row.processRef().get())); };
                if (blocked(nullptr) || row.processRef()->executablePath().rfind("/usr/", 0) == 0) break;
                const bool forAllApps = !blockList.ruleIDsMatchingFlow(*row.flowRef(), nullptr).empty();
                if (blocked(row.flowRef().get()) && forAllApps && !r.blockedFlow) r.blockedFlow = row;
                if (!blocked(row.flowRef().get()) && !r.allowedFlow) r.allowedFlow = row;
                break;
            }
            case Kind::ipFlow: break;
        }
        if (auto kids = row.children()) {
            for (const auto& child : *kids) visit(child);
        }
    };
    for (const auto& row : model.filteredTableItems()) visit(row);
    return r;
}

struct MenuWorld : MainWindowWorld {
    explicit MenuWorld(bool hostAppliesRules = true) : MainWindowWorld(fewApps(), hostAppliesRules) {
        world.installFixtureRules();
        ActivityTableActions::Hooks hooks;
        hooks.copyText = [this](const QString& t) { copied.push_back(t); };
        hooks.revealInFileManager = [this](const std::string& p) { revealed.push_back(p); };
        hooks.showInMap = [this](const std::vector<std::string>& codes) { mapped.push_back(codes); };
        hooks.showTrafficPopover = [this](const HierarchicalTableItem& row) { popovers.push_back(row.id()); };
        hooks.now = [] { return 1.7e9 + 5; };
        actions = std::make_unique<ActivityTableActions>(*world.model, *blockList, *allowList, sources(), std::move(hooks));
        rows = findRows(*world.model, *blockList);
    }
    std::unique_ptr<ActivityTableActions> actions;
    Rows rows;
    std::vector<std::vector<std::string>> mapped;
    std::vector<RowID> popovers;
};

TEST(ActivityMenuTest, EntriesPerRowKindAndRuleState) {
    MenuWorld w;
    ASSERT_TRUE(w.rows.header && w.rows.allowedApp && w.rows.blockedApp && w.rows.allowedFlow && w.rows.blockedFlow);
    const std::string allowedAppName = w.rows.allowedFlow->processRef()->name();
    const std::string blockedFlowApp = w.rows.blockedFlow->processRef()->name();
    const bool reveal = w.rows.allowedApp->processRef()->canRevealInFinder();

    std::vector<std::string> allowedApp = {"Add to Block List [hand.raised]", "Block Until Quit [hand.raised.circle]", "--",
                                           "Show Bandwidth\u2026 [chart.bar.xaxis]", "Show in Map [map]", "--",
                                           "App Details\u2026 [info.circle]", "--", "Copy Path [doc.on.doc]"};
    if (reveal) allowedApp.push_back("Show In File Manager\u2026 [folder]");
    for (const char* tail : {"--", "Expand All [arrow.up.left.and.arrow.down.right]", "Collapse All [arrow.down.right.and.arrow.up.left]",
                             "--", "Sort Alphabetically [line.3.horizontal.decrease]", "--", "Delete [trash] !"}) {
        allowedApp.push_back(tail);
    }

    struct Case {
        const char* name;
        RowIDSet ids;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"app not blocked", {w.rows.allowedApp->id()}, allowedApp},
        {"connection allowed",
         {w.rows.allowedFlow->id()},
         {"Block in " + allowedAppName + " [hand.raised]", "Block in All Apps [hand.raised.square.on.square]", "--",
          "Show Bandwidth\u2026 [chart.bar.xaxis]", "Show in Map [map]", "--",
          std::string(w.rows.allowedFlow->flowRef()->hostname() ? "Copy Domain" : "Copy IP") + " [doc.on.doc]", "--",
          "Expand All [arrow.up.left.and.arrow.down.right]", "Collapse All [arrow.down.right.and.arrow.up.left]", "--",
          "Sort Alphabetically [line.3.horizontal.decrease]"}},
        {"header", {w.rows.header->id()},
         {"Show Bandwidth\u2026 [chart.bar.xaxis]", "--", "Expand All [arrow.up.left.and.arrow.down.right]",
          "Collapse All [arrow.down.right.and.arrow.up.left]"}},
        {"nothing", {}, {}},
        {"a row no longer shown", {"process:999999"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines(w.actions->contextMenu(c.ids)), c.expected);
    }

    // Two rows: the menu of the first id in order ("process:" before "systemProcessesHeader"),
    // without bandwidth.
    auto two = lines(w.actions->contextMenu({w.rows.header->id(), w.rows.allowedApp->id()}));
    ASSERT_GT(two.size(), 3u);
    EXPECT_EQ(two[0], "Add to Block List [hand.raised]");
    EXPECT_EQ(two[3], "Show Bandwidth\u2026 [chart.bar.xaxis] (off)");

    // Blocked app (its own rule): the rule entry turns round, no Block Until Quit.
    auto blockedApp = lines(w.actions->contextMenu({w.rows.blockedApp->id()}));
    EXPECT_EQ(blockedApp.front(), "Remove from Block List [shield.slash]");
    EXPECT_EQ(std::count(blockedApp.begin(), blockedApp.end(), "Block Until Quit [hand.raised.circle]"), 0);
    // A connection blocked by a rule for all apps: "Allow in" its app, and the all-apps entry removes that rule.
    auto blockedFlow = lines(w.actions->contextMenu({w.rows.blockedFlow->id()}));
    EXPECT_EQ(blockedFlow[0], "Allow in " + blockedFlowApp + " [shield.slash]");
    EXPECT_EQ(blockedFlow[1], "Remove from Block List (All Apps) [checkmark.shield]");
    // Block All mode: a connection it blocks offers "Unblock in"; sorting shows its checkmark.
    w.world.setMode(cg::ConnectionHandlingMode::blockAll);
    w.world.model->setSortedAlphabetically(true);
    std::optional<HierarchicalTableItem> blockedByMode;
    for (const auto& row : w.world.model->filteredTableItems()) {
        if (row.kind() != Kind::process || blockedByMode) continue;
        for (const auto& f : row.processRef()->flows()) {
            if (w.world.policy.cachedDecision(f.get(), row.processRef().get()) == cg::ConnectionPolicyDecision::blockedByBlockAll) {
                blockedByMode = HierarchicalTableItem::flow(f, row.processRef());
                break;
            }
        }
    }
    ASSERT_TRUE(blockedByMode);
    auto unblock = lines(w.actions->contextMenu({blockedByMode->id()}));
    EXPECT_EQ(unblock[0], "Unblock in " + blockedByMode->processRef()->name() + " [shield.slash]");
    EXPECT_EQ(unblock.back(), "Sort Alphabetically [checkmark]");
}

TEST(ActivityMenuTest, CommandsActOnTheMenuRow) {
    MenuWorld w;
    ASSERT_TRUE(w.rows.allowedApp && w.rows.allowedFlow && w.rows.header);
    auto& model = *w.world.model;

    // Copy: the destination, and the path exactly as stored.
    w.actions->perform(activity_action::copyDestination, {w.rows.allowedFlow->id()});
    w.actions->perform(activity_action::copyPath, {w.rows.allowedApp->id()});
    ASSERT_EQ(w.copied.size(), 2u);
    EXPECT_EQ(w.copied[0].toStdString(), flowDestination(*w.rows.allowedFlow->flowRef()));
    EXPECT_EQ(w.copied[1].toStdString(), w.rows.allowedApp->processRef()->executablePath());

    // Show in Map selects the row and hands over the codes of its connections: every one of an
    // app, only the addresses of an address group. Show Bandwidth opens the row's popover.
    ASSERT_TRUE(w.rows.addressGroup);
    const auto codesOf = [&w](const cg::Process& p, bool addressesOnly) {
        std::set<std::string> codes;
        for (const auto* c : w.world.fixture.connectionsOf(p.name())) {
            if (c->regionCode && !(addressesOnly && c->hostname)) codes.insert(*c->regionCode);
        }
        return codes;
    };
    struct MapCase {
        const char* name;
        HierarchicalTableItem row;
        std::set<std::string> codes;
    };
    const MapCase mapCases[] = {
        {"app", *w.rows.allowedApp, codesOf(*w.rows.allowedApp->processRef(), false)},
        {"address group", *w.rows.addressGroup, codesOf(*w.rows.addressGroup->processRef(), true)},
    };
    for (const auto& c : mapCases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.codes.empty());
        w.mapped.clear();
        w.actions->perform(activity_action::showInMap, {c.row.id()});
        EXPECT_EQ(model.selection(), RowIDSet{c.row.id()});
        ASSERT_EQ(w.mapped.size(), 1u);
        EXPECT_EQ(std::set<std::string>(w.mapped[0].begin(), w.mapped[0].end()), c.codes);
    }
    w.actions->perform(activity_action::showBandwidth, {w.rows.header->id()});
    EXPECT_EQ(w.popovers, std::vector<RowID>{w.rows.header->id()});

    // Expand All and Collapse All, and the sort switch.
    w.actions->perform(activity_action::expandAll, {w.rows.header->id()});
    EXPECT_EQ(model.expandedItemIDs(), FlowListViewModel::expandableIDs(model.filteredTableItems()));
    w.actions->perform(activity_action::collapseAll, {w.rows.header->id()});
    EXPECT_TRUE(model.expandedItemIDs().empty());
    w.actions->perform(activity_action::sortAlphabetically, {w.rows.header->id()});
    EXPECT_TRUE(model.isSortedAlphabetically());

    // Block Until Quit: one whole-app rule with its time, the row marked at once.
    const auto before = w.blockList->blockRules().size();
    w.actions->perform(activity_action::blockUntilQuit, {w.rows.allowedApp->id()});
    ASSERT_EQ(w.blockList->blockRules().size(), before + 1);
    const auto& rule = w.blockList->blockRules().front();
    EXPECT_EQ(rule.executablePath(), w.rows.allowedApp->processRef()->executablePath());
    EXPECT_EQ(rule.untilQuitSince(), 1.7e9 + 5);
    EXPECT_TRUE(w.rows.allowedApp->processRef()->isBlocked());

    // Delete asks the filter host for the rows of the whole set and drops them.
    const auto id = w.rows.allowedApp->id();
    w.actions->perform(activity_action::deleteRows, {id});
    w.world.settle();
    EXPECT_FALSE(HierarchicalTableItem::findItem(id, model.filteredTableItems()));
    ASSERT_FALSE(w.world.requests.empty());
    EXPECT_EQ(w.world.requests.back().name, "DeleteProcessesAndFlowsNotification");
}

TEST(ActivityMenuTest, RowStatusAndButton) {
    MenuWorld w;
    ASSERT_TRUE(w.rows.allowedApp && w.rows.blockedFlow && w.rows.blockedApp);
    const auto& app = *w.rows.allowedApp->processRef();
    struct Case {
        const char* name;
        std::optional<std::string> waiting, closed;
        ConnectionRowStatus status;
        QString button;
        bool enabled;
    };
    for (const Case& c : {Case{"running", std::nullopt, std::nullopt, ConnectionRowStatus::active, "Block", true},
                          Case{"not running", std::nullopt, app.name(), ConnectionRowStatus::closed, "Block", true},
                          Case{"waiting", app.name(), std::nullopt, ConnectionRowStatus::waiting, "Block", false}}) {
        SCOPED_TRACE(c.name);
        w.waitingApp = c.waiting;
        w.closedApp = c.closed;
        const auto indicator = processIndicator(w.sources(), *w.blockList, app);
        EXPECT_EQ(indicator.status, c.status);
        EXPECT_EQ(indicator.buttonTitle, c.button);
        EXPECT_EQ(indicator.buttonEnabled, c.enabled);
        EXPECT_EQ(indicator.labelTooltip, statusLook(c.status).tooltip);
    }
    w.waitingApp.reset();
    w.closedApp.reset();
    // A blocked connection: "Allow" with the sentence naming app and destination.
    const auto& flow = *w.rows.blockedFlow->flowRef();
    const auto* owner = w.rows.blockedFlow->processRef().get();
    const auto blocked = flowIndicator(w.sources(), *w.blockList, flow, owner);
    EXPECT_EQ(blocked.status, ConnectionRowStatus::blocked);
    EXPECT_EQ(blocked.buttonTitle, "Allow");
    EXPECT_EQ(blocked.buttonTooltip.toStdString(), "Allow " + owner->name() + " to connect to " + flowDestination(flow) + ".");
    // Without an owner: never closed, and the tooltip names the destination alone.
    w.closedApp = owner->name();
    const auto orphan = flowIndicator(w.sources(), *w.blockList, *w.rows.allowedFlow->flowRef(), nullptr);
    EXPECT_EQ(orphan.status, ConnectionRowStatus::active);
    EXPECT_EQ(orphan.buttonTooltip.toStdString(), "Block " + flowDestination(*w.rows.allowedFlow->flowRef()));

    // The blocked app's button ("Allow" outside Block All) removes its rule.
    EXPECT_EQ(processIndicator(w.sources(), *w.blockList, *w.rows.blockedApp->processRef()).buttonTitle, "Allow");
    w.actions->performRowButton(*w.rows.blockedApp);
    EXPECT_EQ(w.blockList->blockStatus(nullptr, w.rows.blockedApp->processRef().get()), RuleBlockStatus::notBlocked);
}

// A connection blocked by a subscribed list names the list in its label's tooltip while the list
// still holds the destination, also while its app waits for approval; otherwise the rules'
// tooltip. Its button allows it, or unblocks it in Block All mode.
TEST(ActivityMenuTest, ConnectionBlockedByASubscribedList) {
    MenuWorld w;
    ASSERT_TRUE(w.rows.allowedFlow);
    const auto& flow = *w.rows.allowedFlow->flowRef();
    const auto* owner = w.rows.allowedFlow->processRef().get();
    const QString named = QStringLiteral("Blocked by the blocklist \u201CExample Trackers\u201D. Allow it to make an exception.");
    struct Case {
        const char* name;
        bool listHoldsIt;
        bool waiting;
        cg::ConnectionHandlingMode mode;
        ConnectionRowStatus status;
        QString tooltip;
        QString button;
    };
    const Case cases[] = {
        {"on the list", true, false, cg::ConnectionHandlingMode::allowAll, ConnectionRowStatus::blocked, named, "Allow"},
        {"no longer on it", false, false, cg::ConnectionHandlingMode::allowAll, ConnectionRowStatus::blocked, "Blocked by your rules", "Allow"},
        {"app waiting", true, true, cg::ConnectionHandlingMode::askUnknown, ConnectionRowStatus::waiting, named, "Allow"},
        {"Block All", true, false, cg::ConnectionHandlingMode::blockAll, ConnectionRowStatus::blocked, named, "Unblock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.world.setMode(c.mode);
        w.blockList->reload();
        auto sources = w.sources();
        sources.verdict = [&flow](const cg::Flow* f, const cg::Process*) {
            return f == &flow ? cg::ConnectionPolicyDecision::blockedBySubscribedBlocklist : cg::ConnectionPolicyDecision::allowed;
        };
        sources.blocklistName = [&c, &flow](std::optional<std::string_view> host, std::string_view ip) -> std::optional<std::string> {
            const bool same = ip == flow.ip() && host == (flow.hostname() ? std::optional<std::string_view>(*flow.hostname()) : std::nullopt);
            if (!same || !c.listHoldsIt) return std::nullopt;
            return "Example Trackers";
        };
        sources.hasPendingAlert = [&c](const cg::Process&) { return c.waiting; };
        const auto indicator = flowIndicator(sources, *w.blockList, flow, owner);
        EXPECT_EQ(indicator.status, c.status);
        EXPECT_EQ(indicator.labelTooltip, c.tooltip);
        EXPECT_EQ(indicator.buttonTitle, c.button);
        EXPECT_TRUE(indicator.flowBlocked);
    }
}

}  // namespace
}  // namespace brenvik::viewmodels

namespace brenvik::viewmodels {
namespace {

// The window's App Details entry hands the row's process to the presenter of the popover, and
// the rows keep their order while it is open (they used to move under it).
TEST(ActivityMenuTest, AppDetailsReachesThePresenterAndHoldsTheRowOrder) {
    testing::MainWindowWorld w(fewApps());
    auto env = w.environment();
    std::vector<ProcessPtr> shown;
    QPointer<QWidget> popover;
    env.showAppDetails = [&](const ProcessPtr& process, const QRect&, QWidget* parent) -> QWidget* {
        shown.push_back(process);
        popover = new QWidget(parent, Qt::Popup);
        popover->setAttribute(Qt::WA_DeleteOnClose);
        popover->show();
        return popover;
    };
    views::MainWindow window(env);
    window.show();
    std::optional<HierarchicalTableItem> app;
    for (const auto& row : w.world.model->filteredTableItems())
        if (row.kind() == HierarchicalTableItem::Kind::process && !app) app = row;
    ASSERT_TRUE(app);
    ASSERT_FALSE(w.world.model->isRowOrderFrozen());
    window.actions().perform(QString::fromLatin1(activity_action::appDetails), {app->id()});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front(), app->processRef());
    EXPECT_TRUE(w.world.model->isRowOrderFrozen()) << "held while the popover is open";
    ASSERT_TRUE(popover);
    popover->close();
    EXPECT_FALSE(w.world.model->isRowOrderFrozen()) << "released when it closes";
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(popover);
    EXPECT_FALSE(w.world.model->isRowOrderFrozen());
}

// Presses the row's button (no action) or the entry of its menu, as a person does.
void press(views::ActivityTableView& view, FlowListViewModel& table, const HierarchicalTableItem& row, const QString& action) {
    table.expandAll();
    QApplication::processEvents();
    const QModelIndex index = view.treeModel()->indexForRowID(row.id());
    ASSERT_TRUE(index.isValid());
    view.scrollTo(index);
    QApplication::processEvents();
    const QRect rect = view.visualRect(index);
    if (action.isEmpty()) {
        const auto g = view.rowDelegate()->geometry(rect, row);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, g.button.center());
    } else {
        std::unique_ptr<QMenu> menu(view.buildContextMenu(view.menuRowIDs(rect.center()), nullptr));
        ASSERT_TRUE(menu);
        QAction* entry = nullptr;
        for (auto* a : menu->actions()) {
            if (a->data().toString() == action) entry = a;
        }
        ASSERT_TRUE(entry) << action.toStdString() << " is not in the menu";
        entry->trigger();
    }
    QApplication::processEvents();
}

// A block or unblock from the table that the settings file refused changed nothing and said
// nothing. The main window now says what did not take, pressed as a person presses it: the row's
// button and the entries of its menu.
TEST(ActivityMenuTest, AChangeTheSettingsFileRefusesIsToldInTheMainWindow) {
    struct Case {
        const char* name;
        std::function<HierarchicalTableItem(const Rows&)> row;
        QString action;  // a menu entry, or empty for the row's button
        std::string said;
    };
    const Case cases[] = {
        {"the app's button", [](const Rows& r) { return *r.allowedApp; }, QString(), "Blocking "},
        {"Block in the app's menu", [](const Rows& r) { return *r.allowedApp; }, activity_action::processRule, "Blocking "},
        {"Allow of a blocked app", [](const Rows& r) { return *r.blockedApp; }, activity_action::processRule, "Unblocking "},
        {"Block Until Quit", [](const Rows& r) { return *r.allowedApp; }, activity_action::blockUntilQuit, "until it quits"},
        {"a connection's Block", [](const Rows& r) { return *r.allowedFlow; }, activity_action::flowRule, "Blocking "},
        {"a connection's button", [](const Rows& r) { return *r.allowedFlow; }, QString(), "Blocking "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenuWorld w;
        testing::ShownWindow shown(w);
        auto* view = shown.view;
        const auto row = c.row(w.rows);
        const auto rulesBefore = w.blockList->blockRules().size();
        cg::testing::refuseSettingsWrites(w.world.dir / "appsettings");
        ASSERT_NO_FATAL_FAILURE(press(*view, *w.world.model, row, c.action));
        QMessageBox* alert = shown.window->changeNotSavedAlert();
        ASSERT_TRUE(alert) << "nothing was said";
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->text(), "Couldn't Save the Change");
        EXPECT_THAT(alert->informativeText().toStdString(), ::testing::HasSubstr(c.said));
        EXPECT_THAT(alert->informativeText().toStdString(),
                    ::testing::HasSubstr("could not be saved in the settings file, so the change is not in effect."));
        EXPECT_EQ(w.blockList->blockRules().size(), rulesBefore) << "nothing took";
        alert->close();
    }
}

// Where the filter host applies none of this user's rules (another user at the console) it lets
// the app through, and the table marks nothing blocked. A block pressed in the table, or an app or
// destination taken off the Allow List in Block All mode, marked the row blocked all the same, and
// "Show blocked connections only" then listed what had passed.
TEST(ActivityMenuTest, ARuleChangeMarksTheRowBlockedOnlyWhereTheHostAppliesTheRules) {
    struct Case {
        const char* name;
        bool app;        // the app row, else its connection
        QString action;  // a menu entry, or empty for the row's button
        bool offTheAllowList = false;  // in Block All mode, allowed first where it has no allow rule
    };
    const Case cases[] = {
        {"the app's button", true, QString()},
        {"Add to Block List", true, activity_action::processRule},
        {"Block Until Quit", true, activity_action::blockUntilQuit},
        {"a connection's Block", false, activity_action::flowRule},
        {"Block in All Apps", false, activity_action::flowRuleInAllApps},
        {"the app's Remove from Allow List", true, activity_action::processRule, true},
        {"a destination's Remove from Allow List in all apps", false, activity_action::flowRuleInAllApps, true},
    };
    for (const bool applies : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (applies ? ", the host applies the rules" : ", the host applies none"));
            MenuWorld w(applies);
            testing::ShownWindow shown(w);
            ASSERT_TRUE(w.rows.allowedApp && w.rows.allowedFlow);
            const auto row = c.app ? *w.rows.allowedApp : *w.rows.allowedFlow;
            const auto marked = [&] { return c.app ? row.processRef()->isBlocked() : row.flowRef()->isBlocked(); };
            const auto allowed = [&] {
                return c.app ? !w.allowList->services().allowRules->matchingRuleIDs(nullptr, row.processRef().get()).empty()
                             : !w.allowList->ruleIDsMatchingFlow(*row.flowRef(), nullptr).empty();
            };
            if (c.offTheAllowList) {
                w.world.setMode(cg::ConnectionHandlingMode::blockAll);
                if (!allowed()) ASSERT_NO_FATAL_FAILURE(press(*shown.view, *w.world.model, row, c.action));
                ASSERT_TRUE(allowed());
            }
            ASSERT_FALSE(marked());
            const auto rulesBefore = w.blockList->blockRules().size();
            ASSERT_NO_FATAL_FAILURE(press(*shown.view, *w.world.model, row, c.action));
            if (c.offTheAllowList) {
                EXPECT_FALSE(allowed()) << "the allow rule is removed either way";
            } else {
                EXPECT_EQ(w.blockList->blockRules().size(), rulesBefore + 1) << "the rule is added either way";
            }
            EXPECT_EQ(marked(), applies) << "marked at once";
            w.world.settle();
            EXPECT_EQ(marked(), applies) << "once the table caught up";
            // What the outcome filter lists after an Allow List change depends on the fixture's
            // other rules and connections; the blocks are the cases it shows.
            if (c.offTheAllowList) continue;
            QTest::mouseClick(shown.window->panel()->outcomeFilterButton(), Qt::LeftButton);
            w.world.settle();
            ASSERT_TRUE(w.world.model->isConnectionOutcomeFilterEnabled());
            EXPECT_EQ(HierarchicalTableItem::findItem(row.id(), w.world.model->filteredTableItems()).has_value(), applies)
                << "listed by Show blocked connections only";
        }
    }
}

}  // namespace
}  // namespace brenvik::viewmodels

namespace brenvik::viewmodels {
namespace {

// "Show In File Manager…" is offered only for a program still on disk, and hands the file
// manager that program's path.
TEST(ActivityMenuTest, ShowInFileManagerRevealsAProgramStillOnDisk) {
    struct Case {
        const char* name;
        bool onDisk;
    };
    const Case cases[] = {
        {"a program on disk", true},
        {"a program removed since", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenuWorld w;
        auto& fixture = w.world.fixture;
        const auto program = w.world.dir.path() / "bin" / "fixture-sync";
        std::filesystem::create_directories(program.parent_path());
        if (c.onDisk) std::ofstream(program) << "#!/bin/sh\n";
        fixture.programs.push_back({"fixture-sync", program.string(), std::nullopt});
        w.world.recorder().record(fixture.programs.size() - 1, "files.sync.example", "203.0.113.8", "DE", fixture.now);
        w.world.announceNewFlows();
        w.world.settle();
        testing::ShownWindow shown(w);
        std::optional<HierarchicalTableItem> row;
        for (const auto& item : w.world.model->filteredTableItems()) {
            if (item.kind() == Kind::process && item.processRef()->executablePath() == program.string()) row = item;
        }
        ASSERT_TRUE(row);
        const QModelIndex index = shown.view->treeModel()->indexForRowID(row->id());
        ASSERT_TRUE(index.isValid());
        std::unique_ptr<QMenu> menu(shown.view->buildContextMenu(shown.view->menuRowIDs(shown.view->visualRect(index).center()), nullptr));
        ASSERT_TRUE(menu);
        QAction* entry = nullptr;
        for (auto* a : menu->actions()) {
            if (a->data().toString() == activity_action::showInFileManager) entry = a;
        }
        ASSERT_EQ(entry != nullptr, c.onDisk);
        if (!entry) continue;
        entry->trigger();
        EXPECT_EQ(w.revealed, std::vector<std::string>{program.string()});
    }
}

// The row menu's "Show in Map" on a window without the map open brings the map up beside the
// table (selecting the row alone leaves it closed).
TEST(ActivityMenuTest, ShowInMapOpensTheMap) {
    MenuWorld w;
    ASSERT_TRUE(w.rows.allowedApp);
    MapViewModel map(MapViewModel::Dependencies{w.world.local, cg::platform::mainQueue(), ""});
    auto env = w.environment();
    env.map = &map;
    env.clock = w.world.main.clock();
    env.availableScreenArea = [] { return QRect(0, 0, 1920, 1080); };
    views::MainWindow window(std::move(env));
    window.resize(640, 700);
    window.show();
    QApplication::processEvents();
    ASSERT_FALSE(window.isShowingMap());
    ASSERT_NO_FATAL_FAILURE(press(*window.panel()->tableView(), *w.world.model, *w.rows.allowedApp, activity_action::showInMap));
    w.world.main.advance(std::chrono::seconds(1));
    QApplication::processEvents();
    EXPECT_EQ(w.world.model->selection(), RowIDSet{w.rows.allowedApp->id()});
    EXPECT_TRUE(window.isShowingMap());
    EXPECT_TRUE(window.mapView()->isVisibleTo(&window));
}

}  // namespace
}  // namespace brenvik::viewmodels
