// Apps waiting for approval and the remembered decisions.

#include <algorithm>
#include <set>

#include "approval/decision_store.h"
#include "automation/command_router.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/notification_names.h"
#include "policy/connection_policy_service.h"
#include "services/interactive_connection_alert_center.h"
#include "services/until_quit_block_service.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "viewmodels/interactive_connection_decision_list_view_model.h"

namespace brenvik::automation {

namespace {

using Alert = cg::InteractiveConnectionAlert;
using Action = cg::InteractiveConnectionDecisionAction;

services::InteractiveConnectionAlertCenter& center() { return services::InteractiveConnectionAlertCenter::shared(); }
// Asks the policy service anew on each call, so two calls in one function can differ if the mode
// changes in between. Code that needs one consistent value keeps it in a local, as pendingList
// does with current.
cg::ConnectionHandlingMode mode() { return cg::ConnectionPolicyService::shared().mode(); }

// Leaves out port and protocol: two destinations on example.com, one on port 443 and one on port
// 80, share the label "example.com". decidePending relies on this when it drops repeated labels.
std::string destinationLabel(const cg::InteractiveConnectionDestination& destination) {
    return destination.hostname ? *destination.hostname : destination.ip;
}

// Used in error texts, where the id after each name gives the caller something exact to pass on
// the next try.
std::string waitingList(const std::vector<Alert>& alerts) {
    std::vector<std::string> items;
    for (const auto& alert : alerts) items.push_back(alert.process.name + " (" + alert.id + ")");
    return joined(items, ", ");
}

std::string decisionID(const cg::InteractiveConnectionDecision& decision) { return decision.id.uuidString(); }

// A decision may carry a full destination, only a destinationID, or neither. The full one wins
// because its description is built from the endpoint itself; with neither, the value stays null.
JSON decisionObject(const cg::InteractiveConnectionDecision& decision) {
    const bool app = decision.scope == cg::InteractiveConnectionDecisionScope::application;
    JSON destination = nullptr;
    if (decision.destination) destination = decision.destination->endpointDescription();
    else if (decision.destinationID) destination = *decision.destinationID;
    return JSON::compactObject(Object{
        {"id", decisionID(decision)},
        {"action", decision.action == Action::allow ? "allow" : "block"},
        {"scope", app ? "app" : "destination"},
        {"applies_to", app ? "app" : "this_app_only"},
        {"app", processSnapshotObject(decision.process)},
        {"destination", destination},
        {"decided_at", timestampValue(decision.createdAt)},
        {"origin", JSON::optional(decision.origin)},
    });
}

// Keeps order and repeats, so an app with two decisions is named twice and the names line up with
// the counts printed beside them.
std::vector<std::string> appNames(const std::vector<cg::InteractiveConnectionDecision>& decisions) {
    std::vector<std::string> names;
    for (const auto& decision : decisions) names.push_back(decision.process.name);
    return names;
}

}  // namespace

// Runs then once the alert center has had a chance to hear the current alerts. Outside askUnknown
// mode it runs then at once on the caller's stack, so an exception from then leaves through this
// method. In askUnknown mode then runs later from the poll, and its exceptions end up in
// call->fail instead. Callbacks passed here must therefore capture by value and may throw in both
// cases.
void AutomationCommandRouter::refreshPending(const CallPtr& call, std::function<void()> then) {
    if (mode() != cg::ConnectionHandlingMode::askUnknown) {
        then();
        return;
    }
    // Must be read before the request is posted. If it were read afterwards, a snapshot that
    // arrived in between would already be counted and the poll would wait out the full deadline
    // for another one.
    const auto noted = center().receivedSnapshotCount();
    // Without a notification center nothing is posted, and the poll below still ends, at the
    // latest when the deadline passes.
    if (auto distributed = cg::DistributedNotificationCenter::defaultCenter()) {
        distributed->post(cg::notifications::InteractiveConnectionAlertsSnapshotRequestNotification);
    }
    // An upper bound, not a failure: when 1.5 s pass with no new snapshot, then still runs and
    // works with whatever alerts the center already holds.
    const auto deadline = now() + std::chrono::milliseconds(1500);
    // A caller that goes away does not stop the refresh: what follows runs to its end as the
    // decision was asked for.
    repeat(std::chrono::milliseconds(25), [this, call, noted, deadline, then = std::move(then)] {
        // Returning true ends the repetition. A call that has already been answered must not be
        // answered again, so then is skipped altogether.
        if (call->isFinished()) return true;
        // Keep polling only while both hold: the count is unchanged and time is left. A changed
        // count ends the wait within about one 25 ms step.
        if (center().receivedSnapshotCount() == noted && now() < deadline) return false;
        try {
            then();
        } catch (...) {
            // This runs from the timer, with no tool method above it to catch anything, so the
            // exception is handed to the call. The not-found errors thrown inside decidePending's
            // callback reach the caller this way.
            call->fail(std::current_exception());
        }
        return true;
    });
}

// Builds the JSON and the readable text side by side from the same alerts. timedOut tells the two
// users apart: listPendingConnections passes nullopt and gets no wait fields, while
// waitForPendingConnections passes false and gets timed_out and reason as well.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::pendingList(const std::vector<Alert>& alerts, std::optional<bool> timedOut) const {
    const auto current = mode();
    const double now = nowSeconds();
    JSON::Array pending;
    std::vector<std::string> lines;
    // An empty list outside askUnknown mode has a different cause, so the text names the mode;
    // otherwise a caller might keep asking for alerts that the mode doesn't produce.
    if (alerts.empty()) {
        lines.push_back(current == cg::ConnectionHandlingMode::askUnknown
                            ? "No app is waiting for approval."
                            : "No app is waiting for approval (Brenvik is in " + std::string(modeDisplayName(current)) + " mode).");
    } else {
        lines.push_back(std::to_string(alerts.size()) + (alerts.size() == 1 ? " app waiting for approval:" : " apps waiting for approval:"));
    }
    for (const auto& alert : alerts) {
        JSON::Array destinations;
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < alert.destinations.size(); ++i) {
            const auto& destination = alert.destinations[i];
            // The JSON gets every destination; only the text line is shortened below.
            destinations.push_back(JSON::compactObject(Object{
                {"hostname", JSON::optional(destination.hostname)},
                {"ip", destination.ip},
                {"port", JSON::optional(destination.port)},
                {"protocol", destination.socketProtocol},
                {"country", JSON::optional(destination.countryCode)},
                {"request_count", destination.requestCount},
                {"last_seen", timestampValue(destination.lastSeenAt)},
            }));
            if (i < 5) {
                std::string item = destination.endpointDescription() + " (" + destination.socketProtocol;
                if (destination.countryCode) item += ", " + *destination.countryCode;
                item += ")";
                // A count of 1 is left unsaid; from 2 on it is appended, as in "×3".
                if (destination.requestCount >= 2) item += " ×" + std::to_string(destination.requestCount);
                shown.push_back(item);
            }
        }
        std::string destinationsLine = "    → " + joined(shown, ", ");
        // The subtraction is unsigned, so it may only run when there are more than five. With 8
        // destinations, five are shown and the line ends in ", +3 more"; with exactly 5 nothing is
        // added.
        if (alert.destinations.size() >= 6) destinationsLine += ", +" + std::to_string(alert.destinations.size() - 5) + " more";
        std::string appLine = "• " + alert.process.name;
        if (alert.process.pid) appLine += ", pid " + std::to_string(*alert.process.pid);
        appLine += ", first seen " + relativeAge(alert.firstSeenAt, now);
        lines.push_back(appLine);
        lines.push_back("    id: " + alert.id);
        lines.push_back(destinationsLine);
        pending.push_back(JSON::compactObject(Object{
            {"id", alert.id},
            {"app", processSnapshotObject(alert.process)},
            {"request_count", alert.requestCount},
            {"first_seen", timestampValue(alert.firstSeenAt)},
            {"last_seen", timestampValue(alert.lastSeenAt)},
            {"destinations", JSON::array(std::move(destinations))},
        }));
    }
    Object result{{"connection_mode", modeWireName(current)}, {"pending", JSON::array(std::move(pending))}};
    if (timedOut) {
        result["timed_out"] = *timedOut;
        result["reason"] = "found";
    }
    return {JSON(std::move(result)), textLines(lines)};
}

void AutomationCommandRouter::listPendingConnections(const CallPtr& call) {
    // The list is read inside the callback, after the refresh, not when the call comes in.
    refreshPending(call, [this, call] { call->succeed(pendingList(center().alerts(), std::nullopt)); });
}

// Works in two stages. Argument combinations are checked at once and throw before any refresh is
// requested; matching against the waiting apps happens in the callback, on the refreshed list.
// From there it takes one of three ways: single destinations of one app, a block until quit, or a
// plain decision for whole apps.
void AutomationCommandRouter::decidePending(Action action, const AutomationArguments& arguments, const CallPtr& call) {
    const auto ids = arguments.strings("ids");
    const bool all = arguments.boolean("all", false);
    const auto destinations = arguments.strings("destinations");
    // Only looked at for a block. With allow, until_quit is ignored rather than rejected.
    const bool untilQuit = action == Action::block && arguments.boolean("until_quit", false);
    const std::string oneApp = "destinations are one app's: pass exactly one id, not all.";
    if (all && !destinations.empty()) throw AutomationError::invalidArguments(oneApp);
    // With all set, ids may be empty, and any that are passed are ignored because the selection is
    // then the whole list.
    if (!all && ids.empty()) {
        throw AutomationError::invalidArguments("Pass the ids of pending requests (from list_pending_connections), or all: true.");
    }
    // Counts the ids as passed, before matching: two ids that name the same app are rejected here
    // too.
    if (!destinations.empty() && ids.size() > 1) throw AutomationError::invalidArguments(oneApp);
    if (!destinations.empty() && untilQuit) throw AutomationError::invalidArguments("until_quit blocks the whole app: leave out destinations.");

    // The callback can run after this method has returned, so everything is captured by value.
    refreshPending(call, [this, call, action, ids, all, destinations, untilQuit] {
        // One copy serves the whole callback. The pointers in matches point into it, and
        // still_pending is worked out from its size, so resolving alerts in the center doesn't
        // shift anything underneath.
        const auto alerts = center().alerts();
        const auto current = mode();
        if (alerts.empty()) {
            throw AutomationError::notFound(current == cg::ConnectionHandlingMode::askUnknown
                                                ? "No app is waiting for approval."
                                                : "No app is waiting for approval: Brenvik is in " +
                                                      std::string(modeDisplayName(current)) + " mode.");
        }
        std::vector<Alert> selection;
        // Compares by alert id, since one app can be named in several ways in the same call.
        const auto selected = [&](const Alert& alert) {
            return std::any_of(selection.begin(), selection.end(), [&](const Alert& a) { return a.id == alert.id; });
        };
        if (all) {
            selection = alerts;
        } else {
            // Each id must lead to exactly one alert. Nothing is decided inside this loop, so a
            // bad third id also leaves the first two apps waiting.
            for (const auto& id : ids) {
                const std::string lower = lowercased(id);
                // Paths are compared in this form, so "~/Applications/Foo.app" can match the full
                // path held in the alert. Names, bundle IDs and pids are compared with the text as
                // typed, apart from case.
                const std::string expanded = lowercased(expandTilde(id));
                std::vector<const Alert*> matches;
                for (const auto& alert : alerts) {
                    const auto alertID = lowercased(alert.id);
                    if (alertID == lower || alertID == expanded) matches.push_back(&alert);
                }
                // Looser matching is tried only when no alert id fits, so an exact id can't become
                // ambiguous through an app that happens to have the same text as its name.
                if (matches.empty()) {
                    for (const auto& alert : alerts) {
                        const auto& p = alert.process;
                        if (lowercased(p.name) == lower || (p.bundleID && lowercased(*p.bundleID) == lower) ||
                            (p.appPath && lowercased(*p.appPath) == expanded) || lowercased(p.executablePath) == expanded ||
                            (p.pid && std::to_string(*p.pid) == lower)) {
                            matches.push_back(&alert);
                        }
                    }
                }
                if (matches.empty()) {
                    throw AutomationError::notFound("No pending request matches \"" + id + "\". Waiting: " + waitingList(alerts) + ".");
                }
                // Two running copies of an app may share name and path. Rather than choose one,
                // the error lists the waiting ids so the caller can name the one it means.
                if (matches.size() > 1) {
                    throw AutomationError::notFound("\"" + id + "\" matches several pending requests. Waiting: " + waitingList(alerts) + ".");
                }
                // Passing an app's name and its pid together selects it once. This keeps the
                // result free of repeats and keeps selection no larger than alerts, which the
                // still_pending count depends on.
                if (!selected(*matches.front())) selection.push_back(*matches.front());
            }
        }
        const std::string origin = call->caller().originDescription();
        const std::string verb = action == Action::allow ? "Allowed" : "Blocked";
        if (!destinations.empty()) {
            // There is exactly one entry here: all is ruled out along with destinations, ids holds
            // one item, and the loop above either added one match for it or threw.
            const Alert& alert = selection.front();
            std::vector<cg::InteractiveConnectionDestination> taken;
            std::vector<std::string> unmatched;
            for (const auto& requested : destinations) {
                // Both sides go through the same normalizer, so a request is compared with the
                // destination in one common form.
                const auto normal = cg::RuleDomainNormalizer::normalized(requested);
                bool any = false;
                for (const auto& destination : alert.destinations) {
                    // The IP is tested even when a hostname is known, so either one selects the
                    // destination.
                    const bool hit = (destination.hostname && cg::RuleDomainNormalizer::normalized(*destination.hostname) == normal) ||
                                     cg::RuleDomainNormalizer::normalized(destination.ip) == normal;
                    if (!hit) continue;
                    any = true;
                    // One entry per label. If the same host was reached on ports 443 and 80, the
                    // first in the alert's order is taken and the second is passed over, as is a
                    // destination requested twice.
                    const bool labelTaken = std::any_of(taken.begin(), taken.end(), [&](const auto& t) {
                        return destinationLabel(t) == destinationLabel(destination);
                    });
                    if (!labelTaken) taken.push_back(destination);
                }
                if (!any) unmatched.push_back(requested);
            }
            // Checked before the first decideDestination call, so one unknown name means that none
            // of the requested destinations is decided.
            if (!unmatched.empty()) {
                // The set sorts the labels and drops repeats, so a host with several ports is
                // offered once.
                std::set<std::string> known;
                for (const auto& destination : alert.destinations) known.insert(destinationLabel(destination));
                throw AutomationError::notFound(alert.process.name + " isn't waiting to reach " + joined(unmatched, ", ") +
                                                ". Its destinations: " + joined(std::vector<std::string>(known.begin(), known.end()), ", ") + ".");
            }
            std::vector<std::string> labels;
            for (const auto& destination : taken) {
                // The alert id goes along with the process and destination, tying the decision to
                // the request it came from; origin records which caller made it.
                center().decideDestination(action, destination, alert.process, alert.id, origin);
                labels.push_back(destinationLabel(destination));
            }
            call->succeed({JSON::object({{"action", action == Action::allow ? "allow" : "block"},
                                         {"id", alert.id},
                                         {"app", processSnapshotObject(alert.process)},
                                         {"destinations", JSON::strings(labels)},
                                         {"origin", origin}}),
                           textLines({verb + " " + joined(labels, ", ") + " for " + alert.process.name + " only. Recorded in Decisions as " +
                                      origin + ". Its other connections still wait for a decision."})});
            return;
        }
        // All apps are tested before any is blocked. If one of three can't be blocked until quit,
        // the call fails naming that one and the other two stay undecided.
        if (untilQuit) {
            std::vector<std::string> failing;
            for (const auto& alert : selection) {
                if (!services::UntilQuitBlockService::shared().canBlockUntilQuitSnapshot(alert.process)) {
                    failing.push_back(alert.process.name);
                }
            }
            if (!failing.empty()) {
                throw AutomationError::invalidArguments("Block Until Quit needs a running app: " + joined(failing, ", ") +
                                                        " isn't. Block without until_quit instead.");
            }
            // The last argument marks the block as lasting until quit. These are resolved one by
            // one, while the plain case below hands over the full set of ids in a single call.
            for (const auto& alert : selection) center().resolveAlert(alert.id, Action::block, origin, true);
        } else {
            std::set<std::string> alertIDs;
            for (const auto& alert : selection) alertIDs.insert(alert.id);
            center().resolveAlerts(alertIDs, action, origin);
        }
        // Counted from the list as it stood when the callback began: 5 waiting and 2 decided gives
        // 3. Alerts that arrive while deciding are not included.
        const auto stillPending = std::max<std::int64_t>(0, static_cast<std::int64_t>(alerts.size() - selection.size()));
        JSON::Array decided;
        std::vector<std::string> apps;
        for (const auto& alert : selection) {
            decided.push_back(JSON::object({{"id", alert.id}, {"app", processSnapshotObject(alert.process)}}));
            apps.push_back(alert.process.name + " (" + alert.process.displayPath() + ")");
        }
        std::string text = verb + " " + joined(apps, ", ") + (untilQuit ? (selection.size() == 1 ? " until it quits" : " until they quit") : "") +
                           ". Added to the " + (action == Action::allow ? "Allow List" : "Block List") +
                           " and recorded in Decisions as " + origin + ".";
        if (stillPending > 0) text += " " + std::to_string(stillPending) + (stillPending == 1 ? " app still waiting." : " apps still waiting.");
        call->succeed({JSON::object({{"action", action == Action::allow ? "allow" : "block"},
                                     {"decided", JSON::array(std::move(decided))},
                                     {"origin", origin},
                                     {"still_pending", stillPending},
                                     {"until_quit", untilQuit ? JSON(true) : JSON(nullptr)}}),
                       textLines({text})});
    });
}

// Answers in one of four ways, told apart by reason: "not_require_approval", "found", "timed_out",
// or a failure when the wait is cancelled. It first refreshes, so that alerts already waiting are
// known, and then polls the center.
void AutomationCommandRouter::waitForPendingConnections(const AutomationArguments& arguments, const CallPtr& call) {
    const auto timeout = arguments.integer("timeout_seconds", 60);
    const bool onlyNew = arguments.boolean("only_new", false);
    // Reads the mode when it is called, not when it is created, so the second use below reports
    // the mode that was switched to.
    const auto notWaiting = [](const std::string& lead) -> ToolOutput {
        const auto current = mode();
        return {JSON::object({{"connection_mode", modeWireName(current)},
                              {"pending", JSON::array({})},
                              {"timed_out", false},
                              {"reason", "not_require_approval"}}),
                lead + " " + std::string(modeDisplayName(current)) + " mode: connections don't wait for approval."};
    };
    if (mode() != cg::ConnectionHandlingMode::askUnknown) {
        call->succeed(notWaiting("Brenvik is in"));
        return;
    }
    refreshPending(call, [this, call, timeout, onlyNew, notWaiting] {
        // Taken after the refresh on purpose: alerts the refresh has just brought in were already
        // waiting and must not count as new. Without only_new it stays empty, so any waiting alert
        // ends the wait on the first look.
        std::set<std::string> baseline;
        if (onlyNew) {
            for (const auto& alert : center().alerts()) baseline.insert(alert.id);
        }
        // The clock starts after the refresh, so the whole call can last up to about 1.5 s longer
        // than timeout_seconds.
        const auto deadline = now() + std::chrono::seconds(timeout);
        repeat(std::chrono::milliseconds(250), [this, call, baseline, deadline, timeout, notWaiting] {
            // Finished is tested before cancelled, so that a call which already has its answer
            // isn't failed on top of it.
            if (call->isFinished()) return true;
            if (call->isCancelled()) {
                call->fail(AutomationError::failed("The wait was cancelled."));
                return true;
            }
            std::vector<Alert> fresh;
            for (const auto& alert : center().alerts()) {
                // Compared by id alone: an alert from the baseline that gains further destinations
                // under the same id is still not new.
                if (!baseline.contains(alert.id)) fresh.push_back(alert);
            }
            // Looked at before the mode and the deadline, so an alert that shows up in the last
            // step is reported as found and not as a timeout. Even a timeout of 0 gets one look at
            // the list.
            if (!fresh.empty()) {
                call->succeed(pendingList(fresh, false));
                return true;
            }
            // Once the mode has changed there is no reason to wait out the remaining time, so the
            // call is answered right away.
            if (mode() != cg::ConnectionHandlingMode::askUnknown) {
                call->succeed(notWaiting("Stopped waiting: Brenvik switched to"));
                return true;
            }
            if (now() >= deadline) {
                call->succeed({JSON::object({{"pending", JSON::array({})}, {"timed_out", true}, {"reason", "timed_out"}}),
                               "No app asked for approval within " + std::to_string(timeout) + " s."});
                return true;
            }
            return false;
        });
    });
}

// Filters the reloaded decisions, then cuts the result to limit. The total counts all matches
// before the cut, in the JSON and in the heading, so a caller can tell that the list is shortened.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::listDecisions(const AutomationArguments& arguments) {
    decisions_->reload();
    const auto search = arguments.string("search");
    const auto limit = arguments.integer("limit", 200);
    std::vector<cg::InteractiveConnectionDecision> matching;
    const std::string needle = search ? lowercased(*search) : std::string();
    for (const auto& decision : decisions_->decisions()) {
        if (!search) {
            matching.push_back(decision);
            continue;
        }
        // Some of these fields may be absent; they stay in the list as empty optionals and are
        // skipped by the test below. One field containing the search text, in any case, is enough.
        std::vector<std::optional<std::string>> values{decision.process.name, decision.process.executablePath,
                                                       decision.process.appPath, decision.process.bundleID, decision.destinationID};
        // Adds the hostname, or the IP if there is none, so a decision can be found by where the
        // connection went as well as by app.
        if (decision.destination) values.push_back(destinationLabel(*decision.destination));
        if (std::any_of(values.begin(), values.end(),
                        [&](const auto& value) { return value && lowercased(*value).find(needle) != std::string::npos; })) {
            matching.push_back(decision);
        }
    }
    const auto total = static_cast<std::int64_t>(matching.size());
    // With 250 matches and a limit of 200, 200 are listed and the closing line says "… 50 more
    // (raise limit).".
    const auto kept = std::min(total, limit);
    std::vector<std::string> lines;
    const double now = nowSeconds();
    if (total == 0) {
        lines.push_back(search ? "No decisions match \"" + *search + "\"." : "No decisions.");
    } else {
        lines.push_back(std::to_string(total) + (total == 1 ? " decision:" : " decisions:"));
    }
    JSON::Array objects;
    for (std::int64_t i = 0; i < kept; ++i) {
        const auto& decision = matching[i];
        std::string subject;
        if (decision.scope == cg::InteractiveConnectionDecisionScope::application) {
            subject = decision.process.name + "  " + decision.process.displayPath();
        } else {
            // The same order as in decisionObject: full endpoint, then stored ID. The text needs
            // something to print, so "?" stands where the JSON has null.
            const std::string target = decision.destination ? decision.destination->endpointDescription()
                                                            : decision.destinationID.value_or("?");
            subject = target + "  (" + decision.process.name + " only)";
        }
        // The first eight characters of the id keep the line short; the full id is in the JSON.
        std::string line = std::string(decision.action == Action::allow ? "✓ Allow" : "✗ Block") + "  " + subject + "  [" +
                           decisionID(decision).substr(0, 8) + "] " + relativeAge(decision.createdAt, now);
        if (decision.origin) line += " · by " + *decision.origin;
        lines.push_back(line);
        objects.push_back(decisionObject(decision));
    }
    if (kept < total) lines.push_back("… " + std::to_string(total - kept) + " more (raise limit).");
    return {JSON::object({{"total", total}, {"decisions", JSON::array(std::move(objects))}}), textLines(lines)};
}

// Changes existing decisions to allow or block, in three steps for each: write the decision to the
// store, swap its rules, reload. Decisions that already have the wanted action are only counted,
// so their origin stays as it was.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::updateDecisions(const AutomationArguments& arguments, const Call& call) {
    const auto actionName = arguments.string("action");
    // A missing action compares unequal to both words and is rejected here too, so actionName has
    // a value from this point on.
    if (actionName != "allow" && actionName != "block") throw AutomationError::invalidArguments("action must be allow or block.");
    const Action action = *actionName == "allow" ? Action::allow : Action::block;
    decisions_->reload();
    const auto resolved = ::automation::AutomationValues::resolveIDs(arguments.strings("ids"), decisions_->decisions(), decisionID);
    // One unknown id stops the call before any decision is touched.
    if (!resolved.missing.empty()) {
        throw AutomationError::notFound("No decision with id " + joined(resolved.missing, ", ") + ". Use list_decisions.");
    }
    std::vector<cg::InteractiveConnectionDecision> changed;
    std::int64_t already = 0;
    // resolved.found is a list of its own, so the reload inside the loop doesn't disturb the
    // iteration.
    for (const auto& old : resolved.found) {
        if (old.action == action) {
            ++already;
            continue;
        }
        // The copy keeps the decision's id and its other fields. Only the action and the origin
        // change, the latter to the caller that asked for the change.
        auto updated = old;
        updated.action = action;
        updated.origin = call.caller().originDescription();
        // The store is written first. The rules are touched only when that worked, so a failed
        // write leaves the old decision's rules in place.
        if (const auto error = cg::InteractiveConnectionDecisionStore::shared().record(updated)) {
            decisions_->setErrorMessage(QString::fromStdString(error.message()));
        } else {
            // The old decision's rules have to be taken off before the new one is added, or allow
            // and block for the same target could stand side by side.
            decisions_->deleteRules({old}, true);
            decisions_->deleteRules({updated}, false);
            decisions_->addRule(updated);
            decisions_->reload();
            changed.push_back(updated);
        }
        // Gathers both kinds of failure: a store error set just above and any message the rule
        // calls left behind. It is cleared before throwing so that a later call doesn't report it
        // again. The loop stops here, and decisions handled earlier in it stay changed.
        if (const auto message = decisions_->errorMessage()) {
            decisions_->setErrorMessage(std::nullopt);
            throw AutomationError::failed(message->toStdString());
        }
    }
    decisions_->reload();
    // Holds the ids of all decisions asked for, including those that already had the action, so
    // the answer shows the state of each one and not only of those counted in changed.
    std::set<std::string> foundIDs;
    for (const auto& decision : resolved.found) foundIDs.insert(decisionID(decision));
    JSON::Array objects;
    for (const auto& decision : decisions_->decisions()) {
        if (foundIDs.contains(decisionID(decision))) objects.push_back(decisionObject(decision));
    }
    const std::string actionText = *actionName;
    std::string text;
    // Three ids set to allow, one of them allowed before, give "Changed 2 decisions to allow: …"
    // followed by "1 already allow.".
    if (!changed.empty()) {
        text = "Changed " + std::to_string(changed.size()) + (changed.size() == 1 ? " decision" : " decisions") + " to " + actionText +
               ": " + joined(appNames(changed), ", ") + ".";
        if (already > 0) text += " " + std::to_string(already) + " already " + actionText + ".";
    } else {
        text = resolved.found.size() == 1 ? "Nothing changed: it is already " + actionText + "."
                                          : "Nothing changed: they are already " + actionText + ".";
    }
    return {JSON::object({{"decisions", JSON::array(std::move(objects))}, {"changed", static_cast<std::int64_t>(changed.size())}}), textLines({text})};
}

// Resolves all ids before removing anything, so an unknown id leaves every decision in place. The
// removal then goes through the view model in one call for the whole set.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::removeDecisions(const AutomationArguments& arguments) {
    decisions_->reload();
    const auto resolved = ::automation::AutomationValues::resolveIDs(arguments.strings("ids"), decisions_->decisions(), decisionID);
    if (!resolved.missing.empty()) {
        throw AutomationError::notFound("No decision with id " + joined(resolved.missing, ", ") + ". Use list_decisions.");
    }
    std::set<cg::UUID> ids;
    for (const auto& decision : resolved.found) ids.insert(decision.id);
    decisions_->removeDecisionsReturningNext(ids);
    // The removal reports trouble through the error message, not through a return value used here.
    // It is cleared first, as in updateDecisions, so it isn't raised a second time.
    if (const auto message = decisions_->errorMessage()) {
        decisions_->setErrorMessage(std::nullopt);
        throw AutomationError::failed(message->toStdString());
    }
    JSON::Array objects;
    // Built from the copies found before the removal, because the reloaded list can no longer
    // supply them.
    for (const auto& decision : resolved.found) objects.push_back(decisionObject(decision));
    const auto n = resolved.found.size();
    return {JSON::object({{"removed", JSON::array(std::move(objects))}}),
            textLines({"Removed " + std::to_string(n) + (n == 1 ? " decision" : " decisions") + " and their rules: " +
                       joined(appNames(resolved.found), ", ") + ". Brenvik will ask about them again."})};
}

}  // namespace brenvik::automation
