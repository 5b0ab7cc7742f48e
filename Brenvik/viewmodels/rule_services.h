#pragma once
// What the rule models and the block and allow actions read and change: the two rule
// services, the filtering settings, the verdict, the remembered decisions and the subscribed
// lists, and the center on which all of them announce changes. The app passes the process's
// shared instances; tests pass private ones.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "approval/decision_store.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/notification_center.h"
#include "policy/connection_policy_service.h"

namespace brenvik::viewmodels {

struct RuleServices {
    cg::AppSettingService* settings = nullptr;
    cg::BlockRuleService* blockRules = nullptr;
    cg::AllowRuleService* allowRules = nullptr;
    cg::ConnectionPolicyService* policy = nullptr;
    cg::InteractiveConnectionDecisionStore* decisions = nullptr;
    // Whether a subscribed list holds the host name or the address (nothing while the Block
    // List is off).
    std::function<bool(std::optional<std::string_view> hostname, std::string_view ip)> blocklistMatches;
    std::shared_ptr<cg::NotificationCenter> center;
    // Whether the filter host applies this user's rules; where it does not, it lets every
    // connection through and no row is marked blocked. Null: it applies them.
    std::function<bool()> hostAppliesRules;
    // Whether a change of the rules may mark a row blocked at once.
    bool marksBlocked() const { return !hostAppliesRules || hostAppliesRules(); }

    static RuleServices shared();
};

}  // namespace brenvik::viewmodels
