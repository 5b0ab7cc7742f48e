// Entries that are no host name, address or pattern a user could mean, run through every way a
// rule reaches the lists: the add sheets, the text, CSV, LuLu and Little Snitch imports of the
// rule screens, and the add and configuration tools. Each path refuses every row and says so in
// what it shows: its summary, its error, or the tool's answer.
//
// Mends: the configuration import took them all; the others let some through ("-bad-.com",
// "xn--.com", "1.2.3.4.5") or dropped them without a word.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording_file_panel.h"
#include "rule_models_fixture.h"
#include "temp_dir.h"
#include "tool_text_world.h"
#include "transfer/lulu_rule_import.h"
#include "transfer/rule_file_import.h"
#include "viewmodels/rule_sheets.h"

namespace brenvik::automation {
namespace {

struct Row {
    std::string entry;
    // A pattern of every name, counted as a rule for every connection.
    bool everyHost = false;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"*", true},
        {"*.*", true},
        {"?*.*", true},
        {"."},
        {std::string("a\0b.example", 11)},
        {"line\nbreak.example"},
        {"evil\u202Etxt.example"},
        {"-bad-.com"},
        {"a-.com"},
        {"-"},
        {"xn--.com"},
        {"xn--zz-zzz.com"},
        {"1.2.3.4.5"},
        {"300.1.1.1"},
        {std::string(300, 'a') + ".example"},
    };
    return table;
}

std::string traced(const std::string& entry) { return nlohmann::json(entry).dump(); }

// Text splits entries at line breaks and commas: such a row is two harmless entries there.
bool isOneEntryOfText(const Row& row) { return row.entry.find_first_of("\n,") == std::string::npos; }

std::string reason(const Row& row, bool blocks) {
    if (!row.everyHost) return cg::invalidHostNameSkipReason;
    return blocks ? cg::blockEveryConnectionSkipReason : cg::allowEveryConnectionSkipReason;
}

std::string leftOutLine(const std::string& reason, int count = 1) { return "• " + reason + ": " + std::to_string(count); }

class RefusedEntriesScreensTest : public ::testing::Test, protected brenvik::testing::RuleModelsFixture {
protected:
    std::filesystem::path file(const std::string& name, const std::string& text) {
        const auto path = rules.dir / name;
        cg::testing::writeFile(path, text);
        return path;
    }
    std::vector<std::string> allowedDomains() const {
        std::vector<std::string> domains;
        for (const auto& rule : rules.allowRules->allowRules()) domains.push_back(rule.domain ? std::string(*rule.domain) : "");
        return domains;
    }

    std::shared_ptr<cg::platform::ManualQueue> importQueue = std::make_shared<cg::platform::ManualQueue>("imports");
    cg::ImportService imports{*rules.settings, *rules.blockRules, *rules.allowRules, rules.center,
                              [](const std::string&) { return std::optional<std::string>(); }, importQueue};
    brenvik::testing::RecordingFilePanel panel;
};

TEST_F(RefusedEntriesScreensTest, EveryPathRefusesAndCountsEachRow) {
    viewmodels::AddBlockListEntriesModel blockSheet(*blockList, panel);
    viewmodels::AddAllowListEntriesModel allowSheet(*allowList, panel);
    viewmodels::AllowListImports allowImports(*allowList, imports, panel);
    viewmodels::BlockListImports blockImports(*blockList, imports, panel);

    for (const auto& row : rows()) {
        SCOPED_TRACE(traced(row.entry));
        if (isOneEntryOfText(row)) {
            // The sheets take all of what was typed or nothing, and say what to correct.
            blockSheet.state = {"good.example\n" + row.entry, {}, false};
            EXPECT_EQ(blockSheet.addEntries(), viewmodels::SheetOutcome::stayOpen);
            EXPECT_NE(blockSheet.state.importErrorMessage.find(leftOutLine(reason(row, true))), std::string::npos)
                << blockSheet.state.importErrorMessage;
            allowSheet.state = {row.entry + "\ngood.example", {}, false};
            EXPECT_EQ(allowSheet.addEntries(), viewmodels::SheetOutcome::stayOpen);
            EXPECT_NE(allowSheet.state.importErrorMessage.find(leftOutLine(reason(row, false))), std::string::npos)
                << allowSheet.state.importErrorMessage;
            EXPECT_TRUE(rules.blockRules->blockRules().empty());
            EXPECT_TRUE(rules.allowRules->allowRules().empty());

            // Text and CSV files: the good entry is imported, the row left out and counted.
            for (const std::string& text : {"good.example\n" + row.entry + "\n", "\"good.example\"," + row.entry + "\r\n"}) {
                panel.files.push_back(file("list.txt", text));
                const auto outcome = allowImports.importTextFile();
                ASSERT_TRUE(outcome.summary) << (outcome.errorMessage ? *outcome.errorMessage : "");
                EXPECT_NE(outcome.summary->message.find(leftOutLine(reason(row, false))), std::string::npos)
                    << outcome.summary->message;
                EXPECT_EQ(allowedDomains(), std::vector<std::string>{"good.example"});
            }
            rules.allowRules->deleteRules({rules.allowRules->allowRules().front().id});
        }

        // LuLu writes "*" for any address: that row is a rule for the whole program there.
        if (row.entry != "*") {
            const nlohmann::json lulu{{"/usr/bin/curl",
                                       {{{"key", "k"}, {"uuid", "u"}, {"path", "/usr/bin/curl"}, {"name", "curl"},
                                         {"endpointAddr", row.entry}, {"creation", ""}, {"endpointPort", "*"},
                                         {"isEndpointAddrRegex", "0"}, {"type", "3"}, {"scope", ""}, {"action", "1"}}}}};
            panel.files.push_back(file("lulu.json", lulu.dump()));
            const auto outcome = allowImports.importLuLu();
            ASSERT_TRUE(outcome.summary) << (outcome.errorMessage ? *outcome.errorMessage : "");
            EXPECT_NE(outcome.summary->message.find(leftOutLine(cg::lulu_reasons::noDestination)), std::string::npos)
                << outcome.summary->message;
            EXPECT_TRUE(rules.allowRules->allowRules().empty());
        }

        // Little Snitch: a host to block for every app, and a rule allowing only that host.
        const nlohmann::json lsrules{{"denied-remote-hosts", {row.entry}},
                                     {"rules", {{{"action", "allow"}, {"remote-hosts", row.entry}}}}};
        panel.files.push_back(file("rules.lsrules", lsrules.dump()));
        std::optional<viewmodels::ImportOutcome> imported;
        ASSERT_TRUE(blockImports.importLittleSnitch({}, [&](viewmodels::ImportOutcome done) { imported = std::move(done); }));
        std::thread([this] { importQueue->runAll(); }).join();
        main.runAll();
        ASSERT_TRUE(imported && imported->summary);
        const std::string& message = imported->summary->message;
        EXPECT_EQ(imported->summary->title, "No Rules Imported");
        if (row.everyHost) {
            EXPECT_NE(message.find(leftOutLine(cg::blockEveryConnectionSkipReason)), std::string::npos) << message;
            EXPECT_NE(message.find(leftOutLine(cg::allowEveryConnectionSkipReason)), std::string::npos) << message;
        } else {
            EXPECT_NE(message.find(leftOutLine(cg::invalidHostNameSkipReason, 2)), std::string::npos) << message;
        }
        EXPECT_TRUE(rules.blockRules->blockRules().empty());
        EXPECT_TRUE(rules.allowRules->allowRules().empty());
    }
}

// The add tools and the configuration import, through the router over the app's shared services.
TEST(RefusedEntriesToolsTest, EveryToolRefusesAndCountsEachRow) {
    testing::ToolTextWorld world;
    cg::testing::TempDir dir;
    const auto listed = [](auto rules, const std::string& entry) {
        for (const auto& rule : rules) {
            if (rule.domain && *rule.domain == entry) return true;
        }
        return false;
    };
    for (const auto& row : rows()) {
        SCOPED_TRACE(traced(row.entry));
        if (isOneEntryOfText(row)) {
            for (const char* tool : {"add_block_rules", "add_allow_rules"}) {
                const auto answer = world.call(tool, nlohmann::json{{"domains", {"good.example, " + row.entry}}}.dump());
                EXPECT_TRUE(answer.ok) << answer.text;
                EXPECT_NE(answer.text.find("Ignored (not a domain): " + row.entry + "."), std::string::npos) << answer.text;
            }
        }

        const auto rule = [&](bool withScope) {
            nlohmann::json object{{"id", cg::UUID::random().uuidString()}, {"domain", row.entry}};
            if (withScope) object["appScope"] = {{"executablePath", "/usr/bin/curl"}};
            return object;
        };
        const nlohmann::json document{{"format", "com.corvane.brenvik.configuration"},
                                      {"version", 1},
                                      {"exportedAt", "2026-03-01T09:30:00Z"},
                                      {"allowList", {rule(false), rule(true)}},
                                      {"blockList", {{"isEnabled", true}, {"rules", {rule(false)}}}}};
        const auto path = dir / "hostile.config";
        std::ofstream(path) << document.dump();
        const auto answer = world.call("import_configuration", nlohmann::json{{"path", path.string()}}.dump());
        ASSERT_TRUE(answer.ok) << answer.text;
        if (row.everyHost) {
            for (const auto* line : {cg::allowEveryConnectionSkipReason, cg::blockEveryConnectionSkipReason,
                                     cg::everyHostOfOneAppSkipReason}) {
                EXPECT_NE(answer.text.find("• " + std::string(line) + ": 1"), std::string::npos) << answer.text;
            }
        } else {
            EXPECT_NE(answer.text.find("• " + std::string(cg::invalidHostNameSkipReason) + ": 3"), std::string::npos) << answer.text;
        }
        EXPECT_FALSE(listed(cg::AllowRuleService::shared().allowRules(), row.entry));
        EXPECT_FALSE(listed(cg::BlockRuleService::shared().blockRules(), row.entry));
    }
}

}  // namespace
}  // namespace brenvik::automation
