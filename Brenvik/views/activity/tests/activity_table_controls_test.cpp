// The activity table's row controls pressed as a person reaches them (the button a row shows
// under the pointer, the row's context menu) through the main window, and what each does to
// the Block List and the Allow List.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QProxyStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <functional>

#include "views/activity/activity_table_view.h"
#include "views/activity/activity_panel.h"
#include "views/activity/tests/main_window_world.h"
#include "views/traffic/traffic_popover_presenter.h"
#include "views/traffic/traffic_popover_view.h"

namespace brenvik::views {
namespace {

using testing::MainWindowWorld;
using testing::ShownWindow;
using viewmodels::HierarchicalTableItem;
using viewmodels::RuleBlockStatus;
using Kind = HierarchicalTableItem::Kind;
using Mode = cg::ConnectionHandlingMode;

// The titles of the push buttons the rows draw.
class DrawnButtons final : public QProxyStyle {
public:
    // The base style is fixed to Fusion, so what is drawn does not depend on the style of the
    // desktop the test runs on.
    DrawnButtons() : QProxyStyle(QStringLiteral("Fusion")) {}
    // Notes the text of a push button, then hands the drawing on to the base style, so the view
    // still paints as usual. qstyleoption_cast gives null when the option is of another type, and
    // nothing is noted then.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const override {
        if (element == CE_PushButton) {
            if (auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) titles.push_back(button->text);
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    // Mutable because drawControl is const. Titles pile up over every paint, so a test has to
    // clear the list right before the paint it wants to read.
    mutable QStringList titles;
};

// A world with the fixture rules installed, plus two finders that return the first fitting row or
// nullopt. The caller has to check for nullopt, since a finder does not fail the test itself.
struct Table : MainWindowWorld {
    Table() : MainWindowWorld(testing::fewPrograms(80)) { world.installFixtureRules(); }

    // The first app row (of a desktop app) with that block status.
    std::optional<HierarchicalTableItem> app(RuleBlockStatus status) {
        for (const auto& row : world.model->filteredTableItems()) {
            // The kind is tested first because the process is read right after it. Apps without a
            // bundle ID are passed over.
            if (row.kind() != Kind::process || !row.processRef()->bundleID()) continue;
            // A null flow asks about the app as a whole rather than about one of its connections.
            if (blockList->blockStatus(nullptr, row.processRef().get()) == status) return row;
        }
        return std::nullopt;
    }
    // A connection of a desktop app, blocked by a rule for all apps or allowed.
    std::optional<HierarchicalTableItem> connection(bool blocked) {
        for (const auto& row : world.model->filteredTableItems()) {
            // A blocked app is skipped as a whole, so a blocked connection found below belongs to
            // an app that is not itself blocked.
            if (row.kind() != Kind::process || !row.processRef()->bundleID() || row.processRef()->isBlocked()) continue;
            for (const auto& f : row.processRef()->flows()) {
                if (!f->hostname()) continue;  // a named destination: its row sits right under the app
                // With no process given, the match is made for no particular app, which leaves the
                // rules that hold for all apps.
                const bool forAllApps = !blockList->ruleIDsMatchingFlow(*f, nullptr).empty();
                // Both facts have to agree. A flow that is blocked without a rule for all apps
                // fits neither search: blocked=true wants the rule, blocked=false wants the flow
                // unblocked. The same goes for an allowed flow that such a rule matches.
                if (blocked ? (f->isBlocked() && forAllApps) : (!f->isBlocked() && !forAllApps)) {
                    return HierarchicalTableItem::flow(f, row.processRef());
                }
            }
        }
        return std::nullopt;
    }
};

// The row shown (its app expanded for a connection), under the pointer.
QModelIndex pointAt(Table& t, ShownWindow& s, const HierarchicalTableItem& row) {
    // A connection is a child row, so its app is opened first and the events are processed before
    // the view is asked for the row's index.
    if (row.isConnection()) t.world.model->setExpanded(HierarchicalTableItem::process(row.processRef()).id(), true);
    QApplication::processEvents();
    const QModelIndex index = s.view->treeModel()->indexForRowID(row.id());
    // An ASSERT cannot be used in a function that returns a value, so the invalid index goes back
    // to the caller, which asserts on it.
    if (!index.isValid()) return index;
    s.view->scrollTo(index);
    // Read after scrollTo, because the rectangle is in viewport coordinates and scrolling moves
    // it.
    const QRect rect = s.view->visualRect(index);
    // From outside the row first: a move to where the pointer already is is no move.
    QTest::mouseMove(s.view->viewport(), QPoint(rect.center().x(), rect.bottom() + 40));
    QTest::mouseMove(s.view->viewport(), rect.center());
    QApplication::processEvents();
    return index;
}

// The button is painted by the row delegate and is no widget, so its place comes from the
// delegate's own geometry for the row's current rectangle.
QRect buttonOf(ShownWindow& s, const QModelIndex& index, const HierarchicalTableItem& row) {
    return s.view->rowDelegate()->geometry(s.view->visualRect(index), row).button;
}

TEST(ActivityTableControlsTest, TheRowButtonShowsItsTitleAndActs) {
    struct Case {
        const char* control;
        Mode mode;
        // A function rather than a row, because the row can be looked up only once the case has
        // built its own Table.
        std::function<std::optional<HierarchicalTableItem>(Table&)> row;
        QString title;
        // Gets the row found before the click. Checks such as isBlocked() therefore read the
        // process and flow objects that this row still refers to.
        std::function<void(Table&, const HierarchicalTableItem&)> effect;
    };
    // The app's own rule goes; in Block All the mode still blocks it, as for any app without a rule.
    auto ownRuleGone = [](RuleBlockStatus after) {
        // The status is captured by value, as the returned lambda outlives the call that made it.
        return [after](Table& t, const HierarchicalTableItem& row) {
            for (const auto& rule : t.blockList->blockRules()) {
                // The app's own rule is an app rule without a domain and with the same executable
                // path. A rule for one domain within the app may stay.
                EXPECT_FALSE(rule.isApp() && !rule.domain && rule.executablePath() == row.processRef()->executablePath());
            }
            EXPECT_EQ(t.blockList->blockStatus(nullptr, row.processRef().get()), after);
        };
    };
    // The title depends on the mode as well as on the status: the first two cases both start from
    // blockedByRule, yet the button reads "Unblock" in Block All and "Allow" in Allow All.
    const Case cases[] = {
        {"an app blocked by its own rule, Block All", Mode::blockAll,
         [](Table& t) { return t.app(RuleBlockStatus::blockedByRule); }, "Unblock", ownRuleGone(RuleBlockStatus::blockedWithoutRule)},
        {"an app blocked by its own rule, Allow All", Mode::allowAll,
         [](Table& t) { return t.app(RuleBlockStatus::blockedByRule); }, "Allow", ownRuleGone(RuleBlockStatus::notBlocked)},
        {"an allowed app", Mode::allowAll, [](Table& t) { return t.app(RuleBlockStatus::notBlocked); }, "Block",
         [](Table& t, const HierarchicalTableItem& row) {
             EXPECT_EQ(t.blockList->blockStatus(nullptr, row.processRef().get()), RuleBlockStatus::blockedByRule);
         }},
        {"a connection a rule for all apps blocks", Mode::allowAll, [](Table& t) { return t.connection(true); }, "Allow",
         [](Table& t, const HierarchicalTableItem& row) {
             // The rule for all apps stays; the destination is allowed for this app alone.
             EXPECT_FALSE(t.blockList->ruleIDsMatchingFlow(*row.flowRef(), nullptr).empty());
             EXPECT_FALSE(row.flowRef()->isBlocked());
             bool allowedHere = false;
             for (const auto& rule : t.allowList->allowRules()) {
                 // A rule without an app scope is skipped before its path is read.
                 if (rule.appScope() && rule.appScope()->executablePath == row.processRef()->executablePath()) allowedHere = true;
             }
             EXPECT_TRUE(allowedHere);
         }},
        {"an allowed connection", Mode::allowAll, [](Table& t) { return t.connection(false); }, "Block",
         [](Table& t, const HierarchicalTableItem& row) {
             EXPECT_TRUE(row.flowRef()->isBlocked());
             // Here the process is passed along, so a rule made for this app alone can match too,
             // unlike in the lookups with nullptr.
             EXPECT_FALSE(t.blockList->ruleIDsMatchingFlow(*row.flowRef(), row.processRef().get()).empty());
         }},
        // What most app rows show in Block All: the mode blocks them, an allow rule lets them through.
        {"an app without a rule of its own, Block All", Mode::blockAll,
         [](Table& t) { return t.app(RuleBlockStatus::blockedWithoutRule); }, "Unblock",
         [](Table& t, const HierarchicalTableItem& row) {
             // The result is allowedByRule and not notBlocked, since the mode stays Block All and
             // it is the new rule that lets the app through.
             EXPECT_EQ(t.blockList->blockStatus(nullptr, row.processRef().get()), RuleBlockStatus::allowedByRule);
             EXPECT_FALSE(row.processRef()->isBlocked());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        Table t;
        // The mode comes before the reload, the window and the row lookup, because statuses depend
        // on it: an app without a rule of its own is notBlocked in Allow All but
        // blockedWithoutRule in Block All.
        t.world.setMode(c.mode);
        t.blockList->reload();
        ShownWindow s(t);
        DrawnButtons style;
        s.view->setStyle(&style);
        const auto row = c.row(t);
        ASSERT_TRUE(row);
        const QModelIndex index = pointAt(t, s, *row);
        ASSERT_TRUE(index.isValid());
        // Confirms that the simulated move registered as a hover before the painted button is
        // looked at.
        ASSERT_EQ(s.view->hoveredIndex(), index);
        // Showing the window and hovering may already have painted buttons. Clearing here leaves
        // the titles of the grab below, which paints the viewport at once.
        style.titles.clear();
        s.view->viewport()->grab();
        // Comparing the whole list also proves that no other visible row draws a push button.
        EXPECT_EQ(style.titles, QStringList{c.title});
        QTest::mouseClick(s.view->viewport(), Qt::LeftButton, {}, buttonOf(s, index, *row).center());
        t.world.settle();
        c.effect(t, *row);
        // setStyle takes no ownership, and style, declared after the window, is destroyed before
        // it. The view has to let go of it first.
        s.view->setStyle(nullptr);
    }
}

// A group row's traffic button opens the chart of what the group holds, titled for the group.
TEST(ActivityTableControlsTest, AGroupRowsTrafficButtonChartsTheGroup) {
    struct Case {
        const char* row;
        Kind kind;
        std::function<cg::TrafficScope(const HierarchicalTableItem&)> scope;
        QString title;
        std::function<QString(const HierarchicalTableItem&)> subtitle;
    };
    // Builds the subject key from bundle ID and executable path, for one app's addresses and for
    // the list of system programs alike.
    auto key = [](const cg::Process& p) { return cg::TrafficSubject::processKeyFor(p.bundleID(), p.executablePath()); };
    const Case cases[] = {
        {"an app's address group", Kind::ipHeader, [&](const HierarchicalTableItem& r) { return cg::TrafficScope::ipAddresses(key(*r.processRef())); },
         "IP Addresses",
         [](const HierarchicalTableItem& r) {
             // For an app called Mail with 3 addresses this gives "Mail · 3 addresses".
             return QString::fromStdString(r.processRef()->name()) + QString::fromUtf8(" \u00b7 ") + QString::number(r.ips().size()) +
                    " addresses";
         }},
        {"the system programs' header", Kind::systemProcessesHeader,
         [&](const HierarchicalTableItem& r) {
             std::vector<std::string> keys;
             for (const auto& p : r.processes()) keys.push_back(key(*p));
             return cg::TrafficScope::apps(keys);
         },
         "System", [](const HierarchicalTableItem& r) { return QString::number(r.processes().size()) + " processes"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        Table t;
        auto env = t.environment();
        // Set before the window is built from env, so that the advance after the click moves the
        // window's time without a real wait.
        env.clock = t.world.main.clock();
        MainWindow window(env);
        window.resize(900, 700);
        window.show();
        QApplication::processEvents();
        auto* view = window.panel()->tableView();
        // The group row, its app expanded.
        std::optional<HierarchicalTableItem> row;
        for (const auto& top : t.world.model->filteredTableItems()) {
            if (c.kind == Kind::systemProcessesHeader && top.kind() == c.kind) row = top;
            // The system header is itself a top row, but an address group sits inside an app. Its
            // item is built from the first app that has addresses, and that app is expanded so the
            // tree can find the row by ID.
            if (c.kind == Kind::ipHeader && top.kind() == Kind::process && top.processRef()->ips() && !top.processRef()->ips()->empty()) {
                t.world.model->setExpanded(top.id(), true);
                row = HierarchicalTableItem::ipHeader(top.processRef(), *top.processRef()->ips());
            }
            if (row) break;
        }
        ASSERT_TRUE(row);
        // The expected subtitles use the plural whatever the count, so the group needs at least
        // two members.
        ASSERT_GT(c.kind == Kind::ipHeader ? row->ips().size() : row->processes().size(), 1u);
        QApplication::processEvents();
        const QModelIndex index = view->treeModel()->indexForRowID(row->id());
        ASSERT_TRUE(index.isValid());
        view->scrollTo(index);
        QApplication::processEvents();
        ASSERT_FALSE(view->trafficButtonRect(index).isEmpty());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->trafficButtonRect(index).center());
        t.world.main.advance(std::chrono::milliseconds(50));
        // The cast gives null both for no popover and for one of another type, and the next line
        // catches either.
        auto* popover = dynamic_cast<TrafficPopoverView*>(TrafficPopoverPresenter::shared().popover());
        ASSERT_TRUE(popover && popover->isVisible());
        const auto& target = popover->model().rootTarget();
        EXPECT_TRUE(target.scope == c.scope(*row));
        EXPECT_EQ(target.title, c.title);
        EXPECT_EQ(target.subtitle, std::optional<QString>(c.subtitle(*row)));
        // Pressing the button also leaves the group row as the sole selected row.
        EXPECT_EQ(t.world.model->selection(), viewmodels::RowIDSet{row->id()});
        // The presenter is shared between the cases, so the popover is closed before the next
        // window opens.
        popover->close();
    }
}

// The tone an icon is drawn in, from its most opaque pixel: "red", "green" or "grey".
std::string drawnIn(const QIcon& icon) {
    const QImage image = icon.pixmap(28, 28).toImage();
    // Starts at alpha 0, so the first pixel with any opacity replaces it. The strict comparison
    // then keeps the earliest of equally opaque pixels, and half-transparent edges lose to the
    // solid part of the drawing.
    QColor best(Qt::transparent);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > best.alpha()) best = c;
        }
    }
    // The margins tell a clear tone from a tint: (215, 58, 73) is red, as 215 exceeds both 118 and
    // 133. Green needs a lead of just 30 over blue, so (52, 199, 150) still counts as green.
    if (best.red() > best.green() + 60 && best.red() > best.blue() + 60) return "red";
    if (best.green() > best.red() + 60 && best.green() > best.blue() + 30) return "green";
    return std::abs(best.red() - best.green()) < 30 && std::abs(best.green() - best.blue()) < 30 ? "grey" : "other";
}

// The outcome filter keeps the blocked connections, in Block All the allowed ones; pressed on
// it says how to show everything again, and its empty state's "Show All Connections" does.
TEST(ActivityTableControlsTest, TheOutcomeFilterFollowsTheModeAndShowAllConnectionsTurnsItOff) {
    struct Case {
        const char* control;
        Mode mode;
        // 80 flows leave rows under the filter, while 0 leave none and bring up the empty state.
        std::int64_t flows;
        QString offTip;
        std::string onTone;
        QString emptyTitle;  // empty: the table has rows left
    };
    const Case cases[] = {
        {"filter button, Allow All", Mode::allowAll, 80, "Show blocked connections only", "red", {}},
        {"filter button, Block All", Mode::blockAll, 80, "Show allowed connections only", "green", {}},
        {"Show All Connections, Allow All", Mode::allowAll, 0, "Show blocked connections only", "red", "No Blocked Connections"},
        {"Show All Connections, Block All", Mode::blockAll, 0, "Show allowed connections only", "green", "No Allowed Connections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        MainWindowWorld w(testing::fewPrograms(c.flows));
        w.world.installFixtureRules();
        w.world.setMode(c.mode);
        ShownWindow s(w);
        auto* panel = s.window->panel();
        QToolButton* filter = panel->outcomeFilterButton();
        EXPECT_EQ(filter->toolTip(), c.offTip);
        // While the filter is off the icon is grey in both modes; the mode's tone shows once it is
        // on.
        EXPECT_EQ(drawnIn(filter->icon()), "grey");
        QTest::mouseClick(filter, Qt::LeftButton);
        w.world.settle();
        ASSERT_TRUE(w.world.model->isConnectionOutcomeFilterEnabled());
        EXPECT_EQ(filter->toolTip(), "Show all connections");
        EXPECT_EQ(filter->accessibleDescription(), "On");
        EXPECT_EQ(drawnIn(filter->icon()), c.onTone);
        if (c.emptyTitle.isEmpty()) {
            EXPECT_EQ(panel->currentContent(), s.view);
            QTest::mouseClick(filter, Qt::LeftButton);
        } else {
            // The content must have been swapped for the empty state, or the labels and buttons
            // searched below would be those of the table.
            ASSERT_NE(panel->currentContent(), s.view);
            EXPECT_TRUE(panel->currentContent()->findChildren<QLabel*>().size() > 0);
            QStringList texts;
            for (auto* label : panel->currentContent()->findChildren<QLabel*>()) texts << label->text();
            EXPECT_TRUE(texts.contains(c.emptyTitle)) << texts.join(" | ").toStdString();
            // Stays null when no button carries that text, which the ASSERT catches before the
            // click.
            QPushButton* showAll = nullptr;
            for (auto* button : panel->currentContent()->findChildren<QPushButton*>()) {
                if (button->text() == "Show All Connections") showAll = button;
            }
            ASSERT_TRUE(showAll);
            QTest::mouseClick(showAll, Qt::LeftButton);
        }
        // Shared by both ways of turning the filter off, the filter button itself and the empty
        // state's button, so both must end in the same state.
        w.world.settle();
        EXPECT_FALSE(w.world.model->isConnectionOutcomeFilterEnabled());
        EXPECT_EQ(filter->toolTip(), c.offTip);
    }
}

}  // namespace
}  // namespace brenvik::views
