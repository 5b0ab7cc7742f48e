// What the activity rows draw beside their text and how the window makes room for the map: the
// declared-policy badge of an app row, the sparkline's flash when traffic arrives, the rows'
// tooltips, the rows following programs that quit or start, and the map turned on and off while
// the window resizes, on virtual time.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QSplitter>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

#include "render_for_review.h"
#include "services/running_process_monitor.h"
#include "services/tests/fake_proc.h"
#include "viewmodels/map_view_model.h"
#include "views/activity/activity_fonts.h"
#include "views/activity/activity_panel.h"
#include "views/activity/activity_table_view.h"
#include "views/activity/tests/main_window_world.h"
#include "views/map/map_view.h"

namespace brenvik::views {
namespace {

using namespace std::chrono_literals;
using testing::MainWindowWorld;
using viewmodels::HierarchicalTableItem;
using Kind = HierarchicalTableItem::Kind;

cg::fixture::ActivityFixtureOptions fewAppsForRows() {
    cg::fixture::ActivityFixtureOptions o;
    o.flowCount = 40;
    o.appCount = 3;
    o.systemProgramCount = 2;
    o.trafficHistoryMinutes = 0;
    return o;
}

// Lookups wait until the test answers them.
struct Policies {
    std::vector<std::pair<std::string, viewmodels::InternetAccessPolicyStore::Completion>> calls;
    std::shared_ptr<viewmodels::InternetAccessPolicyStore> store = std::make_shared<viewmodels::InternetAccessPolicyStore>(
        [this](const std::string& path, viewmodels::InternetAccessPolicyStore::Completion done) { calls.emplace_back(path, std::move(done)); });
    void answerAll(const cg::InternetAccessPolicy& policy) {
        auto pending = std::move(calls);
        calls.clear();
        for (auto& [path, done] : pending) done(path == "/opt/Notes.app" ? std::optional(policy) : std::nullopt);
    }
};

cg::InternetAccessPolicy notesPolicy() {
    cg::InternetAccessPolicy p;
    p.developerName = "Acme";
    p.applicationDescription = "Keeps your notes in sync.";
    p.connections.push_back({"c1", false, "sync.notes.example", "TCP", "443", "Essential", "Syncs your notes.", std::nullopt});
    return p;
}

// Adds an app that lives in a bundle (the only kind whose policy is looked up) with one
// connection, as the filter host records it.
void addBundledApp(MainWindowWorld& w, const std::string& name) {
    auto& fixture = w.world.fixture;
    fixture.programs.push_back({name, "/opt/" + name + ".app/Contents/MacOS/" + name, "com.example." + name});
    w.world.recorder().record(fixture.programs.size() - 1, "sync.notes.example", "203.0.113.7", "DE", fixture.now);
    w.world.announceNewFlows();
    w.world.settle();
}

QModelIndex rowNamed(ActivityTableView& view, const std::string& name) {
    auto* model = view.treeModel();
    for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex index = model->index(r, 0);
        auto row = model->itemAt(index);
        if (row && row->kind() == Kind::process && row->processRef()->name() == name) return index;
    }
    return {};
}

QModelIndex firstConnectionOf(ActivityTableView& view, const QModelIndex& app) {
    auto* model = view.treeModel();
    for (int r = 0; r < model->rowCount(app); ++r) {
        const QModelIndex index = model->index(r, 0, app);
        if (model->kindAt(index) == Kind::flow) return index;
    }
    return {};
}

TEST(ActivityRowDecorationsTest, PolicyBadgeFlashAndTooltipsOfTheRows) {
    MainWindowWorld w(fewAppsForRows());
    addBundledApp(w, "Notes");
    Policies policies;
    const auto firefox = w.world.fixture.program("Firefox");
    ASSERT_TRUE(firefox);
    auto second = static_cast<std::int64_t>(w.world.fixture.now);
    const auto firefoxTraffic = [&](std::int64_t at) {
        cg::TrafficLiveBatch batch;
        batch.second = at;
        batch.counters[cg::TrafficSubject::app(firefox->trafficProcessKey())] = {4000, 90000};
        return batch;
    };

    testing::renderInBothAppearances(
        "activity-rows-badge-flash",
        [&]() -> QWidget* {
            auto env = w.environment();
            env.policies = policies.store;
            env.clock = w.world.main.clock();
            auto* window = new MainWindow(std::move(env));
            window->resize(760, 560);
            window->show();
            auto* view = window->panel()->tableView();
            w.world.model->setExpanded(view->treeModel()->rowIDAt(rowNamed(*view, "Firefox")), true);
            second += 10;  // each appearance starts on traffic of its own
            w.world.wall->set(static_cast<double>(second) + 0.5);
            w.world.traffic.handleLiveBatch(firefoxTraffic(second));
            QApplication::processEvents();
            policies.answerAll(notesPolicy());
            // New traffic two seconds later: the rows that carry it flash; grabbed at the peak.
            w.world.wall->set(static_cast<double>(second) + 2.5);
            w.world.traffic.handleLiveBatch(firefoxTraffic(second + 2));
            view->viewport()->repaint();
            w.world.main.advance(100ms);
            // The pointer over Firefox's first connection shows its button.
            view->setHoveredIndex(firstConnectionOf(*view, rowNamed(*view, "Firefox")));
            return window;
        },
        [&](QWidget& widget) {
            auto* view = static_cast<MainWindow&>(widget).panel()->tableView();
            auto* delegate = view->rowDelegate();
            ASSERT_FALSE(policies.calls.size() > 0 && policies.calls.front().first != "/opt/Notes.app");

            // The badge follows the name and leaves the status cluster its room.
            const QModelIndex notes = rowNamed(*view, "Notes");
            ASSERT_TRUE(notes.isValid());
            const auto notesRow = *view->treeModel()->itemAt(notes);
            const QRect notesRect = view->visualRect(notes);
            const auto g = delegate->geometry(notesRect, notesRow);
            ASSERT_TRUE(g.badge.isValid());
            EXPECT_GT(g.badge.left(), g.text.right());
            EXPECT_LT(g.badge.right(), g.button.left());
            const QModelIndex firefoxIndex = rowNamed(*view, "Firefox");
            const auto firefoxRow = *view->treeModel()->itemAt(firefoxIndex);
            EXPECT_FALSE(delegate->geometry(view->visualRect(firefoxIndex), firefoxRow).badge.isValid())
                << "an app without a bundle never shows the badge";

            // The flash of a row whose traffic moved, at its peak.
            auto* flashes = view->trafficFlashes();
            EXPECT_EQ(flashes->flashCount(firefoxRow.id()), 1);
            EXPECT_DOUBLE_EQ(flashes->intensity(firefoxRow.id()), 1.0);
            EXPECT_TRUE(flashes->isAnimating());

            // Tooltips by the part under the pointer.
            const QRect firefoxRect = view->visualRect(firefoxIndex);
            const auto fg = delegate->geometry(firefoxRect, firefoxRow);
            const QModelIndex connection = firstConnectionOf(*view, firefoxIndex);
            ASSERT_TRUE(connection.isValid());
            const auto connectionRow = *view->treeModel()->itemAt(connection);
            const QRect connectionRect = view->visualRect(connection);
            const auto cg = delegate->geometry(connectionRect, connectionRow);
            const std::string host = viewmodels::flowDestination(*connectionRow.flowRef());
            struct Case {
                const char* part;
                QRect rect;
                const HierarchicalTableItem& row;
                QPoint at;
                QString expected;
            };
            const Case cases[] = {
                {"app status", firefoxRect, firefoxRow, fg.label.center(), "Allowed, and the app is running"},
                {"app traffic", firefoxRect, firefoxRow, fg.traffic.center(), "Show Bandwidth"},
                {"app button", firefoxRect, firefoxRow, fg.button.center(), ""},
                {"app name", firefoxRect, firefoxRow, fg.text.center(), ""},
                {"policy badge", notesRect, notesRow, g.badge.center(), "View Internet Access Policy"},
                {"connection button", connectionRect, connectionRow, cg.button.center(),
                 QString::fromStdString("Block Firefox from connecting to " + host + ". Other apps aren't affected.")},
            };
            for (const auto& c : cases) EXPECT_EQ(delegate->toolTip(c.rect, c.row, c.at), c.expected) << c.part;

            // Through the view's help event: shown as plain text.
            const QPoint at = cg.button.center();
            QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
            QApplication::sendEvent(view->viewport(), &help);
            EXPECT_EQ(QToolTip::text(), Qt::convertFromPlainText(cases[5].expected, Qt::WhiteSpaceNormal));
            QToolTip::hideText();
        });
}

// Programs that start and quit in a fake /proc, watched by the window's running-program monitor.
struct Programs {
    explicit Programs(testing::ActivityWorld& world) : world(world) {}
    // One refresh of the monitor `after` the last one.
    void refresh(cg::platform::Duration after) {
        world.main.advance(after);
        background->runAll();
        world.main.runAll();
        QApplication::processEvents();
    }
    testing::ActivityWorld& world;
    testing::FakeProc proc;
    cg::SystemUtility system{proc.procfs(), std::make_shared<testing::FakeBundles>()};
    std::shared_ptr<services::RunningApplications> applications = std::make_shared<services::RunningApplications>(proc.procfs(), system);
    std::shared_ptr<cg::platform::ManualQueue> background = std::make_shared<cg::platform::ManualQueue>("programs");
    services::RunningProcessMonitor monitor{applications, background};
};

class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// An app that quit stayed "Active" until something else repainted the table: the rows now
// redraw when the monitor's answer changes, and only then.
TEST(ActivityRowDecorationsTest, RowsRedrawWhenAProgramTheyShowQuits) {
    MainWindowWorld w(fewAppsForRows());
    Programs programs(w.world);
    pid_t pid = 100;
    pid_t firefoxPid = 0;
    for (const auto& program : w.world.fixture.programs) {
        if (program.executablePath.empty()) continue;
        if (program.name == "Firefox") firefoxPid = pid;
        programs.proc.start(pid++, program.executablePath);
    }
    ASSERT_NE(firefoxPid, 0);
    auto env = w.environment();
    env.sources.isRunning = [&](const cg::Process& process) { return programs.monitor.isRunning(process); };
    env.runningPrograms = &programs.monitor;
    env.clock = w.world.main.clock();
    const auto sources = env.sources;
    MainWindow window(std::move(env));
    window.resize(760, 560);
    window.show();
    // The window takes its list-only width when first shown; that resize repaints the rows too.
    w.world.main.advance(1s);
    QApplication::processEvents();
    programs.monitor.start();
    programs.refresh(0s);
    auto* view = window.panel()->tableView();
    const auto firefox = view->treeModel()->itemAt(rowNamed(*view, "Firefox"));
    ASSERT_TRUE(firefox);
    const auto status = [&] { return viewmodels::processIndicator(sources, *w.blockList, *firefox->processRef()).status; };
    EXPECT_EQ(status(), viewmodels::ConnectionRowStatus::active);

    PaintCounter counter(view->viewport());
    programs.proc.start(pid++, "/opt/test/bin/short-lived");
    programs.refresh(3s);
    EXPECT_EQ(counter.paints, 0) << "no row shows that program";

    programs.proc.quit(firefoxPid);
    programs.refresh(3s);
    EXPECT_EQ(status(), viewmodels::ConnectionRowStatus::closed);
    EXPECT_GE(counter.paints, 1) << "the row shows \"Closed\" at the next snapshot";
}

// A declared policy loaded again only when the app came to the front, never when that app was
// launched: the monitor's launches now reload the launched app's policy, and only its own.
TEST(ActivityRowDecorationsTest, LaunchingAnAppLoadsItsPolicyAgain) {
    MainWindowWorld w(fewAppsForRows());
    addBundledApp(w, "Notes");
    Policies policies;
    Programs programs(w.world);
    auto env = w.environment();
    env.policies = policies.store;
    env.runningPrograms = &programs.monitor;
    MainWindow window(std::move(env));
    window.resize(760, 560);
    window.show();
    QApplication::processEvents();
    policies.answerAll(notesPolicy());
    programs.monitor.start();
    programs.refresh(0s);
    EXPECT_TRUE(policies.calls.empty()) << "the first snapshot launches nothing";

    programs.proc.start(100, "/opt/Other.app/Contents/MacOS/Other");
    programs.refresh(3s);
    EXPECT_TRUE(policies.calls.empty()) << "another app";

    programs.proc.start(101, "/opt/Notes.app/Contents/MacOS/Notes");
    programs.refresh(3s);
    ASSERT_EQ(policies.calls.size(), 1u);
    EXPECT_EQ(policies.calls.front().first, "/opt/Notes.app");
    auto* view = window.panel()->tableView();
    const auto notes = view->treeModel()->itemAt(rowNamed(*view, "Notes"));
    ASSERT_TRUE(notes);
    EXPECT_TRUE(view->rowDelegate()->policyOf(*notes)) << "the badge stays while the policy reloads";
}

// A main window with the map, on virtual time and a screen of the given free area.
MainWindow::Environment withMap(MainWindowWorld& w, viewmodels::MapViewModel& map, QRect area) {
    auto env = w.environment();
    env.map = &map;
    env.clock = w.world.main.clock();
    env.availableScreenArea = [area] { return area; };
    return env;
}

// The rows and status labels kept their pixel sizes when the desktop's font grew, while the
// menus and toolbar followed it: the texts the table paints grow with the font, and so do its rows.
TEST(ActivityRowDecorationsTest, TheTableFollowsTheDesktopsFontSize) {
    const QFont standard = QApplication::font();
    const auto measure = [](double& textHeight, int& rowHeight) {
        MainWindowWorld w(fewAppsForRows());
        testing::ShownWindow s(w);
        textHeight = 0;
        for (const auto& painted : testing::paintedTexts(*s.view->viewport())) textHeight = std::max(textHeight, painted.box.height());
        rowHeight = s.view->sizeHintForRow(0);
    };
    double smallText = 0, largeText = 0;
    int smallRow = 0, largeRow = 0;
    measure(smallText, smallRow);
    QFont large = standard;
    large.setPointSizeF(standard.pointSizeF() * 1.33);
    QApplication::setFont(large);
    measure(largeText, largeRow);
    QApplication::setFont(standard);
    ASSERT_GT(smallText, 0);
    EXPECT_GE(largeText, smallText * 1.2) << smallText << " px then " << largeText << " px";
    EXPECT_GE(largeRow, smallRow * 1.2) << smallRow << " px then " << largeRow << " px";
}

// With the map the window's least width was 1100 px on every screen, 76 px more than a 1024 px
// screen: it is held to the screen the window is on, and the map still shows beside the table.
TEST(ActivityRowDecorationsTest, WithTheMapTheWindowFitsTheScreenItIsOn) {
    struct Case {
        QRect area;
        int minimum;
    };
    const Case cases[] = {{QRect(0, 0, 1024, 768), 1008}, {QRect(0, 0, 1280, 720), 1100}, {QRect(0, 0, 1920, 1080), 1100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area.width());
        MainWindowWorld w(fewAppsForRows());
        viewmodels::MapViewModel map(viewmodels::MapViewModel::Dependencies{w.world.local, cg::platform::mainQueue(), ""});
        MainWindow window(withMap(w, map, c.area));
        window.resize(620, 560);
        window.show();
        QApplication::processEvents();
        window.toggleMapView();
        w.world.main.advance(1s);
        QApplication::processEvents();
        EXPECT_EQ(window.minimumWidth(), c.minimum);
        EXPECT_LE(window.width(), c.area.width());
        EXPECT_TRUE(window.mapView()->isVisibleTo(&window)) << "the map beside the table";
    }
}

TEST(ActivityRowDecorationsTest, TheMapIsLaidOutBeforeTheWindowGrowsAndRemovedAfterItShrank) {
    MainWindowWorld w(fewAppsForRows());
    viewmodels::MapViewModel map(viewmodels::MapViewModel::Dependencies{w.world.local, cg::platform::mainQueue(), ""});
    auto env = withMap(w, map, QRect(0, 0, 1920, 1080));
    std::vector<bool> stored;
    env.storeMapViewIsOpen = [&](bool open) { stored.push_back(open); };
    MainWindow window(std::move(env));
    window.resize(620, 560);
    window.show();
    QApplication::processEvents();
    ASSERT_FALSE(window.mapView()->isVisibleTo(&window));

    window.toggleMapView();
    EXPECT_EQ(stored, std::vector<bool>{true});
    EXPECT_TRUE(window.mapTransition().isMapPresented());
    EXPECT_TRUE(window.mapView()->isVisibleTo(&window)) << "the map is laid out at once, before the window grows";
    EXPECT_EQ(window.splitter()->width(), 1180) << "pinned to the wide width";
    EXPECT_EQ(window.width(), 620);

    w.world.main.advance(125ms);
    EXPECT_GT(window.width(), 620);
    EXPECT_LT(window.width(), 1180);
    EXPECT_EQ(window.splitter()->width(), 1180) << "not laid out again during the resize";
    w.world.main.advance(200ms);
    EXPECT_EQ(window.width(), 1180);
    EXPECT_FALSE(window.mapTransition().pinnedContentWidth());
    EXPECT_EQ(window.splitter()->sizes().front(), 480) << "the table takes a third, at least 480";
    EXPECT_EQ(window.minimumWidth(), 1100);

    // Off, and on again before the shrinking ends: only the latest completion counts.
    window.toggleMapView();
    w.world.main.advance(100ms);
    EXPECT_LT(window.width(), 1180);
    EXPECT_TRUE(window.mapView()->isVisibleTo(&window)) << "the window shrinks over the map";
    window.toggleMapView();
    window.toggleMapView();
    w.world.main.advance(1s);
    EXPECT_EQ(window.width(), 500);
    EXPECT_FALSE(window.mapTransition().isMapPresented());
    EXPECT_FALSE(window.mapView()->isVisibleTo(&window));
    EXPECT_EQ(window.splitter()->width(), window.splitHost()->width());
    EXPECT_EQ(stored, (std::vector<bool>{true, false, true, false}));
}

// The window opened at 620 x 640 and kept that width; turning the map on narrowed a window
// wider than the map's width.
TEST(ActivityRowDecorationsTest, TheWindowOpensAtItsSceneSizeAndTheMapOnlyWidensIt) {
    MainWindowWorld w(fewAppsForRows());
    viewmodels::MapViewModel map(viewmodels::MapViewModel::Dependencies{w.world.local, cg::platform::mainQueue(), ""});
    MainWindow window(withMap(w, map, QRect(0, 0, 1600, 1000)));
    EXPECT_EQ(window.size(), QSize(570, 680));
    window.show();
    QApplication::processEvents();
    w.world.main.advance(1s);
    EXPECT_EQ(window.width(), 500) << "brought to the list-only width when first shown";
    EXPECT_EQ(window.height(), 680);

    window.resize(1200, 680);
    window.toggleMapView();
    w.world.main.advance(1s);
    EXPECT_EQ(window.width(), 1200);
    EXPECT_TRUE(window.mapView()->isVisibleTo(&window));
    EXPECT_EQ(window.splitter()->sizes().front(), 480) << "a third of 1200 is narrower than the table's least";
}

// An app row makes room for its sparkline from 400 wide on, and gives the room to its name below.
TEST(ActivityRowDecorationsTest, AppRowsShowTheSparklineFromFourHundredWide) {
    MainWindowWorld w(fewAppsForRows());
    auto window = w.makeWindow();
    auto* view = window->panel()->tableView();
    const auto firefox = view->treeModel()->itemAt(rowNamed(*view, "Firefox"));
    ASSERT_TRUE(firefox);
    const auto* delegate = view->rowDelegate();
    struct Case {
        int width;
        bool sparkline;
    };
    for (const Case c : {Case{399, false}, Case{400, true}, Case{640, true}}) {
        SCOPED_TRACE(c.width);
        const auto g = delegate->geometry(QRect(0, 0, c.width, ActivityRowDelegate::kRowHeight), *firefox);
        EXPECT_EQ(g.traffic.isValid(), c.sparkline);
        EXPECT_LT(g.text.right(), g.button.left()) << "the name stops before the cluster";
    }
    const int narrowName = delegate->geometry(QRect(0, 0, 399, ActivityRowDelegate::kRowHeight), *firefox).text.width();
    const int wideName = delegate->geometry(QRect(0, 0, 400, ActivityRowDelegate::kRowHeight), *firefox).text.width();
    EXPECT_GT(narrowName, wideName) << "below the threshold the sparkline's room goes to the name";
}

// Opening the map used to squeeze the list to 350 wide: names cut short and no sparklines. At
// the window's size for the map, every app row, those under System included, keeps both.
TEST(ActivityRowDecorationsTest, BesideTheMapTheRowsKeepTheirNamesAndSparklines) {
    MainWindowWorld w(fewAppsForRows());
    viewmodels::MapViewModel map(viewmodels::MapViewModel::Dependencies{w.world.local, cg::platform::mainQueue(), ""});
    w.world.model->setExpanded(viewmodels::kSystemProcessesHeaderID, true);
    for (const auto& [appearance, name] : {std::pair{testing::Appearance::light, "main-window-with-map-light"},
                                           std::pair{testing::Appearance::dark, "main-window-with-map-dark"}}) {
        SCOPED_TRACE(name);
        testing::setAppearance(appearance);
        MainWindow window(withMap(w, map, QRect(0, 0, 1920, 1050)));
        window.show();
        QApplication::processEvents();
        window.toggleMapView();
        w.world.main.advance(1s);
        QApplication::processEvents();
        ASSERT_TRUE(window.mapView()->isVisibleTo(&window));
        auto* view = window.panel()->tableView();
        const auto* delegate = view->rowDelegate();
        const QFontMetrics nameFont(activity_fonts::title3(view->font()));
        int rows = 0;
        std::function<void(const QModelIndex&)> visit = [&](const QModelIndex& parent) {
            for (int r = 0; r < view->treeModel()->rowCount(parent); ++r) {
                const QModelIndex index = view->treeModel()->index(r, 0, parent);
                const auto row = view->treeModel()->itemAt(index);
                if (!row) continue;
                if (row->kind() == Kind::systemProcessesHeader) visit(index);
                if (row->kind() != Kind::process) continue;
                ++rows;
                const std::string app = row->processRef()->name();
                SCOPED_TRACE(app);
                const auto g = delegate->geometry(view->visualRect(index), *row);
                EXPECT_TRUE(g.traffic.isValid()) << "sparkline";
                EXPECT_GE(g.text.width(), nameFont.horizontalAdvance(QString::fromStdString(app))) << "whole name";
            }
        };
        visit({});
        EXPECT_EQ(rows, 5);
        testing::renderForReview(window, QString::fromLatin1(name));
    }
    testing::setAppearance(testing::Appearance::light);
}

}  // namespace
}  // namespace brenvik::views
