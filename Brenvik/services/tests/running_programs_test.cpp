/*
 * Checks how the app follows which programs run, and how Block Until Quit rules end with them. A
 * fake /proc and a fake set of desktop entries feed RunningApplications, which lists the
 * processes; RunningProcessMonitor turns the listings into snapshots with a revision number, and
 * UntilQuitBlockService uses them to remove rules whose program has quit. Time is virtual, so a
 * change in the fake /proc is noticed once the test advances the clock and runs the queues. The
 * fixtures build on each other and share the same fake processes.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app_services_fixture.h"
#include "approval_records.h"
#include "fake_proc.h"
#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "services/running_process_monitor.h"
#include "services/until_quit_block_service.h"

namespace brenvik::services {
namespace {

using namespace std::chrono_literals;
using testing::FakeProc;

const std::string kBrowser = "/opt/test/browser/browser";
const std::string kTool = "/opt/test/bin/tool";
const std::string kEditor = "/opt/test/editor/editor";

// Programs start and quit in a fake /proc; the browser and the editor have desktop entries.
class RunningProgramsTest : public ::testing::Test {
protected:
    // The tool gets no desktop entry, so it stands for a command-line program without a bundle
    // identifier.
    void SetUp() override {
        bundles->add(kBrowser, "org.example.Browser");
        bundles->add(kEditor, "org.example.Editor");
    }

    testing::VirtualMainQueue time;
    FakeProc proc;
    std::shared_ptr<testing::FakeBundles> bundles = std::make_shared<testing::FakeBundles>();
    // Built from proc and bundles, and used in turn by applications, so these members must keep
    // their order.
    cg::SystemUtility system{proc.procfs(), bundles};
    std::shared_ptr<RunningApplications> applications = std::make_shared<RunningApplications>(proc.procfs(), system);
};

class RunningProcessMonitorTest : public RunningProgramsTest {
protected:
    // One refresh: the listing on the background queue, the snapshot back on the main queue.
    void refresh(cg::platform::Duration after = 0s) {
        // The order matters: moving time makes a due poll queue its listing, the background queue
        // then takes the listing, and the main queue receives the snapshot last. With the default
        // of zero, just the work already due is run.
        time.advance(after);
        background->runAll();
        time.runAll();
    }
    std::shared_ptr<cg::platform::ManualQueue> background = std::make_shared<cg::platform::ManualQueue>("background");
    RunningProcessMonitor monitor{applications, background};
    cg::Process browser{1, "Browser", kBrowser, 1000, 0, 0, 0};
    cg::Process tool{2, "tool", kTool, 1000, 0, 0, 0};
    cg::Process blank{3, "", " \n", 0, 0, 0, 0};
};

// Before a first snapshot nothing is known, so the monitor says running rather than showing live
// programs as gone. Afterwards the browser, absent from the fake /proc, reads as not running,
// while a path of nothing but white space still counts as running because it cannot be looked up.
TEST_F(RunningProcessMonitorTest, EverythingRunsUntilTheFirstSnapshotAndABlankPathAlways) {
    EXPECT_TRUE(monitor.isRunning(browser));
    EXPECT_TRUE(monitor.isRunning(tool));
    monitor.start();
    refresh();
    EXPECT_EQ(monitor.revision(), 1) << "the first snapshot always counts";
    EXPECT_FALSE(monitor.isRunning(browser));
    EXPECT_TRUE(monitor.isRunning(blank));
}

TEST_F(RunningProcessMonitorTest, RevisionMovesOnlyWhenAnAnswerSomeRowAskedForMayHaveChanged) {
    proc.start(10, kBrowser);
    proc.start(11, kTool);
    monitor.start();
    refresh();
    // Asking has a side effect: the monitor remembers the tool, and its quit further down
    // therefore moves the revision. The short-lived program is not asked about, so its start and
    // quit do not.
    EXPECT_TRUE(monitor.isRunning(tool));
    // Created after the first refresh, so that snapshot's own revision is not counted.
    QSignalSpy revisions(&monitor, &RunningProcessMonitor::revisionChanged);

    proc.start(12, "/opt/test/bin/short-lived");
    refresh(3s);
    proc.quit(12);
    refresh(3s);
    EXPECT_EQ(revisions.count(), 0) << "a program no row asked about";

    proc.quit(11);
    // One millisecond short of the three-second interval, so the answer still comes from the old
    // snapshot. The 1 ms that follows completes the interval.
    refresh(2999ms);
    EXPECT_TRUE(monitor.isRunning(tool));
    refresh(1ms);
    EXPECT_EQ(revisions.count(), 1);
    EXPECT_FALSE(monitor.isRunning(tool));

    // The editor has a desktop entry and so counts as an app, which moves the revision although
    // isRunning was not called for it.
    proc.start(13, kEditor);
    refresh(3s);
    EXPECT_EQ(revisions.count(), 2) << "every change of the running apps counts, shown or not";
}

TEST_F(RunningProcessMonitorTest, StopForgetsTheQuestionsAndKeepsTheSnapshot) {
    proc.start(11, kTool);
    monitor.start();
    // Starting twice must act like starting once; the revision is still 1 further down.
    monitor.start();
    refresh();
    EXPECT_TRUE(monitor.isRunning(tool));
    monitor.stop();
    monitor.stop();
    proc.quit(11);
    refresh(10s);
    // Reads the snapshot directly, because isRunning would register the tool as asked about again
    // and spoil the revision check below.
    EXPECT_TRUE(monitor.running()->executablePaths.count(kTool)) << "stopped: no refresh";
    EXPECT_EQ(monitor.revision(), 1);
    monitor.start();
    refresh();
    EXPECT_EQ(monitor.revision(), 1) << "nobody asked about the tool since the stop";
    EXPECT_FALSE(monitor.isRunning(tool));
}

TEST_F(RunningProcessMonitorTest, AProgramThatExecsAnotherInPlaceNoLongerRuns) {
    proc.start(11, kTool);
    monitor.start();
    refresh();
    EXPECT_TRUE(monitor.isRunning(tool));
    // The pid stays the same, so the monitor has to compare executables and not just look for a
    // live pid.
    proc.exec(11, kEditor);
    refresh(3s);
    EXPECT_FALSE(monitor.isRunning(tool));
    EXPECT_EQ(monitor.running()->bundleIDs, std::set<std::string>{"org.example.Editor"});
}

// A process listed before keeps its entry, unread, while its start time and executable stay.
TEST_F(RunningProgramsTest, ListingFollowsStartsQuitsExecsReusedPidsAndNewDesktopEntries) {
    const double t = 1.7e9;
    auto listed = [this] {
        std::map<pid_t, RunningApplication> byPid;
        for (auto& application : applications->list()) byPid[application.pid] = application;
        return byPid;
    };
    proc.start(10, kBrowser, t);
    proc.start(11, kTool, t);
    const auto first = listed();
    ASSERT_EQ(first.size(), 2u);
    // Taken after the first listing, so any lookup made by the second one shows as a difference.
    const int lookups = bundles->lookups;
    EXPECT_EQ(listed(), first);
    EXPECT_EQ(bundles->lookups, lookups) << "nothing changed: no program looked up again";

    proc.quit(11);
    proc.start(12, kTool, t + 5);
    proc.exec(10, kEditor);
    auto now = listed();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_FALSE(now.count(11));
    EXPECT_EQ(now[10].executablePath, kEditor) << "an exec keeps the pid and start time";
    EXPECT_EQ(now[10].bundleIdentifier, std::optional<std::string>("org.example.Editor"));
    EXPECT_EQ(now[10].launchDate, first.at(10).launchDate);
    // Start times in /proc are given in clock ticks, so the date is compared with a small
    // tolerance.
    EXPECT_NEAR(now[12].launchDate.value_or(0), t + 5, 0.05);

    proc.quit(12);
    // Pid and executable are the same as before and just the start time differs. A listing that
    // compared only the first two would keep the old launch date.
    proc.start(12, kTool, t + 60);
    EXPECT_NEAR(listed()[12].launchDate.value_or(0), t + 60, 0.05) << "a reused pid is another process";

    bundles->add(kTool, "org.example.Tool");
    // The process itself did not change, so its kept entry must still take up a desktop entry that
    // appears later.
    EXPECT_EQ(listed()[12].bundleIdentifier, std::optional<std::string>("org.example.Tool"))
        << "a desktop entry installed for a running program";
}

TEST_F(RunningProgramsTest, ContainsByExecutableOrBundleIdentifier) {
    proc.start(10, kBrowser);
    const auto programs = RunningPrograms::current(*applications);
    EXPECT_EQ(programs.bundleIDs, std::set<std::string>{"org.example.Browser"});
    // Neither test matches here: the path differs from the running one and the process carries no
    // bundle identifier. The next process matches by its path alone.
    cg::Process sameBundleElsewhere(1, "Browser", "/opt/other/browser", 1000, 0, 0, 0);
    EXPECT_FALSE(programs.contains(sameBundleElsewhere)) << "no bundle identifier on that process";
    EXPECT_TRUE(programs.contains(cg::Process(2, "Browser", kBrowser, 1000, 0, 0, 0)));
}

// --- Block Until Quit ---

class UntilQuitTest : public RunningProgramsTest {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it must be called for the desktop entries
        // to exist.
        RunningProgramsTest::SetUp();
        posts = app.center->addObserver(cg::notifications::BlockRulesDidChangeNotification, [this](const auto&) { ++blockRuleChanges; });
    }
    // The time passed as since is what the service compares with the program's start time to tell
    // the blocked copy from a later one.
    cg::BlockRule untilQuit(const std::string& executable, double since) {
        cg::BlockRule rule(std::nullopt, executable);
        rule.setUntilQuitSince(since);
        return rule;
    }
    cg::InteractiveConnectionDecision decision(const std::string& executable, cg::InteractiveConnectionDecisionAction action,
                                               cg::InteractiveConnectionDecisionScope scope) {
        cg::InteractiveConnectionDecision d;
        d.id = cg::UUID::random();
        d.process = testing::program("app", executable);
        d.alertID = d.process.id;
        d.action = action;
        d.scope = scope;
        if (scope == cg::InteractiveConnectionDecisionScope::destination) d.destination = testing::destination("a.example");
        d.createdAt = 1;
        return d;
    }
    // Keeps the order of the stored rules; a rule without an executable shows up as an empty
    // string.
    std::vector<std::string> remainingExecutables() const {
        std::vector<std::string> out;
        for (const auto& r : app.blockRules->blockRules()) out.push_back(r.executablePath().value_or(""));
        return out;
    }

    testing::AppServices app;
    // Takes plain pointers into app, so app must be declared first and outlive the service.
    UntilQuitBlockService service{{app.blockRules.get(), app.store.get(), app.center, applications}};
    cg::ObserverToken posts;
    int blockRuleChanges = 0;
};

// A start after the rule is tolerated within about a second: the editor at +1.0 keeps its rule,
// while the tool at +30 is a new copy and loses it.
TEST_F(UntilQuitTest, SweepKeepsTheCopyThatRanWhenTheRuleWasMadeAndNothingElse) {
    const double made = 1.7e9;
    proc.start(10, kBrowser, made - 600);      // ran before the rule
    proc.start(11, kEditor, made + 1.0);        // launched within a second of the rule: the same copy
    proc.start(12, kTool, made + 30);           // a new copy, started after the rule
    app.blockRules->replaceRules({untilQuit(kBrowser, made), untilQuit(kEditor, made), untilQuit(kTool, made),
                                  untilQuit("/opt/test/gone", made), untilQuit("/opt/test/gone", made + 5),
                                  cg::BlockRule(std::nullopt, std::string("/opt/test/gone"))},
                                 true);
    // Replacing the rules may post the notification too, so the count starts again just before the
    // sweep.
    blockRuleChanges = 0;
    service.removeExpiredRules();
    EXPECT_EQ(remainingExecutables(), (std::vector<std::string>{kBrowser, kEditor, "/opt/test/gone"}))
        << "a quit app's two rules go in one sweep; an ordinary rule stays";
    // Three rules were removed, the tool's and two for the missing program, yet listeners hear of
    // it once.
    EXPECT_EQ(blockRuleChanges, 1);

    blockRuleChanges = 0;
    app.blockRules->replaceRules({cg::BlockRule(std::nullopt, kTool)}, true);
    blockRuleChanges = 0;
    service.removeExpiredRules();
    EXPECT_EQ(blockRuleChanges, 0) << "no Block Until Quit rule: nothing posted";
}

TEST_F(UntilQuitTest, QuittingRemovesTheRuleAndOnlyTheAppWideBlockDecisionsAtTheNextLook) {
    using A = cg::InteractiveConnectionDecisionAction;
    using S = cg::InteractiveConnectionDecisionScope;
    proc.start(10, kBrowser, 1.7e9 - 600);
    app.blockRules->replaceRules({untilQuit(kBrowser, 1.7e9)}, true);
    const auto blockApp = decision(kBrowser, A::block, S::application);
    const auto otherApp = decision(kEditor, A::block, S::application);
    const auto blockHost = decision(kBrowser, A::block, S::destination);
    ASSERT_FALSE(app.store->importDecisions({blockApp, otherApp, blockHost}));

    service.startObserving();
    // A second call must do no harm: the rule still stands and the later sweep works as usual.
    service.startObserving();
    EXPECT_EQ(app.blockRules->blockRules().size(), 1u);
    // Nine seconds cover several of the three-second looks, so the rule has to survive more than
    // one.
    time.advance(9s);
    EXPECT_EQ(app.blockRules->blockRules().size(), 1u) << "an app that keeps running keeps its rule";

    proc.quit(10);
    time.advance(3s);
    EXPECT_TRUE(app.blockRules->blockRules().empty());
    std::set<cg::UUID> left;
    // Collected as a set, so the order in which the store returns decisions does not matter.
    for (const auto& d : app.store->decisions()) left.insert(d.id);
    EXPECT_EQ(left, (std::set<cg::UUID>{otherApp.id, blockHost.id})) << "another app's and one destination's stay";
}

TEST_F(UntilQuitTest, RuleLeftFromTheLastRunGoesAtLaunch) {
    app.blockRules->replaceRules({untilQuit(kBrowser, 1.6e9)}, true);
    // The path matches, but this copy started long after the rule was made, so it is not the one
    // that was blocked. The rule must go during startObserving itself, since the test does not
    // advance time.
    proc.start(10, kBrowser, 1.7e9);
    service.startObserving();
    EXPECT_TRUE(app.blockRules->blockRules().empty());
}

TEST_F(UntilQuitTest, OnlyARunningAppCanBeBlockedUntilItQuits) {
    proc.start(10, kBrowser);
    proc.start(11, kTool);
    auto snapshot = [](const std::string& path, std::optional<std::string> bundleID) { return testing::program("p", path, bundleID); };
    struct Case {
        const char* what;
        cg::InteractiveConnectionProcessSnapshot process;
        bool expected;
    };
    // Both conditions are needed: the tool runs but has no desktop entry, and the editor has one
    // but does not run. The last row gives the identifier of a running app, which does not make up
    // for a blank path.
    const Case cases[] = {
        {"running app with a desktop entry", snapshot(kBrowser, "org.example.Browser"), true},
        {"command-line program without one", snapshot(kTool, std::nullopt), false},
        {"app that does not run", snapshot(kEditor, "org.example.Editor"), false},
        {"blank executable path", snapshot(" ", "org.example.Browser"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(service.canBlockUntilQuitSnapshot(c.process), c.expected) << c.what;
    // The overload for a listed process must refuse the running tool in the same way.
    EXPECT_FALSE(service.canBlockUntilQuit(cg::Process(1, "tool", kTool, 1000, 0, 0, 0)));
}

}  // namespace
}  // namespace brenvik::services
