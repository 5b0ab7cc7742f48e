/*
 * Checks the service that keeps one pending alert per app and judges incoming decisions against
 * those alerts. Requests create or extend an alert, validation only looks at the pending set, and
 * resolving or removing an alert takes it out.
 */
#include "approval/prompt_service.h"

#include <gtest/gtest.h>

#include "approval_fixtures.h"

using namespace cg;
using namespace cg::approval_testing;
using Action = InteractiveConnectionDecisionAction;

TEST(PromptService, EnqueueCreatesThenUpdatesOneAlertPerApp) {
    InteractiveConnectionPromptService service;
    auto first = service.enqueue(request("A", "a.com", 10, 0));
    EXPECT_TRUE(first.created);
    EXPECT_EQ(first.alert.requestCount, 1);
    auto second = service.enqueue(request("A", "b.com", 11));
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.alert.requestCount, 2);
    // B and C arrive in reverse order of their names and with equal times, so the sorting must
    // come from the name in the last argument.
    service.enqueue(request("B", "a.com", 5, 1, std::nullopt, "beta"));
    service.enqueue(request("C", "a.com", 5, 1, std::nullopt, "Alpha"));
    auto snapshot = service.snapshot().pendingAlerts;
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(snapshot[0].id, "C");  // alpha before beta, case ignored
    EXPECT_EQ(snapshot[1].id, "B");
    EXPECT_EQ(snapshot[2].id, "A");
}

TEST(PromptService, DecisionCheck) {
    InteractiveConnectionPromptService service;
    service.enqueue(request("A", "a.com", 10));
    service.enqueue(request("B", "a.com", 10));
    auto otherProcess = appDecision("A", Action::allow);
    otherProcess.process.id = "Z";
    auto withDestinationID = appDecision("A", Action::allow);
    withDestinationID.destinationID = "a.com:443:tcp";
    // Scope and destination id are put back to what an app decision has, which leaves the
    // destination itself as the only reason for refusal.
    auto withDestination = destinationDecision("A", "a.com");
    withDestination.scope = InteractiveConnectionDecisionScope::application;
    withDestination.destinationID.reset();
    struct Case {
        const char* name;
        InteractiveConnectionDecision decision;
        bool passes;
    } cases[] = {
        {"allow", appDecision("A", Action::allow), true},
        {"block", appDecision("A", Action::block), true},
        {"not pending", appDecision("Q", Action::allow), false},
        {"other process", otherProcess, false},
        {"destination scope", destinationDecision("A", "a.com"), false},
        {"destination id", withDestinationID, false},
        {"destination", withDestination, false},
    };
    // Validation leaves the alert pending, so several rows can decide on A one after the other.
    for (const auto& c : cases) {
        EXPECT_EQ(service.validatedDecision({c.decision}).has_value(), c.passes) << c.name;
    }
    auto a = appDecision("A", Action::allow);
    auto b = appDecision("B", Action::block);
    auto ok = service.validatedDecisions({UUID::random(), {a, b}});
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0], a);
    // Both decisions would pass alone, but a batch may name an alert only once. An empty batch and
    // a batch with one bad decision are refused as a whole.
    EXPECT_FALSE(service.validatedDecisions({UUID::random(), {a, appDecision("A", Action::block)}}));
    EXPECT_FALSE(service.validatedDecisions({UUID::random(), {}}));
    EXPECT_FALSE(service.validatedDecisions({UUID::random(), {a, otherProcess}}));

    service.resolve(a);
    EXPECT_FALSE(service.pendingAlert("A"));
    // Resolving an alert that is already gone and removing an unknown id are both accepted, so
    // callers need not check first.
    service.resolve(a);
    service.removeAlerts({"B", "nope"});
    EXPECT_TRUE(service.snapshot().pendingAlerts.empty());
}
