/*
 * Turns cached verdicts, rules and process state into what the activity table shows: row status,
 * button titles, tooltips, panel messages, context menus, traffic scopes and the map layout. The
 * free functions keep no state and read the view models and the RowStatusSources callbacks they
 * are given. ActivityTableActions holds references to the three list models, so they must outlive
 * it. It builds a menu from the row's present state and reads that state again when an action
 * runs, so the mapping from status to title must agree with the one from status to action. Effects
 * outside the models, such as copying text or opening a popover, go through hooks that may be left
 * unset.
 */
#include "viewmodels/activity_table.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "blocklist/blocklist_service.h"
#include <cctype>
#include "foundation/encryption_service.h"
#include "policy/connection_policy_service.h"
#include "services/interactive_connection_alert_center.h"
#include "services/running_process_monitor.h"
#include "services/until_quit_block_service.h"
#include "viewmodels/rule_actions.h"

namespace brenvik::viewmodels {

using Kind = HierarchicalTableItem::Kind;

namespace {

// Passes the length explicitly because a string_view need not end in a null character.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// True for an empty string too, since all_of holds on an empty range. The unsigned char parameter
// matters: isspace is undefined for negative values, which UTF-8 bytes can be where char is
// signed.
bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The single mapping from a process's rule status to the change a click makes, shared by the
// context menu and the row button. The menu titles in contextMenu repeat the same four cases in
// words, so a change here needs the same change there, or an entry would do something other than
// it says.
ProcessRuleAction processActionFor(RuleBlockStatus status) {
    switch (status) {
        case RuleBlockStatus::blockedWithoutRule: return ProcessRuleAction::allowApp;
        case RuleBlockStatus::allowedByRule: return ProcessRuleAction::stopAllowingApp;
        case RuleBlockStatus::notBlocked: return ProcessRuleAction::blockApp;
        case RuleBlockStatus::blockedByRule: return ProcessRuleAction::unblockApp;
    }
    // Reached only with a value outside the listed cases. Leaving out a default label lets the
    // compiler warn when a new status is not handled.
    return ProcessRuleAction::blockApp;
}

// UTF-8 text, so it has to be converted with QString::fromUtf8; fromLatin1 would turn the two-byte
// dot into two characters.
const char* const kSeparator = " \u00B7 ";

// The action is one of the activity_action constants. The same text comes back to
// ActivityTableActions::perform, which compares it as a string, so it is an identifier and never
// shown or translated.
MenuItem entry(QString title, QString symbol, const char* action, bool enabled = true) {
    MenuItem item;
    item.title = std::move(title);
    item.symbol = std::move(symbol);
    item.actionID = QString::fromLatin1(action);
    item.enabled = enabled;
    return item;
}

}  // namespace

// ---- row status ----

ConnectionRowStatusLook statusLook(ConnectionRowStatus status) {
    // Both indicator functions take the row's tooltip from here, so a status reads the same on
    // process and connection rows.
    switch (status) {
        case ConnectionRowStatus::active:
            return {QStringLiteral("circle.fill"), Tint::green, false, QStringLiteral("Active"),
                    QStringLiteral("Allowed, and the app is running")};
        case ConnectionRowStatus::closed:
            return {QStringLiteral("circle"), Tint::secondary, false, QStringLiteral("Closed"),
                    QStringLiteral("Allowed, but the app isn't running")};
        case ConnectionRowStatus::blocked:
            return {QStringLiteral("circle.fill"), Tint::red, false, QStringLiteral("Blocked"), QStringLiteral("Blocked by your rules")};
        case ConnectionRowStatus::waiting:
            return {QStringLiteral("clock.fill"), Tint::yellow, true, QStringLiteral("Waiting"),
                    QStringLiteral("Waiting for your approval")};
    }
    return {};
}

// Wires the callbacks to the app's shared services. Each lambda looks its service up when it is
// called, not here, so building the sources touches none of them. A caller can supply its own
// callbacks instead, and those that read them cope with an unset one.
RowStatusSources RowStatusSources::shared() {
    RowStatusSources s;
    s.verdict = [](const cg::Flow* flow, const cg::Process* process) {
        // Reads the cached decision, as this runs for rows being drawn.
        return cg::ConnectionPolicyService::shared().cachedDecision(flow, process);
    };
    s.hasPendingAlert = [](const cg::Process& process) {
        return services::InteractiveConnectionAlertCenter::shared().pendingAlert(process).has_value();
    };
    s.isRunning = [](const cg::Process& process) { return services::RunningProcessMonitor::shared().isRunning(process); };
    s.blocklistName = [](std::optional<std::string_view> hostname, std::string_view ip) -> std::optional<std::string> {
        auto match = cg::BlocklistService::shared()->match(hostname, ip);
        if (!match) return std::nullopt;
        return match->listName;
    };
    s.canBlockUntilQuit = [](const cg::Process& process) { return services::UntilQuitBlockService::shared().canBlockUntilQuit(process); };
    return s;
}

// Combines two separate answers: the status comes from the pending alert, the verdict and whether
// the process runs, while the button comes from the rules through blockStatus. With unset
// callbacks the verdict counts as allowed, no alert is pending and the process counts as running,
// which gives an active row.
RowIndicator processIndicator(const RowStatusSources& sources, const BlockListViewModel& blockList, const cg::Process& process) {
    RowIndicator r;
    const auto verdict = sources.verdict ? sources.verdict(nullptr, &process) : cg::ConnectionPolicyDecision::allowed;
    // Tested before the verdict, so a process with an open alert shows as waiting even if its
    // verdict is a blocked one.
    if (sources.hasPendingAlert && sources.hasPendingAlert(process)) {
        r.status = ConnectionRowStatus::waiting;
    } else if (cg::isBlocked(verdict)) {
        r.status = ConnectionRowStatus::blocked;
    } else {
        r.status = (!sources.isRunning || sources.isRunning(process)) ? ConnectionRowStatus::active : ConnectionRowStatus::closed;
    }
    r.labelTooltip = statusLook(r.status).tooltip;
    r.blockStatus = blockList.blockStatus(nullptr, &process);
    // The title follows the rule status, not r.status. An allowed process that has quit is shown
    // as closed and still offers Block.
    switch (r.blockStatus) {
        case RuleBlockStatus::allowedByRule:
        case RuleBlockStatus::notBlocked: r.buttonTitle = QStringLiteral("Block"); break;
        case RuleBlockStatus::blockedWithoutRule: r.buttonTitle = QStringLiteral("Unblock"); break;
        case RuleBlockStatus::blockedByRule:
            r.buttonTitle = blockList.connectionHandlingMode() == cg::ConnectionHandlingMode::blockAll ? QStringLiteral("Unblock")
                                                                                                       : QStringLiteral("Allow");
            break;
    }
    // While an alert is open the user answers there. performRowButton checks this flag too, so a
    // click that arrives anyway changes nothing.
    r.buttonEnabled = r.status != ConnectionRowStatus::waiting;
    return r;
}

std::string flowDestination(const cg::Flow& flow) { return flow.hostname() ? *flow.hostname() : flow.ip(); }

// The connection counterpart of processIndicator. The parent may be null for a connection with no
// known process: then no alert or running state can be looked up, and the row is either blocked or
// active, never waiting or closed.
RowIndicator flowIndicator(const RowStatusSources& sources, const BlockListViewModel& blockList, const cg::Flow& flow,
                           const cg::Process* parent) {
    RowIndicator r;
    const auto verdict = sources.verdict ? sources.verdict(&flow, parent) : cg::ConnectionPolicyDecision::allowed;
    if (parent && sources.hasPendingAlert && sources.hasPendingAlert(*parent)) {
        r.status = ConnectionRowStatus::waiting;
    } else if (cg::isBlocked(verdict)) {
        r.status = ConnectionRowStatus::blocked;
    } else if (!parent) {
        r.status = ConnectionRowStatus::active;
    } else {
        r.status = (!sources.isRunning || sources.isRunning(*parent)) ? ConnectionRowStatus::active : ConnectionRowStatus::closed;
    }
    std::optional<std::string> listName;
    // Only this verdict is worth a search through the lists. If no list matches any more, or the
    // callback is unset, listName stays empty and the tooltip falls back to the general text for
    // the status.
    if (verdict == cg::ConnectionPolicyDecision::blockedBySubscribedBlocklist && sources.blocklistName) {
        const std::optional<std::string_view> host = flow.hostname() ? std::optional<std::string_view>(*flow.hostname()) : std::nullopt;
        listName = sources.blocklistName(host, flow.ip());
    }
    r.labelTooltip = listName ? QStringLiteral("Blocked by the blocklist \u201C%1\u201D. Allow it to make an exception.").arg(q(*listName))
                              : statusLook(r.status).tooltip;
    // Kept apart from the status because a waiting row can also have a blocked verdict.
    // performRowButton passes this flag on to choose between allowing and blocking.
    r.flowBlocked = cg::isBlocked(verdict);
    const QString destination = q(flowDestination(flow));
    if (r.flowBlocked) {
        r.buttonTitle = blockList.connectionHandlingMode() == cg::ConnectionHandlingMode::blockAll ? QStringLiteral("Unblock")
                                                                                                   : QStringLiteral("Allow");
        // The two-argument form of arg replaces both markers in one pass. With two chained calls,
        // a process name that contains "%2" would swallow the destination.
        r.buttonTooltip = parent ? QStringLiteral("Allow %1 to connect to %2.").arg(q(parent->name()), destination)
                                 : QStringLiteral("Allow %1").arg(destination);
    } else {
        r.buttonTitle = QStringLiteral("Block");
        r.buttonTooltip = parent ? QStringLiteral("Block %1 from connecting to %2. Other apps aren't affected.").arg(q(parent->name()), destination)
                                 : QStringLiteral("Block %1").arg(destination);
    }
    r.buttonEnabled = r.status != ConnectionRowStatus::waiting;
    return r;
}

// ---- panel content ----

ActivityContent activityContent(const FlowListViewModel& model) {
    // The order decides which message wins. Rows always show the table; with no rows, a search
    // text is blamed before an outcome filter, and only with neither is there said to be no
    // activity. A search combined with the blocked filter therefore gives noResults.
    if (!model.filteredTableItems().empty()) return ActivityContent::table;
    if (!model.searchText().empty()) return ActivityContent::noResults;
    if (!model.isConnectionOutcomeFilterEnabled()) return ActivityContent::noNetworkActivity;
    return ActivityContent::outcomeEmpty;
}

QString noResultsMessage(const std::string& searchText, cg::RecentFlowsTimeInterval interval) {
    // Both values go in with one arg call, so a search for "%2" is quoted as typed. The interval
    // name is lowercased because it stands in mid-sentence: a display name "Last Hour" would read
    // "in the last hour".
    return QStringLiteral("No processes or network connections match '%1' in the %2")
        .arg(q(searchText), q(timeIntervalDisplayName(interval)).toLower());
}

QString noNetworkActivityMessage(cg::NetworkExtensionHealth health) {
    return cg::isWarning(health) ? QStringLiteral("New connections will appear here once Brenvik is filtering again")
                                 : QStringLiteral("Network connections will appear here when apps start making requests");
}

// Returns copies in Block List order, so the result stays valid when the list changes later.
std::vector<cg::BlockRule> blockRulesMatchingSearch(const BlockListViewModel& blockList, const std::string& searchText) {
    std::vector<cg::BlockRule> out;
    for (const auto& rule : blockList.blockRules()) {
        if (rule.matchesSearch(searchText)) out.push_back(rule);
    }
    return out;
}

QString blockListMatchSubtitle(bool isBlockListEnabled) {
    return isBlockListEnabled ? QStringLiteral("Blocked by the Block List") : QStringLiteral("On the Block List, which is off");
}

QString blockListMatchTitle(const cg::BlockRule& rule) {
    // A rule with an executable path is titled as an app even if it also has a domain. The title
    // falls back from the app name to the display path and then to a fixed text, so it is not left
    // empty for want of a name.
    if (rule.executablePath()) {
        const std::string name = rule.appName();
        if (!name.empty()) return q(name);
        if (auto path = rule.displayExecutablePath()) return q(*path);
        return QStringLiteral("Unknown App");
    }
    return rule.domain ? q(*rule.domain) : QStringLiteral("Unknown Domain");
}

OutcomeFilterLook outcomeFilterLook(cg::ConnectionOutcomeFilterTarget target, bool isActive) {
    // Any target other than blocked is treated as allowed.
    const bool blocked = target.value() == cg::ConnectionOutcomeFilterTarget::blocked;
    OutcomeFilterLook look;
    look.symbol = blocked ? QStringLiteral("xmark.octagon.fill") : QStringLiteral("checkmark.circle.fill");
    // An inactive filter keeps the default tint of OutcomeFilterLook; colour marks only the active
    // one.
    if (isActive) look.tint = blocked ? Tint::red : Tint::green;
    // The tooltip tells what a click will do, so an active filter offers to show everything again,
    // while accessibilityValue tells the present state.
    look.tooltip = isActive  ? QStringLiteral("Show all connections")
                   : blocked ? QStringLiteral("Show blocked connections only")
                             : QStringLiteral("Show allowed connections only");
    look.accessibilityValue = isActive ? QStringLiteral("On") : QStringLiteral("Off");
    look.emptySymbol = blocked ? QStringLiteral("xmark.octagon") : QStringLiteral("checkmark.circle");
    look.emptyTitle = blocked ? QStringLiteral("No Blocked Connections") : QStringLiteral("No Allowed Connections");
    return look;
}

// ---- traffic ----

namespace {

// Every scope below builds its process key here, so the app, address and destination scopes of one
// process agree on the key.
std::string processKey(const cg::Process& p) { return cg::TrafficSubject::processKeyFor(p.bundleID(), p.executablePath()); }

}  // namespace

// Names the traffic a row stands for. Process and IP header rows must carry a process, which is
// dereferenced unchecked; a connection without one has no key to count under and gives nullopt.
std::optional<cg::TrafficScope> trafficScope(const HierarchicalTableItem& item) {
    switch (item.kind()) {
        case Kind::systemProcessesHeader: {
            std::vector<std::string> keys;
            for (const auto& p : item.processes()) keys.push_back(processKey(*p));
            // One scope covers all the grouped processes, so the header shows their traffic
            // together.
            return cg::TrafficScope::apps(std::move(keys));
        }
        case Kind::process: return cg::TrafficScope::app(processKey(*item.processRef()));
        case Kind::ipHeader: return cg::TrafficScope::ipAddresses(processKey(*item.processRef()));
        case Kind::ipFlow:
        case Kind::flow:
            if (!item.processRef()) return std::nullopt;
            return cg::TrafficScope::destination(cg::trafficSubject(*item.flowRef(), processKey(*item.processRef())));
    }
    return std::nullopt;
}

std::optional<TrafficTarget> trafficTarget(const HierarchicalTableItem& item) {
    // Must come first: a nullopt scope ends the function for connections without a process, which
    // is why the connection case below may dereference processRef without a check.
    auto scope = trafficScope(item);
    if (!scope) return std::nullopt;
    TrafficTarget t{*scope, {}, std::nullopt, std::nullopt, std::nullopt};
    switch (item.kind()) {
        case Kind::systemProcessesHeader:
            t.title = QStringLiteral("System");
            t.subtitle = QStringLiteral("%1 processes").arg(item.processes().size());
            t.icon = cg::IconReference{cg::IconReference::Kind::symbol, "gearshape.2.fill"};
            break;
        case Kind::process: {
            const auto& p = *item.processRef();
            t.title = q(p.name());
            // Prefers the bundle ID, then a path that is not blank. With neither, the subtitle
            // stays unset rather than becoming an empty line.
            if (p.bundleID()) t.subtitle = q(*p.bundleID());
            else if (!blank(p.executablePath())) t.subtitle = q(p.executablePath());
            t.icon = p.appIconImage();
            break;
        }
        case Kind::ipHeader: {
            const auto& p = *item.processRef();
            t.title = QStringLiteral("IP Addresses");
            // For a process named "tool" with three addresses this gives "tool · 3 addresses".
            t.subtitle = q(p.name()) + QString::fromUtf8(kSeparator) + QStringLiteral("%1 addresses").arg(item.ips().size());
            t.icon = p.appIconImage();
            t.systemImage = QStringLiteral("number");
            break;
        }
        case Kind::ipFlow:
        case Kind::flow: {
            const auto& f = *item.flowRef();
            const auto& p = *item.processRef();
            t.title = q(flowDestination(f));
            QString sub = q(p.name());
            // The address is added only when the title is a host name. Without one,
            // flowDestination has already put the address in the title, and it would appear twice.
            if (f.hostname()) sub += QString::fromUtf8(kSeparator) + q(f.ip());
            t.subtitle = sub;
            t.icon = p.appIconImage();
            t.systemImage = f.hostname() ? QStringLiteral("globe") : QStringLiteral("number");
            break;
        }
    }
    return t;
}

std::vector<std::string> listedRegionCodes(const HierarchicalTableItem::List& items) {
    // The set drops duplicates and sorts, so the same regions give the same list whatever the row
    // order: flows in US, DE and US yield DE, US.
    std::set<std::string> codes;
    auto add = [&codes](const FlowList& flows) {
        for (const auto& f : flows) {
            if (f->regionCode()) codes.insert(*f->regionCode());
        }
    };
    // Takes a process's ordinary flows and, where it has them, those kept under its IP addresses.
    // Reading only the first would miss regions reached by bare address.
    auto addProcess = [&](const cg::Process& p) {
        add(p.flows());
        if (p.ips()) add(*p.ips());
    };
    // Walks just the items passed in, not their child rows, because the flows are read from the
    // process itself. Items that carry no process add nothing.
    for (const auto& item : items) {
        if (item.kind() == Kind::systemProcessesHeader) {
            for (const auto& p : item.processes()) addProcess(*p);
        } else if (item.processRef()) {
            addProcess(*item.processRef());
        }
    }
    return {codes.begin(), codes.end()};
}

// ---- context menu ----

ActivityTableActions::ActivityTableActions(FlowListViewModel& table, BlockListViewModel& blockList, AllowListViewModel& allowList,
                                           RowStatusSources sources, Hooks hooks)
    : table_(table), blockList_(blockList), allowList_(allowList), sources_(std::move(sources)), hooks_(std::move(hooks)) {}

// Picks the row that stands for a whole selection: the first id in the set's order, not
// necessarily the row under the pointer. It is looked up among the filtered items, so an empty set
// or a first id that is no longer listed gives nullopt, and then there is no menu and no action.
std::optional<HierarchicalTableItem> ActivityTableActions::menuRow(const RowIDSet& ids) const {
    if (ids.empty()) return std::nullopt;
    return HierarchicalTableItem::findItem(*ids.begin(), table_.filteredTableItems());
}

std::vector<MenuItem> ActivityTableActions::contextMenu(const RowIDSet& ids) const {
    auto row = menuRow(ids);
    if (!row) return {};
    std::vector<MenuItem> menu;
    // Counts the ids, not the rows found. Bandwidth belongs to one row, so with several selected
    // its entry stays visible but disabled.
    const bool single = ids.size() == 1;
    const MenuItem bandwidth = entry(QStringLiteral("Show Bandwidth\u2026"), QStringLiteral("chart.bar.xaxis"), activity_action::showBandwidth, single);
    const MenuItem map = entry(QStringLiteral("Show in Map"), QStringLiteral("map"), activity_action::showInMap);
    const MenuItem expand =
        entry(QStringLiteral("Expand All"), QStringLiteral("arrow.up.left.and.arrow.down.right"), activity_action::expandAll);
    const MenuItem collapse =
        entry(QStringLiteral("Collapse All"), QStringLiteral("arrow.down.right.and.arrow.up.left"), activity_action::collapseAll);
    // The checkmark stands for the sort being on; perform flips the same setting, so the entry
    // works as a toggle.
    const MenuItem sort = entry(QStringLiteral("Sort Alphabetically"),
                                table_.isSortedAlphabetically() ? QStringLiteral("checkmark") : QStringLiteral("line.3.horizontal.decrease"),
                                activity_action::sortAlphabetically);

    switch (row->kind()) {
        case Kind::process: {
            const cg::Process& p = *row->processRef();
            const RuleBlockStatus status = blockList_.blockStatus(nullptr, &p);
            QString title;
            QString symbol;
            // Each title describes the change processActionFor chooses for the same status, for
            // example notBlocked gives "Add to Block List" here and blockApp there.
            switch (status) {
                case RuleBlockStatus::blockedWithoutRule: title = QStringLiteral("Add to Allow List"); break;
                case RuleBlockStatus::allowedByRule: title = QStringLiteral("Remove from Allow List"); break;
                case RuleBlockStatus::notBlocked: title = QStringLiteral("Add to Block List"); break;
                case RuleBlockStatus::blockedByRule: title = QStringLiteral("Remove from Block List"); break;
            }
            const bool blockedNow = status == RuleBlockStatus::blockedWithoutRule || status == RuleBlockStatus::blockedByRule;
            symbol = blockedNow ? QStringLiteral("shield.slash") : QStringLiteral("hand.raised");
            menu.push_back(entry(title, symbol, activity_action::processRule));
            // Offered only to a process that nothing blocks yet, and only if the callback is set
            // and agrees. A process with an Allow List rule has the status allowedByRule and does
            // not get the entry.
            if (status == RuleBlockStatus::notBlocked && sources_.canBlockUntilQuit && sources_.canBlockUntilQuit(p)) {
                menu.push_back(entry(QStringLiteral("Block Until Quit"), QStringLiteral("hand.raised.circle"), activity_action::blockUntilQuit));
            }
            menu.push_back(MenuItem::separator());
            menu.push_back(bandwidth);
            menu.push_back(map);
            menu.push_back(MenuItem::separator());
            menu.push_back(entry(QStringLiteral("App Details\u2026"), QStringLiteral("info.circle"), activity_action::appDetails));
            const bool canCopy = !blank(p.executablePath());
            const bool canReveal = p.canRevealInFinder();
            // The separator is added only if at least one of the two entries follows; otherwise it
            // would stand directly next to the one added below.
            if (canCopy || canReveal) menu.push_back(MenuItem::separator());
            if (canCopy) menu.push_back(entry(QStringLiteral("Copy Path"), QStringLiteral("doc.on.doc"), activity_action::copyPath));
            if (canReveal) {
                menu.push_back(entry(QStringLiteral("Show In File Manager\u2026"), QStringLiteral("folder"), activity_action::showInFileManager));
            }
            menu.push_back(MenuItem::separator());
            menu.push_back(expand);
            menu.push_back(collapse);
            menu.push_back(MenuItem::separator());
            menu.push_back(sort);
            menu.push_back(MenuItem::separator());
            MenuItem del = entry(QStringLiteral("Delete"), QStringLiteral("trash"), activity_action::deleteRows);
            del.destructive = true;
            menu.push_back(del);
            break;
        }
        case Kind::flow:
        case Kind::ipFlow: {
            const cg::Flow& f = *row->flowRef();
            const cg::Process* owner = row->processRef().get();
            // Must be computed the same way as in perform, so that title and action agree. Without
            // a verdict callback the connection counts as not blocked and the entry offers to
            // block it.
            const bool blockedNow = sources_.verdict && cg::isBlocked(sources_.verdict(&f, owner));
            menu.push_back(entry(q(flowActionTitle(blockedNow, owner, blockList_)),
                                 blockedNow ? QStringLiteral("shield.slash") : QStringLiteral("hand.raised"), activity_action::flowRule));
            // The change for all apps is offered only beside the one for a single app. A
            // connection without an owner has no app to tell apart, and perform refuses the action
            // for it as well.
            if (owner) {
                const auto state = flowRuleStateInAllApps(f, blockList_, allowList_);
                QString title;
                switch (state) {
                    case AllAppsRuleAction::blockInAllApps: title = QStringLiteral("Block in All Apps"); break;
                    case AllAppsRuleAction::removeFromBlockList: title = QStringLiteral("Remove from Block List (All Apps)"); break;
                    case AllAppsRuleAction::allowInAllApps: title = QStringLiteral("Allow in All Apps"); break;
                    case AllAppsRuleAction::removeFromAllowList: title = QStringLiteral("Remove from Allow List (All Apps)"); break;
                }
                // The two changes that restrict the destination share the hand symbol, and the two
                // that open it up share the shield.
                const bool squares = state == AllAppsRuleAction::blockInAllApps || state == AllAppsRuleAction::removeFromAllowList;
                menu.push_back(entry(title, squares ? QStringLiteral("hand.raised.square.on.square") : QStringLiteral("checkmark.shield"),
                                     activity_action::flowRuleInAllApps));
            }
            menu.push_back(MenuItem::separator());
            menu.push_back(bandwidth);
            menu.push_back(map);
            menu.push_back(MenuItem::separator());
            menu.push_back(entry(f.hostname() ? QStringLiteral("Copy Domain") : QStringLiteral("Copy IP"), QStringLiteral("doc.on.doc"),
                                 activity_action::copyDestination));
            menu.push_back(MenuItem::separator());
            menu.push_back(expand);
            menu.push_back(collapse);
            menu.push_back(MenuItem::separator());
            menu.push_back(sort);
            break;
        }
        // Header rows stand for groups, so they get no entries for rules, copying or deleting.
        case Kind::systemProcessesHeader:
        case Kind::ipHeader:
            menu.push_back(bandwidth);
            menu.push_back(MenuItem::separator());
            menu.push_back(expand);
            menu.push_back(collapse);
            break;
    }
    return menu;
}

// Asks each top-level item for the codes under this one id, using a set of one. The item that does
// not contain the id is expected to add nothing, and the set removes repeats.
std::vector<std::string> ActivityTableActions::regionCodesOf(const RowID& id) const {
    std::set<std::string> codes;
    const RowIDSet only{id};
    for (const auto& item : table_.filteredTableItems()) HierarchicalTableItem::collectRegionCodes(item, only, codes);
    return {codes.begin(), codes.end()};
}

// The same collection as in regionCodesOf, but for the table's own selection, which may differ
// from the ids a menu was opened for.
std::vector<std::string> ActivityTableActions::selectedRegionCodes() const {
    std::set<std::string> codes;
    for (const auto& item : table_.filteredTableItems()) HierarchicalTableItem::collectRegionCodes(item, table_.selection(), codes);
    return {codes.begin(), codes.end()};
}

// Runs a menu entry on the row menuRow picks, looked up afresh. Each branch also tests the kind of
// row, so an action that does not suit it, such as processRule on a connection, falls through and
// does nothing. An unknown action or an unset hook has no effect either.
void ActivityTableActions::perform(const QString& actionID, const RowIDSet& ids) {
    auto row = menuRow(ids);
    if (!row) return;
    const std::string action = actionID.toStdString();
    const RowID id = row->id();
    if (action == activity_action::processRule && row->kind() == Kind::process) {
        cg::Process& p = *row->processRef();
        // The status is read again here rather than carried over from the menu, so the action fits
        // the rules as they are at the click.
        const auto rule = processActionFor(blockList_.blockStatus(nullptr, &p));
        if (!performProcessAction(rule, p, blockList_, allowList_)) notSaved(ruleChangeNotSavedMessage(rule, p));
    } else if (action == activity_action::blockUntilQuit && row->kind() == Kind::process) {
        cg::Process& p = *row->processRef();
        cg::BlockRule rule(p);
        // The hook lets a caller supply a fixed clock; otherwise the system time in whole seconds
        // is used.
        rule.setUntilQuitSince(hooks_.now ? hooks_.now() : static_cast<double>(std::time(nullptr)));
        if (!blockProcess(rule, p, blockList_)) {
            notSaved(cg::unsavedChangeMessage("Blocking " + p.name() + " until it quits", {}));
            // Returns before the decision is synchronised, so a block that was not saved leaves
            // the process's remembered decision as it was.
            return;
        }
        syncProcessDecision(p, blockList_);
    } else if (action == activity_action::showBandwidth) {
        // The target is built only to learn whether the row has one. A connection without a
        // process has none and opens no popover.
        if (trafficTarget(*row) && hooks_.showTrafficPopover) hooks_.showTrafficPopover(*row);
    } else if (action == activity_action::showInMap) {
        // Narrows the selection to this row before the map is shown, so the table and the map
        // agree even when the menu was opened on several rows.
        table_.setSelection({id});
        if (hooks_.showInMap) hooks_.showInMap(regionCodesOf(id));
    } else if (action == activity_action::appDetails && row->kind() == Kind::process) {
        table_.setSelection({id});
        if (hooks_.showAppDetails) hooks_.showAppDetails(row->processRef());
    } else if (action == activity_action::copyPath && row->kind() == Kind::process) {
        if (hooks_.copyText) hooks_.copyText(q(row->processRef()->executablePath()));
    } else if (action == activity_action::showInFileManager && row->kind() == Kind::process) {
        const auto& p = *row->processRef();
        // Prefers the app's own path and falls back to the executable when the process has none.
        if (hooks_.revealInFileManager) hooks_.revealInFileManager(p.appPath() ? *p.appPath() : p.executablePath());
    } else if (action == activity_action::expandAll) {
        table_.expandAll();
    } else if (action == activity_action::collapseAll) {
        table_.collapseAll();
    } else if (action == activity_action::sortAlphabetically) {
        table_.setSortedAlphabetically(!table_.isSortedAlphabetically());
    } else if (action == activity_action::deleteRows && row->kind() == Kind::process) {
        // Passes all the ids, unlike the other row actions, which use only the row menuRow found.
        // Just that one row is tested for being a process.
        table_.deleteItems(ids);
    } else if (action == activity_action::flowRule && row->isConnection()) {
        cg::Flow& f = *row->flowRef();
        cg::Process* owner = row->processRef().get();
        // Read once, before the change, and used for both the action and the failure message. Read
        // again afterwards, it could describe the opposite of what was tried.
        const bool blockedNow = sources_.verdict && cg::isBlocked(sources_.verdict(&f, owner));
        if (!performFlowAction(blockedNow, f, owner, blockList_, allowList_)) {
            notSaved(ruleChangeNotSavedMessage(blockedNow, f, owner, blockList_));
        }
    } else if (action == activity_action::flowRuleInAllApps && row->isConnection() && row->processRef()) {
        cg::Flow& f = *row->flowRef();
        const auto rule = flowRuleStateInAllApps(f, blockList_, allowList_);
        if (!performFlowActionInAllApps(rule, f, blockList_, allowList_)) notSaved(ruleChangeNotSavedMessage(rule, f));
    } else if (action == activity_action::copyDestination && row->isConnection()) {
        if (hooks_.copyText) hooks_.copyText(q(flowDestination(*row->flowRef())));
    }
}

// Every failed rule change in this class ends here, so without the hook a failure goes unreported.
void ActivityTableActions::notSaved(const std::string& message) const {
    if (hooks_.showChangeNotSaved) hooks_.showChangeNotSaved(QString::fromStdString(message));
}

// Toggles each row on its own instead of setting all to one state: with one row open and one
// closed, the two swap. Ids that are not listed or have no children are skipped without stopping
// the loop.
void ActivityTableActions::performPrimaryAction(const RowIDSet& ids) {
    for (const auto& id : ids) {
        auto row = HierarchicalTableItem::findItem(id, table_.filteredTableItems());
        if (!row || !row->hasChildren()) continue;
        table_.setExpanded(id, !table_.isExpanded(id));
    }
}

void ActivityTableActions::performRowButton(const HierarchicalTableItem& row) {
    if (row.kind() == Kind::process) {
        cg::Process& p = *row.processRef();
        // Rebuilds the indicator the row was drawn from, so the button's enabled flag and its
        // action come from one present state. A process that began waiting after the row was drawn
        // is left alone.
        const auto indicator = processIndicator(sources_, blockList_, p);
        if (!indicator.buttonEnabled) return;
        const auto rule = processActionFor(indicator.blockStatus);
        if (!performProcessAction(rule, p, blockList_, allowList_)) notSaved(ruleChangeNotSavedMessage(rule, p));
    } else if (row.isConnection()) {
        cg::Flow& f = *row.flowRef();
        cg::Process* owner = row.processRef().get();
        const auto indicator = flowIndicator(sources_, blockList_, f, owner);
        if (!indicator.buttonEnabled) return;
        // Uses flowBlocked instead of the status, matching the title flowIndicator chose. Other
        // kinds of row, such as the headers, do nothing.
        if (!performFlowAction(indicator.flowBlocked, f, owner, blockList_, allowList_)) {
            notSaved(ruleChangeNotSavedMessage(indicator.flowBlocked, f, owner, blockList_));
        }
    }
}

// ---- toolbar and frame ----

RulesButtonLook rulesButtonLook(cg::ConnectionHandlingMode mode) {
    // The button changes with the mode and opens the list that matters in it: exceptions to
    // allowing everything are blocks, exceptions to blocking everything are allows, and asking
    // leaves decisions.
    switch (mode) {
        case cg::ConnectionHandlingMode::allowAll:
            return {QStringLiteral("Block List"), QStringLiteral("hand.raised.slash.fill"), QStringLiteral("Manage your Block List"),
                    RuleListTab::blockList};
        case cg::ConnectionHandlingMode::blockAll:
            return {QStringLiteral("Allow List"), QStringLiteral("checkmark.shield.fill"), QStringLiteral("Manage your Allow List"),
                    RuleListTab::allowList};
        case cg::ConnectionHandlingMode::askUnknown:
            return {QStringLiteral("Decisions"), QStringLiteral("list.bullet.rectangle.portrait.fill"),
                    QStringLiteral("Manage App Connection Decisions"), RuleListTab::decisions};
    }
    return {};
}

ConnectionModeLook connectionModeLook(cg::ConnectionHandlingMode mode) {
    // Each look carries a short and a long title for the mode, which differ in wording for
    // askUnknown: "Approval" and "Require Approval".
    switch (mode) {
        case cg::ConnectionHandlingMode::allowAll:
            return {Tint::green, QStringLiteral("checkmark.circle.fill"), QStringLiteral("Allow"), QStringLiteral("Allow All")};
        case cg::ConnectionHandlingMode::blockAll:
            return {Tint::red, QStringLiteral("xmark.octagon.fill"), QStringLiteral("Block"), QStringLiteral("Block All")};
        case cg::ConnectionHandlingMode::askUnknown:
            return {Tint::yellow, QStringLiteral("questionmark.circle.fill"), QStringLiteral("Approval"), QStringLiteral("Require Approval")};
    }
    return {};
}

namespace main_window_layout {

double clampedMapSplitLeftWidth(double contentWidth, std::optional<double> stored) {
    // Content narrower than both minimums is treated as if it just fitted them, which keeps the
    // upper bound meaningful while the window is still growing.
    const double w = std::max(contentWidth, leftPanelWithMapWidth + mapViewMinWidth);
    // With nothing stored, the left panel gets a third: content 1500 wide suggests 500, subject to
    // the bounds below.
    const double fallback = std::max(leftPanelWithMapWidth, w / 3);
    // Leaves room for the map and the divider. The max keeps the upper bound from falling below
    // the left minimum, which could happen by the width of the divider; the left panel then wins.
    const double upper = std::max(leftPanelWithMapWidth, w - mapViewMinWidth - mapSplitDividerWidth);
    // Clamps a stored width as well, so one saved in a wide window cannot push the map below its
    // minimum in a narrower one.
    return std::min(upper, std::max(leftPanelWithMapWidth, stored.value_or(fallback)));
}

double targetWindowWidth(bool showingMap, std::optional<double> screenWidth) {
    // An unknown screen is taken to be 1920 wide. The result never exceeds the screen width, even
    // for the list alone.
    return std::min(screenWidth.value_or(1920), showingMap ? defaultMapWindowWidth : listOnlyWidth);
}

double minimumWindowWidth(bool showingMap, std::optional<double> screenWidth) {
    constexpr double kFrameAllowance = 16;
    if (!showingMap) return listOnlyWidth;
    if (!screenWidth) return minimumWidthWithMap;
    // Lowers the minimum on small screens so the window can still fit: a screen 1000 wide caps it
    // at 984. It never drops below listOnlyWidth, even if the screen is narrower than that.
    return std::max(listOnlyWidth, std::min(minimumWidthWithMap, *screenWidth - kFrameAllowance));
}

bool showsSplit(bool mapPresented, double contentWidth, double height) {
    // The finite checks matter because an infinite size would pass both comparisons. The height
    // test keeps the split out of a view that has not been given a real size yet.
    return std::isfinite(contentWidth) && std::isfinite(height) && mapPresented && contentWidth >= minimumSplitWidth && height > 1;
}

}  // namespace main_window_layout

// Starts showing or hiding the map and returns the id to hand to finish. Without a current width
// there is nothing to animate: the state changes at once, no width is pinned, and nullopt tells
// the caller that no finish is needed.
std::optional<int> MapTransition::begin(bool showing, std::optional<double> currentWidth, double targetWidth) {
    showing_ = showing;
    if (!currentWidth) {
        presented_ = showing;
        return std::nullopt;
    }
    // A new id makes the finish of any earlier transition stale, so reversing midway is not cut
    // short by the first one's end.
    ++id_;
    // The pin covers the widest point and only grows until finish clears it. Going from 700 to
    // 1200 pins 1200; reversing at 900 back to 700 still keeps 1200. The 0.0 guards against
    // negative widths.
    pinned_ = std::max({pinned_.value_or(0), *currentWidth, targetWidth, 0.0});
    // Showing presents the map from the start, while hiding leaves it presented until finish, so
    // it stays visible as the window narrows.
    if (showing) presented_ = true;
    return id_;
}

void MapTransition::finish(int id) {
    // Ignores any transition but the latest, whose pin must stay in place until its own end.
    if (id != id_) return;
    pinned_.reset();
    // Takes the last requested state, which for a hide is the moment the map actually goes away.
    presented_ = showing_;
}

}  // namespace brenvik::viewmodels
