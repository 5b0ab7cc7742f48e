#pragma once
// The lookup indexes of one rule list, built together from the whole list and published as one
// immutable snapshot: lookups read a snapshot without a lock held and never copy a set.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flow/app_scoped_domain_index.h"
#include "flow/flow.h"
#include "flow/process.h"
#include "flow/rules.h"
#include "flow/wildcard_pattern_list.h"
#include "foundation/optional_text.h"
#include "foundation/text_block_set.h"

namespace cg {

// The indexes refer to the texts of the rules they were built from (a list of a hundred thousand
// domains is not held twice): they are valid while those rules live unchanged.
struct RuleIndexes {
    RuleIndexes() = default;
    RuleIndexes(RuleIndexes&&) = default;
    RuleIndexes& operator=(RuleIndexes&&) = default;
    RuleIndexes(const RuleIndexes&) = delete;
    RuleIndexes& operator=(const RuleIndexes&) = delete;

    // Normal forms of the non-wildcard domains and IP addresses of rules without an app scope.
    TextBlockSet domains;
    // Non-empty executable and app paths of every rule except domain rules with an app scope.
    StringSet executablePaths;
    StringSet appPaths;
    // Wildcard domains of rules without an app scope, in list order.
    WildcardPatternList domainPatterns;
    // Domains of rules with an app scope.
    AppScopedDomainIndex appScopedDomains;
    // Whether a rule without an app scope could match a host name: a pattern, or an exact domain
    // that is not an address.
    bool namesHosts = false;

    template <typename Rule>
    static RuleIndexes build(const std::vector<Rule>& rules) {
        RuleIndexes indexes;
        // Sized once: a list of a hundred thousand rules would otherwise grow them step by step.
        std::size_t exact = 0;
        std::size_t patterns = 0;
        for (const Rule& rule : rules) {
            if (!rule.domain || rule.appScope()) continue;
            ++(WildcardRegex::isWildcard(*rule.domain) ? patterns : exact);
        }
        indexes.domains.reserve(exact);
        indexes.domainPatterns.reserve(patterns);
        std::vector<std::pair<std::string, RuleAppScope>> scoped;
        for (const Rule& rule : rules) indexes.add(rule, scoped);
        indexes.appScopedDomains = AppScopedDomainIndex(scoped);
        return indexes;
    }

    // Exact host name, exact IP, then patterns on the host name, then patterns on the IP. The
    // flow's host name or IP for an exact hit, the rule's domain text for a pattern hit.
    std::optional<std::string> matchingDestination(const Flow& flow) const;
    // The process's executable key, then its app path.
    std::optional<std::string> matchingApplication(const Process& process) const;

private:
    // Normal forms that differ from their rule's text; their blocks stay put as the vector grows.
    std::vector<OptionalText> normalForms_;

    void add(const detail::RuleFields& rule, std::vector<std::pair<std::string, RuleAppScope>>& scoped);
};

}  // namespace cg
