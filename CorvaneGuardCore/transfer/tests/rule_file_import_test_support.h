#pragma once
// Rules as one line of text, so a table can state what an import should produce.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/rules.h"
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
    if (rule.domain) add("domain", *rule.domain);
    if (rule.executablePath) add("exec", *rule.executablePath);
    if (rule.appPath) add("app", *rule.appPath);
    if (rule.appScope) add("scope", rule.appScope->executablePath + (rule.appScope->appPath ? "," + *rule.appScope->appPath : ""));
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

}  // namespace cg::testing
