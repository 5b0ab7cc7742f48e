#pragma once
// The Block List and the Allow List grouped by the app their rules apply to: one group per app
// (its whole-app rule and the domain rules limited to it) and one group for the domain rules
// of every app, in the order their first rules come. Groups hold positions into the list they
// were made from, so grouping copies no rule.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "flow/rules.h"
#include "foundation/system_utility.h"

namespace brenvik::viewmodels {

enum class RuleListKind { block, allow };

inline constexpr const char* kEveryAppGroupID = "<all-apps>";

// The app a group stands for.
struct ListedRuleApp {
    std::string key;
    std::string name;
    std::optional<std::string> path;  // none for the system network pseudo-process of a block rule
    cg::IconReference icon;

    bool operator==(const ListedRuleApp&) const = default;

    static ListedRuleApp fromScope(const cg::RuleAppScope& scope, const std::string& key);
};

struct RuleGroup {
    std::string id;
    std::optional<ListedRuleApp> app;  // none exactly for the every-app group
    std::vector<std::size_t> rules;    // positions in the grouped list, app rules first

    bool operator==(const RuleGroup&) const = default;
};

// What both rule kinds show of themselves in the grouped list.
std::optional<std::string> appRulePath(const cg::BlockRule& rule);
std::optional<std::string> appRulePath(const cg::AllowRule& rule);
inline bool isUntilQuit(const cg::BlockRule& rule) { return rule.isUntilQuit(); }
inline bool isUntilQuit(const cg::AllowRule&) { return false; }

std::vector<RuleGroup> groupedRules(const std::vector<cg::BlockRule>& rules);
std::vector<RuleGroup> groupedRules(const std::vector<cg::AllowRule>& rules);

// "1 domain blocked for this app", "12 domains allowed for every app".
std::string domainCountHelp(std::size_t count, RuleListKind kind, bool everyApp);

}  // namespace brenvik::viewmodels
