/*
 * Drives the traffic popover through its real view model, with canned history and a clock that
 * stands still. PopoverFixture feeds a live monitor, builds views on demand and records the
 * timeframes they ask to store. Fetches are queued, so a test acts, runs the main queue and only
 * then reads the widgets. The tests cover each timeframe with data and an hour without, a
 * drill-down with hovering, and each control by simulated presses.
 */
#include "views/traffic/traffic_popover_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <functional>

#include "qt_test_support.h"
#include "render_for_review.h"
#include "viewmodels/traffic_presentation.h"
#include "views/traffic/traffic_bar_chart.h"

namespace brenvik::views {
namespace {

using cg::TrafficCounter;
using cg::TrafficTimeframe;
using Kind = cg::TrafficSubject::Kind;

// 43 minutes 27 seconds past a full UTC hour, so the current hour is only partly over and its
// start differs from now.
constexpr double kNow = 1'700'000'000.0 + 30 * 60 + 7;
const std::string kFirefox = "/usr/lib/firefox/firefox";

// Views built by make() call back into this object through `this` and hold a pointer to `monitor`,
// so the fixture has to outlive them. Members are initialised in the order declared: `wall` has to
// stand before `monitor`, which takes it.
struct PopoverFixture {
    testing::VirtualMainQueue main;
    std::shared_ptr<cg::platform::ManualWallClock> wall = std::make_shared<cg::platform::ManualWallClock>(kNow);
    // The subscription function hands back an empty subscription, so the monitor's traffic comes
    // only from the batches passed to handleLiveBatch.
    services::TrafficMonitor monitor{{wall, [](auto) { return cg::platform::BusSubscription{}; }}};
    bool withData = true;
    std::vector<TrafficTimeframe> saved;

    PopoverFixture() {
        // Five minutes of live traffic for the live views.
        for (int s = 0; s < 300; ++s) {
            cg::TrafficLiveBatch batch;
            // The 300 batches end exactly at the current second: s = 0 is kNow - 299 and s = 299
            // is kNow.
            batch.second = static_cast<std::int64_t>(kNow) - 299 + s;
            // Uneven but repeatable rates between 20000 and 109999: s = 0 gives 20000, s = 1 gives
            // 27919, and s = 12 wraps round to 25028.
            const std::uint64_t wave = 20000 + static_cast<std::uint64_t>((s * 7919) % 90000);
            batch.counters[cg::TrafficSubject::app(kFirefox)] = {wave / 4, wave};
            // The two destinations add up to the app's own counters, apart from integer rounding.
            // A wave of 20000 gives the app 5000 and 20000, split into 4000 + 1000 and 15000 +
            // 5000.
            batch.counters[{Kind::domain, kFirefox, "www.example.com"}] = {wave / 5, wave * 3 / 4};
            batch.counters[{Kind::domain, kFirefox, "cdn.example.net"}] = {wave / 20, wave / 4};
            monitor.handleLiveBatch(batch);
        }
    }

    // Returns a shown view whose first fetches have already run. The caller takes ownership; a
    // test that keeps the view puts it in a unique_ptr declared after the fixture, so that it goes
    // first.
    TrafficPopoverView* make(TrafficTimeframe timeframe, viewmodels::TrafficTarget target) {
        viewmodels::TrafficPopoverViewModel::Dependencies deps;
        deps.monitor = &monitor;
        deps.fetchBuckets = [this](const cg::TrafficScope&, cg::TrafficResolution r, std::int64_t from, std::int64_t to) {
            std::map<std::int64_t, TrafficCounter> out;
            // Read at the time of the fetch, so a test can empty the history of views it builds
            // later from the same fixture.
            if (!withData) return out;
            const auto step = cg::traffic_resolution::raw(r);
            int i = 0;
            // Slots that start after the current time get no entry, as no traffic can have been
            // counted there yet.
            for (std::int64_t t = from; t < to && t <= static_cast<std::int64_t>(kNow); t += step, ++i) {
                // No slot is zero, which the hover case relies on. Slot 0 gets 3,000,000 and
                // 9,000,000; slot 1 gets 3,000,000 + 10 * 900,000 = 12,000,000 and 9,000,000 + 1 *
                // 2,100,000 = 11,100,000.
                out[t] = {static_cast<std::uint64_t>(3'000'000 + (i * 7919 % 11) * 900'000),
                          static_cast<std::uint64_t>(9'000'000 + (i * 104729 % 13) * 2'100'000)};
            }
            return out;
        };
        // The same six rows whatever scope or period is asked for. Among them are a very long host
        // name, a bare IP address and one row whose first count outweighs its second, unlike most
        // traffic here.
        deps.fetchBreakdown = [this](const cg::TrafficScope&, cg::TrafficResolution, std::int64_t, std::int64_t, long long) {
            std::vector<cg::TrafficBreakdownItem> items;
            if (!withData) return items;
            items.push_back({{Kind::domain, kFirefox, "www.example.com"}, {40'000'000, 800'000'000}});
            items.push_back({{Kind::domain, kFirefox, "a-very-long-content-delivery-hostname.cdn.example.net"}, {9'000'000, 210'000'000}});
            items.push_back({{Kind::ip, kFirefox, "2001:db8::7334"}, {3'000'000, 41'000'000}});
            items.push_back({{Kind::domain, kFirefox, "telemetry.example.org"}, {12'000'000, 1'000'000}});
            items.push_back({{Kind::domain, kFirefox, "fonts.example.com"}, {300'000, 9'000'000}});
            items.push_back({{Kind::domain, kFirefox, "ocsp.example.com"}, {90'000, 80'000}});
            return items;
        };
        // Fetches go to the main queue rather than to a thread, so runAll() below finishes them
        // before the view is returned.
        deps.workQueue = cg::platform::mainQueue();
        deps.wallClock = wall;
        // A fixed zone and locale keep period borders and date texts the same on any machine.
        deps.calendar = cg::Calendar("UTC", "en_US");
        auto model = std::make_unique<viewmodels::TrafficPopoverViewModel>(std::move(target), timeframe, std::move(deps));
        auto* view = new TrafficPopoverView(std::move(model), {}, [this](TrafficTimeframe t) { saved.push_back(t); }, &monitor);
        view->show();
        main.runAll();
        return view;
    }
};

viewmodels::TrafficTarget firefox() {
    return {cg::TrafficScope::app(kFirefox), "Firefox", QString::fromStdString(kFirefox), std::nullopt, std::nullopt};
}

// `name` has to be the object name of a QLabel somewhere below `w`, since the pointer found is
// used at once.
QString labelText(QWidget& w, const char* name) { return w.findChild<QLabel*>(name)->text(); }

TEST(TrafficPopoverViewTest, EachTimeframeWithAndWithoutTraffic) {
    PopoverFixture f;
    for (auto timeframe : cg::traffic_timeframe::allCases) {
        const auto raw = QString::fromStdString(std::string(cg::traffic_timeframe::rawValue(timeframe)));
        testing::renderInBothAppearances(
            "traffic-popover-" + raw, [&] { return f.make(timeframe, firefox()); },
            [&](QWidget& w) {
                auto& view = static_cast<TrafficPopoverView&>(w);
                EXPECT_EQ(labelText(w, "title"), "Firefox");
                // The view opens on its first target and on the current period: there is nothing
                // to step back out of, no later period to go to and no need for a way back to now.
                EXPECT_FALSE(w.findChild<QPushButton*>("back")->isVisible());
                EXPECT_FALSE(w.findChild<QToolButton*>("next")->isEnabled());
                EXPECT_FALSE(w.findChild<QPushButton*>("now")->isVisible());
                EXPECT_FALSE(w.findChild<QWidget*>("emptyCard")->isVisible());
                EXPECT_EQ(labelText(w, "breakdownHeading"), "Top Destinations");
                EXPECT_FALSE(view.model().counters().empty());
                const QString stats = labelText(w, "statistics");
                if (timeframe == TrafficTimeframe::week) {
                    EXPECT_TRUE(stats.startsWith("Busiest hour ")) << stats.toStdString();
                } else if (timeframe == TrafficTimeframe::month) {
                    EXPECT_TRUE(stats.startsWith("Busiest day ")) << stats.toStdString();
                } else {
                    EXPECT_TRUE(stats.startsWith("Peak ")) << stats.toStdString();
                }
                // The live five minutes have no earlier period to page to.
                if (timeframe == TrafficTimeframe::fiveMinutes) {
                    EXPECT_FALSE(w.findChild<QToolButton*>("previous")->isEnabled());
                }
            });
    }
    // The monitor keeps its five minutes of live traffic, but the hour is built from the fetched
    // buckets, which are empty from here on.
    f.withData = false;
    testing::renderInBothAppearances(
        "traffic-popover-empty-hour", [&] { return f.make(TrafficTimeframe::hour, firefox()); },
        [](QWidget& w) {
            EXPECT_TRUE(w.findChild<QWidget*>("emptyCard")->isVisible());
            EXPECT_EQ(labelText(w, "emptyMessage"), "No traffic in this period");
            EXPECT_EQ(labelText(w, "statistics"), " ");
            EXPECT_EQ(w.findChild<QLabel*>("breakdownMessage")->text(), "Nothing yet");
        });
}

TEST(TrafficPopoverViewTest, DrillIntoADestinationStepBackAndHover) {
    PopoverFixture f;
    testing::renderInBothAppearances(
        "traffic-popover-destination",
        [&] {
            auto* view = f.make(TrafficTimeframe::day, firefox());
            // Drilling down and paging back both start new fetches; the one runAll() after them
            // settles both before the chart is hovered.
            view->model().drillDown({cg::TrafficScope::destination(kFirefox, "www.example.com"), "www.example.com",
                                     QStringLiteral("Firefox"), std::nullopt, QStringLiteral("globe")});
            view->model().showPreviousPeriod();
            f.main.runAll();
            // A set size makes x = 300 fall inside the plot whatever the layout has given the
            // chart so far.
            view->chart()->resize(444, 180);
            view->chart()->hoverAt(300);
            return view;
        },
        [](QWidget& w) {
            auto& view = static_cast<TrafficPopoverView&>(w);
            // isVisibleTo asks whether the button would show together with `w`, so the answer does
            // not depend on the window itself being on screen.
            EXPECT_TRUE(w.findChild<QPushButton*>("back")->isVisibleTo(&w));
            EXPECT_EQ(w.findChild<QPushButton*>("back")->text(), "Firefox");
            EXPECT_EQ(labelText(w, "breakdownHeading"), "Breakdown");
            EXPECT_EQ(w.findChild<QLabel*>("breakdownMessage")->text(), "A single destination has nothing to break down.");
            EXPECT_TRUE(w.findChild<QPushButton*>("now")->isVisibleTo(&w));
            EXPECT_TRUE(w.findChild<QToolButton*>("next")->isEnabled());
            EXPECT_TRUE(view.chart()->hoveredIndex());
        });

    // Picking a timeframe stores it, also when it is already selected.
    std::unique_ptr<TrafficPopoverView> view(f.make(TrafficTimeframe::hour, firefox()));
    view->findChild<QToolButton*>("hour")->click();
    view->findChild<QToolButton*>("week")->click();
    // Exactly the two clicks: building views, drilling down and paging above stored nothing.
    EXPECT_EQ(f.saved, (std::vector<TrafficTimeframe>{TrafficTimeframe::hour, TrafficTimeframe::week}));
    EXPECT_EQ(view->model().timeframe(), TrafficTimeframe::week);
}


// Each control of the popover, pressed as a person does, reaches its model: the rows say what
// the press must have changed.
TEST(TrafficPopoverViewTest, EachControlReachesTheModel) {
    PopoverFixture f;
    // Finds a breakdown row by its accessible name. Rows that are hidden are passed over, and
    // nullptr means that none matched, which click() reports as a failure.
    auto breakdownRow = [](TrafficPopoverView& view, const QString& title) -> QAbstractButton* {
        QApplication::processEvents();  // rows added to a shown layout appear on the next turn
        for (auto* row : view.findChildren<QAbstractButton*>()) {
            if (row->accessibleName() == title && row->isVisibleTo(&view)) return row;
        }
        return nullptr;
    };
    // An ASSERT leaves only the function it stands in, here the lambda. The press then ends
    // without a click and the case's own check still runs.
    auto click = [](QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton);
    };
    // Press and check are apart because the loop runs the main queue between them; a press of
    // several steps has to run it after each step itself.
    struct Case {
        const char* name;
        std::function<void(TrafficPopoverView&)> press;
        std::function<void(TrafficPopoverView&)> check;
    };
    const Case cases[] = {
        {"Previous shows the period before",
         [&](TrafficPopoverView& v) { click(v.findChild<QToolButton*>("previous")); },
         [](TrafficPopoverView& v) {
             EXPECT_FALSE(v.model().isShowingCurrentPeriod());
             EXPECT_TRUE(v.findChild<QToolButton*>("next")->isEnabled());
             EXPECT_TRUE(v.findChild<QPushButton*>("now")->isVisibleTo(&v));
         }},
        {"Next after two steps back shows the period after",
         [&](TrafficPopoverView& v) {
             click(v.findChild<QToolButton*>("previous"));
             f.main.runAll();
             click(v.findChild<QToolButton*>("previous"));
             f.main.runAll();
             click(v.findChild<QToolButton*>("next"));
         },
         [](TrafficPopoverView& v) {
             // Two back and one forward leaves the period just before the current one, which ends
             // where the current hour starts: 2607 seconds before kNow.
             EXPECT_EQ(v.model().period().end, std::floor(kNow / 3600) * 3600);
             EXPECT_FALSE(v.model().isShowingCurrentPeriod());
         }},
        {"Now after two steps back shows the current period",
         [&](TrafficPopoverView& v) {
             click(v.findChild<QToolButton*>("previous"));
             f.main.runAll();
             click(v.findChild<QToolButton*>("previous"));
             f.main.runAll();
             click(v.findChild<QPushButton*>("now"));
         },
         [](TrafficPopoverView& v) {
             EXPECT_TRUE(v.model().isShowingCurrentPeriod());
             EXPECT_FALSE(v.findChild<QPushButton*>("now")->isVisibleTo(&v));
             EXPECT_FALSE(v.findChild<QToolButton*>("next")->isEnabled());
         }},
        {"a breakdown row drills into its destination",
         [&](TrafficPopoverView& v) { click(breakdownRow(v, "www.example.com")); },
         [](TrafficPopoverView& v) {
             EXPECT_EQ(v.model().currentTarget().title, "www.example.com");
             EXPECT_TRUE(v.findChild<QPushButton*>("back")->isVisibleTo(&v));
             EXPECT_EQ(v.findChild<QPushButton*>("back")->text(), "Firefox");
         }},
        {"the back link steps out again",
         [&](TrafficPopoverView& v) {
             click(breakdownRow(v, "www.example.com"));
             f.main.runAll();
             click(v.findChild<QPushButton*>("back"));
         },
         [](TrafficPopoverView& v) {
             EXPECT_EQ(v.model().currentTarget().title, "Firefox");
             EXPECT_FALSE(v.findChild<QPushButton*>("back")->isVisibleTo(&v));
         }},
        {"the pointer over a slot shows its average rate",
         [](TrafficPopoverView& v) {
             const QRectF plot = v.chart()->plotRect();
             const double slotCount = static_cast<double>(v.model().counters().size());
             // 2.5 slot widths from the plot's left edge is the middle of the third slot, index 2,
             // so rounding to whole pixels cannot reach a neighbour.
             QTest::mouseMove(v.chart(), QPoint(static_cast<int>(plot.left() + plot.width() * 2.5 / slotCount),
                                                static_cast<int>(plot.center().y())));
         },
         [](TrafficPopoverView& v) {
             ASSERT_EQ(v.chart()->hoveredIndex(), 2);
             const auto rate = v.model().rate(2);
             // Without a real rate the comparison below would prove little, and `rate` is
             // dereferenced there.
             ASSERT_TRUE(rate && !rate->isZero());
             namespace tp = viewmodels::traffic_presentation;
             EXPECT_EQ(v.chart()->hoveredRateLine(), QStringLiteral("avg \u2191 ") + tp::rateText(static_cast<double>(rate->bytesOut)) +
                                                         QStringLiteral("  \u2193 ") + tp::rateText(static_cast<double>(rate->bytesIn)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view for each case, so no case starts from the period or target that the one
        // before it left behind.
        std::unique_ptr<TrafficPopoverView> view(f.make(TrafficTimeframe::hour, firefox()));
        view->chart()->resize(444, 180);
        c.press(*view);
        f.main.runAll();
        c.check(*view);
    }
}

}  // namespace
}  // namespace brenvik::views
