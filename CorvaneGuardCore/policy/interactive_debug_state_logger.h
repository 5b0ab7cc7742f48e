#pragma once
// Fixed-format log lines about Require Approval mode: each request that waits for a decision
// (filter host log), each decision taken on a waiting alert (app log), and on demand a picture
// of the approval state: mode, exemptions, Block List, Allow List, remembered decisions.

#include <functional>
#include <string>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "flow/rules.h"

namespace cg {

class AllowRuleService;
class BlockRuleService;
class ConnectionPolicyService;

class InteractiveDebugStateLogger {
public:
    // Where a picture reads its state; each is read on its own, not as one atomic view.
    struct Sources {
        const ConnectionPolicyService* policy = nullptr;
        const BlockRuleService* blockRules = nullptr;
        const AllowRuleService* allowRules = nullptr;
        // Reloads the remembered decisions from their file and gives them in store order.
        std::function<std::vector<InteractiveConnectionDecision>()> reloadDecisions;
    };

    InteractiveDebugStateLogger() = delete;

    static void logWaitingDecision(const InteractiveConnectionRequest& request, const InteractiveConnectionAlert& alert,
                                   bool isNewAlert);
    static void logResolvedDecision(const InteractiveConnectionDecision& decision);
    // Over the shared services and the shared decision file.
    static void logAppSnapshot(const std::string& reason);
    static void logAppSnapshot(const std::string& reason, const Sources& sources);

    // The process's remembered decisions, reloaded from their file.
    static std::vector<InteractiveConnectionDecision> reloadSharedDecisions();

    // The texts of the lines, exposed for their tests.
    static std::string waitingLine(const InteractiveConnectionRequest& request, const InteractiveConnectionAlert& alert,
                                   bool isNewAlert);
    static std::string resolvedLine(const InteractiveConnectionDecision& decision);
    static std::string decisionDescription(const InteractiveConnectionDecision& decision);
    static std::string blockRuleDescription(const BlockRule& rule);
    static std::string allowRuleDescription(const AllowRule& rule);
    static std::vector<std::string> snapshotEntries(const std::string& reason, const Sources& sources);
};

}  // namespace cg
