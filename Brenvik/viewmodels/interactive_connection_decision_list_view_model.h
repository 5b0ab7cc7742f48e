#pragma once
// The remembered approval decisions as the decisions screen and the automation tools see them:
// a mirror of the decision store that removes decisions together with the rules made for them,
// turns Allow or Block List rules into decisions, turns decisions around, and finds the rules
// that stand for a decision. Main thread only.
//
// Rules change through the core's rule services; every Block List change is announced with
// BlockRulesDidChangeNotification and every Allow List change by the allow-rule service
// itself, so every list model reloads.

#include <QObject>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "approval/decision_store.h"
#include "approval/interactive_connection_alerts.h"
#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "foundation/notification_center.h"
#include "platform/dispatch.h"
#include "viewmodels/menu_item.h"

namespace brenvik::viewmodels {

using Decision = cg::InteractiveConnectionDecision;
using DecisionAction = cg::InteractiveConnectionDecisionAction;

// Which decisions the list shows, in the order of its segments.
enum class InteractiveDecisionFilter { all, blocked, allowed };
QString title(InteractiveDecisionFilter filter);
// The actions it shows, which is also the order of the sections.
std::vector<DecisionAction> actions(InteractiveDecisionFilter filter);
std::optional<InteractiveDecisionFilter> decisionFilterFromRaw(std::string_view raw);

// What a row of the list shows.
namespace decision_row {
// The process's app path, else its executable path.
std::string appPath(const Decision& decision);
std::string title(const Decision& decision);
std::string subtitle(const Decision& decision);
// "app" (the app's icon), "network" (a destination with a host name) or "number".
QString subjectSymbol(const Decision& decision);
}  // namespace decision_row

class InteractiveConnectionDecisionListViewModel : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kAllApplicationsID = "<all-applications>";
    static constexpr const char* kAllApplicationsName = "All Applications";

    struct Services {
        cg::InteractiveConnectionDecisionStore* store = nullptr;
        cg::AllowRuleService* allowRules = nullptr;
        cg::BlockRuleService* blockRules = nullptr;
        std::shared_ptr<cg::NotificationCenter> center;
        std::shared_ptr<cg::platform::WallClock> wallClock;
    };
    // The process's shared store, rule services and default centre.
    static Services sharedServices();

    // Reads the store and follows its change notifications.
    explicit InteractiveConnectionDecisionListViewModel(Services services, QObject* parent = nullptr);
    ~InteractiveConnectionDecisionListViewModel() override;

    // Each assignment is announced, also that of an equal value.
    const std::vector<Decision>& decisions() const { return decisions_; }
    void setDecisions(std::vector<Decision> decisions);
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<QString> message);
    cg::InteractiveConnectionDecisionStore& store() const { return *services_.store; }
    // Reloads the store and publishes its list.
    void reload();

    // Removes the decisions and their rules (host fallback on); gives the decision to select
    // next: the one now at the first removed position, clamped to the last.
    std::optional<cg::UUID> removeDecisionsReturningNext(const std::set<cg::UUID>& ids);
    // Rules into decisions; gives how many were imported.
    int importAllowRules(const std::vector<cg::AllowRule>& rules);
    // Switches the Block List on first when rules are given and it is off.
    int importBlockRules(const std::vector<cg::BlockRule>& rules);
    // Turns each decision around and rewrites its rule; a store failure sets errorMessage and
    // moves on to the next.
    void changeDecisions(const std::vector<Decision>& decisions);

    // The rules of remembered decisions.
    void addRule(const Decision& decision);
    void deleteRules(const std::vector<Decision>& decisions, bool hostFallback);
    static std::vector<cg::UUID> matchingRuleIDs(const Decision& decision, const std::vector<cg::AllowRule>& rules, bool hostFallback);
    static std::vector<cg::UUID> matchingRuleIDs(const Decision& decision, const std::vector<cg::BlockRule>& rules, bool hostFallback);
    // A rule as a decision with the given action; none when the rule names nothing usable.
    std::optional<Decision> decisionFromRule(const cg::detail::RuleFields& rule, const std::string& appName, DecisionAction action) const;

    // --- What the list shows ---
    std::vector<Decision> decisionsWithAction(DecisionAction action) const;
    std::set<cg::UUID> visibleDecisionIDs(InteractiveDecisionFilter filter) const;
    // The model's decisions with these ids, in list order.
    std::vector<Decision> decisionsWithIDs(const std::set<cg::UUID>& ids) const;
    // The selection's context menu; empty when no decision has one of the ids. Action ids:
    // "change" (one decision), "allowBlocked", "blockAllowed", "copy", "reveal", "delete".
    std::vector<MenuItem> contextMenu(const std::set<cg::UUID>& ids) const;
    // One line per decision: the endpoint (else the destination id) or the app path.
    static QString copyText(const std::vector<Decision>& decisions);
    // The app paths of app decisions that exist on disk, in list order.
    static std::vector<std::string> revealablePaths(const std::vector<Decision>& decisions);

signals:
    void decisionsChanged();
    void errorMessageChanged();

private:
    void postBlockRulesDidChange();

    Services services_;
    std::vector<Decision> decisions_;
    std::optional<QString> errorMessage_;
    cg::ObserverToken observer_;
    std::shared_ptr<int> anchor_ = std::make_shared<int>(0);
};

}  // namespace brenvik::viewmodels
