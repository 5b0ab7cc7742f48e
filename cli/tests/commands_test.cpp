// Command lines to the exact tool call (name, argument JSON, timeout, global options), or to the
// exact usage message and status, for every command.

#include "cli.h"

#include "automation/catalog.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace brenvik::cli;
using automation::AutomationJSON;

namespace {

// The current folder and the home folder that relative and "~" arguments are resolved against.
// They sit under unrelated roots, so a path built on the wrong one shows up at once: "./bin/tool"
// must give /Users/x/work/bin/tool and "~/bin/tool" must give /home/u/bin/tool.
const PathContext paths{"/Users/x/work", "/home/u"};

// Runs the parser with fixed folders and a fixed version text, so the expected paths and the
// --version output do not depend on the machine or the build. Nothing here carries out the parsed
// call; the tests look at the returned value.
ParsedCommand parse(const std::vector<std::string>& arguments) {
    return parseCommandLine(arguments, paths, [] { return std::string("4.5.6"); });
}

// Rebuilds the command line for failure messages. The brackets keep empty arguments and arguments
// with spaces visible: {"apps", "--search", ""} reads "brenvik-cli [apps] [--search] []".
std::string describe(const std::vector<std::string>& arguments) {
    std::string text = "brenvik-cli";
    for (const auto& argument : arguments) text += " [" + argument + "]";
    return text;
}

// One command line and the call it must produce. The defaults stand for a plain command, so a row
// names a timeout or options just where they differ from 120 seconds and no global options.
struct CallCase {
    std::vector<std::string> arguments;
    std::string tool;
    std::string json;
    double timeout = 120;
    // In the rows below the first flag is --json and the second is --no-launch, so {true, false}
    // means --json alone. Swapping the two members of GlobalOptions would silently change what the
    // rows mean.
    GlobalOptions options{};
};

// Checks the tool, arguments, timeout and options of each row. A row that yields no call ends this
// batch, because ASSERT_TRUE returns from the helper, but the test that called it goes on with its
// next statement.
void expectCalls(const std::vector<CallCase>& cases) {
    for (const auto& c : cases) {
        const auto parsed = parse(c.arguments);
        // This has to be an ASSERT: the lines below dereference parsed.call, which is empty when
        // the command line was refused. The parser's error text is added to the failure message to
        // show why.
        ASSERT_TRUE(parsed.call) << describe(c.arguments) << " → " << parsed.standardError;
        EXPECT_EQ(parsed.call->tool, c.tool) << describe(c.arguments);
        // Both sides are compared as JSON values, not as text, so the spacing of the expected
        // literal does not matter. An argument that is sent although the row does not list it
        // still fails the comparison.
        EXPECT_EQ(AutomationJSON(parsed.call->arguments), AutomationJSON::decode(c.json))
            << describe(c.arguments) << " sent " << AutomationJSON(parsed.call->arguments).encodedString();
        EXPECT_EQ(parsed.call->timeout, c.timeout) << describe(c.arguments);
        EXPECT_EQ(parsed.call->options, c.options) << describe(c.arguments);
        // A command line that becomes a call prints nothing while it is parsed. Text at this stage
        // would end up in front of the tool's result, which would spoil --json output for scripts.
        EXPECT_EQ(parsed.standardOutput, "");
        EXPECT_EQ(parsed.standardError, "");
    }
}

// One command line that must be refused. The message is written without the "brenvik-cli: " prefix
// and the final newline, which expectUsageErrors adds before it compares.
struct UsageCase {
    std::vector<std::string> arguments;
    std::string message;  // empty: the parser's own wording
};

// Checks that a refused line gives no call, the usage status and an empty standard output, so that
// a script reading the output never takes an error for a result.
void expectUsageErrors(const std::vector<UsageCase>& cases) {
    for (const auto& c : cases) {
        const auto parsed = parse(c.arguments);
        EXPECT_FALSE(parsed.call) << describe(c.arguments);
        EXPECT_EQ(parsed.exitCode, ExitCode::usage) << describe(c.arguments);
        EXPECT_EQ(parsed.standardOutput, "") << describe(c.arguments);
        // Without an expected message the exact wording is left open, but the form is still held:
        // the program's prefix at the start and exactly one newline, so that no help text follows
        // the error.
        if (c.message.empty()) {
            EXPECT_TRUE(parsed.standardError.starts_with("brenvik-cli: ")) << parsed.standardError;
            EXPECT_EQ(std::count(parsed.standardError.begin(), parsed.standardError.end(), '\n'), 1) << parsed.standardError;
        } else {
            EXPECT_EQ(parsed.standardError, "brenvik-cli: " + c.message + "\n") << describe(c.arguments);
        }
    }
}

TEST(CommandLineTest, RootHelpVersionAndGlobalOptions) {
    // Running without arguments must behave like --help and end with status 0. The first element
    // spells out its type because the type of the braced list is deduced from it; the bare braces
    // of the second element give nothing to deduce from.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--help"}}) {
        const auto parsed = parse(arguments);
        EXPECT_EQ(parsed.exitCode, 0);
        EXPECT_FALSE(parsed.call);
        const std::string& help = parsed.standardOutput;
        EXPECT_NE(help.find("Control Brenvik from Terminal and scripts."), std::string::npos);
        // The paragraph is matched as one unbroken string, with its blank line, so help that wraps
        // long lines at a fixed width would fail here.
        EXPECT_NE(help.find("Turn on Brenvik › Settings › MCP first. Brenvik opens in the background when a command needs "
                            "it. Add --json to any command for machine-readable output.\n\nExit codes: 0 success, 1 the "
                            "command failed, 3 not found, 64 the command line was wrong, 69 Brenvik can't be reached (off, "
                            "not installed or not running with --no-launch)."),
                  std::string::npos);
        // Every status the program ends with is listed, the usage error's among them.
        for (const int code : {ExitCode::success, ExitCode::failure, ExitCode::notFound, ExitCode::usage, ExitCode::unavailable})
            EXPECT_NE(help.find(" " + std::to_string(code) + " "), std::string::npos) << code;
        // Each search starts where the previous command was found, so the loop checks the order of
        // the commands as well as their presence. The trailing space in "app ", "ip " and "import
        // " keeps them from matching longer names, as "import" would match import-little-snitch.
        std::size_t position = 0;
        for (const char* name : {"status", "mode", "pending", "decisions", "block-list", "blocklists", "allow-list", "apps",
                                 "app ", "connections", "domain", "ip ", "tree", "countries", "recently-blocked", "bandwidth",
                                 "live", "settings", "export", "import ", "import-little-snitch", "open", "clear-activity",
                                 "tools", "call"}) {
            const auto found = help.find("\n  " + std::string(name), position);
            // A miss must stop the test here. npos is the largest size_t, so npos + 1 would wrap
            // to 0 and the next search would start again at the top, hiding the broken order.
            ASSERT_NE(found, std::string::npos) << name;
            position = found + 1;
        }
    }
    const auto version = parse({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.standardOutput, "4.5.6\n");

    const auto leafHelp = parse({"status", "--help"});
    EXPECT_EQ(leafHelp.exitCode, 0);
    EXPECT_NE(leafHelp.standardOutput.find("--no-launch"), std::string::npos);
    EXPECT_NE(leafHelp.standardOutput.find("Fail instead of starting Brenvik when it isn't running."), std::string::npos);
    // Help for a group names its subcommands, here wait, but leaves out the list of exit codes,
    // which the root help gives.
    const auto groupHelp = parse({"pending", "--help"});
    EXPECT_NE(groupHelp.standardOutput.find("wait"), std::string::npos);
    EXPECT_EQ(groupHelp.standardOutput.find("Exit codes"), std::string::npos);

    // The global options are accepted before the command, after it, or split around it, and give
    // the same result. With --json in front, pending still falls back to its list.
    expectCalls({
        {{"status"}, "get_status", "{}"},
        {{"status", "--no-launch", "--json"}, "get_status", "{}", 120, {true, true}},
        {{"status", "--json"}, "get_status", "{}", 120, {true, false}},
        {{"apps", "--status", "needs_approval"}, "list_apps", R"({"status": "needs_approval"})"},
        // Before the command, as the synopsis gives them (brenvik-cli [--json] command).
        {{"--json", "status"}, "get_status", "{}", 120, {true, false}},
        {{"--no-launch", "--json", "status"}, "get_status", "{}", 120, {true, true}},
        {{"--json", "status", "--no-launch"}, "get_status", "{}", 120, {true, true}},
        {{"--json", "pending"}, "list_pending_connections", "{}", 120, {true, false}},
        {{"--no-launch", "settings", "set", "dns", "off"}, "update_settings", R"({"allow_dns_traffic": false})", 120, {false, true}},
    });
    // tools is answered from the parser's own output and gives no call, so the position of --json
    // is checked by comparing the two texts instead of going through expectCalls.
    EXPECT_EQ(parse({"--json", "tools"}).standardOutput, parse({"tools", "--json"}).standardOutput);
    // Values from a fixed set are matched exactly, including case: "1H" is refused although "1h"
    // is accepted, and needsApproval is refused although needs_approval is accepted. tools refuses
    // --no-launch, which the commands that make a call accept above.
    expectUsageErrors({
        {{"nope"}, ""},
        {{"status", "extra"}, ""},
        {{"apps", "--status", "needsApproval"}, ""},
        {{"apps", "--range", "2h"}, ""},
        {{"apps", "--range", "1H"}, ""},
        {{"tools", "--no-launch"}, ""},
        {{"status", "--bogus"}, ""},
    });
}

TEST(CommandLineTest, AppAndDestinationCommands) {
    // Options that are not given are left out of the arguments, so plain apps sends {} and the
    // defaults are left to the tool. An option given as an empty string counts as given and is
    // sent. Values such as limit 5000, pid 0 or "not-an-ip" go through unjudged, since the parser
    // checks the form and not the meaning.
    expectCalls({
        {{"apps"}, "list_apps", "{}"},
        {{"apps", "--range", "1h", "--status", "blocked", "--no-system", "--limit", "20"},
         "list_apps",
         R"({"time_range": "1h", "status": "blocked", "include_system": false, "limit": 20})"},
        {{"apps", "--search", ""}, "list_apps", R"({"search": ""})"},
        {{"apps", "--range", "24h", "--country", "us", "--limit", "5000"}, "list_apps",
         R"({"time_range": "24h", "country": "us", "limit": 5000})"},
        {{"app", "Safari"}, "get_app_details", R"({"app": "Safari"})"},
        {{"app", "org.mozilla.firefox"}, "get_app_details", R"({"app": "org.mozilla.firefox"})"},
        {{"app", "~/bin/tool"}, "get_app_details", R"({"app": "/home/u/bin/tool"})"},
        {{"app", "./bin/tool"}, "get_app_details", R"({"app": "/Users/x/work/bin/tool"})"},
        {{"app", "../tool"}, "get_app_details", R"({"app": "/Users/x/tool"})"},
        {{"app", "Applications/Tool.app"}, "get_app_details", R"({"app": "/Users/x/work/Applications/Tool.app"})"},
        {{"app", "--pid", "4242"}, "get_app_details", R"({"pid": 4242})"},
        {{"app", "--pid", "0"}, "get_app_details", R"({"pid": 0})"},
        {{"app", "Safari", "--range", "7d"}, "get_app_details", R"({"app": "Safari", "time_range": "7d"})"},
        {{"connections", "./bin/tool", "--range", "1h", "--limit", "3"}, "get_app_connections",
         R"({"app": "/Users/x/work/bin/tool", "time_range": "1h", "limit": 3})"},
        {{"connections", "--pid", "7", "--status", "allowed", "--search", "api"}, "get_app_connections",
         R"({"pid": 7, "status": "allowed", "search": "api"})"},
        {{"domain", "example.com"}, "get_domain_details", R"({"domain": "example.com"})"},
        {{"domain", "example.com", "--subdomains", "--range", "30d"}, "get_domain_details",
         R"({"domain": "example.com", "include_subdomains": true, "time_range": "30d"})"},
        {{"ip", "not-an-ip"}, "get_ip_details", R"({"ip": "not-an-ip"})"},
        {{"ip", "2001:db8::1", "--range", "15m"}, "get_ip_details", R"({"ip": "2001:db8::1", "time_range": "15m"})"},
        {{"tree", "--per-app", "3"}, "get_activity_tree", R"({"limit_per_app": 3})"},
        {{"tree", "--no-system", "--limit", "9", "--status", "blocked"}, "get_activity_tree",
         R"({"include_system": false, "limit": 9, "status": "blocked"})"},
        {{"countries"}, "list_countries", "{}"},
        {{"countries", "--range", "30d"}, "list_countries", R"({"time_range": "30d"})"},
    });
    // An app is chosen by name or by --pid, exactly one of the two. Giving neither and giving both
    // end in the same message, so the rule can't be broken by letting one quietly win over the
    // other.
    expectUsageErrors({
        {{"app"}, "Name an app, or pass --pid."},
        {{"app", "Safari", "--pid", "1"}, "Name an app, or pass --pid."},
        {{"connections"}, "Name an app, or pass --pid."},
        {{"app", "--pid", "x"}, ""},
        {{"domain"}, ""},
        {{"ip"}, ""},
        {{"apps", "--limit", "ten"}, ""},
        {{"tree", "--per-app", "1.5"}, ""},
    });
}

TEST(CommandLineTest, RecentlyBlockedBandwidthAndLive) {
    // --clear switches recently-blocked to a different tool instead of adding an argument, so
    // listing and clearing can't be confused by a missing flag in the JSON.
    expectCalls({
        {{"recently-blocked"}, "list_recently_blocked", "{}"},
        {{"recently-blocked", "--clear", "--json"}, "clear_recently_blocked", "{}", 120, {true, false}},
        {{"bandwidth"}, "get_bandwidth_usage", "{}"},
        {{"bandwidth", "--timeframe", "week", "--app", "Safari"}, "get_bandwidth_usage",
         R"({"timeframe": "week", "app": "Safari"})"},
        {{"bandwidth", "--timeframe", "five_minutes", "--limit", "100"}, "get_bandwidth_usage",
         R"({"timeframe": "five_minutes", "limit": 100})"},
        {{"live"}, "get_live_traffic", "{}"},
        {{"live", "--limit", "3"}, "get_live_traffic", R"({"limit": 3})"},
    });
    // The timeframe must be typed exactly as the tool spells it: five_minutes is accepted above,
    // while a hyphen in its place or a capital letter is refused. This is stricter than the mode
    // and window words, which have other spellings.
    expectUsageErrors({
        {{"bandwidth", "--timeframe", "five-minutes"}, ""},
        {{"bandwidth", "--timeframe", "Hour"}, ""},
        {{"live", "--limit", "many"}, ""},
    });
}

TEST(CommandLineTest, StatusModeAndSettings) {
    // Mode words are matched without regard to case and have short forms: "ask" becomes
    // require_approval and "Block" becomes block_all. Without a word, mode reads the settings.
    // Setting names also ignore case, and several names can lead to one key: Hide-Taskbar-Entry,
    // hide-dock-icon and hide_dock_icon all set hide_dock_icon.
    expectCalls({
        {{"mode"}, "get_settings", "{}"},
        {{"mode", "ask"}, "set_connection_mode", R"({"mode": "require_approval"})"},
        {{"mode", "BLOCK_ALL"}, "set_connection_mode", R"({"mode": "block_all"})"},
        {{"mode", "allowall"}, "set_connection_mode", R"({"mode": "allow_all"})"},
        {{"mode", "Require_Approval"}, "set_connection_mode", R"({"mode": "require_approval"})"},
        {{"mode", "Block"}, "set_connection_mode", R"({"mode": "block_all"})"},
        {{"settings"}, "get_settings", "{}"},
        {{"settings", "--json"}, "get_settings", "{}", 120, {true, false}},
        {{"settings", "get"}, "get_settings", "{}"},
        {{"settings", "set", "DNS", "Off"}, "update_settings", R"({"allow_dns_traffic": false})"},
        {{"settings", "set", "run-in-background", "yes"}, "update_settings", R"({"run_in_background": true})"},
        {{"settings", "set", "Launch-At-Login", "1"}, "update_settings", R"({"launch_at_login": true})"},
        {{"settings", "set", "hide_dock_icon", "enabled"}, "update_settings", R"({"hide_dock_icon": true})"},
        {{"settings", "set", "BLOCK_LIST_ENABLED", "DISABLED"}, "update_settings", R"({"block_list_enabled": false})"},
        {{"settings", "set", "Menu-Bar-Status", "On"}, "update_settings", R"({"show_status_in_menu_bar": true})"},
        {{"settings", "set", "system-programs", "no", "--no-launch"}, "update_settings", R"({"allow_apple_programs": false})",
         120, {false, true}},
        {{"settings", "set", "Hide-Taskbar-Entry", "on"}, "update_settings", R"({"hide_dock_icon": true})"},
        {{"settings", "set", "tray-status", "off"}, "update_settings", R"({"show_status_in_menu_bar": false})"},
        // The earlier words, which scripts may still type.
        {{"settings", "set", "apple-programs", "no"}, "update_settings", R"({"allow_apple_programs": false})"},
        {{"settings", "set", "hide-dock-icon", "on"}, "update_settings", R"({"hide_dock_icon": true})"},
    });
    // The names offered in the error, in alphabetical order. Other accepted names, such as
    // apple-programs and menu-bar-status, are left out on purpose of the message, so a new alias
    // does not belong in this text but a new main name does.
    const std::string settingWords =
        "background, block-list, dns, hide-taskbar-entry, launch-at-login, system-programs, tray-status";
    // Errors repeat the word as it was typed, capitals included. The setting name is checked
    // before its value, so "Dock maybe" reports the setting and not the value. Hyphens and
    // underscores are not interchangeable: menu-bar-status is accepted above and menu_bar_status
    // is refused here.
    expectUsageErrors({
        {{"mode", "off"}, "Unknown mode 'off'. Use allow-all, block-all or require-approval."},
        {{"mode", "allow all"}, "Unknown mode 'allow all'. Use allow-all, block-all or require-approval."},
        {{"mode", "Blocked"}, "Unknown mode 'Blocked'. Use allow-all, block-all or require-approval."},
        {{"settings", "set", "dock", "off"}, "Unknown setting 'dock'. Use " + settingWords + "."},
        {{"settings", "set", "block_list", "on"}, "Unknown setting 'block_list'. Use " + settingWords + "."},
        {{"settings", "set", "menu_bar_status", "on"}, "Unknown setting 'menu_bar_status'. Use " + settingWords + "."},
        {{"settings", "set", "Dock", "maybe"}, "Unknown setting 'Dock'. Use " + settingWords + "."},
        {{"settings", "set", "dns", "maybe"}, "Use on or off, not 'maybe'."},
        {{"settings", "set", "dns", "Y"}, "Use on or off, not 'Y'."},
        {{"settings", "set", "dns"}, ""},
    });
}

TEST(CommandLineTest, ConfigurationTransfer) {
    // File arguments are made absolute even when they are bare names: "backup" becomes
    // /Users/x/work/backup, and no extension is added. Words after one --include and words from
    // repeated ones end up in a single list in the order typed, and are not checked here, so
    // "Decisions" keeps its capital. import states its mode every time: append unless --replace is
    // given.
    expectCalls({
        {{"export", "backup"}, "export_configuration", R"({"path": "/Users/x/work/backup"})"},
        {{"export", "~/cfg.config"}, "export_configuration", R"({"path": "/home/u/cfg.config"})"},
        {{"export", "/tmp/c.config", "--include", "block_list", "decisions"}, "export_configuration",
         R"({"path": "/tmp/c.config", "include": ["block_list", "decisions"]})"},
        {{"export", "/tmp/c.config", "--include", "block_list", "--include", "decisions"}, "export_configuration",
         R"({"path": "/tmp/c.config", "include": ["block_list", "decisions"]})"},
        {{"export", "/tmp/c.config", "--include", "Decisions"}, "export_configuration",
         R"({"path": "/tmp/c.config", "include": ["Decisions"]})"},
        {{"import", "/tmp/c.config"}, "import_configuration", R"({"path": "/tmp/c.config", "mode": "append"})"},
        {{"import", "../c.config", "--replace"}, "import_configuration", R"({"path": "/Users/x/c.config", "mode": "replace"})"},
        {{"import-little-snitch", "rules.lsrules"}, "import_little_snitch_rules", R"({"path": "/Users/x/work/rules.lsrules"})"},
    });
    expectUsageErrors({
        // --include takes every word after it, so the file argument goes missing.
        {{"export", "--include", "decisions", "/tmp/c.config"}, "path is required"},
        {{"export"}, "path is required"},
        {{"import"}, ""},
        {{"import-little-snitch"}, ""},
        {{"import", "/tmp/c", "--merge"}, ""},
    });
}

TEST(CommandLineTest, WindowsAndClearingActivity) {
    // The window is sent even when it is not typed, as main. Hyphens in the name become
    // underscores, so pending-approvals is sent as pending_approvals. --yes turns into confirm:
    // true, which is how the confirmation reaches the tool.
    expectCalls({
        {{"open"}, "open_window", R"({"window": "main"})"},
        {{"open", "main", "--search", "safari"}, "open_window", R"({"window": "main", "search": "safari"})"},
        {{"open", "map", "--search", "x"}, "open_window", R"({"window": "map", "search": "x"})"},
        {{"open", "pending-approvals"}, "open_window", R"({"window": "pending_approvals"})"},
        {{"open", "connection-mode-settings"}, "open_window", R"({"window": "connection_mode_settings"})"},
        {{"clear-activity", "--yes"}, "clear_network_activity", R"({"confirm": true})"},
        {{"clear-activity", "--yes", "--json"}, "clear_network_activity", R"({"confirm": true})", 120, {true, false}},
    });
    // One text serves the error and the help of open, so both must list the same windows in the
    // same order. The names are given with underscores, although hyphens are accepted too.
    const std::string windows =
        "main, map, block_list, allow_list, decisions, pending_approvals, settings, connection_mode_settings, mcp_settings, about";
    // Only hyphens are converted in window names, not case, so "Map" is refused where "map" works.
    // clear-activity without --yes stops during parsing, so no call to delete anything is made.
    expectUsageErrors({
        {{"open", "Map"}, "Unknown window 'Map'. Use " + windows + "."},
        {{"open", "MAIN"}, "Unknown window 'MAIN'. Use " + windows + "."},
        {{"clear-activity"}, "This permanently deletes the activity list, map and bandwidth history. Add --yes to confirm."},
    });
    EXPECT_NE(parse({"open", "--help"}).standardOutput.find("Windows: " + windows + "."), std::string::npos);
}

TEST(CommandLineTest, ToolCatalogueCommands) {
    const auto listing = parse({"tools"});
    EXPECT_EQ(listing.exitCode, 0);
    EXPECT_FALSE(listing.call);
    std::istringstream lines(listing.standardOutput);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    // The count is pinned, so adding or removing a tool means changing it here and in the JSON
    // check below. It is an ASSERT because the following lines index into rows.
    ASSERT_EQ(rows.size(), 38u);
    // Names are padded to a column 30 characters wide: get_status has 10 characters and 20 spaces,
    // set_connection_mode has 19 and 11. After the dash come the tool's parameters, required ones
    // bare and optional ones in brackets. A tool without parameters, like this one, has no dash.
    EXPECT_EQ(rows[0], "get_status" + std::string(20, ' ') + "Get Brenvik Status");
    EXPECT_EQ(rows[1], "set_connection_mode" + std::string(11, ' ') + "Set Connection Mode \u2014 mode");
    EXPECT_EQ(rows[3], "update_settings" + std::string(15, ' ') +
                           "Update Settings \u2014 [block_list_enabled] [allow_apple_programs] [allow_dns_traffic] "
                           "[launch_at_login] [hide_dock_icon] [show_status_in_menu_bar] [run_in_background]");
    const auto& tools = automation::AutomationToolCatalog::tools();
    // The rows follow the order of the catalogue. The title is read at offset 30, right after the
    // name column, so a change to the column width has to be made here as well.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(rows[i].starts_with(tools[i].name() + " ")) << rows[i];
        EXPECT_EQ(rows[i].substr(30, tools[i].title().size()), tools[i].title()) << rows[i];
    }

    const auto json = parse({"tools", "--json"});
    const auto array = AutomationJSON::decode(json.standardOutput);
    ASSERT_TRUE(array.arrayValue());
    ASSERT_EQ(array.arrayValue()->size(), 38u);
    const auto& first = array.arrayValue()->front();
    // The whole object is compared, so a fifth key would fail as surely as a missing one. The
    // expected texts come from the catalogue itself, which keeps this check valid when a
    // description is reworded.
    EXPECT_EQ(first, AutomationJSON::object({{"name", "get_status"},
                                             {"description", tools[0].description()},
                                             {"read_only", true},
                                             {"input_schema", tools[0].inputSchema()}}));
    // A tool that needs no argument has no "required" key in its schema at all, not an empty
    // array.
    EXPECT_EQ(first.find("input_schema")->find("required"), nullptr);
    // Checks the text itself, which the decoded comparison can't: the output is indented by two
    // spaces, and description is the first key although name is listed first above.
    EXPECT_TRUE(json.standardOutput.starts_with("[\n  {\n    \"description\": "));

    // call sends its JSON as given, so "2h" passes here although apps --range refuses it. For the
    // wait tool a whole timeout_seconds gets 120 seconds on top: 300 gives 420, and so does 300.0.
    // A value that is not a whole number, 300.5 or "300", leaves the default of 120. The result
    // stays between 1 and 700: -120 would sum to 0 and is raised to 1. add_blocklists keeps 120
    // here, while blocklists add gets 300.
    expectCalls({
        {{"call", "get_status"}, "get_status", "{}"},
        {{"call", "get_status", "{}", "--json"}, "get_status", "{}", 120, {true, false}},
        {{"call", "list_apps", R"({"time_range": "2h"})"}, "list_apps", R"({"time_range": "2h"})"},
        {{"call", "wait_for_pending_connections", R"({"timeout_seconds": 300})"}, "wait_for_pending_connections",
         R"({"timeout_seconds": 300})", 420},
        {{"call", "wait_for_pending_connections", R"({"timeout_seconds": 300.0})"}, "wait_for_pending_connections",
         R"({"timeout_seconds": 300.0})", 420},
        {{"call", "wait_for_pending_connections", R"({"timeout_seconds": 300.5})"}, "wait_for_pending_connections",
         R"({"timeout_seconds": 300.5})", 120},
        {{"call", "wait_for_pending_connections", R"({"timeout_seconds": "300"})"}, "wait_for_pending_connections",
         R"({"timeout_seconds": "300"})", 120},
        // A timeout the user types can neither overflow the sum nor make it zero or negative.
        {{"call", "wait_for_pending_connections", R"({"timeout_seconds": 9223372036854775807})"},
         "wait_for_pending_connections", R"({"timeout_seconds": 9223372036854775807})", 700},
        {{"call", "wait_for_pending_connections", R"({"timeout_seconds": -120})"}, "wait_for_pending_connections",
         R"({"timeout_seconds": -120})", 1},
        {{"call", "wait_for_pending_connections", R"({"timeout_seconds": -9223372036854775808})"},
         "wait_for_pending_connections", R"({"timeout_seconds": -9223372036854775808})", 1},
        {{"call", "add_blocklists", R"({"ids": ["a"]})"}, "add_blocklists", R"({"ids": ["a"]})", 120},
    });
    const std::string notObject = "The arguments must be a JSON object, like '{\"app\": \"firefox-esr\"}'.";
    // The tool name is checked first and with its case, so Get_Status with a bad argument still
    // reports the unknown tool. Valid JSON of another kind, such as an array or a string, gets the
    // same message as text that is not JSON.
    expectUsageErrors({
        {{"call", "Get_Status"}, "Unknown tool 'Get_Status'. Run `brenvik-cli tools`."},
        {{"call", "Get_Status", "[]"}, "Unknown tool 'Get_Status'. Run `brenvik-cli tools`."},
        {{"call", "get_status", "[]"}, notObject},
        {{"call", "get_status", "nonsense"}, notObject},
        {{"call", "get_status", "\"text\""}, notObject},
        {{"call"}, ""},
    });
}

TEST(CommandLineTest, PendingConnectionCommands) {
    // Names keep their order and duplicates, and --all may stand beside names; both are then sent.
    // For wait the call's timeout is the waiting time plus 60 seconds, so 60 gives 120, 600 gives
    // 660 and 1 gives 61; without that margin the call could end before the tool answers. wait
    // also sends only_new when it is false, unlike flags that are left out when not given.
    expectCalls({
        {{"pending"}, "list_pending_connections", "{}"},
        {{"pending", "--json"}, "list_pending_connections", "{}", 120, {true, false}},
        {{"pending", "list"}, "list_pending_connections", "{}"},
        {{"pending", "allow", "--all"}, "allow_pending_connections", R"({"all": true})"},
        {{"pending", "allow", "--all", "Safari"}, "allow_pending_connections", R"({"all": true, "ids": ["Safari"]})"},
        {{"pending", "allow", "./tools/uv", "../bin/x", "~/y", "3f2a9c1e", "com.x.y", "4242", "https://a/b", "a", "a"},
         "allow_pending_connections",
         R"({"ids": ["/Users/x/work/tools/uv", "/Users/x/bin/x", "/home/u/y", "3f2a9c1e", "com.x.y", "4242", "https://a/b", "a", "a"]})"},
        {{"pending", "allow", "Safari", "--destination", "*.example.com", "--destination", "1.2.3.4"},
         "allow_pending_connections", R"({"ids": ["Safari"], "destinations": ["*.example.com", "1.2.3.4"]})"},
        {{"pending", "block", "Safari", "--until-quit"}, "block_pending_connections", R"({"ids": ["Safari"], "until_quit": true})"},
        {{"pending", "block", "--all", "--destination", "x.com"}, "block_pending_connections",
         R"({"all": true, "destinations": ["x.com"]})"},
        {{"pending", "wait"}, "wait_for_pending_connections", R"({"timeout_seconds": 60, "only_new": false})", 120},
        {{"pending", "wait", "--timeout", "600", "--only-new"}, "wait_for_pending_connections",
         R"({"timeout_seconds": 600, "only_new": true})", 660},
        {{"pending", "wait", "--timeout", "1"}, "wait_for_pending_connections", R"({"timeout_seconds": 1, "only_new": false})",
         61},
    });
    // CallCase has no field for the step after the call, so it is checked here. wait asks for a
    // step of its own once the result is in, while list asks for none.
    EXPECT_EQ(parse({"pending", "wait"}).call->after, AfterCall::pendingWaitStatus);
    EXPECT_EQ(parse({"pending", "list"}).call->after, AfterCall::nothing);
    // --destination narrows a choice of apps but does not replace it, so on its own it is refused.
    // The limits of 1 and 600 are both allowed, as 0 and 601 show. A number too large for 64 bits
    // fails earlier, when it is read, and so gets the parser's wording instead of the range
    // message. --until-quit belongs to block and is refused by allow.
    expectUsageErrors({
        {{"pending", "allow"}, "Name the apps to allow, or pass --all."},
        {{"pending", "allow", "--destination", "x.com"}, "Name the apps to allow, or pass --all."},
        {{"pending", "block"}, "Name the apps to block, or pass --all."},
        {{"pending", "wait", "--timeout", "0"}, "--timeout must be between 1 and 600 seconds."},
        {{"pending", "wait", "--timeout", "601"}, "--timeout must be between 1 and 600 seconds."},
        {{"pending", "wait", "--timeout", "-5"}, "--timeout must be between 1 and 600 seconds."},
        {{"pending", "wait", "--timeout", "99999999999999999999"}, ""},
        {{"pending", "wait", "--timeout", "soon"}, ""},
        {{"pending", "allow", "--until-quit", "Safari"}, ""},
    });
}

TEST(CommandLineTest, DecisionCommands) {
    // Decision IDs are passed on exactly as typed: "/x" and "~y" are not resolved as paths, and
    // neither case variants nor duplicates are merged. allow and block share one tool and differ
    // in the action, whereas remove has a tool of its own.
    expectCalls({
        {{"decisions"}, "list_decisions", "{}"},
        {{"decisions", "list", "--search", "", "--limit", "5"}, "list_decisions", R"({"search": "", "limit": 5})"},
        {{"decisions", "list", "--limit", "1001"}, "list_decisions", R"({"limit": 1001})"},
        {{"decisions", "allow", "ab12cd34", "AB12CD34"}, "update_decisions", R"({"ids": ["ab12cd34", "AB12CD34"], "action": "allow"})"},
        {{"decisions", "block", "/x", "~y"}, "update_decisions", R"({"ids": ["/x", "~y"], "action": "block"})"},
        {{"decisions", "remove", "a", "a"}, "remove_decisions", R"({"ids": ["a", "a"]})"},
    });
    // The three changing commands need at least one ID, so that an empty list, for instance from a
    // script's empty variable, is not sent as a request.
    expectUsageErrors({
        {{"decisions", "allow"}, ""},
        {{"decisions", "block"}, ""},
        {{"decisions", "remove"}, ""},
        {{"decisions", "list", "--limit", "x"}, ""},
    });
}

TEST(CommandLineTest, BlockListAndAllowListCommands) {
    // remove sorts its words by shape. Eight hex digits in either case and a 36-character UUID are
    // IDs; "abcde" with five characters is too short and the run of 37 hex digits too long, so
    // both go to values. The file for --app is tidied as text: "/opt/Foo Browser/../Foo/foo"
    // becomes /opt/Foo/foo. enable and disable change the same setting as settings set block-list.
    expectCalls({
        {{"block-list"}, "list_block_rules", "{}"},
        {{"allow-list"}, "list_allow_rules", "{}"},
        {{"block-list", "list", "--search", ""}, "list_block_rules", R"({"search": ""})"},
        {{"allow-list", "--search", "ex"}, "list_allow_rules", R"({"search": "ex"})"},
        {{"block-list", "add", "./tool", "~/bin/x", "/usr/bin/foo"}, "add_block_rules",
         R"({"apps": ["/Users/x/work/tool", "/home/u/bin/x", "/usr/bin/foo"]})"},
        {{"block-list", "add", "https://ads.example.com/x", "*.example.com", "1.2.3.4", "a.com", "a.com"}, "add_block_rules",
         R"({"domains": ["https://ads.example.com/x", "*.example.com", "1.2.3.4", "a.com", "a.com"]})"},
        {{"block-list", "add", "a.com", "--until-quit"}, "add_block_rules", R"({"domains": ["a.com"], "until_quit": true})"},
        {{"block-list", "add", "a.com", "--app", "/opt/Foo Browser/../Foo/foo"}, "add_block_rules",
         R"({"domains": ["a.com"], "app": "/opt/Foo/foo"})"},
        {{"block-list", "add", "a.com", "--app", "bin/foo"}, "add_block_rules", R"({"domains": ["a.com"], "app": "/Users/x/work/bin/foo"})"},
        {{"allow-list", "add", "./tool", "a.com"}, "add_allow_rules", R"({"apps": ["/Users/x/work/tool"], "domains": ["a.com"]})"},
        {{"block-list", "remove", "a1b2c3d4"}, "remove_block_rules", R"({"ids": ["a1b2c3d4"]})"},
        {{"block-list", "remove", "A1B2C3D4"}, "remove_block_rules", R"({"ids": ["A1B2C3D4"]})"},
        {{"block-list", "remove", "abcde", "a.b.c.d", "0123456789abcdef0123456789abcdef01234"}, "remove_block_rules",
         R"({"values": ["abcde", "a.b.c.d", "0123456789abcdef0123456789abcdef01234"]})"},
        {{"block-list", "remove", "123e4567-e89b-12d3-a456-426614174000", "fe80::1"}, "remove_block_rules",
         R"({"ids": ["123e4567-e89b-12d3-a456-426614174000"], "values": ["fe80::1"]})"},
        {{"allow-list", "remove", "a1b2c3d4", "example.com", "./bin/x", "--app", "/Apps/Foo"}, "remove_allow_rules",
         R"({"ids": ["a1b2c3d4"], "values": ["example.com", "/Users/x/work/bin/x"], "app": "/Apps/Foo"})"},
        {{"block-list", "remove", "a1b2c3d4", "--app", "/x"}, "remove_block_rules", R"({"ids": ["a1b2c3d4"], "app": "/x"})"},
        {{"block-list", "enable"}, "update_settings", R"({"block_list_enabled": true})"},
        {{"block-list", "disable", "--json"}, "update_settings", R"({"block_list_enabled": false})", 120, {true, false}},
    });
    // The two lists share add and remove but not everything: --until-quit and enable exist for the
    // block list and are refused for the allow list.
    expectUsageErrors({
        {{"block-list", "add"}, ""},
        {{"block-list", "remove"}, ""},
        {{"allow-list", "add", "a.com", "--until-quit"}, ""},
        {{"allow-list", "enable"}, ""},
    });
}

TEST(CommandLineTest, BlocklistCommands) {
    // add and update get 300 seconds where the other commands keep 120. match_subdomains is sent
    // just when one of its two flags is typed, and the last one typed wins: --subdomains
    // --no-subdomains gives false, the reverse gives true. Built-in IDs and a URL may be combined
    // in one add.
    expectCalls({
        {{"blocklists"}, "list_blocklists", "{}"},
        {{"blocklists", "--json"}, "list_blocklists", "{}", 120, {true, false}},
        {{"blocklists", "add", "quorel-pro", "adaway"}, "add_blocklists", R"({"ids": ["quorel-pro", "adaway"]})", 300},
        {{"blocklists", "add", "--url", "https://l.example/h.txt"}, "add_blocklists", R"({"url": "https://l.example/h.txt"})", 300},
        {{"blocklists", "add", "--url", "U", "--no-subdomains"}, "add_blocklists", R"({"url": "U", "match_subdomains": false})", 300},
        {{"blocklists", "add", "--url", "U", "--subdomains", "--name", "Work"}, "add_blocklists",
         R"({"url": "U", "match_subdomains": true, "name": "Work"})", 300},
        {{"blocklists", "add", "--url", "U", "--subdomains", "--no-subdomains"}, "add_blocklists",
         R"({"url": "U", "match_subdomains": false})", 300},
        {{"blocklists", "add", "--url", "U", "--no-subdomains", "--subdomains"}, "add_blocklists",
         R"({"url": "U", "match_subdomains": true})", 300},
        {{"blocklists", "add", "a", "b", "--url", "U"}, "add_blocklists", R"({"ids": ["a", "b"], "url": "U"})", 300},
        {{"blocklists", "enable", "a", "b"}, "set_blocklists_enabled", R"({"ids": ["a", "b"], "enabled": true})"},
        {{"blocklists", "disable", "a"}, "set_blocklists_enabled", R"({"ids": ["a"], "enabled": false})"},
        {{"blocklists", "update", "--all"}, "update_blocklists", R"({"all": true})", 300},
        {{"blocklists", "update", "a", "--all"}, "update_blocklists", R"({"ids": ["a"], "all": true})", 300},
        {{"blocklists", "remove", "My List"}, "remove_blocklists", R"({"ids": ["My List"]})"},
    });
    // add first needs something to add, so --name alone reports the missing list and not the
    // misplaced option. Once an ID is given, --name and the subdomain flags are refused unless
    // --url is there too, because they have nothing to describe.
    expectUsageErrors({
        {{"blocklists", "add"}, "Name the built-in lists to add, or pass --url."},
        {{"blocklists", "add", "--name", "X"}, "Name the built-in lists to add, or pass --url."},
        {{"blocklists", "add", "a", "--name", "X"}, "--name and --subdomains describe a list added with --url."},
        {{"blocklists", "add", "a", "--no-subdomains"}, "--name and --subdomains describe a list added with --url."},
        {{"blocklists", "update"}, "Name the lists to update, or pass --all."},
        {{"blocklists", "enable"}, ""},
        {{"blocklists", "disable"}, ""},
        {{"blocklists", "remove"}, ""},
    });
}

// Each command has its own rule for what is a path. One shared rule once turned the domains
// "ads.example.com/" and "example.com/ads" into rules for executables in the current folder.
TEST(CommandLineTest, PathRulesOfEachCommand) {
    expectCalls({
        // Adding: only values that start like a path are apps; the rest are domains as typed.
        {{"block-list", "add", "ads.example.com/", "example.com/ads", "bin/foo"}, "add_block_rules",
         R"({"domains": ["ads.example.com/", "example.com/ads", "bin/foo"]})"},
        {{"block-list", "add", "https://a.example/x", "./tool", "~/bin/x", "../x", "/Applications/Foo.app", "~"}, "add_block_rules",
         R"({"domains": ["https://a.example/x"], "apps": ["/Users/x/work/tool", "/home/u/bin/x", "/Users/x/x", "/Applications/Foo.app", "/home/u"]})"},
        {{"allow-list", "add", "example.com/ads", "./tool"}, "add_allow_rules",
         R"({"domains": ["example.com/ads"], "apps": ["/Users/x/work/tool"]})"},
        // --app always names a file, even a bare name.
        {{"block-list", "add", "a.com", "--app", "Firefox"}, "add_block_rules", R"({"domains": ["a.com"], "app": "/Users/x/work/Firefox"})"},
        {{"allow-list", "add", "a.com", "--app", "~/Apps/Foo.app"}, "add_allow_rules", R"({"domains": ["a.com"], "app": "/home/u/Apps/Foo.app"})"},
        // Removing: IDs, then values that start like a path made absolute, the rest as typed.
        {{"allow-list", "remove", "example.com/x", "./bin/x", "bin/y"}, "remove_allow_rules",
         R"({"values": ["example.com/x", "/Users/x/work/bin/x", "bin/y"]})"},
        {{"block-list", "remove", "a1b2c3d4", "--app", "Firefox"}, "remove_block_rules",
         R"({"ids": ["a1b2c3d4"], "app": "/Users/x/work/Firefox"})"},
        // Pending requests: values that start like a path are made absolute, others go as typed.
        {{"pending", "allow", "bin/x", "./bin/x", "~/y", "https://a/b"}, "allow_pending_connections",
         R"({"ids": ["bin/x", "/Users/x/work/bin/x", "/home/u/y", "https://a/b"]})"},
        {{"pending", "block", "Tools/uv", "../uv", "--destination", "./x"}, "block_pending_connections",
         R"({"ids": ["Tools/uv", "/Users/x/uv"], "destinations": ["./x"]})"},
        // App selection: a "/" anywhere makes the value a path.
        {{"app", "Applications/Tool.app"}, "get_app_details", R"({"app": "/Users/x/work/Applications/Tool.app"})"},
        {{"connections", "bin/tool"}, "get_app_connections", R"({"app": "/Users/x/work/bin/tool"})"},
        {{"app", "https://a/b"}, "get_app_details", R"({"app": "/Users/x/work/https:/a/b"})"},
        {{"app", "~"}, "get_app_details", R"({"app": "/home/u"})"},
        // Bandwidth names its app as typed.
        {{"bandwidth", "--app", "./Tool.app"}, "get_bandwidth_usage", R"({"app": "./Tool.app"})"},
        {{"bandwidth", "--app", "~/Tool.app"}, "get_bandwidth_usage", R"({"app": "~/Tool.app"})"},
        // Files of the transfer commands are always paths.
        {{"import-little-snitch", "lists/rules.lsrules"}, "import_little_snitch_rules",
         R"({"path": "/Users/x/work/lists/rules.lsrules"})"},
    });
}

// Numbers out of range, or not numbers at all, were once clamped or read as 0 and sent.
TEST(CommandLineTest, WholeNumbersOutOfRangeAreUsageErrors) {
    // The range is that of a signed 64-bit integer, and both ends are accepted and sent unchanged.
    // Zero and negative limits are passed on too; whether they make sense is left to the tool.
    expectCalls({
        {{"apps", "--limit", "-1"}, "list_apps", R"({"limit": -1})"},
        {{"app", "--pid", "9223372036854775807"}, "get_app_details", R"({"pid": 9223372036854775807})"},
        {{"tree", "--per-app", "0", "--limit", "-9223372036854775808"}, "get_activity_tree",
         R"({"limit_per_app": 0, "limit": -9223372036854775808})"},
    });
    // The first rows lie outside the range, among them one step above the maximum and one below
    // the minimum. The others hold the format to plain decimal digits with an optional minus: no
    // empty text, exponent, plus sign, leading space or hexadecimal.
    const std::vector<std::vector<std::string>> refused{
        {"apps", "--limit", "99999999999999999999"},
        {"apps", "--limit", ""},
        {"app", "--pid", "9223372036854775808"},
        {"connections", "--pid", "-9223372036854775809"},
        {"tree", "--per-app", "1e3"},
        {"live", "--limit", "+3"},
        {"bandwidth", "--limit", " 5"},
        {"decisions", "list", "--limit", "0x10"},
        {"pending", "wait", "--timeout", ""},
    };
    // This loop replaces expectUsageErrors, which compares either the full message or just its
    // form. Here one fragment has to appear for every command, which shows that the number was the
    // reason for the refusal and not some other mistake in the line.
    for (const auto& arguments : refused) {
        const auto parsed = parse(arguments);
        EXPECT_FALSE(parsed.call) << describe(arguments);
        EXPECT_EQ(parsed.exitCode, ExitCode::usage) << describe(arguments);
        EXPECT_NE(parsed.standardError.find("is not a whole number in range"), std::string::npos)
            << describe(arguments) << " → " << parsed.standardError;
    }
}

}  // namespace
