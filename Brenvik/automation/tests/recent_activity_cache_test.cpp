// The kept activity of the listing tools against a fresh read of the same file, after each kind
// of change the filter host and the app make to it.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "activity_world.h"
#include "automation/recent_activity_cache.h"

namespace brenvik::automation {
namespace {

using Read = RecentActivityCache::Read;
using Range = cg::RecentFlowsTimeInterval;

// Everything of a process list the tools read, in its order.
std::string describe(const RecentActivityCache::ProcessList& processes) {
    std::ostringstream out;
    // 17 significant digits tell any two different doubles apart. With the stream's default of 6,
    // large times a quarter of a second apart would print alike and a stale row could pass as
    // fresh.
    out.precision(17);
    const auto flows = [&](const cg::Process::FlowList& list) {
        for (const auto& flow : list) {
            out << "  " << flow->databaseID() << " " << flow->createdAt() << " " << flow->hostname().value_or("-") << " " << flow->ip()
                << " " << flow->regionCode().value_or("-") << " " << flow->bytesSent() << "/" << flow->bytesReceived() << "\n";
        }
    };
    for (const auto& process : processes) {
        out << process->databaseID() << " " << process->name() << " " << process->executablePath() << " "
            << process->bundleID().value_or("-") << " " << process->createdAt() << " system=" << process->isSystemProcess() << "\n";
        flows(process->flows());
        // The marker separates the two lists, so a flow that moved from one to the other changes
        // the text.
        out << " ips\n";
        // A process without an ips list reads the same as one whose list is empty.
        flows(process->ips().value_or(cg::Process::FlowList{}));
    }
    return out.str();
}

// Holds a database filled by the fixture and a cache reading from it. Each expectation compares
// the cache's text with that of a direct read.
class RecentActivityCacheTest : public ::testing::Test {
protected:
    RecentActivityCacheTest() : world(options(), false) {
        // A small limit, so some processes hold more rows than they keep.
        cg::AppConfig::shared().setMaxInMemoryFlowsPerProcess(6);
        world.database->openDatabase(cg::DatabaseService::DatabaseMode::mainApp);
        world.settle();
    }
    // AppConfig is shared and outlives the fixture, so the limit is raised again from the 6 set
    // above or the 3 set by one of the cases.
    ~RecentActivityCacheTest() override { cg::AppConfig::shared().setMaxInMemoryFlowsPerProcess(2000); }

    // Static because it is called to construct world, before the fixture's members exist.
    static cg::fixture::ActivityFixtureOptions options() {
        cg::fixture::ActivityFixtureOptions options;
        // 160 flows over 5 apps and 3 system programs average 20 a program, well above the limit
        // of 6.
        options.flowCount = 160;
        options.appCount = 5;
        options.systemProgramCount = 3;
        options.trafficHistoryMinutes = 0;
        return options;
    }

    // Goes to the database directly and never through the cache, which makes it the reference for
    // each comparison.
    RecentActivityCache::ProcessList fresh(Range range) { return world.database->fetchProcessesWithRecentFlows(range, std::nullopt).processes; }

    // The program and the row of a connection the file has, by position among its rows.
    const cg::fixture::FixtureConnection& connection(std::size_t index) { return world.fixture.connections.at(index); }

    // Declared before cache, whose initializer copies world.wall and whose function reads
    // world.database; members are built in this order and destroyed in reverse.
    testing::ActivityWorld world;
    RecentActivityCache cache{RecentActivityCache::Environment{[this] { return world.database; }, world.wall, nullptr}};
};

TEST_F(RecentActivityCacheTest, KeptActivityEqualsAFreshReadAfterEveryChange) {
    auto& recorder = world.recorder();
    double clock = world.fixture.now;
    // The filter host's time moves on for each write; the app's is a little ahead of it.
    const auto later = [&] {
        // The first call puts the filter host's write at now + 0.25 and the app's clock at now +
        // 1.25, and each further call adds 0.25 to both.
        clock += 0.25;
        world.wall->set(clock + 1);
        return clock;
    };
    // The read expected after the change is that of the 15-minute range.
    struct Case {
        std::string name;
        std::function<void()> change;
        Read read;
    };
    // The cases run in this order on one database and one cache, so each starts from what the
    // earlier ones left. Moving one can change the read that it or a later case should give.
    const std::vector<Case> cases{
        {"unchanged file", [] {}, Read::kept},
        {"new rows", [&] { recorder.recordNewFlows(7, later()); }, Read::merged},
        {"an old row seen again", [&] {
             // Same program, host name, address and region as a row of the fixture; only the time
             // is later.
             const auto& c = connection(3);
             recorder.record(c.programIndex, c.hostname, c.ip, c.regionCode, later());
         }, Read::merged},
        {"bytes added to an old row", [&] {
             const auto& c = connection(10);
             // updateFlowTraffic takes no time, so the recorder's clock is set first. This also
             // advances clock, which makeProcess uses on the next line.
             recorder.wallClock().set(later());
             const auto process = world.fixture.programs[c.programIndex].makeProcess(clock);
             recorder.service().updateFlowTraffic(c.ip, c.hostname, *process, 1500, 64000);
         }, Read::merged},
        {"a new row deleted before the next call", [&] {
             // The cache has not read either new row yet, so the deleted one is not among its kept
             // rows and a merge is enough. Deleting rows it already holds is expected to need a
             // full read.
             const auto ids = recorder.recordNewFlows(2, later(), 11);
             recorder.deleteProcessesAndFlows({}, {ids.front()});
         }, Read::merged},
        {"rows aged out of the range", [&] { world.wall->set(world.fixture.now + 600); }, Read::kept},
        {"rows the app deleted", [&] {
             // One whole process, and one row of another.
             const std::size_t program = connection(0).programIndex;
             // Looks for a row of a different program, as a row of the deleted program would not
             // test the removal of a single row.
             std::int64_t row = 0;
             for (const auto& c : world.fixture.connections) {
                 if (c.programIndex != program) {
                     row = c.databaseID;
                     break;
                 }
             }
             recorder.deleteProcessesAndFlows({world.fixture.programs[program].databaseID}, {row});
         }, Read::full},
        {"rows the filter host's clean-up removed", [&] {
             // The bound comes from the fixture's own list, not from the rows now in the file,
             // which earlier cases have added to and deleted from.
             const auto rows = static_cast<std::int64_t>(world.fixture.connections.size());
             recorder.service().cleanUpManager().cleanupByFlowCount(rows - 4);
         }, Read::full},
        {"a lower flow limit", [] { cg::AppConfig::shared().setMaxInMemoryFlowsPerProcess(3); }, Read::full},
        {"the clock set back", [&] { world.wall->set(world.fixture.now - 100); }, Read::full},
        {"everything cleared by the app", [&] { recorder.clearAll("request"); }, Read::full},
        {"rows after a clear", [&] { recorder.recordNewFlows(4, later(), 12); }, Read::merged},
    };

    // Fills both ranges before the cases start; without this the unchanged file could not be
    // answered from kept activity.
    for (const Range range : {Range::last15Minutes, Range::last30Days}) {
        // Each range answers from its own reads.
        ASSERT_EQ(describe(cache.processes(range)), describe(fresh(range)));
        EXPECT_EQ(cache.lastRead(range), Read::full);
    }
    // With no rows in the short range, the comparisons below would hold whatever the cache did.
    ASSERT_FALSE(fresh(Range::last15Minutes).empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A list handed out earlier stays as it was.
        const auto earlier = cache.processes(Range::last15Minutes);
        // Taken as text before the change, because the list refers to its processes and flows by
        // pointer: a merge that altered them in place would show in the last comparison.
        const std::string earlierText = describe(earlier);
        c.change();
        for (const Range range : {Range::last15Minutes, Range::last30Days}) {
            EXPECT_EQ(describe(cache.processes(range)), describe(fresh(range))) << static_cast<int>(range);
        }
        // The 30-day range was read in between, but the last read is asked for by range. For that
        // longer range only the contents are compared.
        EXPECT_EQ(cache.lastRead(Range::last15Minutes), c.read);
        EXPECT_EQ(describe(earlier), earlierText);
    }
}

}  // namespace
}  // namespace brenvik::automation
