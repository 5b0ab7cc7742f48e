// The texts of the status, settings, rule, configuration and window tools as an agent reads
// them, in Linux words: the exceptions and General settings name system packages, the taskbar
// entry and the tray; rules are named by the first 8 characters of their ids.

#include <filesystem>
#include <fstream>

#include "temp_dir.h"
#include "tool_text_world.h"

namespace brenvik::automation::tool_world {
namespace {

// The rows run in order against one world, so each builds on the state the earlier ones left: the
// connection mode goes Allow All, Block All, Require Approval and back, settings changed by one
// row show up in the next get_settings, and a domain added once is "already listed" the second
// time. Moving or dropping a row can therefore change the texts expected further down. A row gives
// the tool, its JSON arguments and the full text; rows that expect a failure add the error code as
// a fourth value.
TEST(ToolTextsTest, StatusSettingsRulesAndConfigurationTools) {
    ToolTextWorld world;
    // The fixture supplies the 6 block rules and 4 allow rules that the counts, listings and ids
    // below rely on. Removing "00000002" yields connect.facebook.net only because the fixture gave
    // that rule this id.
    world.installFixtureRules();
    // Has to outlive the whole table: export_configuration writes backup.config into this folder
    // and two later rows import it again, first appending, then replacing.
    cg::testing::TempDir dir;
    // Pasted unescaped into the JSON arguments and also into the expected texts, so the path must
    // hold no quote or backslash. The export row passes "/backup" and expects "/backup.config", as
    // the tool adds the extension.
    const std::string folder = dir.path().string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a tool opens it. Two rows read this file, and each importer refuses it with a
    // message of its own.
    std::ofstream(dir / "notes.txt") << "not a configuration";
    // Valid JSON with a "rules" key, but holding an object where a list belongs. It gets past the
    // check that turns notes.txt away and reaches the later one, which answers "holds no list".
    std::ofstream(dir / "object.lsrules") << R"({"rules": {}})";

    // The rule rows also pin how input is normalised: "ads.example.com, Tracker.Example.NET." is
    // split at the comma, lowercased and loses its final dot, and "ADS.example.com." later finds
    // the same rule. A call with one usable entry succeeds and names the ignored ones, while a
    // call with none fails with invalid_arguments or not_found. Removed ids are named before
    // removed values, whatever their order in the arguments.
    world.expectTexts({
        {"get_status", R"({})",
             "Brenvik 1.0.0 (1)\n"
             "Connection mode: Allow All\n"
             "Filter service: Checking Status...\n"
             "Block List: on, 6 rules · Allow List: 4 rules · Decisions: 0\n"
             "Exceptions: programs installed from system packages allowed, DNS allowed\n"
             "⚠︎ Brenvik isn't filtering connections until its filter service is installed and allowed."},
        {"get_settings", R"({})",
             "Connection mode: Allow All\n"
             "Block List: on\n"
             "Allow programs installed from system packages: on\n"
             "Allow DNS traffic: on\n"
             "Launch at login: off\n"
             "Hide taskbar entry: off\n"
             "Show status in the tray: on\n"
             "Run in background: off"},
        {"update_settings", R"({"allow_apple_programs": false, "hide_dock_icon": true, "show_status_in_menu_bar": false, "run_in_background": true})",
             "Updated: programs installed from system packages not allowed, taskbar entry hidden, tray status hidden, running in background on."},
        {"update_settings", R"({"allow_apple_programs": true, "hide_dock_icon": false, "show_status_in_menu_bar": true, "block_list_enabled": false})",
             "Updated: Block List off, programs installed from system packages allowed, taskbar entry shown, tray status shown."},
        {"get_settings", R"({})",
             "Connection mode: Allow All\n"
             "Block List: off\n"
             "Allow programs installed from system packages: on\n"
             "Allow DNS traffic: on\n"
             "Launch at login: off\n"
             "Hide taskbar entry: off\n"
             "Show status in the tray: on\n"
             "Run in background: on"},
        {"update_settings", R"({"block_list_enabled": true, "run_in_background": false})",
             "Updated: Block List on, running in background off."},
        {"set_connection_mode", R"({"mode": "block_all"})",
             "Connection mode: Allow All → Block All."},
        {"set_connection_mode", R"({"mode": "block_all"})",
             "Connection mode is already Block All."},
        {"set_connection_mode", R"({"mode": "require_approval"})",
             "Connection mode: Block All → Require Approval. Apps that aren't on a list now wait for approval."},
        {"get_status", R"({})",
             "Brenvik 1.0.0 (1)\n"
             "Connection mode: Require Approval\n"
             "Filter service: Checking Status...\n"
             "Block List: on, 6 rules · Allow List: 4 rules · Decisions: 0\n"
             "Exceptions: programs installed from system packages allowed, DNS allowed\n"
             "Waiting for approval: 0 apps\n"
             "⚠︎ Brenvik isn't filtering connections until its filter service is installed and allowed."},
        {"set_connection_mode", R"({"mode": "allow_all"})",
             "Connection mode: Require Approval → Allow All."},
        {"list_block_rules", R"({})",
             "Block List (on): 6 rules\n"
             "  [00000001] domain  *.doubleclick.net\n"
             "  [00000002] domain  connect.facebook.net\n"
             "  [00000003] domain  dc.services.visualstudio.com\n"
             "  [00000004] domain  91.108.56.130\n"
             "  [00000005] domain  sentry.io  (Discord only)\n"
             "  [00000006] app     obsidian  /opt/Obsidian/obsidian"},
        {"list_block_rules", R"({"search": "Doubleclick"})",
             "Block List (on): 6 rules\n"
             "1 match \"Doubleclick\":\n"
             "  [00000001] domain  *.doubleclick.net"},
        {"list_block_rules", R"({"search": "nothing"})",
             "Block List (on): 6 rules\n"
             "0 match \"nothing\":"},
        {"add_block_rules", R"({"domains": ["ads.example.com, Tracker.Example.NET."]})",
             "Added to the Block List: ads.example.com, tracker.example.net. The Block List is on."},
        {"add_block_rules", R"({"domains": ["ads.example.com", "bad domain"], "apps": ["/usr/bin/env"]})",
             "Added to the Block List: /usr/bin/env. 1 already listed. Ignored (not a domain): bad domain. The Block List is on."},
        {"add_block_rules", R"({"domains": ["bad domain"]})",
             "Nothing to add: bad domain (not a domain).", "invalid_arguments"},
        {"remove_block_rules", R"({"values": ["ADS.example.com."], "ids": ["00000002", "abcdef12"]})",
             "Removed from the Block List: connect.facebook.net, ads.example.com. Not found: abcdef12."},
        {"remove_block_rules", R"({"ids": ["abcdef12"]})",
             "No rule on the Block List matches abcdef12.", "not_found"},
        {"list_allow_rules", R"({"search": "opt"})",
             "Allow List: 4 rules · in Allow All mode, only its domain and IP rules have an effect: they unblock what a blocklist blocks\n"
             "3 match \"opt\":\n"
             "  [00000007] app     firefox  /opt/firefox/firefox\n"
             "  [00000008] app     signal-desktop  /opt/Signal/signal-desktop\n"
             "  [00000009] app     thunderbird  /opt/thunderbird/thunderbird"},
        {"add_allow_rules", R"({"domains": ["updates.example.org"], "apps": ["/usr/bin/env"]})",
             "Added to the Allow List: updates.example.org, /usr/bin/env. Note: in Allow All mode, only domain and IP rules of the Allow List have an effect: they unblock what a blocklist blocks."},
        {"remove_allow_rules", R"({"values": ["/usr/bin/env", "updates.example.org"]})",
             "Removed from the Allow List: /usr/bin/env, updates.example.org."},
        {"export_configuration", R"({"path": ")" + folder + R"(/backup"})",
             "Exported block list, allow list, decisions, app settings to " + folder + "/backup.config."},
        {"import_configuration", R"({"path": ")" + folder + R"(/backup.config", "mode": "append"})",
             "Imported block list, allow list, decisions, app settings from " + folder + "/backup.config (appending to the lists). Connection mode: Allow All."},
        {"import_configuration", R"({"path": ")" + folder + R"(/backup.config", "mode": "replace"})",
             "Imported block list, allow list, decisions, app settings from " + folder + "/backup.config (replacing the lists). Connection mode: Allow All."},
        {"import_configuration", R"({"path": ")" + folder + R"(/notes.txt"})",
             folder + "/notes.txt isn't a Brenvik configuration file.", "invalid_arguments"},
        {"import_little_snitch_rules", R"({"path": ")" + folder + R"(/notes.txt"})",
             "Couldn't import " + folder + "/notes.txt: The file isn't a Little Snitch rules file (.lsrules). In Little Snitch, select the rules and choose File › Export Selected Rules…", "invalid_arguments"},
        // Once "Imported from Little Snitch: 0 rules to the Block List, 0 rules to the Allow List."
        {"import_little_snitch_rules", R"({"path": ")" + folder + R"(/object.lsrules"})",
             "Couldn't import " + folder + "/object.lsrules: The Little Snitch rules file is damaged: \"rules\" holds no list. Export the rules from Little Snitch again.", "invalid_arguments"},
        {"open_window", R"({"window": "block_list"})",
             "Opened the Block List."},
        {"open_window", R"({"window": "main", "search": "firefox"})",
             "Opened the main window, filtered by \"firefox\"."},
        {"open_window", R"({"window": "pending_approvals"})",
             "No app is waiting for approval.", "not_found"},

    });
}

// A permanent rule for an app blocked until it quits turns that rule permanent, keeping its id.
TEST(ToolTextsTest, APermanentAppRuleMakesItsUntilQuitRuleLast) {
    ToolTextWorld world;
    // The rule service is shared by the whole process and outlives this world, so its rules are
    // kept here to be put back at the end.
    const auto before = cg::BlockRuleService::shared().blockRules();
    // Built without a domain, only with the program's path. The rule has its id from here on,
    // which the check after the calls compares with.
    cg::BlockRule untilQuit(std::nullopt, std::string("/usr/bin/env"));
    // A set time is what marks the rule as lasting until the app quits; the test later expects it
    // to be gone.
    untilQuit.setUntilQuitSince(1'765'990'000);
    // Makes this the only rule on the list, so the size check below can tell a converted rule from
    // an added second one.
    cg::BlockRuleService::shared().replaceRules({untilQuit}, true);
    // Runs what the replacement queued on the main queue before the tools look at the list.
    world.main.runAll();
    // The same call is made twice. The first finds the until-quit rule and makes it permanent; the
    // second then meets an ordinary permanent rule and has nothing to add, which shows that the
    // first change took hold.
    world.expectTexts({
        {"add_block_rules", R"({"apps": ["/usr/bin/env"]})", "Blocked for good, no longer until it quits: /usr/bin/env."},
        {"add_block_rules", R"({"apps": ["/usr/bin/env"]})", "Nothing added: it is already on the Block List."},
    });
    const auto rules = cg::BlockRuleService::shared().blockRules();
    // One rule means the existing one was changed in place. It is an ASSERT because the next lines
    // index rules[0], which an empty list would not have.
    ASSERT_EQ(rules.size(), 1u);
    // Compared with the local copy, whose id was fixed before the rule went into the service.
    EXPECT_EQ(rules[0].id, untilQuit.id);
    EXPECT_FALSE(rules[0].untilQuitSince());
    cg::BlockRuleService::shared().replaceRules(before, true);
}

}  // namespace
}  // namespace brenvik::automation::tool_world
