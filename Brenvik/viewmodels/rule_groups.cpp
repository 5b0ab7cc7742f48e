/*
 * Sorts a rule list into groups by a key taken from each rule's app. The first rule with a new key
 * opens the group and supplies its name, path and icon; later rules with that key only add their
 * position. The two appOf overloads must accept whatever groupKey gives an app key to, because
 * they read the app scope without testing it.
 */
#include "viewmodels/rule_groups.h"

#include <unordered_map>

#include "flow/process.h"

namespace brenvik::viewmodels {

namespace {

template <typename Rule>
std::string groupKey(const Rule& rule) {
    // A whole-app rule and a domain rule limited to the same app must give the same string. Both
    // therefore prefer the app path and fall back to the executable path.
    if (!rule.domain && rule.appPath()) return *rule.appPath();
    if (!rule.domain && rule.executablePath()) return *rule.executablePath();
    if (rule.appScope()) return rule.appScope()->appPath ? *rule.appScope()->appPath : rule.appScope()->executablePath;
    // Also takes a rule that has neither domain, path nor scope.
    return kEveryAppGroupID;
}

// Call only with a key other than kEveryAppGroupID: a rule that skips the first branch then surely
// has an app scope.
std::optional<ListedRuleApp> appOf(const cg::AllowRule& rule, const std::string& key) {
    if (!rule.domain && (rule.appPath() || rule.executablePath())) {
        std::string name = rule.appName();
        return ListedRuleApp{key, name.empty() ? key : name, key, rule.appIconImage()};
    }
    return ListedRuleApp::fromScope(*rule.appScope(), key);
}

std::optional<ListedRuleApp> appOf(const cg::BlockRule& rule, const std::string& key) {
    if (!rule.domain && rule.executablePath()) {
        std::string name = rule.appName();
        std::optional<std::string> path;
        // The system network process has no file to show, so its path stays empty.
        if (!rule.isSystemNetworkProcessRule()) path = rule.appPath() ? rule.appPath() : rule.executablePath();
        return ListedRuleApp{key, name.empty() ? *rule.executablePath() : name, path, rule.appIconImage()};
    }
    if (!rule.domain && rule.appPath()) return ListedRuleApp::fromScope(cg::RuleAppScope("", rule.appPath()), key);
    return ListedRuleApp::fromScope(*rule.appScope(), key);
}

template <typename Rule>
std::vector<RuleGroup> group(const std::vector<Rule>& rules) {
    std::vector<RuleGroup> groups;
    std::unordered_map<std::string, std::size_t> positions;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        std::string key = groupKey(rules[i]);
        // groups.size() is the index the new group gets below. Keys A, B, A give group A with
        // positions 0 and 2 and group B with 1.
        auto [it, inserted] = positions.try_emplace(key, groups.size());
        if (inserted) {
            RuleGroup g;
            g.id = key;
            if (key != kEveryAppGroupID) g.app = appOf(rules[i], key);
            groups.push_back(std::move(g));
        }
        groups[it->second].rules.push_back(i);
    }
    for (auto& g : groups) {
        // Must be stable to keep the list's order within both parts: domain, app, domain at 0, 1,
        // 2 becomes 1, 0, 2.
        std::stable_partition(g.rules.begin(), g.rules.end(), [&](std::size_t i) { return appRulePath(rules[i]).has_value(); });
    }
    return groups;
}

}  // namespace

ListedRuleApp ListedRuleApp::fromScope(const cg::RuleAppScope& scope, const std::string& key) {
    std::optional<std::string> path = scope.appPath;
    // The identifier of the system network process stands in the path field but is not a path.
    if (!path && scope.executablePath != cg::Process::systemNetworkProcessBlockIdentifier) path = scope.executablePath;
    return ListedRuleApp{key, scope.appName(), path, scope.appIconImage()};
}

std::optional<std::string> appRulePath(const cg::BlockRule& rule) {
    if (rule.domain) return std::nullopt;
    return rule.appPath() ? rule.appPath() : rule.executablePath();
}

std::optional<std::string> appRulePath(const cg::AllowRule& rule) {
    if (rule.domain) return std::nullopt;
    return rule.appPath() ? rule.appPath() : rule.executablePath();
}

std::vector<RuleGroup> groupedRules(const std::vector<cg::BlockRule>& rules) { return group(rules); }
std::vector<RuleGroup> groupedRules(const std::vector<cg::AllowRule>& rules) { return group(rules); }

std::string domainCountHelp(std::size_t count, RuleListKind kind, bool everyApp) {
    std::string text = count == 1 ? "1 domain" : std::to_string(count) + " domains";
    text += kind == RuleListKind::allow ? " allowed" : " blocked";
    text += " for ";
    text += everyApp ? "every app" : "this app";
    return text;
}

}  // namespace brenvik::viewmodels
