// Rules made by each importer go out in a configuration export and come back unchanged.

#include <gtest/gtest.h>

#include "rule_file_import_test_support.h"
#include "temp_dir.h"
#include "transfer/brenvik_configuration.h"
#include "transfer/rule_file_import.h"

namespace cg {
namespace {

using nlohmann::json;
using testing::describe;
using testing::TempDir;
using testing::writeFile;

const std::string kFixtures = CG_TRANSFER_FIXTURES;

struct Imported {
    std::string source;
    std::vector<BlockRule> blockRules;
    std::vector<AllowRule> allowRules;
};

// Each importer's output, including the inputs that once gave rules a configuration rejects:
// a blank LuLu address, LuLu's "*" and blank paths, a blank app location.
std::vector<Imported> importedRules(const TempDir& dir) {
    std::vector<Imported> out;
    out.push_back({"plain text", {},
                   ImportService::parsePlainTextAllowRules(
                       "site.example, \"*.ads.example\"\nhttps://Shop.example/x?y=1\n[2001:db8::1]\n"
                       "/Applications/Tool.app/\n/usr/bin/curl\nfile:///opt/My%20Tool.app\n/\n  \n")});

    const auto lulu = LuLuBlockList::decode(testing::readFile(kFixtures + "/lulu_rules.json"));
    out.push_back({"LuLu", convertLuLuBlockList(lulu).rules, convertLuLuAllowRules(lulu).rules});

    const auto entry = dir / "com.example.viewer.desktop";
    writeFile(entry, "[Desktop Entry]\nExec=/opt/viewer/bin/viewer\n");
    const auto resolve = [&entry](const std::string& identifier) -> std::optional<std::string> {
        if (identifier == "com.example.viewer") return entry.string();
        if (identifier == "com.example.blank") return std::string("  ");
        return std::nullopt;
    };
    std::string lsrules = testing::readFile(kFixtures + "/little_snitch_rules.lsrules");
    auto document = json::parse(lsrules);
    document["rules"].push_back({{"action", "deny"}, {"process", "identifier.com.example.blank"}});
    const auto snitch = LittleSnitchRulesImporter::parse(document.dump(), resolve,
                                                         [](const RuleAppScope&) { return std::optional<std::string>(); });
    out.push_back({"Little Snitch", snitch.blockRules, snitch.allowRules});
    return out;
}

TEST(RuleImportRoundTrip, ImportedRulesExportAndImportAgain) {
    TempDir dir;
    for (const auto& imported : importedRules(dir)) {
        ASSERT_FALSE(imported.blockRules.empty() && imported.allowRules.empty()) << imported.source;
        BrenvikConfiguration exported;
        exported.blockList = BlockListConfiguration{true, imported.blockRules};
        exported.allowList = imported.allowRules;
        const std::string bytes = encodeConfiguration(exported);

        BrenvikConfiguration read;
        ASSERT_NO_THROW(read = decodeConfigurationDocument(bytes)) << imported.source << "\n" << bytes;
        EXPECT_NO_THROW(validateConfiguration(read)) << imported.source << "\n" << bytes;
        ASSERT_TRUE(read.blockList && read.allowList) << imported.source;
        EXPECT_EQ(read.blockList->rules, imported.blockRules) << imported.source;
        EXPECT_EQ(*read.allowList, imported.allowRules) << imported.source;
    }
}

}  // namespace
}  // namespace cg
