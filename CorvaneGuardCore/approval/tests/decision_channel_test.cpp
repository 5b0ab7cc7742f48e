/*
 * Checks the path of a decision from the app to the filter host and of its acknowledgement back.
 * The app records the decision in its store and posts it as JSON text; the host's receiver checks
 * it against the pending alerts, hands accepted decisions to a callback and posts an
 * acknowledgement. The notification centers at both ends judge the sender before a payload counts.
 * The fixture's tests run on an in-memory bus and read results as soon as post() returns, while
 * the last test uses a real daemon and has to wait for arrivals.
 */
#include "approval/decision_channel.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "approval/decision_store.h"
#include "approval_fixtures.h"
#include "foundation/file_service.h"
#include "foundation/notification_names.h"
#include "platform/bundles.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "inbox.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace cg {
namespace {

namespace n = notifications;
using Ack = InteractiveConnectionDecisionAcknowledgement;
using Result = InteractiveConnectionDecisionAcknowledgementResult;
using approval_testing::appDecision;
using approval_testing::destinationDecision;
using approval_testing::request;
using cg::testing::Inbox;

// The uid the fixture's host adopts. The private bus test reuses it as a user the test process is
// not expected to run as.
constexpr uid_t kAppUser = 4242;
const std::string kApp = "/usr/bin/app";
const std::string kOther = "/usr/bin/other";

// The filter host and the app on one in-memory bus, with a process of another user and a
// root process that does not own the filter host's name.
class DecisionChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setMainQueue(mainQueue);
        // Two apps have an alert pending, so a test can see that answering one leaves the other
        // alone.
        prompts.enqueue(request(kApp, "a.test", 10));
        prompts.enqueue(request(kOther, "b.test", 20));
    }
    void TearDown() override { platform::setMainQueue(nullptr); }

    std::shared_ptr<platform::ManualQueue> mainQueue = std::make_shared<platform::ManualQueue>("main");
    std::shared_ptr<platform::InMemoryBus> bus = platform::InMemoryBus::create();
    std::shared_ptr<platform::DistributedBus> hostEndpoint = bus->connect(0, 1, true);
    std::shared_ptr<platform::DistributedBus> appEndpoint = bus->connect(kAppUser, 2);
    std::shared_ptr<platform::DistributedBus> stranger = bus->connect(kAppUser + 1, 3);
    // Shares uid 0 with hostEndpoint but connects without the flag that gives it the host's name,
    // so a check of the uid alone would not tell the two apart.
    std::shared_ptr<platform::DistributedBus> rootImpostor = bus->connect(0, 4);
    std::shared_ptr<DistributedNotificationCenter> hostCenter = std::make_shared<DistributedNotificationCenter>(
        hostEndpoint, DistributedNotificationCenter::Options{ProcessRole::filterHost, [] { return std::optional<uid_t>(kAppUser); }});
    DistributedNotificationCenter appCenter{appEndpoint, {ProcessRole::app, {}}};

    InteractiveConnectionPromptService prompts;
    std::vector<InteractiveConnectionDecision> applied;
    // Declared after the center, the prompts and the list it refers to, so it is destroyed before
    // them. The same order holds for acks and ackSubscription below.
    InteractiveConnectionDecisionReceiver receiver{hostCenter, prompts, [this](const auto& d) {
                                                       applied.insert(applied.end(), d.begin(), d.end());
                                                   }};
    std::vector<Ack> acks;
    platform::BusSubscription ackSubscription =
        interactive_connection_decisions::observeAcknowledgements(appCenter, [this](const Ack& a) { acks.push_back(a); });
    cg::testing::TempDir dir;
    InteractiveConnectionDecisionStore store{dir / "support" / "interactive_connection_decisions.json"};
    platform::ScopedLogCapture logs;
};

TEST_F(DecisionChannelTest, DecisionRoundTripAndOnlyTheAdoptedUserIsHeard) {
    const auto decision = appDecision(kApp, InteractiveConnectionDecisionAction::block);
    ASSERT_FALSE(store.record(decision));
    // The payload is valid and names a pending alert, so when it is refused below the sender is
    // the sole reason.
    const nlohmann::json userInfo = {{"decisionJSON", approvalJSONText(InteractiveConnectionDecisionPayload{decision}.toJSON())}};

    // Another user, and root without the filter host's name, cannot answer the alert.
    ASSERT_TRUE(stranger->post(n::InteractiveConnectionDecisionNotification, userInfo));
    // A true result from post() means just that the bus took the message; the refusal happens in
    // the host's center. Both refused posts come before the real one, which uses up the alert.
    ASSERT_TRUE(rootImpostor->post(n::InteractiveConnectionDecisionNotification, userInfo));
    EXPECT_TRUE(prompts.pendingAlert(kApp));
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(acks.empty());
    EXPECT_TRUE(logs.contains("Ignored InteractiveConnectionDecisionNotification from unexpected sender"));

    ASSERT_TRUE(interactive_connection_decisions::post(appCenter, InteractiveConnectionDecisionPayload{decision}));
    // Nothing is waited for and no queue is run: on this bus the decision and its acknowledgement
    // have both been delivered by the time post() returns.
    EXPECT_EQ(applied, std::vector{decision});
    EXPECT_EQ(acks, (std::vector<Ack>{{decision.id, Result::applied}}));
    EXPECT_FALSE(prompts.pendingAlert(kApp));
    EXPECT_TRUE(prompts.pendingAlert(kOther));
    EXPECT_EQ(store.decisions(), std::vector{decision});
    // The file the app keeps holds the decision for the next start.
    EXPECT_EQ(InteractiveConnectionDecisionStore(store.fileURL()).decisions(), std::vector{decision});

    // An acknowledgement from anyone but the filter host is not believed.
    const nlohmann::json forged = {{"acknowledgementJSON", approvalJSONText(Ack{UUID::random(), Result::rejected}.toJSON())}};
    ASSERT_TRUE(rootImpostor->post(n::InteractiveConnectionDecisionAcknowledgementNotification, forged));
    // Even the app's own connection is refused here, because an acknowledgement counts by
    // ownership of the host's name and not by user. The forged one has a new id, so if it were
    // heard it would show as a second entry.
    ASSERT_TRUE(appEndpoint->post(n::InteractiveConnectionDecisionAcknowledgementNotification, forged));
    EXPECT_EQ(acks.size(), 1u);
    EXPECT_TRUE(logs.contains("Ignored InteractiveConnectionDecisionAcknowledgementNotification from unexpected sender"));
}

TEST_F(DecisionChannelTest, EveryReadablePayloadIsAnsweredAndOnlyValidOnesApplied) {
    const auto allowApp = appDecision(kApp, InteractiveConnectionDecisionAction::allow);
    const auto blockOther = appDecision(kOther, InteractiveConnectionDecisionAction::block);
    const auto oneDestination = destinationDecision(kApp, "a.test");
    const auto notPending = appDecision("/usr/bin/none", InteractiveConnectionDecisionAction::allow);
    const auto batchID = UUID::random();
    auto single = [](const InteractiveConnectionDecision& d) { return approvalJSONText(InteractiveConnectionDecisionPayload{d}.toJSON()); };
    // Each batch carries the same batchID, and the acknowledgement is expected to name that id,
    // not the ids of the decisions inside.
    auto batch = [&](std::vector<InteractiveConnectionDecision> d) {
        return approvalJSONText(InteractiveConnectionDecisionBatchPayload{batchID, std::move(d)}.toJSON());
    };
    struct Case {
        const char* what;
        std::string text;
        // Empty when no answer is expected: handle() returns nothing and no acknowledgement is
        // posted, since an unreadable text gives no id to answer to.
        std::optional<Ack> ack;
        std::vector<InteractiveConnectionDecision> applied;
    };
    // The order matters, because the cases share one prompt service. The last batch uses up both
    // alerts; if it ran earlier, the cases for kApp could be rejected for lack of a pending alert
    // instead of the reason they name. The batch with a repeated alert is refused whole, so not
    // even its first decision is applied.
    const Case cases[] = {
        {"one destination stays in the app", single(oneDestination), Ack{oneDestination.id, Result::rejected}, {}},
        {"alert not pending", single(notPending), Ack{notPending.id, Result::rejected}, {}},
        {"batch naming one alert twice", batch({allowApp, allowApp}), Ack{batchID, Result::rejected}, {}},
        {"unreadable", "{\"decision\": 1}", std::nullopt, {}},
        {"batch for two apps", batch({allowApp, blockOther}), Ack{batchID, Result::applied}, {allowApp, blockOther}},
    };
    for (const auto& c : cases) {
        applied.clear();
        acks.clear();
        // Calling handle() directly skips the sender check, but the acknowledgement still goes
        // over the bus. The returned value and the one the app observes must therefore agree.
        EXPECT_EQ(receiver.handle(c.text), c.ack) << c.what;
        EXPECT_EQ(acks, c.ack ? std::vector{*c.ack} : std::vector<Ack>{}) << c.what;
        EXPECT_EQ(applied, c.applied) << c.what;
    }
    // Empty because the final batch answered both alerts from SetUp(); the rejected cases took
    // none away.
    EXPECT_TRUE(prompts.snapshot().pendingAlerts.empty());
    EXPECT_TRUE(logs.contains("[InteractiveAsk] Ignored an unreadable decision payload"));
}

TEST(DecisionStoreSharedTest, LivesInTheAppFolderOfFileService) {
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
    platform::setMainBundleIdentifier("com.corvane.CorvaneGuard");
    // Drops any file service set earlier in the process, so the paths compared below come from the
    // one that shared() supplies afterwards.
    FileService::setShared(nullptr);
    auto& store = InteractiveConnectionDecisionStore::shared();
    EXPECT_EQ(&store, &InteractiveConnectionDecisionStore::shared());
    EXPECT_EQ(store.fileURL(), FileService::shared()->interactiveConnectionDecisionsURL());
    EXPECT_EQ(store.fileURL().filename(), "interactive_connection_decisions.json");
    const auto decision = appDecision(kApp, InteractiveConnectionDecisionAction::allow);
    ASSERT_FALSE(store.record(decision));
    // A second, default-constructed store finds the decision, so it was written to the file and
    // both stores use the same path. The equality needs a file without decisions for other
    // subjects.
    EXPECT_EQ(InteractiveConnectionDecisionStore().decisions(), std::vector{decision});
    platform::setMainQueue(nullptr);
}

// The same road over a private dbus-daemon: a decision travels from the app to the filter host
// and its acknowledgement back; a host that adopted another user ignores the app, and the app
// ignores an acknowledgement from a process that does not own the filter host's name.
TEST(DecisionChannelBusTest, RoundTripOverAPrivateBus) {
    platform::ScopedLogCapture logs;
    // Started before the connections, which are meant to reach this daemon, and destroyed after
    // them.
    cg::testing::PrivateBus daemon;
    std::string error;
    auto hostBus = platform::connectSystemBus(true, &error);
    // Failing to own the name depends on the bus policy of the machine, so it skips the test; a
    // failure of the two plain connections below fails it.
    if (!hostBus) GTEST_SKIP() << "the bus policy keeps this user from owning the filter host's name: " << error;
    auto appBus = platform::connectSystemBus(false, &error);
    auto rogueBus = platform::connectSystemBus(false, &error);
    ASSERT_TRUE(appBus && rogueBus) << error;

    auto host = std::make_shared<DistributedNotificationCenter>(
        hostBus, DistributedNotificationCenter::Options{ProcessRole::filterHost, [] { return std::optional<uid_t>(::geteuid()); }});
    // Both host centers listen on one connection and differ just in the adopted user. A single
    // post from the app is thus accepted by one and refused by the other.
    auto strictHost = std::make_shared<DistributedNotificationCenter>(
        hostBus, DistributedNotificationCenter::Options{ProcessRole::filterHost, [] { return std::optional<uid_t>(kAppUser); }});
    DistributedNotificationCenter app(appBus, {ProcessRole::app, {}});
    // Runs under the same uid as the app and the host, so what sets it apart is that its
    // connection does not own the host's name.
    DistributedNotificationCenter rogue(rogueBus, {ProcessRole::other, {}});

    // Separate services, so that the accepted decision cannot clear the alert the strict host must
    // keep.
    InteractiveConnectionPromptService prompts, strictPrompts;
    prompts.enqueue(request(kApp, "a.test", 10));
    strictPrompts.enqueue(request(kApp, "a.test", 10));
    Inbox<std::vector<InteractiveConnectionDecision>> applied;
    std::atomic<int> strictApplied{0};
    InteractiveConnectionDecisionReceiver receiver(host, prompts, [&](const auto& d) { applied.push(d); });
    InteractiveConnectionDecisionReceiver strictReceiver(strictHost, strictPrompts, [&](const auto&) { ++strictApplied; });
    Inbox<Ack> acks;
    auto ackSubscription = interactive_connection_decisions::observeAcknowledgements(app, [&](const Ack& a) { acks.push(a); });
    // Markers are observed on the bus connections themselves, without the centers and their sender
    // checks, so they arrive whoever posts them.
    Inbox<int> appMarker, hostMarker;
    auto am = appBus->observe("Marker", [&](std::string_view, const nlohmann::json&, const platform::BusSender&) { appMarker.push(1); });
    auto hm = hostBus->observe("Marker", [&](std::string_view, const nlohmann::json&, const platform::BusSender&) { hostMarker.push(1); });

    cg::testing::TempDir dir;
    InteractiveConnectionDecisionStore store(dir / "interactive_connection_decisions.json");
    platform::setMainQueue(std::make_shared<platform::ManualQueue>("main"));
    const auto decision = appDecision(kApp, InteractiveConnectionDecisionAction::allow);
    ASSERT_FALSE(store.record(decision));
    ASSERT_TRUE(interactive_connection_decisions::post(app, InteractiveConnectionDecisionPayload{decision}));

    // Delivery passes through the daemon, so the test waits here instead of reading a list right
    // after post().
    auto ack = acks.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Ack{decision.id, Result::applied}));
    EXPECT_EQ(applied.next(), std::vector{decision});
    EXPECT_FALSE(prompts.pendingAlert(kApp));
    EXPECT_EQ(store.decisions(), std::vector{decision});

    // Posts of one sender keep their order: when the marker arrives, what came before is judged.
    ASSERT_TRUE(rogue.post(n::InteractiveConnectionDecisionAcknowledgementNotification,
                           {{"acknowledgementJSON", approvalJSONText(Ack{decision.id, Result::rejected}.toJSON())}}));
    ASSERT_TRUE(rogueBus->post("Marker", nlohmann::json::object()));
    // The rogue's marker follows its forged acknowledgement, and the app's marker follows its
    // decision. Order holds per sender only, so both are needed. Each marker reaches both
    // observers, which makes two arrivals to wait for on each side.
    ASSERT_TRUE(appBus->post("Marker", nlohmann::json::object()));
    ASSERT_TRUE(appMarker.next());
    ASSERT_TRUE(appMarker.next());
    ASSERT_TRUE(hostMarker.next());
    ASSERT_TRUE(hostMarker.next());
    // The genuine acknowledgement was already taken out by next(), so anything left would be the
    // forged one.
    EXPECT_EQ(acks.size(), 0u);
    // Zero can be trusted only after the markers: before them, the strict host might not yet have
    // judged the decision.
    EXPECT_EQ(strictApplied.load(), 0);
    EXPECT_TRUE(strictPrompts.pendingAlert(kApp));
    EXPECT_TRUE(logs.contains("Ignored InteractiveConnectionDecisionNotification from unexpected sender"));
    EXPECT_TRUE(logs.contains("Ignored InteractiveConnectionDecisionAcknowledgementNotification from unexpected sender"));
    platform::setMainQueue(nullptr);
}

}  // namespace
}  // namespace cg
