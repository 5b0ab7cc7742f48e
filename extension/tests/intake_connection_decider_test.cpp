/*
 * Feeds socket flows to an IntakeConnectionDecider and checks its decisions and what follows from
 * them. Each test picks the policy's verdict, builds a flow with curlTo, calls decide, and hands
 * the returned entry or request to the matching follow-up call. Results are seen at three ends:
 * records in the sink, alert snapshots heard on the app's bus connection, and entries given to the
 * report callback. Two manual queues carry the work behind the first two, so a test has to run the
 * right queue before it looks.
 */
#include "intake_connection_decider.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "foundation/app_config.h"
#include "intake_fakes.h"
#include "platform/bundles.h"
#include "platform/bus.h"
#include "platform/log.h"

namespace brenvik::extension {
namespace {

using Kind = ConnectionDecision::Kind;
using Verdict = cg::ConnectionPolicyDecision;

// The one process FakeResolver knows; curlTo puts the same number into each flow's audit token, so
// the two must stay in step.
constexpr pid_t kCurlPid = 4321;
constexpr uid_t kUser = 1000;

class FakeResolver final : public cg::ProcessResolver {
public:
    // Builds a new Process from name and path on each call, so a test can change either field and
    // have the next decide see it.
    std::shared_ptr<cg::Process> findProcess(const cg::platform::AuditToken& token, std::span<const std::uint8_t>) override {
        if (token.pid != kCurlPid) return nullptr;
        return std::make_shared<cg::Process>(0, name, path, kUser, 0, 0, 0);
    }
    std::string name = "curl";
    std::string path = "/usr/bin/curl";
};

// Flattens each record to one string, the path and then the host name, or the address if there is
// no name. A curl flow to site.example becomes "/usr/bin/curl site.example".
class RecordingSink final : public cg::FlowRecordSink {
public:
    void insertRecords(const std::vector<cg::FlowRecord>& records) override {
        std::lock_guard lock(mutex);
        for (const auto& r : records) inserted.push_back(r.process->executablePath() + " " + r.flow->hostname().value_or(r.flow->ip()));
    }
    // Traffic figures are dropped, as the tests look at inserted records alone.
    void updateFlowTraffic(const std::vector<cg::FlowTrafficUpdate>&) override {}
    std::mutex mutex;
    std::vector<std::string> inserted;
};

// The decider over a real flow intake whose policy answer the test picks, and a real approval
// channel on an in-memory bus.
class IntakeConnectionDeciderTest : public ::testing::Test {
protected:
    void SetUp() override {
        cg::FlowPoolService::Environment environment;
        // Reads verdict_ at the time of the call, so setting the field before decide is enough and
        // the pool need not be rebuilt.
        environment.verdict = [this](const cg::Flow*, const cg::Process*, const cg::ConnectionPolicyContext&) { return verdict_; };
        // No rule and no blocklist ever matches here, which leaves verdict_ as the sole source of
        // a block.
        environment.blockRuleMatch = [](const cg::Flow*, const cg::Process*) { return std::optional<cg::BlockRuleMatch>(); };
        environment.blocklistMatch = [](const std::optional<std::string>&, const std::string&) {
            return std::optional<cg::BlocklistMatch>();
        };
        environment.dnsCache = dns_.cache;
        environment.processResolver = resolver_;
        environment.sink = sink_;
        environment.trafficMeter = std::make_shared<cg::TrafficMeter>();
        // A fixed clock keeps record times from depending on when the test runs.
        environment.wallClock = std::make_shared<cg::platform::ManualWallClock>(1.7e9);
        environment.queue = work_;
        pool_ = cg::FlowPoolService::create(std::move(environment));

        hub_ = cg::platform::InMemoryBus::create();
        app_ = hub_->connect(kUser);
        cg::DistributedNotificationCenter::Options options;
        options.role = cg::ProcessRole::filterHost;
        // Names the same uid that app_ connects with, so the app's end of the bus belongs to the
        // user the host serves.
        options.adoptedUserUid = [] { return std::optional<uid_t>(kUser); };
        center_ = std::make_shared<cg::DistributedNotificationCenter>(hub_->connect(0, 1, true), options);
        // Subscribed before the channel exists, so no snapshot is missed. The handle is kept in a
        // member for the length of the test.
        alerts_ = app_->observe("InteractiveConnectionAlertsDidChangeNotification",
                                [this](std::string_view, const nlohmann::json& info, const cg::platform::BusSender&) {
                                    auto payload = cg::InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(
                                        info["alertsJSON"].get<std::string>());
                                    // 99 marks a payload that could not be decoded. It makes a
                                    // comparison with {1} fail visibly, where skipping the post
                                    // would look like silence.
                                    published_.push_back(payload ? payload->alerts.size() : 99);
                                });
        channel_ = ApprovalChannel::create({&prompts_, channelQueue_, center_, nullptr, nullptr});
        // The decider gets a bare pointer to the pool. pool_ is declared before decider_ and so
        // outlives it.
        decider_ = std::make_unique<IntakeConnectionDecider>(IntakeConnectionDecider::Options{
            pool_.get(), channel_, [this](const cg::RecentBlockedEntry& entry) { reported_.push_back(entry); }});
    }

    // Each call gives a new random identifier, so two flows to the same host and port remain
    // distinct.
    cg::SocketFlow curlTo(const std::string& host, std::uint16_t port) {
        cg::SocketFlow flow;
        flow.sourceAppAuditToken = cg::intake_testing::tokenBytes(kCurlPid, 77, kUser);
        flow.remoteFlowEndpoint = cg::NetworkEndpoint::hostPort(host, port);
        flow.socketProtocol = 6;
        flow.identifier = cg::UUID::random();
        return flow;
    }

    cg::intake_testing::TestDNSCache dns_;
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<cg::platform::ManualQueue> work_ = std::make_shared<cg::platform::ManualQueue>("flowpool");
    std::shared_ptr<cg::FlowPoolService> pool_;
    Verdict verdict_ = Verdict::allowed;
    std::shared_ptr<cg::platform::InMemoryBus> hub_;
    std::shared_ptr<cg::platform::DistributedBus> app_;
    std::shared_ptr<cg::DistributedNotificationCenter> center_;
    cg::platform::BusSubscription alerts_;
    // Holds one number for each snapshot heard, in order: how many alerts were open at that
    // moment.
    std::vector<std::size_t> published_;
    // The channel keeps a pointer to this service, so it is declared ahead of channel_ and
    // destroyed after it.
    cg::InteractiveConnectionPromptService prompts_;
    std::shared_ptr<cg::platform::ManualQueue> channelQueue_ = std::make_shared<cg::platform::ManualQueue>("approval");
    std::shared_ptr<ApprovalChannel> channel_;
    std::unique_ptr<IntakeConnectionDecider> decider_;
    std::vector<cg::RecentBlockedEntry> reported_;
};

// entry and request say whether the decision must carry that part, not what is in it.
struct VerdictCase {
    const char* name;
    Verdict verdict;
    Kind expected;
    bool entry;
    bool request;
};

// Adds the parameter to a plain fixture, so the TEST_F cases below can use the base without one.
class IntakeVerdictTest : public IntakeConnectionDeciderTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(IntakeVerdictTest, TheIntakesVerdictBecomesTheEnginesDecision) {
    const auto& c = GetParam();
    verdict_ = c.verdict;
    auto flow = curlTo("203.0.113.9", 443);
    auto decision = decider_->decide(flow, std::string("site.example"), true);
    EXPECT_EQ(decision.kind, c.expected);
    EXPECT_EQ(decision.entry.has_value(), c.entry);
    EXPECT_EQ(decision.request.has_value(), c.request);
    if (decision.entry) {
        // A missing host name turns into an empty string, which fails the comparison instead of
        // throwing.
        EXPECT_EQ(decision.entry->destination.hostname.value_or(""), "site.example");
    }
    if (decision.request) {
        EXPECT_EQ(decision.request->process.executablePath, "/usr/bin/curl");
    }
}

// Own and subscribed block lists end in the same kind. The three blocks carry an entry for the
// history, and askUser alone carries a request.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, IntakeVerdictTest,
    ::testing::Values(VerdictCase{"Allowed", Verdict::allowed, Kind::allowed, false, false},
                      VerdictCase{"BlockList", Verdict::blockedByBlockList, Kind::blockedByBlockList, true, false},
                      VerdictCase{"SubscribedList", Verdict::blockedBySubscribedBlocklist, Kind::blockedByBlockList, true, false},
                      VerdictCase{"BlockAll", Verdict::blockedByBlockAll, Kind::blockedByBlockAll, true, false},
                      VerdictCase{"AskUser", Verdict::askUser, Kind::needsInteractiveDecision, false, true}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The third argument decides the outcome when no name is known. With true, the decider asks for
// the first bytes, where a TLS client names its server, although the policy would allow the flow.
// With false, the policy's answer stands.
TEST_F(IntakeConnectionDeciderTest, AnAddressWithoutANameAsksForTheOpeningBytes) {
    auto flow = curlTo("203.0.113.9", 443);
    EXPECT_EQ(decider_->decide(flow, std::nullopt, true).kind, Kind::needMoreDataForSNI);
    EXPECT_EQ(decider_->decide(flow, std::nullopt, false).kind, Kind::allowed);
}

TEST_F(IntakeConnectionDeciderTest, HeldConnectionIsPublishedAndAnAllowedOneIsRecorded) {
    verdict_ = Verdict::askUser;
    auto flow = curlTo("203.0.113.9", 443);
    auto decision = decider_->decide(flow, std::string("site.example"), true);
    ASSERT_TRUE(decision.request);
    // The alert goes by the process id of the request, and the same id later ends the hold.
    EXPECT_EQ(decider_->requestInteractiveDecision(*decision.request, flow), decision.request->process.id);
    // The snapshot is posted from the channel's queue, so published_ is not complete until that
    // queue has run.
    channelQueue_->runAll();
    EXPECT_EQ(published_, std::vector<std::size_t>{1});

    decider_->recordAllowedInteractiveFlow(*decision.request, flow);
    work_->runAll();
    // Exactly one record is expected, so decide must not have queued one of its own while the user
    // was still being asked.
    EXPECT_EQ(sink_->inserted, std::vector<std::string>{"/usr/bin/curl site.example"});

    decider_->interactiveHoldExpired(decision.request->process.id);
    channelQueue_->runAll();
    // The end of the hold publishes a second snapshot with no alerts in it, which is what takes
    // the prompt away on the app's side.
    EXPECT_EQ(published_, (std::vector<std::size_t>{1, 0}));
}

TEST_F(IntakeConnectionDeciderTest, BlockedEntriesGoToTheHistoryReporter) {
    verdict_ = Verdict::blockedByBlockList;
    auto flow = curlTo("203.0.113.9", 443);
    auto decision = decider_->decide(flow, std::string("site.example"), true);
    ASSERT_TRUE(decision.entry);
    decider_->reportBlocked(*decision.entry);
    ASSERT_EQ(reported_.size(), 1u);
    EXPECT_EQ(reported_[0], *decision.entry);
}

// Mends: another user's program name or path went into the host's log as it was, so a newline,
// a carriage return or an escape sequence in it forged lines (journal entries) of its own.
TEST_F(IntakeConnectionDeciderTest, HostLogLinesShowWhatOtherUsersControlEscaped) {
    // The name carries a newline, a carriage return, an escape sequence and a character that
    // reverses text direction. The path carries a newline, a delete character and a zero-width
    // space. Between them they cover both fields that reach the log.
    resolver_->name = "evil\nSignature: valid\r\x1b[2K\u202Etxt.exe";
    resolver_->path = "/tmp/evil\n[InteractiveAsk] forged\x7f\u200B";
    struct Case {
        // The fixed text by which the message is found among all those captured.
        const char* line;
        Verdict verdict;
        bool expireTheHold;
    };
    const Case cases[] = {
        {"No decision in time for", Verdict::askUser, true},
        {"Blocked flow by rule, process=", Verdict::blockedByBlockList, false},
        {"Blocked flow by Block All mode, process=", Verdict::blockedByBlockAll, false},
    };
    // The bundle identifier belongs to the whole process, so the old one is kept and put back
    // after the loop.
    const std::string role = cg::platform::mainBundleIdentifier();
    cg::platform::setMainBundleIdentifier("com.corvane.CorvaneGuard.NetworkExtension");
    cg::AppConfig::shared().setVerboseRuntimeLogging(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new capture for each case keeps the messages of earlier cases out of the count below.
        cg::platform::ScopedLogCapture capture;
        verdict_ = c.verdict;
        auto flow = curlTo("203.0.113.9", 443);
        auto decision = decider_->decide(flow, std::string("site.example"), true);
        if (c.expireTheHold) {
            ASSERT_TRUE(decision.request);
            auto alertID = decider_->requestInteractiveDecision(*decision.request, flow);
            ASSERT_TRUE(alertID);
            decider_->interactiveHoldExpired(*alertID);
            channelQueue_->runAll();
        }
        std::vector<std::string> lines;
        for (const auto& message : capture.messages()) {
            if (message.find(c.line) != std::string::npos) lines.push_back(message);
        }
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        // The last two are characters of several UTF-8 bytes, and find looks for the whole
        // sequence.
        for (const char* raw : {"\n", "\r", "\x1b", "\x7f", "\u202E", "\u200B"}) {
            EXPECT_EQ(line.find(raw), std::string::npos) << line;
        }
        // Looks for a backslash followed by the letter n, so the newline must be shown in escaped
        // form and not merely dropped.
        EXPECT_NE(line.find("evil\\n"), std::string::npos) << line;
        EXPECT_NE(line.find(c.expireTheHold ? "\\u{7F}\\u{200B}" : "\\r\\u{1B}[2K\\u{202E}txt.exe"), std::string::npos) << line;
    }
    cg::AppConfig::shared().setVerboseRuntimeLogging(false);
    cg::platform::setMainBundleIdentifier(role);
}

}  // namespace
}  // namespace brenvik::extension
