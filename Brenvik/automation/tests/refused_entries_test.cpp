// Entries that are no host name, address or pattern a user could mean, run through every way a
// rule reaches the lists: the add sheets, the text, CSV, LuLu and Little Snitch imports of the
// rule screens, and the add and configuration tools. Each path refuses every row and says so in
// what it shows: its summary, its error, or the tool's answer. The configuration import holds the
// app's own rules: it refuses only what no flow can carry or what matches every name.
//
// Mends: the configuration import took them all; the others let some through ("-bad-.com",
// "xn--.com", "1.2.3.4.5") or dropped them without a word.
//
// Names beyond ASCII and names behind an invisible character go the same ways and are stored as
// flows carry them.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval_records.h"
#include "hostname/dns_normalizers.h"
#include "hostname/hostname_normalizer.h"
#include "recording_file_panel.h"
#include "rule_models_fixture.h"
#include "temp_dir.h"
#include "tool_text_world.h"
#include "transfer/lulu_rule_import.h"
#include "transfer/rule_file_import.h"
#include "viewmodels/interactive_connection_decision_list_view_model.h"
#include "viewmodels/rule_sheets.h"

namespace brenvik::automation {
namespace {

struct Row {
    std::string entry;
    // A pattern of every name, counted as a rule for every connection.
    bool everyHost = false;
    // A name a DNS answer or a ClientHello can carry, so one the app makes rules of: its own
    // configuration file keeps it.
    bool flowsCarryIt = false;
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
        {"-bad-.com", false, true},
        {"a-.com", false, true},
        {"-", false, true},
        {"xn--.com", false, true},
        {"xn--zz-zzz.com", false, true},
        {"1.2.3.4.5", false, true},
        {"300.1.1.1", false, true},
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

// A LuLu file allowing curl to reach one address.
nlohmann::json luluAllowRule(const std::string& address) {
    return {{"/usr/bin/curl",
             {{{"key", "k"}, {"uuid", "u"}, {"path", "/usr/bin/curl"}, {"name", "curl"}, {"endpointAddr", address},
               {"creation", ""}, {"endpointPort", "*"}, {"isEndpointAddrRegex", "0"}, {"type", "3"}, {"scope", ""},
               {"action", "1"}}}}};
}

// A configuration file holding the given rules (JSON objects) in both lists.
nlohmann::json configurationDocument(const nlohmann::json& allowRules, const nlohmann::json& blockRules) {
    return {{"format", "com.corvane.brenvik.configuration"},
            {"version", 1},
            {"exportedAt", "2026-03-01T09:30:00Z"},
            {"allowList", allowRules},
            {"blockList", {{"isEnabled", true}, {"rules", blockRules}}}};
}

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

        // LuLu writes "*" for any address: that row is a rule for the whole program there. Its
        // rules are for one program, and counted under the reasons every import gives.
        if (row.entry != "*") {
            panel.files.push_back(file("lulu.json", luluAllowRule(row.entry).dump()));
            const auto outcome = allowImports.importLuLu();
            ASSERT_TRUE(outcome.summary) << (outcome.errorMessage ? *outcome.errorMessage : "");
            const std::string counted = row.everyHost ? cg::everyHostOfOneAppSkipReason : cg::invalidHostNameSkipReason;
            EXPECT_NE(outcome.summary->message.find(leftOutLine(counted)), std::string::npos) << outcome.summary->message;
            EXPECT_EQ(outcome.summary->message.find(cg::lulu_reasons::noDestination), std::string::npos) << outcome.summary->message;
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

// A name beyond ASCII and one behind a zero-width space, and the name flows carry for each.
struct NameRow {
    std::string entry;
    std::string carried;
};

const std::vector<NameRow>& nameRows() {
    static const std::vector<NameRow> table{
        {"Bücher.example", "xn--bcher-kva.example"},
        {"\u200Bzw.com", "zw.com"},
    };
    return table;
}

// Mends: the configuration import and the decisions kept "Bücher.example" as written, listed and
// counted, and it blocked nothing: flows carry "xn--bcher-kva.example" and the rule indexes
// compare ASCII. A zero-width space before a name was kept the same way, where the add sheets
// dropped it.
TEST_F(RefusedEntriesScreensTest, EveryPathStoresTheNameFlowsCarry) {
    viewmodels::AddBlockListEntriesModel blockSheet(*blockList, panel);
    viewmodels::AddAllowListEntriesModel allowSheet(*allowList, panel);
    viewmodels::AllowListImports allowImports(*allowList, imports, panel);
    viewmodels::BlockListImports blockImports(*blockList, imports, panel);
    viewmodels::InteractiveConnectionDecisionListViewModel decisions(
        {rules.decisions.get(), rules.allowRules.get(), rules.blockRules.get(), rules.center,
         std::make_shared<cg::platform::ManualWallClock>(1.7e9)});
    const auto curl = process("/usr/bin/curl", "curl");

    const auto littleSnitch = [&](const nlohmann::json& lsrules) {
        panel.files.push_back(file("rules.lsrules", lsrules.dump()));
        std::optional<viewmodels::ImportOutcome> imported;
        ASSERT_TRUE(blockImports.importLittleSnitch({}, [&](viewmodels::ImportOutcome done) { imported = std::move(done); }));
        std::thread([this] { importQueue->runAll(); }).join();
        main.runAll();
        ASSERT_TRUE(imported);
    };
    const auto decide = [&](const std::string& host, viewmodels::DecisionAction action) {
        viewmodels::Decision decision;
        decision.process = brenvik::testing::program("curl");
        decision.alertID = decision.process.id;
        decision.action = action;
        decision.scope = cg::InteractiveConnectionDecisionScope::destination;
        decision.destination = brenvik::testing::destination(host);
        decision.destinationID = decision.destination->id;
        decisions.addRule(decision);
    };
    struct Path {
        std::string name;
        bool blocks;
        std::function<void(const std::string& entry)> add;
    };
    const std::vector<Path> paths{
        {"Block List sheet", true, [&](const std::string& entry) {
             blockSheet.state = {entry, {}, false};
             EXPECT_EQ(blockSheet.addEntries(), viewmodels::SheetOutcome::close) << blockSheet.state.importErrorMessage;
         }},
        {"Allow List sheet", false, [&](const std::string& entry) {
             allowSheet.state = {entry, {}, false};
             EXPECT_EQ(allowSheet.addEntries(), viewmodels::SheetOutcome::close) << allowSheet.state.importErrorMessage;
         }},
        {"text file", false, [&](const std::string& entry) {
             panel.files.push_back(file("list.txt", entry + "\n"));
             allowImports.importTextFile();
         }},
        {"CSV file", false, [&](const std::string& entry) {
             panel.files.push_back(file("list.csv", "\"" + entry + "\",\r\n"));
             allowImports.importTextFile();
         }},
        {"LuLu", false, [&](const std::string& entry) {
             panel.files.push_back(file("lulu.json", luluAllowRule(entry).dump()));
             allowImports.importLuLu();
         }},
        {"Little Snitch host to block", true,
         [&](const std::string& entry) { littleSnitch({{"denied-remote-hosts", {entry}}}); }},
        {"Little Snitch rule to allow", false,
         [&](const std::string& entry) { littleSnitch({{"rules", {{{"action", "allow"}, {"remote-hosts", entry}}}}}); }},
        {"blocking decision", true, [&](const std::string& entry) { decide(entry, viewmodels::DecisionAction::block); }},
        {"allowing decision", false, [&](const std::string& entry) { decide(entry, viewmodels::DecisionAction::allow); }},
    };
    for (const auto& row : nameRows()) {
        for (const auto& path : paths) {
            SCOPED_TRACE(path.name + " " + traced(row.entry));
            rules.blockRules->replaceRules({}, true);
            rules.allowRules->replaceRules({});
            main.runAll();
            path.add(row.entry);
            main.runAll();
            std::vector<std::string> stored;
            if (path.blocks) {
                for (const auto& rule : rules.blockRules->blockRules()) stored.push_back(rule.domain ? std::string(*rule.domain) : "");
            } else {
                for (const auto& rule : rules.allowRules->allowRules()) stored.push_back(rule.domain ? std::string(*rule.domain) : "");
            }
            EXPECT_EQ(stored, std::vector<std::string>{row.carried});
            // And the rule acts on the connection that carries the name.
            setMode(path.blocks ? cg::ConnectionHandlingMode::allowAll : cg::ConnectionHandlingMode::blockAll);
            EXPECT_EQ(rules.policy->decision(flow(row.carried).get(), curl.get()),
                      path.blocks ? cg::ConnectionPolicyDecision::blockedByBlockList : cg::ConnectionPolicyDecision::allowed);
        }
    }
}

// The add tools and the configuration import, through the router over the app's shared services.
TEST(RefusedEntriesToolsTest, EveryToolRefusesAndCountsEachRow) {
    tool_world::ToolTextWorld world;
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
        const auto path = dir / "hostile.config";
        std::ofstream(path) << configurationDocument(nlohmann::json::array({rule(false), rule(true)}), nlohmann::json::array({rule(false)})).dump();
        const auto answer = world.call("import_configuration", nlohmann::json{{"path", path.string()}, {"mode", "replace"}}.dump());
        ASSERT_TRUE(answer.ok) << answer.text;
        if (row.flowsCarryIt) {
            // Mends: the app's own rules for names it saw were refused as no host names.
            EXPECT_EQ(answer.text.find("Names that aren't valid host names"), std::string::npos) << answer.text;
            EXPECT_TRUE(listed(cg::AllowRuleService::shared().allowRules(), row.entry));
            EXPECT_TRUE(listed(cg::BlockRuleService::shared().blockRules(), row.entry));
            continue;
        }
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

// The add tools and the configuration import store the name flows carry (see above).
TEST(RefusedEntriesToolsTest, EveryToolStoresTheNameFlowsCarry) {
    tool_world::ToolTextWorld world;
    cg::testing::TempDir dir;
    const auto domains = [](const auto& rules) {
        std::vector<std::string> out;
        for (const auto& rule : rules) out.push_back(rule.domain ? std::string(*rule.domain) : "");
        return out;
    };
    const auto empty = [&] {
        cg::BlockRuleService::shared().replaceRules({}, true);
        cg::AllowRuleService::shared().replaceRules({});
        world.main.runAll();
    };
    for (const auto& row : nameRows()) {
        SCOPED_TRACE(traced(row.entry));
        empty();
        ASSERT_TRUE(world.call("add_block_rules", nlohmann::json{{"domains", {row.entry}}}.dump()).ok);
        ASSERT_TRUE(world.call("add_allow_rules", nlohmann::json{{"domains", {row.entry}}}.dump()).ok);
        EXPECT_EQ(domains(cg::BlockRuleService::shared().blockRules()), std::vector<std::string>{row.carried}) << "add_block_rules";
        EXPECT_EQ(domains(cg::AllowRuleService::shared().allowRules()), std::vector<std::string>{row.carried}) << "add_allow_rules";

        empty();
        const auto rule = [&](const std::string& domain) {
            return nlohmann::json{{"id", cg::UUID::random().uuidString()}, {"domain", domain}};
        };
        const auto path = dir / "names.config";
        // The same name written as it is typed and as flows carry it is one rule.
        std::ofstream(path) << configurationDocument(nlohmann::json::array({rule(row.entry), rule(row.carried)}), nlohmann::json::array({rule(row.entry)})).dump();
        const auto answer = world.call("import_configuration", nlohmann::json{{"path", path.string()}}.dump());
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(domains(cg::BlockRuleService::shared().blockRules()), std::vector<std::string>{row.carried}) << answer.text;
        EXPECT_EQ(domains(cg::AllowRuleService::shared().allowRules()), std::vector<std::string>{row.carried}) << answer.text;
        const auto flow = std::make_shared<cg::Flow>(0, 0, 0, row.carried, std::nullopt, "203.0.113.7", cg::Flow::SocketProtocol::tcp,
                                                     cg::Flow::Direction::outbound, 0, 0, std::nullopt);
        EXPECT_TRUE(cg::BlockRuleService::shared().isBlocked(flow.get(), nullptr));
    }
}

// Mends: rules the app makes from names it saw in DNS answers and ClientHellos were exported and
// then refused on import as "Names that aren't valid host names": a backup of five such rules
// restored one. A configuration the app exported now imports whole.
TEST(ConfigurationRoundTripTest, ABackupOfTheAppsOwnRulesRestoresEveryRule) {
    tool_world::ToolTextWorld world;
    cg::testing::TempDir dir;
    const auto curl = std::make_shared<cg::Process>(1, "curl", "/usr/bin/curl", 1000, 0, 0, 0);
    std::vector<cg::BlockRule> blockRules;
    std::vector<cg::AllowRule> allowRules;
    // Names as the filter's parsers hand them on: from DNS answers and from a ClientHello.
    for (const char* seen : {"foo-.example", "-cdn.example", "host.123", "xn--.example", "_sip._tcp.example", "1.2.3.4.5"}) {
        const auto name = cg::normalizedDNSHostname(seen);
        ASSERT_TRUE(name) << seen;
        const auto flow = std::make_shared<cg::Flow>(0, 0, 0, *name, std::nullopt, "203.0.113.7", cg::Flow::SocketProtocol::tcp,
                                                     cg::Flow::Direction::outbound, 0, 0, std::nullopt);
        blockRules.emplace_back(*flow, nullptr);
        allowRules.emplace_back(*flow, curl.get());
    }
    for (const char* seen : {"Edge.123", "XN--ZZ-ZZZ.example."}) {
        const auto name = cg::HostnameNormalizer::normalized(seen);
        ASSERT_TRUE(name) << seen;
        blockRules.emplace_back(*name);
    }
    cg::BlockRuleService::shared().replaceRules(blockRules, true);
    cg::AllowRuleService::shared().replaceRules(allowRules);
    ASSERT_TRUE(cg::BlockRuleService::shared().save());
    ASSERT_TRUE(cg::AllowRuleService::shared().save());
    world.main.runAll();

    const std::string folder = dir.path().string();
    const auto exported = world.call("export_configuration", nlohmann::json{{"path", folder + "/backup"}}.dump());
    ASSERT_TRUE(exported.ok) << exported.text;
    cg::BlockRuleService::shared().replaceRules({}, false);
    cg::AllowRuleService::shared().replaceRules({});
    world.main.runAll();

    const auto imported = world.call("import_configuration", nlohmann::json{{"path", folder + "/backup.config"}}.dump());
    ASSERT_TRUE(imported.ok) << imported.text;
    world.main.runAll();
    EXPECT_EQ(imported.text.find("Names that aren't valid host names"), std::string::npos) << imported.text;
    EXPECT_EQ(cg::BlockRuleService::shared().blockRules(), blockRules);
    EXPECT_EQ(cg::AllowRuleService::shared().allowRules(), allowRules);
}

}  // namespace
}  // namespace brenvik::automation
