#include "foundation/distributed_notification_center.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "foundation/encryption_service.h"
#include "foundation/notification_names.h"
#include "platform/log.h"
#include "inbox.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace cg {
namespace {

namespace fs = std::filesystem;
namespace n = notifications;
using platform::BusSender;

BusSender sender(std::optional<uid_t> uid, bool owner = false) {
    BusSender s;
    s.uniqueName = ":1.9";
    s.uid = uid;
    s.ownsFilterHostName = owner;
    return s;
}

// A user's folder: owned by us, or, when we are root (who owns no user's folder), by uid 4321.
struct UserFolder {
    testing::TempDir dir;
    fs::path path = dir / "com.corvane.CorvaneGuard";
    uid_t owner;
    UserFolder() {
        fs::create_directories(path);
        owner = ::geteuid() == 0 ? 4321 : ::geteuid();
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        }
    }
};

TEST(DistributedNamesTest, EveryDistributedNameHasOnePoster) {
    EXPECT_EQ(distributedPosterOf(n::TrafficLiveUpdateNotification), DistributedPoster::filterHost);
    EXPECT_EQ(distributedPosterOf(n::RequestExchangeDataFromNetworkExtensionNotification), DistributedPoster::filterHost);
    EXPECT_EQ(distributedPosterOf(n::ExchangeDataNotification), DistributedPoster::app);
    EXPECT_EQ(distributedPosterOf(n::ConnectionPolicyDataIsUpdatedFromMainApp), DistributedPoster::app);
    EXPECT_EQ(distributedPosterOf(n::ShouldReloadDataNotification), std::nullopt);
    EXPECT_EQ(distributedPosterOf(n::closeAllSheetsNotification), std::nullopt);
}

TEST(DistributedSenderCheckTest, BelievesOnlyTheExpectedSenders) {
    UserFolder folder;
    const uid_t user = folder.owner;
    const uid_t stranger = user + 1;
    fs::path link = folder.dir / "link";
    fs::create_directory_symlink(folder.path, link);
    const nlohmann::json announce = {{"applicationSupportURL", folder.path.string()}, {"pid", 12}};

    struct Case {
        const char* what;
        ProcessRole role;
        std::optional<uid_t> adopted;
        std::string_view name;
        nlohmann::json userInfo;
        BusSender from;
        bool accepted;
    };
    const Case cases[] = {
        // Filter-host names: only from the owner of its bus name, in every role.
        {"host name from owner", ProcessRole::app, {}, n::DatabaseIsReadyToUseNotification, {}, sender(0, true), true},
        {"host name from root non-owner", ProcessRole::app, {}, n::InteractiveConnectionAlertsDidChangeNotification, {},
         sender(0), false},
        {"host name from same user", ProcessRole::app, {}, n::TrafficLiveUpdateNotification, {}, sender(::geteuid()),
         false},
        {"host hears itself", ProcessRole::filterHost, user, n::RecentBlockedHistoryStoreDidChangeNotification, {},
         sender(0, true), true},
        // App names in the filter host: the adopted user only.
        {"adopted user", ProcessRole::filterHost, user, n::BlockRuleDataIsUpdatedFromMainApp, {}, sender(user), true},
        {"other user", ProcessRole::filterHost, user, n::InteractiveConnectionDecisionNotification, {},
         sender(stranger), false},
        {"nothing adopted yet", ProcessRole::filterHost, {}, n::NEDeleteSystemFilesNotification, {}, sender(user), false},
        {"sender without uid", ProcessRole::filterHost, user, n::ClearAllNetworkActivityNotification, {},
         sender(std::nullopt), false},
        {"even the name owner", ProcessRole::filterHost, user, n::DeleteProcessesAndFlowsNotification, {},
         sender(0, true), false},
        // Exchange data: whoever owns the announced folder, adopted or not.
        {"announces own folder", ProcessRole::filterHost, {}, n::ExchangeDataNotification, announce, sender(user), true},
        {"announces as file URL", ProcessRole::filterHost, {}, n::ExchangeDataNotification,
         {{"applicationSupportURL", "file://" + folder.path.string()}}, sender(user), true},
        {"announces someone else's folder", ProcessRole::filterHost, {}, n::ExchangeDataNotification, announce,
         sender(stranger), false},
        {"announces through a link", ProcessRole::filterHost, {}, n::ExchangeDataNotification,
         {{"applicationSupportURL", link.string()}}, sender(user), false},
        {"announces through a link with a slash", ProcessRole::filterHost, {}, n::ExchangeDataNotification,
         {{"applicationSupportURL", link.string() + "/"}}, sender(user), false},
        {"announces nothing", ProcessRole::filterHost, {}, n::ExchangeDataNotification, {{"pid", 1}}, sender(user),
         false},
        {"announces a root folder", ProcessRole::filterHost, {}, n::ExchangeDataNotification,
         {{"applicationSupportURL", "/"}}, sender(0), false},
        // App names anywhere else: the same user only.
        {"app hears its user", ProcessRole::app, {}, n::BlocklistDataIsUpdatedFromMainApp, {}, sender(::geteuid()), true},
        {"app ignores other users", ProcessRole::other, {}, n::BlocklistDataIsUpdatedFromMainApp, {},
         sender(::geteuid() + 7), false},
        // Names that never travel.
        {"in-process name", ProcessRole::app, {}, n::closeAllSheetsNotification, {}, sender(::geteuid(), true), false},
    };
    for (const auto& c : cases) {
        DistributedNotificationCenter::Options options;
        options.role = c.role;
        options.adoptedUserUid = [adopted = c.adopted] { return adopted; };
        DistributedNotificationCenter center(nullptr, options);
        nlohmann::json userInfo = c.userInfo.is_null() ? nlohmann::json::object() : c.userInfo;
        EXPECT_EQ(center.accepts(c.name, userInfo, c.from), c.accepted) << c.what;
    }
}

TEST(DistributedCenterTest, DeliversBelievedPostsAndLogsTheRest) {
    platform::ScopedLogCapture capture;
    auto hub = platform::InMemoryBus::create();
    auto appBus = hub->connect(::geteuid(), 10);
    auto hostBus = hub->connect(0, 20, true);
    auto rogueBus = hub->connect(0, 30);
    DistributedNotificationCenter app(appBus, {ProcessRole::app, {}});
    DistributedNotificationCenter host(hostBus, {ProcessRole::filterHost, [] { return std::optional<uid_t>(4321); }});
    DistributedNotificationCenter rogue(rogueBus, {ProcessRole::other, {}});

    std::vector<Notification> appGot, hostGot;
    auto a = app.addObserver(n::NewFlowInsertedDatabaseNotification, [&](const Notification& x) { appGot.push_back(x); });
    auto h = host.addObserver(n::BlockRuleDataIsUpdatedFromMainApp, [&](const Notification& x) { hostGot.push_back(x); });

    EXPECT_TRUE(host.post(n::NewFlowInsertedDatabaseNotification, {{"regionCode", "DE"}}));
    EXPECT_TRUE(rogue.post(n::NewFlowInsertedDatabaseNotification, {{"regionCode", "XX"}}));
    EXPECT_TRUE(app.post(n::BlockRuleDataIsUpdatedFromMainApp));  // uid differs from the adopted 4321
    ASSERT_EQ(appGot.size(), 1u);
    EXPECT_EQ(appGot[0].name, n::NewFlowInsertedDatabaseNotification);
    EXPECT_EQ(appGot[0].userInfo, (nlohmann::json{{"regionCode", "DE"}}));
    EXPECT_FALSE(appGot[0].object.has_value());
    EXPECT_TRUE(hostGot.empty());
    EXPECT_TRUE(capture.contains("Ignored NewFlowInsertedDatabaseNotification from unexpected sender"));
    EXPECT_TRUE(capture.contains("Ignored BlockRuleDataIsUpdatedFromMainApp from unexpected sender"));

    // Only distributed names, only with an object as userInfo.
    EXPECT_FALSE(app.post(n::ShouldReloadDataNotification));
    EXPECT_FALSE(app.post(n::BlockRuleDataIsUpdatedFromMainApp, nlohmann::json::array()));
    EXPECT_FALSE(app.addObserver(n::closeAllSheetsNotification, [](const Notification&) {}).active());
    DistributedNotificationCenter offline(nullptr, {});
    EXPECT_FALSE(offline.post(n::BlockRuleDataIsUpdatedFromMainApp));
}

// Mends: every rejected post was logged, so a stranger's flood flooded the log as well.
TEST(DistributedCenterTest, RejectionsAreLoggedAtABoundedRate) {
    platform::ScopedLogCapture capture;
    auto hub = platform::InMemoryBus::create();
    auto clock = std::make_shared<platform::ManualClock>();
    DistributedNotificationCenter host(hub->connect(0, 20, true),
                                       {ProcessRole::filterHost, [] { return std::optional<uid_t>(4321); }}, clock);
    auto stranger = hub->connect(999, 30);
    int delivered = 0;
    auto h = host.addObserver(n::BlockRuleDataIsUpdatedFromMainApp, [&](const Notification&) { ++delivered; });
    const auto ignoredLines = [&] {
        std::vector<std::string> lines;
        for (const auto& message : capture.messages()) {
            if (message.find("Ignored BlockRuleDataIsUpdatedFromMainApp") != std::string::npos) lines.push_back(message);
        }
        return lines;
    };
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(stranger->post(n::BlockRuleDataIsUpdatedFromMainApp, nlohmann::json::object()));
    EXPECT_EQ(ignoredLines().size(), 1u);
    clock->advance(std::chrono::seconds(10));
    ASSERT_TRUE(stranger->post(n::BlockRuleDataIsUpdatedFromMainApp, nlohmann::json::object()));
    const auto lines = ignoredLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(uid 999) (999 more like it since)"), std::string::npos) << lines[1];
    EXPECT_EQ(delivered, 0);
}

using Inbox = testing::Inbox<nlohmann::json>;

// Both roles against the real encrypted file and a real bus: the app changes a setting and
// announces it, the filter host reads it back; the host answers the same way. Notifications
// from a sender that is neither are dropped.
TEST(DistributedCenterBusTest, SettingsTravelBetweenRolesAndStrangersAreIgnored) {
    platform::ScopedLogCapture capture;
    testing::PrivateBus daemon;
    testing::TempDir folder;
    const fs::path file = folder / "appsettings";
    const std::string key = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2";
    EncryptionService appSettings(key, [file] { return file; });
    EncryptionService hostSettings(key, [file] { return file; });

    std::string error;
    auto hostBus = platform::connectSystemBus(true, &error);
    ASSERT_TRUE(hostBus) << error;
    auto appBus = platform::connectSystemBus(false, &error);
    auto rogueBus = platform::connectSystemBus(false, &error);
    ASSERT_TRUE(appBus && rogueBus) << error;

    DistributedNotificationCenter host(hostBus, {ProcessRole::filterHost, [] { return std::optional<uid_t>(::geteuid()); }});
    DistributedNotificationCenter strictHost(hostBus, {ProcessRole::filterHost, [] { return std::optional<uid_t>(4321); }});
    DistributedNotificationCenter app(appBus, {ProcessRole::app, {}});
    DistributedNotificationCenter rogue(rogueBus, {ProcessRole::other, {}});

    Inbox hostInbox, strictInbox, appInbox, appMarker, hostMarker;
    auto h = host.addObserver(n::BlockRuleDataIsUpdatedFromMainApp, [&](const Notification&) {
        hostInbox.push(hostSettings.readSettings().value_or(nlohmann::json()));
    });
    auto s = strictHost.addObserver(n::BlockRuleDataIsUpdatedFromMainApp, [&](const Notification&) { strictInbox.push(1); });
    auto a = app.addObserver(n::DatabaseIsReadyToUseNotification, [&](const Notification& x) {
        appInbox.push({{"settings", appSettings.readSettings().value_or(nlohmann::json())}, {"userInfo", x.userInfo}});
    });
    // Raw observers on the same connections: one sender's posts keep their order, so when the
    // marker arrives every earlier post of that sender has been judged.
    auto am = appBus->observe("Marker", [&](std::string_view, const nlohmann::json&, const platform::BusSender&) { appMarker.push(1); });
    auto hm = hostBus->observe("Marker", [&](std::string_view, const nlohmann::json&, const platform::BusSender&) { hostMarker.push(1); });

    SettingsFileError fileError;
    ASSERT_TRUE(appSettings.updateSettings(
        [](nlohmann::json& settings) {
            settings["isBlockListEnabled"] = true;
            return true;
        },
        fileError));
    ASSERT_TRUE(app.post(n::BlockRuleDataIsUpdatedFromMainApp));
    auto seenByHost = hostInbox.next();
    ASSERT_TRUE(seenByHost);
    EXPECT_EQ(*seenByHost, (nlohmann::json{{"isBlockListEnabled", true}}));

    ASSERT_TRUE(hostSettings.updateSettings(
        [](nlohmann::json& settings) {
            settings["allowDNSTraffic"] = false;
            return true;
        },
        fileError));
    ASSERT_TRUE(host.post(n::DatabaseIsReadyToUseNotification, {{"ready", true}}));
    auto seenByApp = appInbox.next();
    ASSERT_TRUE(seenByApp);
    EXPECT_EQ(seenByApp->at("settings"), (nlohmann::json{{"isBlockListEnabled", true}, {"allowDNSTraffic", false}}));
    EXPECT_EQ(seenByApp->at("userInfo"), (nlohmann::json{{"ready", true}}));

    // A stranger posing as the filter host, and an app-side post from a user the strict host
    // did not adopt.
    ASSERT_TRUE(rogue.post(n::DatabaseIsReadyToUseNotification, {{"ready", true}}));
    ASSERT_TRUE(rogue.post(n::BlockRuleDataIsUpdatedFromMainApp));
    ASSERT_TRUE(rogueBus->post("Marker", nlohmann::json::object()));
    ASSERT_TRUE(appMarker.next());
    ASSERT_TRUE(hostMarker.next());
    EXPECT_EQ(appInbox.size(), 0u);
    EXPECT_EQ(strictInbox.size(), 0u);
    EXPECT_TRUE(capture.contains("Ignored DatabaseIsReadyToUseNotification from unexpected sender"));
    EXPECT_TRUE(capture.contains("Ignored BlockRuleDataIsUpdatedFromMainApp from unexpected sender"));
    // The lenient host did believe the same user.
    ASSERT_TRUE(hostInbox.next());
}

// Mends: the pending approvals went to every user on the system bus, so a second user's plain
// match rule read the adopted user's programs, pids and destinations.
TEST(DistributedCenterBusTest, PendingApprovalsReachOnlyTheAdoptedUserAndRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "listeners of other uids need root";
    testing::PrivateBus daemon;
    std::string error;
    auto hostBus = platform::connectSystemBus(true, &error);
    ASSERT_TRUE(hostBus) << error;
    auto rootBus = platform::connectSystemBus(false, &error);
    ASSERT_TRUE(rootBus) << error;
    // Two accounts every Debian system has (the bus daemon refuses uids without one): "daemon"
    // stands in for the adopted user, "nobody" for another.
    DistributedNotificationCenter host(hostBus, {ProcessRole::filterHost, [] { return std::optional<uid_t>(1); }});
    auto appBus = platform::connectSystemBus(false, &error);
    ASSERT_TRUE(appBus) << error;
    DistributedNotificationCenter app(appBus, {ProcessRole::app, {}});
    testing::Inbox<int> listening;
    auto l = hostBus->observe("HelperListening",
                              [&](std::string_view, const nlohmann::json&, const platform::BusSender&) { listening.push(1); });

    struct Case {
        const char* what;
        std::string_view name;
        // Straight onto the bus as a broadcast, past the center.
        bool rawBroadcast;
        bool adoptedHears, otherHears, rootHears;
        // Posted by the app, where the filter host must hear it.
        bool fromApp = false;
    };
    const Case cases[] = {
        {"pending approvals", n::InteractiveConnectionAlertsDidChangeNotification, false, true, false, true},
        {"their broadcast is refused by the bus policy", n::InteractiveConnectionAlertsDidChangeNotification, true, false,
         false, false},
        {"other names of the host still reach every user", n::DatabaseIsReadyToUseNotification, false, true, true, true},
        // Mends: the app's answers (its programs' paths, the destinations allowed or blocked)
        // went to every user too.
        {"the app's decisions reach the filter host alone", n::InteractiveConnectionDecisionNotification, false, false, false,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name(c.name);
        Inbox rootHeard, rootDone, hostHeard;
        auto r = rootBus->observe(name, [&](std::string_view, const nlohmann::json& x, const platform::BusSender&) { rootHeard.push(x); });
        auto h = hostBus->observe(name, [&](std::string_view, const nlohmann::json& x, const platform::BusSender&) { hostHeard.push(x); });
        auto d = rootBus->observe("HelperRelease",
                                  [&](std::string_view, const nlohmann::json&, const platform::BusSender&) { rootDone.push(1); });
        const pid_t adopted = testing::startProgram({BUS_POST_HELPER, "listen", "1", name});
        const pid_t other = testing::startProgram({BUS_POST_HELPER, "listen", "65534", name});
        ASSERT_GT(adopted, 0);
        ASSERT_GT(other, 0);
        ASSERT_TRUE(listening.next());
        ASSERT_TRUE(listening.next());
        const nlohmann::json userInfo = {{"alertsJSON", R"({"alerts":[],"totalPendingAlertCount":0})"}};
        if (c.fromApp) {
            ASSERT_TRUE(app.post(name, {{"decisionJSON", "{}"}}));
            ASSERT_TRUE(appBus->post("HelperRelease", nlohmann::json::object()));
        } else if (c.rawBroadcast) {
            hostBus->post(name, userInfo);
        } else {
            ASSERT_TRUE(host.post(name, userInfo));
        }
        // After everything the host sent before it, on every connection.
        ASSERT_TRUE(hostBus->post("HelperRelease", nlohmann::json::object()));
        EXPECT_EQ(testing::waitProgram(adopted), c.adoptedHears ? 0 : 6);
        EXPECT_EQ(testing::waitProgram(other), c.otherHears ? 0 : 6);
        ASSERT_TRUE(rootDone.next());
        EXPECT_EQ(rootHeard.size(), c.rootHears ? 1u : 0u);
        if (c.fromApp) EXPECT_TRUE(hostHeard.next()) << "the filter host heard nothing";
    }
}

// Mends: each post of a stranger was decoded, identified with two calls to the daemon and queued
// before its sender was checked: a flood kept the filter host deaf for many seconds while its
// queue grew without bound.
TEST(DistributedCenterBusTest, AStrangersFloodDoesNotHoldUpTheAdoptedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "a stranger needs another uid";
    using Clock = std::chrono::steady_clock;
    platform::ScopedLogCapture capture;
    testing::PrivateBus daemon;
    std::string error;
    auto hostBus = platform::connectSystemBus(true, &error);
    ASSERT_TRUE(hostBus) << error;
    auto appBus = platform::connectSystemBus(false, &error);
    ASSERT_TRUE(appBus) << error;
    // The adopted user is the test's own.
    DistributedNotificationCenter host(hostBus, {ProcessRole::filterHost, [] { return std::optional<uid_t>(::geteuid()); }});

    testing::Inbox<Clock::time_point> decisions;
    std::atomic<int> strangerDeliveries{0};
    auto d = host.addObserver(n::InteractiveConnectionDecisionNotification, [&](const Notification& x) {
        if (x.userInfo.value("from", "") == "user") {
            decisions.push(Clock::now());
        } else {
            strangerDeliveries.fetch_add(1);
        }
    });
    testing::Inbox<int> floodStarts;
    auto f = hostBus->observe("HelperFloodStarts",
                              [&](std::string_view, const nlohmann::json&, const platform::BusSender&) { floodStarts.push(1); });

    const pid_t flooder = testing::startProgram({BUS_POST_HELPER, "65534", std::string(n::InteractiveConnectionDecisionNotification),
                                                 R"({"from":"stranger","decision":"allow"})", "-", "20000"});
    ASSERT_GT(flooder, 0);
    ASSERT_TRUE(floodStarts.next());
    for (int i = 0; i < 3; ++i) {
        const auto sent = Clock::now();
        ASSERT_TRUE(appBus->post(n::InteractiveConnectionDecisionNotification, {{"from", "user"}}));
        const auto arrived = decisions.next();
        ASSERT_TRUE(arrived);
        // A liveness bound, not a speed figure: the old path kept the host deaf for seconds
        // behind 20,000 posts; a loaded two-core machine under sanitizers stays well below it.
        EXPECT_LT(*arrived - sent, std::chrono::seconds(1)) << "decision " << i;
    }
    ASSERT_TRUE(appBus->post("HelperRelease", nlohmann::json::object()));
    EXPECT_EQ(testing::waitProgram(flooder), 0);
    EXPECT_EQ(strangerDeliveries.load(), 0);
    std::size_t ignored = 0;
    for (const auto& message : capture.messages()) ignored += message.find("Ignored InteractiveConnectionDecisionNotification") != std::string::npos;
    EXPECT_GE(ignored, 1u);
    EXPECT_LE(ignored, 3u);
}

}  // namespace
}  // namespace cg
