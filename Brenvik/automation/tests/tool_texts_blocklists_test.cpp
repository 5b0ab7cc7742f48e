// The texts of the blocklist tools against lists served by the loopback HTTPS fixture: lists
// added from an address, switched, updated and removed, and what a failed download says.

#include <QDateTime>
#include <QLocale>

#include <optional>
#include <regex>

#include "flow/app_setting_service.h"
#include "https_fixture_server.h"
#include "services/blocklist_manager.h"
#include "temp_dir.h"
#include "tool_text_world.h"

namespace brenvik::automation::tool_world {
namespace {

// The app's blocklist manager over the shared settings and rules, downloading from the fixture
// server into `dir`, on a clock stopped at 2024-03-09.
services::BlocklistManager::Environment listsEnvironment(brenvik::testing::HttpsFixtureServer& server, cg::testing::TempDir& dir) {
    services::BlocklistManager::Environment lists;
    lists.settings = &cg::AppSettingService::shared();
    lists.blockRules = &cg::BlockRuleService::shared();
    // The lists the manager hands over for filtering are dropped here; the tests look at the
    // tools' answers, not at what gets blocked.
    lists.applyLists = [](const auto&) {};
    lists.center = cg::NotificationCenter::defaultCenter();
    // Holds `dir` by reference, so the directory has to outlive the manager. Both tests declare
    // `dir` before their managers, which are therefore destroyed first.
    lists.blocklistsFolder = [&dir] { return dir.path() / "Blocklists"; };
    lists.catalog = services::BlocklistCatalogSource::builtIn();
    services::BlocklistTransferOptions options;
    // The fixture answers over HTTPS with a certificate from its own authority, so the downloader
    // is given that authority to check the server against.
    options.certificateAuthorityPEM = server.certificateAuthorityPEM();
    lists.downloader = services::BlocklistDownloader(options);
    lists.workQueue = std::make_shared<cg::platform::ConcurrentQueue>("blocklist-tools", 2);
    // These seconds are 16:00 UTC on that day. The first test derives its expected download day
    // from the same number, so the two have to change together.
    lists.wallClock = std::make_shared<cg::platform::ManualWallClock>(1'710'000'000);
    return lists;
}

// One run through the life of two lists added from addresses. The calls share one manager, so each
// expected text depends on the calls before it: moving or dropping a row changes the answers that
// follow.
TEST(ToolTextsTest, BlocklistTools) {
    brenvik::testing::HttpsFixtureServer server;
    // The title line supplies the name "Fixture Ads", as the call that adds this list passes none,
    // and it isn't counted: three hosts give "3 entries".
    server.route("/ads.txt", {200, {}, "# Title: Fixture Ads\nads1.example\nads2.example\nads3.example\n"});
    // Has no title; the call that adds it passes the name "Trackers" instead.
    server.route("/trackers.txt", {200, {}, "t1.example\nt2.example\n"});
    server.route("/gone.txt", {404, {}, "not here"});
    cg::testing::TempDir dir;
    std::optional<services::BlocklistManager> manager;
    AutomationCommandRouter::Environment environment;
    // The world is built before the manager exists, so the manager is looked up at each call.
    // Dereferencing the empty optional would be undefined, so no tool may be called before the
    // `emplace` below.
    environment.blocklists = [&manager] { return &*manager; };
    ToolTextWorld world(environment);
    manager.emplace(listsEnvironment(server, dir));
    // Lists added from an address get an id made up on the spot.
    world.normalised = [](std::string text) { return std::regex_replace(text, std::regex("custom-[0-9a-f]{8}"), "custom-ID"); };
    // Starts off, so that "The Block List is on." in the first answer shows that adding a list
    // switched it on.
    cg::BlockRuleService::shared().setIsBlockListEnabled(false);
    const std::string ads = server.url("/ads.txt");
    const std::string trackers = server.url("/trackers.txt");
    const std::string gone = server.url("/gone.txt");
    // The download day as the user's locale writes it.
    const std::string day =
        QLocale::system().toString(QDateTime::fromSecsSinceEpoch(1'710'000'000).date(), QLocale::ShortFormat).toStdString();

    // The built-in catalogue, as long as none of its lists is added.
    const std::string available =
        "Available to add:\n"
        "  [quorel-pro] Quorel Multi PRO — Advertising, Tracking, Malware — 236,018 entries (recommended)\n"
        "  [quorel-tif] Quorel Threat Intelligence — Malware, Scams — 1,084,670 entries\n"
        "  [adaway] AdAway — Advertising, Tracking — 6,540 entries\n"
        "  [1hosts-lite] 1Hosts Lite — Advertising, Tracking, Malware — 102,259 entries\n"
        "  [kadhosts] KADhosts — Scams, Malware — 50,804 entries";

    // Each row holds a tool, its JSON arguments, the whole expected text and, for a refusal, the
    // error code. The raw strings close around an address, so the second row sends {"url":
    // "<address of ads.txt>"}. The rows also cover how a list is named: "trackers" finds
    // "Trackers" whatever the case, and removal takes a name or an address. The failed download
    // leaves no entry, hence "Blocklists (2)" afterwards. Unlike adding a list, turning one on
    // leaves the Block List off.
    world.expectTexts({
        {"list_blocklists", R"({})",
             "Blocklists: none added\n" + available},
        {"add_blocklists", R"({"url": ")" + ads + R"("})",
             "Added:\n"
             "  [custom-ID] Fixture Ads — on, 3 entries, downloaded " + day + "  " + ads + "\n"
             "The Block List is on."},
        {"add_blocklists", R"({"url": ")" + trackers + R"(", "name": "Trackers", "match_subdomains": false})",
             "Added:\n"
             "  [custom-ID] Trackers — on, 2 entries, downloaded " + day + "  " + trackers + "\n"
             "The Block List is on."},
        {"add_blocklists", R"({"url": ")" + ads + R"("})",
             "Already added: custom-ID."},
        {"add_blocklists", R"({"url": ")" + gone + R"("})",
             "Can't add " + gone + ": The file wasn't found (HTTP 404).", "failed"},
        {"add_blocklists", R"({"ids": ["no-such-list"]})",
             "No built-in blocklist \"no-such-list\". Built-in lists: quorel-pro, quorel-tif, adaway, 1hosts-lite, kadhosts. For another list, pass its url.", "not_found"},
        {"set_blocklists_enabled", R"({"ids": ["trackers"], "enabled": false})",
             "Turned off: Trackers."},
        {"update_blocklists", R"({"ids": ["Fixture Ads"]})",
             "Updated:\n"
             "  [custom-ID] Fixture Ads — on, 3 entries, downloaded " + day + "  " + ads},
        {"list_blocklists", R"({})",
             "Blocklists (2):\n"
             "  [custom-ID] Fixture Ads — on, 3 entries, downloaded " + day + "  " + ads + "\n"
             "  [custom-ID] Trackers — off, 2 entries, downloaded " + day + "  " + trackers + "\n" + available},
        {"get_status", R"({})",
             "Brenvik 1.0.0 (1)\n"
             "Connection mode: Allow All\n"
             "Filter service: Checking Status...\n"
             "Block List: on, 0 rules · Allow List: 0 rules · Decisions: 0\n"
             "Exceptions: programs installed from system packages allowed, DNS allowed\n"
             "Blocklists: Fixture Ads (3 entries, 2024.03.09), Trackers (off, 2 entries, 2024.03.09)\n"
             "⚠︎ Brenvik isn't filtering connections until its filter service is installed and allowed."},
        {"update_settings", R"({"block_list_enabled": false})",
             "Updated: Block List off."},
        {"set_blocklists_enabled", R"({"ids": ["Trackers"], "enabled": true})",
             "Turned on: Trackers. The Block List itself is off, so they block nothing until it is turned on (update_settings block_list_enabled)."},
        {"remove_blocklists", R"({"ids": ["Trackers", ")" + ads + R"("]})",
             "Removed: Trackers, Fixture Ads."},
        {"update_blocklists", R"({"all": true})",
             "There are no blocklists to update."},
        {"remove_blocklists", R"({"ids": ["Trackers"]})",
             "No blocklist \"Trackers\". No blocklist is added yet.", "not_found"},
    });
}

// Built-in lists, here built from the fixture's copies of their publishers' files: added by id
// and by name, each state a list goes through as the tools describe it, and the header while
// the Block List is off.
TEST(ToolTextsTest, BuiltInBlocklistsAndTheirStates) {
    brenvik::testing::HttpsFixtureServer server;
    server.route("/adaway.txt", {200, {}, "a1.example\na2.example\n"});
    server.route("/1hosts-lite.txt", {200, {}, "k1.example\nk2.example\nk3.example\n"});
    cg::testing::TempDir dir;
    auto lists = listsEnvironment(server, dir);
    // Looks the id up in the real catalogue and swaps just the source addresses, so names and
    // versions stay the built-in ones. The change is made on a copy, as the catalogue's entry is
    // const. An unknown id still gives no entry.
    lists.catalog.entry = [&server](const std::string& id) -> std::optional<cg::BlocklistCatalogEntry> {
        const auto* entry = cg::BlocklistCatalog::entry(id);
        if (!entry) return std::nullopt;
        auto copy = *entry;
        // "adaway" becomes the fixture's "/adaway.txt", so a route's path has to be the list's id
        // plus ".txt".
        copy.sourceURLs = {server.url("/" + id + ".txt")};
        return copy;
    };
    // No prebuilt file: the list is built here, keeping its release's version.
    lists.catalog.downloadURL = [](const cg::BlocklistCatalogEntry&) { return std::optional<std::string>(); };
    std::optional<services::BlocklistManager> manager, stepped;
    // The manager the tools see at each call. The cases point it at `stepped` partway through,
    // which changes managers without building a new world.
    services::BlocklistManager* current = nullptr;
    AutomationCommandRouter::Environment environment;
    environment.blocklists = [&current] { return current; };
    ToolTextWorld world(environment);
    current = &manager.emplace(lists);
    // The same lists on a queue that runs only when told, to catch an install halfway.
    auto work = std::make_shared<cg::platform::ManualQueue>("blocklist-steps");
    // Set after `manager` was built and before `stepped` is, so the first keeps its concurrent
    // queue and the second gets the manual one.
    lists.workQueue = work;
    stepped.emplace(lists);
    cg::BlockRuleService::shared().setIsBlockListEnabled(false);
    // Read from the catalogue, so a new release there needs no change to the expected texts. Both
    // ids must stay in the catalogue and have a release, as the results are dereferenced
    // unchecked.
    const std::string adaway = cg::BlocklistCatalog::entry("adaway")->release()->version;
    const std::string lite = cg::BlocklistCatalog::entry("1hosts-lite")->release()->version;
    // The count comes from the three hosts the fixture serves, not from the 102,259 entries the
    // catalogue states.
    const std::string liteReady = "  [1hosts-lite] 1Hosts Lite — on, 3 entries, list from " + lite;
    const std::string adawayReady = "  [adaway] AdAway — on, 2 entries, list from " + adaway;
    // list_blocklists up to its "Available to add:".
    auto listed = [&world] {
        const auto answer = world.call("list_blocklists", "{}");
        EXPECT_TRUE(answer.ok);
        // The search includes the line feed, so the text kept ends without one. If the heading is
        // missing, `find` gives `npos` and the whole answer is kept.
        return answer.text.substr(0, answer.text.find("\nAvailable to add:"));
    };
    // Runs the waiting work once, then the main queue until a pass finds nothing to run, for at
    // most 200 ms. Work queued by that second part stays waiting, which is what holds a list at
    // "checking…" instead of letting it finish.
    auto step = [&] {
        work->runAll();
        world.main.runUntil([&] { return world.main.runAll() == 0; }, std::chrono::milliseconds(200));
    };

    // `act` brings about a state and `text` is the listing expected after it. The cases build on
    // each other, so their order matters.
    struct Case {
        const char* step;
        std::function<void()> act;
        std::string text;
    };
    const Case cases[] = {
        {"added by name and by id, the Block List turned on",
         [&] {
             // Spaces around a name and its case are ignored. "adaway" and "AdAway" mean the same
             // list, so three names add two lists, in the order asked for.
             world.expectTexts({{"add_blocklists", R"({"ids": [" 1hosts LITE ", "adaway", "AdAway"]})",
                                 "Added:\n" + liteReady + "\n" + adawayReady + "\nThe Block List is on."},
                                {"add_blocklists", R"({"ids": ["Adaway"]})", "Already added: adaway."}});
         },
         "Blocklists (2):\n" + liteReady + "\n" + adawayReady},
        {"the Block List off", [&] { cg::BlockRuleService::shared().setIsBlockListEnabled(false); },
         "Blocklists (2) (the Block List is off, so none of them blocks):\n" + liteReady + "\n" + adawayReady},
        {"an update that fails keeps the file it had",
         [&] {
             cg::BlockRuleService::shared().setIsBlockListEnabled(true);
             // Replaces the working route, so the next download of this list fails while its
             // earlier file is already in place.
             server.route("/adaway.txt", {404, {}, "not here"});
             manager->enqueueInstall("adaway");
             // The install runs in the background, so the main queue is run until the failure is
             // recorded. The activity may be absent at first and is tested before its kind is
             // read.
             ASSERT_TRUE(world.main.runUntil([&] {
                 const auto activity = manager->activity("adaway");
                 return activity && activity->kind == services::BlocklistManager::Activity::Kind::failed;
             }));
             // The listing shows just the failure, so the kept file is checked on the subscription
             // itself.
             ASSERT_TRUE(manager->subscription("adaway")->installed);
         },
         "Blocklists (2):\n" + liteReady + "\n  [adaway] AdAway — download failed: The file wasn't found (HTTP 404)."},
        {"added, not downloaded yet",
         [&] {
             current = &*stepped;
             auto subscriptions = manager->subscriptions();
             // Clearing `installed` on the copies makes `stepped` start with the same two lists
             // but no file for either.
             for (auto& s : subscriptions) s.installed.reset();
             stepped->setSubscriptions(subscriptions);
         },
         "Blocklists (2):\n  [1hosts-lite] 1Hosts Lite — not downloaded yet\n  [adaway] AdAway — not downloaded yet"},
        {"both queued",
         [&] {
             // Neither queue is run here, so both installs stay waiting. The next case runs the
             // main queue, which starts the first and leaves the second waiting: installs go one
             // at a time.
             stepped->enqueueInstall("1hosts-lite");
             stepped->enqueueInstall("adaway");
         },
         "Blocklists (2):\n  [1hosts-lite] 1Hosts Lite — waiting…\n  [adaway] AdAway — waiting…"},
        {"the first one downloading", [&] { world.main.runAll(); },
         "Blocklists (2):\n  [1hosts-lite] 1Hosts Lite — downloading…\n  [adaway] AdAway — waiting…"},
        {"the first one checked once downloaded", step,
         "Blocklists (2):\n  [1hosts-lite] 1Hosts Lite — checking…\n  [adaway] AdAway — waiting…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        c.act();
        EXPECT_EQ(listed(), c.text);
    }
    // The stored lists go, as later tests of the binary expect none.
    for (const auto& id : {"1hosts-lite", "adaway"}) EXPECT_TRUE(manager->remove(id));
}

}  // namespace
}  // namespace brenvik::automation::tool_world
