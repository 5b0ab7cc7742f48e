// What the activity and detail tools call blocked, against what the filter host did: where it
// applies none of this user's rules, a connection it let through reads allowed in every tool.

#include "tool_text_world.h"

namespace brenvik::automation::tool_world {
namespace {

// Every verdict a result names ("status") and every count of blocked connections, at any depth.
void collectBlockedState(const nlohmann::json& value, std::vector<std::string>& statuses, std::int64_t& blockedCount) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (key == "status" && member.is_string()) statuses.push_back(member.get<std::string>());
            if (key == "blocked_connections" && member.is_number_integer()) blockedCount += member.get<std::int64_t>();
            collectBlockedState(member, statuses, blockedCount);
        }
    } else if (value.is_array()) {
        for (const auto& member : value) collectBlockedState(member, statuses, blockedCount);
    }
}

bool namesABlock(const std::vector<std::string>& statuses) {
    for (const auto& status : statuses) {
        if (status.starts_with("blocked")) return true;
    }
    return false;
}

// Where the host took none of this user's rules (no logind and several accounts, another user at
// the console), a Block List domain passed while `brenvik-cli connections`, `app` and `tree`
// marked it "✗" and counted it blocked, by the rules' own verdict.
TEST(PassedConnectionsTest, NoToolReportsAConnectionTheHostLetThroughAsBlocked) {
    ToolTextWorld world;
    // Among them the Block List rules on *.doubleclick.net and connect.facebook.net (Firefox
    // reached both) and on the app Obsidian: each names flows the fixture recorded as let through.
    world.installFixtureRules();

    struct Case {
        std::string tool;
        std::string arguments;
        // What the text reads where the host applies the rules, and where it applies none.
        std::string whereApplied;
        std::string whereNotApplied;
    };
    const std::vector<Case> cases = {
        {"list_apps", R"({"limit": 1, "search": "obsidian"})", "✗ Obsidian  1 domain  1 blocked", "✓ Obsidian  1 domain  "},
        {"list_apps", R"({"status": "blocked"})", "4 apps in the last 24h:", "0 apps in the last 24h:"},
        {"get_app_connections", R"({"app": "Firefox", "search": "doubleclick"})", "  ✗ stats.g.doubleclick.net  ",
         "  ✓ stats.g.doubleclick.net  "},
        {"get_activity_tree", R"({"search": "obsidian"})", "✗ Obsidian — 1 domain\n└─ ✗ releases.obsidian.md",
         "✓ Obsidian — 1 domain\n└─ ✓ releases.obsidian.md"},
        {"list_countries", R"({})", "  Ireland — 3 connections, 1 blocked, 3 apps", "  Ireland — 3 connections, 3 apps"},
        {"get_app_details", R"({"app": "Obsidian"})", "Status: ✗ blocked — on the Block List (",
         "Status: ✓ allowed — Brenvik isn't applying your rules (get_status says why)"},
        {"get_app_details", R"({"app": "Firefox"})", ", 3 blocked, ", "Activity (24h): 35 domains, 1 IP, countries: "},
        {"get_domain_details", R"({"domain": "connect.facebook.net"})", "  ✗ Firefox  connect.facebook.net  ",
         "  ✓ Firefox  connect.facebook.net  "},
        {"get_ip_details", R"({"ip": "209.97.211.143"})", "  ✗ Firefox  stats.g.doubleclick.net  ",
         "  ✓ Firefox  stats.g.doubleclick.net  "},
    };
    const std::string reason = "The filter service takes the rules of the user at the console, who is another user, so "
                               "your Block List, connection mode and other rules are not applied.";
    for (const bool applied : {true, false}) {
        if (!applied) world.host.rulesNotTaken = reason;
        world.host.filter();
        ASSERT_TRUE(world.host.service->isExtensionReady());
        ASSERT_EQ(world.host.service->rulesNotApplied().has_value(), !applied);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.tool + " " + c.arguments + (applied ? " (rules applied)" : " (rules not applied)"));
            const auto answer = world.call(c.tool, c.arguments);
            ASSERT_TRUE(answer.ok) << answer.text;
            std::vector<std::string> statuses;
            std::int64_t blockedCount = 0;
            collectBlockedState(answer.result, statuses, blockedCount);
            if (applied) {
                EXPECT_NE(answer.text.find(c.whereApplied), std::string::npos) << answer.text;
                if (c.arguments.find("blocked") == std::string::npos) {
                    EXPECT_TRUE(namesABlock(statuses) || blockedCount > 0) << answer.result.dump();
                }
            } else {
                EXPECT_NE(answer.text.find(c.whereNotApplied), std::string::npos) << answer.text;
                EXPECT_EQ(answer.text.find("✗"), std::string::npos) << answer.text;
                EXPECT_EQ(answer.text.find("blocked"), std::string::npos) << answer.text;
                EXPECT_FALSE(namesABlock(statuses)) << answer.result.dump();
                EXPECT_EQ(blockedCount, 0) << answer.result.dump();
            }
        }
    }
}

}  // namespace
}  // namespace brenvik::automation::tool_world
