// Every tool that changes the filtering settings, with the settings file readable but no write
// taking: each must answer failure, leave the file as it was, and leave the app holding what the
// file holds (the filter host reads the file, and a restart would bring it back).

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "flow/app_setting_service.h"
#include "foundation/encryption_service.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "rule_services_fixture.h"
#include "services/blocklist_manager.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "temp_dir.h"
#include "tool_text_world.h"

namespace brenvik::automation::tool_world {
namespace {

using brenvik::testing::ruleIDs;
using brenvik::testing::subscriptionStates;

void expectAppHoldsTheFile(AutomationCommandRouter& router, const services::BlocklistManager& lists) {
    auto& settings = cg::AppSettingService::shared();
    const auto stored = settings.loadFilteringSettings();
    ASSERT_TRUE(stored);
    EXPECT_EQ(ruleIDs(cg::BlockRuleService::shared().blockRules()), ruleIDs(stored->blockRules));
    EXPECT_EQ(ruleIDs(router.blockListViewModel().blockRules()), ruleIDs(stored->blockRules));
    EXPECT_EQ(cg::BlockRuleService::shared().isBlockListEnabled(), stored->isBlockListEnabled);
    EXPECT_EQ(router.blockListViewModel().isBlockListEnabled(), stored->isBlockListEnabled);
    EXPECT_EQ(ruleIDs(cg::AllowRuleService::shared().allowRules()), ruleIDs(stored->globalAllowRules));
    EXPECT_EQ(ruleIDs(router.allowListViewModel().allowRules()), ruleIDs(stored->globalAllowRules));
    auto& policy = cg::ConnectionPolicyService::shared();
    EXPECT_EQ(policy.mode(), stored->connectionHandlingMode);
    EXPECT_EQ(policy.allowApplePrograms(), stored->allowApplePrograms);
    EXPECT_EQ(policy.allowDNSTraffic(), stored->allowDNSTraffic);
    EXPECT_EQ(subscriptionStates(lists.subscriptions()), subscriptionStates(stored->blocklistSubscriptions));
}

// Mends: removals answered "Removed from the Block List" and additions or a switch left the app
// showing the change while the file, and so the filter host and the next launch, lacked it.
TEST(UnsavedChangesToolsTest, EveryChangeTheFileDoesNotTakeAnswersFailureAndChangesNothing) {
    cg::testing::TempDir dir;
    services::BlocklistManager::Environment environment;
    environment.settings = &cg::AppSettingService::shared();
    environment.blockRules = &cg::BlockRuleService::shared();
    environment.applyLists = [](const auto&) {};
    environment.center = cg::NotificationCenter::defaultCenter();
    environment.blocklistsFolder = [&dir] { return dir.path() / "Blocklists"; };
    environment.catalog = services::BlocklistCatalogSource::builtIn();
    environment.workQueue = std::make_shared<cg::platform::ConcurrentQueue>("unsaved-changes", 1);
    environment.wallClock = std::make_shared<cg::platform::ManualWallClock>(1'710'000'000);
    std::optional<services::BlocklistManager> lists;
    AutomationCommandRouter::Environment routes;
    routes.blocklists = [&lists] { return &*lists; };
    ToolTextWorld world(routes);
    ASSERT_TRUE(cg::AppSettingService::shared().setBlocklistSubscriptions({cg::subscriptionFor(*cg::BlocklistCatalog::entry("adaway"))}));
    lists.emplace(environment);
    world.installFixtureRules();
    ASSERT_TRUE(cg::BlockRuleService::shared().save());
    ASSERT_TRUE(cg::AllowRuleService::shared().save());
    const std::string folder = dir.path().string();
    ASSERT_TRUE(world.call("export_configuration", R"({"path": ")" + folder + R"(/backup"})").ok);
    cg::testing::writeFile(dir / "rules.lsrules", R"({"rules": [{"action": "deny", "process": "any", "remote-hosts": "lsrules.example"}]})");
    // Both lists then differ from the exported ones, so a replacing import would change both.
    ASSERT_TRUE(world.call("remove_block_rules", R"({"values": ["connect.facebook.net"]})").ok);
    ASSERT_TRUE(world.call("remove_allow_rules", R"({"values": ["api.github.com"]})").ok);
    ASSERT_TRUE(world.call("add_block_rules", R"({"domains": ["kept.example"]})").ok);
    ASSERT_TRUE(world.call("add_allow_rules", R"({"domains": ["allowed.example"]})").ok);

    const auto settingsFile = cg::FileService::shared()->appSettingsURL();
    cg::testing::refuseSettingsWrites(settingsFile);
    const auto before = cg::EncryptionService::shared().readSettings();
    ASSERT_TRUE(before);

    struct Case {
        std::string tool;
        std::string arguments;
        std::string messageStart;
    };
    const std::string notSaved = "could not be saved in the settings file";
    const std::vector<Case> cases{
        {"remove_block_rules", R"({"values": ["kept.example"]})", "The removal from the Block List " + notSaved},
        {"remove_allow_rules", R"({"values": ["allowed.example"]})", "The removal from the Allow List " + notSaved},
        {"add_block_rules", R"({"domains": ["new.example"]})", "The new Block List entries " + notSaved},
        {"add_allow_rules", R"({"domains": ["new.example"]})", "The new Allow List entries " + notSaved},
        {"update_settings", R"({"block_list_enabled": false})", "Block List off " + notSaved},
        {"update_settings", R"({"allow_apple_programs": false})", "programs installed from system packages not allowed " + notSaved},
        {"update_settings", R"({"allow_dns_traffic": false})", "DNS traffic not allowed " + notSaved},
        {"set_connection_mode", R"({"mode": "block_all"})", "The connection mode Block All " + notSaved},
        {"add_blocklists", R"({"ids": ["kadhosts"]})", "The new blocklists " + notSaved},
        {"set_blocklists_enabled", R"({"ids": ["adaway"], "enabled": false})", "Turning off AdAway " + notSaved},
        {"remove_blocklists", R"({"ids": ["adaway"]})", "The removal of AdAway " + notSaved},
        {"import_configuration", R"({"path": ")" + folder + R"(/backup.config", "mode": "replace"})", ""},
        {"import_little_snitch_rules", R"({"path": ")" + folder + R"(/rules.lsrules"})", "Couldn't import " + folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments);
        const auto answer = world.call(c.tool, c.arguments);
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.ok) << answer.text;
        EXPECT_TRUE(answer.text.starts_with(c.messageStart)) << answer.text;
        world.main.runAll();
        EXPECT_EQ(cg::EncryptionService::shared().readSettings(), before);
        expectAppHoldsTheFile(world.router, *lists);
    }
    std::filesystem::remove(settingsFile.string() + ".lock");
}

}  // namespace
}  // namespace brenvik::automation::tool_world

namespace brenvik::automation::tool_world {
namespace {

// Mends: with the preferences file read-only, "Updated: taskbar entry shown." and exit 0, while
// the file kept the old values and the next launch brought them back. Every setting the tools
// keep in the preferences file, with the file readable but no write taking.
TEST(UnsavedChangesToolsTest, EverySettingThePreferencesFileDoesNotTakeAnswersFailure) {
    ToolTextWorld world;
    cg::testing::TempDir dir;
    const auto file = dir / "defaults.json";
    const std::string stored = R"({"hideDockIcon": true, "showStatusInMenuBar": true, "backgroundModeEnabled": true})";
    cg::testing::writeFile(file, stored);
    cg::platform::DefaultsStore::setStandard(std::make_shared<cg::platform::DefaultsStore>(
        file, [](const std::filesystem::path&, std::string_view) { return std::make_error_code(std::errc::permission_denied); }));

    const auto unsaved = [](const std::string& change) {
        return change + " could not be saved in the preferences file (Permission denied), so the change is not in effect.";
    };
    struct Case {
        std::string arguments;
        std::string text;
        bool dnsAllowedAfter = true;
    };
    const std::vector<Case> cases{
        {R"({"hide_dock_icon": false})", unsaved("taskbar entry shown")},
        {R"({"show_status_in_menu_bar": false})", unsaved("tray status hidden")},
        {R"({"run_in_background": false})", unsaved("running in background off")},
        // Mends: the DNS setting, kept in the settings file, was saved and stayed in effect while
        // the answer named only the setting that failed; the answer now names both, and a
        // failing setting no longer stops the ones after it.
        {R"({"run_in_background": false, "allow_dns_traffic": false, "hide_dock_icon": false})",
         unsaved("taskbar entry shown") + " " + unsaved("running in background off") + " Saved and in effect: DNS traffic not allowed.",
         false},
    };
    const std::string settingsText = "Hide taskbar entry: on\nShow status in the tray: on\nRun in background: on";
    auto& policy = cg::ConnectionPolicyService::shared();
    const bool dnsBefore = policy.allowDNSTraffic();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        ASSERT_TRUE(policy.setAllowDNSTraffic(true));
        cg::platform::ScopedLogCapture log;
        const auto answer = world.call("update_settings", c.arguments);
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.code, "failed");
        EXPECT_EQ(answer.text, c.text);
        EXPECT_TRUE(log.contains("could not be saved in " + file.string()));
        world.main.runAll();
        EXPECT_EQ(cg::testing::readFile(file), stored);
        EXPECT_EQ(policy.allowDNSTraffic(), c.dnsAllowedAfter);
        const auto settings = world.call("get_settings", "{}");
        EXPECT_NE(settings.text.find(settingsText), std::string::npos) << settings.text;
    }
    ASSERT_TRUE(policy.setAllowDNSTraffic(dnsBefore));
    cg::platform::DefaultsStore::setStandard(nullptr);
}

}  // namespace
}  // namespace brenvik::automation::tool_world
