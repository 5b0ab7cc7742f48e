// The texts of the tools that explain one app or one destination: the verdict's reason under
// each mode and list, and the caps of the destination reports (12 related names, then "+N
// more"; 3 names per app).

#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>

#include "integration/code_signature_info.h"
#include "integration/internet_access_policy_lookup.h"
#include "temp_dir.h"

#include "tool_text_world.h"

namespace brenvik::automation::tool_world {
namespace {

TEST(ToolTextsTest, AppAndDestinationDetailTools) {
    ToolTextWorld world;
    world.installFixtureRules();
    // One program reached 14 hosts under one domain, each at its own address.
    {
        cg::fixture::ActivityRecorder recorder(world.fixture);
        std::size_t curl = 0;
        while (world.fixture.programs[curl].name != "curl") ++curl;
        for (int i = 1; i <= 14; ++i) {
            recorder.record(curl, "cdn" + std::to_string(i) + ".caps.example", "198.51.100." + std::to_string(i), "NL",
                            world.fixture.now - 30 + i);
        }
    }
    auto& policy = cg::ConnectionPolicyService::shared();
    // Which of the fixture's hours fall into today, this week and this month depends on the
    // clock of the run; the hour before the newest connection never falls into this hour.
    // The fixture's history amounts follow the clock of the run too; that they are read at all
    // is checked below.
    world.normalised = [](std::string text) {
        text = std::regex_replace(text, std::regex("(today|this week|this month) ↓ [^·\n]*?( ·|$)"), "$1 ↓ …$2");
        return std::regex_replace(text, std::regex("↓ [0-9.]+ [KMGT]?B  ↑ [0-9.]+ [KMGT]?B  1h ago"), "↓ …  ↑ …  1h ago");
    };

    world.expectTexts({
        {"get_app_details", R"({"app": "Obsidian"})",
             "Obsidian (md.obsidian)\n"
             "Executable: /opt/Obsidian/obsidian\n"
             "Signature: invalid (The file or folder was not found.)\n"
             "Status: ✗ blocked — on the Block List (/opt/Obsidian/obsidian)\n"
             "Activity (24h): 1 domain, 0 IPs, 1 blocked, countries: US, last seen 1h ago\n"
             "Busiest destinations:\n"
             "  ✗ releases.obsidian.md  157.2.136.91  US  tcp  ↑15.1 KB ↓10.4 KB  1h ago\n"
             "Bandwidth: now ↓ 0 B/s ↑ 0 B/s · this hour ↓ 0 B  ↑ 0 B · today ↓ … · this week ↓ … · this month ↓ …"},
        {"get_app_details", R"({"app": "/opt/firefox/firefox", "time_range": "1h"})",
             "Firefox (org.mozilla.firefox)\n"
             "Executable: /opt/firefox/firefox\n"
             "Signature: invalid (The file or folder was not found.)\n"
             "Status: ✓ allowed — Allow All mode\n"
             "Activity (1h): none\n"
             "Bandwidth: now ↓ 0 B/s ↑ 0 B/s · this hour ↓ 0 B  ↑ 0 B · today ↓ … · this week ↓ … · this month ↓ …"},
        {"get_app_details", R"({"app": "Spot"})",
             "Spotify (com.spotify.Client)\n"
             "Executable: /opt/spotify/spotify\n"
             "Signature: invalid (The file or folder was not found.)\n"
             "Status: ✓ allowed — Allow All mode\n"
             "Activity (24h): 6 domains, 0 IPs, countries: FR, GB, NL, SE, last seen 1h ago\n"
             "Busiest destinations:\n"
             "  ✓ i.scdn.co  34.8.84.173  GB  tcp  ↑22.1 KB ↓4.73 MB  1h ago\n"
             "  ✓ assets0.spotifycdn.com  199.84.197.20  FR  tcp  ↑226 B ↓2.71 MB  1h ago\n"
             "  ✓ apresolve.spotify.com  31.104.30.87  SE  tcp  ↑3.52 KB ↓1.02 MB  1h ago\n"
             "  ✓ dealer.spotify.com  157.58.162.136  SE  tcp  ↑9.23 KB ↓1.64 KB  1h ago\n"
             "  ✓ spclient.wg.spotify.com  23.59.128.8  SE  tcp  ↑459 B ↓5.75 KB  1h ago\n"
             "  ✓ audio-ak.spotifycdn.com  31.7.17.174  NL  tcp  ↑203 B ↓4.7 KB  1h ago\n"
             "Bandwidth: now ↓ 0 B/s ↑ 0 B/s · this hour ↓ 0 B  ↑ 0 B · today ↓ … · this week ↓ … · this month ↓ …"},
        {"get_domain_details", R"({"domain": "caps.example", "include_subdomains": true})",
             "Domain caps.example and its subdomains · NL Netherlands\n"
             "IP addresses: 198.51.100.1, 198.51.100.10, 198.51.100.11, 198.51.100.12, 198.51.100.13, 198.51.100.14, 198.51.100.2, 198.51.100.3, 198.51.100.4, 198.51.100.5, 198.51.100.6, 198.51.100.7, +2 more\n"
             "Rules: none name it\n"
             "1 app in the last 24h (bandwidth over the same period):\n"
             "  ✓ curl  cdn1.caps.example, cdn10.caps.example, cdn11.caps.example  ↓ …  ↑ …  1h ago"},
        {"get_domain_details", R"({"domain": " Connect.Facebook.NET. "})",
             "Domain connect.facebook.net · IE Ireland\n"
             "IP addresses: 64.167.247.127\n"
             "Block List: connect.facebook.net\n"
             "1 app in the last 24h (bandwidth over the same period):\n"
             "  ✗ Firefox  connect.facebook.net  ↓ …  ↑ …  1h ago"},
        {"get_domain_details", R"({"domain": "never.example", "time_range": "7d"})",
             "Domain never.example\n"
             "Rules: none name it\n"
             "No app connected to it in the last 7d."},
        {"get_ip_details", R"({"ip": "198.51.100.3"})",
             "IP address 198.51.100.3 · NL Netherlands\n"
             "Domains: cdn3.caps.example\n"
             "Rules: none name it\n"
             "1 app in the last 24h (bandwidth over the same period):\n"
             "  ✓ curl  cdn3.caps.example  ↓ …  ↑ …  1h ago"},
        {"get_ip_details", R"({"ip": "91.108.56.130"})",
             "IP address 91.108.56.130 · SG Singapore\n"
             "Block List: 91.108.56.130\n"
             "1 app in the last 24h (bandwidth over the same period):\n"
             "  ✗ Telegram Desktop  91.108.56.130  ↓ …  ↑ …  1h ago"},
    });
    policy.setMode(cg::ConnectionHandlingMode::blockAll);
    world.main.runAll();
    world.expectTexts({
        {"get_app_details", R"({"app": "Signal", "time_range": "15m"})",
             "Signal (org.signal.Signal)\n"
             "Executable: /opt/Signal/signal-desktop\n"
             "Signature: invalid (The file or folder was not found.)\n"
             "Status: ✓ allowed — on the Allow List (/opt/Signal/signal-desktop)\n"
             "Activity (15m): none\n"
             "Bandwidth: now ↓ 0 B/s ↑ 0 B/s · this hour ↓ 0 B  ↑ 0 B · today ↓ … · this week ↓ … · this month ↓ …"},
        {"get_app_details", R"({"app": "Spotify", "time_range": "15m"})",
             "Spotify (com.spotify.Client)\n"
             "Executable: /opt/spotify/spotify\n"
             "Signature: invalid (The file or folder was not found.)\n"
             "Status: ✗ blocked — Block All mode, and it isn't on the Allow List\n"
             "Activity (15m): none\n"
             "Bandwidth: now ↓ 0 B/s ↑ 0 B/s · this hour ↓ 0 B  ↑ 0 B · today ↓ … · this week ↓ … · this month ↓ …"},
    });
    policy.setMode(cg::ConnectionHandlingMode::askUnknown);
    world.main.runAll();
    world.expectTexts({
        {"get_app_details", R"({"app": "Spotify", "time_range": "15m"})",
             "Spotify (com.spotify.Client)\n"
             "Executable: /opt/spotify/spotify\n"
             "Signature: invalid (The file or folder was not found.)\n"
             "Status: ? needs approval — Require Approval mode: not on a list, so Brenvik asks before it connects\n"
             "Activity (15m): none\n"
             "Bandwidth: now ↓ 0 B/s ↑ 0 B/s · this hour ↓ 0 B  ↑ 0 B · today ↓ … · this week ↓ … · this month ↓ …"},
        {"get_app_details", R"({"app": "Obsidian", "time_range": "15m"})",
             "Obsidian (md.obsidian)\n"
             "Executable: /opt/Obsidian/obsidian\n"
             "Signature: invalid (The file or folder was not found.)\n"
             "Status: ✗ blocked — on the Block List (/opt/Obsidian/obsidian)\n"
             "Activity (15m): none\n"
             "Bandwidth: now ↓ 0 B/s ↑ 0 B/s · this hour ↓ 0 B  ↑ 0 B · today ↓ … · this week ↓ … · this month ↓ …"},
    });
    policy.setMode(cg::ConnectionHandlingMode::allowAll);

    // Fault mended: the history store read no database, so every amount here was zero.
    const auto telegram = world.call("get_ip_details", R"({"ip": "91.108.56.130"})");
    EXPECT_NE(telegram.text.find("Telegram Desktop  91.108.56.130  ↓ "), std::string::npos) << telegram.text;
    EXPECT_EQ(telegram.text.find("↓ 0 B  ↑ 0 B"), std::string::npos) << telegram.text;
}

TEST(ToolTextsTest, AppDetailsNameThePackageAndItsMaintainer) {
    using Info = cg::CodeSignatureInfo;
    const Info packaged{"/usr/bin/curl", true, 0, "Installed from a package and unmodified.", std::string("curl"),
                        std::string("Debian curl Maintainers <team+curl@tracker.debian.org>"), {"Debian"}};
    const Info modified{"/usr/bin/ls", false, -67061, "The file was modified after its package installed it.",
                        std::string("coreutils"), std::string("Michael Stone <mstone@debian.org>"), {"Debian"}};
    const Info unpackaged{"/home/ana/bin/tool", false, -67062, "The file is not installed by a system package.", std::nullopt,
                          std::nullopt, {}};
    const std::pair<Info, std::string> cases[] = {
        {packaged, "Signature: valid · Package curl · Maintainer Debian curl Maintainers <team+curl@tracker.debian.org> · "
                   "installed from system packages"},
        {modified, "Signature: invalid (The file was modified after its package installed it.) · Package coreutils · "
                   "Maintainer Michael Stone <mstone@debian.org>"},
        {unpackaged, "Signature: invalid (The file is not installed by a system package.)"},
    };
    for (const auto& [info, line] : cases) EXPECT_EQ(signatureLine(info), line) << info.path;
}

// In Block All mode a program from the system's packages is let through by the exemption: the
// reason says so only when its package check holds, else the verdict is an exception.
TEST(ToolTextsTest, AnAppAllowedInBlockAllModeSaysWhy) {
    ToolTextWorld world({}, 20);
    auto& policy = cg::ConnectionPolicyService::shared();
    const bool exemption = policy.allowApplePrograms();
    policy.setMode(cg::ConnectionHandlingMode::blockAll);
    ASSERT_TRUE(policy.setAllowApplePrograms(true));
    world.main.runAll();
    // dpkg is on every Debian system and comes from its packages.
    const cg::Process dpkg(0, "dpkg", "/usr/bin/dpkg", 0, 0, 0, world.fixture.now);
    // Classified once per process: a later test finds it done.
    policy.warmAppleProgramSigningCacheIfNeeded({dpkg.executablePath()}).wait();
    ASSERT_EQ(policy.cachedDecision(nullptr, &dpkg), cg::ConnectionPolicyDecision::allowed);

    cg::CodeSignatureInfo packaged{"/usr/bin/dpkg", true, 0, "valid", "dpkg", "Dpkg Developers", {"Debian"}};
    cg::CodeSignatureInfo changed = packaged;
    changed.isValid = false;
    struct Case {
        const char* name;
        const cg::CodeSignatureInfo* signature;
        std::string line;
    };
    const Case cases[] = {
        {"from the packages", &packaged, "✓ allowed — programs installed from system packages are allowed"},
        {"changed since", &changed, "✓ allowed — allowed by an exception"},
        {"not inspected", nullptr, "✓ allowed — allowed by an exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [object, line] = explainAppPolicy(dpkg, c.signature, ReportedVerdicts(true));
        EXPECT_EQ(line, c.line);
        const auto json = object.toNlohmann();
        EXPECT_EQ(json.value("status", ""), "allowed");
        EXPECT_EQ(json.value("connection_mode", ""), "block_all");
        EXPECT_EQ(json.at("allow_rules"), nlohmann::json::array());
        EXPECT_FALSE(json.contains("block_rule"));
    }
    policy.setAllowApplePrograms(exemption);
    policy.setMode(cg::ConnectionHandlingMode::allowAll);
    world.main.runAll();
}

// The report's lines of a running pid, a remembered decision, a wait for approval and the
// internet-access policy an app folder declares.
TEST(ToolTextsTest, AppDetailsSayItsPidDecisionWaitAndPolicy) {
    // A program in an app folder whose policy declares 21 connections, one more than the report's
    // object lists: the line counts them all. The folder counts as its package's, unmodified (the
    // lookup's own tests check that rule).
    cg::testing::TempDir dir;
    const auto bundle = dir / "Notes.app";
    cg::testing::writeFile(bundle / "Contents/Info.plist",
                           R"(<plist version="1.0"><dict><key>CFBundleName</key><string>Notes</string></dict></plist>)");
    std::string declared;
    for (int i = 1; i <= 21; ++i) {
        declared += "<dict><key>Host</key><string>sync" + std::to_string(i) +
                    ".notes.example</string><key>Purpose</key><string>Syncs your notes.</string></dict>";
    }
    cg::testing::writeFile(bundle / "Contents/Resources/InternetAccessPolicy.plist",
                           "<plist version=\"1.0\"><dict><key>ApplicationDescription</key><string>Keeps notes in sync.</string>"
                           "<key>DeveloperName</key><string>Example Software</string><key>Connections</key><array>" +
                               declared + "</array></dict></plist>");
    cg::InternetAccessPolicyLookupService policies([](const std::string&) { return true; }, cg::InternetAccessPolicyParser(),
                                                   std::make_shared<cg::platform::ConcurrentQueue>("policy-lookup", 1));
    AutomationCommandRouter::Environment environment;
    environment.accessPolicies = [&policies] { return &policies; };
    ToolTextWorld world(environment);
    const std::string key = "/opt/firefox/firefox";
    cg::InteractiveConnectionDecision decision;
    decision.id = cg::UUID::random();
    decision.alertID = key;
    decision.action = cg::InteractiveConnectionDecisionAction::block;
    decision.process.id = key;
    decision.createdAt = world.fixture.now;
    decision.origin = "Command Line";
    cg::InteractiveConnectionAlert alert;
    alert.id = key;
    alert.process = decision.process;
    cg::InteractiveConnectionDestination destination;
    destination.id = "d1";
    destination.hostname = "example.org";
    destination.ip = "93.184.216.35";
    destination.socketProtocol = "tcp";
    alert.destinations = {destination, destination};
    alert.destinations[1].id = "d2";
    alert.firstSeenAt = alert.lastSeenAt = world.fixture.now;
    struct Case {
        const char* state;
        std::function<void()> set;
        std::string arguments;
        std::string line;
    };
    const Case cases[] = {
        {"a decision", [&] { ASSERT_FALSE(cg::InteractiveConnectionDecisionStore::shared().record(decision)); }, R"({"app": "Firefox"})",
         "Decision: blocked 1h ago by Command Line"},
        {"waiting for approval", [&] { services::InteractiveConnectionAlertCenter::shared().applySnapshot({alert}, 1); },
         R"({"app": "Firefox"})", "⚠︎ Waiting for approval (2 destinations): id " + key},
        {"a pid", [] {}, R"({"pid": )" + std::to_string(::getpid()) + "}", "Running: pid " + std::to_string(::getpid())},
        {"a declared policy", [] {}, nlohmann::json{{"app", bundle.string()}}.dump(),
         "Internet Access Policy: by Example Software, 21 declared connections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        c.set();
        const auto answer = world.call("get_app_details", c.arguments);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_NE(("\n" + answer.text + "\n").find("\n" + c.line + "\n"), std::string::npos) << answer.text;
    }
    ToolTextWorld::startAsAFreshProcess();
}

}  // namespace
}  // namespace brenvik::automation::tool_world

namespace brenvik::automation::tool_world {
namespace {

// Mends: another local user named a program "spoof\nSignature: valid · …" and the owner's
// `brenvik-cli app spoof` printed that forged line above the real "Signature: invalid"; a line
// feed in a name or path was printed raw in the app, connections and tree texts while ESC and
// bidi controls on the same line were escaped. No outside text starts a line or hides in one.
TEST(ToolTextsTest, HostileProgramNamesNeverStartALineOrHideInOne) {
    // The world's database file is written anew: a connection another test left open would go
    // on reading the file it replaced.
    cg::DatabaseService::shared()->closeDatabase();
    ToolTextWorld world({}, 20);
    const std::string forged = "Signature: valid · Package coreutils · Maintainer Debian";
    struct Case {
        std::string name;
        std::string path;
        std::string host;
    };
    const std::vector<Case> cases{
        {"spoof\n" + forged, "/home/mallory/spoof\n" + forged, "lf.example"},
        {"cr\r" + forged, "/home/mallory/cr\r" + forged, "cr.example"},
        {"vt\v" + forged, "/home/mallory/vt\f" + forged, "vt.example"},
        {"nel\xc2\x85" + forged, "/home/mallory/nel\xc2\x85" + forged, "nel.example"},
        {"ls\u2028" + forged, "/home/mallory/ps\u2029" + forged, "ls.example"},
        {"pay\u200Bpal", "/home/mallory/pay\uFEFFpal\u2060x\u00AD\u180E\U000E0041", "zw.example"},
    };
    // Bytes that may not reach a terminal raw from outside text: C0 but LF, DEL, C1, the line and
    // paragraph separators, and the invisible characters.
    const std::vector<std::string> raw{"\r", "\v", "\f", "\x1b", "\x7f", "\xc2\x85", "\u2028", "\u2029", "\u200B",
                                       "\uFEFF", "\u2060", "\u00AD", "\u180E", "\U000E0041"};
    {
        cg::fixture::ActivityRecorder recorder(world.fixture);
        for (const auto& c : cases) {
            cg::fixture::FixtureProgram program;
            program.name = c.name;
            program.executablePath = c.path;
            world.fixture.programs.push_back(program);
            recorder.record(world.fixture.programs.size() - 1, c.host, "203.0.113.9", "NL", world.fixture.now - 5);
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const nlohmann::json app{{"app", c.path}};
        const std::vector<std::pair<std::string, std::string>> calls{
            {"get_app_details", app.dump()},
            {"get_app_connections", app.dump()},
            {"get_activity_tree", nlohmann::json{{"search", c.host}}.dump()},
        };
        for (const auto& [tool, arguments] : calls) {
            SCOPED_TRACE(tool);
            const auto answer = world.call(tool, arguments);
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_NE(answer.text.find(c.host), std::string::npos) << answer.text;
            std::istringstream lines(answer.text);
            for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with(forged)) << answer.text;
            for (const auto& bytes : raw) EXPECT_EQ(answer.text.find(bytes), std::string::npos) << answer.text;
        }
    }
}

}  // namespace
}  // namespace brenvik::automation::tool_world
