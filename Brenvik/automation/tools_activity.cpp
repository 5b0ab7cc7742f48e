// Recorded activity: list_apps, get_app_connections, get_activity_tree, list_countries, and the
// recently blocked and clearing tools.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "automation/command_router.h"
#include "automation/text.h"
#include <QPointer>
#include "database/recent_blocked_service.h"
#include "flow/block_rule_service.h"
#include "policy/connection_policy_service.h"
#include "services/running_programs.h"
#include "viewmodels/flow_list_view_model.h"

namespace brenvik::automation {

namespace {

using FlowPtr = std::shared_ptr<cg::Flow>;

// Lets only "tcp" and "udp" through, so the JSON and the text lines show one of three words
// whatever other raw values the enum has.
std::string protocolName(cg::Flow::SocketProtocol protocol) {
    const std::string raw(cg::rawValue(protocol));
    return raw == "tcp" || raw == "udp" ? raw : "unknown";
}

// Turns a byte sum into a JSON integer, dropping the fraction: 1536.7 gives 1536. Writing the test
// as !(value > 0) also sends NaN to 0. The upper bound lies a little below INT64_MAX (about
// 9.223e18), because converting a double outside the integer's range is undefined.
std::int64_t wholeBytes(double value) {
    if (!(value > 0)) return 0;
    if (value >= 9.2e18) return INT64_MAX;
    return static_cast<std::int64_t>(value);
}

// The flows newest first (a stable sort); most lists come so from the read and are not copied.
const std::vector<const cg::Flow*>& newestFirst(const std::vector<const cg::Flow*>& flows, std::vector<const cg::Flow*>& sorted) {
    // Strictly greater, as the standard algorithms require; flows with equal times count as in
    // order and keep their places.
    const auto newer = [](const cg::Flow* a, const cg::Flow* b) { return a->createdAt() > b->createdAt(); };
    // The result refers either to the caller's list or to the caller's buffer, so both must live
    // as long as it is used. The buffer stays untouched when the list is already in order.
    if (std::is_sorted(flows.begin(), flows.end(), newer)) return flows;
    sorted = flows;
    std::stable_sort(sorted.begin(), sorted.end(), newer);
    return sorted;
}

// Visits the flows in order. A range holds tens of thousands of connections, each an allocation
// of its own, and a walk over them waits on memory for each; the flows (and their host names,
// which the verdicts read) a few places ahead are asked for early.
template <typename List, typename Visit>
void forEachFlow(const List& flows, Visit&& visit) {
    // Two distances: objects are requested 16 places ahead and host names 8. Finding a name's
    // address means reading the flow object itself, which by then has had eight visits' time to
    // arrive. With 20 flows, objects 16 to 19 and names 8 to 19 are requested early.
    constexpr std::size_t ahead = 8;
    constexpr std::ptrdiff_t line = 64;
    const std::size_t n = flows.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 2 * ahead < n) {
            // The whole object, and its reference count just before it.
            const char* object = reinterpret_cast<const char*>(std::to_address(flows[i + 2 * ahead]));
            // The offset is signed because it starts at -16; compared with an unsigned size it
            // would turn into a huge number and the loop would not run. std::to_address lets the
            // same code take lists of raw pointers and of shared pointers.
            for (std::ptrdiff_t offset = -16; offset < static_cast<std::ptrdiff_t>(sizeof(cg::Flow)); offset += line) {
                // A prefetch is only a hint and does not fault, so touching the bytes before the
                // object or past its last line is harmless.
                __builtin_prefetch(object + offset);
            }
        }
        if (i + ahead < n) {
            // Unlike the prefetch above, this really reads the flow, so every entry of the list
            // must be a valid pointer.
            if (const auto& hostname = flows[i + ahead]->hostname()) __builtin_prefetch(hostname->data());
        }
        visit(flows[i]);
    }
}

// Only exactly 1 takes the singular, so zero reads "0 domains".
std::string plural(std::int64_t n, const std::string& singular, const std::string& pluralForm) {
    return std::to_string(n) + " " + (n == 1 ? singular : pluralForm);
}

}  // namespace

// These words are the "status" values in the JSON. They are finer than the status filter:
// "blocked" here means the Block List alone, while the filter's "blocked" takes in the three kinds
// that isBlockedDecision accepts. The switch has no default, so a compiler that warns about
// unhandled enum values can point out a new kind.
std::string_view decisionName(cg::ConnectionPolicyDecision decision) {
    switch (decision) {
        case cg::ConnectionPolicyDecision::allowed: return "allowed";
        case cg::ConnectionPolicyDecision::blockedByBlockList: return "blocked";
        case cg::ConnectionPolicyDecision::blockedBySubscribedBlocklist: return "blocked_by_blocklist";
        case cg::ConnectionPolicyDecision::blockedByBlockAll: return "blocked_by_block_all";
        case cg::ConnectionPolicyDecision::askUser: return "needs_approval";
    }
    return "allowed";
}

// The three kinds of block share one mark; the exact reason is only in the JSON. A new kind of
// decision has to be considered here, in decisionName and in isBlockedDecision, as each sorts the
// values by itself.
std::string_view decisionMark(cg::ConnectionPolicyDecision decision) {
    if (decision == cg::ConnectionPolicyDecision::allowed) return "✓";
    if (decision == cg::ConnectionPolicyDecision::askUser) return "?";
    return "✗";
}

// Waiting for approval does not count as blocked, so such connections stay out of the blocked
// counts and of the "blocked" filter.
bool isBlockedDecision(cg::ConnectionPolicyDecision decision) {
    return decision == cg::ConnectionPolicyDecision::blockedByBlockList ||
           decision == cg::ConnectionPolicyDecision::blockedBySubscribedBlocklist ||
           decision == cg::ConnectionPolicyDecision::blockedByBlockAll;
}

// Brings the search to lower case and the country to upper case once; appActivity converts the
// other side in the same way before comparing, so a filter filled in by hand must follow the same
// cases. Without include_system, system processes are kept.
ActivityFilter ActivityFilter::read(const AutomationArguments& arguments) {
    ActivityFilter filter;
    if (auto search = arguments.string("search")) filter.search = lowercased(*search);
    filter.status = arguments.string("status");
    if (auto country = arguments.string("country")) filter.country = uppercased(*country);
    filter.includeSystem = arguments.boolean("include_system", true);
    return filter;
}

namespace {

// The derived fields of an aggregate, gathered flow by flow in list order (domains, then IPs).
class DerivedFields {
public:
    // Keeps views of the region codes, not copies, so the flows must live until apply has run. The
    // byte sums are floats, whose rounding depends on the order of adding; both users go through
    // domains first and IPs second and so reach the same totals for the same flows.
    void add(const cg::Flow& flow) {
        lastSeen_ = std::max(lastSeen_, flow.createdAt());
        if (const auto& region = flow.regionCode()) addCountry(*region);
        sent_ += static_cast<float>(flow.bytesSent());
        received_ += static_cast<float>(flow.bytesReceived());
    }
    void apply(AppActivity& activity) const {
        // The starting value -1 means that no flow was added; the process's own creation time then
        // stands in.
        activity.lastSeen = lastSeen_ < 0 ? activity.process->createdAt() : lastSeen_;
        activity.countries.clear();
        // Bit order is the codes' byte order, so these come sorted.
        for (std::size_t word = 0; word < letterPairs_.size(); ++word) {
            // Clearing the lowest set bit each time makes the loop run once per code found, not
            // once per possible code.
            for (auto bits = letterPairs_[word]; bits != 0; bits &= bits - 1) {
                // Reverses the numbering in addCountry: word 8, bit 26 gives 8 * 64 + 26 = 538,
                // then 538 / 26 = 20 for "U" and 538 % 26 = 18 for "S".
                const auto index = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                activity.countries.push_back({static_cast<char>('A' + index / 26), static_cast<char>('A' + index % 26)});
            }
        }
        // The odd codes are appended behind the sorted pairs, so the whole list needs sorting once
        // there are any; "US-CA" then lands after "US". Without them the sort is skipped.
        if (!others_.empty()) {
            for (const auto& [key, code] : others_) activity.countries.emplace_back(code);
            std::sort(activity.countries.begin(), activity.countries.end());
        }
        activity.bytesSent = sent_;
        activity.bytesReceived = received_;
    }

private:
    // An app reaches a few dozen regions over thousands of connections: the usual two capital
    // letters are one bit each; anything else ("US-CA") goes to a short list, found by a number
    // made of its bytes where it is short enough.
    void addCountry(std::string_view code) {
        // The range check keeps the index below 676, inside the array. A lowercase "us" fails it
        // and goes to the short list, unchanged and separate from "US".
        if (code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') {
            // "US" gives 20 * 26 + 18 = 538, which is bit 26 of word 8. Setting a bit twice
            // changes nothing, so repeated codes need no lookup.
            const auto index = static_cast<std::size_t>(code[0] - 'A') * 26 + static_cast<std::size_t>(code[1] - 'A');
            letterPairs_[index / 64] |= std::uint64_t{1} << (index % 64);
            return;
        }
        std::uint64_t key = 0;
        if (code.size() < 8) {
            // The length goes in the top byte and up to seven characters below it, so two short
            // codes have the same key only if they are the same text. "US-CA" has 5 in the top
            // byte and "U" in the lowest.
            key = std::uint64_t{code.size()} << 56;
            // The cast to unsigned char matters where char is signed: a byte above 127 would
            // otherwise be extended with ones and overwrite the rest of the key.
            for (std::size_t i = 0; i < code.size(); ++i) key |= std::uint64_t{static_cast<unsigned char>(code[i])} << (8 * i);
        }
        for (const auto& [otherKey, other] : others_) {
            // A key other than 0 settles equality by itself; the text is compared only for key 0,
            // which several codes can share.
            if (otherKey == key && (key != 0 || other == code)) return;
        }
        others_.emplace_back(key, code);
    }

    double lastSeen_ = -1;
    // 26 * 26 = 676 possible pairs, rounded up to whole words: (676 + 63) / 64 = 11.
    std::array<std::uint64_t, (26 * 26 + 63) / 64> letterPairs_{};
    // Key 0: a code of eight bytes or more, told apart by its text.
    std::vector<std::pair<std::uint64_t, std::string_view>> others_;
    float sent_ = 0;
    float received_ = 0;
};

// Serves aggregates whose flow lists were put together beforehand. The filtering appActivity
// doesn't need it, since it gathers the same fields during its own walk.
void deriveFields(AppActivity& activity) {
    DerivedFields derived;
    for (const auto* list : {&activity.domains, &activity.ips}) {
        forEachFlow(*list, [&](const cg::Flow* flow) { derived.add(*flow); });
    }
    derived.apply(activity);
}

}  // namespace

// Builds the aggregate of one process under a filter, in a single pass over its flows: each flow
// is tested for search, country and status, and those that pass are kept, counted and added to the
// derived fields. The result holds plain pointers to flows owned by the process, which the
// aggregate keeps alive through its shared pointer; the process's flow lists must not change
// meanwhile.
std::optional<AppActivity> appActivity(const std::shared_ptr<cg::Process>& process, const ActivityFilter& filter,
                                       const ReportedVerdicts& verdicts) {
    if (!filter.includeSystem && process->isSystemProcess()) return std::nullopt;
    // Without a search the process counts as matching. With one, a hit in its name, path or bundle
    // id keeps its connections without testing them: "firefox" shows everything Firefox reached,
    // while "github" leaves other apps only the flows whose host name or IP contains it.
    bool processMatches = !filter.search;
    if (filter.search) {
        processMatches = lowercased(process->name()).find(*filter.search) != std::string::npos ||
                         lowercased(process->executablePath()).find(*filter.search) != std::string::npos ||
                         (process->bundleID() && lowercased(*process->bundleID()).find(*filter.search) != std::string::npos);
    }
    const std::string status = filter.status.value_or("all");
    // Told apart once, not once per connection.
    enum class Wanted { allowed, blocked, needsApproval, any };
    // Any word other than the three listed, "all" included, selects every decision.
    const Wanted wanted = status == "allowed"          ? Wanted::allowed
                          : status == "blocked"        ? Wanted::blocked
                          : status == "needs_approval" ? Wanted::needsApproval
                                                       : Wanted::any;
    AppActivity activity;
    activity.process = process;
    // Derived while each flow is at hand: a second walk would wait on memory for every flow again.
    DerivedFields derived;
    const auto walk = [&](const cg::Process::FlowList& flows, std::vector<const cg::Flow*>& kept) {
        // Reserves for the case that every flow passes, so the list doesn't move while it grows.
        kept.reserve(flows.size());
        forEachFlow(flows, [&](const FlowPtr& flow) {
            if (filter.search && !processMatches) {
                const bool hit = (flow->hostname() && lowercased(*flow->hostname()).find(*filter.search) != std::string::npos) ||
                                 lowercased(flow->ip()).find(*filter.search) != std::string::npos;
                if (!hit) return;
            }
            // A flow without a region can't satisfy a country filter and is dropped.
            if (filter.country && (!flow->regionCode() || uppercased(*flow->regionCode()) != *filter.country)) return;
            // Asked only after the text and country tests, so flows they reject cost no verdict.
            const auto decision = verdicts.decision(flow.get(), process.get());
            switch (wanted) {
                case Wanted::allowed:
                    if (decision != cg::ConnectionPolicyDecision::allowed) return;
                    break;
                case Wanted::blocked:
                    if (!isBlockedDecision(decision)) return;
                    // Counted only for flows that are kept. Under "allowed" and "needs_approval"
                    // the count therefore stays 0.
                    ++activity.blockedCount;
                    break;
                case Wanted::needsApproval:
                    if (decision != cg::ConnectionPolicyDecision::askUser) return;
                    break;
                case Wanted::any:
                    if (isBlockedDecision(decision)) ++activity.blockedCount;
                    break;
            }
            kept.push_back(flow.get());
            derived.add(*flow);
        });
    };
    walk(process->flows(), activity.domains);
    if (process->ips()) walk(*process->ips(), activity.ips);
    // With no flow given, this is the verdict on the app as a whole; it supplies the app's mark
    // and status, whatever its single connections get.
    activity.decision = verdicts.decision(nullptr, process.get());
    // An empty result drops the process only if something narrowed its flows. A process that has
    // no flows, or whose own name matched the search, is still reported, with its creation time as
    // last seen.
    const bool required = filter.country || status != "all" || (filter.search && !processMatches);
    if (required && activity.domains.empty() && activity.ips.empty()) return std::nullopt;
    derived.apply(activity);
    return activity;
}

// Rebuilds an aggregate from lists the caller has already narrowed. The decision on the app is
// taken over as given, while blocked count, countries, bytes and last seen are worked out again,
// because values from before the narrowing would include removed flows. It applies no filter and
// returns a result even for empty lists.
AppActivity appActivity(const std::shared_ptr<cg::Process>& process, cg::ConnectionPolicyDecision decision,
                        std::vector<const cg::Flow*> domains, std::vector<const cg::Flow*> ips, const ReportedVerdicts& verdicts) {
    AppActivity activity;
    activity.process = process;
    activity.decision = decision;
    activity.domains = std::move(domains);
    activity.ips = std::move(ips);
    for (const auto* list : {&activity.domains, &activity.ips}) {
        for (const auto& flow : *list) {
            if (isBlockedDecision(verdicts.decision(flow, process.get()))) ++activity.blockedCount;
        }
    }
    deriveFields(activity);
    return activity;
}

Object appActivityObject(const AppActivity& activity) {
    Object object = processObject(*activity.process);
    object["status"] = decisionName(activity.decision);
    // Here "domains" and "ip_addresses" are counts. getActivityTree replaces both with lists and
    // gives the counts under "total_domains" and "total_ip_addresses".
    object["domains"] = static_cast<std::int64_t>(activity.domains.size());
    object["ip_addresses"] = static_cast<std::int64_t>(activity.ips.size());
    object["blocked_connections"] = activity.blockedCount;
    object["countries"] = JSON::strings(activity.countries);
    object["bytes_sent"] = wholeBytes(activity.bytesSent);
    object["bytes_received"] = wholeBytes(activity.bytesReceived);
    object["last_seen"] = timestampValue(activity.lastSeen);
    return object;
}

// The flow's creation time is given as its last_seen, the same time that DerivedFields and the
// newest-first sorts use. The region code goes out as stored, without the upper-casing that
// listCountries does.
JSON connectionObject(const cg::Flow& flow, const cg::Process& process, const ReportedVerdicts& verdicts) {
    const auto decision = verdicts.decision(&flow, &process);
    return JSON::compactObject(Object{
        {"hostname", JSON::optional(flow.hostname())},
        {"ip", flow.ip()},
        {"protocol", protocolName(flow.socketProtocol())},
        {"direction", flow.direction() == cg::Flow::Direction::inbound ? "inbound" : "outbound"},
        {"country", JSON::optional(flow.regionCode())},
        {"bytes_sent", wholeBytes(static_cast<double>(flow.bytesSent()))},
        {"bytes_received", wholeBytes(static_cast<double>(flow.bytesReceived()))},
        {"last_seen", timestampValue(flow.createdAt())},
        {"status", decisionName(decision)},
    });
}

// The host name leads, or the IP where there is none, so the address is added only beside a host
// name and doesn't appear twice. The region is left out when unknown and the byte counts when both
// are zero.
std::string connectionLine(const cg::Flow& flow, const cg::Process& process, bool includeAddress, const ReportedVerdicts& verdicts) {
    const auto decision = verdicts.decision(&flow, &process);
    std::vector<std::string> parts{std::string(decisionMark(decision)) + " " + (flow.hostname() ? *flow.hostname() : flow.ip())};
    if (includeAddress && flow.hostname()) parts.push_back(flow.ip());
    if (flow.regionCode()) parts.push_back(*flow.regionCode());
    parts.push_back(protocolName(flow.socketProtocol()));
    if (flow.bytesSent() > 0 || flow.bytesReceived() > 0) {
        parts.push_back("↑" + byteText(static_cast<double>(flow.bytesSent())) + " ↓" + byteText(static_cast<double>(flow.bytesReceived())));
    }
    parts.push_back(relativeAge(flow.createdAt(), nowSeconds()));
    return joined(parts, "  ");
}

void AutomationCommandRouter::listApps(const AutomationArguments& arguments, const CallPtr& call) {
    const auto range = timeRange(arguments.string("time_range"));
    // The callback copies what it needs, so it doesn't depend on this function's locals still
    // existing. hostAppliesRules() is asked while the call is being set up, and one
    // ReportedVerdicts made from it then judges the whole list.
    withRecentProcesses(call, range, [arguments, range, rulesApplied = hostAppliesRules()](ProcessList processes) -> ToolOutput {
        const auto filter = ActivityFilter::read(arguments);
        const auto limit = arguments.integer("limit", 50);
        const ReportedVerdicts verdicts(rulesApplied);
        std::vector<AppActivity> activities;
        for (const auto& process : processes) {
            if (auto activity = appActivity(process, filter, verdicts)) activities.push_back(std::move(*activity));
        }
        // Sorted before the limit is applied, so the rows shown are the most recently active apps;
        // equal times keep the order in which the processes came.
        std::stable_sort(activities.begin(), activities.end(), [](const auto& a, const auto& b) { return a.lastSeen > b.lastSeen; });
        const auto total = static_cast<std::int64_t>(activities.size());
        const auto shown = std::min<std::int64_t>(total, limit);
        const auto running = services::RunningPrograms::current();
        const std::string rangeName(timeRangeName(range));
        const double now = nowSeconds();

        // The name column is as wide as the longest name among the rows shown, between 1 and 28.
        // It counts characters, not bytes, so accented names don't widen it: names of 7, 12 and 40
        // characters give 28.
        std::size_t width = 1;
        for (std::int64_t i = 0; i < shown; ++i) {
            width = std::max(width, ::automation::text::characterCount(activities[i].process->name()));
        }
        width = std::min<std::size_t>(width, 28);

        // The heading counts the apps found before the limit; with 70 apps and a limit of 50 it
        // says 70, and the last line says "… 20 more".
        std::vector<std::string> lines{std::to_string(total) + (total == 1 ? " app" : " apps") + " in the last " + rangeName + ":"};
        JSON::Array apps;
        for (std::int64_t i = 0; i < shown; ++i) {
            const auto& activity = activities[i];
            const bool isRunning = running.contains(*activity.process);
            const auto d = static_cast<std::int64_t>(activity.domains.size());
            const auto m = static_cast<std::int64_t>(activity.ips.size());
            std::string line = std::string(decisionMark(activity.decision)) + " " + padded(activity.process->name(), width) + "  " +
                               plural(d, "domain", "domains");
            if (m > 0) line += ", " + plural(m, "IP", "IPs");
            if (activity.blockedCount > 0) line += "  " + std::to_string(activity.blockedCount) + " blocked";
            line += "  ↑" + byteText(activity.bytesSent) + " ↓" + byteText(activity.bytesReceived) + "  " + relativeAge(activity.lastSeen, now);
            // The text mentions only apps that are not running, while the JSON carries "running"
            // for each one.
            if (!isRunning) line += "  closed";
            lines.push_back(line);
            Object object = appActivityObject(activity);
            object["running"] = isRunning;
            apps.push_back(JSON::compactObject(std::move(object)));
        }
        if (shown < total) lines.push_back("… " + std::to_string(total - shown) + " more (raise limit).");
        Object result{{"time_range", rangeName}, {"total", total}, {"apps", JSON::array(std::move(apps))}};
        // Only a search that left no app gets here. Block rules matching it are listed instead,
        // since such an app may have blocked attempts though it has no activity to show. The
        // search is quoted in the lower case that ActivityFilter::read gave it.
        if (total == 0 && filter.search) {
            std::vector<RuleEntry> matching;
            for (const auto& rule : cg::BlockRuleService::shared().blockRules()) {
                if (rule.matchesSearch(*filter.search)) matching.push_back(RuleEntry::of(rule));
            }
            if (!matching.empty()) {
                lines.push_back("On the Block List (" + std::string(cg::BlockRuleService::shared().isBlockListEnabled() ? "on" : "off") +
                                "), matching \"" + *filter.search + "\" — see list_recently_blocked for its blocked attempts:");
                JSON::Array rules;
                for (const auto& entry : matching) {
                    lines.push_back("  " + ruleLine(entry));
                    rules.push_back(ruleObject(entry));
                }
                // Present only when a rule matched, so readers of the result must not expect the
                // key otherwise.
                result["matching_block_rules"] = JSON::array(std::move(rules));
            }
        }
        return {JSON(std::move(result)), textLines(lines)};
    });
}

// First finds the app among all recorded processes, then loads those processes again for the
// requested range. The flows of every match are gathered per process, merged into one domain list
// and one IP list, sorted newest first and cut to the limit. Resolving the name apart from the
// range lets the answer tell an unknown app from one that was merely quiet in that time.
AutomationCommandRouter::ToolOutput AutomationCommandRouter::getAppConnections(const AutomationArguments& arguments) {
    const auto range = timeRange(arguments.string("time_range"));
    const auto limit = arguments.integer("limit", 200);
    ActivityFilter filter = ActivityFilter::read(arguments);
    const auto search = filter.search;
    const auto pid = arguments.integer("pid");
    const auto app = arguments.string("app");
    if (!pid && !app) throw AutomationError::invalidArguments("Pass app (a name, desktop entry id or path) or pid.");
    const auto recorded = recordedProcesses();
    ProcessList matches;
    std::string label;
    // The pid wins when both are passed; the app name is then not looked at.
    if (pid) {
        auto found = processes(*pid, recorded);
        if (found.matches.empty()) {
            throw AutomationError::notFound("pid " + std::to_string(*pid) + " (" + found.executablePath +
                                            ") never used the network while Brenvik was watching.");
        }
        matches = found.matches;
        label = matches.front()->name() + " (pid " + std::to_string(*pid) + ")";
    } else {
        matches = processes(*app, recorded);
        if (matches.empty()) {
            std::string message = "No app named \"" + *app + "\" used the network while Brenvik was watching.";
            const auto suggestions = nameSuggestions(*app, recorded);
            message += suggestions.empty() ? " Use list_apps to see the apps with activity." : " Did you mean: " + joined(suggestions, ", ") + "?";
            throw AutomationError::notFound(message);
        }
        // The set sorts the names and drops repeats, so three processes of one program give a
        // label with a single name.
        std::set<std::string> names;
        for (const auto& process : matches) names.insert(process->name());
        label = joined(std::vector<std::string>(names.begin(), names.end()), ", ");
    }
    std::vector<std::int64_t> ids;
    for (const auto& process : matches) ids.push_back(process->databaseID());
    const auto active = recentProcesses(range, ids);
    // Only the status goes into this filter. The app is already chosen, and appActivity would keep
    // all connections of a process whose name matches the search. Country and include_system have
    // no effect here either, so a system process can be asked for.
    ActivityFilter statusOnly;
    statusOnly.status = filter.status;
    const ReportedVerdicts verdicts(hostAppliesRules());
    std::vector<AppActivity> aggregates;
    for (const auto& process : active) {
        auto activity = appActivity(process, statusOnly, verdicts);
        if (!activity) continue;
        if (search) {
            // Unlike the search in appActivity, this one looks only at the host name and IP of
            // each flow. A process that loses all its flows here still stays in the list, so a
            // search without hits answers "0 domains" and not "no network activity".
            const auto keep = [&](std::vector<const cg::Flow*>& flows) {
                std::erase_if(flows, [&](const cg::Flow* flow) {
                    return !((flow->hostname() && lowercased(*flow->hostname()).find(*search) != std::string::npos) ||
                             lowercased(flow->ip()).find(*search) != std::string::npos);
                });
            };
            keep(activity->domains);
            keep(activity->ips);
        }
        // The lists have just shrunk, so the counts and sums are derived again from what remains.
        aggregates.push_back(appActivity(process, activity->decision, std::move(activity->domains), std::move(activity->ips), verdicts));
    }
    const std::string rangeName(timeRangeName(range));
    if (aggregates.empty()) {
        throw AutomationError::notFound(label + " has no network activity in the last " + rangeName + ". Try a longer time_range.");
    }
    // Each flow travels with its own process, because several processes can match and the verdict
    // on a flow needs the right one. The shared pointer also keeps the flow's owner alive.
    std::vector<std::pair<const cg::Flow*, std::shared_ptr<cg::Process>>> domainPairs, ipPairs;
    JSON::Array apps;
    for (const auto& aggregate : aggregates) {
        for (const auto& flow : aggregate.domains) domainPairs.emplace_back(flow, aggregate.process);
        for (const auto& flow : aggregate.ips) ipPairs.emplace_back(flow, aggregate.process);
        apps.push_back(JSON::compactObject(appActivityObject(aggregate)));
    }
    const auto byTime = [](const auto& a, const auto& b) { return a.first->createdAt() > b.first->createdAt(); };
    // Needed after the merge: each process contributes its own run of flows, so the joined list
    // isn't in order of time even if every run is.
    std::stable_sort(domainPairs.begin(), domainPairs.end(), byTime);
    std::stable_sort(ipPairs.begin(), ipPairs.end(), byTime);
    const auto D = static_cast<std::int64_t>(domainPairs.size());
    const auto I = static_cast<std::int64_t>(ipPairs.size());
    const auto listedDomains = std::min(D, limit);
    // Domains use up the limit first and IPs get what is left. With a limit of 200, 150 domains
    // and 100 IPs, 150 and 50 are listed and the last line says "… 50 more".
    const auto listedIPs = std::min(I, std::max<std::int64_t>(0, limit - listedDomains));
    std::vector<std::string> lines{label + " — " + plural(D, "domain", "domains") + ", " + plural(I, "IP address", "IP addresses") +
                                   " in the last " + rangeName};
    JSON::Array domainObjects, ipObjects;
    if (listedDomains > 0) lines.push_back("Domains:");
    for (std::int64_t i = 0; i < listedDomains; ++i) {
        lines.push_back("  " + connectionLine(*domainPairs[i].first, *domainPairs[i].second, true, verdicts));
        domainObjects.push_back(connectionObject(*domainPairs[i].first, *domainPairs[i].second, verdicts));
    }
    if (listedIPs > 0) lines.push_back("IP addresses:");
    for (std::int64_t i = 0; i < listedIPs; ++i) {
        lines.push_back("  " + connectionLine(*ipPairs[i].first, *ipPairs[i].second, true, verdicts));
        ipObjects.push_back(connectionObject(*ipPairs[i].first, *ipPairs[i].second, verdicts));
    }
    if (D + I > listedDomains + listedIPs) lines.push_back("… " + std::to_string(D + I - listedDomains - listedIPs) + " more (raise limit).");
    Object result{{"time_range", rangeName},
                  {"apps", JSON::array(std::move(apps))},
                  {"domains", JSON::array(std::move(domainObjects))},
                  {"ip_addresses", JSON::array(std::move(ipObjects))},
                  {"total_domains", D},
                  {"total_ip_addresses", I}};
    return {JSON(std::move(result)), textLines(lines)};
}

namespace {

// One line of the drawn tree and the lines below it, top to bottom. A node owns its children by
// value, so moving it moves the whole branch.
struct TreeNode {
    std::string label;
    std::vector<TreeNode> children;
};

// Draws the descendants only; the caller adds the node's own label first. Every level adds three
// columns: a bar while siblings follow, blanks below the last child. For children a (holding x)
// and b the lines are "├─ a", "│  └─ x" and "└─ b".
void drawChildren(const TreeNode& node, const std::string& prefix, std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const bool last = i + 1 == node.children.size();
        lines.push_back(prefix + (last ? "└─ " : "├─ ") + node.children[i].label);
        drawChildren(node.children[i], prefix + (last ? "   " : "│  "), lines);
    }
}

}  // namespace

void AutomationCommandRouter::getActivityTree(const AutomationArguments& arguments, const CallPtr& call) {
    const auto range = timeRange(arguments.string("time_range"));
    withRecentProcesses(call, range, [arguments, range, rulesApplied = hostAppliesRules()](ProcessList processes) -> ToolOutput {
        ActivityFilter filter = ActivityFilter::read(arguments);
        // Dropped before any use, so a country argument doesn't narrow the tree.
        filter.country.reset();
        const ReportedVerdicts verdicts(rulesApplied);
        // Applies to the domains and to the IP addresses of an app separately, so one app can show
        // up to twice this number of connections.
        const auto L = arguments.integer("limit_per_app", 10);
        const auto M = arguments.integer("limit", 100);
        // Builds the text branch and the JSON object of one app together, so both list the same
        // connections under the same limit. The branch is returned and the JSON goes out through
        // the parameter.
        const auto nodeOf = [&](const AppActivity& activity, JSON& object) {
            // Buffers for newestFirst. They stay empty when the lists are already in order, and
            // must live as long as the two references below, which may point to them.
            std::vector<const cg::Flow*> sortedDomains, sortedIPs;
            const auto& domains = newestFirst(activity.domains, sortedDomains);
            const auto& ips = newestFirst(activity.ips, sortedIPs);
            const auto D = static_cast<std::int64_t>(domains.size());
            const auto I = static_cast<std::int64_t>(ips.size());
            TreeNode node;
            node.label = std::string(decisionMark(activity.decision)) + " " + activity.process->name() + " — " + plural(D, "domain", "domains");
            if (I > 0) node.label += ", " + plural(I, "IP", "IPs");
            JSON::Array domainObjects, ipObjects;
            for (std::int64_t i = 0; i < std::min(D, L); ++i) {
                node.children.push_back({connectionLine(*domains[i], *activity.process, false, verdicts), {}});
                domainObjects.push_back(connectionObject(*domains[i], *activity.process, verdicts));
            }
            // With 12 domains and a limit of 10, ten lines are followed by "… 2 more domains".
            if (D > L) node.children.push_back({"… " + std::to_string(D - L) + " more domains", {}});
            if (I > 0) {
                TreeNode addresses{"IP Addresses (" + std::to_string(I) + ")", {}};
                for (std::int64_t i = 0; i < std::min(I, L); ++i) {
                    addresses.children.push_back({connectionLine(*ips[i], *activity.process, true, verdicts), {}});
                    ipObjects.push_back(connectionObject(*ips[i], *activity.process, verdicts));
                }
                if (I > L) addresses.children.push_back({"… " + std::to_string(I - L) + " more", {}});
                node.children.push_back(std::move(addresses));
            }
            Object fields = appActivityObject(activity);
            // Replaces the counts that appActivityObject set under these two names; they move to
            // the total fields.
            fields["domains"] = JSON::array(std::move(domainObjects));
            fields["ip_addresses"] = JSON::array(std::move(ipObjects));
            fields["total_domains"] = D;
            fields["total_ip_addresses"] = I;
            object = JSON::compactObject(std::move(fields));
            return node;
        };

        // Each app's node is built right after its aggregate, while its connections are still at
        // hand; only the nodes wait for the sort.
        struct Built {
            double lastSeen = 0;
            TreeNode node;
            JSON object;
        };
        std::vector<Built> system, apps;
        for (const auto& process : processes) {
            auto activity = appActivity(process, filter, verdicts);
            if (!activity) continue;
            Built built;
            built.lastSeen = activity->lastSeen;
            built.node = nodeOf(*activity, built.object);
            (process->isSystemProcess() ? system : apps).push_back(std::move(built));
        }
        const auto byLastSeen = [](const auto& a, const auto& b) { return a.lastSeen > b.lastSeen; };
        std::stable_sort(system.begin(), system.end(), byLastSeen);
        std::stable_sort(apps.begin(), apps.end(), byLastSeen);
        const auto A = static_cast<std::int64_t>(apps.size());
        // The limit covers ordinary apps only; system processes are all shown. The heading counts
        // the apps shown, not those found: 130 apps with a limit of 100 give "100 apps" there and
        // "… 30 more apps" at the end.
        const auto V = std::min(A, M);
        const auto S = static_cast<std::int64_t>(system.size());

        const std::string rangeName(timeRangeName(range));
        std::string heading = "Activity in the last " + rangeName + ": " + plural(V, "app", "apps");
        if (S > 0) heading += " and " + plural(S, "system process", "system processes");
        std::vector<std::string> lines{heading};
        JSON::Array systemObjects, appObjects;
        if (S > 0) {
            // The system processes hang under one shared node, while each ordinary app below is
            // the root of its own tree.
            TreeNode group{"System (" + plural(S, "process", "processes") + ")", {}};
            for (auto& built : system) {
                group.children.push_back(std::move(built.node));
                systemObjects.push_back(std::move(built.object));
            }
            lines.push_back(group.label);
            drawChildren(group, "", lines);
        }
        for (std::int64_t i = 0; i < V; ++i) {
            const auto& node = apps[i].node;
            // Only the JSON half is moved out; the node referred to above is another member and
            // remains usable.
            appObjects.push_back(std::move(apps[i].object));
            lines.push_back(node.label);
            drawChildren(node, "", lines);
        }
        if (A > V) lines.push_back("… " + std::to_string(A - V) + " more apps (raise limit).");
        Object result{{"time_range", rangeName}, {"system", JSON::array(std::move(systemObjects))}, {"apps", JSON::array(std::move(appObjects))}};
        return {JSON(std::move(result)), textLines(lines)};
    });
}

void AutomationCommandRouter::listCountries(const AutomationArguments& arguments, const CallPtr& call) {
    const auto range = timeRange(arguments.string("time_range"));
    withRecentProcesses(call, range, [arguments, range, rulesApplied = hostAppliesRules()](ProcessList processes) -> ToolOutput {
        struct Tally {
            std::int64_t connections = 0;
            std::int64_t blocked = 0;
            std::set<std::string> apps;
        };
        std::map<std::string, Tally> tallies;
        const ReportedVerdicts verdicts(rulesApplied);
        // Counted per process and code as stored first: the upper-casing and the app names are
        // then done once per code a process reached, not once per connection.
        struct Count {
            std::int64_t connections = 0;
            std::int64_t blocked = 0;
        };
        // The keys are views into the flows' own region codes. They stay valid because the
        // processes are held for the whole callback, and the map is emptied before each next
        // process.
        std::unordered_map<std::string_view, Count> counts;
        for (const auto& process : processes) {
            counts.clear();
            const auto count = [&](const cg::Process::FlowList& flows) {
                forEachFlow(flows, [&](const FlowPtr& flow) {
                    // Connections without a region are left out altogether, so the totals here can
                    // be lower than the number of connections recorded.
                    if (!flow->regionCode() || flow->regionCode()->empty()) return;
                    auto& tally = counts[*flow->regionCode()];
                    ++tally.connections;
                    if (isBlockedDecision(verdicts.decision(flow.get(), process.get()))) ++tally.blocked;
                });
            };
            count(process->flows());
            if (process->ips()) count(*process->ips());
            for (const auto& [code, counted] : counts) {
                // Upper-casing joins spellings: 3 connections under "us" and 2 under "US" make 5
                // under "US". The names are a set, so the app counts once there, as do several
                // processes of the same name.
                auto& tally = tallies[uppercased(code)];
                tally.connections += counted.connections;
                tally.blocked += counted.blocked;
                tally.apps.insert(process->name());
            }
        }
        // A map can't be sorted by its values, hence the copy. It starts in order of code, and the
        // stable sort keeps that order among countries with equally many connections.
        std::vector<std::pair<std::string, Tally>> countries(tallies.begin(), tallies.end());
        std::stable_sort(countries.begin(), countries.end(), [](const auto& a, const auto& b) { return a.second.connections > b.second.connections; });
        const auto C = static_cast<std::int64_t>(countries.size());
        const std::string rangeName(timeRangeName(range));
        std::vector<std::string> lines{plural(C, "country", "countries") + " in the last " + rangeName + ":"};
        JSON::Array objects;
        for (const auto& [code, tally] : countries) {
            const std::string name = countryName(code);
            std::vector<std::string> names(tally.apps.begin(), tally.apps.end());
            std::string line = "  " + name + " — " + plural(tally.connections, "connection", "connections");
            if (tally.blocked > 0) line += ", " + std::to_string(tally.blocked) + " blocked";
            // The text names the first four apps in the set's order: six apps read "6 apps:", four
            // names and "…". The JSON has all the names.
            std::vector<std::string> firstFour(names.begin(), names.begin() + std::min<std::size_t>(4, names.size()));
            line += ", " + plural(static_cast<std::int64_t>(names.size()), "app", "apps") + ": " + joined(firstFour, ", ");
            if (names.size() > 4) line += ", …";
            lines.push_back(line);
            objects.push_back(JSON::object({{"code", code},
                                            {"name", name},
                                            {"connections", tally.connections},
                                            {"blocked_connections", tally.blocked},
                                            {"apps", JSON::strings(names)}}));
        }
        return {JSON::object({{"time_range", rangeName}, {"countries", JSON::array(std::move(objects))}}), textLines(lines)};
    });
}

AutomationCommandRouter::ToolOutput AutomationCommandRouter::listRecentlyBlocked() {
    // A copy, so sorting it leaves the service's own list as it is.
    auto entries = cg::RecentBlockedService::shared()->entries();
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.lastBlockedAt > b.lastBlockedAt; });
    std::vector<std::string> lines;
    if (entries.empty()) lines.push_back("Nothing was blocked recently.");
    else lines.push_back("Recently blocked (" + std::to_string(entries.size()) + "):");
    const double now = nowSeconds();
    JSON::Array objects;
    for (const auto& entry : entries) {
        std::string reason;
        std::string reasonText;
        // Each scope sets both the fixed code for the JSON and the words for the text line. There
        // is no default branch, so a new scope needs a case of its own to get either.
        switch (entry.scope) {
            case cg::RecentBlockedScope::application: reason = "block_list_app"; reasonText = "app on the Block List"; break;
            case cg::RecentBlockedScope::domain: reason = "block_list_domain"; reasonText = "domain on the Block List"; break;
            case cg::RecentBlockedScope::blockAll: reason = "block_all"; reasonText = "Block All"; break;
            case cg::RecentBlockedScope::blocklist:
                reason = "blocklist";
                // Without a blocklist name the text would end in a space before the closing
                // bracket; trimming leaves just "blocklist".
                reasonText = ::automation::text::trimmingSpaces("blocklist " + entry.blocklistName.value_or(""));
                break;
        }
        const std::string destination = entry.destination.endpointDescription();
        std::string line = "✗ " + entry.process.name + " → " + destination + " (" + reasonText + ")";
        // A single attempt gets no count in the text, though the JSON gives the count in either
        // case.
        if (entry.occurrenceCount >= 2) line += " ×" + std::to_string(entry.occurrenceCount);
        line += ", " + relativeAge(entry.lastBlockedAt, now);
        lines.push_back(line);
        objects.push_back(JSON::compactObject(Object{
            {"app", processSnapshotObject(entry.process)},
            {"destination", destination},
            {"hostname", JSON::optional(entry.destination.hostname)},
            {"ip", entry.destination.ip},
            {"port", JSON::optional(entry.destination.port)},
            {"protocol", entry.destination.socketProtocol},
            {"country", JSON::optional(entry.destination.countryCode)},
            {"reason", reason},
            {"blocklist", JSON::optional(entry.blocklistName)},
            {"count", entry.occurrenceCount},
            {"first_blocked", timestampValue(entry.firstBlockedAt)},
            {"last_blocked", timestampValue(entry.lastBlockedAt)},
        }));
    }
    return {JSON::object({{"entries", JSON::array(std::move(objects))}}), textLines(lines)};
}

AutomationCommandRouter::ToolOutput AutomationCommandRouter::clearRecentlyBlocked() {
    auto service = cg::RecentBlockedService::shared();
    // Counted before the request to clear, since afterwards there may be nothing left to count.
    const auto n = static_cast<std::int64_t>(service->entries().size());
    service->requestClear();
    return {JSON::object({{"cleared", n}}),
            "Cleared " + std::to_string(n) + (n == 1 ? " recently blocked connection." : " recently blocked connections.")};
}

// Starts the clearing and returns; a repeated check then finishes the call once the model no
// longer has a request outstanding, the call is cancelled or the time limit is over. Problems
// known at once, a missing confirmation or model, are thrown before anything is deleted.
void AutomationCommandRouter::clearNetworkActivity(const AutomationArguments& arguments, const CallPtr& call) {
    // Comparing with true refuses a missing confirm as well as an explicit false.
    if (arguments.boolean("confirm") != true) {
        throw AutomationError::invalidArguments("Pass confirm: true to delete all recorded network activity.");
    }
    auto* model = flowList();
    if (!model) throw AutomationError::unavailable("Brenvik is still starting. Try again in a moment.");
    model->clearAllActivity();
    const auto deadline = now() + std::chrono::seconds(12);
    // A QPointer turns null when the model is destroyed, which can happen between two checks. That
    // is why the callback captures it and not the plain pointer.
    QPointer<viewmodels::FlowListViewModel> weakModel(model);
    // Returning true ends the repetition and false asks for another check 200 ms later, which
    // allows about 60 checks within the 12 seconds.
    repeat(std::chrono::milliseconds(200), [this, call, weakModel, deadline] {
        // Comes first so that a call finished elsewhere isn't answered a second time.
        if (call->isFinished()) return true;
        // Cancelling ends only the waiting: the clearing was requested before the first check, and
        // nothing here takes it back.
        if (call->isCancelled()) {
            call->fail(AutomationError::failed("The call was cancelled."));
            return true;
        }
        auto* model = weakModel.data();
        // While the model still has a request id, the clearing is under way. The error flag is
        // looked at only once this wait is over.
        if (model && model->clearAllRequestID() && now() < deadline) return false;
        if (model && model->showingClearAllError()) {
            // The flag is lowered as the failure is handed to the call, so the error is reported
            // in the tool's answer and no longer stands in the model.
            model->setShowingClearAllError(false);
            call->fail(AutomationError::failed("The filter service couldn't confirm that the activity was cleared. Make sure "
                                               "it's installed and running, then try again."));
            return true;
        }
        call->succeed({JSON::object({{"cleared", true}}), "Cleared all recorded network activity. Rules and settings were kept."});
        return true;
    });
}

}  // namespace brenvik::automation
