// The texts of the activity and traffic tools over the fixture database, as an agent reads them:
// listing and filter options, sorting, limits and their "… N more (raise limit)." lines, "Did
// you mean", empty ranges.

#include <cmath>
#include <filesystem>
#include <fstream>

#include "activity_world.h"
#include "database/recent_blocked_entry.h"
#include "database/recent_blocked_service.h"
#include "installed_desktop_entries.h"
#include "services/traffic_monitor.h"
#include "tool_text_world.h"

namespace brenvik::automation::tool_world {
namespace {

using Subject = cg::TrafficSubject;

// One second of the filter host's live feed: the apps and destinations as given, the total of
// the apps.
void applyLiveSecond(cg::LiveTrafficStore& store, std::int64_t at, const std::vector<std::pair<Subject, cg::TrafficCounter>>& counters) {
    // The batch belongs to one whole second, given as seconds since 1970, so a caller builds a
    // history by calling this once for each second it wants to fill.
    cg::TrafficLiveBatch batch{at, {}};
    cg::TrafficCounter total;
    for (const auto& [subject, counter] : counters) {
        // This assigns where the total below adds, so a subject may appear only once in a call:
        // given twice, its last counter would stay in the batch while the total held both.
        batch.counters[subject] = counter;
        // Destination counters break down traffic their app's counter already holds. With Firefox
        // at 1025000 bytes down, split into 1000000 and 25000, adding all three would give 2050000
        // for that second.
        if (subject.kind == Subject::Kind::app) total += counter;
    }
    // Written after the loop, so the total is the sum of the app counters even if the caller
    // passed a total of its own. It is set for an empty list too.
    batch.counters[Subject::total()] = total;
    store.apply(batch);
}

// A limit cuts the rows but not the counts in the listings: 26 apps with a limit of 3 give the
// header "26 apps" and "23 more". The tree counts the apps it shows instead, so a limit of 1 gives
// "1 app" and then "16 more apps". Inside the tree, limit_per_app cuts the domains, 35 less 2
// leaving "33 more domains", while the IP addresses have a group of their own below them.
TEST(ToolTextsTest, ActivityAndTrafficTools) {
    // An ofstream doesn't create missing directories. Without this the write below would fail
    // without a word and the history would have no rows to list. An existing directory is no error
    // here.
    std::filesystem::create_directories(cg::FileService::shared()->recentBlockedHistoryURL().parent_path());
    ToolTextWorld world;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // matters because the service is told to read the file right after it.
    std::ofstream(cg::FileService::shared()->recentBlockedHistoryURL())
        << cg::RecentBlockedEntry::arrayToJSON(world.fixture.recentBlocked).dump();
    // The filter host announces the file it wrote; the history an earlier test left is read anew.
    cg::RecentBlockedService::shared()->handleDistributedStoreChange();
    // Has to come before the calls, since the answer to the doubleclick.net search quotes a Block
    // List rule along with its short id.
    world.installFixtureRules();

    // The rows run in order against the same state: six blocked connections are listed, then
    // cleared, then the same listing finds nothing. A row with a third string expects that error
    // code, a row without one expects success. An app may be named by part of its name if only one
    // fits, as "manager" does for NetworkManager; "systemd" fits two, so the answer offers both
    // and picks neither. An app that exists but has nothing in the range or status asked for is
    // also not_found, with a hint to widen the range.
    world.expectTexts({
        {"list_apps", R"({"limit": 3})",
             "26 apps in the last 24h:\n"
             "✓ Firefox      35 domains, 1 IP  3 blocked  ↑395 KB ↓48.8 MB  1h ago  closed\n"
             "✓ Spotify      6 domains  ↑35.7 KB ↓8.48 MB  1h ago  closed\n"
             "✓ Thunderbird  5 domains  ↑103 KB ↓4.52 MB  1h ago  closed\n"
             "… 23 more (raise limit)."},
        {"list_apps", R"({"status": "blocked", "limit": 2})",
             "4 apps in the last 24h:\n"
             "✓ Firefox   3 domains  3 blocked  ↑9.53 KB ↓6.54 MB  1h ago  closed\n"
             "✗ Obsidian  1 domain  1 blocked  ↑15.1 KB ↓10.4 KB  1h ago  closed\n"
             "… 2 more (raise limit)."},
        {"list_apps", R"({"search": "Mozilla", "include_system": false})",
             "2 apps in the last 24h:\n"
             "✓ Firefox      35 domains, 1 IP  3 blocked  ↑395 KB ↓48.8 MB  1h ago  closed\n"
             "✓ Thunderbird  5 domains  ↑103 KB ↓4.52 MB  1h ago  closed"},
        {"list_apps", R"({"country": "se"})",
             "1 app in the last 24h:\n"
             "✓ Spotify  3 domains  ↑13.2 KB ↓1.03 MB  1h ago  closed"},
        {"list_apps", R"({"time_range": "1h"})",
             "0 apps in the last 1h:"},
        {"list_apps", R"({"search": "doubleclick.net", "status": "allowed"})",
             "0 apps in the last 24h:\n"
             "On the Block List (on), matching \"doubleclick.net\" — see list_recently_blocked for its blocked attempts:\n"
             "  [00000001] domain  *.doubleclick.net"},
        {"get_app_connections", R"({"app": "Spotify"})",
             "Spotify — 6 domains, 0 IP addresses in the last 24h\n"
             "Domains:\n"
             "  ✓ apresolve.spotify.com  31.104.30.87  SE  tcp  ↑3.52 KB ↓1.02 MB  1h ago\n"
             "  ✓ audio-ak.spotifycdn.com  31.7.17.174  NL  tcp  ↑203 B ↓4.7 KB  1h ago\n"
             "  ✓ assets0.spotifycdn.com  199.84.197.20  FR  tcp  ↑226 B ↓2.71 MB  1h ago\n"
             "  ✓ dealer.spotify.com  157.58.162.136  SE  tcp  ↑9.23 KB ↓1.64 KB  1h ago\n"
             "  ✓ spclient.wg.spotify.com  23.59.128.8  SE  tcp  ↑459 B ↓5.75 KB  1h ago\n"
             "  ✓ i.scdn.co  34.8.84.173  GB  tcp  ↑22.1 KB ↓4.73 MB  1h ago"},
        {"get_app_connections", R"({"app": "org.mozilla.firefox", "limit": 3, "status": "blocked"})",
             "Firefox — 3 domains, 0 IP addresses in the last 24h\n"
             "Domains:\n"
             "  ✗ stats.g.doubleclick.net  209.97.211.143  US  tcp  ↑4.65 KB ↓18.3 KB  1h ago\n"
             "  ✗ connect.facebook.net  64.167.247.127  IE  tcp  ↑4.73 KB ↓6.5 MB  1h ago\n"
             "  ✗ securepubads.g.doubleclick.net  54.154.156.63  US  tcp  ↑153 B ↓17.5 KB  1h ago"},
        {"get_app_connections", R"({"app": "Telegram Desktop", "limit": 1})",
             "Telegram Desktop — 0 domains, 3 IP addresses in the last 24h\n"
             "IP addresses:\n"
             "  ✓ 149.154.167.51  NL  tcp  ↑2.2 KB ↓34.7 KB  1h ago\n"
             "… 2 more (raise limit)."},
        {"get_app_connections", R"({"app": "manager"})",
             "NetworkManager — 1 domain, 0 IP addresses in the last 24h\n"
             "Domains:\n"
             "  ✓ network-test.debian.org  54.28.90.254  NL  tcp  ↑1.01 KB ↓435 KB  1h ago"},
        {"get_app_connections", R"({"app": "systemd"})",
             "No app named \"systemd\" used the network while Brenvik was watching. Did you mean: systemd-resolved, systemd-timesyncd?", "not_found"},
        {"get_app_connections", R"({"app": "nothing here"})",
             "No app named \"nothing here\" used the network while Brenvik was watching. Use list_apps to see the apps with activity.", "not_found"},
        {"get_app_connections", R"({"app": "Signal", "status": "blocked"})",
             "Signal has no network activity in the last 24h. Try a longer time_range.", "not_found"},
        {"get_app_connections", R"({"app": "Signal", "time_range": "1h"})",
             "Signal has no network activity in the last 1h. Try a longer time_range.", "not_found"},
        {"get_activity_tree", R"({"limit": 1, "limit_per_app": 2, "include_system": false})",
             "Activity in the last 24h: 1 app\n"
             "✓ Firefox — 35 domains, 1 IP\n"
             "├─ ✓ www.mozilla.org  US-CA  tcp  ↑11.1 KB ↓6.15 MB  1h ago\n"
             "├─ ✓ www.lemonde.fr  FR  tcp  ↑199 B ↓8.07 KB  1h ago\n"
             "├─ … 33 more domains\n"
             "└─ IP Addresses (1)\n"
             "   └─ ✓ 93.187.191.130  DE  tcp  ↑224 B ↓5.44 MB  1h ago\n"
             "… 16 more apps (raise limit)."},
        {"get_activity_tree", R"({"limit": 2, "limit_per_app": 1, "status": "blocked"})",
             "Activity in the last 24h: 2 apps\n"
             "✓ Firefox — 3 domains\n"
             "├─ ✗ stats.g.doubleclick.net  US  tcp  ↑4.65 KB ↓18.3 KB  1h ago\n"
             "└─ … 2 more domains\n"
             "✗ Obsidian — 1 domain\n"
             "└─ ✗ releases.obsidian.md  US  tcp  ↑15.1 KB ↓10.4 KB  1h ago\n"
             "… 2 more apps (raise limit)."},
        {"get_activity_tree", R"({"time_range": "15m"})",
             "Activity in the last 15m: 0 apps"},
        {"list_countries", R"({})",
             "31 countries in the last 24h:\n"
             "  United States — 31 connections, 3 blocked, 13 apps: Chromium, Discord, Firefox, Obsidian, …\n"
             "  Germany — 11 connections, 7 apps: Firefox, Slack, Steam, Thunderbird, …\n"
             "  US-VA — 11 connections, 4 apps: Firefox, Slack, Visual Studio Code, ssh\n"
             "  US-CA — 8 connections, 3 apps: Dropbox, Firefox, Zoom\n"
             "  Netherlands — 6 connections, 5 apps: Firefox, NetworkManager, Spotify, Telegram Desktop, …\n"
             "  US-WA — 5 connections, 1 blocked, 2 apps: Steam, Visual Studio Code\n"
             "  France — 4 connections, 3 apps: Firefox, Spotify, Zoom\n"
             "  United Kingdom — 4 connections, 2 apps: Firefox, Spotify\n"
             "  Australia — 3 connections, 3 apps: Chromium, Firefox, systemd-resolved\n"
             "  Ireland — 3 connections, 1 blocked, 3 apps: Firefox, Thunderbird, Visual Studio Code\n"
             "  Sweden — 3 connections, 1 app: Spotify\n"
             "  Canada — 2 connections, 2 apps: Chromium, Firefox\n"
             "  Japan — 2 connections, 2 apps: Chromium, Steam\n"
             "  Singapore — 2 connections, 1 blocked, 2 apps: Firefox, Telegram Desktop\n"
             "  US-OR — 2 connections, 1 app: Firefox\n"
             "  Brazil — 1 connection, 1 app: Chromium\n"
             "  Switzerland — 1 connection, 1 app: systemd-resolved\n"
             "  China — 1 connection, 1 app: Chromium\n"
             "  Finland — 1 connection, 1 app: Slack\n"
             "  Hong Kong SAR China — 1 connection, 1 app: Firefox\n"
             "  India — 1 connection, 1 app: Chromium\n"
             "  South Korea — 1 connection, 1 app: Chromium\n"
             "  New Zealand — 1 connection, 1 app: Chromium\n"
             "  Russia — 1 connection, 1 app: Chromium\n"
             "  US-FL — 1 connection, 1 app: Telegram Desktop\n"
             "  US-GA — 1 connection, 1 app: Firefox\n"
             "  US-NJ — 1 connection, 1 app: Firefox\n"
             "  US-NY — 1 connection, 1 app: Thunderbird\n"
             "  US-PA — 1 connection, 1 app: Firefox\n"
             "  US-UT — 1 connection, 1 app: curl\n"
             "  South Africa — 1 connection, 1 app: Chromium"},
        {"list_countries", R"({"time_range": "1h"})",
             "0 countries in the last 1h:"},
        {"list_recently_blocked", R"({})",
             "Recently blocked (6):\n"
             "✗ Firefox → stats.g.doubleclick.net:443 (domain on the Block List), 1h ago\n"
             "✗ Firefox → connect.facebook.net:443 (domain on the Block List), 1h ago\n"
             "✗ Obsidian → releases.obsidian.md:443 (app on the Block List), 1h ago\n"
             "✗ Telegram Desktop → 91.108.56.130:443 (domain on the Block List), 1h ago\n"
             "✗ Firefox → securepubads.g.doubleclick.net:443 (domain on the Block List), 1h ago\n"
             "✗ Visual Studio Code → dc.services.visualstudio.com:443 (domain on the Block List), 1h ago"},
        {"clear_recently_blocked", R"({})",
             "Cleared 6 recently blocked connections."},
        {"list_recently_blocked", R"({})",
             "Nothing was blocked recently."},
        {"clear_network_activity", R"({"confirm": true})",
             "Brenvik is still starting. Try again in a moment.", "unavailable"},
        {"get_bandwidth_usage", R"({"timeframe": "five_minutes", "limit": 3})",
         "Last 5 minutes: ↓ 0 B  ↑ 0 B\n"
         "No traffic recorded in this period."},
        {"get_bandwidth_usage", R"({"app": "Spotify"})",
             "Spotify · Current Hour: ↓ 0 B  ↑ 0 B\n"
             "No traffic recorded in this period."},
        {"get_bandwidth_usage", R"({"app": "nothing here"})",
             "No app named \"nothing here\" used the network while Brenvik was watching. Use list_apps to see the apps with activity.", "not_found"},
        {"get_live_traffic", R"({})",
             "Now: ↓ 0 B/s  ↑ 0 B/s (filtered apps)\n"
             "Network interfaces: ↓ 0 B/s  ↑ 0 B/s\n"
             "No app is using the network right now."},

    });
}

// The apps of the last ten seconds, the current one included, per second rounded down; the
// filtered speed over the three whole seconds before the current one; `limit` keeps the busiest.
TEST(ToolTextsTest, LiveTrafficOfTheLastTenSeconds) {
    ToolTextWorld world;
    // This is the shared store that the tool reads, so what the test applies here is what
    // get_live_traffic answers from.
    auto& store = brenvik::services::TrafficMonitor::shared().store();
    // The counters have to carry the program's own traffic key for the row to show its name. The
    // name must be one the fixture holds, as the result is dereferenced at once.
    const auto key = [&world](const char* name) { return world.fixture.program(name)->trafficProcessKey(); };
    // Rounds down to the whole second, the unit in which the store counts: 1000.9 becomes 1000.
    const auto second = [] { return static_cast<std::int64_t>(std::floor(cg::platform::WallClock::system()->secondsSince1970())); };
    // All offsets hang on the one second passed in, so the caller can tell afterwards whether the
    // picture still fitted the clock when the tool answered.
    const auto fill = [&](std::int64_t now) {
        // A repeated attempt has to start empty. Otherwise the Firefox bytes of the attempt before
        // would by then lie in a past second and count towards the speed.
        store.reset();
        // The ten seconds run from now - 9 to now. If this one were counted, Spotify would show
        // 50090 B/s down, (500000 + 900) / 10, in place of 90.
        applyLiveSecond(store, now - 10, {{Subject::app(key("Spotify")), {500000, 500000}}});  // outside the ten seconds
        // The oldest second that still counts. The tool's 15 bytes over ten seconds are 1.5 and
        // show as 1 B/s; Signal's 9 bytes are 0.9 and show as 0 B/s, yet its row stays because it
        // did have traffic. The path belongs to no fixture program, so its last part serves as the
        // name.
        applyLiveSecond(store, now - 9, {{Subject::app("/opt/gone/tool"), {0, 15}}, {Subject::app(key("Signal")), {0, 9}}});
        // These three whole seconds alone make up the speed: 3 × 300 / 3 is 300 B/s down and 3 ×
        // 30 / 3 is 30 B/s up. Spotify's own row spreads the same bytes over ten seconds, which
        // gives 90 and 9.
        for (int back = 1; back <= 3; ++back) applyLiveSecond(store, now - back, {{Subject::app(key("Spotify")), {30, 300}}});
        // This second: in the apps, not yet in the speed.
        applyLiveSecond(store, now, {{Subject::app(key("Firefox")), {0, 20000}}});
    };
    // The same in both cases, because limit touches the rows and not the speeds. The interface
    // line stays at zero: the counters applied here are for apps and their total, none for an
    // interface.
    const std::string speeds = "Now: ↓ 300 B/s  ↑ 30 B/s (filtered apps)\nNetwork interfaces: ↓ 0 B/s  ↑ 0 B/s\n";
    struct Case {
        const char* arguments;
        std::string text;
    };
    // Firefox leads with 20000 bytes in the current second, 2000 B/s over ten seconds, written as
    // 2 KB/s since the units are decimal. Its bytes are missing from the 300 B/s above, which is
    // how the test tells the two time spans apart.
    const Case cases[] = {
        {"{}", speeds + "Active apps (last 10 s):\n"
                        "  Firefox: ↓ 2 KB/s  ↑ 0 B/s\n"
                        "  Spotify: ↓ 90 B/s  ↑ 9 B/s\n"
                        "  tool: ↓ 1 B/s  ↑ 0 B/s\n"
                        "  Signal: ↓ 0 B/s  ↑ 0 B/s"},
        {R"({"limit": 1})", speeds + "Active apps (last 10 s):\n  Firefox: ↓ 2 KB/s  ↑ 0 B/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The store counts in wall-clock seconds: a call that straddles a second is made again.
        ToolTextWorld::Answer answer;
        // Ends at the first attempt that stays within one second. After five that don't, the last
        // answer is the one compared.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Read once and used both for filling and for the check after the call, so the two
            // can't disagree about which second was meant.
            const auto now = second();
            fill(now);
            answer = world.call("get_live_traffic", c.arguments);
            // The same second before and after means the tool saw the seconds exactly as they were
            // laid out. One second later Firefox would have entered the speed, (20000 + 300 + 300)
            // / 3, and Spotify's 500000 would be further outside still.
            if (second() == now) break;
        }
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.text, c.text);
    }
    // The store outlives this test, and other tests expect zero figures from it.
    store.reset();
}

// The busiest apps of the last five minutes, or the busiest destinations of one app: the store's
// order (largest total first), each row's own figures, names padded to the longest (at most 32
// characters), and `limit` cutting the rows but not the total.
TEST(ToolTextsTest, BandwidthUsageBreakdownRows) {
    ToolTextWorld world;
    // A second Firefox, run from the user's home without a desktop entry: another traffic key.
    {
        // The recorder adds to this world's fixture, and the braces end its life before the tools
        // are called.
        cg::fixture::ActivityRecorder recorder(world.fixture);
        cg::fixture::FixtureProgram program;
        // The same name as the fixture's Firefox on purpose: the name then stands for two apps,
        // while each traffic key still stands for one.
        program.name = "Firefox";
        // This path turns up as the program's traffic key in the rows below, whereas the other
        // Firefox is known as org.mozilla.firefox.
        program.executablePath = "/home/ana/firefox/firefox";
        // Has to come before the recording, which refers to the program by its index in this list.
        world.fixture.programs.push_back(program);
        // The index is that of the program just added. The connection gives the second Firefox
        // activity of its own, five seconds before the fixture's present.
        recorder.record(world.fixture.programs.size() - 1, "addons.mozilla.org", "203.0.113.7", "DE", world.fixture.now - 5);
    }
    // Two programs now bear this name, and the lookup has to give the fixture's own: the figures
    // applied under this key are expected back under org.mozilla.firefox. The key is kept as a
    // string, so it doesn't depend on the program list staying as it is.
    const std::string firefox = world.fixture.program("Firefox")->trafficProcessKey();
    const std::string spotify = world.fixture.program("Spotify")->trafficProcessKey();
    // Of no recorded program: the key names the row.
    const std::string unknown = "org.example.TheLongestDesktopEntryName";
    auto& store = brenvik::services::TrafficMonitor::shared().store();
    // The totals below are exact sums, so any traffic left from another test would change them.
    store.reset();
    // No repeated attempts are needed here: the traffic lies 20 and 30 seconds back, far inside
    // the five minutes, and a call that takes a second or two longer still sees all of it.
    const auto now = static_cast<std::int64_t>(std::floor(cg::platform::WallClock::system()->secondsSince1970()));
    // {uploaded, downloaded}; each app's figures come in two seconds, summed in the rows.
    for (const std::int64_t at : {now - 30, now - 20}) {
        // The apps sum to 1426508 bytes down and 26100 up in each second. Twice that is 2853016
        // and 52200, shown as 2.85 MB and 52.2 KB. The two Firefox destinations take no part in
        // that sum.
        applyLiveSecond(store, at,
                        {{Subject::app(firefox), {21000, 1025000}},
                         {Subject::destinationFor(firefox, "www.mozilla.org", "151.101.1.91"), {20000, 1000000}},
                         {Subject::destinationFor(firefox, std::nullopt, "93.184.216.34"), {1000, 25000}},
                         {Subject::app(spotify), {4500, 350000}},
                         {Subject::app("/home/ana/firefox/firefox"), {100, 1500}},
                         {Subject::app("/opt/gone/tool"), {0, 8}},
                         {Subject::app(unknown), {500, 50000}}});
    }
    // "Firefox" and "Spotify" padded to the widest name, cut to 32.
    const std::string pad32 = std::string(32 - 7, ' ');
    // The name column is as wide as the longest name among the rows shown. The 38 characters of
    // the unknown key are cut to 32 and set the width in the first row; with a limit of 2 that
    // name is gone and "Firefox" needs no padding. The app id picks one program and so gives its
    // destinations, while the name "Firefox" picks both and gives a row for each, with 42000 + 200
    // bytes up in the total.
    world.expectTexts({
        {"get_bandwidth_usage", R"({"timeframe": "five_minutes"})",
             "Last 5 minutes: ↓ 2.85 MB  ↑ 52.2 KB\n"
             "Busiest apps:\n"
             "  Firefox" + pad32 + "  ↓ 2.05 MB  ↑ 42 KB\n"
             "  Spotify" + pad32 + "  ↓ 700 KB  ↑ 9 KB\n"
             "  org.example.TheLongestDesktopEnt  ↓ 100 KB  ↑ 1 KB\n"
             "  Firefox" + pad32 + "  ↓ 3 KB  ↑ 200 B\n"
             "  tool" + std::string(28, ' ') + "  ↓ 16 B  ↑ 0 B"},
        {"get_bandwidth_usage", R"({"timeframe": "five_minutes", "limit": 2})",
             "Last 5 minutes: ↓ 2.85 MB  ↑ 52.2 KB\n"
             "Busiest apps:\n"
             "  Firefox  ↓ 2.05 MB  ↑ 42 KB\n"
             "  Spotify  ↓ 700 KB  ↑ 9 KB"},
        {"get_bandwidth_usage", R"({"timeframe": "five_minutes", "app": "org.mozilla.firefox"})",
             "Firefox · Last 5 minutes: ↓ 2.05 MB  ↑ 42 KB\n"
             "Busiest destinations:\n"
             "  www.mozilla.org  ↓ 2 MB  ↑ 40 KB\n"
             "  93.184.216.34    ↓ 50 KB  ↑ 2 KB"},
        // Both Firefoxes: a set of apps, named once in the label.
        {"get_bandwidth_usage", R"({"timeframe": "five_minutes", "app": "Firefox"})",
             "Firefox · Last 5 minutes: ↓ 2.05 MB  ↑ 42.2 KB\n"
             "Busiest apps:\n"
             "  Firefox  ↓ 2.05 MB  ↑ 42 KB\n"
             "  Firefox  ↓ 3 KB  ↑ 200 B"},
        // Traffic but no destination known: the total alone.
        {"get_bandwidth_usage", R"({"timeframe": "five_minutes", "app": "Spotify"})",
             "Spotify · Last 5 minutes: ↓ 700 KB  ↑ 9 KB"},
    });
    // The rows as the JSON gives them: a destination's kind, an app's key.
    const std::pair<const char*, const char*> tops[] = {
        {R"({"timeframe": "five_minutes", "app": "org.mozilla.firefox"})", R"([
            {"name": "www.mozilla.org", "type": "domain", "downloaded": 2000000, "uploaded": 40000},
            {"name": "93.184.216.34", "type": "ip", "downloaded": 50000, "uploaded": 2000}])"},
        {R"({"timeframe": "five_minutes", "app": "Firefox"})", R"([
            {"name": "Firefox", "type": "app", "process_key": "org.mozilla.firefox", "downloaded": 2050000, "uploaded": 42000},
            {"name": "Firefox", "type": "app", "process_key": "/home/ana/firefox/firefox", "downloaded": 3000, "uploaded": 200}])"},
    };
    // The text rounds 2050000 to 2.05 MB and shows two rows with the same name. The JSON keeps
    // whole bytes, and its process_key tells the two apart.
    for (const auto& [arguments, top] : tops) {
        SCOPED_TRACE(arguments);
        const auto answer = world.call("get_bandwidth_usage", arguments);
        // A failed call stops the test here with its text, before the result is searched for
        // "top", which throws if the key is absent.
        ASSERT_TRUE(answer.ok) << answer.text;
        // Compared as parsed JSON, so spacing and the order of keys don't matter, but the order of
        // the rows does.
        EXPECT_EQ(answer.result.at("top"), nlohmann::json::parse(top));
    }
    // Leaves the shared store empty for whichever test runs next.
    store.reset();
}

// A Linux system keeps nearly every program under /usr: GNOME Software, which a desktop entry
// launches, is an app; curl, without one, is System; the listing and the tree agree.
TEST(ToolTextsTest, ProgramsADesktopEntryLaunchesAreAppsInEveryListing) {
    // Declared before the world, so the desktop entries can already be looked up while the world
    // is built, and are still there when it is torn down.
    cg::testing::ScopedBundleLookup entries(std::make_shared<cg::testing::InstalledDesktopEntries>());
    ToolTextWorld world;
    // The search takes the executable's name, while the row shows the app's name, Software. The
    // curl rows make the contrast: with include_system false the listing finds no app, and the
    // tree, which leaves the option out, counts curl as a system process under its own heading and
    // not among the apps.
    world.expectTexts({
        {"list_apps", R"({"search": "gnome-software", "include_system": false})",
             "1 app in the last 24h:\n"
             "✓ Software  2 domains  ↑40.9 KB ↓1.72 KB  1h ago  closed"},
        {"list_apps", R"({"search": "/usr/bin/curl", "include_system": false})",
             "0 apps in the last 24h:"},
        {"get_activity_tree", R"({"search": "gnome-software", "limit_per_app": 1})",
             "Activity in the last 24h: 1 app\n"
             "✓ Software — 2 domains\n"
             "├─ ✓ flathub.org  US  tcp  ↑13.5 KB ↓451 B  1h ago\n"
             "└─ … 1 more domains"},
        {"get_activity_tree", R"({"search": "/usr/bin/curl", "limit_per_app": 1})",
             "Activity in the last 24h: 0 apps and 1 system process\n"
             "System (1 process)\n"
             "└─ ✓ curl — 2 domains\n"
             "   ├─ ✓ example.com  US  tcp  ↑217 B ↓1.35 MB  1h ago\n"
             "   └─ … 1 more domains"},
    });
}

// Clearing waits for the filter host's answer: done, refused, or never given (the table's own
// timeout ends the wait).
TEST(ToolTextsTest, ClearingActivityWaitsForTheFilterHost) {
    // This world lets the test move the clock and play the filter host, which the table of
    // expected texts has no way to do.
    brenvik::testing::ActivityWorld world;
    AutomationCommandRouter::Environment environment;
    // The router takes its time from the world, so the waits below pass when the test advances the
    // clock and not in real seconds.
    environment.clock = world.main.clock();
    // Refers to the world by reference, which holds because the world is declared before the
    // router and so outlives it.
    environment.flowList = [&world] { return world.model.get(); };
    AutomationCommandRouter router(environment);
    struct Case {
        const char* name;
        std::optional<bool> answer;  // none: the filter host stays silent
        std::string text;
    };
    // A refusal and silence get the same text, so whoever asked can't tell from it which of the
    // two happened.
    const std::string failure =
        "The filter service couldn't confirm that the activity was cleared. Make sure it's installed and running, then try again.";
    // The silent case stands last, so no request that was never answered is carried over into
    // another case.
    const Case cases[] = {
        {"cleared", true, "Cleared all recorded network activity. Rules and settings were kept."},
        {"refused", false, failure},
        {"silent", std::nullopt, failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty until the callback runs, which is how the checks below tell "not answered yet"
        // from "answered with an error".
        std::optional<AutomationCallResponse> response;
        // With confirm set, the command goes on to ask the filter host. It returns before there is
        // an answer, and the callback fills in the response later.
        router.execute("clear_network_activity", JSON::object({{"confirm", true}}),
                       ::automation::AutomationCaller(std::optional<std::string>("cli")),
                       [&response](AutomationCallResponse r) { response = std::move(r); });
        // Gives the command time to send its request. An answer at this point would claim a result
        // that the filter host hasn't given.
        world.main.advance(std::chrono::seconds(1));
        EXPECT_FALSE(response) << "answered before the filter host did";
        // Tests whether there is an answer, not what it is: the refused case holds false and still
        // replies.
        if (c.answer) world.answerClearRequest(*c.answer);
        // In the silent case nothing but the timeout can end the wait, so the 13 seconds passed in
        // all have to reach beyond it.
        world.main.advance(std::chrono::seconds(12));
        world.settle();
        // Stops here if no answer came, as the checks below read through the optional.
        ASSERT_TRUE(response);
        // An empty optional compared with true gives false, so the silent case expects a failure
        // just as the refused one does.
        EXPECT_EQ(response->ok, c.answer == true);
        // Takes the error's message if there is one, else the text. A response with neither
        // compares as an empty string and fails.
        EXPECT_EQ(response->error ? response->error->message() : response->text.value_or(""), c.text);
    }
}

}  // namespace
}  // namespace brenvik::automation::tool_world
