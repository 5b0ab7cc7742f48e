// The Little Snitch import tool runs the import off the main thread and answers when it ends,
// with the rules it added, those already listed and what it left out; a file that cannot be
// imported fails the call with the reason.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "automation/command_router.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "qt_test_support.h"
#include "temp_dir.h"
#include "transfer/rule_file_import.h"

namespace brenvik::automation {
namespace {

using ::automation::AutomationCaller;

// The router's callback fills this in and the test reads it afterwards. An empty response means
// that no answer has come yet, which is different from an answer with ok false.
struct ImportOutcome {
    std::optional<AutomationCallResponse> response;
};

TEST(LittleSnitchImportToolTest, AnswersWhenTheImportEnds) {
    testing::VirtualMainQueue main;
    // The import's work stays on this queue until runAll is called, so the test decides when it
    // runs and needs no timing.
    auto importQueue = std::make_shared<cg::platform::ManualQueue>("imports");
    cg::ImportService imports(cg::AppSettingService::shared(), cg::BlockRuleService::shared(), cg::AllowRuleService::shared(), nullptr,
                              [](const std::string&) { return std::optional<std::string>(); }, importQueue);
    AutomationCommandRouter::Environment environment;
    // The function hands out a pointer to a local object, so imports is declared before the router
    // and is destroyed after it.
    environment.imports = [&imports] { return &imports; };
    AutomationCommandRouter router(environment);
    cg::testing::TempDir dir;
    const auto file = dir / "rules.lsrules";
    // The first rule names a host for any process and is added. The second is limited to port 443
    // and is left out, so the counts expected below are 1 added and 1 left out.
    cg::testing::writeFile(file, R"({"rules": [
        {"action": "deny", "process": "any", "remote-hosts": "import-tool.example"},
        {"action": "deny", "process": "any", "remote-hosts": "port.example", "ports": "443"}]})");
    // The Block List is shared by the whole test process. The ids it holds now tell the clean-up
    // which rules the import added.
    std::unordered_set<cg::UUID> before;
    for (const auto& rule : cg::BlockRuleService::shared().blockRules()) before.insert(rule.id);
    const bool wasEnabled = cg::BlockRuleService::shared().isBlockListEnabled();

    const auto run = [&](const std::string& path) {
        // The callback holds its own reference, so the outcome exists for as long as either side
        // needs it.
        auto outcome = std::make_shared<ImportOutcome>();
        router.execute("import_little_snitch_rules", JSON::object({{"path", path}}), AutomationCaller(std::optional<std::string>("cli")),
                       [outcome](AutomationCallResponse response) { outcome->response = response.materialized(); });
        // Nothing is answered until the import, on a thread of its own, has ended.
        main.runAll();
        EXPECT_FALSE(outcome->response);
        // The join means the import's work has ended before the next check. That check then shows
        // that the answer is not given on the worker's thread but waits for the main queue to run.
        std::thread([&] { importQueue->runAll(); }).join();
        EXPECT_FALSE(outcome->response);
        main.runAll();
        return outcome;
    };

    const auto first = run(file.string());
    ASSERT_TRUE(first->response && first->response->ok) << (first->response && first->response->error ? first->response->error->message() : "");
    const auto& result = *first->response->result;
    // An assertion rather than an expectation, because the next line calls front(), which must not
    // be reached with an empty array.
    ASSERT_EQ(result.find("block_rules_added")->arrayValue()->size(), 1u);
    EXPECT_EQ(*result.find("block_rules_added")->arrayValue()->front().find("domain"), JSON("import-tool.example"));
    EXPECT_EQ(result.find("allow_rules_added")->arrayValue()->size(), 0u);
    EXPECT_EQ(*result.find("already_listed"), JSON(0));
    EXPECT_EQ(*result.find("left_out")->find("Rules for specific ports"), JSON(1));
    EXPECT_EQ(*result.find("block_list_enabled"), JSON(true));
    const std::string text = first->response->text.value_or("");
    // Only the beginning is compared, so the wording after "Left out" is free to differ.
    EXPECT_TRUE(text.starts_with("Imported from Little Snitch: 1 rule to the Block List, 0 rules to the Allow List.\n  ✗ "
                                 "import-tool.example\nLeft out")) << text;

    // The same file again adds nothing.
    const auto again = run(file.string());
    ASSERT_TRUE(again->response && again->response->ok);
    // import-tool.example is the one counted here; port.example was never added, so it cannot be
    // already listed.
    EXPECT_EQ(*again->response->result->find("already_listed"), JSON(1));
    const std::string againText = again->response->text.value_or("");
    EXPECT_TRUE(againText.starts_with("Imported from Little Snitch: 0 rules to the Block List, 0 rules to the Allow List.\n1 already "
                                      "listed.\n"))
        << againText;

    // A damaged file fails the call with the reason.
    cg::testing::writeFile(dir / "cut.lsrules", R"({"denied-remote-domains": ["a.example")");
    // The text ends before its array and object are closed. The failure still arrives through the
    // same queue steps as a success, with ok false and the path in the message.
    const auto damaged = run((dir / "cut.lsrules").string());
    ASSERT_TRUE(damaged->response);
    EXPECT_FALSE(damaged->response->ok);
    ASSERT_TRUE(damaged->response->error);
    EXPECT_TRUE(damaged->response->error->message().starts_with("Couldn't import " + (dir / "cut.lsrules").string() +
                                                                ": The Little Snitch rules file is damaged"))
        << damaged->response->error->message();

    // The shared lists as they were for the other tests.
    std::unordered_set<cg::UUID> added;
    // Rules are told apart by id, not by domain, so a rule that was there before is kept even if
    // it names the same host.
    for (const auto& rule : cg::BlockRuleService::shared().blockRules()) {
        if (!before.contains(rule.id)) added.insert(rule.id);
    }
    cg::BlockRuleService::shared().deleteRules(added);
    cg::BlockRuleService::shared().setIsBlockListEnabled(wasEnabled);
    // Runs whatever these changes queued while the virtual main queue still exists.
    main.runAll();
}

}  // namespace
}  // namespace brenvik::automation
