// The approval road end to end over a private dbus-daemon: the app's approval centre on one
// connection, the filter host's own approval channel (prompt service and decision receiver) on
// another that owns the filter host's name, and a third connection that only watches what the
// app posts. The bus carries every message for real; the centre's retries run in virtual time.

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app_services_fixture.h"
#include "approval_channel.h"
#include "approval_records.h"
#include "foundation/notification_names.h"
#include "inbox.h"
#include "platform/log.h"
#include "private_bus.h"
#include "services/interactive_connection_alert_center.h"

namespace brenvik::services {
namespace {

namespace names = cg::notifications;
using Action = cg::InteractiveConnectionDecisionAction;
using namespace std::chrono_literals;

// The main queue in virtual time that a test can also wait on: work posted from the bus thread
// wakes the waiting test.
class WaitableMainQueue final : public cg::platform::Queue {
public:
    void async(std::function<void()> fn) override {
        // Queued before the count goes up, so a test woken by the new count finds the work there.
        // The other way round, it could run an empty queue, take the new count as seen and then
        // sleep although work was waiting.
        inner_->async(std::move(fn));
        std::lock_guard lock(mutex_);
        ++posted_;
        cv_.notify_all();
    }
    std::shared_ptr<cg::platform::WorkItem> asyncAfter(cg::platform::Duration delay, std::function<void()> fn) override {
        // Not counted as posted: delayed work becomes due through advance(), which the test calls
        // itself, so there is no waiting test to wake.
        return inner_->asyncAfter(delay, std::move(fn));
    }
    void sync(std::function<void()> fn) override { inner_->sync(std::move(fn)); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    const std::string& label() const override { return inner_->label(); }

    void advance(cg::platform::Duration d) { inner_->advance(d); }
    // Runs what the bus hands over until done() holds; false when nothing more arrives.
    bool pumpUntil(const std::function<bool()>& done) {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                // The count is taken before the queue runs, so a post that arrives meanwhile is
                // not lost. If 4 is seen and a fifth post comes in while the queue runs or done()
                // is checked, the wait finds 5 > 4 and returns at once.
                seen = posted_;
            }
            inner_->runAll();
            if (done()) return true;
            std::unique_lock lock(mutex_);
            // These are 20 seconds of real time, because the bus thread is real, and they start
            // anew after each arrival. The lock is released during the wait, so async() can get
            // in.
            if (!cv_.wait_for(lock, 20s, [&] { return posted_ > seen; })) return false;
        }
    }

private:
    // The clock is its own and stands still until advance() is called, so the centre's retries do
    // not fire while a test waits for the bus.
    std::shared_ptr<cg::platform::ManualQueue> inner_ =
        std::make_shared<cg::platform::ManualQueue>("main", std::make_shared<cg::platform::ManualClock>());
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t posted_ = 0;
};

class ApprovalRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The main queue is global to the process. The old one is kept for TearDown, and the
        // replacement is set before the centre is made.
        previousMain = cg::platform::mainQueue();
        cg::platform::setMainQueue(mainQueue);
        // The connections below are given no address, so the private daemon has to be up before
        // they are opened.
        daemon = std::make_unique<cg::testing::PrivateBus>();
        std::string error;
        hostBus = cg::platform::connectSystemBus(true, &error);
        // A skip in SetUp passes over the test body, but TearDown still runs, so it has to cope
        // with a centre and channel that were not made.
        if (!hostBus) GTEST_SKIP() << "the bus policy keeps this user from owning the filter host's name: " << error;
        appBus = cg::platform::connectSystemBus(false, &error);
        ASSERT_TRUE(appBus) << error;
        hostCenter = std::make_shared<cg::DistributedNotificationCenter>(
            hostBus, cg::DistributedNotificationCenter::Options{cg::ProcessRole::filterHost, [] { return std::optional<uid_t>(::geteuid()); }});
        appCenter = std::make_shared<cg::DistributedNotificationCenter>(appBus, cg::DistributedNotificationCenter::Options{cg::ProcessRole::app, {}});
        // What reaches the filter host's connection: the decisions are sent to it alone.
        for (auto name : {names::InteractiveConnectionDecisionNotification, names::InteractiveConnectionAlertsSnapshotRequestNotification}) {
            watched.push_back(hostBus->observe(name, [this](std::string_view n, const nlohmann::json&, const auto&) { appPosts.push(std::string(n)); }));
        }
        // The marker goes to the same connection and the same inbox as the watched posts, which is
        // what lets appPostsSoFar() use it as an end mark.
        watched.push_back(hostBus->observe("Marker", [this](std::string_view n, const nlohmann::json&, const auto&) { appPosts.push(std::string(n)); }));
        // The host has to listen before the centre is made, because the centre asks for a snapshot
        // as it is created.
        startHost();
        center = std::make_unique<InteractiveConnectionAlertCenter>(InteractiveConnectionAlertCenter::Services{
            app.store.get(), app.allowRules.get(), app.blockRules.get(), app.center, appCenter, app.wallClock});
        // Waiting for the first snapshot here means a test does not mistake it for the effect of
        // something it did itself.
        ASSERT_TRUE(mainQueue->pumpUntil([&] { return center->receivedSnapshotCount() == 1; })) << "the creation's snapshot request is answered";
    }
    void TearDown() override {
        center.reset();
        channel.reset();
        // A publish already on the host's queue may still hold the channel and read the
        // prompt service; it ends before the service goes.
        hostQueue->sync([] {});
        cg::platform::setMainQueue(previousMain);
    }

    void startHost() {
        // The prompt service is passed by address and belongs to the fixture, so a second
        // startHost() finds the connections that were waiting before the first channel went.
        channel = extension::ApprovalChannel::create({&prompts, hostQueue, hostCenter, [this](const cg::InteractiveConnectionDecision& d) {
                                                         released.push(d);
                                                     },
                                                     nullptr});
    }
    // A connection of the app waits for the user.
    void connect(const std::string& app, const std::string& host) {
        channel->requestDecision({testing::program(app), testing::destination(host)});
    }
    // The ids of the alerts the app shows, sorted (the filter host orders them by time and name).
    std::vector<std::string> shown() const {
        std::vector<std::string> ids;
        for (const auto& a : center->alerts()) ids.push_back(a.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    bool waitUntilShown(const std::vector<std::string>& ids) {
        // Compares the whole sorted list, so the expected ids have to be given in sorted order,
        // and an extra alert keeps the wait going just as a missing one does.
        return mainQueue->pumpUntil([&] { return shown() == ids; });
    }
    // What the app posted up to now, in order: its posts are seen in the order it made them.
    std::vector<std::string> appPostsSoFar() {
        // Once the marker has come back, the posts made before it on this connection have arrived
        // too, so an empty result means nothing was posted, not that it is still on its way.
        // Reading empties the inbox: the next call returns just what was posted since.
        EXPECT_TRUE(appBus->post("Marker", nlohmann::json::object()));
        std::vector<std::string> out;
        for (;;) {
            auto next = appPosts.next();
            if (!next || *next == "Marker") return out;
            out.push_back(*next);
        }
    }
    std::set<std::string> releasedApps(std::size_t count) {
        std::set<std::string> out;
        for (std::size_t i = 0; i < count; ++i) {
            auto d = released.next();
            // Ends early when the inbox yields nothing, so a missing release shows as a smaller
            // set. A repeated id does the same: a, a, b gives two names where three were expected.
            if (!d) break;
            out.insert(d->alertID);
        }
        return out;
    }

    std::shared_ptr<WaitableMainQueue> mainQueue = std::make_shared<WaitableMainQueue>();
    std::shared_ptr<cg::platform::Queue> previousMain;
    testing::AppServices app;
    // Declared ahead of the connections and so destroyed after them: they close while the daemon
    // still runs.
    std::unique_ptr<cg::testing::PrivateBus> daemon;
    std::shared_ptr<cg::platform::DistributedBus> hostBus, appBus;
    std::shared_ptr<cg::DistributedNotificationCenter> hostCenter, appCenter;
    std::vector<cg::platform::BusSubscription> watched;
    cg::testing::Inbox<std::string> appPosts;
    cg::InteractiveConnectionPromptService prompts;
    std::shared_ptr<cg::platform::SerialQueue> hostQueue = std::make_shared<cg::platform::SerialQueue>("filter-host");
    std::shared_ptr<extension::ApprovalChannel> channel;
    cg::testing::Inbox<cg::InteractiveConnectionDecision> released;
    std::unique_ptr<InteractiveConnectionAlertCenter> center;
};

TEST_F(ApprovalRoundTripTest, AnAppIsAllowedOrBlockedAndTheAcknowledgementBringsASnapshotWithoutIt) {
    struct Case {
        const char* what;
        std::string app;
        Action action;
        bool untilQuit;
    };
    const Case cases[] = {
        {"allow app", "curl", Action::allow, false},
        {"block app", "wget", Action::block, false},
        {"block until quit", "ssh", Action::block, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "/usr/bin/" + c.app;
        connect(c.app, "updates.example");
        // A second app waits throughout, to show that the answer releases the chosen app and
        // leaves the other alone.
        connect("other", "other.example");
        // The expected order depends on the name: curl sorts before other, while wget and ssh sort
        // after it.
        ASSERT_TRUE(waitUntilShown(id < "/usr/bin/other" ? std::vector<std::string>{id, "/usr/bin/other"}
                                                         : std::vector<std::string>{"/usr/bin/other", id}));
        // Noted before the answer, so that the growth checked below can come just from snapshots
        // received after it.
        const auto snapshots = center->receivedSnapshotCount();

        center->resolveAlert(id, c.action, std::nullopt, c.untilQuit);
        // Checked without running the main queue: the centre takes the alert out itself and does
        // not wait for the filter host.
        EXPECT_EQ(shown(), std::vector<std::string>{"/usr/bin/other"}) << "gone from the list at once";
        // The decision is handled on the host's side of the bus, so the test waits on the inbox
        // before it looks at the prompt service.
        auto decision = released.next();
        ASSERT_TRUE(decision);
        EXPECT_EQ(decision->alertID, id);
        EXPECT_EQ(decision->action, c.action);
        EXPECT_FALSE(prompts.pendingAlert(id)) << "the filter host released the app's connections";

        ASSERT_TRUE(mainQueue->pumpUntil([&] { return center->pendingDeliveryCount() == 0 && center->receivedSnapshotCount() > snapshots; }))
            << "acknowledged, then a fresh snapshot";
        // Checked again after the fresh snapshot, which replaces the list and would bring the app
        // back if the host still held it.
        EXPECT_EQ(shown(), std::vector<std::string>{"/usr/bin/other"});
        // The store and the rules are shared by the three cases and keep growing, so front() has
        // to be the newest entry.
        EXPECT_EQ(app.store->decisions().front().alertID, id);
        if (c.action == Action::allow) {
            EXPECT_EQ(app.allowRules->allowRules().front().executablePath(), id);
        } else {
            EXPECT_EQ(app.blockRules->blockRules().front().executablePath(), id);
            // The block rule carries a time for the until-quit case alone; the plain block has to
            // leave it unset.
            EXPECT_EQ(app.blockRules->blockRules().front().untilQuitSince().has_value(), c.untilQuit);
        }
        // Answers the second app too, so the next case starts with nothing waiting. Taking its
        // release out of the inbox matters as much: otherwise the next case would read it as its
        // own decision.
        center->resolveAlert("/usr/bin/other", Action::allow);
        releasedApps(1);
        ASSERT_TRUE(mainQueue->pumpUntil([&] { return center->pendingDeliveryCount() == 0; }));
    }
}

TEST_F(ApprovalRoundTripTest, AllWaitingAppsAreAnsweredInOneDelivery) {
    connect("a", "a.example");
    connect("b", "b.example");
    connect("c", "c.example");
    ASSERT_TRUE(waitUntilShown({"/usr/bin/a", "/usr/bin/b", "/usr/bin/c"}));
    // Discards the posts made so far, such as the snapshot request from the centre's creation, so
    // that the comparison below covers this answer alone.
    appPostsSoFar();
    center->resolveAllAlerts(Action::block);
    EXPECT_EQ(releasedApps(3), (std::set<std::string>{"/usr/bin/a", "/usr/bin/b", "/usr/bin/c"}));
    ASSERT_TRUE(mainQueue->pumpUntil([&] { return center->pendingDeliveryCount() == 0; }));
    // One decision message for three apps, then one snapshot request. Separate deliveries would
    // show up here as further decision messages.
    EXPECT_EQ(appPostsSoFar(), (std::vector<std::string>{std::string(names::InteractiveConnectionDecisionNotification),
                                                        std::string(names::InteractiveConnectionAlertsSnapshotRequestNotification)}));
    EXPECT_TRUE(prompts.snapshot().pendingAlerts.empty());
    EXPECT_EQ(app.blockRules->blockRules().size(), 3u);
}

TEST_F(ApprovalRoundTripTest, ASingleDestinationBecomesARuleAndTheAppKeepsWaiting) {
    connect("curl", "tracker.example");
    ASSERT_TRUE(waitUntilShown({"/usr/bin/curl"}));
    appPostsSoFar();
    // A copy, so the values passed on do not depend on the centre's list while the decision is
    // carried out.
    const auto alert = center->alerts().front();
    center->decideDestination(Action::block, alert.destinations.front(), alert.process, alert.id);
    EXPECT_TRUE(appPostsSoFar().empty()) << "nothing is sent to the filter host";
    EXPECT_TRUE(prompts.pendingAlert("/usr/bin/curl"));
    EXPECT_EQ(shown(), std::vector<std::string>{"/usr/bin/curl"});
    ASSERT_EQ(app.blockRules->blockRules().size(), 1u);
    EXPECT_EQ(app.blockRules->blockRules().front().domain, "tracker.example");
    // The rule is tied to the app and does not block the domain for other programs.
    EXPECT_TRUE(app.blockRules->blockRules().front().appScope());
}

TEST_F(ApprovalRoundTripTest, ADeliveryNobodyAcknowledgesIsPostedThreeTimesAndDroppedThenTheAlertShowsAgain) {
    cg::platform::ScopedLogCapture logs;
    connect("curl", "a.example");
    ASSERT_TRUE(waitUntilShown({"/usr/bin/curl"}));
    // Just the channel goes. The prompt service keeps curl's connection, which the end of the test
    // depends on.
    channel.reset();  // the filter host stops answering
    appPostsSoFar();

    center->resolveAlert("/usr/bin/curl", Action::allow);
    const std::string decision(names::InteractiveConnectionDecisionNotification);
    // The first post goes out at once, at 0 s of virtual time; the repeats follow at 1 s and 2 s.
    EXPECT_EQ(appPostsSoFar(), std::vector<std::string>{decision});
    mainQueue->advance(1s);
    EXPECT_EQ(appPostsSoFar(), std::vector<std::string>{decision});
    mainQueue->advance(1s);
    EXPECT_EQ(appPostsSoFar(), std::vector<std::string>{decision});
    // At 2.999 s the delivery is still pending and nothing new is posted; the last millisecond
    // reaches 3 s and drops it.
    mainQueue->advance(999ms);
    EXPECT_TRUE(appPostsSoFar().empty());
    EXPECT_EQ(center->pendingDeliveryCount(), 1u);
    mainQueue->advance(1ms);
    EXPECT_EQ(appPostsSoFar(), std::vector<std::string>{std::string(names::InteractiveConnectionAlertsSnapshotRequestNotification)})
        << "dropped one second after the third post, and a snapshot is asked for";
    EXPECT_EQ(center->pendingDeliveryCount(), 0u);
    EXPECT_TRUE(logs.contains("Interactive connection decision was not acknowledged after retries"));

    startHost();
    // Published by the host unasked, since the centre's snapshot request went out while no channel
    // was there to answer it.
    channel->publish();
    EXPECT_TRUE(waitUntilShown({"/usr/bin/curl"})) << "the filter host still waits on it";
    // The allow answer did not reach the host in any of its three posts, so no connection was
    // released.
    EXPECT_TRUE(released.size() == 0);
}

}  // namespace
}  // namespace brenvik::services
