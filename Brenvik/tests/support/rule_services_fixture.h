#pragma once
// The app's filtering settings, rule services, verdict and remembered decisions over a private
// settings file, with a subscribed-blocklist matcher whose entries a test lists by hand. The
// services post on their own notification center, which the models under test observe.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "approval/decision_store.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "flow/blocklist_subscription.h"
#include "foundation/encryption_service.h"
#include "foundation/notification_center.h"
#include "policy/apple_program_classifier.h"
#include "policy/connection_policy_service.h"
#include "temp_dir.h"

namespace brenvik::testing {

// Rule ids and subscription states in list order, to compare what the app holds with the file.
template <typename Rules>
std::vector<std::string> ruleIDs(const Rules& rules) {
    std::vector<std::string> result;
    for (const auto& rule : rules) result.push_back(rule.id.uuidString());
    return result;
}
inline std::vector<std::string> subscriptionStates(const std::vector<cg::BlocklistSubscription>& subscriptions) {
    std::vector<std::string> result;
    for (const auto& s : subscriptions) result.push_back(s.id + (s.isEnabled ? " on" : " off"));
    return result;
}

// Lists host names and addresses by hand; like the real lists, it matches nothing while the
// Block List switch is off.
class HandListedBlocklist final : public cg::SubscribedBlocklistMatcher {
public:
    explicit HandListedBlocklist(const cg::BlockRuleService& blockRules) : blockRules_(blockRules) {}
    bool matches(std::optional<std::string_view> hostname, std::string_view ip) const override {
        if (!blockRules_.isBlockListEnabled()) return false;
        return (hostname && listed.count(std::string(*hostname))) || listed.count(std::string(ip));
    }
    std::set<std::string> listed;

private:
    const cg::BlockRuleService& blockRules_;
};

// Nothing is a system program.
class NoSystemPrograms final : public cg::AppleProgramInspector {
public:
    bool isAppleLocationCandidate(const std::string&) override { return false; }
    bool hasValidAppleSignature(const std::string&) override { return false; }
};

struct RuleServicesFixture {
    RuleServicesFixture() {
        encryption = std::make_unique<cg::EncryptionService>(std::string("0123456789abcdef0123456789ABCDEF"),
                                                             [path = dir / "appsettings"] { return path; });
        settings = std::make_unique<cg::AppSettingService>(*encryption, center, nullptr);
        blockRules = std::make_unique<cg::BlockRuleService>(*settings, center, nullptr);
        allowRules = std::make_unique<cg::AllowRuleService>(*settings, center, nullptr);
        blocklists = std::make_shared<HandListedBlocklist>(*blockRules);
        classifier = std::make_unique<cg::AppleProgramClassifier>(std::make_shared<NoSystemPrograms>());
        cg::ConnectionPolicyService::Dependencies deps;
        deps.settings = settings.get();
        deps.blockRules = blockRules.get();
        deps.allowRules = allowRules.get();
        deps.blocklists = blocklists;
        deps.classifier = classifier.get();
        deps.center = center;
        deps.logSnapshot = [](const cg::ConnectionPolicyService&, const std::string&) {};
        policy = std::make_unique<cg::ConnectionPolicyService>(std::move(deps));
        decisions = std::make_unique<cg::InteractiveConnectionDecisionStore>(dir / "interactive_connection_decisions.json");
    }

    cg::testing::TempDir dir;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();
    std::unique_ptr<cg::EncryptionService> encryption;
    std::unique_ptr<cg::AppSettingService> settings;
    std::unique_ptr<cg::BlockRuleService> blockRules;
    std::unique_ptr<cg::AllowRuleService> allowRules;
    std::shared_ptr<HandListedBlocklist> blocklists;
    std::unique_ptr<cg::AppleProgramClassifier> classifier;
    std::unique_ptr<cg::ConnectionPolicyService> policy;
    std::unique_ptr<cg::InteractiveConnectionDecisionStore> decisions;
};

}  // namespace brenvik::testing
