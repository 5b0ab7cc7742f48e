// One app or one destination in depth: get_app_details (with the verdict explained),
// get_domain_details and get_ip_details.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "approval/decision_store.h"
#include "automation/command_router.h"
#include "blocklist/blocklist_service.h"
#include "database/database_service.h"
#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "foundation/wildcard_regex.h"
#include "integration/code_signature_info.h"
#include "integration/internet_access_policy_lookup.h"
#include "policy/connection_policy_service.h"
#include "services/interactive_connection_alert_center.h"
#include "services/running_programs.h"
#include "services/traffic_monitor.h"

namespace brenvik::automation {

namespace fs = std::filesystem;

// Explains one app or one destination, each as a JSON object plus a text rendering built from the
// same values. The app path resolves a name, path or pid to recorded processes, then gathers in
// stages: database rows at once, the signature on a worker queue, the declared policy through a
// callback, and last the answer itself. The stages share one details object, and each return from
// a callback checks that the router and the call still stand. The destination path runs straight
// through: it collects matching flows, widens them with DNS observations, matches rules against
// all those names and groups the flows by app.
std::string signatureLine(const cg::CodeSignatureInfo& s) {
    std::string line = "Signature: " + (s.isValid ? std::string("valid") : "invalid (" + s.statusDescription + ")");
    // A program's package and its maintainer stand where a signing team would.
    if (s.signingIdentifier) line += " · Package " + *s.signingIdentifier;
    if (s.teamIdentifier) line += " · Maintainer " + *s.teamIdentifier;
    if (s.isAppleSigned()) line += " · installed from system packages";
    return line;
}

// Asks for the verdict with no flow, so it concerns the app as a whole and not one connection. The
// verdict is settled first and the reason is then worked out to fit it; the rule lookups only
// supply the wording and never change the status.
std::pair<JSON, std::string> explainAppPolicy(const cg::Process& process, const cg::CodeSignatureInfo* signature,
                                              const ReportedVerdicts& verdicts) {
    auto& policy = cg::ConnectionPolicyService::shared();
    const auto mode = policy.mode();
    const auto verdict = verdicts.decision(nullptr, &process);
    const auto blockMatch = cg::BlockRuleService::shared().matchingRule(nullptr, &process);
    const auto allowIDs = cg::AllowRuleService::shared().matchingRuleIDs(nullptr, &process);
    std::vector<cg::AllowRule> allowRules;
    // The service gives matching ids only, so the full list is walked to get the rules themselves,
    // in the order the list keeps them.
    for (const auto& rule : cg::AllowRuleService::shared().allowRules()) {
        if (allowIDs.contains(rule.id)) allowRules.push_back(rule);
    }
    // A missing signature counts as not from system packages, and an invalid one does too. That is
    // stricter than signatureLine, which mentions the package origin without regard to validity.
    const bool appleSigned = signature && signature->isValid && signature->isAppleSigned();
    std::string status;
    std::string reason;
    switch (verdict) {
        case cg::ConnectionPolicyDecision::allowed: {
            status = "allowed";
            std::vector<std::string> labels;
            for (const auto& rule : allowRules) {
                // One label for each rule, the app path before the executable path before the
                // domain. A rule with none of the three adds no label but is still listed in the
                // JSON.
                if (rule.appPath()) labels.push_back(*rule.appPath());
                else if (rule.executablePath()) labels.push_back(*rule.executablePath());
                else if (rule.domain) labels.emplace_back(*rule.domain);
            }
            // The order of these tests decides which reason is given when several hold. Rules not
            // being applied comes first, so no list is credited while it has no effect; Allow All
            // comes before the Allow List for the same reason. An app on the Allow List that also
            // comes from system packages is explained by the list.
            if (!verdicts.hostAppliesRules()) reason = "Brenvik isn't applying your rules (get_status says why)";
            else if (mode == cg::ConnectionHandlingMode::allowAll) reason = "Allow All mode";
            else if (!allowRules.empty()) reason = "on the Allow List (" + joined(labels, ", ") + ")";
            else if (appleSigned && policy.allowApplePrograms()) reason = "programs installed from system packages are allowed";
            else reason = "allowed by an exception";
            break;
        }
        case cg::ConnectionPolicyDecision::blockedByBlockList:
            status = "blocked";
            // The verdict and the matching rule come from two separate queries, so a blocked
            // verdict without a rule still gets a wording.
            reason = "on the Block List (" + (blockMatch ? blockMatch->matchedValue : std::string("app rule")) + ")";
            break;
        case cg::ConnectionPolicyDecision::blockedBySubscribedBlocklist:
            status = "blocked_by_blocklist";
            reason = "on a blocklist";
            break;
        case cg::ConnectionPolicyDecision::blockedByBlockAll:
            status = "blocked_by_block_all";
            reason = "Block All mode, and it isn't on the Allow List";
            break;
        case cg::ConnectionPolicyDecision::askUser:
            status = "needs_approval";
            reason = "Require Approval mode: not on a list, so Brenvik asks before it connects";
            break;
    }
    JSON::Array rules;
    for (const auto& rule : allowRules) rules.push_back(ruleObject(RuleEntry::of(rule)));
    Object object{{"status", status},
                  {"reason", reason},
                  {"connection_mode", modeWireName(mode)},
                  {"block_rule", blockMatch ? JSON(blockMatch->matchedValue) : JSON(nullptr)},
                  {"allow_rules", JSON::array(std::move(rules))}};
    // The five verdicts shrink to three marks: the three kinds of block share the cross, and the
    // status field and the reason tell them apart.
    std::string mark = verdict == cg::ConnectionPolicyDecision::allowed ? "✓ allowed"
                       : verdict == cg::ConnectionPolicyDecision::askUser ? "? needs approval"
                                                                            : "✗ blocked";
    return {JSON::compactObject(object), mark + " — " + reason};
}

namespace {

using FlowPtr = std::shared_ptr<cg::Flow>;
using Pair = std::pair<FlowPtr, std::shared_ptr<cg::Process>>;

std::shared_ptr<cg::platform::Queue> inspectionQueue() {
    // Created on first use and kept for the life of the process; the language makes that first
    // creation thread-safe. Later calls share the same queue.
    static auto queue = std::make_shared<cg::platform::ConcurrentQueue>("com.corvane.brenvik.automation-inspection", 2);
    return queue;
}

std::string derivedName(const std::string& executablePath) {
    // Inside a bundle the bundle names the app, so a binary within Mail.app gives "Mail". Without
    // a bundle the file name serves, so /usr/bin/curl gives "curl".
    if (const auto bundle = cg::Process::getAppBundlePath(executablePath)) {
        std::string name = fs::path(*bundle).filename().string();
        for (auto at = name.find(".app"); at != std::string::npos; at = name.find(".app")) name.erase(at, 4);
        return name;
    }
    return fs::path(executablePath).filename().string();
}

// What get_app_details gathered before the signature and the declared policy.
struct AppDetails {
    // Has no default value, so it must be set before anything reads it; getAppDetails does that
    // first.
    cg::RecentFlowsTimeInterval range;
    // Taken once at the start of the call, so the verdicts in the answer all rest on the same
    // state even though the later steps take time.
    bool hostAppliesRules = true;
    bool available = false;
    // Set only when the caller asked by pid; appDetailsOutput uses that to decide which pids to
    // report.
    std::optional<std::int64_t> pid;
    // The recorded processes that match the request, whatever their age. Empty when the app is
    // known only from its path or pid.
    ProcessList records;
    // Not null once getAppDetails reaches the signature step, because the paths that can't fill it
    // throw. appDetailsOutput dereferences it unchecked.
    std::shared_ptr<cg::Process> app;
    // The matching processes with activity limited to the time range, unlike records.
    ProcessList active;
    // Stays empty when there is no path to inspect; the answer then has no signature part.
    std::optional<cg::CodeSignatureInfo> signature;
    std::optional<cg::InternetAccessPolicy> declared;
};

// Runs last, after the signature and the policy lookup. Rules, decisions, alerts, traffic and
// running pids are read at that moment, while records and active date from the start of the call.
// The first half computes values, the middle fills the JSON and the end writes the text.
AutomationCommandRouter::ToolOutput appDetailsOutput(const AppDetails& details) {
    const auto& app = *details.app;
    const double now = nowSeconds();
    const std::string label(timeRangeName(details.range));

    std::vector<std::int64_t> runningPids;
    // A pid given by the caller is reported alone, even if other copies run. Otherwise copies are
    // found by bundle id, and an app without one gets an empty list and no "Running" line.
    if (details.pid) {
        runningPids.push_back(*details.pid);
    } else if (app.bundleID()) {
        for (const auto& running : services::RunningApplications().list()) {
            if (running.bundleIdentifier == app.bundleID()) runningPids.push_back(running.pid);
        }
    }
    const ReportedVerdicts verdicts(details.hostAppliesRules);
    const auto [policyObject, verdictLine] = explainAppPolicy(app, details.signature ? &*details.signature : nullptr, verdicts);

    // Decisions and alerts are looked up by path, the app path if there is one and otherwise the
    // executable path used for block rules. Both sides are lowercased, so a difference in case
    // doesn't hide a match, and the first match is taken.
    const std::string key = lowercased(app.appPath() ? *app.appPath() : std::string(app.blockRuleExecutablePath()));
    std::optional<cg::InteractiveConnectionDecision> decision;
    for (const auto& candidate : cg::InteractiveConnectionDecisionStore::shared().decisions()) {
        if (candidate.scope == cg::InteractiveConnectionDecisionScope::application && lowercased(candidate.process.id) == key) {
            decision = candidate;
            break;
        }
    }
    std::optional<cg::InteractiveConnectionAlert> alert;
    for (const auto& candidate : services::InteractiveConnectionAlertCenter::shared().alerts()) {
        if (lowercased(candidate.id) == key) {
            alert = candidate;
            break;
        }
    }

    // Flattens the processes into flow and process pairs, because the verdict and the output lines
    // need both. The second collection, ips(), may be absent and is tested before use.
    std::vector<Pair> pairs;
    for (const auto& process : details.active) {
        for (const auto& flow : process->flows()) pairs.emplace_back(flow, process);
        if (process->ips()) {
            for (const auto& flow : *process->ips()) pairs.emplace_back(flow, process);
        }
    }
    // Sets, so repeated destinations count once. A flow with a hostname counts as a domain only:
    // two flows to one hostname at different addresses plus one flow with a bare address give one
    // domain and one IP.
    std::set<std::string> domains, addresses, countries;
    // The starting value lies below real timestamps, so the first flow replaces it. Without flows
    // it stays as it is, and both outputs test for an empty list before showing it.
    double lastSeen = -1;
    std::int64_t blocked = 0;
    for (const auto& [flow, process] : pairs) {
        if (flow->hostname()) domains.insert(*flow->hostname());
        else addresses.insert(flow->ip());
        if (flow->regionCode()) countries.insert(*flow->regionCode());
        lastSeen = std::max(lastSeen, flow->createdAt());
        // Each pair is judged on its own, so an app that is allowed as a whole can still show
        // blocked connections.
        if (isBlockedDecision(verdicts.decision(flow.get(), process.get()))) ++blocked;
    }
    // Works on a copy, so the original order stays. Sent and received bytes are added for the
    // ranking, and flows with equal totals keep their order. The counts above were taken before
    // the cut to ten and cover all pairs.
    auto busiest = pairs;
    std::stable_sort(busiest.begin(), busiest.end(), [](const Pair& a, const Pair& b) {
        return a.first->bytesSent() + a.first->bytesReceived() > b.first->bytesSent() + b.first->bytesReceived();
    });
    if (busiest.size() > 10) busiest.resize(10);
    std::optional<double> firstSeen;
    // Goes through all records and not just those active in the range, so the first sighting can
    // be older than the period asked for. Without records it stays empty and the field is left
    // out.
    for (const auto& record : details.records) firstSeen = firstSeen ? std::min(*firstSeen, record->createdAt()) : record->createdAt();

    // Several records can share a traffic key, and the set folds them so their traffic isn't added
    // twice. Without records the key comes from the app itself, so there is at least one key: one
    // gives a plain app scope, more give a combined scope.
    std::set<std::string> keys;
    if (details.records.empty()) keys.insert(trafficProcessKey(app));
    for (const auto& record : details.records) keys.insert(trafficProcessKey(*record));
    const auto scope = keys.size() == 1 ? cg::TrafficScope::app(*keys.begin())
                                        : cg::TrafficScope::apps(std::vector<std::string>(keys.begin(), keys.end()));
    // The rate comes back with the outgoing value first, whereas the output shows downloads first.
    // Mind the order when touching either.
    const auto [outRate, inRate] = services::TrafficMonitor::shared().averageRate(scope, 3);
    // Each entry holds the JSON key, the label for the text and the period. These four are
    // reported whatever time_range says; that argument only governs the activity part.
    const std::vector<std::tuple<std::string, std::string, cg::TrafficTimeframe>> periods{
        {"this_hour", "this hour", cg::TrafficTimeframe::hour},
        {"today", "today", cg::TrafficTimeframe::day},
        {"this_week", "this week", cg::TrafficTimeframe::week},
        {"this_month", "this month", cg::TrafficTimeframe::month}};
    Object bandwidth{{"now_per_second", JSON::object({{"downloaded", cappedInt(inRate)}, {"uploaded", cappedInt(outRate)}})}};
    std::vector<std::string> bandwidthParts{"now ↓ " + rateText(static_cast<double>(inRate)) + " ↑ " + rateText(static_cast<double>(outRate))};
    for (const auto& [periodKey, periodLabel, timeframe] : periods) {
        const auto totals = periodTotals(scope, timeframe);
        bandwidth[periodKey] = byteCounterJSON(totals.bytesOut, totals.bytesIn);
        bandwidthParts.push_back(periodLabel + " ↓ " + byteText(totals.bytesIn) + "  ↑ " + byteText(totals.bytesOut));
    }

    Object result = processObject(app);
    result["running_pids"] = JSON::array([&] {
        JSON::Array array;
        for (auto pid : runningPids) array.push_back(pid);
        return array;
    }());
    if (firstSeen) result["first_seen"] = timestampValue(*firstSeen);
    if (details.signature) {
        const auto& s = *details.signature;
        result["signature"] = JSON::compactObject(Object{{"valid", s.isValid},
                                                         {"status", s.statusDescription},
                                                         {"identifier", JSON::optional(s.signingIdentifier)},
                                                         {"team_id", JSON::optional(s.teamIdentifier)},
                                                         {"apple_signed", s.isAppleSigned()},
                                                         {"authorities", JSON::strings(s.authorities)}});
    }
    if (details.declared) {
        JSON::Array connections;
        // The JSON stops at 20 connections while the text line states the full number: 35 declared
        // connections give 20 objects and "35" in the text.
        for (std::size_t i = 0; i < details.declared->connections.size() && i < 20; ++i) {
            const auto& c = details.declared->connections[i];
            connections.push_back(JSON::compactObject(Object{{"host", c.host},
                                                             {"incoming", c.isIncoming},
                                                             {"purpose", c.purpose},
                                                             {"deny_consequences", JSON::optional(c.denyConsequences)}}));
        }
        result["internet_access_policy"] = JSON::compactObject(Object{{"developer", JSON::optional(details.declared->developerName)},
                                                                       {"description", details.declared->applicationDescription},
                                                                       {"website", JSON::optional(details.declared->website)},
                                                                       {"connections", JSON::array(std::move(connections))}});
    }
    result["policy"] = policyObject;
    if (decision) {
        result["decision"] = JSON::compactObject(Object{{"id", decision->id.uuidString()},
                                                        {"action", decision->action == cg::InteractiveConnectionDecisionAction::allow ? "allow" : "block"},
                                                        {"decided_at", timestampValue(decision->createdAt)},
                                                        {"origin", JSON::optional(decision->origin)}});
    }
    if (alert) {
        result["pending_approval"] = JSON::object({{"id", alert->id}, {"destinations", static_cast<std::int64_t>(alert->destinations.size())}});
    }
    JSON::Array busiestObjects;
    for (const auto& [flow, process] : busiest) busiestObjects.push_back(connectionObject(*flow, *process, verdicts));
    // The availability flag lets a reader tell "nothing recorded could be read" from "recorded,
    // but no activity in the range", as both show zero counts.
    result["activity"] = JSON(Object{{"available", details.available},
                                     {"time_range", label},
                                     {"domains", static_cast<std::int64_t>(domains.size())},
                                     {"ip_addresses", static_cast<std::int64_t>(addresses.size())},
                                     {"blocked_connections", blocked},
                                     {"countries", JSON::strings(std::vector<std::string>(countries.begin(), countries.end()))},
                                     {"last_seen", pairs.empty() ? JSON(nullptr) : timestampValue(lastSeen)},
                                     {"busiest", JSON::array(std::move(busiestObjects))}});
    result["bandwidth"] = JSON(bandwidth);

    std::vector<std::string> lines;
    lines.push_back(app.name() + (app.bundleID() ? " (" + *app.bundleID() + ")" : ""));
    if (app.appPath()) lines.push_back("App: " + *app.appPath());
    const std::string_view execTrimmed = cg::trimmedWhitespaceAndNewlines(app.executablePath());
    // The trimmed form is used only for the test. A blank path is shown under the name for system
    // network activity; otherwise the path is printed as stored.
    lines.push_back("Executable: " + (execTrimmed.empty() ? std::string(cg::Process::systemNetworkProcessName) : app.executablePath()));
    if (!runningPids.empty()) {
        std::vector<std::string> pids;
        for (auto pid : runningPids) pids.push_back(std::to_string(pid));
        lines.push_back("Running: pid " + joined(pids, ", "));
    }
    if (details.signature) lines.push_back(signatureLine(*details.signature));
    if (details.declared) {
        lines.push_back("Internet Access Policy: " + (details.declared->developerName ? "by " + *details.declared->developerName + ", " : std::string()) +
                        countLabel(static_cast<std::int64_t>(details.declared->connections.size()), "declared connection"));
    }
    lines.push_back("Status: " + verdictLine);
    if (decision) {
        lines.push_back(std::string("Decision: ") + (decision->action == cg::InteractiveConnectionDecisionAction::allow ? "allowed" : "blocked") +
                        " " + relativeAge(decision->createdAt, now) + (decision->origin ? " by " + *decision->origin : ""));
    }
    if (alert) {
        lines.push_back("⚠︎ Waiting for approval (" + countLabel(static_cast<std::int64_t>(alert->destinations.size()), "destination") +
                        "): id " + alert->id);
    }
    // Three cases, in this order: no database, a database without flows for the range, and a
    // summary. The first must come before the second, since without a database the pair list is
    // empty too.
    if (!details.available) {
        lines.push_back("Activity: not available (Brenvik's filter service hasn't recorded anything)");
    } else if (pairs.empty()) {
        lines.push_back("Activity (" + label + "): none");
    } else {
        std::string line = "Activity (" + label + "): " + countLabel(static_cast<std::int64_t>(domains.size()), "domain") + ", " +
                           countLabel(static_cast<std::int64_t>(addresses.size()), "IP");
        if (blocked > 0) line += ", " + std::to_string(blocked) + " blocked";
        if (!countries.empty()) line += ", countries: " + joined(std::vector<std::string>(countries.begin(), countries.end()), ", ");
        line += ", last seen " + relativeAge(lastSeen, now);
        lines.push_back(line);
        lines.push_back("Busiest destinations:");
        for (const auto& [flow, process] : busiest) lines.push_back("  " + connectionLine(*flow, *process, true, verdicts));
    }
    lines.push_back("Bandwidth: " + joined(bandwidthParts, " · "));
    return {JSON::compactObject(result), textLines(lines)};
}

}  // namespace

// Resolves the app on the calling thread, where a throw ends the call, then chains two
// asynchronous steps that end in succeed or fail. The details object is shared, so it lives until
// the last callback lets go of it.
void AutomationCommandRouter::getAppDetails(const AutomationArguments& arguments, const CallPtr& call) {
    auto details = std::make_shared<AppDetails>();
    details->range = timeRange(arguments.string("time_range"));
    details->hostAppliesRules = hostAppliesRules();
    auto database = cg::DatabaseService::shared();
    // A missing database isn't an error yet: a pid or an existing path can still be described
    // without recorded activity.
    details->available = database && database->isConnected();
    ProcessList recorded;
    if (details->available) recorded = recordedProcesses();
    details->pid = arguments.integer("pid");
    const auto app = arguments.string("app");
    // When both are passed, pid wins and app is ignored.
    if (details->pid) {
        auto found = processes(*details->pid, recorded);
        details->records = found.matches;
        // A process that was never recorded still gets an entry built from its executable path, so
        // its signature, rules and declared policy can be shown. It isn't added to records, so
        // there is no first-seen time and no activity.
        details->app = details->records.empty()
                           ? std::make_shared<cg::Process>(0, cg::Process::displayName(*details->pid, found.executablePath),
                                                           found.executablePath, static_cast<std::int64_t>(::getuid()), 0, 0, nowSeconds())
                           : details->records.front();
    } else if (app) {
        // Recorded apps are tried first, even for a path. Only when none matches is the text
        // treated as a path on disk, and only after that as an unknown name.
        details->records = processes(*app, recorded);
        if (!details->records.empty()) {
            details->app = details->records.front();
        } else if ((*app)[0] == '/' || (*app)[0] == '~') {
            const std::string path = absolutePath(*app, "app");
            std::error_code error;
            // Something that exists but was never recorded is described anyway; only a path with
            // nothing there is refused.
            if (!fs::exists(fs::path(path), error)) throw AutomationError::notFound("No app or executable at " + path + ".");
            std::string executable = path;
            details->app = std::make_shared<cg::Process>(0, derivedName(executable), executable, static_cast<std::int64_t>(::getuid()), 0, 0,
                                                         nowSeconds());
        } else if (details->available) {
            std::string message = "No app named \"" + *app + "\" used the network while Brenvik was watching.";
            const auto suggestions = nameSuggestions(*app, recorded);
            message += suggestions.empty() ? " Pass its path, or use list_apps." : " Did you mean: " + joined(suggestions, ", ") + "?";
            throw AutomationError::notFound(message);
        } else {
            throw AutomationError::unavailable(kActivityUnavailableMessage);
        }
    } else {
        throw AutomationError::invalidArguments("Pass app (a name, desktop entry id or path) or pid.");
    }
    // One app can have several records, so all their ids are asked for together. Without records
    // the query is skipped and the active list stays empty.
    if (!details->records.empty()) {
        std::vector<std::int64_t> ids;
        for (const auto& record : details->records) ids.push_back(record->databaseID());
        details->active = recentProcesses(details->range, ids);
    }
    const std::string_view executable = cg::trimmedWhitespaceAndNewlines(details->app->executablePath());
    // The app path is preferred over the executable inside it. A blank executable path gives no
    // path at all, even if an app path exists, and the signature step is then skipped.
    const std::optional<std::string> inspectPath =
        executable.empty() ? std::nullopt : std::optional<std::string>(details->app->appPath() ? *details->app->appPath() : details->app->executablePath());
    std::weak_ptr<Anchor> alive = anchor_;
    // An environment may supply its own lookup service; otherwise the shared one is used. Only a
    // raw pointer goes into the closures, so the service must outlive the lookups.
    auto* policies = environment_.accessPolicies ? environment_.accessPolicies() : &cg::InternetAccessPolicyLookupService::shared();
    // Captures by value, because it may run after this method has returned. Both routes below end
    // in it, so it is the one place where the call succeeds.
    const auto lookUpPolicy = [alive, call, details, policies] {
        policies->policy(
            details->app->appPath(), [alive, call, details](std::optional<cg::InternetAccessPolicy> declared) {
                // Checked again after each asynchronous step: the call may have been finished, or
                // the router destroyed, while the lookup was under way.
                if (alive.expired() || call->isFinished()) return;
                details->declared = std::move(declared);
                // Nobody up the stack of this callback would turn an exception into an answer, so
                // it is caught here and handed to the call.
                try {
                    call->succeed(appDetailsOutput(*details));
                } catch (...) {
                    call->fail(std::current_exception());
                }
            });
    };
    if (!inspectPath) {
        lookUpPolicy();
        return;
    }
    // The inspection reads the file and the package index: off the main thread.
    inspectionQueue()->async([alive, call, details, path = *inspectPath, lookUpPolicy] {
        auto signature = cg::CodeSignatureInfoService::shared().inspect(path);
        // The worker only produces the signature and never writes to details; the value is stored
        // once back on the main queue. The closure is mutable so that the signature can be moved
        // out of it.
        cg::platform::mainQueue()->async([alive, call, details, signature = std::move(signature), lookUpPolicy]() mutable {
            if (alive.expired() || call->isFinished()) return;
            details->signature = std::move(signature);
            lookUpPolicy();
        });
    });
}

namespace {

bool parsesAsAddress(const std::string& text) {
    // The buffer has the size of an IPv6 address, which also holds the shorter IPv4 form. Its
    // content is thrown away; only the return value counts, and inet_pton gives 1 just for a
    // complete, valid address.
    unsigned char buffer[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Pairs a rule with the candidate that triggered it. When that candidate isn't the requested
// target, the text adds "(via …)" to show how the rule applies.
struct RuleMatch {
    RuleEntry entry;
    std::string matched;
};

// Gives at most one match for each rule, in list order. Candidates are tried in the order given,
// so the caller decides which name is credited when several fit.
std::vector<RuleMatch> matchingRules(RuleListKind kind, const std::vector<std::string>& candidates) {
    std::vector<RuleMatch> matches;
    for (const auto& entry : ruleEntries(kind)) {
        // Rules for a whole app have no domain and can't name a destination. The skip also lets
        // later code read the domain of a match unchecked.
        if (!entry.domain) continue;
        const std::string normal = cg::RuleDomainNormalizer::normalized(*entry.domain);
        std::optional<std::string> matched;
        for (const auto& candidate : candidates) {
            if (cg::RuleDomainNormalizer::normalized(candidate) == normal) {
                matched = candidate;
                break;
            }
        }
        // Wildcards are tried only after plain equality has failed for all candidates. With the
        // rule *.example.com and the candidate a.example.com, equality fails and the pattern
        // decides. A pattern that can't be built leaves the rule unmatched.
        if (!matched && cg::WildcardRegex::isWildcard(*entry.domain)) {
            if (const auto pattern = cg::WildcardRegex::create(*entry.domain, true)) {
                for (const auto& candidate : candidates) {
                    if (pattern->isMatch(candidate)) {
                        matched = candidate;
                        break;
                    }
                }
            }
        }
        if (matched) matches.push_back({entry, *matched});
    }
    return matches;
}

}  // namespace

// Serves both destination tools. From here on the kind of text entered decides, not the tool: a
// domain request that holds an address is handled as an address, and its answer is keyed "ip". The
// reverse, a name given to the IP tool, is refused.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getDestinationDetails(bool ipTool, const AutomationArguments& arguments) {
    const std::string raw = arguments.requiredString(ipTool ? "ip" : "domain");
    const std::string target = cg::RuleDomainNormalizer::normalized(raw);
    const bool isIP = parsesAsAddress(target);
    bool includeSubdomains = false;
    if (!isIP) {
        if (ipTool) throw AutomationError::invalidArguments(raw + " isn't an IP address. Use get_domain_details for domains.");
        // Read only for names, so the flag stays false for an address and the header never speaks
        // of subdomains there.
        includeSubdomains = arguments.boolean("include_subdomains", false);
    }
    const auto range = timeRange(arguments.string("time_range"));
    const std::string label(timeRangeName(range));
    const auto processes = recentProcesses(range, std::nullopt);

    std::vector<Pair> matches;
    for (const auto& process : processes) {
        const auto consider = [&](const FlowPtr& flow) {
            bool hit = false;
            if (isIP) {
                hit = flow->ip() == target;
            } else if (flow->hostname()) {
                const auto& host = *flow->hostname();
                // Compares the end of the host with a dot plus the target. For example.com (11
                // characters), a.example.com (13) is compared from position 1, ".example.com", and
                // matches; badexample.com is compared from position 2, "dexample.com", and
                // doesn't. The length test must come first, as the unsigned subtraction would wrap
                // around for a shorter host.
                hit = host == target || (includeSubdomains && host.size() > target.size() + 1 &&
                                         host.compare(host.size() - target.size() - 1, std::string::npos, "." + target) == 0);
            }
            if (hit) matches.emplace_back(flow, process);
        };
        for (const auto& flow : process->flows()) consider(flow);
        if (process->ips()) {
            for (const auto& flow : *process->ips()) consider(flow);
        }
    }
    // Newest first. The grouping below depends on this: the first flow of each group is taken as
    // that app's latest.
    std::stable_sort(matches.begin(), matches.end(), [](const Pair& a, const Pair& b) { return a.first->createdAt() > b.first->createdAt(); });

    std::vector<cg::DNSStoredObservation> observations;
    try {
        // DNS observations are an extra. A missing database or a failed query leaves the list
        // empty, and the answer is built from the flows alone.
        if (auto database = cg::DatabaseService::shared()) {
            observations = isIP ? database->fetchDNSObservations(std::nullopt, target, 50) : database->fetchDNSObservations(target, std::nullopt, 50);
        }
    } catch (...) {
        observations.clear();
    }
    // Collects the other side of the relation: names for an address, addresses for a name. Flows
    // and DNS observations both feed it, and the set sorts them and drops duplicates.
    std::set<std::string> related;
    for (const auto& [flow, process] : matches) {
        if (isIP) {
            if (flow->hostname()) related.insert(*flow->hostname());
        } else {
            related.insert(flow->ip());
        }
    }
    for (const auto& observation : observations) related.insert(isIP ? observation.hostname : observation.ipAddress);
    // An empty name would show up as a blank entry and would also be used as a rule candidate.
    related.erase("");
    const std::vector<std::string> relatedNames(related.begin(), related.end());

    std::map<std::string, std::int64_t> regionCounts;
    for (const auto& [flow, process] : matches) {
        if (flow->regionCode()) ++regionCounts[*flow->regionCode()];
    }
    std::optional<std::string> country;
    std::int64_t best = 0;
    // Takes the region seen most often. The map is sorted by code and the comparison is strict, so
    // a tie goes to the first code: DE 3, FR 3, US 2 gives DE. Without region codes the country
    // stays empty.
    for (const auto& [code, count] : regionCounts) {
        if (count > best) {
            best = count;
            country = code;
        }
    }

    // The order decides which value a rule is credited to. A requested domain comes first, so a
    // rule that fits it is shown without "(via …)"; a requested address comes last, after the
    // names known for it.
    std::vector<std::string> candidates;
    if (!isIP) candidates.push_back(target);
    candidates.insert(candidates.end(), relatedNames.begin(), relatedNames.end());
    if (isIP) candidates.push_back(target);
    std::erase(candidates, std::string());
    const auto blockMatches = matchingRules(RuleListKind::block, candidates);
    const auto allowMatches = matchingRules(RuleListKind::allow, candidates);
    // Asks about the target alone, unlike the rule matching above, which also tries the related
    // names.
    const auto listed = isIP ? cg::BlocklistService::shared()->match(std::nullopt, target)
                             : cg::BlocklistService::shared()->match(std::optional<std::string_view>(target), "");

    // The map holds the position of each app's group, so groups appear in the order of their
    // latest flow. Flows from apps 7, 3, 7 give two groups: 7 with two flows, then 3 with one.
    std::vector<std::vector<Pair>> groups;
    std::map<std::int64_t, std::size_t> groupOf;
    for (const auto& pair : matches) {
        const auto id = pair.second->databaseID();
        if (auto found = groupOf.find(id); found != groupOf.end()) {
            groups[found->second].push_back(pair);
        } else {
            groupOf[id] = groups.size();
            groups.push_back({pair});
        }
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.front().first->createdAt() > b.front().first->createdAt(); });
    // Counted before the cut, so with 60 apps the text says 60 while 50 are listed.
    const auto allGroups = static_cast<std::int64_t>(groups.size());
    if (groups.size() > 50) groups.resize(50);

    const double now = nowSeconds();
    const ReportedVerdicts verdicts(hostAppliesRules());
    JSON::Array apps;
    std::vector<std::string> appLines;
    for (const auto& group : groups) {
        const auto& process = group.front().second;
        std::vector<std::string> destinations;
        for (const auto& [flow, p] : group) {
            // The hostname is used when there is one, even in an address lookup, because these
            // names also form the traffic scopes below. A linear search in place of a set keeps
            // the newest destinations at the front for the cut to 20.
            const std::string name = flow->hostname() ? *flow->hostname() : flow->ip();
            if (std::find(destinations.begin(), destinations.end(), name) == destinations.end()) destinations.push_back(name);
        }
        if (destinations.size() > 20) destinations.resize(20);
        cg::TrafficCounter counter;
        const auto key = trafficProcessKey(*process);
        // Adds up one total for each destination kept, over the requested range. Destinations must
        // be distinct here, or their bytes would be counted twice.
        for (const auto& destination : destinations) counter += rangeTotals(cg::TrafficScope::destination(key, destination), range);
        // The app's status is the verdict on its newest flow; each connection object is given its
        // own flow to judge.
        const auto verdict = verdicts.decision(group.front().first.get(), process.get());
        double newest = 0;
        JSON::Array connections;
        // The loop goes through the whole group for the newest time and stops only the connection
        // objects at 20.
        for (std::size_t i = 0; i < group.size(); ++i) {
            newest = std::max(newest, group[i].first->createdAt());
            if (i < 20) connections.push_back(connectionObject(*group[i].first, *process, verdicts));
        }
        Object object = processObject(*process);
        object["status"] = decisionName(verdict);
        object["connections"] = JSON::array(std::move(connections));
        object["bandwidth"] = byteCounterJSON(counter.bytesOut, counter.bytesIn);
        object["last_seen"] = timestampValue(newest);
        apps.push_back(JSON::compactObject(object));
        std::set<std::string> names;
        for (const auto& [flow, p] : group) names.insert(flow->hostname() ? *flow->hostname() : (isIP ? flow->ip() : std::string()));
        names.erase("");
        // The set is sorted, so the three names shown in the text are the first by alphabet and
        // not the most recent.
        std::vector<std::string> firstNames(names.begin(), names.end());
        if (firstNames.size() > 3) firstNames.resize(3);
        appLines.push_back("  " + std::string(decisionMark(verdict)) + " " + process->name() + "  " + joined(firstNames, ", ") + "  " +
                           bandwidthText(counter.bytesOut, counter.bytesIn) + "  " + relativeAge(newest, now));
    }
    // Read once and used in both outputs. Matching block rules are listed even while the list is
    // off, so the text has to say that they currently don't count.
    const bool blockListEnabled = cg::BlockRuleService::shared().isBlockListEnabled();

    std::vector<std::string> lines;
    std::string header = std::string(isIP ? "IP address " : "Domain ") + target;
    if (includeSubdomains) header += " and its subdomains";
    if (country) header += " · " + *country + " " + countryName(*country);
    lines.push_back(header);
    if (!relatedNames.empty()) {
        // Shows up to 12 names and counts the rest: 15 names give 12 and ", +3 more". The minimum
        // keeps the end iterator within a shorter list. The JSON carries the full list.
        std::vector<std::string> first(relatedNames.begin(), relatedNames.begin() + std::min<std::size_t>(12, relatedNames.size()));
        std::string line = std::string(isIP ? "Domains" : "IP addresses") + ": " + joined(first, ", ");
        if (relatedNames.size() > 12) line += ", +" + std::to_string(relatedNames.size() - 12) + " more";
        lines.push_back(line);
    }
    const auto ruleLabels = [&](const std::vector<RuleMatch>& list) {
        std::vector<std::string> labels;
        for (const auto& match : list) labels.push_back(*match.entry.domain + (match.matched != target ? " (via " + match.matched + ")" : ""));
        return joined(labels, ", ");
    };
    if (!blockMatches.empty()) lines.push_back(std::string("Block List") + (blockListEnabled ? "" : " (Block List is off)") + ": " + ruleLabels(blockMatches));
    if (!allowMatches.empty()) lines.push_back("Allow List: " + ruleLabels(allowMatches));
    if (blockMatches.empty() && allowMatches.empty()) lines.push_back("Rules: none name it");
    if (listed) lines.push_back("Blocklist: " + listed->listName + (listed->matchedValue != target ? " (via " + listed->matchedValue + ")" : ""));
    if (matches.empty()) {
        lines.push_back("No app connected to it in the last " + label + ".");
    } else {
        lines.push_back(countLabel(allGroups, "app") + " in the last " + label + " (bandwidth over the same period):");
        lines.insert(lines.end(), appLines.begin(), appLines.end());
    }

    const auto ruleObjects = [](const std::vector<RuleMatch>& list) {
        JSON::Array array;
        for (const auto& match : list) {
            // Copies the rule's object before adding the matched candidate, so the addition stays
            // local to this answer. ruleObject has to yield a JSON object for the dereference to
            // hold.
            Object object = *ruleObject(match.entry).objectValue();
            object["matched"] = match.matched;
            array.push_back(JSON(object));
        }
        return JSON::array(std::move(array));
    };
    // Two keys change with the kind of target: an address answers under "ip" with "domains", a
    // name under "domain" with "ip_addresses". The subdomain flag is given as true or null, not
    // false.
    Object result{{isIP ? "ip" : "domain", target},
                  {"include_subdomains", includeSubdomains ? JSON(true) : JSON(nullptr)},
                  {"time_range", label},
                  {"country", JSON::optional(country)},
                  {isIP ? "domains" : "ip_addresses", JSON::strings(relatedNames)},
                  {"block_rules", ruleObjects(blockMatches)},
                  {"allow_rules", ruleObjects(allowMatches)},
                  {"blocklist", listed ? JSON(listed->listName) : JSON(nullptr)},
                  {"block_list_enabled", blockListEnabled},
                  {"apps", JSON::array(std::move(apps))}};
    return {JSON::compactObject(result), textLines(lines)};
}

}  // namespace brenvik::automation
