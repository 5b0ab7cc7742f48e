#include "approval_channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenvik::extension {
namespace {

using cg::InteractiveConnectionDecision;
using cg::InteractiveConnectionDecisionAction;
using cg::InteractiveConnectionDecisionScope;

cg::InteractiveConnectionProcessSnapshot app(const std::string& id) {
    cg::InteractiveConnectionProcessSnapshot p;
    p.id = id;
    p.name = id;
    p.executablePath = "/usr/bin/" + id;
    p.uid = 1000;
    return p;
}

cg::InteractiveConnectionRequest request(const std::string& appID, const std::string& host, double at = 100) {
    return {app(appID), cg::InteractiveConnectionDestination::make(host, "192.0.2.1", std::nullopt, 443, "tcp", 1, at, at)};
}

InteractiveConnectionDecision decision(const std::string& appID, InteractiveConnectionDecisionAction action) {
    InteractiveConnectionDecision d;
    d.id = cg::UUID::random();
    d.alertID = appID;
    d.action = action;
    d.scope = InteractiveConnectionDecisionScope::application;
    d.process = app(appID);
    d.createdAt = 101;
    return d;
}

nlohmann::json single(const InteractiveConnectionDecision& d) {
    return {{"decisionJSON", cg::approvalJSONText(cg::InteractiveConnectionDecisionPayload{d}.toJSON())}};
}

nlohmann::json batch(const cg::UUID& id, std::vector<InteractiveConnectionDecision> ds) {
    return {{"decisionJSON", cg::approvalJSONText(cg::InteractiveConnectionDecisionBatchPayload{id, std::move(ds)}.toJSON())}};
}

class ApprovalChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue_ = std::make_shared<cg::platform::ManualQueue>("approval");
        ApprovalChannel::Options options;
        options.prompts = &prompts_;
        options.queue = queue_;
        options.postDistributed = [this](std::string_view name, const nlohmann::json& info) { posts_.push_back({std::string(name), info}); };
        options.applyDecision = [this](const InteractiveConnectionDecision& d) { applied_.push_back(d); };
        channel_ = ApprovalChannel::create(std::move(options));
    }

    std::vector<nlohmann::json> posted(std::string_view name) {
        std::vector<nlohmann::json> out;
        for (const auto& [n, info] : posts_) {
            if (n == name) out.push_back(info);
        }
        return out;
    }

    // The alert ids of each published snapshot.
    std::vector<std::vector<std::string>> snapshots() {
        std::vector<std::vector<std::string>> out;
        for (const auto& info : posted("InteractiveConnectionAlertsDidChangeNotification")) {
            auto payload = cg::InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(info["alertsJSON"].get<std::string>());
            std::vector<std::string> ids;
            for (const auto& a : payload->alerts) ids.push_back(a.id);
            EXPECT_EQ(payload->totalPendingAlertCount, static_cast<std::int64_t>(ids.size()));
            out.push_back(ids);
        }
        return out;
    }

    std::vector<cg::InteractiveConnectionDecisionAcknowledgement> acks() {
        std::vector<cg::InteractiveConnectionDecisionAcknowledgement> out;
        for (const auto& info : posted("InteractiveConnectionDecisionAcknowledgementNotification")) {
            out.push_back(*cg::InteractiveConnectionDecisionAcknowledgement::fromJSON(
                nlohmann::json::parse(info["acknowledgementJSON"].get<std::string>())));
        }
        return out;
    }

    cg::InteractiveConnectionPromptService prompts_;
    std::shared_ptr<cg::platform::ManualQueue> queue_;
    std::shared_ptr<ApprovalChannel> channel_;
    std::vector<std::pair<std::string, nlohmann::json>> posts_;
    std::vector<InteractiveConnectionDecision> applied_;
};

TEST_F(ApprovalChannelTest, RequestsOfOneAppShareAnAlertAndABurstIsPublishedOnce) {
    EXPECT_EQ(channel_->requestDecision(request("curl", "a.example")), "curl");
    EXPECT_EQ(channel_->requestDecision(request("curl", "b.example")), "curl");
    EXPECT_EQ(channel_->requestDecision(request("wget", "c.example", 101)), "wget");
    queue_->runAll();
    EXPECT_EQ(snapshots(), (std::vector<std::vector<std::string>>{{"curl", "wget"}}));
    EXPECT_EQ(prompts_.pendingAlert("curl")->destinations.size(), 2u);
}

TEST_F(ApprovalChannelTest, AcceptedDecisionReachesTheEngineIsAcknowledgedAndWithdrawsTheAlert) {
    channel_->requestDecision(request("curl", "a.example"));
    channel_->requestDecision(request("wget", "c.example", 101));
    queue_->runAll();
    auto allowCurl = decision("curl", InteractiveConnectionDecisionAction::allow);
    channel_->handleDecisionNotification(single(allowCurl));
    queue_->runAll();

    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_EQ(applied_[0], allowCurl);
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].decisionID, allowCurl.id);
    EXPECT_EQ(acks()[0].result, cg::InteractiveConnectionDecisionAcknowledgementResult::applied);
    EXPECT_EQ(snapshots().back(), std::vector<std::string>{"wget"});

    // A repeat of the same decision (the app re-sends until acknowledged) fits no alert now.
    channel_->handleDecisionNotification(single(allowCurl));
    queue_->runAll();
    EXPECT_EQ(applied_.size(), 1u);
    EXPECT_EQ(acks().back().result, cg::InteractiveConnectionDecisionAcknowledgementResult::rejected);
}

TEST_F(ApprovalChannelTest, BatchDecidesSeveralAppsAndIsAcknowledgedByItsID) {
    channel_->requestDecision(request("curl", "a.example"));
    channel_->requestDecision(request("wget", "c.example"));
    auto id = cg::UUID::random();
    channel_->handleDecisionNotification(batch(id, {decision("curl", InteractiveConnectionDecisionAction::block),
                                                    decision("wget", InteractiveConnectionDecisionAction::allow)}));
    queue_->runAll();
    ASSERT_EQ(applied_.size(), 2u);
    EXPECT_EQ(applied_[0].action, InteractiveConnectionDecisionAction::block);
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].decisionID, id);
    EXPECT_TRUE(snapshots().back().empty());
}

struct RejectedCase {
    const char* name;
    std::function<nlohmann::json()> userInfo;
};

class ApprovalChannelRejectionTest : public ApprovalChannelTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(ApprovalChannelRejectionTest, DecisionsThatDoNotFitAreRejectedAndReleaseNothing) {
    channel_->requestDecision(request("curl", "a.example"));
    channel_->requestDecision(request("wget", "c.example"));
    queue_->runAll();
    channel_->handleDecisionNotification(GetParam().userInfo());
    queue_->runAll();
    EXPECT_TRUE(applied_.empty());
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].result, cg::InteractiveConnectionDecisionAcknowledgementResult::rejected);
    EXPECT_EQ(prompts_.snapshot().pendingAlerts.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, ApprovalChannelRejectionTest,
    ::testing::Values(
        RejectedCase{"UnknownAlert", [] { return single(decision("ssh", InteractiveConnectionDecisionAction::allow)); }},
        RejectedCase{"OtherProcessID",
                     [] {
                         auto d = decision("curl", InteractiveConnectionDecisionAction::allow);
                         d.process.id = "wget";
                         return single(d);
                     }},
        RejectedCase{"DestinationScope",
                     [] {
                         auto d = decision("curl", InteractiveConnectionDecisionAction::allow);
                         d.scope = InteractiveConnectionDecisionScope::destination;
                         d.destination = request("curl", "a.example").destination;
                         d.destinationID = d.destination->id;
                         return single(d);
                     }},
        RejectedCase{"BatchNamingOneAlertTwice",
                     [] {
                         return batch(cg::UUID::random(), {decision("curl", InteractiveConnectionDecisionAction::allow),
                                                           decision("curl", InteractiveConnectionDecisionAction::block)});
                     }},
        RejectedCase{"BatchWithOneBadMember",
                     [] {
                         return batch(cg::UUID::random(), {decision("curl", InteractiveConnectionDecisionAction::allow),
                                                           decision("ssh", InteractiveConnectionDecisionAction::block)});
                     }},
        RejectedCase{"EmptyBatch", [] { return batch(cg::UUID::random(), {}); }}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

TEST_F(ApprovalChannelTest, UndecodableDecisionIsDroppedWithoutAcknowledgement) {
    channel_->requestDecision(request("curl", "a.example"));
    for (const nlohmann::json& info : {nlohmann::json::object(), nlohmann::json{{"decisionJSON", "{not json"}},
                                       nlohmann::json{{"decisionJSON", 5}}, nlohmann::json{{"decisionJSON", "{\"decision\":{}}"}}}) {
        channel_->handleDecisionNotification(info);
    }
    queue_->runAll();
    EXPECT_TRUE(acks().empty());
    EXPECT_TRUE(applied_.empty());
}

TEST_F(ApprovalChannelTest, ExpiredHoldWithdrawsTheAlertAndSnapshotRequestRepublishes) {
    channel_->requestDecision(request("curl", "a.example"));
    channel_->requestDecision(request("wget", "c.example", 101));
    queue_->runAll();
    channel_->holdExpired("curl");
    queue_->runAll();
    EXPECT_EQ(snapshots().back(), std::vector<std::string>{"wget"});
    posts_.clear();
    channel_->handleSnapshotRequest();
    queue_->runAll();
    EXPECT_EQ(snapshots(), (std::vector<std::vector<std::string>>{{"wget"}}));
}

}  // namespace
}  // namespace brenvik::extension
