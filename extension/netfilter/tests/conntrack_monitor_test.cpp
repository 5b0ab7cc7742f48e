/*
 * Feeds hand-made conntrack samples to a ConntrackMonitor and checks the ways its results leave
 * it: byte deltas in the report sink, amounts added to the traffic meter, and the callback for a
 * connection's end. The lookup from tuple to flow is a lambda in each test, which thereby sets the
 * connections that are known. Sample byte counts are running totals per connection, so the
 * expected values depend on the order of the samples.
 */
#include <gtest/gtest.h>

#include <map>

#include "netfilter/conntrack_monitor.h"

namespace brenvik::extension {
namespace {

// Keeps the reports in the order they came; it needs no lock because observe() is called from the
// test's thread alone.
class RecordingReports final : public FlowReportSink {
public:
    std::vector<cg::FlowReport> reports;
    void updateFlowReport(const cg::FlowReport& report) override { reports.push_back(report); }
};

// The text must be a valid address literal, as the parse result is dereferenced unchecked.
IPAddress ip(const char* text) { return *IPAddress::parse(text); }

TEST(ConntrackMonitor, SamplesBecomeDeltasInTheFlowsDirectionAndTotalsForTheMeter) {
    // The first two counts are running totals as conntrack reads them; the last two are the change
    // since the step before, turned to the flow's direction.
    struct Step {
        std::uint64_t original;
        std::uint64_t reply;
        bool destroyed;
        std::uint64_t out;  // expected report; 0/0: none
        std::uint64_t in;
    };
    // The meter's totals are the sums of the steps' deltas: for the inbound case, 40 + 0 out and
    // 700 + 200 in.
    struct Case {
        const char* name;
        cg::Flow::Direction direction;
        std::vector<Step> steps;
        std::uint64_t meterOut;
        std::uint64_t meterIn;
    };
    using D = cg::Flow::Direction;
    // In the last case a reading of 10 after 500 reports nothing and leaves 500 as the base, so
    // 600 then reports 100 and not 590.
    const std::vector<Case> cases = {
        {"outbound", D::outbound, {{100, 1000, false, 100, 1000}, {150, 1000, false, 50, 0}, {150, 1000, false, 0, 0},
                                   {200, 3000, true, 50, 2000}}, 200, 3000},
        // From outside: the initiator's bytes are the ones that came in.
        {"inbound", D::inbound, {{700, 40, false, 40, 700}, {900, 40, true, 0, 200}}, 40, 900},
        // A lower reading never counts backwards.
        {"counter_goes_back", D::outbound, {{500, 500, false, 500, 500}, {10, 10, false, 0, 0}, {600, 500, false, 100, 0}}, 600, 500},
    };
    for (const auto& c : cases) {
        auto flow = std::make_shared<cg::SocketFlow>();
        flow->direction = c.direction;
        flow->identifier = cg::UUID::random();
        const FiveTuple tuple{6, ip("10.0.0.2"), ip("93.184.216.34"), 40000, 443};
        RecordingReports reports;
        cg::TrafficMeter meter;
        std::vector<std::pair<FiveTuple, std::shared_ptr<const cg::SocketFlow>>> closed;
        int lookups = 0;
        // The comma operator counts each lookup before the tuple is compared, so a lookup with a
        // wrong tuple would show in the count too.
        ConntrackMonitor monitor([&](const FiveTuple& t) { return ++lookups, t == tuple ? flow : nullptr; }, reports, meter,
                                 std::make_shared<cg::platform::ManualWallClock>(1.7e9),
                                 [&](const FiveTuple& t, const std::shared_ptr<const cg::SocketFlow>& f) { closed.emplace_back(t, f); });
        const cg::TrafficSubject subject = cg::TrafficSubject::app("/usr/bin/curl");
        // Ties the flow's identifier to the app before any sample comes: the meter is drained by
        // subject, and the samples carry no app.
        meter.registerFlow(flow->identifier, subject, 1.7e9);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        for (const auto& s : c.steps) {
            monitor.observe({tuple, s.original, s.reply, s.destroyed});
            // A step expecting 0/0 adds nothing here, so a report with no new bytes would make the
            // two lists differ in length.
            if (s.out || s.in) expected.emplace_back(s.out, s.in);
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (const auto& r : reports.reports) {
            EXPECT_EQ(r.flow, flow) << c.name;
            got.emplace_back(r.bytesOutboundCount, r.bytesInboundCount);
        }
        EXPECT_EQ(got, expected) << c.name;
        const auto drained = meter.drain(1.7e9 + 1);
        ASSERT_TRUE(drained.count(subject)) << c.name;
        EXPECT_EQ(drained.at(subject).bytesOut, c.meterOut) << c.name;
        EXPECT_EQ(drained.at(subject).bytesIn, c.meterIn) << c.name;
        ASSERT_EQ(closed.size(), c.steps.back().destroyed ? 1u : 0u) << c.name;
        // The end names the connection's own flow, so a newer connection on the tuple stays.
        if (!closed.empty()) {
            EXPECT_EQ(closed[0].second, flow) << c.name;
        }
        // The engine is asked about the connection's first sample only.
        EXPECT_EQ(lookups, 1) << c.name;
    }
}

// More connections than the monitor keeps: it forgets the least recently sampled one, not all of
// them, so the others' next samples still report only what is new.
TEST(ConntrackMonitor, AFullTableForgetsOnlyTheLeastRecentlySampledConnection) {
    RecordingReports reports;
    cg::TrafficMeter meter;
    std::map<std::uint16_t, std::shared_ptr<cg::SocketFlow>> flows;
    for (std::uint16_t port : {1, 2, 3}) {
        flows[port] = std::make_shared<cg::SocketFlow>();
        flows[port]->direction = cg::Flow::Direction::outbound;
        flows[port]->identifier = cg::UUID::random();
    }
    const auto tuple = [](std::uint16_t port) { return FiveTuple{17, ip("10.0.0.2"), ip("93.184.216.34"), port, 443}; };
    // The last argument caps the table at two connections; no step ends one, so the end callback
    // is left null.
    ConntrackMonitor monitor([&](const FiveTuple& t) { return flows.at(t.sourcePort); }, reports, meter,
                             std::make_shared<cg::platform::ManualWallClock>(1.7e9), nullptr, 2);
    struct Step {
        std::uint16_t port;
        std::uint64_t sent;
        std::uint64_t reported;
    };
    // The third step makes connection 1 more recent than 2, which is why 3 displaces 2. Had 1 been
    // forgotten instead, its reading of 200 would be reported whole rather than as 200 - 150 = 50.
    const Step steps[] = {
        {1, 100, 100}, {2, 10, 10}, {1, 150, 50},
        {3, 5, 5},     // full: connection 2, sampled least recently, is forgotten
        {1, 200, 50},  // still known: only what is new
        {3, 7, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.port);
        reports.reports.clear();
        monitor.observe({tuple(step.port), step.sent, 0, false});
        ASSERT_EQ(reports.reports.size(), 1u);
        EXPECT_EQ(reports.reports[0].flow, flows.at(step.port));
        EXPECT_EQ(reports.reports[0].bytesOutboundCount, step.reported);
        EXPECT_LE(monitor.trackedCount(), 2u);
    }
}

// A birth ties the connection to the engine's flow of that moment and reports nothing; its end
// reports all its bytes to that flow and names it, though a newer connection took the tuple.
TEST(ConntrackMonitor, ABirthTiesTheConnectionToItsFlowAndItsEndReportsAllItsBytes) {
    auto flow = [] {
        auto f = std::make_shared<cg::SocketFlow>();
        f->direction = cg::Flow::Direction::outbound;
        f->identifier = cg::UUID::random();
        return f;
    };
    auto born = flow();
    auto newer = flow();
    // The lookup captures this by reference, so assigning it later plays a new connection taking
    // over the tuple.
    std::shared_ptr<cg::SocketFlow> current = born;
    RecordingReports reports;
    cg::TrafficMeter meter;
    std::vector<std::shared_ptr<const cg::SocketFlow>> closed;
    ConntrackMonitor monitor([&](const FiveTuple&) { return current; }, reports, meter,
                             std::make_shared<cg::platform::ManualWallClock>(1.7e9),
                             [&](const FiveTuple&, const std::shared_ptr<const cg::SocketFlow>& f) { closed.push_back(f); });
    const FiveTuple tuple{6, ip("10.0.0.2"), ip("93.184.216.34"), 40000, 443};
    ConntrackSample birth{tuple, 60, 0, false, 7};
    birth.born = true;
    monitor.observe(birth);
    EXPECT_TRUE(reports.reports.empty());
    EXPECT_EQ(monitor.trackedCount(), 1u);
    current = newer;
    // The end reports 500, not 440: the 60 bytes seen at birth went unreported and so must not
    // become the base.
    monitor.observe({tuple, 500, 4000, true, 7});
    ASSERT_EQ(reports.reports.size(), 1u);
    EXPECT_EQ(reports.reports[0].flow, born);
    EXPECT_EQ(reports.reports[0].bytesOutboundCount, 500u);
    EXPECT_EQ(reports.reports[0].bytesInboundCount, 4000u);
    EXPECT_EQ(closed, (std::vector<std::shared_ptr<const cg::SocketFlow>>{born}));
}

TEST(ConntrackMonitor, ConnectionsOfOthersAreIgnoredButTheirEndIsPassedOn) {
    RecordingReports reports;
    cg::TrafficMeter meter;
    int closed = 0;
    // Adds 1 for an end without a flow and 100 for one with a flow, so a total of 1 proves a
    // single call that named none.
    ConntrackMonitor monitor([](const FiveTuple&) { return nullptr; }, reports, meter,
                             std::make_shared<cg::platform::ManualWallClock>(),
                             [&](const FiveTuple&, const std::shared_ptr<const cg::SocketFlow>& flow) { closed += flow ? 100 : 1; });
    const FiveTuple tuple{17, ip("10.0.0.2"), ip("10.0.0.9"), 5000, 53};
    monitor.observe({tuple, 10, 10, false});
    monitor.observe({tuple, 10, 10, true});
    EXPECT_TRUE(reports.reports.empty());
    EXPECT_EQ(monitor.trackedCount(), 0u);
    EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace brenvik::extension
