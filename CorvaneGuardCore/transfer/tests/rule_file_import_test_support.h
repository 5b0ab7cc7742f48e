#pragma once
// Rules as one line of text, so a table can state what an import should produce.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/rules.h"
#include "flow/tests/settings_fixture.h"
#include "transfer/rule_file_import.h"
#include "transfer/rule_file_import_error.h"

namespace cg::testing {

inline std::string describe(const detail::RuleFields& rule) {
    std::string text;
    const auto add = [&text](const char* name, const std::string& value) {
        if (!text.empty()) text += ' ';
        text += name;
        text += '=';
        text += value;
    };
    if (rule.domain) add("domain", std::string(*rule.domain));
    if (rule.executablePath()) add("exec", *rule.executablePath());
    if (rule.appPath()) add("app", *rule.appPath());
    if (rule.appScope()) add("scope", rule.appScope()->executablePath + (rule.appScope()->appPath ? "," + *rule.appScope()->appPath : ""));
    return text;
}

template <typename Rule>
std::vector<std::string> describe(const std::vector<Rule>& rules) {
    std::vector<std::string> lines;
    for (const auto& rule : rules) lines.push_back(describe(rule));
    return lines;
}

// Every rule an importer makes must be one the configuration file accepts back.
template <typename Rule>
void expectImportable(const std::vector<Rule>& rules) {
    for (const auto& rule : rules) EXPECT_TRUE(hasImportableTarget(rule)) << describe(rule);
}

// An import service over real Block List and Allow List services in a private settings file.
class ImportServiceFixture : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        blockRules = std::make_unique<BlockRuleService>(*settings, center, distributed);
        allowRules = std::make_unique<AllowRuleService>(*settings, center, distributed);
        service = std::make_unique<ImportService>(*settings, *blockRules, *allowRules, center, resolver, importQueue);
    }
    void TearDown() override {
        service.reset();
        allowRules.reset();
        blockRules.reset();
        SettingsFixture::TearDown();
    }

    ImportService::InstalledAppResolver resolver = [](const std::string&) { return std::optional<std::string>(); };
    std::shared_ptr<platform::ManualQueue> importQueue = std::make_shared<platform::ManualQueue>("import");
    std::unique_ptr<BlockRuleService> blockRules;
    std::unique_ptr<AllowRuleService> allowRules;
    std::unique_ptr<ImportService> service;
};

}  // namespace cg::testing
