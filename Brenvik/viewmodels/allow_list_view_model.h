#pragma once
// The app's observable copy of the Allow List, and the list operations its screens, the
// activity table, the approval window and the automation tools share. The rules live in the
// allow-rule service; every operation changes the service, then re-reads its list.

#include <QObject>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "flow/flow.h"
#include "flow/process.h"
#include "flow/rules.h"
#include "foundation/notification_center.h"
#include "viewmodels/rule_services.h"

namespace brenvik::viewmodels {

class AllowListViewModel : public QObject {
    Q_OBJECT

public:
    // Starts with the service's current rules.
    explicit AllowListViewModel(RuleServices services, QObject* parent = nullptr);
    AllowListViewModel(RuleServices services, std::vector<cg::AllowRule> initialRules, QObject* parent = nullptr);

    const RuleServices& services() const { return services_; }

    const std::vector<cg::AllowRule>& allowRules() const { return *allowRules_; }
    const std::shared_ptr<const std::vector<cg::AllowRule>>& sharedAllowRules() const { return allowRules_; }
    // Every assignment is announced, also of an equal list.
    void setAllowRules(std::vector<cg::AllowRule> rules);
    // Re-reads the service's list.
    void reload();

    // Each answers false, changing nothing, when the settings file did not take the change.
    bool allowProcess(cg::Process& process);
    bool disallowProcess(cg::Process& process);
    bool allowFlow(cg::Flow& flow, const cg::Process* process);
    bool removeRulesMatchingFlow(const cg::Flow& flow, const cg::Process* process);
    // The domain rules naming exactly this destination for exactly this app choice (no app:
    // rules for every app only), in list order. No wildcard or parent-domain matching.
    std::vector<cg::UUID> ruleIDsMatchingFlow(const cg::Flow& flow, const cg::Process* process) const;
    // Deletes the rules; the id to select next: the rule now at the first deleted position,
    // else the last rule, or nothing when the list is empty.
    std::optional<cg::UUID> deleteRulesReturningNext(const std::set<cg::UUID>& ids);

signals:
    void allowRulesChanged();

private:
    RuleServices services_;
    std::shared_ptr<const std::vector<cg::AllowRule>> allowRules_;
    std::vector<cg::ObserverToken> notificationObservers_;
};

// The target text of a connection for rule comparisons: its host name, else its address.
const std::string& ruleTargetOf(const cg::Flow& flow);

}  // namespace brenvik::viewmodels
