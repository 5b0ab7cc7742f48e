// What the activity rows draw beside their cells: the sparkline's flash when traffic arrives,
// the declared internet-access policy loaded off the main thread, and the map beside the table
// while the window is resized for it. Virtual time throughout.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <map>
#include <vector>

#include "qt_test_support.h"
#include "viewmodels/activity_table.h"
#include "viewmodels/internet_access_policy_store.h"
#include "viewmodels/row_traffic_flashes.h"

namespace brenvik::viewmodels {
namespace {

using namespace std::chrono_literals;

// ---- flash ----

TEST(RowTrafficFlashesTest, FlashesWhenTheLatestActiveSecondMovesTwoSecondsPastTheLastFlash) {
    // A row's first observation only sets a starting point, so 1000 never flashes. The next change
    // may flash at once; from then on the second has to reach the last flash plus two: after the
    // flash at 1001, 1002 is too soon and 1003 flashes.
    struct Case {
        const char* name;
        std::vector<std::optional<std::int64_t>> seconds;  // one evaluation each, 1 s apart
        std::vector<bool> flashes;
    };
    // An absent second also counts as a first observation, which is why 1000 flashes after it.
    // Losing the value later does not clear the last flash: after none, 1002 is still only one
    // past 1001.
    const std::optional<std::int64_t> none;
    const Case cases[] = {
        {"first value never flashes", {1000}, {false}},
        {"appears busy, then moves on", {1000, 1001}, {false, true}},
        {"one second after a flash: none; two: one", {1000, 1001, 1002, 1003}, {false, true, false, true}},
        {"continuous traffic: one every 2 s", {1000, 1001, 1002, 1003, 1004, 1005}, {false, true, false, true, false, true}},
        {"turning absent changes nothing", {1000, 1001, none, 1002}, {false, true, false, false}},
        {"first value after none flashes", {none, 1000, 1001}, {false, true, false}},
        {"unchanged second: no flash", {1000, 1005, 1005}, {false, true, false}},
    };
    for (const auto& c : cases) {
        testing::VirtualMainQueue main;
        RowTrafficFlashes flashes(main.clock());
        std::vector<bool> got;
        for (const auto& s : c.seconds) {
            got.push_back(flashes.observe("row", s));
            main.advance(1s);
        }
        EXPECT_EQ(got, c.flashes) << c.name;
    }
}

TEST(RowTrafficFlashesTest, IntensityRisesHoldsAndFadesOnVirtualTimeThenStopsItsFrames) {
    testing::VirtualMainQueue main;
    RowTrafficFlashes flashes(main.clock());
    QSignalSpy frames(&flashes, &RowTrafficFlashes::frameChanged);
    flashes.observe("a", 1000);
    flashes.observe("b", 1000);
    ASSERT_TRUE(flashes.observe("a", 1002));
    EXPECT_TRUE(flashes.isAnimating());
    EXPECT_DOUBLE_EQ(flashes.intensity("a"), 0.0);
    EXPECT_DOUBLE_EQ(flashes.intensity("b"), 0.0) << "only the row whose traffic moved flashes";

    struct Step {
        std::chrono::milliseconds at;  // since the flash began
        double low, high;
    };
    // The times trace the curve: half way up at 35 ms, full by 70 ms, held until about 190 ms,
    // half way down at 490 ms and dark at 790 ms. The ranges tolerate small differences in the
    // shape of the ramps.
    const Step steps[] = {{35ms, 0.45, 0.55}, {70ms, 1, 1}, {150ms, 1, 1}, {190ms, 0.99, 1}, {490ms, 0.45, 0.55},
                          {780ms, 0, 0.01}, {790ms, 0, 0}};
    std::chrono::milliseconds elapsed{0};
    for (const auto& step : steps) {
        main.advance(step.at - elapsed);
        elapsed = step.at;
        const double f = flashes.intensity("a");
        EXPECT_GE(f, step.low) << step.at.count() << " ms";
        EXPECT_LE(f, step.high) << step.at.count() << " ms";
    }
    main.advance(100ms);
    EXPECT_FALSE(flashes.isAnimating());
    EXPECT_GE(frames.count(), 40) << "about one frame every 16 ms for 0.79 s";
    const auto settled = frames.count();
    main.advance(1s);
    EXPECT_EQ(frames.count(), settled) << "no frames once every flash has ended";
    EXPECT_EQ(flashes.flashCount("a"), 1);
}

TEST(RowTrafficFlashesTest, RowsNotDrawnForAWhileAreForgottenAndAppearAnew) {
    testing::VirtualMainQueue main;
    RowTrafficFlashes flashes(main.clock());
    flashes.observe("scrolled away", 1000);
    // Passing the limit is not all the test does before it reads the count: another row is
    // observed as well, and the stale one must be gone by then.
    main.advance(RowTrafficFlashes::kForgetAfter + 1s);
    flashes.observe("visible", 1000);
    EXPECT_EQ(flashes.rowCount(), 1u);
    // 1010 is far beyond 1000, so a remembered row would have flashed here. This is a first
    // observation again, and 1012 is the first change after it.
    EXPECT_FALSE(flashes.observe("scrolled away", 1010)) << "shown again with traffic: no flash until it next moves";
    EXPECT_TRUE(flashes.observe("scrolled away", 1012));
}

TEST(RowTrafficFlashesTest, DestroyedWhileAFrameIsPendingCancelsIt) {
    testing::VirtualMainQueue main;
    {
        // The inner scope destroys the tracker while the queue lives on. Moving from 1 to 5 starts
        // a flash, so a frame is still scheduled at that point, and advancing the queue would
        // reach a dead object if it were not cancelled.
        RowTrafficFlashes flashes(main.clock());
        flashes.observe("a", 1);
        flashes.observe("a", 5);
    }
    EXPECT_NO_FATAL_FAILURE(main.advance(1s));
}

// ---- declared policy ----

cg::InternetAccessPolicy policyBy(const std::string& developer) {
    cg::InternetAccessPolicy p;
    p.developerName = developer;
    p.applicationDescription = "Syncs notes.";
    return p;
}

// Lookups wait until the test answers them, as the lookup queue would.
struct PendingLookups {
    // Entries are kept in order and not removed when answered, so an index names the same load for
    // a whole test and answers can be given out of order.
    std::vector<std::pair<std::string, InternetAccessPolicyStore::Completion>> calls;
    InternetAccessPolicyStore::Lookup lookup() {
        // The returned function holds a pointer to this object, so the tests declare it before the
        // store and it outlives it.
        return [this](const std::string& path, InternetAccessPolicyStore::Completion done) { calls.emplace_back(path, std::move(done)); };
    }
    void answer(std::size_t i, std::optional<cg::InternetAccessPolicy> policy) { calls.at(i).second(std::move(policy)); }
};

TEST(InternetAccessPolicyStoreTest, NormalisedPaths) {
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> expected;
    };
    // White space round the path, trailing slashes and "." steps go, and ".." removes the step
    // before it. Blank text gives nothing, the same as no path at all.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"   \n", std::nullopt},
        {"/Applications/Notes.app", "/Applications/Notes.app"},
        {"  /Applications/Notes.app/ \n", "/Applications/Notes.app"},
        {"/Applications/./Notes.app//", "/Applications/Notes.app"},
        {"/opt/x/../Notes.app", "/opt/Notes.app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InternetAccessPolicyStore::normalizedPath(c.path), c.expected) << c.path.value_or("<none>");
    }
}

TEST(InternetAccessPolicyStoreTest, LoadsEachAppOnceAndSharesTheResultBetweenSpellings) {
    testing::VirtualMainQueue main;
    PendingLookups lookups;
    InternetAccessPolicyStore store(lookups.lookup());
    QSignalSpy changed(&store, &InternetAccessPolicyStore::policyChanged);

    // Null means there is nothing to show yet; asking is what starts the load. The second spelling
    // normalises to the same key and joins the load in progress.
    EXPECT_EQ(store.policy(std::string("/Applications/Notes.app")), nullptr);
    EXPECT_EQ(store.policy(std::string("/Applications/./Notes.app/")), nullptr);
    EXPECT_EQ(store.policy(std::string("  ")), nullptr);
    EXPECT_EQ(store.policy(std::nullopt), nullptr);
    ASSERT_EQ(lookups.calls.size(), 1u) << "one load per app; no load without a usable path";
    EXPECT_EQ(lookups.calls[0].first, "/Applications/Notes.app");
    EXPECT_TRUE(store.isLoading(std::string("/Applications/Notes.app")));

    lookups.answer(0, policyBy("Acme"));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), "/Applications/Notes.app");
    auto shown = store.policy(std::string("/Applications/Notes.app/"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->developerName, "Acme");
    EXPECT_EQ(lookups.calls.size(), 1u) << "answered from the store afterwards";
}

TEST(InternetAccessPolicyStoreTest, RefreshKeepsTheShownPolicyAndOnlyTheLatestResultCounts) {
    testing::VirtualMainQueue main;
    PendingLookups lookups;
    InternetAccessPolicyStore store(lookups.lookup());
    const std::string notes = "/Applications/Notes.app";
    const std::string mail = "/Applications/Mail.app";
    store.policy(notes);
    store.policy(mail);
    lookups.answer(0, policyBy("Acme"));
    lookups.answer(1, std::nullopt);

    store.refreshAll();  // the app became active
    store.refreshAll();  // ... twice in quick succession
    // Two first loads plus two refreshes of two apps make six calls. Calls 2 and 3 belong to the
    // first refresh, 4 and 5 to the second. The positions of Notes are checked because the answers
    // below rely on them.
    ASSERT_EQ(lookups.calls.size(), 6u);
    ASSERT_EQ(lookups.calls[3].first, notes);
    ASSERT_EQ(lookups.calls[5].first, notes);
    ASSERT_TRUE(store.policy(notes)) << "the badge stays while the app is loaded again";
    // An empty answer would clear the badge if it were accepted. Call 5 is already out for the
    // same app, so this one is ignored even though it arrives first.
    lookups.answer(3, std::nullopt);  // the first refresh of Notes, overtaken
    ASSERT_TRUE(store.policy(notes));
    EXPECT_EQ(store.policy(notes)->developerName, "Acme");
    lookups.answer(5, policyBy("Acme Two"));
    EXPECT_EQ(store.policy(notes)->developerName, "Acme Two");

    // A launched app reloads only itself.
    store.refresh(mail);
    ASSERT_EQ(lookups.calls.size(), 7u);
    EXPECT_EQ(lookups.calls[6].first, mail);
    store.refresh(std::string("/Applications/Never Shown.app"));
    EXPECT_EQ(lookups.calls.size(), 7u);
    lookups.answer(6, policyBy("Mailer"));
    EXPECT_EQ(store.policy(mail)->developerName, "Mailer") << "a policy that appears after a refresh shows";
}

TEST(InternetAccessPolicyStoreTest, AResultAfterTheStoreIsGoneIsDropped) {
    testing::VirtualMainQueue main;
    PendingLookups lookups;
    {
        // The test still holds the completion after the store has gone, so the completion itself
        // has to notice that and do nothing.
        InternetAccessPolicyStore store(lookups.lookup());
        store.policy(std::string("/Applications/Notes.app"));
    }
    EXPECT_NO_FATAL_FAILURE(lookups.answer(0, policyBy("Acme")));
}

// ---- map beside the table ----

TEST(MapTransitionTest, GrowsWithTheMapLaidOutFirstAndShrinksBeforeRemovingIt) {
    MapTransition t(false);
    // The value handed back identifies this transition for finish. While it runs, layout uses the
    // wider of the start and end widths, so 700 is laid out as 1050; afterwards the width passes
    // through unchanged.
    auto on = t.begin(true, 620.0, 1050);
    ASSERT_TRUE(on);
    EXPECT_TRUE(t.isMapPresented()) << "laid out at once, uncovered as the window grows";
    EXPECT_EQ(t.pinnedContentWidth(), 1050);
    EXPECT_EQ(t.layoutWidth(700), 1050);
    t.finish(*on);
    EXPECT_FALSE(t.pinnedContentWidth());
    EXPECT_EQ(t.layoutWidth(1050), 1050);

    auto off = t.begin(false, 1050.0, 500);
    ASSERT_TRUE(off);
    EXPECT_FALSE(t.showingMapView());
    EXPECT_TRUE(t.isMapPresented()) << "the window shrinks over the map";
    // The pin is again the wider width, here the starting one, so the contents do not reflow as
    // the window narrows to 600.
    EXPECT_EQ(t.layoutWidth(600), 1050);
    t.finish(*off);
    EXPECT_FALSE(t.isMapPresented());
    EXPECT_EQ(t.layoutWidth(500), 500);
}

TEST(MapTransitionTest, OnlyTheLatestCompletionCountsAndWithoutAWindowItSwitchesAtOnce) {
    MapTransition t(false);
    auto first = t.begin(true, 500.0, 1050);
    // 700 and 500 alone would pin 700; the 1050 of the unfinished first change is kept.
    auto second = t.begin(false, 700.0, 500);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(t.pinnedContentWidth(), 1050) << "the pin never narrows during overlapping changes";
    // The first change has been overtaken, so its completion neither removes the map nor releases
    // the pin.
    t.finish(*first);
    EXPECT_TRUE(t.isMapPresented());
    EXPECT_TRUE(t.pinnedContentWidth());
    t.finish(*second);
    EXPECT_FALSE(t.isMapPresented());

    MapTransition hidden(false);
    // Without a width there is nothing to animate, so no value comes back and no finish call is
    // needed.
    EXPECT_FALSE(hidden.begin(true, std::nullopt, 1050));
    EXPECT_TRUE(hidden.isMapPresented());
    EXPECT_FALSE(hidden.pinnedContentWidth());
}

}  // namespace
}  // namespace brenvik::viewmodels
