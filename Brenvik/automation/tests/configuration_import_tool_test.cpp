// import_configuration through the app's server and router: the import is read, planned and
// written on the transfer service's queue (held here, so the test needs no timing), other calls
// are answered meanwhile, and a change asked for during the import is made after it; the
// app settings the preferences file did not take are named in the answer.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "automation/automation_controller.h"
#include "automation/command_router.h"
#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "loopback_request.h"
#include "platform/defaults.h"
#include "qt_test_support.h"
#include "temp_dir.h"
#include "tool_text_world.h"
#include "transfer/brenvik_configuration.h"
#include "transfer/configuration_transfer_service.h"
#include "transfer/live_configuration_transfer_store.h"
#include "transfer/rule_file_import_error.h"

namespace brenvik::automation::tool_world {
namespace {

std::vector<std::string> blockedDomains() {
    std::vector<std::string> domains;
    for (const auto& rule : cg::BlockRuleService::shared().blockRules()) domains.push_back(rule.domain ? std::string(*rule.domain) : "");
    return domains;
}

std::string configurationDocument(const std::vector<std::string>& blockedDomains, bool withAppSettings = false) {
    cg::BrenvikConfiguration document;
    document.blockList = cg::BlockListConfiguration{true, {}};
    for (const auto& domain : blockedDomains) document.blockList->rules.emplace_back(domain);
    if (withAppSettings) document.appSettings = cg::AppSettingsConfiguration{};
    return cg::encodeConfiguration(document);
}

std::string toolCall(const std::string& token, const std::string& tool, const nlohmann::json& arguments) {
    return loopback::toolCall(token, nlohmann::json{{"tool", tool}, {"arguments", arguments}, {"client", "cli"}}.dump());
}

// Mends: the import ran whole on the main thread, so while a configuration of 350,000 rules was
// imported (26-30 s) the server answered a few calls and let the others time out.
TEST(ConfigurationImportToolTest, OtherCallsAreAnsweredWhileAnImportRunsAndChangesWaitForIt) {
    ToolTextWorld world;
    cg::testing::TempDir dir;
    cg::BlockRuleService::shared().replaceRules({cg::BlockRule("before.example")}, true);
    const auto file = dir / "large.config";
    cg::testing::writeFile(file, configurationDocument({"imported-a.example", "imported-b.example"}));

    auto importQueue = std::make_shared<cg::platform::ManualQueue>("configuration-import");
    cg::ConfigurationTransferService transfer(std::make_shared<cg::LiveConfigurationTransferStore>(), nullptr, importQueue);
    AutomationController::Environment environment;
    bool enabled = true;
    environment.isEnabledPreference = [&] { return enabled; };
    environment.setEnabledPreference = [&](bool value) { return enabled = value, true; };
    environment.endpointFile = dir / "automation-server.json";
    environment.preferredPort = 0;
    environment.router.clock = world.main.clock();
    environment.router.extensionService = [&world] { return world.host.service; };
    environment.router.configurationTransfer = [&transfer] { return &transfer; };
    AutomationController controller(environment);
    controller.start();
    ASSERT_TRUE(world.main.runUntil([&] { return controller.state().kind != AutomationControllerState::Kind::starting; }));
    ASSERT_EQ(controller.state().kind, AutomationControllerState::Kind::running) << controller.state().message;
    const auto port = controller.state().port;
    const auto token = controller.token();

    // The import's call waits on a thread of its own, as brenvik-cli would.
    std::atomic<bool> importAnswered{false};
    std::string importAnswer;
    std::thread importer([&] {
        importAnswer = loopback::roundTrip(port, toolCall(token, "import_configuration", {{"path", file.string()}, {"mode", "replace"}}));
        importAnswered = true;
        cg::platform::mainQueue()->async([] {});
    });
    ASSERT_TRUE(world.main.runUntil([&] { return importQueue->pendingCount() > 0; }));

    // Held at its worker: the status and the lists are answered, the lists as they were.
    const auto status = loopback::ask(world.main, port, toolCall(token, "get_status", nlohmann::json::object()));
    EXPECT_NE(status.find(R"("ok":true)"), std::string::npos) << status;
    const auto listed = loopback::ask(world.main, port, toolCall(token, "list_block_rules", nlohmann::json::object()));
    EXPECT_NE(listed.find("before.example"), std::string::npos) << listed;
    EXPECT_FALSE(importAnswered);

    // A rule added now is added after the import, so its replacing the list does not lose it.
    auto added = std::make_shared<std::optional<AutomationCallResponse>>();
    controller.router()->execute("add_block_rules", JSON::object({{"domains", JSON::strings({"during.example"})}}),
                                 ::automation::AutomationCaller(std::optional<std::string>("cli")),
                                 [added](AutomationCallResponse response) { *added = response.materialized(); });
    world.main.runAll();
    EXPECT_FALSE(added->has_value()) << "a change waits for the import in progress";

    std::thread([&] { importQueue->runAll(); }).join();
    ASSERT_TRUE(world.main.runUntil([&] { return importAnswered.load(); }));
    importer.join();
    EXPECT_NE(importAnswer.find(R"("ok":true)"), std::string::npos) << importAnswer;
    EXPECT_NE(importAnswer.find("Imported block list from " + file.string() + " (replacing the lists)."), std::string::npos) << importAnswer;
    ASSERT_TRUE(world.main.runUntil([&] { return added->has_value(); }));
    EXPECT_TRUE((*added)->ok);
    EXPECT_EQ(blockedDomains(), (std::vector<std::string>{"during.example", "imported-a.example", "imported-b.example"}));
}

// Mends: with the preferences file refusing every write, the import answered success and the
// Settings window said "imported" while none of the app settings was stored.
TEST(ConfigurationImportToolTest, AppSettingsThePreferencesFileDoesNotTakeAreNamed) {
    ToolTextWorld world;
    cg::testing::TempDir dir;
    const auto file = dir / "settings.config";
    cg::testing::writeFile(file, configurationDocument({"kept.example"}, true));
    const auto defaults = dir / "defaults.json";
    cg::testing::writeFile(defaults, "{}");
    cg::platform::DefaultsStore::setStandard(std::make_shared<cg::platform::DefaultsStore>(
        defaults, [](const std::filesystem::path&, std::string_view) { return std::make_error_code(std::errc::permission_denied); }));

    const auto answer = world.call("import_configuration", nlohmann::json{{"path", file.string()}}.dump());
    cg::platform::DefaultsStore::setStandard(nullptr);
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto notSaved = [](const char* setting) {
        return std::string(setting) + " could not be saved in the preferences file (Permission denied), so the change is not in effect.";
    };
    for (const char* setting : {"Time range", "Sort alphabetically", "Hide taskbar entry", "Show status in the tray", "Map open"}) {
        EXPECT_NE(answer.text.find("\n" + notSaved(setting)), std::string::npos) << answer.text;
    }
    EXPECT_EQ(answer.result.value("app_settings_not_saved", nlohmann::json()).size(), 10u) << answer.result.dump();
    // The lists are in the settings file, which took them.
    EXPECT_EQ(blockedDomains(), std::vector<std::string>{"kept.example"});
    EXPECT_EQ(cg::testing::readFile(defaults), "{}");
}

// Mends: one rule whose domain is empty text made the import refuse the file as "isn't a Brenvik
// configuration file"; that rule is left out and counted as the other names that are no host's.
TEST(ConfigurationImportToolTest, ARuleWithAnEmptyDomainIsLeftOutAndCounted) {
    ToolTextWorld world;
    cg::testing::TempDir dir;
    const auto file = dir / "rules.config";
    auto document = nlohmann::json::parse(configurationDocument({"kept.example", ""}));
    document["allowList"] = {{{"id", cg::UUID::random().uuidString()}, {"domain", ""}}};
    cg::testing::writeFile(file, document.dump());

    const auto answer = world.call("import_configuration", nlohmann::json{{"path", file.string()}, {"mode", "replace"}}.dump());
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_NE(answer.text.find("• " + std::string(cg::invalidHostNameSkipReason) + ": 2"), std::string::npos) << answer.text;
    EXPECT_EQ(blockedDomains(), std::vector<std::string>{"kept.example"});
    EXPECT_TRUE(cg::AllowRuleService::shared().allowRules().empty());
}

}  // namespace
}  // namespace brenvik::automation::tool_world
