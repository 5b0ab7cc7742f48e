#include "traffic/traffic_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/log.h"

using namespace cg;
using Kind = TrafficSubject::Kind;

namespace {
TrafficFlowID flowID(std::uint32_t n) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return TrafficFlowID(bytes);
}
const TrafficSubject kDest{Kind::domain, "app", "example.com"};
auto resolver(int& calls, std::optional<TrafficSubject> subject = kDest) {
    return [&calls, subject] {
        ++calls;
        return subject;
    };
}
}  // namespace

TEST(TrafficMeter, CumulativeTotalsBecomeIncrements) {
    TrafficMeter meter;
    int calls = 0;
    meter.ingest(flowID(1), 0, 0, false, 10, resolver(calls));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(meter.trackedFlowCount(), 0u);

    meter.ingest(flowID(1), 100, 50, false, 10, resolver(calls));
    EXPECT_EQ(calls, 1);
    meter.ingest(flowID(1), 150, 50, false, 11, resolver(calls));
    EXPECT_EQ(calls, 1);
    auto drained = meter.drain(12);
    EXPECT_EQ(drained.at(kDest), (TrafficCounter{50, 150}));
    // Totals going backwards add nothing and do not lower the baseline.
    meter.ingest(flowID(1), 10, 10, false, 13, resolver(calls));
    meter.ingest(flowID(1), 160, 50, false, 14, resolver(calls));
    EXPECT_EQ(meter.drain(15).at(kDest), (TrafficCounter{0, 10}));
    // Closing counts the last increment and forgets the flow.
    meter.ingest(flowID(1), 170, 50, true, 16, resolver(calls));
    EXPECT_EQ(meter.trackedFlowCount(), 0u);
    EXPECT_EQ(meter.drain(17).at(kDest), (TrafficCounter{0, 10}));
    meter.ingest(flowID(1), 170, 50, false, 18, resolver(calls));
    EXPECT_EQ(meter.drain(19).at(kDest), (TrafficCounter{50, 170}));
}

TEST(TrafficMeter, DrainRollsUpAppsAndTotal) {
    TrafficMeter meter;
    int calls = 0;
    meter.registerFlow(flowID(1), {Kind::domain, "A", "x"}, 1);
    meter.registerFlow(flowID(2), {Kind::domain, "A", "y"}, 1);
    meter.registerFlow(flowID(3), {Kind::ip, "B", "1.1.1.1"}, 1);
    meter.ingest(flowID(1), 0, 10, false, 2, resolver(calls));
    meter.ingest(flowID(2), 0, 20, false, 2, resolver(calls));
    meter.ingest(flowID(3), 5, 0, false, 2, resolver(calls));
    auto d = meter.drain(3);
    EXPECT_EQ(d.size(), 6u);
    EXPECT_EQ(d.at(TrafficSubject::app("A")), (TrafficCounter{30, 0}));
    EXPECT_EQ(d.at(TrafficSubject::app("B")), (TrafficCounter{0, 5}));
    EXPECT_EQ(d.at(TrafficSubject::total()), (TrafficCounter{30, 5}));
    EXPECT_TRUE(meter.drain(4).empty());
    EXPECT_EQ(calls, 0);
}

TEST(TrafficMeter, ReRegisteringMovesFutureBytesOnly) {
    TrafficMeter meter;
    int calls = 0;
    TrafficSubject other{Kind::ip, "app", "9.9.9.9"};
    meter.registerFlow(flowID(1), kDest, 1);
    meter.ingest(flowID(1), 0, 10, false, 2, resolver(calls));
    meter.registerFlow(flowID(1), other, 3);
    meter.ingest(flowID(1), 0, 15, false, 4, resolver(calls));
    auto d = meter.drain(5);
    EXPECT_EQ(d.at(kDest).bytesOut, 10u);
    EXPECT_EQ(d.at(other).bytesOut, 5u);
}

TEST(TrafficMeter, SweepDropsUnreportedFlowsAfterTheirLifetime) {
    TrafficMeter meter;
    meter.registerFlow(flowID(1), kDest, 100);
    meter.drain(100);  // first drain sweeps: lastMaintenance was 0
    meter.drain(219.9);
    EXPECT_EQ(meter.trackedFlowCount(), 1u);
    meter.drain(220);
    EXPECT_EQ(meter.trackedFlowCount(), 1u);  // less than 30 s since the sweep at 219.9
    meter.drain(250);
    EXPECT_EQ(meter.trackedFlowCount(), 0u);
}

TEST(TrafficMeter, EvictionAtTheLimitAndEvictedFlowsRebaseline) {
    platform::ScopedLogCapture capture;
    TrafficMeter meter(20);
    int calls = 0;
    for (std::uint32_t i = 0; i < 20; ++i) {
        meter.registerFlow(flowID(i), kDest, 10 + i);
        meter.ingest(flowID(i), 0, 100, false, 10 + i, resolver(calls));
    }
    meter.drain(40);
    meter.registerFlow(flowID(100), kDest, 50);
    EXPECT_EQ(meter.trackedFlowCount(), 19u);  // 20 - 2 + 1
    EXPECT_TRUE(capture.contains("ℹ️ [Traffic] Evicted 2 idle flows to stay under 20 tracked flows"));
    // Flow 0 was evicted after reporting: its next report only sets the baseline.
    meter.ingest(flowID(0), 0, 150, false, 51, resolver(calls));
    EXPECT_TRUE(meter.drain(52).empty());
    meter.ingest(flowID(0), 0, 160, false, 53, resolver(calls));
    EXPECT_EQ(meter.drain(54).at(kDest).bytesOut, 10u);
}

// Mends: under load a pass at the limit came every few thousand new flows and each wrote its own
// line (74 KiB of them in 20 s): the passes of an interval now share one line that counts them.
TEST(TrafficMeter, EvictionsAreLoggedInOneCountedLinePerInterval) {
    platform::ScopedLogCapture capture;
    auto clock = std::make_shared<platform::ManualClock>();
    TrafficMeter meter(20, 120, clock);
    const auto lines = [&] {
        std::vector<std::string> found;
        for (const auto& m : capture.messages()) {
            if (m.find("[Traffic] Evicted") != std::string::npos) found.push_back(m);
        }
        return found;
    };
    std::uint32_t next = 0;
    // Past the limit every second new flow starts a pass that evicts two.
    const auto passes = [&](int count) {
        for (int i = 0; i < 2 * count; ++i) meter.registerFlow(flowID(next++), kDest, 10);
    };
    for (int i = 0; i < 19; ++i) meter.registerFlow(flowID(next++), kDest, 10);
    passes(5);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "ℹ️ [Traffic] Evicted 2 idle flows to stay under 20 tracked flows");
    clock->advance(TrafficMeter::kEvictionLogInterval - std::chrono::seconds(1));
    passes(1);
    EXPECT_EQ(lines().size(), 1u) << "a pass within the interval";
    clock->advance(std::chrono::seconds(1));
    passes(1);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1], "ℹ️ [Traffic] Evicted 12 idle flows to stay under 20 tracked flows (5 more like it since)");
}

// At the limit, one pass leaves a tenth of the table free however few stale flows it finds, so
// the flows after it find room without another pass; reported flows go only when the stale
// ones do not make that room, oldest first, and the rest keep their baselines.
TEST(TrafficMeter, EachPassAtTheLimitLeavesATenthFree) {
    struct Case {
        const char* name;
        std::uint32_t stale;  // unreported, registered long ago; the rest of 100 have reported
        std::size_t afterOneMore;
        std::size_t evictedReported;
    };
    for (const auto& c : {Case{"one stale flow", 1, 91, 9}, Case{"a tenth stale", 10, 91, 0}, Case{"a fifth stale", 20, 81, 0}}) {
        SCOPED_TRACE(c.name);
        platform::ScopedLogCapture capture;
        TrafficMeter meter(100, 120);
        int calls = 0;
        for (std::uint32_t i = 0; i < c.stale; ++i) meter.registerFlow(flowID(1000 + i), kDest, 0);
        for (std::uint32_t i = 0; i < 100 - c.stale; ++i) {
            meter.registerFlow(flowID(i), kDest, 200 + i);
            meter.ingest(flowID(i), 0, 100, false, 200 + i, resolver(calls));
        }
        // Drains at a time that runs no sweep of their own (it would take the stale flows).
        meter.drain(20);
        meter.registerFlow(flowID(5000), kDest, 400);
        EXPECT_EQ(meter.trackedFlowCount(), c.afterOneMore);
        EXPECT_EQ(capture.contains("Evicted"), c.evictedReported > 0);
        // The room left takes the next flows without another pass.
        const std::size_t room = 100 - c.afterOneMore;
        for (std::uint32_t i = 1; i <= room; ++i) meter.registerFlow(flowID(5000 + i), kDest, 401);
        EXPECT_EQ(meter.trackedFlowCount(), 100u);
        // The oldest reported flows went; the others still count from their baselines.
        const std::uint32_t oldestKept = static_cast<std::uint32_t>(c.evictedReported);
        meter.ingest(flowID(oldestKept), 0, 130, false, 402, resolver(calls));
        EXPECT_EQ(meter.drain(20).at(kDest).bytesOut, 30u);
        if (c.evictedReported > 0) {
            meter.ingest(flowID(0), 0, 150, false, 404, resolver(calls));
            EXPECT_TRUE(meter.drain(20).empty());
        }
    }
}

// The filter host lowers the limit to the connections it tracks: the next flow taken in trims
// the table to a tenth under it, least recently updated first, and the flows kept still count
// from their baselines. Flows of one subject share it; it goes with its last flow and comes back
// whole (a freed one shows under the sanitizers).
TEST(TrafficMeter, LoweredLimitAndSharedSubjects) {
    const TrafficSubject other{Kind::ip, "other-app", "10.0.0.1"};
    TrafficMeter meter(100, 120);
    int calls = 0;
    for (std::uint32_t i = 0; i < 60; ++i) {
        meter.registerFlow(flowID(i), i % 2 ? other : kDest, 10 + i);
        meter.ingest(flowID(i), 0, 100, false, 10 + i, resolver(calls));
    }
    meter.drain(20);
    meter.setMaxTrackedFlows(40);
    EXPECT_EQ(meter.trackedFlowCount(), 60u);
    meter.registerFlow(flowID(1000), kDest, 80);
    EXPECT_EQ(meter.trackedFlowCount(), 37u);  // 40 - 4 + 1
    for (std::uint32_t i : {58u, 59u}) meter.ingest(flowID(i), 0, 130, false, 81, resolver(calls));
    auto drained = meter.drain(20);
    EXPECT_EQ(drained.at(kDest).bytesOut, 30u);
    EXPECT_EQ(drained.at(other).bytesOut, 30u);

    // Every flow of `other` ends; a flow moved onto it and a new one count under it again.
    for (std::uint32_t i = 25; i < 60; i += 2) meter.ingest(flowID(i), 0, 130, true, 82, resolver(calls));
    meter.drain(20);
    meter.registerFlow(flowID(58), other, 83);
    meter.ingest(flowID(58), 0, 140, false, 84, resolver(calls));
    meter.ingest(flowID(2000), 0, 5, false, 84, resolver(calls, other));
    drained = meter.drain(20);
    EXPECT_EQ(drained.at(other).bytesOut, 15u);
    EXPECT_FALSE(drained.contains(kDest));
    meter.reset();
    meter.ingest(flowID(3000), 0, 7, false, 90, resolver(calls, other));
    EXPECT_EQ(meter.drain(20).at(other).bytesOut, 7u);
}

// What is removed when a meter of 10 flows (lifetime 120 s) takes a new flow at 200 s, or when
// drain sweeps at 200 s: stale unreported flows wherever they sit, then the least recently
// touched, reported or not; a flow touched again counts from that touch, and a closed or reset
// flow is out of the order (a dangling one shows under the sanitizers).
TEST(TrafficMeter, WhatAPassRemovesFollowsTheOrderOfTouches) {
    enum class Touch { registered, reported, closed, reset };
    struct Step {
        Touch touch;
        std::uint32_t flow;
        double at;
    };
    struct Case {
        const char* name;
        bool drain;  // the pass is drain's sweep rather than a new flow at the limit
        std::vector<Step> steps;
        std::vector<std::uint32_t> gone;
    };
    // Flows first..last in turn, flow i at `at + i * apart`.
    auto inTurn = [](Touch touch) {
        return [touch](std::uint32_t first, std::uint32_t last, double at, double apart = 1) {
            std::vector<Step> steps;
            for (std::uint32_t i = first; i <= last; ++i) steps.push_back({touch, i, at + i * apart});
            return steps;
        };
    };
    const auto registered = inTurn(Touch::registered);
    const auto reported = inTurn(Touch::reported);
    auto join = [](std::initializer_list<std::vector<Step>> parts) {
        std::vector<Step> steps;
        for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
        return steps;
    };
    const std::vector<Case> cases{
        {"stale unreported flows go before older reported ones", false,
         join({reported(1, 1, 0), registered(2, 2, 0), reported(3, 3, 0), registered(4, 4, 0), reported(5, 10, 100)}),
         {2, 4}},
        {"otherwise the least recently touched goes, unreported or not", false,
         join({registered(7, 7, 140), reported(8, 10, 140), reported(1, 6, 150)}), {7}},
        {"among equal times the first touched goes", false,
         join({reported(5, 10, 150, 0), registered(1, 4, 150, 0)}), {5}},
        {"a time a little behind, from the other thread, keeps the order of touches", false,
         join({{{Touch::registered, 1, 150.000002}, {Touch::reported, 2, 150.000001}}, registered(3, 10, 150)}), {1}},
        {"registering again moves a flow to the newest end", false,
         join({registered(1, 10, 100), {{Touch::registered, 1, 150}}}), {2}},
        {"reporting moves a flow to the newest end", false,
         join({registered(1, 10, 100), {{Touch::reported, 1, 150}}}), {2}},
        {"a stale flow touched again is not stale, and those behind it still are", false,
         join({registered(1, 2, 0), reported(3, 10, 100), {{Touch::registered, 1, 150}}}), {2}},
        {"a closed flow leaves the order", false,
         join({registered(1, 10, 100), {{Touch::closed, 1, 150}}, registered(11, 11, 140)}), {1, 2}},
        {"reset empties the order", false,
         join({registered(1, 5, 0), {{Touch::reset, 0, 50}}, registered(11, 20, 100)}), {1, 2, 3, 4, 5, 11}},
        {"drain drops stale unreported flows only, however they are interleaved", true,
         join({reported(1, 1, 0), registered(2, 2, 0), reported(3, 3, 0), registered(4, 4, 0), registered(5, 6, 100)}),
         {2, 4}},
        {"drain passes over a stale flow touched again", true,
         join({registered(1, 3, 0), {{Touch::registered, 1, 150}, {Touch::reported, 2, 150}}}), {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedLogCapture capture;
        TrafficMeter meter(10, 120);
        int calls = 0;
        std::vector<std::uint32_t> flows;
        for (const auto& step : c.steps) {
            switch (step.touch) {
            case Touch::registered: meter.registerFlow(flowID(step.flow), kDest, step.at); break;
            case Touch::reported: meter.ingest(flowID(step.flow), 0, 100, false, step.at, resolver(calls)); break;
            case Touch::closed: meter.ingest(flowID(step.flow), 0, 200, true, step.at, resolver(calls)); break;
            case Touch::reset: meter.reset(); break;
            }
            if (step.touch != Touch::reset) flows.push_back(step.flow);
        }
        if (c.drain) meter.drain(200);
        else meter.registerFlow(flowID(99), kDest, 200);
        std::sort(flows.begin(), flows.end());
        flows.erase(std::unique(flows.begin(), flows.end()), flows.end());
        // A tracked flow closes without asking for its subject; an untracked one asks.
        std::vector<std::uint32_t> gone;
        for (std::uint32_t flow : flows) {
            int asked = 0;
            meter.ingest(flowID(flow), 0, 1, true, 201, resolver(asked, std::nullopt));
            if (asked != 0) gone.push_back(flow);
        }
        EXPECT_EQ(gone, c.gone);
    }
}

TEST(TrafficMeter, DiscardPendingAndSaturation) {
    TrafficMeter meter;
    int calls = 0;
    TrafficSubject keep{Kind::domain, "keep", "k"};
    meter.registerFlow(flowID(1), kDest, 1);
    meter.registerFlow(flowID(2), keep, 1);
    meter.ingest(flowID(1), 0, UINT64_MAX - 10, false, 2, resolver(calls));
    meter.ingest(flowID(2), 0, UINT64_MAX - 10, false, 2, resolver(calls));
    meter.discardPending([](const TrafficSubject& s) { return s.processKey == "app"; });
    meter.registerFlow(flowID(3), keep, 2);
    meter.ingest(flowID(3), 0, 100, false, 2, resolver(calls));
    auto d = meter.drain(3);
    EXPECT_FALSE(d.contains(kDest));
    EXPECT_EQ(d.at(keep).bytesOut, UINT64_MAX);
}
