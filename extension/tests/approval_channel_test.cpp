#include "approval_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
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

cg::InteractiveConnectionRequest request(const std::string& appID, const std::string& host) {
    return {app(appID), cg::InteractiveConnectionDestination::make(host, "192.0.2.1", std::nullopt, 443, "tcp", 1, 100, 100)};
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
    void SetUp() override { make({}); }

    void make(ApprovalChannel::Limits limits) {
        clock_ = std::make_shared<cg::platform::ManualClock>();
        queue_ = std::make_shared<cg::platform::ManualQueue>("approval", clock_);
        wall_ = std::make_shared<cg::platform::ManualWallClock>(100);
        prompts_ = std::make_unique<cg::InteractiveConnectionPromptService>();
        ApprovalChannel::Options options;
        options.prompts = prompts_.get();
        options.queue = queue_;
        options.wallClock = wall_;
        options.limits = limits;
        options.postDistributed = [this](std::string_view name, const nlohmann::json& info) { posts_.push_back({std::string(name), info}); };
        channel_ = ApprovalChannel::create(std::move(options));
    }

    // Holds a connection whose verdict lands in verdicts_[label].
    bool hold(const std::string& appID, const std::string& label) {
        return channel_->hold(request(appID, label + ".example"), [this, label](bool allow) { verdicts_[label].push_back(allow); });
    }

    // The alert ids of the last published snapshot.
    std::vector<std::string> lastAlerts() {
        for (auto it = posts_.rbegin(); it != posts_.rend(); ++it) {
            if (it->first != "InteractiveConnectionAlertsDidChangeNotification") continue;
            auto payload = cg::InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(it->second["alertsJSON"].get<std::string>());
            std::vector<std::string> ids;
            for (const auto& a : payload->alerts) ids.push_back(a.id);
            return ids;
        }
        return {};
    }

    std::vector<cg::InteractiveConnectionDecisionAcknowledgement> acks() {
        std::vector<cg::InteractiveConnectionDecisionAcknowledgement> out;
        for (const auto& [name, info] : posts_) {
            if (name != "InteractiveConnectionDecisionAcknowledgementNotification") continue;
            out.push_back(*cg::InteractiveConnectionDecisionAcknowledgement::fromJSON(
                nlohmann::json::parse(info["acknowledgementJSON"].get<std::string>())));
        }
        return out;
    }

    std::shared_ptr<cg::platform::ManualClock> clock_;
    std::shared_ptr<cg::platform::ManualQueue> queue_;
    std::shared_ptr<cg::platform::ManualWallClock> wall_;
    std::unique_ptr<cg::InteractiveConnectionPromptService> prompts_;
    std::shared_ptr<ApprovalChannel> channel_;
    std::vector<std::pair<std::string, nlohmann::json>> posts_;
    std::map<std::string, std::vector<bool>> verdicts_;
};

TEST_F(ApprovalChannelTest, HeldConnectionsWaitUntilTheirAppIsDecided) {
    ASSERT_TRUE(hold("curl", "a"));
    ASSERT_TRUE(hold("curl", "b"));
    ASSERT_TRUE(hold("wget", "c"));
    queue_->runAll();
    EXPECT_TRUE(verdicts_.empty());
    EXPECT_EQ(lastAlerts(), (std::vector<std::string>{"curl", "wget"}));

    auto allowCurl = decision("curl", InteractiveConnectionDecisionAction::allow);
    channel_->handleDecisionNotification(single(allowCurl));
    queue_->runAll();

    EXPECT_EQ(verdicts_["a"], std::vector<bool>{true});
    EXPECT_EQ(verdicts_["b"], std::vector<bool>{true});
    EXPECT_TRUE(verdicts_["c"].empty());
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].decisionID, allowCurl.id);
    EXPECT_EQ(acks()[0].result, cg::InteractiveConnectionDecisionAcknowledgementResult::applied);
    EXPECT_EQ(lastAlerts(), std::vector<std::string>{"wget"});
    EXPECT_EQ(channel_->pendingSnapshot().elementCount, 1);
}

struct RejectedCase {
    const char* name;
    std::function<nlohmann::json()> userInfo;
};

class ApprovalChannelRejectionTest : public ApprovalChannelTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(ApprovalChannelRejectionTest, DecisionsThatDoNotFitAreRejectedAndReleaseNothing) {
    ASSERT_TRUE(hold("curl", "a"));
    ASSERT_TRUE(hold("wget", "b"));
    queue_->runAll();
    channel_->handleDecisionNotification(GetParam().userInfo());
    queue_->runAll();
    EXPECT_TRUE(verdicts_.empty());
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].result, cg::InteractiveConnectionDecisionAcknowledgementResult::rejected);
    EXPECT_EQ(channel_->pendingSnapshot().elementCount, 2);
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

TEST_F(ApprovalChannelTest, BatchDecidesSeveralAppsAndIsAcknowledgedByItsID) {
    ASSERT_TRUE(hold("curl", "a"));
    ASSERT_TRUE(hold("wget", "b"));
    auto id = cg::UUID::random();
    channel_->handleDecisionNotification(batch(id, {decision("curl", InteractiveConnectionDecisionAction::block),
                                                    decision("wget", InteractiveConnectionDecisionAction::allow)}));
    queue_->runAll();
    EXPECT_EQ(verdicts_["a"], std::vector<bool>{false});
    EXPECT_EQ(verdicts_["b"], std::vector<bool>{true});
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].decisionID, id);
    EXPECT_TRUE(lastAlerts().empty());
}

TEST_F(ApprovalChannelTest, UndecodableDecisionIsDroppedWithoutAcknowledgement) {
    ASSERT_TRUE(hold("curl", "a"));
    for (const nlohmann::json& info : {nlohmann::json::object(), nlohmann::json{{"decisionJSON", "{not json"}},
                                       nlohmann::json{{"decisionJSON", 5}}, nlohmann::json{{"decisionJSON", "{\"decision\":{}}"}}}) {
        channel_->handleDecisionNotification(info);
    }
    queue_->runAll();
    EXPECT_TRUE(acks().empty());
    EXPECT_TRUE(verdicts_.empty());
}

TEST_F(ApprovalChannelTest, GroupsThatWaitTooLongAreBlockedAndTheirAlertsWithdrawn) {
    ASSERT_TRUE(hold("curl", "a"));
    queue_->runAll();
    wall_->advance(30);
    ASSERT_TRUE(hold("wget", "b"));
    queue_->runAll();

    wall_->advance(30);  // curl waited 60 s, wget 30 s
    queue_->advance(std::chrono::seconds(1));
    EXPECT_EQ(verdicts_["a"], std::vector<bool>{false});
    EXPECT_TRUE(verdicts_["b"].empty());
    EXPECT_EQ(lastAlerts(), std::vector<std::string>{"wget"});

    wall_->advance(30);
    queue_->advance(std::chrono::seconds(1));
    EXPECT_EQ(verdicts_["b"], std::vector<bool>{false});
    EXPECT_TRUE(lastAlerts().empty());
    // Nothing waits, so no sweep stays scheduled.
    EXPECT_EQ(queue_->pendingCount(), 0u);
}

TEST_F(ApprovalChannelTest, FullQueueRefusesAndTheCallerDecides) {
    make({/*maxGroups*/ 1, /*maxElements*/ 2, /*perGroup*/ 2, 60, 1});
    EXPECT_TRUE(hold("curl", "a"));
    EXPECT_FALSE(hold("wget", "b"));  // a second app
    EXPECT_TRUE(hold("curl", "c"));
    EXPECT_FALSE(hold("curl", "d"));  // the app's group is full
    queue_->runAll();
    EXPECT_EQ(lastAlerts(), std::vector<std::string>{"curl"});
    EXPECT_TRUE(verdicts_.empty());
}

TEST_F(ApprovalChannelTest, SnapshotRequestRepublishesAndReleaseAllBlocks) {
    ASSERT_TRUE(hold("curl", "a"));
    queue_->runAll();
    posts_.clear();
    channel_->handleSnapshotRequest();
    queue_->runAll();
    EXPECT_EQ(lastAlerts(), std::vector<std::string>{"curl"});
    channel_->releaseAll();
    EXPECT_EQ(verdicts_["a"], std::vector<bool>{false});
    EXPECT_EQ(prompts_->snapshot().pendingAlerts.size(), 0u);
}

}  // namespace
}  // namespace brenvik::extension
