// The blocklist manager and its install queue against a loopback HTTPS server: both roads of a
// catalogue list, lists from an address, the faults that must leave an installed list alone,
// cancellation, queue order and the launch sweep.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blocklist/blocklist_compiler.h"
#include "blocklist/blocklist_file.h"
#include "blocklist/blocklist_table.h"
#include "foundation/notification_names.h"
#include "https_fixture_server.h"
#include "platform/log.h"
#include "qt_test_support.h"
#include "rule_services_fixture.h"
#include "services/blocklist_manager.h"

namespace brenvik::services {
namespace {

using Activity = BlocklistManager::Activity;
using testing::FixtureResponse;

// Bare domains numbered from offset, so two calls can overlap on purpose: domainList(30) gives d0
// to d29 and domainList(30, 20) gives d20 to d49, with d20 to d29 in both.
std::string domainList(int count, int offset = 0) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "d" + std::to_string(i + offset) + ".example.com\n";
    return text;
}

// Surrounds a manager with a real loopback server and test-owned settings, rules, catalogue and
// clock. Main queue work moves on only when a test runs the virtual queue, so a test can look at
// the state between enqueueing a list and its first step.
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() {
        std::filesystem::create_directories(downloads.path());
        cg::BlocklistCompiler compiler(1000);
        compiler.consume(domainList(40));
        prebuiltBytes = compiler.encode({"fixture-prebuilt", "Prebuilt", "2024.02.01", true, 1'706'745'600, {}, std::string("MIT")},
                                        prebuiltResult);
        // The digest function takes a path, so the bytes go to disk for a moment. The file has to
        // be removed again because leftoverDownloads expects this folder to start empty.
        cg::testing::writeFile(downloads / "prebuilt.bkbl", prebuiltBytes);
        prebuiltRelease = {"2024.02.01", 40, static_cast<std::int64_t>(prebuiltBytes.size()),
                           BlocklistDownloader::sha256Hex(downloads / "prebuilt.bkbl")};
        std::filesystem::remove(downloads / "prebuilt.bkbl");

        server.route("/prebuilt.bkbl", {200, {}, prebuiltBytes});
        server.route("/first.txt", {200, {}, domainList(30)});
        server.route("/second.txt", {200, {}, domainList(30, 20)});  // 10 shared with the first

        catalog["fixture-prebuilt"] = {"fixture-prebuilt", "Prebuilt", "Publisher", "A list.", {cg::BlocklistCategory::malware},
                                       "https://publisher.example", "MIT", "https://publisher.example/license", {}, true, false};
        catalog["fixture-local"] = {"fixture-local", "Local Build", "Publisher", "Two files.",
                                    {cg::BlocklistCategory::advertising},
                                    "https://publisher.example", "GPL-3.0", "https://publisher.example/gpl",
                                    {server.url("/first.txt"), server.url("/second.txt")}, false, false};
        releases["fixture-prebuilt"] = prebuiltRelease;
        // The 50 entries are 30 from each source less the 10 they share.
        releases["fixture-local"] = {"2024.03.01", 50, 1000, ""};  // no digest: built here

        BlocklistManager::Environment env;
        env.settings = services.settings.get();
        env.blockRules = services.blockRules.get();
        // Keeps a copy of every set the manager hands over, so tests can check both the latest set
        // and whether anything was applied at all.
        env.applyLists = [this](const std::vector<cg::BlocklistSubscription>& s) { applied.push_back(s); };
        env.center = services.center;
        env.blocklistsFolder = [this] { return lists.path() / "Blocklists"; };
        // The map is searched at each call, not copied into the manager, so a test can change the
        // catalogue while an install waits. An unknown id yields nullopt.
        env.catalog.entry = [this](const std::string& id) -> std::optional<cg::BlocklistCatalogEntry> {
            auto it = catalog.find(id);
            if (it == catalog.end()) return std::nullopt;
            return it->second;
        };
        env.catalog.release = [this](const cg::BlocklistCatalogEntry& e) -> std::optional<cg::BlocklistRelease> {
            auto it = releases.find(e.id);
            if (it == releases.end()) return std::nullopt;
            return it->second;
        };
        env.catalog.downloadURL = [this](const cg::BlocklistCatalogEntry& e) -> std::optional<std::string> {
            // Cuts the prefix off the id, so fixture-prebuilt is fetched from /prebuilt.bkbl. An
            // entry that downloads by this road needs an id with that prefix and a route of the
            // matching name.
            return server.url("/" + e.id.substr(std::string("fixture-").size()) + ".bkbl");
        };
        BlocklistTransferOptions options;
        options.certificateAuthorityPEM = server.certificateAuthorityPEM();
        // The downloader works in the folder that leftoverDownloads lists, apart from the one with
        // installed lists, so a forgotten temporary file cannot hide.
        options.temporaryFolder = downloads.path();
        env.downloader = BlocklistDownloader(options);
        env.workQueue = std::make_shared<cg::platform::ConcurrentQueue>("test.blocklists", 2);
        env.wallClock = wallClock;
        environment = env;
        notices = services.center->addObserver(cg::notifications::BlockRulesDidChangeNotification, [this](const cg::Notification&) { ++blockRuleNotices; });
    }

    // On every change signal the whole activity map is noted per id. A list's state can therefore
    // be recorded again because another list changed, and a finished install leaves no last entry,
    // since its activity is gone by then.
    std::unique_ptr<BlocklistManager> makeManager() {
        auto manager = std::make_unique<BlocklistManager>(environment);
        QObject::connect(manager.get(), &BlocklistManager::activitiesChanged, [m = manager.get(), this] {
            for (const auto& [id, a] : m->activities()) seen[id].push_back(a);
        });
        return manager;
    }

    // A failed activity stays in the map, so waiting for an empty map alone would never end after
    // a failure. Idle means that whatever is left has failed.
    bool waitIdle(BlocklistManager& manager) {
        return main.runUntil([&] { return manager.activities().empty() || allSettled(manager); });
    }
    static bool allSettled(const BlocklistManager& manager) {
        for (const auto& [id, a] : manager.activities()) {
            if (a.kind != Activity::Kind::failed) return false;
        }
        return true;
    }
    // A subscription as a user would add it: its own address on the fixture server and nothing
    // installed yet.
    cg::BlocklistSubscription custom(const std::string& id, const std::string& path) {
        return {id, "Custom " + id, server.url(path), true, false, std::nullopt};
    }
    // Has to agree with the folder given to the manager in the constructor, or the tests would
    // look at the wrong file.
    std::filesystem::path fileOf(const std::string& id) { return lists.path() / "Blocklists" / (id + ".bkbl"); }
    std::vector<std::string> leftoverDownloads() {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(downloads.path())) names.push_back(item.path().filename().string());
        return names;
    }

    testing::VirtualMainQueue main;
    testing::RuleServicesFixture services;
    testing::HttpsFixtureServer server;
    cg::testing::TempDir lists;
    cg::testing::TempDir downloads;
    // Stands at 1,710,000,000, which is 9 March 2024, 16:00 UTC. Lists built here take their date
    // from it, and lists from an address take their version 2024.03.09 as well.
    std::shared_ptr<cg::platform::ManualWallClock> wallClock = std::make_shared<cg::platform::ManualWallClock>(1'710'000'000);
    std::map<std::string, cg::BlocklistCatalogEntry> catalog;
    std::map<std::string, cg::BlocklistRelease> releases;
    std::string prebuiltBytes;
    cg::BlocklistCompiler::Result prebuiltResult;
    cg::BlocklistRelease prebuiltRelease;
    // Kept so that makeManager can be called more than once, each manager sharing the same
    // settings, folders and server.
    BlocklistManager::Environment environment;
    std::vector<std::vector<cg::BlocklistSubscription>> applied;
    std::map<std::string, std::vector<Activity>> seen;
    int blockRuleNotices = 0;
    // Declared last and so destroyed first, before the counter its callback raises and the
    // services that hold the notification centre.
    cg::ObserverToken notices;
};

TEST_F(ManagerTest, ListFromAnAddressIsCompiledAndRecorded) {
    auto manager = makeManager();
    ASSERT_TRUE(manager->addCustom(custom("custom-aaaaaaaa", "/first.txt")));
    ASSERT_TRUE(waitIdle(*manager));

    const auto installed = manager->subscription("custom-aaaaaaaa")->installed;
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->entryCount, 30);
    EXPECT_EQ(installed->version, "2024.03.09");
    EXPECT_EQ(installed->date, 1'710'000'000);
    // The recorded size is that of the compiled file on disk, not of the text that was downloaded.
    EXPECT_EQ(installed->byteSize, static_cast<std::int64_t>(std::filesystem::file_size(fileOf("custom-aaaaaaaa"))));
    EXPECT_EQ(cg::BlocklistTable::open(fileOf("custom-aaaaaaaa"))->count(), 30);
    // One change has three views that must agree: the stored settings, the set last applied and
    // the manager's own list.
    EXPECT_EQ(services.settings->blocklistSubscriptions(), manager->subscriptions());
    EXPECT_EQ(applied.back(), manager->subscriptions());

    const auto& steps = seen["custom-aaaaaaaa"];
    // Only a minimum, because progress reports may add downloading steps with a fraction between
    // the second step and the last.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps.front(), Activity::waiting());
    EXPECT_EQ(steps[1], Activity::downloading(std::nullopt));
    EXPECT_EQ(steps.back(), Activity::compiling());
    // Success takes the activity away; the installed record is what remains of it.
    EXPECT_TRUE(manager->activities().empty());
    EXPECT_TRUE(leftoverDownloads().empty());
}

TEST_F(ManagerTest, CatalogueListWithADigestIsVerifiedPrebuilt) {
    auto manager = makeManager();
    manager->subscribe({catalog["fixture-prebuilt"]});
    ASSERT_TRUE(waitIdle(*manager));
    const auto installed = manager->subscription("fixture-prebuilt")->installed;
    ASSERT_TRUE(installed);
    // Version and date come from the release file: 1,706,745,600 was written into it by the
    // constructor, while the test clock stands at 1,710,000,000.
    EXPECT_EQ(*installed, (cg::BlocklistSubscription::Installed{"2024.02.01", 1'706'745'600, 40, prebuiltRelease.byteSize}));
    // The bytes are identical to what the server sent, so the verified file is installed as it is
    // and not compiled again.
    EXPECT_EQ(cg::testing::readFile(fileOf("fixture-prebuilt")), prebuiltBytes);
    EXPECT_TRUE(services.blockRules->isBlockListEnabled());
    EXPECT_TRUE(leftoverDownloads().empty());
}

TEST_F(ManagerTest, CatalogueListWithoutADigestIsBuiltHereFromEverySource) {
    auto manager = makeManager();
    manager->subscribe({catalog["fixture-local"]});
    ASSERT_TRUE(waitIdle(*manager));
    const auto installed = manager->subscription("fixture-local")->installed;
    ASSERT_TRUE(installed);
    // Both sources are merged into one table: 30 and 30 domains with 10 in common leave 50.
    EXPECT_EQ(installed->entryCount, 50);
    EXPECT_EQ(installed->version, "2024.03.01");  // the release's, so the launch sweep leaves it
    // A list built here carries the time of building, unlike a prebuilt one, which keeps the date
    // in its file.
    EXPECT_EQ(installed->date, 1'710'000'000);

    const auto table = cg::BlocklistTable::open(fileOf("fixture-local"));
    EXPECT_EQ(table->count(), 50);
    const auto metadata = table->metadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->id, "fixture-local");
    EXPECT_EQ(metadata->name, "Local Build");
    EXPECT_EQ(metadata->license, std::optional<std::string>("GPL-3.0"));
    // The table's metadata names the publisher's addresses in catalogue order, although one file
    // was made from both.
    EXPECT_EQ(metadata->sourceURLs, catalog["fixture-local"].sourceURLs);
    EXPECT_EQ(server.requestCount("/first.txt"), 1u);
    EXPECT_EQ(server.requestCount("/second.txt"), 1u);

    // Runs the launch check on the finished install. The recorded version equals the release's
    // 2024.03.01, so nothing may be queued.
    manager->start();
    EXPECT_TRUE(manager->activities().empty());
}

// Each fault ends the install with a message and leaves the installed list as it was.
TEST_F(ManagerTest, FailedInstallsLeaveTheInstalledListAlone) {
    const std::string big = domainList(3000);
    // 5,000 of a declared 52,890 bytes, cut off in the middle of the transfer.
    FixtureResponse cutShort{200, {}, big.substr(0, 5000)};
    cutShort.declaredLength = big.size();
    std::string tampered = prebuiltBytes;
    // Changes the content and keeps the length, so the size still fits the release and the fault
    // shows only in the digest.
    tampered[tampered.size() - 3] = 'X';
    struct Case {
        const char* name;
        bool catalogue;
        FixtureResponse response;
        std::string message;
        std::string logged;
    };
    // The message is what the user sees and logged is the start of the log detail. For the
    // catalogue list the cap follows the release's size: 1,024 bytes too many are still read and
    // then found damaged, while 1,025 are refused as too large.
    const std::vector<Case> cases = {
        {"missing", false, {404, {}, "gone"}, "The file wasn't found (HTTP 404).", "http(404)"},
        {"not a blocklist", false, {200, {}, "<html><body>hello</body></html>\n"}, "The file has no entries Brenvik can use.", "noEntries"},
        {"redirect to plain http", false, {302, {{"Location", "http://lists.example.com/list.txt"}}, ""},
         "The server sent the download to an address that isn't secure. Brenvik downloads lists over https only.",
         "insecureRedirect"},
        {"cut short", false, cutShort, "The network connection was lost.", "transfer("},
        // Up to 1024 bytes over its release the file is read, and then found not to be the release.
        {"1024 bytes over its release", true, {200, {}, prebuiltBytes + std::string(1024, '\n')},
         "The downloaded file is damaged. Try again.", "damaged"},
        {"larger than its release", true, {200, {}, prebuiltBytes + std::string(1025, '\n')},
         "The file is too large. Brenvik reads lists up to 64 MB.", "tooLarge"},
        {"digest mismatch", true, {200, {}, tampered}, "The downloaded file is damaged. Try again.", "damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.catalogue ? "fixture-prebuilt" : "custom-bbbbbbbb";
        server.route(c.catalogue ? "/prebuilt.bkbl" : "/list.txt", c.response);
        auto subscription = c.catalogue ? cg::subscriptionFor(catalog["fixture-prebuilt"]) : custom(id, "/list.txt");
        // The record and the file text below are made up and do not match each other, so an
        // install that rewrote either one would be noticed.
        const cg::BlocklistSubscription::Installed before{"2020.01.01", 1'577'836'800, 7, 11};
        subscription.installed = before;
        cg::testing::writeFile(fileOf(id), "the installed list");

        // One capture and one manager per case, so an earlier case's log line or failed activity
        // cannot count for this one.
        cg::platform::ScopedLogCapture log;
        auto manager = makeManager();
        // The subscription already has an installed record, so the explicit enqueue below stands
        // for an update of an existing list.
        manager->setSubscriptions({subscription});
        manager->enqueueInstall(id);
        ASSERT_TRUE(waitIdle(*manager));

        EXPECT_EQ(manager->activity(id), Activity::failed(c.message));
        EXPECT_EQ(manager->subscription(id)->installed, before);
        EXPECT_EQ(cg::testing::readFile(fileOf(id)), "the installed list");
        EXPECT_TRUE(leftoverDownloads().empty());
        // Exactly one line per failure: neither silence nor a second report of the same fault is
        // accepted.
        ASSERT_EQ(log.messages().size(), 1u);
        // Compares only the beginning of the line, because entries such as transfer( go on with
        // details the test does not fix.
        EXPECT_EQ(log.messages().front().rfind("❌ [Blocklists] " + id + " failed: " + c.logged, 0), 0u) << log.messages().front();
    }
}

TEST_F(ManagerTest, RemovingTheListBeingDownloadedCancelsItQuietly) {
    // 748,890 bytes with a pause after 50,000 keep the transfer open until the removal.
    FixtureResponse slow{200, {}, domainList(40'000)};
    slow.pauseAfter = 50'000;
    server.route("/slow.txt", slow);
    cg::platform::ScopedLogCapture log;
    auto manager = makeManager();
    manager->setSubscriptions({custom("custom-cccccccc", "/slow.txt")});
    manager->enqueueInstall("custom-cccccccc");
    // Lets the queued install start; until the main queue runs, no request is made. Waiting for
    // the pause then makes sure that the removal meets a running transfer.
    main.runAll();
    server.waitUntilPaused();

    manager->remove("custom-cccccccc");
    // The queue goes on with the next list once the cancelled transfer has wound down.
    manager->setSubscriptions({custom("custom-dddddddd", "/first.txt")});
    manager->enqueueInstall("custom-dddddddd");
    ASSERT_TRUE(main.runUntil([&] { return manager->subscription("custom-dddddddd")->installed.has_value(); }));

    // A cancelled install leaves no activity at all, not a failed one, and the log checked below
    // stays empty: removing a list is the user's wish and not a fault.
    EXPECT_FALSE(manager->activity("custom-cccccccc"));
    EXPECT_FALSE(std::filesystem::exists(fileOf("custom-cccccccc")));
    EXPECT_TRUE(leftoverDownloads().empty());
    EXPECT_TRUE(log.messages().empty());
}

// Installs run one after another in the order they were queued, and an id that is waiting or being
// installed is not queued again.
TEST_F(ManagerTest, QueueInstallsOneListAtATimeInOrder) {
    auto manager = makeManager();
    manager->setSubscriptions({custom("custom-00000001", "/first.txt"), custom("custom-00000002", "/second.txt"),
                               custom("custom-00000003", "/first.txt")});
    for (const auto* id : {"custom-00000001", "custom-00000002", "custom-00000003"}) manager->enqueueInstall(id);
    manager->enqueueInstall("custom-00000002");  // already queued: no change
    EXPECT_EQ(manager->activities().size(), 3u);
    // Starts the first list only. The other two must still be waiting although everything ready on
    // the main queue has run.
    main.runAll();
    EXPECT_EQ(manager->activity("custom-00000002"), Activity::waiting());
    EXPECT_EQ(manager->activity("custom-00000003"), Activity::waiting());
    manager->enqueueInstall("custom-00000001");  // being installed: no change
    ASSERT_TRUE(waitIdle(*manager));

    std::vector<std::string> order;
    for (const auto& r : server.requests()) order.push_back(r.path);
    // The list of requests proves both the order and the two ignored calls, since a list queued
    // twice would add a fourth path.
    EXPECT_EQ(order, (std::vector<std::string>{"/first.txt", "/second.txt", "/first.txt"}));
    for (const auto& s : manager->subscriptions()) EXPECT_TRUE(s.installed) << s.id;
}

TEST_F(ManagerTest, SubscribeAddsOnlyNewListsAndSwitchesTheBlockListOn) {
    auto manager = makeManager();
    ASSERT_FALSE(services.blockRules->isBlockListEnabled());
    manager->subscribe({catalog["fixture-prebuilt"]});
    // Counted after the first subscribe, so the second call must post nothing. This local number
    // hides the fixture's observer token of the same name.
    const int notices = blockRuleNotices;
    manager->subscribe({catalog["fixture-prebuilt"]});
    EXPECT_EQ(blockRuleNotices, notices);
    EXPECT_EQ(manager->subscriptions().size(), 1u);
    EXPECT_TRUE(services.blockRules->isBlockListEnabled());
    ASSERT_TRUE(waitIdle(*manager));

    catalog["fixture-gone"] = catalog["fixture-local"];
    // The id inside the entry has to change with the key, because subscriptions and release
    // lookups go by the entry's own id.
    catalog["fixture-gone"].id = "fixture-gone";
    manager->subscribe({catalog["fixture-gone"], catalog["fixture-local"], catalog["fixture-prebuilt"]});
    std::vector<std::string> ids;
    for (const auto& s : manager->subscriptions()) ids.push_back(s.id);
    // The list already there keeps its place and is not added twice; the new ones follow in the
    // order they were passed.
    EXPECT_EQ(ids, (std::vector<std::string>{"fixture-prebuilt", "fixture-gone", "fixture-local"}));

    // An id the catalogue no longer has is not available.
    catalog.erase("fixture-gone");
    // The entry is erased while its install is still waiting. The catalogue is asked when the
    // install's turn comes, so this list fails, and the queue must go on to the next one.
    ASSERT_TRUE(waitIdle(*manager));
    EXPECT_EQ(manager->activity("fixture-gone"), Activity::failed("This list isn't available in this version of Brenvik."));
    EXPECT_TRUE(manager->subscription("fixture-local")->installed);
}

TEST_F(ManagerTest, SetEnabledAndRemoveStoreApplyAndClean) {
    auto manager = makeManager();
    manager->subscribe({catalog["fixture-prebuilt"]});
    ASSERT_TRUE(waitIdle(*manager));
    const auto appliedBefore = applied.size();
    // Setting the value it already has must not apply the lists again, which the unchanged count
    // shows.
    manager->setEnabled(true, "fixture-prebuilt");  // unchanged: nothing written
    EXPECT_EQ(applied.size(), appliedBefore);
    manager->setEnabled(false, "fixture-prebuilt");
    EXPECT_FALSE(services.settings->blocklistSubscriptions().front().isEnabled);
    // Switching a list off changes only its flag; the compiled file goes with remove, further
    // down.
    EXPECT_TRUE(std::filesystem::exists(fileOf("fixture-prebuilt")));

    manager->remove("fixture-prebuilt");
    EXPECT_TRUE(manager->subscriptions().empty());
    EXPECT_TRUE(services.settings->blocklistSubscriptions().empty());
    EXPECT_FALSE(std::filesystem::exists(fileOf("fixture-prebuilt")));
    manager->remove("fixture-prebuilt");  // unknown id: nothing
}

TEST_F(ManagerTest, LaunchQueuesMissingAndOutdatedLists) {
    auto outdated = cg::subscriptionFor(catalog["fixture-prebuilt"]);
    outdated.installed = cg::BlocklistSubscription::Installed{"2024.01.01", 0, 1, 1};
    auto current = cg::subscriptionFor(catalog["fixture-local"]);
    current.installed = cg::BlocklistSubscription::Installed{"2024.03.01", 0, 1, 1};
    auto customInstalled = custom("custom-eeeeeeee", "/first.txt");
    // An old version on a list from an address does not make it outdated, because there is no
    // release to compare it with.
    customInstalled.installed = cg::BlocklistSubscription::Installed{"2000.01.01", 0, 1, 1};
    auto disabledMissing = custom("custom-ffffffff", "/first.txt");
    // Switched off but never installed: the sweep queues it all the same.
    disabledMissing.isEnabled = false;
    // Stored before the manager exists, as after a restart, so the manager has to take its lists
    // from the settings.
    services.settings->setBlocklistSubscriptions({outdated, current, customInstalled, disabledMissing});

    auto manager = makeManager();
    manager->start();
    // One application for the whole launch, not one per list, and before the queued installs have
    // run.
    EXPECT_EQ(applied.size(), 1u);
    std::vector<std::string> queued;
    for (const auto& [id, a] : manager->activities()) queued.push_back(id);
    // The expected order is by id, the reverse of the order in which these two are stored.
    EXPECT_EQ(queued, (std::vector<std::string>{"custom-ffffffff", "fixture-prebuilt"}));
    // Lets both installs finish while the server and the folders still exist.
    ASSERT_TRUE(waitIdle(*manager));
}

}  // namespace
}  // namespace brenvik::services
