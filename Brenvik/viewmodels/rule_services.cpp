/*
 * Fills a RuleServices with pointers to the process-wide instances and the default notification
 * center. The match function fetches the shared blocklist service at each call instead of keeping
 * it; hostAppliesRules stays null, so marksBlocked() returns true.
 */
#include "viewmodels/rule_services.h"

#include "blocklist/blocklist_service.h"

namespace brenvik::viewmodels {

RuleServices RuleServices::shared() {
    RuleServices services;
    services.settings = &cg::AppSettingService::shared();
    services.blockRules = &cg::BlockRuleService::shared();
    services.allowRules = &cg::AllowRuleService::shared();
    services.policy = &cg::ConnectionPolicyService::shared();
    services.decisions = &cg::InteractiveConnectionDecisionStore::shared();
    services.blocklistMatches = [](std::optional<std::string_view> hostname, std::string_view ip) {
        return cg::BlocklistService::shared()->match(hostname, ip).has_value();
    };
    services.center = cg::NotificationCenter::defaultCenter();
    return services;
}

}  // namespace brenvik::viewmodels
