/*
 * Turns the state of approval mode into readable text and hands it to the loggers. The text
 * functions build each line from their arguments alone, and the log functions add only the choice
 * of logger, so wording can be checked without logging anything. A snapshot takes its parts from
 * the given sources, describes them through the same text functions, and is logged as one entry
 * per part. The short form of the snapshot fills those sources with the process's shared services
 * and ends in the same code.
 */
#include "policy/interactive_debug_state_logger.h"

#include "approval/decision_store.h"
#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "foundation/logger.h"
#include "policy/connection_policy_service.h"

namespace cg {

namespace {

// Gives a C string, so a line that begins with a literal needs a std::string on its left before
// this can be joined with +.
const char* flagText(bool value) { return value ? "true" : "false"; }

// Each item starts with its own line break, so the result follows directly after "entries:" and
// the whole list stays inside one log entry. An empty list still yields a line, which tells
// "nothing there" apart from a cut-off entry.
template <typename Item, typename Describe>
std::string entryList(const std::vector<Item>& items, Describe describe) {
    if (items.empty()) return "\n  - <empty>";
    std::string text;
    for (const auto& item : items) text += "\n  - " + describe(item);
    return text;
}

// Serves both rule types, which need only share domain, appScope(), appName() and id. The domain
// is tested first: a rule for a host limited to one app reads "domain:HOST app:PATH", and the path
// argument is then not used. The caller picks the path because the two rule types offer different
// ones.
template <typename Rule>
std::string ruleDescription(const Rule& rule, const std::optional<std::string>& path) {
    if (rule.domain) {
        std::string text = "domain:" + std::string(*rule.domain);
        // The scope's app path is preferred; the executable path stands in when the scope has
        // none.
        if (rule.appScope()) text += " app:" + (rule.appScope()->appPath ? *rule.appScope()->appPath : rule.appScope()->executablePath);
        return text;
    }
    // With neither domain nor path the id is the one thing left that identifies the rule in the
    // log.
    if (!path) return "unknown-rule:" + rule.id.uuidString();
    return "app:" + rule.appName() + " path:" + *path;
}

}  // namespace

std::string InteractiveDebugStateLogger::waitingLine(const InteractiveConnectionRequest& request,
                                                     const InteractiveConnectionAlert& alert, bool isNewAlert) {
    // The leading std::string is required: the conditional gives a plain pointer, and two C
    // strings can't be added.
    return std::string("🟡 [InteractiveAsk] ") + (isNewAlert ? "new waiting decision" : "updated waiting decision") +
           " app=" + request.process.name + " path=" + request.process.displayPath() +
           " destination=" + request.destination.endpointDescription() + " protocol=" + request.destination.socketProtocol +
           " alertRequests=" + std::to_string(alert.requestCount) +
           " alertDestinations=" + std::to_string(alert.destinations.size());
}

std::string InteractiveDebugStateLogger::decisionDescription(const InteractiveConnectionDecision& decision) {
    std::string text = std::string("action=") + (decision.action == InteractiveConnectionDecisionAction::block ? "block" : "allow");
    if (decision.scope == InteractiveConnectionDecisionScope::destination) {
        // Falls back from the full destination to its bare id and then to a fixed marker, so a
        // destination decision lacking both still gives a complete line.
        const std::string target = decision.destination ? decision.destination->endpointDescription()
                                   : decision.destinationID ? *decision.destinationID
                                                            : std::string("<unknown>");
        text += " scope=destination destination=" + target;
    } else {
        text += " scope=application";
    }
    text += " app=" + decision.process.name + " path=" + decision.process.displayPath();
    return text;
}

std::string InteractiveDebugStateLogger::resolvedLine(const InteractiveConnectionDecision& decision) {
    const bool blocks = decision.action == InteractiveConnectionDecisionAction::block;
    return std::string(blocks ? "🔴 [InteractiveAsk] disallowed " : "🟢 [InteractiveAsk] allowed ") + decisionDescription(decision);
}

std::string InteractiveDebugStateLogger::blockRuleDescription(const BlockRule& rule) {
    // The executable path for display comes first, and the app path is used only when that is
    // absent. The allow rule variant follows the same order with its own executable path.
    auto path = rule.displayExecutablePath();
    if (!path) path = rule.appPath();
    return ruleDescription(rule, path);
}

std::string InteractiveDebugStateLogger::allowRuleDescription(const AllowRule& rule) {
    return ruleDescription(rule, rule.executablePath() ? rule.executablePath() : rule.appPath());
}

void InteractiveDebugStateLogger::logWaitingDecision(const InteractiveConnectionRequest& request,
                                                     const InteractiveConnectionAlert& alert, bool isNewAlert) {
    // The text is passed as a callable that captures by reference, including the by-value
    // parameter isNewAlert, so it may run only while this call is active.
    NELogger::info([&] { return waitingLine(request, alert, isNewAlert); });
}

void InteractiveDebugStateLogger::logResolvedDecision(const InteractiveConnectionDecision& decision) {
    Logger::info([&] { return resolvedLine(decision); });
}

std::vector<std::string> InteractiveDebugStateLogger::snapshotEntries(const std::string& reason, const Sources& sources) {
    // The decisions are reloaded before the other sources are read, though their entry comes last.
    // Without a reload function the list counts as empty.
    const auto decisions = sources.reloadDecisions ? sources.reloadDecisions() : std::vector<InteractiveConnectionDecision>{};
    std::vector<std::string> entries;
    // A null source drops its entry altogether, whereas the decision entry is added in every case.
    // With no sources at all the result is one entry with count=0 and the "<empty>" line.
    if (sources.policy) {
        entries.push_back("📋 [InteractiveDebug] " + reason + " mode=" + std::string(rawValue(sources.policy->mode())) +
                          ", allowApplePrograms=" + flagText(sources.policy->allowApplePrograms()) +
                          ", allowDNSTraffic=" + flagText(sources.policy->allowDNSTraffic()));
    }
    if (sources.blockRules) {
        const bool enabled = sources.blockRules->isBlockListEnabled();
        // The count and the entries below come from two separate calls on the service, not from
        // one held snapshot.
        const std::size_t count = sources.blockRules->snapshot()->rules.size();
        const auto rules = sources.blockRules->blockRules();
        entries.push_back(std::string("📋 [InteractiveDebug] blockList enabled=") + flagText(enabled) +
                          " count=" + std::to_string(count) + " entries:" + entryList(rules, &blockRuleDescription));
    }
    if (sources.allowRules) {
        const std::size_t count = sources.allowRules->snapshot()->rules.size();
        const auto rules = sources.allowRules->allowRules();
        entries.push_back("📋 [InteractiveDebug] allowList count=" + std::to_string(count) + " entries:" +
                          entryList(rules, &allowRuleDescription));
    }
    entries.push_back("📋 [InteractiveDebug] decisionList count=" + std::to_string(decisions.size()) + " entries:" +
                      entryList(decisions, &decisionDescription));
    return entries;
}

void InteractiveDebugStateLogger::logAppSnapshot(const std::string& reason, const Sources& sources) {
    for (auto& entry : snapshotEntries(reason, sources)) Logger::info(std::move(entry));
}

void InteractiveDebugStateLogger::logAppSnapshot(const std::string& reason) {
    // The initialisers follow the field order of Sources: policy, block rules, allow rules, reload
    // function.
    logAppSnapshot(reason, Sources{&ConnectionPolicyService::shared(), &BlockRuleService::shared(), &AllowRuleService::shared(),
                                   &reloadSharedDecisions});
}

std::vector<InteractiveConnectionDecision> InteractiveDebugStateLogger::reloadSharedDecisions() {
    auto& store = InteractiveConnectionDecisionStore::shared();
    // The reload must come before the read to pick up what the file holds now. It acts on the
    // shared store itself, so taking a snapshot also refreshes the decisions that other users of
    // this store see.
    store.reload();
    return store.decisions();
}

}  // namespace cg
