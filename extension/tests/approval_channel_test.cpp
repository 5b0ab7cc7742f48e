#include "approval_channel.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/notification_names.h"
#include "platform/bus.h"

namespace brenvik::extension {
namespace {

using cg::InteractiveConnectionDecision;
using cg::InteractiveConnectionDecisionAction;
using cg::InteractiveConnectionDecisionScope;

constexpr uid_t kAdoptedUser = 1000;

cg::InteractiveConnectionProcessSnapshot app(const std::string& id) {
    cg::InteractiveConnectionProcessSnapshot p;
    p.id = id;
    p.name = id;
    p.executablePath = "/usr/bin/" + id;
    p.uid = kAdoptedUser;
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

// The filter host's channel on an in-memory bus, the app (the adopted user) and a stranger.
class ApprovalChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_ = cg::platform::InMemoryBus::create();
        hostEndpoint_ = hub_->connect(0, 10, true);
        app_ = hub_->connect(kAdoptedUser, 20);
        stranger_ = hub_->connect(kAdoptedUser + 1, 30);
        cg::DistributedNotificationCenter::Options options;
        options.role = cg::ProcessRole::filterHost;
        options.adoptedUserUid = [this] { return adopted_; };
        center_ = std::make_shared<cg::DistributedNotificationCenter>(hostEndpoint_, options);
        for (const char* name : {"InteractiveConnectionAlertsDidChangeNotification", "InteractiveConnectionDecisionAcknowledgementNotification"}) {
            observations_.push_back(app_->observe(name, [this](std::string_view n, const nlohmann::json& info, const cg::platform::BusSender&) {
                heard_.push_back({std::string(n), info});
            }));
        }
        queue_ = std::make_shared<cg::platform::ManualQueue>("approval");
        channel_ = ApprovalChannel::create({&prompts_, queue_, center_,
                                            [this](const InteractiveConnectionDecision& d) { applied_.push_back(d); }, local_});
    }

    // The alert ids of each published snapshot.
    std::vector<std::vector<std::string>> snapshots() {
        std::vector<std::vector<std::string>> out;
        for (const auto& [name, info] : heard_) {
            if (name != "InteractiveConnectionAlertsDidChangeNotification") continue;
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
        for (const auto& [name, info] : heard_) {
            if (name != "InteractiveConnectionDecisionAcknowledgementNotification") continue;
            out.push_back(*cg::InteractiveConnectionDecisionAcknowledgement::fromJSON(
                nlohmann::json::parse(info["acknowledgementJSON"].get<std::string>())));
        }
        return out;
    }

    cg::InteractiveConnectionPromptService prompts_;
    std::optional<uid_t> adopted_ = kAdoptedUser;
    std::shared_ptr<cg::NotificationCenter> local_ = cg::NotificationCenter::create();
    std::shared_ptr<cg::platform::InMemoryBus> hub_;
    std::shared_ptr<cg::platform::DistributedBus> hostEndpoint_, app_, stranger_;
    std::shared_ptr<cg::DistributedNotificationCenter> center_;
    std::vector<cg::platform::BusSubscription> observations_;
    std::shared_ptr<cg::platform::ManualQueue> queue_;
    std::shared_ptr<ApprovalChannel> channel_;
    std::vector<std::pair<std::string, nlohmann::json>> heard_;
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

// The app's first snapshot request arrived before its folder was adopted and went unanswered,
// so a connection already waiting stayed hidden until something changed.
TEST_F(ApprovalChannelTest, ARequestRefusedBeforeTheFolderIsAdoptedIsAnsweredOnceItIs) {
    adopted_.reset();
    channel_->requestDecision(request("curl", "a.example"));
    queue_->runAll();
    heard_.clear();

    app_->post("InteractiveConnectionAlertsSnapshotRequestNotification", nlohmann::json::object());
    queue_->runAll();
    EXPECT_TRUE(snapshots().empty()) << "a sender not yet believed";

    adopted_ = kAdoptedUser;
    local_->post(cg::notifications::ShouldReloadDataNotification);
    queue_->runAll();
    EXPECT_EQ(snapshots(), (std::vector<std::vector<std::string>>{{"curl"}}));
}

TEST_F(ApprovalChannelTest, AdoptedUsersDecisionReachesTheEngineAndWithdrawsTheAlert) {
    channel_->requestDecision(request("curl", "a.example"));
    channel_->requestDecision(request("wget", "c.example", 101));
    queue_->runAll();
    auto allowCurl = decision("curl", InteractiveConnectionDecisionAction::allow);
    app_->post("InteractiveConnectionDecisionNotification", single(allowCurl));
    queue_->runAll();

    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_EQ(applied_[0], allowCurl);
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].decisionID, allowCurl.id);
    EXPECT_EQ(acks()[0].result, cg::InteractiveConnectionDecisionAcknowledgementResult::applied);
    EXPECT_EQ(snapshots().back(), std::vector<std::string>{"wget"});
}

TEST_F(ApprovalChannelTest, DecisionFromAnyOtherSenderIsIgnored) {
    channel_->requestDecision(request("curl", "a.example"));
    queue_->runAll();
    stranger_->post("InteractiveConnectionDecisionNotification", single(decision("curl", InteractiveConnectionDecisionAction::allow)));
    queue_->runAll();
    EXPECT_TRUE(applied_.empty());
    EXPECT_TRUE(acks().empty());
    EXPECT_TRUE(prompts_.pendingAlert("curl"));
}

TEST_F(ApprovalChannelTest, DecisionForNoWaitingAlertIsRejectedAndReleasesNothing) {
    channel_->requestDecision(request("curl", "a.example"));
    queue_->runAll();
    app_->post("InteractiveConnectionDecisionNotification", single(decision("ssh", InteractiveConnectionDecisionAction::allow)));
    queue_->runAll();
    EXPECT_TRUE(applied_.empty());
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].result, cg::InteractiveConnectionDecisionAcknowledgementResult::rejected);
}

TEST_F(ApprovalChannelTest, ExpiredHoldWithdrawsTheAlertAndTheAppsSnapshotRequestRepublishes) {
    channel_->requestDecision(request("curl", "a.example"));
    channel_->requestDecision(request("wget", "c.example", 101));
    queue_->runAll();
    channel_->holdExpired("curl");
    queue_->runAll();
    EXPECT_EQ(snapshots().back(), std::vector<std::string>{"wget"});
    heard_.clear();
    app_->post("InteractiveConnectionAlertsSnapshotRequestNotification", nlohmann::json::object());
    stranger_->post("InteractiveConnectionAlertsSnapshotRequestNotification", nlohmann::json::object());
    queue_->runAll();
    EXPECT_EQ(snapshots(), (std::vector<std::vector<std::string>>{{"wget"}}));
}

}  // namespace
}  // namespace brenvik::extension
