/*
 * Drives the popover model through live and stored timeframes with a clock and a main queue that
 * move only when told to, then checks the presentation functions on worked numbers. Live slots
 * come from batches handed to the monitor. Stored ones come from a fetch that is recorded in the
 * fixture and answered from its buckets map. A history test therefore fills the map, reloads or
 * navigates, and runs the main queue before it reads counters; until then the model reports that
 * it is loading.
 */
#include "viewmodels/traffic_popover_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "qt_test_support.h"
#include "viewmodels/traffic_presentation.h"

namespace brenvik::viewmodels {
namespace {

using cg::TrafficCounter;
using cg::TrafficTimeframe;
namespace tp = traffic_presentation;

// Falls in the middle of an hour and inside the five-second slot that begins at :25, so the
// current period and its last slot are both partly filled.
constexpr double kNow = 1'700'000'000.0 + 30 * 60 + 7;  // 22:43:27 UTC, 14 Nov 2023

TrafficTarget appTarget(const std::string& key, const char* title) {
    return {cg::TrafficScope::app(key), title, std::nullopt, std::nullopt, std::nullopt};
}

class TrafficPopoverModelTest : public ::testing::Test {
protected:
    testing::VirtualMainQueue main;
    std::shared_ptr<cg::platform::ManualWallClock> wall = std::make_shared<cg::platform::ManualWallClock>(kNow);
    // Built from wall, which must therefore be declared first. The subscription it gets is an
    // empty one, so batches arrive only through handleLiveBatch.
    services::TrafficMonitor monitor{{wall, [](auto) { return cg::platform::BusSubscription{}; }}};
    struct Fetch {
        cg::TrafficScope scope;
        cg::TrafficResolution resolution;
        std::int64_t from, to;
    };
    std::vector<Fetch> fetches;
    // Keyed by the start of a slot in seconds. The fetch reads the map when it runs, not when the
    // model is made, so a test may fill it after make.
    std::map<std::int64_t, TrafficCounter> buckets;

    std::unique_ptr<TrafficPopoverViewModel> make(TrafficTimeframe timeframe,
                                                  TrafficTarget target = appTarget("/usr/bin/curl", "curl")) {
        TrafficPopoverViewModel::Dependencies deps;
        deps.monitor = &monitor;
        deps.fetchBuckets = [this](const cg::TrafficScope& s, cg::TrafficResolution r, std::int64_t from, std::int64_t to) {
            fetches.push_back({s, r, from, to});
            return buckets;
        };
        deps.fetchBreakdown = [](const cg::TrafficScope& s, cg::TrafficResolution, std::int64_t, std::int64_t, long long) {
            return std::vector<cg::TrafficBreakdownItem>{{cg::TrafficSubject{cg::TrafficSubject::Kind::domain, "/usr/bin/curl", "example.com"}, {5, 6}}};
            (void)s;
        };
        // Loading and delivering share the main queue, so one main.runAll() carries a load from
        // request to finished counters.
        deps.workQueue = cg::platform::mainQueue();
        deps.wallClock = wall;
        // A fixed time zone and locale keep the period boundaries the same on every machine.
        deps.calendar = cg::Calendar("UTC", "en_US");
        return std::make_unique<TrafficPopoverViewModel>(std::move(target), timeframe, std::move(deps));
    }
};

TEST_F(TrafficPopoverModelTest, LiveSlotsFromTheFeed) {
    cg::TrafficLiveBatch batch;
    batch.second = static_cast<std::int64_t>(kNow);
    batch.counters[cg::TrafficSubject::app("/usr/bin/curl")] = {1200, 40};
    // The same traffic is reported once for the app and once for its destination. The first feeds
    // the slots and the second the breakdown, so the total stays 1200 and is not doubled.
    batch.counters[cg::TrafficSubject{cg::TrafficSubject::Kind::domain, "/usr/bin/curl", "example.com"}] = {1200, 40};
    monitor.handleLiveBatch(batch);

    auto model = make(TrafficTimeframe::fiveMinutes);
    EXPECT_FALSE(model->isLoading());
    model->reload();
    // 60 slots of five seconds make up the five minutes.
    ASSERT_EQ(model->counters().size(), 60u);
    EXPECT_EQ(model->counters().back(), (TrafficCounter{1200, 40}));
    EXPECT_EQ(model->totalCounter(), (TrafficCounter{1200, 40}));
    ASSERT_EQ(model->breakdown().size(), 1u);
    EXPECT_EQ(model->breakdown()[0].subject.destination, "example.com");
    // The last slot is still filling: 2 of its 5 seconds are over (…25, …26, …27 → 3 seconds).
    EXPECT_EQ(model->rate(59), (TrafficCounter{400, 13}));
    EXPECT_FALSE(model->rate(60));
    EXPECT_TRUE(model->isShowingCurrentPeriod());
    EXPECT_FALSE(model->canShowNextPeriod());
    EXPECT_FALSE(model->canShowPreviousPeriod());
    EXPECT_EQ(tp::statisticsText(*model).left(5), "Peak ");

    // Drilling into a destination: nothing below it.
    model->drillDown({cg::TrafficScope::destination("/usr/bin/curl", "example.com"), "example.com", "curl", std::nullopt, "globe"});
    EXPECT_TRUE(model->breakdown().empty());
    EXPECT_EQ(model->parentTarget()->title, "curl");
    model->showPreviousPeriod();  // live periods have none
    // Reloading, drilling down and stepping back have all happened by now, and none of them read
    // stored buckets.
    EXPECT_TRUE(fetches.empty());
}

TEST_F(TrafficPopoverModelTest, HistoryLoadsAndDropsLateAnswers) {
    auto model = make(TrafficTimeframe::hour);
    EXPECT_TRUE(model->isLoading());
    EXPECT_TRUE(model->counters().empty());
    // 120 seconds into the hour is the start of minute slot 2, where the counter is expected
    // below.
    buckets = {{static_cast<std::int64_t>(model->period().start) + 120, {70, 0}}};
    model->reload();
    main.runAll();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].resolution, cg::TrafficResolution::minute);
    EXPECT_EQ(fetches[0].from, static_cast<std::int64_t>(model->period().start));
    ASSERT_EQ(model->counters().size(), 60u);
    EXPECT_EQ(model->counters()[2], (TrafficCounter{70, 0}));
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->peakSlotIndex(), 2u);
    // 70 over a slot of 60 seconds is 1.17, cut to 1.
    EXPECT_EQ(model->rate(2), (TrafficCounter{1, 0}));

    // Current hour: no next, no "Now"; one step back enables both.
    EXPECT_FALSE(model->canShowNextPeriod());
    model->showNextPeriod();
    EXPECT_EQ(fetches.size(), 1u);
    // The old counters are cleared at once, before the queue runs, so one period's bars are never
    // shown under another's dates.
    model->showPreviousPeriod();
    EXPECT_FALSE(model->isShowingCurrentPeriod());
    EXPECT_TRUE(model->canShowNextPeriod());
    EXPECT_TRUE(model->counters().empty());
    EXPECT_TRUE(model->isLoading());

    // A load that finishes after the user moved on leaves the new period alone.
    const auto previousPeriod = model->period();
    // The load of the previous hour is still queued at this point. Both loads then finish in one
    // run, and the earlier must not overwrite the current hour.
    model->showNextPeriod();
    main.runAll();
    EXPECT_NE(model->period(), previousPeriod);
    EXPECT_EQ(model->counters().size(), 60u);

    // Past periods never refresh; the current one at most every 5 seconds.
    model->showPreviousPeriod();
    main.runAll();
    const auto before = fetches.size();
    wall->advance(60);
    model->refresh();
    main.runAll();  // a load would read on the work queue: let it run before counting
    EXPECT_EQ(fetches.size(), before);
    model->showCurrentPeriod();
    main.runAll();
    wall->advance(4.9);
    model->refresh();
    EXPECT_EQ(fetches.size(), before + 1);
    // 4.9 + 0.1 brings the time since the last load to the full five seconds, which is enough for
    // the next one.
    wall->advance(0.1);
    model->refresh();
    main.runAll();
    EXPECT_EQ(fetches.size(), before + 2);
}

TEST_F(TrafficPopoverModelTest, NavigationThatChangesNothingDoesNotReload) {
    auto model = make(TrafficTimeframe::day);
    QSignalSpy timeframe(model.get(), &TrafficPopoverViewModel::timeframeChanged);
    // Choosing the timeframe already shown and going up from the topmost target are both without
    // effect: no signal and no load.
    model->selectTimeframe(TrafficTimeframe::day);
    model->drillUp();
    main.runAll();
    EXPECT_TRUE(fetches.empty());
    EXPECT_EQ(timeframe.count(), 0);
    EXPECT_FALSE(model->parentTarget());

    model->drillDown(appTarget("/usr/bin/wget", "wget"));
    EXPECT_EQ(model->parentTarget()->title, "curl");
    EXPECT_EQ(model->currentTarget().title, "wget");
    model->selectTimeframe(TrafficTimeframe::week);
    main.runAll();
    EXPECT_EQ(model->currentTarget().title, "wget");  // the path is kept
    EXPECT_EQ(fetches.back().resolution, cg::TrafficResolution::hour);
    EXPECT_EQ(fetches.back().scope, cg::TrafficScope::app("/usr/bin/wget"));
}

TEST_F(TrafficPopoverModelTest, PeakIsTheEarliestLargestSlotAndTotalsSaturate) {
    struct Case {
        std::map<std::int64_t, TrafficCounter> buckets;  // by slot index
        std::optional<std::size_t> peak;
    };
    // Slots are ranked by both directions together. In the first case slots 1 and 2 tie at 7 and
    // the earlier wins; all zeros give no peak. In the last, UINT64_MAX + 1 would wrap to 0 and
    // look like no traffic, so the sum has to stop at the maximum.
    const Case cases[] = {
        {{{0, {0, 0}}, {1, {3, 4}}, {2, {7, 0}}, {3, {1, 2}}}, 1u},
        {{{0, {0, 0}}, {1, {0, 0}}}, std::nullopt},
        {{{4, {UINT64_MAX, 1}}, {5, {UINT64_MAX, 1}}}, 4u},
    };
    for (const auto& c : cases) {
        auto model = make(TrafficTimeframe::hour);
        buckets.clear();
        for (const auto& [slot, counter] : c.buckets) buckets[model->period().slotStarts.at(slot)] = counter;
        model->reload();
        main.runAll();
        EXPECT_EQ(model->peakSlotIndex(), c.peak);
    }
    // The buckets of the last case are still in place: the sent side stops at UINT64_MAX, the
    // received side adds up to 1 + 1 = 2.
    auto model = make(TrafficTimeframe::hour);
    model->reload();
    main.runAll();
    EXPECT_EQ(model->totalCounter(), (TrafficCounter{UINT64_MAX, 2}));
}

TEST(TrafficPresentationTest, ChartScaleAndGeometry) {
    struct Scale {
        std::uint64_t largest;
        double bound;
    };
    // Bounds round up to 1, 2, 2.5, 5 or 10 times a power of ten, and never go below 1000. A value
    // equal to a bound keeps it, while 1001 moves on to 2000.
    const Scale scales[] = {{0, 1000},        {1000, 1000},       {1001, 2000},          {1500, 2000},
                            {2000, 2000},     {10000, 10000},     {2'400'000, 2'500'000}, {3'000'000, 5'000'000},
                            {6'000'000, 10'000'000}};
    for (const auto& s : scales) EXPECT_EQ(tp::chartUpperBound({{s.largest, 0}}), s.bound) << s.largest;
    EXPECT_EQ(tp::chartUpperBound({}), 1000);
    EXPECT_EQ(tp::chartUpperBound({{0, 1500}}), 2000);

    EXPECT_NEAR(tp::chartGeometry(400, 60).barWidth, 3.48, 1e-9);
    EXPECT_EQ(tp::chartGeometry(400, 7).barWidth, 8);
    EXPECT_EQ(tp::chartGeometry(100, 300).barWidth, 0.8);
    // Any traffic gets at least 2% of the bound, here 200,000, so a tiny bar can still be seen;
    // the next line caps the height at the bound.
    EXPECT_EQ(tp::barHeight(1, 10'000'000), 200'000);
    EXPECT_EQ(tp::barHeight(20'000'000, 10'000'000), 10'000'000);

    // Halfway between slots 2 and 3 picks 3; outside the plot, nothing.
    const double plot = 100;
    EXPECT_EQ(tp::hoveredSlot(3.0 / 10 * plot, plot, 10, 10), 3);
    EXPECT_EQ(tp::hoveredSlot(plot, plot, 10, 10), 9);
    EXPECT_FALSE(tp::hoveredSlot(-1, plot, 10, 10));
    EXPECT_FALSE(tp::hoveredSlot(plot + 1, plot, 10, 10));
    EXPECT_FALSE(tp::hoveredSlot(50, plot, 1, 0));
    // The tooltip opens right of the slot, left of it near the right edge, and never left of the plot.
    EXPECT_EQ(tp::tooltipLeft(100, 50, 40, 400), 110);
    // On the right it would span 390 to 440, past 400, so it goes left: 380 - 10 - 50 = 320. A
    // width of 500 fits on neither side and is held at 40.
    EXPECT_EQ(tp::tooltipLeft(380, 50, 40, 400), 320);
    EXPECT_EQ(tp::tooltipLeft(100, 500, 40, 400), 40);

    // The tray panel's activity chart: the bar under the pointer, 0 … 39.
    EXPECT_EQ(tp::activityChartIndex(0, 200), 0);
    EXPECT_EQ(tp::activityChartIndex(199.9, 200), 39);
    EXPECT_EQ(tp::activityChartIndex(250, 200), 39);
    EXPECT_EQ(tp::activityChartIndex(-5, 200), 0);
    // 40 bars over 200 are 5 wide each, and 101 / 5 = 20.2 gives bar 20. Unlike hoveredSlot,
    // positions outside are moved to the nearest end.
    EXPECT_EQ(tp::activityChartIndex(101, 200), 20);
}

TEST(TrafficPresentationTest, BreakdownRowsTargetsAndSplitBars) {
    using Kind = cg::TrafficSubject::Kind;
    std::vector<cg::TrafficBreakdownItem> items = {
        {{Kind::app, "/usr/lib/firefox/firefox", ""}, {800, 200}},
        {{Kind::app, "org.gnome.Maps", ""}, {10, 0}},
        {{Kind::domain, "/usr/bin/curl", "example.com"}, {0, 0}},
    };
    TrafficAppInfoLookup lookup = [](const std::string& key) -> std::optional<TrafficAppInfo> {
        if (key == "org.gnome.Maps") return TrafficAppInfo{"Maps", {cg::IconReference::Kind::themeIcon, "maps-icon"}};
        return std::nullopt;
    };
    auto rows = tp::breakdownRows(items, lookup);
    EXPECT_EQ(rows[0].title, "firefox");
    EXPECT_EQ(rows[0].fraction, 1.0);
    EXPECT_EQ(rows[1].title, "Maps");
    EXPECT_EQ(rows[1].icon->value, "maps-icon");
    // Measured against the largest row, 10 / 1000, and not against the sum of all rows.
    EXPECT_EQ(rows[1].fraction, 0.01);
    EXPECT_EQ(rows[2].systemImage, "globe");

    EXPECT_EQ(tp::splitBar({800, 200}, 1, 90).length, 90);
    EXPECT_EQ(tp::splitBar({800, 200}, 1, 90).sentLength, 72);
    // One hundredth of 90 would be 0.9; small traffic gets a longer bar of 3.6 instead.
    EXPECT_NEAR(tp::splitBar({10, 0}, 0.01, 90).length, 3.6, 1e-9);
    EXPECT_EQ(tp::splitBar({0, 0}, 0, 90).sentLength, 0);
    // Beyond the 64-bit range the divisor is 2^64.
    EXPECT_NEAR(tp::splitBar({UINT64_MAX / 2, UINT64_MAX}, 1, 90).sentLength, 45, 1e-6);

    TrafficTarget curl{cg::TrafficScope::app("/usr/bin/curl"), "curl", std::nullopt,
                       cg::IconReference{cg::IconReference::Kind::themeIcon, "curl-icon"}, std::nullopt};
    // A destination takes its parent's title as subtitle and the parent's icon. An app the lookup
    // does not know, as below, is titled by its file name with the full path underneath.
    auto domain = tp::drillDownTarget(items[2], curl, lookup);
    EXPECT_EQ(domain.scope, cg::TrafficScope::destination("/usr/bin/curl", "example.com"));
    EXPECT_EQ(domain.subtitle, "curl");
    EXPECT_EQ(domain.icon->value, "curl-icon");
    EXPECT_EQ(domain.systemImage, "globe");
    auto app = tp::drillDownTarget(items[0], curl, lookup);
    EXPECT_EQ(app.title, "firefox");
    EXPECT_EQ(app.subtitle, "/usr/lib/firefox/firefox");
    EXPECT_FALSE(app.systemImage);

    struct Heading {
        cg::TrafficScope scope;
        const char* text;
    };
    const Heading headings[] = {{cg::TrafficScope::app("a"), "Top Destinations"},
                                {cg::TrafficScope::destination("a", "b"), "Breakdown"},
                                {cg::TrafficScope::ipAddresses("a"), "Top IP Addresses"},
                                {cg::TrafficScope::apps({"a"}), "Top Apps"},
                                {cg::TrafficScope::total(), "Top Apps"}};
    for (const auto& h : headings) EXPECT_EQ(tp::breakdownHeading(h.scope), h.text);
}

TEST(TrafficPresentationTest, SparklineFlashesAtMostEveryTwoSeconds) {
    tp::SparklineFlashTrigger trigger;
    EXPECT_FALSE(trigger.observe(1000));  // appears with recent activity: no flash yet
    std::vector<std::int64_t> flashes;
    for (std::int64_t s = 1001; s <= 1006; ++s) {
        if (trigger.observe(s)) flashes.push_back(s);
    }
    EXPECT_EQ(flashes, (std::vector<std::int64_t>{1001, 1003, 1005}));
    EXPECT_FALSE(trigger.observe(std::nullopt));  // going idle changes nothing
    // Idling must not reset the trigger: 1010 would then count as a first appearance and stay
    // without a flash.
    EXPECT_TRUE(trigger.observe(1010));
}

TEST_F(TrafficPopoverModelTest, StatisticsLineByTimeframe) {
    struct Case {
        TrafficTimeframe timeframe;
        const char* prefix;
    };
    const Case cases[] = {{TrafficTimeframe::hour, "Peak "}, {TrafficTimeframe::day, "Peak "},
                          {TrafficTimeframe::week, "Busiest hour "}, {TrafficTimeframe::month, "Busiest day "}};
    for (const auto& c : cases) {
        auto model = make(c.timeframe);
        EXPECT_TRUE(tp::statisticsText(*model).isEmpty());
        // Slot starts differ by timeframe, so the single bucket is placed anew from each model's
        // own period.
        buckets = {{static_cast<std::int64_t>(model->period().slotStarts.at(1)), {5000, 0}}};
        model->reload();
        main.runAll();
        EXPECT_TRUE(tp::statisticsText(*model).startsWith(c.prefix)) << tp::statisticsText(*model).toStdString();
        EXPECT_TRUE(tp::statisticsText(*model).contains(QStringLiteral(" \u00B7 ")));
    }
}

}  // namespace
}  // namespace brenvik::viewmodels
