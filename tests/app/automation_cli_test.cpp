// Every automation tool through `brenvik-cli call <tool> <json> --json` against the real
// `brenvik` (offscreen, private buses, a fixture activity database): arguments, the shape of the
// result and the errors, one table. The app runs once for the whole table; cases that change
// something come after the ones that read it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_process.h"
#include "database/recent_blocked_entry.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using brenvik::testing::eventually;
using brenvik::testing::readFile;

// What one finished program left behind. The files it wrote are already read in, so a Run stays
// valid after the next call overwrites them.
struct Run {
    // The exit code, or -1 when the program did not exit by itself, for instance because a signal
    // ended it. No real exit code is negative, so the two can't be confused.
    int status = -1;
    std::string out;
    std::string err;
    // Standard output read as JSON. Plain text output gives a discarded value instead of an
    // exception, so check is_discarded(), is_object() or contains() before indexing it.
    json value;
};

// The app in a home of its own (a fixture database of recent activity and blocked attempts, the
// automation service switched on, private session and system buses).
class AppUnderTest {
public:
    // prepare: runs on the app's own folder before the app starts.
    explicit AppUnderTest(const std::function<void(const fs::path& appFolder)>& prepare = {}) {
        // The temporary stream closes at the end of this statement, so the list is completely on
        // disk before start() runs below.
        std::ofstream(home_.shared / "recent_blocked.json")
            << cg::RecentBlockedEntry::arrayToJSON(home_.fixture.recentBlocked).dump();
        // An empty std::function counts as false, so the default argument skips this block. The
        // app folder is then not created here and the app meets a home without it.
        if (prepare) {
            fs::create_directories(appFolder());
            prepare(appFolder());
        }
        // Returns as soon as the process is spawned. A test has to poll ready() before its first
        // call.
        start();
    }
    // Runs before the members are destroyed, so the app has ended by the time home_, whose files
    // and environment it uses, goes away.
    ~AppUnderTest() { stop(); }

    // Quits the app and starts it again on the same home.
    void restart() {
        stop();
        // Must come between stop() and start(): an endpoint file left by the previous run would
        // make ready() true before the new process answers. If the file is already gone,
        // fs::remove just returns false.
        fs::remove(home_.endpointFile());
        start();
    }
    // Where the app keeps its settings file.
    fs::path appFolder() const { return home_.home / ".local/share/com.corvane.CorvaneGuard"; }

    // The same file that start() hands to spawn() as its last argument; tests print it when an
    // expectation fails.
    std::string log() const { return readFile(dir() / "app.log"); }
    const fs::path& home() const { return home_.home; }
    const cg::fixture::ActivityFixture& fixture() const { return home_.fixture; }

    // Tells from the endpoint file alone whether automation is on. It is meant for polling: a
    // missing or empty file, half-written JSON and a false or absent "enabled" all give false, so
    // the caller simply tries again.
    bool ready() const {
        const auto text = readFile(home_.endpointFile());
        if (text.empty()) return false;
        const auto endpoint = json::parse(text, nullptr, false);
        // is_object() has to stand first, because value() throws on anything that is not an
        // object, including the discarded result of a failed parse.
        return endpoint.is_object() && endpoint.value("enabled", false);
    }

    // Adds only the program's path in front. Options such as --json are left to the caller, so
    // tests can also check the plain text output and the place of options on the command line.
    Run cli(const std::vector<std::string>& arguments) const {
        std::vector<std::string> args{BRENVIK_CLI};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return program(args);
    }

    // Runs a program to its end and collects its output. Each call uses the same two output files,
    // so calls must follow one another and never overlap.
    Run program(const std::vector<std::string>& args) const {
        Run run;
        // The app's own environment is passed on, so the program looks for the same home and the
        // same private buses as the app.
        const pid_t pid = brenvik::testing::spawn(args, home_.environment, dir() / "program.out", dir() / "program.err");
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        // WEXITSTATUS means something only after a normal exit, hence the test first. An exit code
        // of 77 comes out as 77, a death by SIGTERM as -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readFile(dir() / "program.out");
        run.err = readFile(dir() / "program.err");
        run.value = json::parse(run.out, nullptr, false);
        return run;
    }

    // Passes the arguments as one JSON text. With --json, errors are expected on standard output
    // too, which is why callers find them in value and not in err.
    Run call(const std::string& tool, const std::string& arguments) const {
        return cli({"call", tool, arguments, "--json", "--no-launch"});
    }

private:
    fs::path dir() const { return home_.dir.path(); }
    void start() {
        pid_ = brenvik::testing::spawn({BRENVIK_PROGRAM, "--automation-launch"}, home_.environment, dir() / "app.out",
                                       dir() / "app.log");
    }
    // Asks the app to quit and blocks until it has. Safe to call twice, as happens when a test
    // restarts the app and the destructor stops it again.
    void stop() {
        // The guard matters: kill() with -1 signals every process the caller may signal, and
        // waitpid() with -1 waits for any child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            // Marks the process as reaped. Its number may be reused by the system, so it must not
            // be signalled again.
            pid_ = -1;
        }
    }

    // Built before the constructor's body, which already writes into its folders.
    brenvik::testing::AutomationHome home_{300};
    pid_t pid_ = -1;
};

// One call: the tool, its JSON arguments, the error code expected (empty: success) and what the
// result (or, for a failure, the error's message) must show.
struct ToolCase {
    std::string tool;
    std::string arguments;
    // Compared with the error's code only. The wording of the message is left to check.
    std::string error;
    // Gets the whole result on success but only the message string on failure, so failure rows
    // compare v directly with a text. nullptr means that the exit status or error code is enough.
    // The text in where names the row in a failed expectation.
    std::function<void(const json& value, const std::string& where)> check;
};


// The rows share one running app and run from top to bottom, so many of them rest on what earlier
// rows left: rules added, the mode put back to Allow All, a configuration exported. Before moving,
// adding or removing a row, check what the later ones count on.
TEST(AutomationCLITest, EveryToolAnswersThroughTheCommandLine) {
    AppUnderTest app;
    ASSERT_TRUE(eventually([&] { return app.ready(); })) << app.log();
    const std::string home = app.home().string();
    const std::string exportPath = home + "/backup";
    const std::string firstApp = app.fixture().programs.front().name;
    const auto recentCount = app.fixture().recentBlocked.size();
    std::string host;
    // Each connection with a host name overwrites the one before, so the last one is used.
    // Connections known only by address are passed over.
    for (const auto& connection : app.fixture().connections) {
        if (connection.hostname) host = *connection.hostname;
    }
    // The test process serves as an executable that is certain to be running while the table runs.
    const std::string ownPid = std::to_string(::getpid());
    // Both files are read near the end of the table: this one as valid input with a single deny
    // rule, notes.txt as input that two import tools must refuse.
    std::ofstream(home + "/rules.lsrules") << R"({"rules": [{"action": "deny", "remote-hosts": "lsrules.example"}]})";
    std::ofstream(home + "/notes.txt") << "not a rules file";

    const std::vector<ToolCase> cases{
        // Status and settings.
        {"get_status", "{}", "",
         [](const json& v, const std::string& w) {
             EXPECT_EQ(v["app"]["name"], "Brenvik") << w;
             // The caller is named after the client that connects: the command line here,
             // "brenvik-interop" in the MCP test below.
             EXPECT_EQ(v["caller"], "Command Line") << w;
             // The starting mode, which set_connection_mode further down expects back as
             // previous_mode.
             EXPECT_EQ(v["connection_mode"], "allow_all") << w;
             EXPECT_TRUE(v["blocklists"].is_array()) << w;
             EXPECT_TRUE(v["network_extension"].contains("filtering")) << w;
         }},
        {"get_status", R"({"extra": 1})", "invalid_arguments",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "Unknown argument extra for get_status; it takes no arguments.") << w; }},
        {"get_settings", "{}", "",
         [](const json& v, const std::string& w) {
             for (const char* key : {"block_list_enabled", "allow_apple_programs", "allow_dns_traffic", "launch_at_login",
                                     "hide_dock_icon", "show_status_in_menu_bar", "run_in_background"}) {
                 EXPECT_TRUE(v[key].is_boolean()) << w << " " << key;
             }
         }},
        {"update_settings", "{}", "invalid_arguments",
         [](const json& v, const std::string& w) {
             // The message names the same seven settings, in the same order, as the key list
             // checked for get_settings above. A new setting changes both.
             EXPECT_EQ(v, "Pass at least one setting to change: block_list_enabled, allow_apple_programs, allow_dns_traffic, "
                          "launch_at_login, hide_dock_icon, show_status_in_menu_bar, run_in_background.")
                 << w;
         }},
        {"update_settings", R"({"allow_dns_traffic": false, "block_list_enabled": true})", "",
         [](const json& v, const std::string& w) {
             // The order is the tool's own, not the caller's: allow_dns_traffic was passed first
             // but is reported second. json::array compares element by element, so the order
             // counts.
             EXPECT_EQ(v["changed"], json::array({"block_list_enabled", "allow_dns_traffic"})) << w;
             EXPECT_EQ(v["allow_dns_traffic"], false) << w;
         }},
        {"set_connection_mode", R"({"mode": "block_all"})", "",
         [](const json& v, const std::string& w) {
             // The row after this one switches back to allow_all. The rows on pending connections
             // and the imported configuration depend on that.
             EXPECT_EQ(v["previous_mode"], "allow_all") << w;
             EXPECT_EQ(v["connection_mode"], "block_all") << w;
         }},
        {"set_connection_mode", R"({"mode": "allow_all"})", "",
         [](const json& v, const std::string& w) { EXPECT_EQ(v["connection_mode"], "allow_all") << w; }},
        {"set_connection_mode", R"({"mode": "sometimes"})", "invalid_arguments", nullptr},
        // Rules.
        {"add_block_rules", R"({"domains": ["ads.example.com, Tracker.Example.NET."]})", "",
         [](const json& v, const std::string& w) {
             // One string holds two names, split at the comma. The second loses its leading space,
             // capitals and final dot: " Tracker.Example.NET." becomes "tracker.example.net". A
             // failed ASSERT here leaves only this lambda, and the table goes on.
             ASSERT_EQ(v["added"].size(), 2u) << w;
             EXPECT_EQ(v["added"][1]["domain"], "tracker.example.net") << w;
             EXPECT_EQ(v["block_list_enabled"], true) << w;
         }},
        {"add_block_rules", R"({"domains": ["ads.example.com"]})", "",
         [](const json& v, const std::string& w) { EXPECT_EQ(v["already_listed"], 1) << w; }},
        {"add_block_rules", R"({"domains": ["not a domain"]})", "invalid_arguments",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "Nothing to add: not a domain (not a domain).") << w; }},
        {"add_block_rules", R"({"apps": ["relative/path"]})", "invalid_arguments", nullptr},
        {"list_block_rules", R"({"search": "tracker"})", "",
         [](const json& v, const std::string& w) {
             // total counts the whole list, not the matches: two rules are stored and the search
             // returns one of them.
             EXPECT_EQ(v["total"], 2) << w;
             EXPECT_EQ(v["rules"].size(), 1u) << w;
         }},
        {"remove_block_rules", R"({"values": ["ADS.example.com."], "ids": ["nothing1"]})", "",
         [](const json& v, const std::string& w) {
             // Values are normalised as they are when added, so "ADS.example.com." removes
             // ads.example.com. One match makes the call a success and the unknown id is only
             // listed; in the next row nothing matches and the call fails with not_found.
             EXPECT_EQ(v["removed"].size(), 1u) << w;
             EXPECT_EQ(v["not_found"], json::array({"nothing1"})) << w;
         }},
        {"remove_block_rules", R"({"ids": ["abcdef12"]})", "not_found", nullptr},
        {"add_allow_rules", R"({"domains": ["updates.example.org"], "apps": ["/usr/bin/env"]})", "",
         [](const json& v, const std::string& w) { EXPECT_EQ(v["added"].size(), 2u) << w; }},
        {"list_allow_rules", "{}", "", [](const json& v, const std::string& w) { EXPECT_EQ(v["total"], 2) << w; }},
        {"remove_allow_rules", R"({"values": ["/usr/bin/env"]})", "",
         [](const json& v, const std::string& w) { EXPECT_EQ(v["removed"][0]["type"], "app") << w; }},
        // Activity.
        {"list_apps", "{}", "",
         [](const json& v, const std::string& w) {
             // No time range was passed, so this is the default.
             EXPECT_EQ(v["time_range"], "24h") << w;
             ASSERT_GT(v["total"].get<int>(), 0) << w;
             EXPECT_TRUE(v["apps"][0].contains("running")) << w;
             EXPECT_TRUE(v["apps"][0]["countries"].is_array()) << w;
         }},
        {"list_apps", R"({"search": "zz-nothing-matches", "time_range": "1h"})", "",
         [](const json& v, const std::string& w) {
             // Here total counts the matches, unlike in list_block_rules, where a search leaves it
             // at the size of the list.
             EXPECT_EQ(v["total"], 0) << w;
             EXPECT_EQ(v["time_range"], "1h") << w;
         }},
        {"list_apps", R"({"limit": 0})", "invalid_arguments", nullptr},
        {"get_app_connections", R"({"app": ")" + firstApp + R"("})", "",
         [](const json& v, const std::string& w) {
             ASSERT_EQ(v["apps"].size(), 1u) << w;
             // The totals must equal the lengths of the two lists, so for this app no destination
             // may be counted and then left out.
             EXPECT_EQ(v["total_domains"].get<int>() + v["total_ip_addresses"].get<int>(),
                       v["domains"].size() + v["ip_addresses"].size()) << w;
         }},
        {"get_app_connections", "{}", "invalid_arguments",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "Pass app (a name, desktop entry id or path) or pid.") << w; }},
        {"get_app_connections", R"({"app": "NoSuchProgramAnywhere"})", "not_found", nullptr},
        {"get_activity_tree", R"({"limit": 2, "limit_per_app": 1})", "",
         [](const json& v, const std::string& w) {
             EXPECT_LE(v["apps"].size(), 2u) << w;
             EXPECT_TRUE(v["system"].is_array()) << w;
         }},
        {"list_countries", "{}", "",
         [](const json& v, const std::string& w) {
             ASSERT_FALSE(v["countries"].empty()) << w;
             EXPECT_EQ(v["countries"][0]["code"].get<std::string>().size() >= 2, true) << w;
         }},
        {"list_recently_blocked", "{}", "",
         [recentCount](const json& v, const std::string& w) { EXPECT_EQ(v["entries"].size(), recentCount) << w; }},
        {"clear_recently_blocked", "{}", "",
         [recentCount](const json& v, const std::string& w) { EXPECT_EQ(v["cleared"], recentCount) << w; }},
        {"clear_network_activity", R"({"confirm": false})", "invalid_arguments",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "Pass confirm: true to delete all recorded network activity.") << w; }},
        // Traffic.
        {"get_bandwidth_usage", "{}", "",
         [](const json& v, const std::string& w) {
             EXPECT_EQ(v["timeframe"], "hour") << w;
             EXPECT_TRUE(v["total"].contains("downloaded")) << w;
             EXPECT_TRUE(v["top"].is_array()) << w;
         }},
        {"get_bandwidth_usage", R"({"timeframe": "five_minutes"})", "",
         [](const json& v, const std::string& w) { EXPECT_EQ(v["period"]["title"], "Last 5 minutes") << w; }},
        {"get_bandwidth_usage", R"({"app": "NoSuchProgramAnywhere"})", "not_found", nullptr},
        {"get_live_traffic", R"({"limit": 3})", "",
         [](const json& v, const std::string& w) {
             EXPECT_TRUE(v["apps"].is_array()) << w;
             EXPECT_TRUE(v["interfaces"].contains("download_per_second")) << w;
         }},
        // Approvals and decisions (Allow All: nothing waits).
        {"list_pending_connections", "{}", "",
         [](const json& v, const std::string& w) {
             // Holds because the mode was put back to allow_all. The refusal "No app is waiting
             // for approval" and the reason "not_require_approval" below need the same state.
             EXPECT_EQ(v["connection_mode"], "allow_all") << w;
             EXPECT_TRUE(v["pending"].empty()) << w;
         }},
        {"allow_pending_connections", "{}", "invalid_arguments", nullptr},
        {"block_pending_connections", R"({"all": true})", "not_found",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "No app is waiting for approval: Brenvik is in Allow All mode.") << w; }},
        {"wait_for_pending_connections", R"({"timeout_seconds": 1})", "",
         [](const json& v, const std::string& w) { EXPECT_EQ(v["reason"], "not_require_approval") << w; }},
        {"list_decisions", "{}", "", [](const json& v, const std::string& w) { EXPECT_EQ(v["total"], 0) << w; }},
        {"update_decisions", R"({"ids": ["abcdef12"], "action": "allow"})", "not_found", nullptr},
        {"remove_decisions", R"({"ids": ["abcdef12"]})", "not_found",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "No decision with id abcdef12. Use list_decisions.") << w; }},
        // Blocklists.
        {"list_blocklists", "{}", "",
         [](const json& v, const std::string& w) {
             // No row adds a blocklist successfully, so the list stays empty. The message "No
             // blocklist is added yet" and the empty result of update_blocklists rest on that.
             EXPECT_TRUE(v["blocklists"].empty()) << w;
             EXPECT_FALSE(v["available"].empty()) << w;
         }},
        {"add_blocklists", "{}", "invalid_arguments", nullptr},
        {"add_blocklists", R"({"ids": ["no-such-list"]})", "not_found", nullptr},
        {"add_blocklists", R"({"ids": ["no-such-list"], "name": "x"})", "invalid_arguments",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "name and match_subdomains describe a list added with url.") << w; }},
        {"set_blocklists_enabled", R"({"ids": ["x"], "enabled": true})", "not_found",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "No blocklist \"x\". No blocklist is added yet.") << w; }},
        {"update_blocklists", R"({"all": true})", "",
         [](const json& v, const std::string& w) { EXPECT_TRUE(v["updated"].empty()) << w; }},
        {"remove_blocklists", R"({"ids": []})", "invalid_arguments", nullptr},
        // One app, one destination.
        {"get_app_details", R"({"app": ")" + firstApp + R"("})", "",
         [firstApp](const json& v, const std::string& w) {
             EXPECT_EQ(v["name"], firstApp) << w;
             // The fixture's activity is still there because clear_network_activity was called
             // above with confirm false and refused. A successful clear before this row would
             // break it and the domain row below.
             EXPECT_EQ(v["activity"]["available"], true) << w;
             EXPECT_EQ(v["activity"]["time_range"], "24h") << w;
             EXPECT_TRUE(v["policy"].contains("reason")) << w;
             EXPECT_TRUE(v["bandwidth"]["this_month"].contains("total")) << w;
             EXPECT_TRUE(v.contains("first_seen")) << w;
         }},
        {"get_app_details", R"({"pid": )" + ownPid + "}", "",
         [ownPid](const json& v, const std::string& w) {
             // The pid is turned back into a number, since a JSON number never equals a string.
             // Exactly one pid is expected.
             EXPECT_EQ(v["running_pids"], json::array({std::stoll(ownPid)})) << w;
             // The fixture app in the row above must have first_seen; for the test process the key
             // has to be absent, not null or empty.
             EXPECT_FALSE(v.contains("first_seen")) << w;
         }},
        {"get_app_details", "{}", "invalid_arguments", nullptr},
        {"get_app_details", R"({"app": "/no/such/program"})", "not_found",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "No app or executable at /no/such/program.") << w; }},
        {"get_domain_details", R"({"domain": ")" + host + R"(."})", "",
         [host](const json& v, const std::string& w) {
             // The name was passed with a final dot and must come back without it.
             EXPECT_EQ(v["domain"], host) << w;
             EXPECT_FALSE(v["apps"].empty()) << w;
             EXPECT_TRUE(v["apps"][0]["bandwidth"].contains("total")) << w;
         }},
        {"get_domain_details", R"({"domain": "[::1]"})", "",
         [](const json& v, const std::string& w) {
             // The brackets around an IPv6 address are taken off, and the answer is under "ip".
             // Subdomains have no meaning for an address, so that key must be missing.
             EXPECT_EQ(v["ip"], "::1") << w;
             EXPECT_FALSE(v.contains("include_subdomains")) << w;
         }},
        {"get_domain_details", R"({"domain": "  "})", "invalid_arguments",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "domain can't be empty.") << w; }},
        {"get_ip_details", R"({"ip": " Example.COM "})", "invalid_arguments",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "Example.COM isn't an IP address. Use get_domain_details for domains.") << w; }},
        // Configuration, Little Snitch rules, windows.
        {"export_configuration", R"({"path": ")" + exportPath + R"("})", "",
         [exportPath](const json& v, const std::string& w) {
             // The path was passed without an extension and ".config" is appended. The import row
             // below reads exactly this file, so the export has to run first.
             EXPECT_EQ(v["path"], exportPath + ".config") << w;
             EXPECT_EQ(v["included"].size(), 4u) << w;
         }},
        {"export_configuration", R"({"path": "relative.config"})", "invalid_arguments",
         [](const json& v, const std::string& w) { EXPECT_EQ(v, "path must be an absolute path: relative.config") << w; }},
        {"import_configuration", R"({"path": ")" + exportPath + R"(.config", "mode": "append"})", "",
         [](const json& v, const std::string& w) {
             EXPECT_EQ(v["mode"], "append") << w;
             // The file was exported in Allow All mode, so importing it must leave that mode in
             // place.
             EXPECT_EQ(v["connection_mode"], "allow_all") << w;
         }},
        {"import_configuration", R"({"path": ")" + home + R"(/notes.txt"})", "invalid_arguments", nullptr},
        {"import_configuration", R"({"path": ")" + home + R"(/missing.config"})", "not_found", nullptr},
        {"import_little_snitch_rules", R"({"path": ")" + home + R"(/rules.lsrules"})", "",
         [](const json& v, const std::string& w) {
             // The one deny rule in rules.lsrules gives exactly one block rule.
             ASSERT_EQ(v["block_rules_added"].size(), 1u) << w;
             EXPECT_EQ(v["block_list_enabled"], true) << w;
         }},
        // A file the import cannot take is the caller's to mend, as for import_configuration.
        {"import_little_snitch_rules", R"({"path": ")" + home + R"(/notes.txt"})", "invalid_arguments", nullptr},
        {"open_window", R"({"window": "settings"})", "",
         [](const json& v, const std::string& w) { EXPECT_EQ(v["opened"], "settings") << w; }},
        {"open_window", R"({"window": "pending_approvals"})", "not_found", nullptr},
    };

    for (const auto& c : cases) {
        const std::string where = c.tool + " " + c.arguments;
        const auto run = app.call(c.tool, c.arguments);
        // Stops the whole test, unlike a failed check inside a row: without JSON there is nothing
        // to compare, and later rows may need what this call should have changed.
        ASSERT_FALSE(run.value.is_discarded()) << where << "\nout: " << run.out << "\nerr: " << run.err << "\n" << app.log();
        if (c.error.empty()) {
            EXPECT_EQ(run.status, 0) << where << " " << run.err;
            // Calling an empty std::function throws std::bad_function_call, so rows with nullptr
            // are passed over here.
            if (c.check) c.check(run.value, where);
        } else {
            // Makes sure that the object is there before it is indexed; a call that succeeded
            // against expectation ends the test here with its output.
            ASSERT_TRUE(run.value.contains("error")) << where << " " << run.out;
            EXPECT_EQ(run.value["error"]["code"], c.error) << where << " " << run.out;
            if (c.check) c.check(run.value["error"]["message"], where);
        }
    }
}

// Mends: with a damaged settings file set_connection_mode answered ok while the file was only
// moved aside, so Allow All was back after a restart; add_block_rules said "already on the
// Block List" and stored nothing; get_status did not say the settings were unreadable.
TEST(AutomationCLITest, ChangesOnADamagedSettingsFileAreSavedAndTold) {
    // Bytes that are not valid settings, written before the app starts so that it meets them on
    // its first read. The constructor has already created the folder.
    AppUnderTest app([](const fs::path& folder) { std::ofstream(folder / "appsettings") << std::string(1000, 'x'); });
    ASSERT_TRUE(eventually([&] { return app.ready(); })) << app.log();

    const auto before = app.call("get_status", "{}");
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_TRUE(before.value.contains("settings_file")) << before.out;
    EXPECT_EQ(before.value["settings_file"]["readable"], false) << before.out;

    // Goes through cli() without --json, because the notice is looked for in the text a person
    // would read.
    const auto set = app.cli({"call", "set_connection_mode", R"({"mode": "block_all"})", "--no-launch"});
    ASSERT_EQ(set.status, 0) << set.err << set.out;
    EXPECT_NE(set.out.find("set aside"), std::string::npos) << set.out;
    // A second change, made when the settings file has already been replaced. It must be stored
    // like any other and must not set the new file aside.
    const auto add = app.call("add_block_rules", R"({"domains": ["damaged.example"]})");
    ASSERT_EQ(add.status, 0) << add.err << add.out;
    std::size_t keptCopies = 0;
    for (const auto& entry : fs::directory_iterator(app.appFolder())) {
        keptCopies += entry.path().filename().string().starts_with("appsettings.unreadable-") ? 1 : 0;
    }
    // One copy proves two things: the damaged file was kept, not overwritten, and the second
    // change did not move a good file away.
    EXPECT_EQ(keptCopies, 1u);
    const auto after = app.call("get_status", "{}");
    ASSERT_TRUE(after.value.contains("settings_file")) << after.out;
    // In the same run the entry stays and turns readable. Only after the restart, with a sound
    // file from the beginning, is it gone.
    EXPECT_EQ(after.value["settings_file"]["readable"], true) << after.out;

    // Everything checked so far could have come from memory. A new process has only the saved
    // file, so the values below show what was really stored.
    app.restart();
    ASSERT_TRUE(eventually([&] { return app.ready(); })) << app.log();
    const auto restarted = app.call("get_status", "{}");
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    ASSERT_TRUE(restarted.value.contains("block_list")) << restarted.out;
    EXPECT_EQ(restarted.value["connection_mode"], "block_all") << restarted.out;
    EXPECT_EQ(restarted.value["block_list"]["rules"], 1) << restarted.out;
    // add_block_rules is the only call in this test that touches the Block List, and the list must
    // be on afterwards.
    EXPECT_EQ(restarted.value["block_list"]["enabled"], true) << restarted.out;
    EXPECT_FALSE(restarted.value.contains("settings_file")) << restarted.out;
}

// Mends: `block-list add --until-quit` refused every running Linux program ("not running:
// Block Until Quit needs a running app"), and options before the command, as the manual's
// synopsis gives them, were usage errors. A copy of sleep, launched by a desktop entry in the
// user's data folder, is the app.
TEST(AutomationCLITest, BlockUntilQuitTakesARunningAppThroughTheCommandLine) {
    // Declared outside the lambda, which fills it in while AppUnderTest is being constructed; the
    // rest of the test needs the path.
    fs::path program;
    AppUnderTest app([&](const fs::path& appFolder) {
        const fs::path share = appFolder.parent_path();  // the user's data folder
        fs::create_directories(share / "applications");
        program = share / "sleeper";
        // A copy has a path of its own, so the app can't mix it up with any other sleep running on
        // the machine.
        fs::copy_file("/bin/sleep", program);
        std::ofstream(share / "applications/org.example.Sleeper.desktop")
            << "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=" << program.string() << " %U\n";
    });
    ASSERT_TRUE(eventually([&] { return app.ready(); })) << app.log();
    // The program has to be running when the block is added. A minute is ample for the two calls,
    // and the test ends it itself afterwards.
    const pid_t sleeper = brenvik::testing::spawn({program.string(), "60"}, {}, app.home() / "sleeper.out");
    ASSERT_GT(sleeper, 0);

    const auto add = app.cli({"block-list", "add", "--until-quit", program.string(), "--no-launch"});
    EXPECT_EQ(add.status, 0) << add.out << add.err;
    // The whole line is compared, with its final newline, so any additional output fails the test
    // as well.
    EXPECT_EQ(add.out, "Added to the Block List: " + program.string() + " (until it quits). The Block List is on.\n") << add.err;
    // Both options stand before the command here; in the call above, they follow it.
    const auto status = app.cli({"--json", "--no-launch", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.value.is_object()) << status.out;
    ::kill(sleeper, SIGTERM);
    ::waitpid(sleeper, nullptr, 0);
}

// The reference MCP client library drives brenvik-mcp against the same real app: what an agent
// sees of a JSON tool, a text tool and an app error.
TEST(AutomationCLITest, TheMCPClientLibraryCallsTheRealApp) {
    const std::string node = BRENVIK_NODE_PROGRAM;
    // Checked before the app is constructed, so a machine without Node.js skips the test without
    // starting anything.
    if (node.empty() || ::access(node.c_str(), X_OK) != 0) GTEST_SKIP() << "Node.js not found";
    AppUnderTest app;
    ASSERT_TRUE(eventually([&] { return app.ready(); })) << app.log();
    const auto calls = app.home() / "calls.json";
    // The results come back in the order of these calls and are read by index below: a JSON tool,
    // a text tool and a call that must fail.
    std::ofstream(calls) << R"([{"name": "get_status", "arguments": {}},
                                {"name": "get_activity_tree", "arguments": {"limit": 1}},
                                {"name": "get_app_details", "arguments": {}}])";
    const auto run = app.program({node, BRENVIK_MCP_CLIENT_SCRIPT, BRENVIK_MCP, calls.string()});
    // Has to come before the ASSERT on the status, or a missing client library would count as a
    // failure instead of a skip.
    if (run.status == 77) GTEST_SKIP() << "MCP client library not installed in the build tree";
    ASSERT_EQ(run.status, 0) << run.out << run.err << app.log();
    ASSERT_TRUE(run.value.is_object()) << run.out;
    // The full number of tools the server offers, so adding or removing one changes this value.
    EXPECT_EQ(run.value["tools"].size(), 38u);
    const auto& results = run.value["results"];
    ASSERT_EQ(results.size(), 3u);
    // The tool's JSON travels as a string inside the MCP result, so it is parsed a second time
    // here.
    const auto status = json::parse(results[0]["content"][0]["text"].get<std::string>(), nullptr, false);
    EXPECT_EQ(status["caller"], "brenvik-interop") << results[0];
    // rfind() with position 0 can match only at the very start, so this checks the beginning of
    // the text and leaves the rest open.
    EXPECT_EQ(results[1]["content"][0]["text"].get<std::string>().rfind("Activity in the last 24h: ", 0), 0u) << results[1];
    // An error from the app arrives as an ordinary result marked isError, with the plain message
    // as its text, so the client script still exits with 0.
    EXPECT_EQ(results[2]["isError"], true);
    EXPECT_EQ(results[2]["content"][0]["text"], "Pass app (a name, desktop entry id or path) or pid.");
}

}  // namespace
