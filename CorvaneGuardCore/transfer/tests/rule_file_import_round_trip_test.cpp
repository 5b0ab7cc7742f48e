// Rules made by each importer go out in a configuration export and come back unchanged.

#include <gtest/gtest.h>

#include "rule_file_import_test_support.h"
#include "temp_dir.h"
#include "transfer/configuration_transfer_service.h"
#include "transfer/rule_file_import.h"

namespace cg {
namespace {

using nlohmann::json;
using testing::describe;
using testing::TempDir;
using testing::writeFile;

const std::string kFixtures = CG_TRANSFER_FIXTURES;

class MemoryStore : public ConfigurationTransferStore {
public:
    ConfigurationTransferState currentState() override { return state; }
    void apply(const ConfigurationTransferPlan& plan) override {
        if (plan.blockList) state.blockList = *plan.blockList;
        if (plan.allowList) state.allowList = *plan.allowList;
    }
    ConfigurationTransferState state;
};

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
        auto source = std::make_shared<MemoryStore>();
        source->state.blockList = {true, imported.blockRules};
        source->state.allowList = imported.allowRules;
        const std::string bytes = ConfigurationTransferService(source).exportData({true, true, false, false});

        auto target = std::make_shared<MemoryStore>();
        ConfigurationTransferService service(target);
        BrenvikConfiguration read;
        ASSERT_NO_THROW(read = service.decodeConfiguration(bytes)) << imported.source << "\n" << bytes;
        service.importConfiguration(read, ConfigurationListImportMode::replace);
        EXPECT_EQ(target->state.blockList, (BlockListConfiguration{true, imported.blockRules})) << imported.source;
        EXPECT_EQ(target->state.allowList, imported.allowRules) << imported.source;
    }
}

}  // namespace
}  // namespace cg
