/*
 * Exercises the notification bus in two forms: an in-memory hub, whose deliveries are complete
 * when post returns, and real connections to a private bus daemon, whose deliveries arrive later
 * on another thread. A test subscribes with an inbox's callback, posts, then takes the results out
 * with next(). Cases that need another user or a process exit run the helper program, which for a
 * plain post stays connected until it hears HelperRelease. The last case ends the daemon under a
 * live connection and watches the log for the loss.
 */
#include "platform/bus.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "inbox.h"
#include "platform/log.h"
#include "private_bus.h"

namespace cg::platform {
namespace {

// Holds its own copies, because the callback gets a string_view and references, while the test
// reads the values later, after the callback has returned.
struct Received {
    std::string name;
    nlohmann::json userInfo;
    BusSender sender;
};

// Collects deliveries from any thread.
class Inbox : public cg::testing::Inbox<Received> {
public:
    // The lambda captures this, so the inbox has to outlive the subscription. Tests declare the
    // inbox first; reverse destruction then drops the subscription before the inbox.
    BusCallback callback() {
        return [this](std::string_view name, const nlohmann::json& userInfo, const BusSender& sender) {
            push({std::string(name), userInfo, sender});
        };
    }
};

TEST(BusNameTest, OnlyMemberNamesAreNotificationNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The length limit is tried on both sides: 255 letters pass and 256 fail. A digit may follow
    // but not lead, so "_x1" passes and "1abc" does not.
    const Case cases[] = {
        {"BlockRuleDataIsUpdatedFromMainApp", true}, {"closeAllSheetsNotification", true}, {"_x1", true},
        {"", false}, {"1abc", false}, {"a.b", false}, {"a'b", false}, {"a b", false}, {std::string(256, 'a'), false},
        {std::string(255, 'a'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidNotificationName(c.name), c.valid) << c.name;
}

TEST(InMemoryBusTest, DeliversToEveryObserverWithThePostersIdentity) {
    auto hub = InMemoryBus::create();
    // The uid and pid given here are what observers later see as the sender. The third argument
    // marks the owner of the filter host name, and leaving it out means not the owner.
    auto app = hub->connect(1000, 42);
    auto host = hub->connect(0, 7, true);
    Inbox appInbox, hostInbox;
    auto a = app->observe("Ping", appInbox.callback());
    auto h = host->observe("Ping", hostInbox.callback());
    // Shares hostInbox on purpose: if delivery ignored the name, the count after the Ping post
    // would be 2 instead of 1.
    auto other = host->observe("Other", hostInbox.callback());

    // A null member is dropped on the way, so {"k":1,"gone":null} arrives as {"k":1}.
    ASSERT_TRUE(host->post("Ping", {{"k", 1}, {"gone", nullptr}}));
    ASSERT_EQ(appInbox.size(), 1u);  // synchronous
    ASSERT_EQ(hostInbox.size(), 1u);  // the poster hears its own post
    auto got = appInbox.next();
    EXPECT_EQ(got->userInfo, (nlohmann::json{{"k", 1}}));
    EXPECT_EQ(got->sender.uid, 0u);
    EXPECT_EQ(got->sender.pid, 7);
    EXPECT_TRUE(got->sender.ownsFilterHostName);
    // Takes out the host's own copy, so that the next() further down returns the app's post and
    // not this one.
    hostInbox.next();

    // The payload must be an object, even an empty array is refused. A bad name makes post return
    // false and observe return an inactive subscription.
    EXPECT_FALSE(app->post("Ping", nlohmann::json::array()));
    EXPECT_FALSE(app->post("Bad name", nlohmann::json::object()));
    EXPECT_FALSE(app->observe("Bad name", appInbox.callback()).active());

    // After the reset the app no longer hears even its own post, while the host still does.
    // Delivery is synchronous here, so a size of 0 is final and needs no wait.
    a.reset();
    ASSERT_TRUE(app->post("Ping", nlohmann::json::object()));
    EXPECT_EQ(appInbox.size(), 0u);
    auto fromApp = hostInbox.next();
    EXPECT_EQ(fromApp->sender.uid, 1000u);
    EXPECT_FALSE(fromApp->sender.ownsFilterHostName);
}

class SystemBusTest : public ::testing::Test {
protected:
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // The result can therefore be null, and callers have to check it before use.
    std::shared_ptr<DistributedBus> connect(bool own) {
        std::string error;
        auto bus = connectSystemBus(own, &error);
        EXPECT_TRUE(bus) << error;
        return bus;
    }
    // As a fixture member the daemon is up before a test body connects, and it outlives the
    // connections that the body holds as locals.
    testing::PrivateBus daemon_;
};

TEST_F(SystemBusTest, CarriesUserInfoAsVariantDictionary) {
    auto poster = connect(false);
    auto observer = connect(false);
    ASSERT_TRUE(poster && observer);
    Inbox inbox;
    auto sub = observer->observe("TrafficLiveUpdateNotification", inbox.callback());

    // Covers each JSON kind the bus has to carry. The value of "big" is the largest unsigned
    // 64-bit number and does not fit a signed one, while "pid" needs the sign. The empty list and
    // empty object check that the two stay distinct with no element to tell them apart.
    const nlohmann::json userInfo = {
        {"batch", "AAEC/w=="},
        {"succeeded", true},
        {"pid", -5},
        {"big", 18446744073709551615ull},
        {"ratio", 0.25},
        {"flowIDs", {1, 2, 3}},
        {"mixed", {"a", false, {{"inner", "x"}}}},
        {"nested", {{"regionCode", "DE"}, {"depth", {{"more", 1}}}}},
        {"emptyList", nlohmann::json::array()},
        {"emptyObject", nlohmann::json::object()},
    };
    nlohmann::json withNull = userInfo;
    withNull["absent"] = nullptr;
    ASSERT_TRUE(poster->post("TrafficLiveUpdateNotification", withNull));
    auto got = inbox.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "TrafficLiveUpdateNotification");
    EXPECT_EQ(got->userInfo, userInfo);
    EXPECT_EQ(got->sender.uid, ::geteuid());
    EXPECT_EQ(got->sender.pid, ::getpid());
    EXPECT_FALSE(got->sender.ownsFilterHostName);
    // rfind with position 0 can match only at the start, so this is a starts-with test for the
    // colon that opens a unique bus name.
    EXPECT_EQ(got->sender.uniqueName.rfind(":", 0), 0u);

    EXPECT_FALSE(poster->post("not a member", nlohmann::json::object()));
    EXPECT_FALSE(poster->post("TrafficLiveUpdateNotification", "text"));
}

TEST_F(SystemBusTest, FilterHostNameOwnerIsKnownAndUnique) {
    auto host = connect(true);
    auto app = connect(false);
    ASSERT_TRUE(host && app);
    Inbox inbox;
    auto sub = app->observe("DatabaseIsReadyToUseNotification", inbox.callback());
    ASSERT_TRUE(host->post("DatabaseIsReadyToUseNotification", {{"from", "host"}}));
    ASSERT_TRUE(app->post("DatabaseIsReadyToUseNotification", {{"from", "app"}}));
    // Two senders: the bus keeps no order between them.
    for (int i = 0; i < 2; ++i) {
        auto got = inbox.next();
        ASSERT_TRUE(got);
        // Each payload names its own poster, so the check holds whichever of the two arrives
        // first.
        EXPECT_EQ(got->sender.ownsFilterHostName, got->userInfo.at("from") == "host") << got->userInfo;
    }

    // A second claimant is refused while the name is held.
    std::string error;
    EXPECT_FALSE(connectSystemBus(true, &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(SystemBusTest, OnlyRootMayOwnTheFilterHostName) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const std::string helper = BUS_POST_HELPER;
    auto observer = connect(false);
    ASSERT_TRUE(observer);
    Inbox inbox;
    auto sub = observer->observe("Ping", inbox.callback());

    // The shipped policy refuses the name to anyone but root.
    EXPECT_EQ(testing::runProgram({helper, "65534", "Ping", "{}", "own"}), 2);

    // The helper compares its fourth argument with "own", so the empty string in the second row
    // means a plain connection.
    struct Case {
        std::string uid;
        const char* own;
        bool owner;
    };
    for (const auto& c : {Case{"0", "own", true}, Case{"65534", "", false}}) {
        pid_t poster = testing::startProgram({helper, c.uid, "Ping", R"({"n":1})", c.own});
        ASSERT_GT(poster, 0);
        auto got = inbox.next();
        // Posted before got is asserted, so the helper is released and reaped even when nothing
        // arrived. The helper subscribes to HelperRelease before it posts Ping, so once Ping is
        // here the release cannot be missed.
        observer->post("HelperRelease", nlohmann::json::object());
        EXPECT_EQ(testing::waitProgram(poster), 0);
        ASSERT_TRUE(got);
        // Identity comes from the bus daemon: any user may post and is named by uid and pid.
        EXPECT_EQ(got->sender.uid, static_cast<uid_t>(std::stoul(c.uid)));
        EXPECT_EQ(got->sender.pid, poster);
        EXPECT_EQ(got->sender.ownsFilterHostName, c.owner);
        EXPECT_EQ(got->userInfo, (nlohmann::json{{"n", 1}}));
    }
}

TEST_F(SystemBusTest, ResetSubscriptionStopsDeliveries) {
    auto bus = connect(false);
    ASSERT_TRUE(bus);
    Inbox stopped, marker;
    auto sub = bus->observe("First", stopped.callback());
    auto markerSub = bus->observe("Marker", marker.callback());
    sub.reset();
    ASSERT_TRUE(bus->post("First", nlohmann::json::object()));
    ASSERT_TRUE(bus->post("Marker", nlohmann::json::object()));
    // One sender, one receiver: the bus keeps their order, so First would have come first.
    ASSERT_TRUE(marker.next());
    EXPECT_EQ(stopped.size(), 0u);
}

// A process that ended while notifications kept arriving crashed on its way out: the bus
// library's own state went first and the loop thread, still handling one, called through it.
TEST_F(SystemBusTest, AProcessExitsCleanlyWhileNotificationsKeepArriving) {
    auto poster = connect(false);
    ASSERT_TRUE(poster);
    // Atomic because the flood thread reads it while the test thread clears it.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) poster->post("Marker", {{"n", 1}, {"text", "a line"}});
    });
    // Repeated because whether a notification is being handled at the moment of exit depends on
    // timing.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // EXPECT rather than ASSERT: an early return would destroy a joinable thread, which
        // terminates the process. The helper returns 5 when nothing arrives, so 0 also shows that
        // it was receiving.
        EXPECT_EQ(testing::runProgram({BUS_POST_HELPER, "exit-while-receiving", "Marker"}), 0);
    }
    flooding = false;
    flood.join();
}

// The bus daemon going (it restarts, or a test's private one ends) is logged; the process
// carries on, and the bus fails its posts from then on.
TEST(SystemBusLossTest, ADaemonThatGoesIsLoggedAndPostsFail) {
    ScopedLogCapture logs;
    // Held by pointer so that the daemon can be ended in mid-test while bus stays alive.
    auto daemon = std::make_unique<testing::PrivateBus>();
    std::string error;
    auto bus = connectSystemBus(false, &error);
    ASSERT_TRUE(bus) << error;
    ASSERT_TRUE(bus->post("Marker", nlohmann::json::object()));
    daemon.reset();
    // The loss is noticed on another thread some time after the daemon ends, so the log is polled
    // every 10 ms for up to 10 seconds. The failing post is tried only after that wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logs.contains("the connection to the bus was lost") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logs.contains("the connection to the bus was lost"));
    EXPECT_FALSE(bus->post("Marker", nlohmann::json::object()));
}

}  // namespace
}  // namespace cg::platform
