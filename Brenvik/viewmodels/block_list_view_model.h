#pragma once
// The app's observable copy of the Block List: the rules, the Block List switch, the
// connection-handling mode, and the rules a screen is asked to reveal. Every change goes
// through the block-rule service and ends with BlockRulesDidChangeNotification, to which every
// instance answers by re-reading the service.

#include <QObject>

#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "flow/connection_values.h"
#include "flow/flow.h"
#include "flow/process.h"
#include "flow/rules.h"
#include "foundation/notification_center.h"
#include "viewmodels/rule_services.h"

namespace brenvik::viewmodels {

// Whether, and why, a connection or an app is blocked, as a row's indicator shows it.
enum class RuleBlockStatus {
    blockedWithoutRule = 0,  // by a subscribed list or by Block All: undoing it needs an allow rule
    allowedByRule = 1,       // Block All mode, and an Allow List rule lets it through
    notBlocked = 2,
    blockedByRule = 3,  // by a rule of the Block List
};

class BlockListViewModel : public QObject {
    Q_OBJECT

public:
    // Starts with the service's current rules.
    explicit BlockListViewModel(RuleServices services, QObject* parent = nullptr);
    BlockListViewModel(RuleServices services, std::vector<cg::BlockRule> initialRules, QObject* parent = nullptr);

    const RuleServices& services() const { return services_; }

    bool isBlockListEnabled() const { return isBlockListEnabled_; }
    const std::vector<cg::BlockRule>& blockRules() const { return *blockRules_; }
    // The same list as shared, unchanging data: a screen can tell a new list from a re-read of
    // the one it already shows without comparing 10,000 rules.
    const std::shared_ptr<const std::vector<cg::BlockRule>>& sharedBlockRules() const { return blockRules_; }
    cg::ConnectionHandlingMode connectionHandlingMode() const { return connectionHandlingMode_; }
    const std::set<cg::UUID>& ruleIDsToReveal() const { return ruleIDsToReveal_; }
    void setRuleIDsToReveal(std::set<cg::UUID> ids);

    void reload();
    // Each change answers false, changing nothing, when the settings file did not take it.
    // Adding leaves the Block List on.
    bool addRules(const std::vector<cg::BlockRule>& rules);
    bool deleteRules(const std::unordered_set<cg::UUID>& ids);
    bool setBlockListEnabled(bool enabled);
    // Removes the whole-app block rules of the app.
    bool unblockProcess(cg::Process& process);
    std::vector<cg::UUID> ruleIDsMatchingFlow(const cg::Flow& flow, const cg::Process* process) const;
    RuleBlockStatus blockStatus(const cg::Flow* flow, const cg::Process* process) const;
    std::optional<cg::UUID> deleteRulesReturningNext(const std::set<cg::UUID>& ids);

signals:
    // Each assignment of a field is announced, also of an equal value.
    void isBlockListEnabledChanged();
    void blockRulesChanged();
    void connectionHandlingModeChanged();
    void ruleIDsToRevealChanged();

private:
    void post();

    RuleServices services_;
    bool isBlockListEnabled_ = false;
    void readRules();
    std::shared_ptr<const std::vector<cg::BlockRule>> blockRules_;
    cg::ConnectionHandlingMode connectionHandlingMode_ = cg::ConnectionHandlingMode::allowAll;
    std::set<cg::UUID> ruleIDsToReveal_;
    std::vector<cg::ObserverToken> notificationObservers_;
};

}  // namespace brenvik::viewmodels
