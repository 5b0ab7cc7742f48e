#include "transfer/lulu_rule_import.h"

#include <gtest/gtest.h>

#include <functional>

#include "rule_file_import_test_support.h"
#include "temp_dir.h"
#include "transfer/rule_file_import.h"

namespace cg {
namespace {

using nlohmann::json;
using testing::describe;
using testing::expectImportable;
using testing::writeFile;

const std::string kFixtures = CG_TRANSFER_FIXTURES;
constexpr const char* kTool = "/Applications/Tool.app/Contents/MacOS/Tool";

json luluRule(const std::string& path, const std::string& address, const std::string& port, const std::string& action,
              const std::string& regex = "0", const std::string& name = "Tool") {
    return {{"key", "k"},
            {"uuid", "u"},
            {"path", path},
            {"name", name},
            {"endpointAddr", address},
            {"creation", "c"},
            {"endpointPort", port},
            {"isEndpointAddrRegex", regex},
            {"type", "3"},
            {"scope", ""},
            {"action", action},
            {"csInfo",
             {{"signatureIdentifier", "i"}, {"signatureStatus", "0"}, {"signatureSigner", "3"}, {"signatureAuthorities", json::array()}}}};
}

TEST(LuLuRuleImport, FixtureAllowRulesByKeyOrderWithReasons) {
    const std::string bytes = testing::readFile(kFixtures + "/lulu_rules.json");
    const auto result = ImportService::parseLuLuAllowRules(bytes);
    EXPECT_EQ(describe(result.rules), (std::vector<std::string>{
                                          "exec=/usr/bin/curl",
                                          "domain=2001:db8::1 scope=/usr/bin/curl",
                                          "domain=api.example scope=/Applications/Tool.app/Contents/MacOS/Tool,/Applications/Tool.app",
                                      }));
    EXPECT_EQ(result.skippedCount(), 4u);
    EXPECT_EQ(result.skippedSummary(), (std::vector<std::string>{"Rules for every app: 1", "Rules for specific ports: 1",
                                                                 "Rules with a regular expression: 1",
                                                                 "Rules without a destination: 1"}));
    expectImportable(result.rules);

    const auto list = LuLuBlockList::decode(bytes);
    EXPECT_EQ(LuLuBlockList::decode(list.toJSON().dump()), list);
}

TEST(LuLuRuleImport, FixtureBlockListGivesOneRulePerProgram) {
    const auto conversion = convertLuLuBlockList(LuLuBlockList::decode(testing::readFile(kFixtures + "/lulu_rules.json")));
    EXPECT_EQ(describe(conversion.rules),
              std::vector<std::string>{"exec=/Applications/Tool.app/Contents/MacOS/Tool app=/Applications/Tool.app"});
    // The "*" and blank paths name no program; they are left out with a failure text.
    EXPECT_EQ(conversion.failures,
              (std::vector<std::string>{"Failed to convert rule: Any (*)", "Failed to convert rule: Blank ( )"}));
    expectImportable(conversion.rules);
}

TEST(LuLuRuleImport, AllowRuleTable) {
    struct Case {
        json rule;
        std::optional<std::string> expected;  // the rule, or else
        std::string reason;                   // the reason counted (empty: ignored)
    };
    const Case cases[] = {
        {luluRule("/usr/bin/curl", "*", "*", "1"), "exec=/usr/bin/curl", ""},
        {luluRule(kTool, "*", "*", "1"), "exec=/Applications/Tool.app/Contents/MacOS/Tool app=/Applications/Tool.app", ""},
        {luluRule(kTool, "API.Example.", "*", "1"),
         "domain=api.example scope=/Applications/Tool.app/Contents/MacOS/Tool,/Applications/Tool.app", ""},
        {luluRule("  /usr/bin/curl\n", " 10.0.0.1 ", "*", "1"), "domain=10.0.0.1 scope=/usr/bin/curl", ""},
        {luluRule("/usr/bin/curl", "Bücher.example", "*", "1"), "domain=xn--bcher-kva.example scope=/usr/bin/curl", ""},
        {luluRule("/usr/bin/curl", "\u200Bzw.com", "*", "1"), "domain=zw.com scope=/usr/bin/curl", ""},
        // No wildcard or URL handling: what is no host name or address is left out (it once
        // became a rule for "https://example.com/x"). Mends: such rules were counted as "Rules
        // without a destination", where every other import gives the shared reasons.
        {luluRule("/usr/bin/curl", "https://Example.com/x", "*", "1"), std::nullopt, invalidHostNameSkipReason},
        {luluRule("/usr/bin/curl", "-bad-.com", "*", "1"), std::nullopt, invalidHostNameSkipReason},
        {luluRule("/usr/bin/curl", "*.*", "*", "1"), std::nullopt, everyHostOfOneAppSkipReason},
        {luluRule("/usr/bin/curl", "?*", "*", "1"), std::nullopt, everyHostOfOneAppSkipReason},
        {luluRule("*", "*", "443", "1"), std::nullopt, "Rules for every app"},
        {luluRule("", "a.example", "*", "1"), std::nullopt, "Rules for every app"},
        {luluRule("/usr/bin/curl", "*", "443", "1"), std::nullopt, "Rules for specific ports"},
        {luluRule("/usr/bin/curl", "*", " *", "1"), std::nullopt, "Rules for specific ports"},
        {luluRule("/usr/bin/curl", ".*", "*", "1", "1"), std::nullopt, "Rules with a regular expression"},
        {luluRule("/usr/bin/curl", " \t", "*", "1"), std::nullopt, "Rules without a destination"},
        {luluRule("/usr/bin/curl", "*", "*", "0"), std::nullopt, ""},
        {luluRule("/usr/bin/curl", "*", "*", "2"), std::nullopt, ""},
        {luluRule("/usr/bin/curl", "*", "*", " 1"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto result = ImportService::parseLuLuAllowRules(json{{"k", json::array({c.rule})}}.dump());
        const auto rules = describe(result.rules);
        EXPECT_EQ(rules, c.expected ? std::vector<std::string>{*c.expected} : std::vector<std::string>{}) << c.rule.dump();
        ImportSkipCounts reasons;
        if (!c.reason.empty()) reasons[c.reason] = 1;
        EXPECT_EQ(result.skippedReasons, reasons) << c.rule.dump();
        expectImportable(result.rules);
    }
}

TEST(LuLuRuleImport, SummaryOrdersByCountThenReason) {
    const auto parse = [](json rules) { return ImportService::parseLuLuAllowRules(json{{"k", std::move(rules)}}.dump()); };
    const auto twoPorts = parse({luluRule("/a", "*", "443", "1"), luluRule("/b", "*", "80", "1"), luluRule("/c", "x", "*", "1", "1")});
    EXPECT_EQ(twoPorts.skippedCount(), 3u);
    EXPECT_EQ(twoPorts.skippedSummary(),
              (std::vector<std::string>{"Rules for specific ports: 2", "Rules with a regular expression: 1"}));
    const auto oneEach = parse({luluRule("/c", "x", "*", "1", "1"), luluRule("/a", "*", "443", "1"), luluRule("*", "*", "*", "1")});
    EXPECT_EQ(oneEach.skippedSummary(), (std::vector<std::string>{"Rules for every app: 1", "Rules for specific ports: 1",
                                                                  "Rules with a regular expression: 1"}));
    EXPECT_EQ(LuLuAllowImportResult().skippedCount(), 0u);
}

// LuLu's own exports write numbers as JSON numbers and leave csInfo out for unsigned programs;
// both shapes of the same rules must import alike (once no export LuLu wrote could be read).
TEST(LuLuRuleImport, ExportShapesWithStringsAndWithNumbersGiveTheSameRules) {
    const auto strings = LuLuBlockList::decode(testing::readFile(kFixtures + "/lulu_export_strings.json"));
    const auto numbers = LuLuBlockList::decode(testing::readFile(kFixtures + "/lulu_export_numbers.json"));
    EXPECT_EQ(numbers.rules.at("/usr/local/bin/uv").front().csInfo, std::nullopt);
    EXPECT_EQ(numbers.rules.at("com.example.tool").front().action, "0");
    EXPECT_EQ(numbers.rules.at("/usr/local/bin/uv").at(1).endpointPort, "443");
    EXPECT_EQ(LuLuBlockList::decode(numbers.toJSON().dump()), numbers);

    for (const auto* list : {&strings, &numbers}) {
        const auto blocks = convertLuLuBlockList(*list);
        EXPECT_EQ(describe(blocks.rules),
                  std::vector<std::string>{"exec=/Applications/Tool.app/Contents/MacOS/Tool app=/Applications/Tool.app"});
        EXPECT_TRUE(blocks.failures.empty());
        const auto allows = convertLuLuAllowRules(*list);
        EXPECT_EQ(describe(allows.rules),
                  (std::vector<std::string>{
                      "exec=/usr/local/bin/uv",
                      "domain=api.example scope=/Applications/Tool.app/Contents/MacOS/Tool,/Applications/Tool.app",
                  }));
        EXPECT_EQ(allows.skippedSummary(),
                  (std::vector<std::string>{"Rules for specific ports: 1", "Rules with a regular expression: 1"}));
    }
}

// A number stands where the file has a string of digits, with the same meaning: 0 blocks, 1 allows.
TEST(LuLuRuleImport, NumberFieldsTable) {
    struct Case {
        std::string field;
        json value;
        std::vector<std::string> blocks;
        std::vector<std::string> allows;
        std::string reason;
    };
    const Case cases[] = {
        {"action", 0, {"exec=/usr/bin/curl"}, {}, ""},
        {"action", 1, {}, {"exec=/usr/bin/curl"}, ""},
        {"action", 2, {}, {}, ""},
        {"action", 1.0, {}, {"exec=/usr/bin/curl"}, ""},
        {"action", 1.5, {}, {}, ""},
        {"endpointPort", 443, {}, {}, "Rules for specific ports"},
        {"isEndpointAddrRegex", 1, {}, {}, "Rules with a regular expression"},
        {"type", 3, {}, {"exec=/usr/bin/curl"}, ""},
        {"scope", 0, {}, {"exec=/usr/bin/curl"}, ""},
    };
    for (const auto& c : cases) {
        json rule = luluRule("/usr/bin/curl", "*", "*", "1");
        if (c.field == "isEndpointAddrRegex") rule["endpointAddr"] = ".*";
        rule[c.field] = c.value;
        const auto list = LuLuBlockList::decode(json{{"k", json::array({rule})}}.dump());
        EXPECT_EQ(describe(convertLuLuBlockList(list).rules), c.blocks) << rule.dump();
        const auto allows = convertLuLuAllowRules(list);
        EXPECT_EQ(describe(allows.rules), c.allows) << rule.dump();
        ImportSkipCounts reasons;
        if (!c.reason.empty()) reasons[c.reason] = 1;
        EXPECT_EQ(allows.skippedReasons, reasons) << rule.dump();
    }
}

TEST(LuLuRuleImport, UndecodableFileTable) {
    json boolAction = luluRule("/a", "*", "*", "1");
    boolAction["action"] = true;
    json nullPath = luluRule("/a", "*", "*", "1");
    nullPath["path"] = nullptr;
    json missingPort = luluRule("/a", "*", "*", "1");
    missingPort.erase("endpointPort");
    json badAuthorities = luluRule("/a", "*", "*", "1");
    badAuthorities["csInfo"]["signatureAuthorities"] = json::array({1});
    json noSigner = luluRule("/a", "*", "*", "1");
    noSigner["csInfo"].erase("signatureSigner");
    json infoNotObject = luluRule("/a", "*", "*", "1");
    infoNotObject["csInfo"] = "signed";
    const std::string cases[] = {
        "not json",
        "[]",
        R"({"k": {}})",
        R"({"k": [1]})",
        json{{"k", json::array({boolAction})}}.dump(),
        json{{"k", json::array({nullPath})}}.dump(),
        json{{"k", json::array({missingPort})}}.dump(),
        json{{"k", json::array({badAuthorities})}}.dump(),
        json{{"k", json::array({noSigner})}}.dump(),
        json{{"k", json::array({infoNotObject})}}.dump(),
    };
    for (const auto& bytes : cases) {
        try {
            ImportService::parseLuLuAllowRules(bytes);
            ADD_FAILURE() << bytes << " decoded";
        } catch (const ImportError& error) {
            EXPECT_EQ(error.kind(), ImportError::Kind::fileReadFailed) << bytes;
            EXPECT_FALSE(error.description().empty());
        }
    }
}

class LuLuImportServiceTest : public testing::ImportServiceFixture {
protected:
    std::filesystem::path file(const json& document) {
        const auto path = dir / "lulu.json";
        writeFile(path, document.dump());
        return path;
    }
};

TEST_F(LuLuImportServiceTest, BlockListTable) {
    struct Case {
        json document;
        std::vector<std::string> rules;
        std::optional<std::string> error;  // conversionFailed
    };
    const Case cases[] = {
        {{{"a", {luluRule(kTool, "*", "*", "0")}}, {"b", {luluRule(kTool, "*", "*", "0")}}},
         {"exec=/Applications/Tool.app/Contents/MacOS/Tool app=/Applications/Tool.app"},
         std::nullopt},
        {{{"a", {luluRule("", "*", "*", "0")}}}, {}, "Failed to convert rule: Tool ()"},
        {{{"a", {luluRule("*", "*", "*", "0", "0", "Any"), luluRule("  ", "*", "*", "0", "0", "Blank")}}},
         {},
         "Failed to convert rule: Any (*); Failed to convert rule: Blank (  )"},
        {{{"a", {luluRule("", "*", "*", "0"), luluRule("/usr/bin/curl", "*", "*", "0"), luluRule("", "*", "*", "0")}}},
         {"exec=/usr/bin/curl"},
         std::nullopt},
        // Destination and port rules are no block-list candidates; allow rules neither.
        {{{"a", {luluRule(kTool, "198.51.100.7", "*", "0"), luluRule(kTool, "*", "443", "0"), luluRule(kTool, "*", "*", "1")}}},
         {},
         std::nullopt},
        {json::object(), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        blockRules->replaceRules({}, false);
        try {
            service->importLuLuBlockList(file(c.document));
            EXPECT_FALSE(c.error) << c.document.dump();
        } catch (const ImportError& error) {
            EXPECT_EQ(error.kind(), ImportError::Kind::conversionFailed);
            EXPECT_EQ(std::optional<std::string>(error.description()), c.error) << c.document.dump();
        }
        EXPECT_EQ(describe(blockRules->blockRules()), c.rules) << c.document.dump();
        EXPECT_FALSE(blockRules->isBlockListEnabled());
    }
}

TEST_F(LuLuImportServiceTest, AllowImportAddsAndReportsTheSameResult) {
    const auto path = file({{"k", {luluRule("/usr/bin/curl", "*", "*", "1"), luluRule("/a", "*", "443", "1")}}});
    const auto result = service->importLuLuAllowRules(path);
    EXPECT_EQ(describe(result.rules), std::vector<std::string>{"exec=/usr/bin/curl"});
    EXPECT_EQ(result.skippedSummary(), std::vector<std::string>{"Rules for specific ports: 1"});
    EXPECT_EQ(describe(allowRules->allowRules()), std::vector<std::string>{"exec=/usr/bin/curl"});
    EXPECT_THROW(service->importLuLuAllowRules(dir / "missing.json"), ImportError);
}

// Rules that reach the list but not the settings file would vanish at the next start: the
// import must fail, not look like a success, and leave the lists as they were.
TEST_F(LuLuImportServiceTest, ImportThatCannotBeSavedFailsAndChangesNothing) {
    const auto path = file({{"k", {luluRule("/usr/bin/curl", "*", "*", "0"), luluRule("/usr/bin/wget", "*", "*", "1")}}});
    settingsPath = dir / "missing" / "appsettings";
    const std::function<void()> imports[] = {
        [&] { service->importLuLuBlockList(path); },
        [&] { service->importLuLuAllowRules(path); },
    };
    for (const auto& run : imports) {
        try {
            run();
            ADD_FAILURE() << "an unsaved import was reported as done";
        } catch (const ImportError& error) {
            EXPECT_EQ(error.kind(), ImportError::Kind::saveFailed);
            EXPECT_TRUE(error.description().starts_with(ImportError::notSavedMessage)) << error.description();
        }
    }
    EXPECT_TRUE(blockRules->blockRules().empty());
    EXPECT_TRUE(allowRules->allowRules().empty());
}

}  // namespace
}  // namespace cg
