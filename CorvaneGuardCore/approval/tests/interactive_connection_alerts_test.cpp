/*
 * Checks how requests for one app fold into a single alert, and how alerts, decisions,
 * acknowledgements and snapshots pass through JSON. Alerts come from fixture requests and are then
 * merged or encoded. The decoding cases start from a valid encoding and damage one part of it, so
 * a refusal points to that part. The last test compares an older and a newer list of alerts and
 * expects a report only for growth.
 */
#include "approval/interactive_connection_alerts.h"

#include <gtest/gtest.h>

#include "approval/alert_snapshot_change.h"
#include "approval_fixtures.h"

using namespace cg;
using namespace cg::approval_testing;
using nlohmann::json;

TEST(InteractiveConnectionAlert, MergeCountsTimesCountriesAndOrder) {
    // The count passed in is 0, and the alert raises it to 1, so a request stands for at least one
    // connection.
    auto alert = InteractiveConnectionAlert::fromRequest(request("app", "b.com", 100, 0));
    EXPECT_EQ(alert.requestCount, 1);
    EXPECT_EQ(alert.authorizationToken.size(), 36u);
    // This request is older than the first and has the same destination. The counts add up to 2,
    // the missing country is filled in and upper-cased, firstSeenAt moves back to 90 and
    // lastSeenAt stays at 100.
    alert.merge(request("app", "b.com", 90, 0, "de"));
    ASSERT_EQ(alert.destinations.size(), 1u);
    EXPECT_EQ(alert.requestCount, 2);
    EXPECT_EQ(alert.destinations[0].requestCount, 2);
    EXPECT_EQ(alert.destinations[0].countryCode, "DE");
    EXPECT_EQ(alert.firstSeenAt, 90);
    EXPECT_EQ(alert.lastSeenAt, 100);
    alert.merge(request("app", "b.com", 95, 1, "fr"));
    EXPECT_EQ(alert.destinations[0].countryCode, "DE");  // a known code is kept
    // The host is lower-cased before it is compared or shown. Both new destinations were first
    // seen at 50, so the name decides between them, and b.com with 90 goes last.
    alert.merge(request("app", "A.com", 50));
    alert.merge(request("app", "c.com", 50));
    ASSERT_EQ(alert.destinations.size(), 3u);
    EXPECT_EQ(alert.destinations[0].displayName(), "a.com");  // earliest first, ties by name
    EXPECT_EQ(alert.destinations[1].displayName(), "c.com");
    EXPECT_EQ(alert.lastSeenAt, 100);

    // Adding 5 to INT64_MAX would overflow a signed integer, which is undefined behaviour in C++.
    // The sum must stop at the maximum, both in the alert and in its destination.
    auto saturated = InteractiveConnectionAlert::fromRequest(request("app", "x", 1, INT64_MAX));
    saturated.merge(request("app", "x", 1, 5));
    EXPECT_EQ(saturated.requestCount, INT64_MAX);
    EXPECT_EQ(saturated.destinations[0].requestCount, INT64_MAX);
}

TEST(InteractiveConnectionAlert, JsonLeavesOutTheTokenAndRaisesCounts) {
    auto alert = InteractiveConnectionAlert::fromRequest(request("app", "b.com", 100));
    auto json = alert.toJSON();
    EXPECT_FALSE(json.contains("authorizationToken"));
    auto back = InteractiveConnectionAlert::fromJSON(json);
    ASSERT_TRUE(back);
    // The token is not in the JSON, so decoding gives the alert a different one. It has to be
    // copied over before the two alerts can compare equal.
    EXPECT_NE(back->authorizationToken, alert.authorizationToken);
    back->authorizationToken = alert.authorizationToken;
    EXPECT_EQ(*back, alert);
    // A negative count is repaired to 1 rather than refused, while a missing destinations key
    // makes the whole alert undecodable.
    json["requestCount"] = -3;
    EXPECT_EQ(InteractiveConnectionAlert::fromJSON(json)->requestCount, 1);
    json.erase("destinations");
    EXPECT_FALSE(InteractiveConnectionAlert::fromJSON(json));
}

TEST(InteractiveConnectionDecision, JsonTable) {
    auto decision = appDecision("app", InteractiveConnectionDecisionAction::block);
    auto good = decision.toJSON();
    // Optional members without a value are left out of the object altogether and are not written
    // as null.
    EXPECT_FALSE(good.contains("destinationID"));
    EXPECT_FALSE(good.contains("destination"));
    EXPECT_FALSE(good.contains("origin"));
    // The left side is an optional, so this fails both when decoding fails and when it yields a
    // different decision.
    EXPECT_EQ(InteractiveConnectionDecision::fromJSON(good), decision);

    // Letter case matters for the action but not for the UUID. A null optional key reads as absent
    // and an unknown key is ignored, but an optional key of the wrong type refuses the decision.
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        bool decodes;
    } cases[] = {
        {"lower-case id", [](json& j) { for (auto& c : j["id"].get_ref<std::string&>()) c = static_cast<char>(std::tolower(c)); }, true},
        {"id not a uuid", [](json& j) { j["id"] = "nope"; }, false},
        {"action in capitals", [](json& j) { j["action"] = "Allow"; }, false},
        {"unknown scope", [](json& j) { j["scope"] = "app"; }, false},
        {"null origin", [](json& j) { j["origin"] = nullptr; }, true},
        {"origin a number", [](json& j) { j["origin"] = 5; }, false},
        {"unknown key", [](json& j) { j["extra"] = true; }, true},
        {"missing createdAt", [](json& j) { j.erase("createdAt"); }, false},
        {"createdAt a string", [](json& j) { j["createdAt"] = "1"; }, false},
        {"destination of wrong type", [](json& j) { j["destination"] = "x"; }, false},
    };
    for (const auto& c : cases) {
        // Each case edits its own copy, so the changes do not pile up.
        auto j = good;
        c.edit(j);
        EXPECT_EQ(InteractiveConnectionDecision::fromJSON(j).has_value(), c.decodes) << c.name;
    }
    // The origin takes part in equality.
    auto withOrigin = decision;
    withOrigin.origin = "cli";
    EXPECT_NE(withOrigin, decision);
    // An inner decision that cannot be decoded refuses the payload around it.
    EXPECT_FALSE(InteractiveConnectionDecisionPayload::fromJSON({{"decision", [&] { auto j = good; j["action"] = "deny"; return j; }()}}));
}

TEST(InteractiveConnectionPayloads, BatchesAcknowledgementsAndSnapshots) {
    // A batch without decisions is valid as JSON; it is the prompt service that refuses it.
    InteractiveConnectionDecisionBatchPayload empty{UUID::random(), {}};
    EXPECT_EQ(InteractiveConnectionDecisionBatchPayload::fromJSON(empty.toJSON()), empty);

    InteractiveConnectionDecisionAcknowledgement ack{UUID::random(), InteractiveConnectionDecisionAcknowledgementResult::rejected};
    EXPECT_EQ(InteractiveConnectionDecisionAcknowledgement::fromJSON(ack.toJSON()), ack);
    auto noResult = ack.toJSON();
    noResult.erase("result");
    EXPECT_FALSE(InteractiveConnectionDecisionAcknowledgement::fromJSON(noResult));
    EXPECT_EQ(ack.toJSON()["decisionID"], ack.decisionID.uuidString());

    std::vector<InteractiveConnectionAlert> three = {InteractiveConnectionAlert::fromRequest(request("a", "x", 1)),
                                                     InteractiveConnectionAlert::fromRequest(request("b", "x", 1)),
                                                     InteractiveConnectionAlert::fromRequest(request("c", "x", 1))};
    // The total is raised to the number of alerts carried: 0 with three alerts becomes 3. A larger
    // total such as 10 is kept, so a snapshot may report more alerts than it carries.
    EXPECT_EQ(InteractiveConnectionAlertSnapshotPayload::make(three, 0).totalPendingAlertCount, 3);
    EXPECT_EQ(InteractiveConnectionAlertSnapshotPayload::make(three, 10).totalPendingAlertCount, 10);
    auto small = InteractiveConnectionAlertSnapshotPayload::make(three, 0).toJSON();
    // Decoding does not apply that minimum, so a stored total of 1 stays 1 beside three alerts.
    small["totalPendingAlertCount"] = 1;
    EXPECT_EQ(InteractiveConnectionAlertSnapshotPayload::fromJSON(small)->totalPendingAlertCount, 1);
    // A bare array of alerts has no total, so it is taken from the array's length.
    auto bare = InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(approvalJSONText(small["alerts"]));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->totalPendingAlertCount, 3);
    EXPECT_FALSE(InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText("{not json"));
}

TEST(AlertSnapshotChange, NewAppsAndHigherCounts) {
    auto alert = [](const std::string& id, std::int64_t count) {
        auto a = InteractiveConnectionAlert::fromRequest(request(id, "x", 1));
        a.requestCount = count;
        return a;
    };
    using V = std::vector<InteractiveConnectionAlert>;
    // A change means an app that was not there before or a count that rose, as from 3 to 4. A fall
    // from 5 to 2 or an app that disappeared does not count.
    struct Case {
        V previous, current;
        bool expected;
    } cases[] = {
        {{alert("A", 3)}, {alert("A", 3)}, false}, {{alert("A", 3)}, {alert("A", 4)}, true},
        {{alert("A", 3)}, {alert("A", 3), alert("B", 1)}, true}, {{alert("A", 3)}, {}, false},
        {{}, {alert("A", 1)}, true}, {{alert("A", 5)}, {alert("A", 2)}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(InteractiveConnectionAlertSnapshotChange::containsNewConnection(c.previous, c.current), c.expected);
}
