/*
 * Shows the stored approval decisions as a list and keeps the allow and block rules in step when
 * decisions are deleted or flipped. An edit goes to the store first; only if that succeeds are the
 * rules that match the decision deleted or added, and then the list is reloaded from the store.
 * Imports run the other way and turn rules into decisions. A decision and its rule share no id, so
 * they are paired by comparing app paths and hosts. A change notification also leads to a reload,
 * on the main thread.
 */
#include "viewmodels/interactive_connection_decision_list_view_model.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "approval/text_case.h"
#include "flow/rules.h"
#include "foundation/main_thread.h"
#include "foundation/notification_names.h"
#include "hostname/dns_normalizers.h"

namespace brenvik::viewmodels {

namespace names = cg::notifications;
using cg::InteractiveConnectionDecisionScope;
using cg::approval_text::lowercased;
using cg::approval_text::trimmed;

QString title(InteractiveDecisionFilter filter) {
    switch (filter) {
        case InteractiveDecisionFilter::all: return QStringLiteral("All");
        case InteractiveDecisionFilter::blocked: return QStringLiteral("Blocked");
        case InteractiveDecisionFilter::allowed: return QStringLiteral("Allowed");
    }
    return {};
}

std::vector<DecisionAction> actions(InteractiveDecisionFilter filter) {
    switch (filter) {
        case InteractiveDecisionFilter::all: return {DecisionAction::block, DecisionAction::allow};
        case InteractiveDecisionFilter::blocked: return {DecisionAction::block};
        case InteractiveDecisionFilter::allowed: return {DecisionAction::allow};
    }
    return {};
}

// Exact and case-sensitive: "blocked" gives a filter, "Blocked" gives nothing.
std::optional<InteractiveDecisionFilter> decisionFilterFromRaw(std::string_view raw) {
    if (raw == "all") return InteractiveDecisionFilter::all;
    if (raw == "blocked") return InteractiveDecisionFilter::blocked;
    if (raw == "allowed") return InteractiveDecisionFilter::allowed;
    return std::nullopt;
}

namespace decision_row {

// Only an absent app path falls back to the executable path; one that is present but empty is
// returned as it is.
std::string appPath(const Decision& decision) { return decision.process.appPath ? *decision.process.appPath : decision.process.executablePath; }

// A destination decision is named by the best data it has: the full destination, else the bare
// destination id, else a fixed text.
std::string title(const Decision& decision) {
    if (decision.scope == InteractiveConnectionDecisionScope::application) return decision.process.name;
    if (decision.destination) return decision.destination->endpointDescription();
    if (decision.destinationID) return *decision.destinationID;
    return "Unknown Destination";
}

std::string subtitle(const Decision& decision) {
    if (decision.scope == InteractiveConnectionDecisionScope::application) return appPath(decision);
    // The comparison is by name, not by id. A block decision for a process named Foo reads "Block
    // destination · Foo".
    const std::string app = decision.process.name == InteractiveConnectionDecisionListViewModel::kAllApplicationsName
                                ? std::string("all applications")
                                : decision.process.name;
    return std::string(decision.action == DecisionAction::allow ? "Allow" : "Block") + " destination \u00b7 " + app;
}

QString subjectSymbol(const Decision& decision) {
    if (decision.scope == InteractiveConnectionDecisionScope::application) return QStringLiteral("app");
    // A destination decision that carries no destination object gets the same symbol as one known
    // only by address.
    return decision.destination && decision.destination->hostname ? QStringLiteral("network") : QStringLiteral("number");
}

}  // namespace decision_row

namespace {

// Trimmed and lower-cased; empty never matches.
std::string keyOf(std::string_view text) { return lowercased(trimmed(text)); }
// Checking one key for emptiness is enough, since two equal keys are either both empty or both
// filled.
bool sameKey(const std::optional<std::string>& a, const std::string& b) {
    if (!a) return false;
    auto key = keyOf(*a);
    return !key.empty() && key == keyOf(b);
}

// None for a decision that stands for every app.
std::optional<cg::RuleAppScope> scopeOf(const Decision& decision) {
    // The reserved id is the sign of an all-apps decision; the matching code and addRule both rely
    // on the missing scope to mean every app.
    if (decision.process.id == InteractiveConnectionDecisionListViewModel::kAllApplicationsID) return std::nullopt;
    return cg::RuleAppScope::fromSnapshot(decision.process.id, decision.process.executablePath, decision.process.appPath);
}

// Compares text only, without bringing hosts into normal form. A decision that has just a
// destination id, with no destination object, agrees with no rule here.
bool hostAgrees(const cg::detail::RuleFields& rule, const Decision& decision) {
    if (!rule.domain || !decision.destination) return false;
    const auto key = keyOf(*rule.domain);
    if (key.empty()) return false;
    const auto& d = *decision.destination;
    return (d.hostname && key == keyOf(*d.hostname)) || key == keyOf(d.ip);
}

// A rule without an app scope agrees only with an all-apps decision, and a rule with one only with
// a decision limited to an app. Equal executable paths settle it at once, even if the app paths
// differ; otherwise both sides need an app path and these must be equal.
bool appAgrees(const cg::detail::RuleFields& rule, const std::optional<cg::RuleAppScope>& scope) {
    if (!rule.appScope()) return !scope;
    if (!scope) return false;
    const auto ruleExecutable = keyOf(rule.appScope()->executablePath);
    if (!ruleExecutable.empty() && ruleExecutable == keyOf(scope->executablePath)) return true;
    if (!rule.appScope()->appPath || !scope->appPath) return false;
    const auto ruleApp = keyOf(*rule.appScope()->appPath);
    return !ruleApp.empty() && ruleApp == keyOf(*scope->appPath);
}

bool belongs(const cg::detail::RuleFields& rule, const Decision& decision) {
    if (decision.scope == InteractiveConnectionDecisionScope::application) {
        // A rule that names a domain is narrower than a decision about the whole app, so it must
        // not be taken for that decision's rule.
        if (rule.domain) return false;
        const auto& p = decision.process;
        // The process id is compared as well because it may itself be a path: snapshotOf sets it
        // to the app path or, without one, to the executable path.
        if (sameKey(rule.executablePath(), p.executablePath) || sameKey(rule.executablePath(), p.id)) return true;
        return (p.appPath && sameKey(rule.appPath(), *p.appPath)) || sameKey(rule.appPath(), p.id);
    }
    return appAgrees(rule, scopeOf(decision)) && hostAgrees(rule, decision);
}

// The second pass for a decision limited to one app whose rule was not found: a rule limited
// to the same app whose domain is the same host in normal form (a trailing dot, another
// spelling of an address). Never a rule for all apps or for another app: those still decide
// other apps' connections.
bool belongsByHost(const cg::detail::RuleFields& rule, const cg::RuleAppScope& scope, const Decision& decision) {
    if (!rule.domain || !rule.appScope() || !decision.destination || !rule.appScope()->isSameApp(scope)) return false;
    const auto domain = cg::RuleDomainNormalizer::normalized(*rule.domain);
    // Without this check, a domain and a host that both normalise to nothing would count as equal.
    if (domain.empty()) return false;
    const auto& d = *decision.destination;
    return (d.hostname && domain == cg::RuleDomainNormalizer::normalized(*d.hostname)) || domain == cg::RuleDomainNormalizer::normalized(d.ip);
}

// Gives the ids of the rules that stand for the decision; one template serves allow and block
// rules. The looser host pass runs only if the strict pass found nothing, so an exact match never
// pulls in rules with other spellings. It is also skipped for whole-app decisions and for all-apps
// decisions, which have no scope.
template <typename Rule>
std::vector<cg::UUID> matching(const Decision& decision, const std::vector<Rule>& rules, bool hostFallback) {
    std::vector<cg::UUID> ids;
    for (const auto& rule : rules) {
        if (belongs(rule, decision)) ids.push_back(rule.id);
    }
    const auto scope = scopeOf(decision);
    if (ids.empty() && hostFallback && decision.scope == InteractiveConnectionDecisionScope::destination && scope) {
        for (const auto& rule : rules) {
            if (belongsByHost(rule, *scope, decision)) ids.push_back(rule.id);
        }
    }
    return ids;
}

// Only text that parses as an IPv4 or IPv6 address: domains such as "cafe.de" are made of hex
// letters and dots too.
bool isAddress(const std::string& text) { return cg::normalizedIPAddress(text).has_value(); }

// A program from optional paths; none without either.
std::optional<cg::InteractiveConnectionProcessSnapshot> snapshotOf(const std::optional<std::string>& executablePath,
                                                                  const std::optional<std::string>& appPath, const std::string& name) {
    // Paths that are blank after trimming count as absent.
    std::optional<std::string> e, a;
    if (executablePath) {
        if (auto t = trimmed(*executablePath); !t.empty()) e = t;
    }
    if (appPath) {
        if (auto t = trimmed(*appPath); !t.empty()) a = t;
    }
    if (!e && !a) return std::nullopt;
    cg::InteractiveConnectionProcessSnapshot snapshot;
    // The app path is preferred as the id, and either path fills in for the other where one is
    // required. With only the executable "/opt/foo/foo", id and executablePath are both that path
    // and appPath stays unset.
    snapshot.id = a ? *a : *e;
    snapshot.appPath = a;
    snapshot.executablePath = e ? *e : *a;
    snapshot.name = name;
    return snapshot;
}

// Stands in for the process when a domain rule names no app. Its id is the one scopeOf looks for,
// so a rule later built from such a decision again has no app scope.
cg::InteractiveConnectionProcessSnapshot allApplications() {
    cg::InteractiveConnectionProcessSnapshot snapshot;
    snapshot.id = InteractiveConnectionDecisionListViewModel::kAllApplicationsID;
    snapshot.name = InteractiveConnectionDecisionListViewModel::kAllApplicationsName;
    snapshot.executablePath = std::string(cg::Process::systemNetworkProcessBlockIdentifier);
    return snapshot;
}

}  // namespace

InteractiveConnectionDecisionListViewModel::Services InteractiveConnectionDecisionListViewModel::sharedServices() {
    return {&cg::InteractiveConnectionDecisionStore::shared(), &cg::AllowRuleService::shared(), &cg::BlockRuleService::shared(),
            cg::NotificationCenter::defaultCenter(), cg::platform::WallClock::system()};
}

InteractiveConnectionDecisionListViewModel::InteractiveConnectionDecisionListViewModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    // Only the clock and the notification centre have defaults. The store must be set by the
    // caller, since reload uses it right away.
    if (!services_.wallClock) services_.wallClock = cg::platform::WallClock::system();
    if (!services_.center) services_.center = cg::NotificationCenter::defaultCenter();
    reload();
    // The block passed to the main thread may run after this object is gone. It holds only a weak
    // reference to the anchor and touches the object only if the anchor is still alive.
    std::weak_ptr<int> weak = anchor_;
    observer_ = services_.center->addObserver(names::InteractiveConnectionDecisionsDidChangeNotification, [this, weak](const auto&) {
        cg::runOnMainThread([this, weak] {
            if (weak.lock()) reload();
        });
    });
}

InteractiveConnectionDecisionListViewModel::~InteractiveConnectionDecisionListViewModel() {
    // The observer goes first so that no new reload is requested; dropping the anchor then turns
    // reloads that are still queued into no-ops.
    observer_.reset();
    anchor_.reset();
}

void InteractiveConnectionDecisionListViewModel::setDecisions(std::vector<Decision> decisions) {
    decisions_ = std::move(decisions);
    emit decisionsChanged();
}

void InteractiveConnectionDecisionListViewModel::setErrorMessage(std::optional<QString> message) {
    errorMessage_ = std::move(message);
    emit errorMessageChanged();
}

void InteractiveConnectionDecisionListViewModel::reload() {
    // The store is refreshed before its decisions are copied. The list is replaced as a whole and
    // decisionsChanged is emitted even if nothing differs.
    services_.store->reload();
    setDecisions(services_.store->decisions());
}

void InteractiveConnectionDecisionListViewModel::postBlockRulesDidChange() {
    services_.center->postMainThread(names::BlockRulesDidChangeNotification);
}

// Deletes the decisions and their rules and returns the id of the row to select next, or nothing
// if the store fails or the list ends up empty. The removed rows are copied first because
// deleteRules needs their app and host after the store has dropped them.
std::optional<cg::UUID> InteractiveConnectionDecisionListViewModel::removeDecisionsReturningNext(const std::set<cg::UUID>& ids) {
    std::vector<Decision> removed;
    std::optional<std::size_t> anchor;
    for (std::size_t i = 0; i < decisions_.size(); ++i) {
        if (!ids.count(decisions_[i].id)) continue;
        removed.push_back(decisions_[i]);
        if (!anchor) anchor = i;
    }
    // On failure the rules stay untouched, so a decision that is still stored keeps the rule that
    // enforces it.
    if (auto error = services_.store->removeDecisionIDs(ids)) {
        setErrorMessage(QString::fromStdString(error.message()));
        return std::nullopt;
    }
    deleteRules(removed, true);
    reload();
    if (decisions_.empty()) return std::nullopt;
    // The index of the first removed row now points at the row that followed, if the order is
    // kept: removing rows 1 and 3 of five returns the former row 2. Removing the last of three
    // gives min(2, 1), the new last row. Ids that are not in the list give the first row. The
    // empty check above keeps size() - 1 from wrapping around.
    return decisions_[std::min(anchor.value_or(0), decisions_.size() - 1)].id;
}

// Builds a decision with a new id from a rule. A domain that is not blank makes it a destination
// decision, for the app in the rule's scope or for all apps; otherwise it is a whole-app decision,
// and a rule without any usable path gives nothing. appName is used only in the whole-app case.
std::optional<Decision> InteractiveConnectionDecisionListViewModel::decisionFromRule(const cg::detail::RuleFields& rule,
                                                                                     const std::string& appName,
                                                                                     DecisionAction action) const {
    const double now = services_.wallClock->secondsSince1970();
    Decision decision;
    decision.id = cg::UUID::random();
    decision.action = action;
    decision.createdAt = now;
    const auto domain = rule.domain ? trimmed(*rule.domain) : std::string();
    if (!domain.empty()) {
        const bool address = isAddress(domain);
        auto destination = cg::InteractiveConnectionDestination::make(address ? std::nullopt : std::optional<std::string>(domain),
                                                                      address ? domain : "<unknown>", std::nullopt, std::nullopt, "any",
                                                                      1, now, now);
        std::optional<cg::InteractiveConnectionProcessSnapshot> process;
        if (rule.appScope()) process = snapshotOf(rule.appScope()->executablePath, rule.appScope()->appPath, rule.appScope()->appName());
        decision.process = process ? *process : allApplications();
        decision.alertID = decision.process.id;
        decision.destinationID = destination.id;
        decision.scope = InteractiveConnectionDecisionScope::destination;
        decision.destination = std::move(destination);
        return decision;
    }
    auto process = snapshotOf(rule.executablePath(), rule.appPath(), appName);
    if (!process) return std::nullopt;
    decision.process = *process;
    decision.alertID = process->id;
    decision.scope = InteractiveConnectionDecisionScope::application;
    return decision;
}

// Records decisions only and adds no rules to the rule service. The result counts the converted
// rules: three rules of which one has neither a domain nor a path give 2. It is 0 if nothing
// converts or the store fails.
int InteractiveConnectionDecisionListViewModel::importAllowRules(const std::vector<cg::AllowRule>& rules) {
    std::vector<Decision> converted;
    for (const auto& rule : rules) {
        if (auto d = decisionFromRule(rule, rule.appName(), DecisionAction::allow)) converted.push_back(std::move(*d));
    }
    if (converted.empty()) return 0;
    if (auto error = services_.store->importDecisions(converted)) {
        setErrorMessage(QString::fromStdString(error.message()));
        return 0;
    }
    reload();
    return static_cast<int>(converted.size());
}

int InteractiveConnectionDecisionListViewModel::importBlockRules(const std::vector<cg::BlockRule>& rules) {
    // The block list is switched on before any conversion, so it is on even if no rule converts or
    // the store then refuses the import.
    if (!rules.empty() && !services_.blockRules->isBlockListEnabled()) {
        services_.blockRules->setIsBlockListEnabled(true);
        postBlockRulesDidChange();
    }
    std::vector<Decision> converted;
    for (const auto& rule : rules) {
        if (auto d = decisionFromRule(rule, rule.appName(), DecisionAction::block)) converted.push_back(std::move(*d));
    }
    if (converted.empty()) return 0;
    if (auto error = services_.store->importDecisions(converted)) {
        setErrorMessage(QString::fromStdString(error.message()));
        return 0;
    }
    reload();
    return static_cast<int>(converted.size());
}

std::vector<cg::UUID> InteractiveConnectionDecisionListViewModel::matchingRuleIDs(const Decision& decision,
                                                                                 const std::vector<cg::AllowRule>& rules, bool hostFallback) {
    return matching(decision, rules, hostFallback);
}

std::vector<cg::UUID> InteractiveConnectionDecisionListViewModel::matchingRuleIDs(const Decision& decision,
                                                                                 const std::vector<cg::BlockRule>& rules, bool hostFallback) {
    return matching(decision, rules, hostFallback);
}

// Creates the rule that enforces a decision. A whole-app decision fills the executable and app
// path and leaves domain and scope unset; a destination decision does the reverse. A destination
// decision without a usable host, address or id adds no rule.
void InteractiveConnectionDecisionListViewModel::addRule(const Decision& decision) {
    std::optional<std::string> domain, executable, appPath;
    std::optional<cg::RuleAppScope> scope;
    if (decision.scope == InteractiveConnectionDecisionScope::application) {
        auto e = trimmed(decision.process.executablePath);
        // A blank executable path is replaced by the process id, which belongs also compares, so
        // the rule can be found again later.
        executable = e.empty() ? decision.process.id : e;
        appPath = decision.process.appPath;
    } else {
        std::optional<std::string> target;
        if (decision.destination) {
            target = decision.destination->hostname ? *decision.destination->hostname : decision.destination->ip;
        } else {
            target = decision.destinationID;
        }
        if (!target || trimmed(*target).empty()) return;
        // In the form the rule indexes match: a decision from an imported file may name a host in any script.
        domain = cg::RuleDomainNormalizer::normalized(*target);
        scope = scopeOf(decision);
    }
    if (decision.action == DecisionAction::block) {
        services_.blockRules->addRules({cg::BlockRule(domain, executable, appPath, scope)});
        // The notification follows both the new rule and the switch, so a listener that reads the
        // service then sees the two together.
        if (!services_.blockRules->isBlockListEnabled()) services_.blockRules->setIsBlockListEnabled(true);
        postBlockRulesDidChange();
    } else {
        services_.allowRules->addRules({cg::AllowRule(domain, executable, appPath, scope)});
    }
}

// Deletes the rules that stand for these decisions, looking only among rules with the decision's
// own action. Ids are gathered in sets first, so a rule matched by two decisions is deleted once,
// and nothing is deleted or posted when no rule matches.
void InteractiveConnectionDecisionListViewModel::deleteRules(const std::vector<Decision>& decisions, bool hostFallback) {
    std::unordered_set<cg::UUID> blockIDs, allowIDs;
    const auto blockRules = services_.blockRules->blockRules();
    for (const auto& d : decisions) {
        if (d.action != DecisionAction::block) continue;
        for (const auto& id : matchingRuleIDs(d, blockRules, hostFallback)) blockIDs.insert(id);
    }
    if (!blockIDs.empty()) {
        services_.blockRules->deleteRules(blockIDs);
        postBlockRulesDidChange();
    }
    const auto allowRules = services_.allowRules->allowRules();
    for (const auto& d : decisions) {
        if (d.action != DecisionAction::allow) continue;
        for (const auto& id : matchingRuleIDs(d, allowRules, hostFallback)) allowIDs.insert(id);
    }
    if (!allowIDs.empty()) services_.allowRules->deleteRules(allowIDs);
}

// Turns allow into block and block into allow for each decision. The copy keeps its id but loses
// its origin. If the store refuses one, its rules are left as they are and the loop goes on with
// the next.
void InteractiveConnectionDecisionListViewModel::changeDecisions(const std::vector<Decision>& decisions) {
    for (const auto& old : decisions) {
        Decision changed = old;
        changed.action = old.action == DecisionAction::allow ? DecisionAction::block : DecisionAction::allow;
        changed.origin.reset();
        if (auto error = services_.store->record(changed)) {
            setErrorMessage(QString::fromStdString(error.message()));
            continue;
        }
        // The old rule is removed with the host fallback, since one left behind in another
        // spelling would still contradict the new action. Rules that already have the new action
        // are removed by strict match only, to avoid a duplicate of the one added next. Flipping a
        // block on "example.com" thus drops its block rule, drops an equal allow rule and adds one
        // allow rule.
        deleteRules({old}, true);
        deleteRules({changed}, false);
        addRule(changed);
    }
    reload();
}

std::vector<Decision> InteractiveConnectionDecisionListViewModel::decisionsWithAction(DecisionAction action) const {
    std::vector<Decision> out;
    for (const auto& d : decisions_) {
        if (d.action == action) out.push_back(d);
    }
    return out;
}

std::set<cg::UUID> InteractiveConnectionDecisionListViewModel::visibleDecisionIDs(InteractiveDecisionFilter filter) const {
    const auto shown = actions(filter);
    std::set<cg::UUID> ids;
    for (const auto& d : decisions_) {
        if (std::find(shown.begin(), shown.end(), d.action) != shown.end()) ids.insert(d.id);
    }
    return ids;
}

// Keeps the order of the list, not that of the ids, and skips ids that are no longer in it.
std::vector<Decision> InteractiveConnectionDecisionListViewModel::decisionsWithIDs(const std::set<cg::UUID>& ids) const {
    std::vector<Decision> out;
    for (const auto& d : decisions_) {
        if (ids.count(d.id)) out.push_back(d);
    }
    return out;
}

std::vector<std::string> InteractiveConnectionDecisionListViewModel::revealablePaths(const std::vector<Decision>& decisions) {
    std::vector<std::string> paths;
    for (const auto& d : decisions) {
        if (d.scope != InteractiveConnectionDecisionScope::application) continue;
        const auto path = decision_row::appPath(d);
        std::error_code ec;
        // The overload with an error code keeps a failed lookup from throwing; such a path is
        // treated as missing.
        if (!path.empty() && std::filesystem::exists(path, ec)) paths.push_back(path);
    }
    return paths;
}

// Gives one line per decision in the given order, with no line break at the end. A destination
// decision with neither destination nor id leaves an empty line, so the lines still correspond to
// the rows.
QString InteractiveConnectionDecisionListViewModel::copyText(const std::vector<Decision>& decisions) {
    QStringList lines;
    for (const auto& d : decisions) {
        std::string line;
        if (d.scope == InteractiveConnectionDecisionScope::destination) {
            line = d.destination ? d.destination->endpointDescription() : d.destinationID.value_or("");
        } else {
            line = decision_row::appPath(d);
        }
        lines << QString::fromStdString(line);
    }
    return lines.join('\n');
}

// Ids that have left the list are ignored, and if none remain the menu is empty. One decision gets
// a plain switch, several get one entry per direction.
std::vector<MenuItem> InteractiveConnectionDecisionListViewModel::contextMenu(const std::set<cg::UUID>& ids) const {
    const auto chosen = decisionsWithIDs(ids);
    if (chosen.empty()) return {};
    std::vector<MenuItem> menu;
    if (chosen.size() == 1) {
        const bool blocks = chosen.front().action == DecisionAction::block;
        menu.push_back({blocks ? "Allow it" : "Block it", blocks ? "checkmark.shield.fill" : "hand.raised.fill", "change"});
    } else {
        const auto blocked = std::count_if(chosen.begin(), chosen.end(), [](const auto& d) { return d.action == DecisionAction::block; });
        const auto allowed = static_cast<long>(chosen.size()) - blocked;
        // With three chosen and two of them blocked, the entries read "Allow 2 Blocked" and "Block
        // 1 Allowed". A direction with a count of 0 stays in the menu with its flag false.
        menu.push_back({QStringLiteral("Allow %1 Blocked").arg(blocked), "checkmark.shield.fill", "allowBlocked", blocked > 0});
        menu.push_back({QStringLiteral("Block %1 Allowed").arg(allowed), "hand.raised.fill", "blockAllowed", allowed > 0});
    }
    menu.push_back(MenuItem::separator());
    menu.push_back({"Copy", "doc.on.doc", "copy"});
    // Offered only if at least one chosen whole-app decision has a path that exists now;
    // destination decisions never add one.
    if (!revealablePaths(chosen).empty()) menu.push_back({"Show in File Manager", "folder", "reveal"});
    menu.push_back(MenuItem::separator());
    menu.push_back({chosen.size() == 1 ? QStringLiteral("Delete") : QStringLiteral("Delete %1 Decisions").arg(chosen.size()), "trash",
                    "delete", true, true});
    return menu;
}

}  // namespace brenvik::viewmodels
