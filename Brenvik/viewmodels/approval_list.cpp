/*
 * Computes what an approval list shows, as plain values: table rows, menus, fact rows, sentences
 * and signature summaries. It keeps no state; callers pass in the waiting alerts, the decided ones
 * and the selection. tableItems makes the top-level rows and childItems the destinations below
 * them, while normalizeSelection and refreshExpandedAlerts adjust the caller's selection and
 * expansion in place when the lists change. An alert found in both lists is treated as waiting
 * when rows are built. Fact rows pass through one helper that replaces empty values with a
 * placeholder.
 */
#include "viewmodels/approval_list.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>

#include "approval/text_case.h"
#include "viewmodels/date_text.h"

namespace brenvik::viewmodels::approval_list {

namespace {

bool isWaiting(const std::vector<Alert>& alerts, const std::string& id) {
    return std::any_of(alerts.begin(), alerts.end(), [&](const auto& a) { return a.id == id; });
}

template <typename List>
auto findDestination(const List& destinations, const std::string& id) {
    // The iterator points into the caller's list, so it must be compared with that list's end and
    // not outlive it.
    return std::find_if(destinations.begin(), destinations.end(), [&](const auto& d) { return d.id == id; });
}

QString text(const std::string& s) { return QString::fromStdString(s); }

QString text(const icu::UnicodeString& s) {
    // The length is passed because an ICU buffer need not end in a null character.
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(s.getBuffer()), s.length());
}

// The C locale has no names of its own; it reads as American English.
icu::Locale icuLocale(const QLocale& locale) {
    if (locale.language() == QLocale::C) return icu::Locale("en_US");
    // QLocale names such as "de_DE" have the language and territory form that ICU parses.
    return icu::Locale(locale.name().toStdString().c_str());
}

// A label/value row shows "Not available" for an empty value.
Facts shown(Facts facts) {
    for (auto& [label, value] : facts) {
        if (value.isEmpty()) value = QStringLiteral("Not available");
    }
    return facts;
}

}  // namespace

// Prefixes keep rows of different kinds apart. Destination rows use "alert:" under a decided
// parent too, so alert 7 with destination d1 gives "alert:7:destination:d1" before and after the
// decision. A destination row must have its destination set, as it is dereferenced here.
std::string TableItem::id() const {
    switch (kind) {
        case Kind::alert: return "alert:" + alert.id;
        case Kind::destination: return "alert:" + alert.id + ":destination:" + destination->id;
        case Kind::decided: return "decided:" + alert.id;
        case Kind::nothingWaiting: return "nothing-waiting";
        case Kind::decidedHeader: return "decided-header";
    }
    return {};
}

// Example: waiting {A} and decided {A, B} give A, the decided header, B. With nothing waiting and
// decided {B}, the rows are the nothing-waiting row, the header, B.
std::vector<TableItem> tableItems(const std::vector<Alert>& alerts, const std::vector<Decided>& decided) {
    std::vector<TableItem> items;
    for (const auto& a : alerts) items.push_back({TableItem::Kind::alert, a, std::nullopt, std::nullopt});
    // Pointers into the caller's list avoid copying alerts that may be filtered out; they hold
    // because the list does not change during the call.
    std::vector<const Decided*> remaining;
    for (const auto& d : decided) {
        if (!isWaiting(alerts, d.alert.id)) remaining.push_back(&d);
    }
    // Without decided rows neither the header nor the nothing-waiting row appears, so two empty
    // lists give an empty table.
    if (remaining.empty()) return items;
    if (alerts.empty()) items.push_back({TableItem::Kind::nothingWaiting, {}, std::nullopt, std::nullopt});
    items.push_back({TableItem::Kind::decidedHeader, {}, std::nullopt, std::nullopt});
    for (const auto* d : remaining) items.push_back({TableItem::Kind::decided, d->alert, d->action, std::nullopt});
    return items;
}

std::optional<std::vector<TableItem>> childItems(const TableItem& item) {
    // None means the row cannot have children; an empty vector means it can but has no
    // destinations now.
    if (item.kind != TableItem::Kind::alert && item.kind != TableItem::Kind::decided) return std::nullopt;
    std::vector<TableItem> children;
    // Each child carries its parent's alert and decision, so its id can be built from the row
    // alone.
    for (const auto& d : item.alert.destinations) children.push_back({TableItem::Kind::destination, item.alert, item.decidedAction, d});
    return children;
}

std::optional<ProcessSnapshot> processSnapshot(const std::vector<Alert>& alerts, const std::vector<Decided>& decided,
                                               const std::string& alertID) {
    // Waiting alerts are searched first, so an ID in both lists yields the snapshot of the waiting
    // one.
    for (const auto& a : alerts) {
        if (a.id == alertID) return a.process;
    }
    for (const auto& d : decided) {
        if (d.alert.id == alertID) return d.alert.process;
    }
    return std::nullopt;
}

QString headerTitle(std::size_t listed, std::int64_t total) {
    const auto n = static_cast<std::int64_t>(listed);
    // Listed 20 of 50 reads "(20 of 50)". If the list is as long as the total or longer, only the
    // total shows: listed 5 with total 3 reads "(3)".
    if (n < total) return QStringLiteral("Connections Awaiting Approval (%1 of %2)").arg(n).arg(total);
    return QStringLiteral("Connections Awaiting Approval (%1)").arg(total);
}

QString appSubtitle(const ProcessSnapshot& process) { return text(process.bundleID ? *process.bundleID : process.executablePath); }

std::optional<QString> flagEmoji(const std::string& regionCode) {
    const auto upper = QString::fromStdString(regionCode).toUpper();
    const auto scalars = upper.toUcs4();
    if (scalars.size() != 2) return std::nullopt;
    QString flag;
    for (char32_t c : scalars) {
        if (c < U'A' || c > U'Z') return std::nullopt;
        // The offset moves A (65) to 127462, which is U+1F1E6, the first regional indicator
        // symbol. "de" becomes "DE" and then U+1F1E9 U+1F1EA, a pair that fonts draw as one flag.
        const char32_t indicator = c + 127397;
        flag += QString::fromUcs4(&indicator, 1);
    }
    return flag;
}

std::optional<QString> regionText(const std::optional<std::string>& regionCode, const QLocale& locale, bool showFlag) {
    if (!regionCode) return std::nullopt;
    // Built even when no flag is wanted, because it also checks the code: anything but two letters
    // from A to Z, such as "419", yields no region text.
    auto flag = flagEmoji(*regionCode);
    if (!flag) return std::nullopt;
    icu::UnicodeString localized;
    // The empty language makes a locale that stands for the country alone; the name is written in
    // the language of the display locale.
    icu::Locale("", regionCode->c_str()).getDisplayCountry(icuLocale(locale), localized);
    const auto name = text(localized);
    // A code the locale cannot name comes back as it went in.
    if (name.isEmpty() || name.compare(QString::fromStdString(*regionCode), Qt::CaseInsensitive) == 0) return std::nullopt;
    return showFlag ? *flag + ' ' + name : name;
}

std::optional<QString> destinationSecondLine(const Destination& destination, const QLocale& locale, bool showFlag) {
    // With no hostname, or one that merely repeats the IP, destinationHost already yields the IP,
    // so repeating it here would add nothing.
    const bool showIP = destination.hostname && *destination.hostname != destination.ip;
    const auto region = regionText(destination.countryCode, locale, showFlag);
    if (!showIP && !region) return std::nullopt;
    QStringList parts;
    if (showIP) parts << text(destination.ip);
    if (region) parts << *region;
    return parts.join(QStringLiteral(" \u00b7 "));
}

std::vector<MenuItem> waitingAppMenu(bool canBlockUntilQuit) {
    std::vector<MenuItem> menu{
        {"Allow this app", "checkmark.shield.fill", "allow"},
        {"Allow all waiting apps", "checkmark.shield.fill", "allowAll"},
        MenuItem::separator(),
        {"Block this app", "hand.raised.fill", "block", true, true},
    };
    // The entry sits between blocking this app and blocking all, so its place in the menu is fixed
    // whenever it is offered.
    if (canBlockUntilQuit) menu.push_back({"Block this app until it quits", "hand.raised.circle", "blockUntilQuit", true, true});
    menu.push_back({"Block all waiting apps", "hand.raised.fill", "blockAll", true, true});
    menu.push_back(MenuItem::separator());
    menu.push_back({"Show in File Manager\u2026", "folder", "reveal"});
    return menu;
}

// The keys "ruleBlock", "ruleAllow" and "ruleNone" concern one destination, while "block" and
// "allow" concern the whole app. They must stay distinct because both groups can appear in this
// one menu.
std::vector<MenuItem> destinationMenu(const Destination& destination, const std::optional<ProcessSnapshot>& process,
                                      std::optional<Action> rule, bool alertIsWaiting, bool canBlockUntilQuit) {
    std::vector<MenuItem> menu;
    if (process) {
        const auto host = destinationHost(destination);
        const auto name = text(process->name);
        // An empty rule is unequal to both actions, so without a rule both Block and Allow are
        // offered. With a block rule only Allow and the return to the app's decision remain.
        if (rule != Action::block) menu.push_back({QStringLiteral("Block %1 for %2").arg(host, name), "hand.raised", "ruleBlock"});
        if (rule != Action::allow) menu.push_back({QStringLiteral("Allow %1 for %2").arg(host, name), "checkmark.shield", "ruleAllow"});
        if (rule) menu.push_back({"Use the App's Decision", "arrow.uturn.backward", "ruleNone"});
        // Added in the expectation that app entries follow; the branch for an alert that is not
        // waiting takes it off again.
        menu.push_back(MenuItem::separator());
    }
    if (alertIsWaiting) {
        for (auto& item : waitingAppMenu(canBlockUntilQuit)) menu.push_back(item);
    } else if (!menu.empty()) {
        // Removes the trailing separator. The test for an empty menu matters when there is no
        // process, since pop_back on an empty vector is undefined.
        menu.pop_back();
    }
    return menu;
}

std::vector<MenuItem> decidedAppMenu(std::optional<Action> action) {
    std::vector<MenuItem> menu;
    // Without an app decision both entries appear with plain titles. After an allow only "Block
    // This App Instead" is left, and after a block only "Allow This App Instead".
    if (action != Action::allow) {
        menu.push_back({action ? "Allow This App Instead" : "Allow This App", "checkmark.shield.fill", "allow"});
    }
    if (action != Action::block) {
        menu.push_back({action ? "Block This App Instead" : "Block This App", "hand.raised.fill", "block"});
    }
    return menu;
}

std::vector<MenuItem> destinationRuleMenu(std::optional<Action> rule, const QString& appName) {
    // Unlike destinationMenu, which leaves out the entry for the rule in force, this menu keeps
    // both and passes false for that one.
    std::vector<MenuItem> menu{
        {QStringLiteral("Block for %1").arg(appName), "hand.raised", "ruleBlock", rule != Action::block},
        {QStringLiteral("Allow for %1").arg(appName), "checkmark.shield", "ruleAllow", rule != Action::allow},
    };
    if (rule) {
        menu.push_back(MenuItem::separator());
        menu.push_back({"Use the App's Decision", "arrow.uturn.backward", "ruleNone"});
    }
    return menu;
}

QString destinationRuleMenuTooltip(const QString& appName) {
    return QStringLiteral("Block or allow this destination for %1 only").arg(appName);
}

std::optional<std::string> revealPath(const ProcessSnapshot& process) {
    const auto path = process.appPath ? *process.appPath : process.executablePath;
    // Trimming serves only the blank test. The path is returned as stored, because spaces at its
    // ends can be part of a real file name. A blank app path gives none rather than falling back
    // to the executable.
    if (cg::approval_text::trimmed(path).empty()) return std::nullopt;
    return path;
}

std::optional<Decided> selectedDecidedAlert(const std::vector<Alert>& alerts, const std::vector<Decided>& decided,
                                            const std::optional<std::string>& selectedAlertID) {
    // An alert that waits again is left to selectedWaitingAlert, even if an earlier decision for
    // it is still listed.
    if (!selectedAlertID || isWaiting(alerts, *selectedAlertID)) return std::nullopt;
    for (const auto& d : decided) {
        if (d.alert.id == *selectedAlertID) return d;
    }
    // The first decided alert stands in for an ID found in neither list, but only while nothing
    // waits. No selection at all has already returned none above.
    if (!alerts.empty() || decided.empty()) return std::nullopt;
    return decided.front();
}

std::optional<Alert> selectedWaitingAlert(const std::vector<Alert>& alerts, const std::optional<std::string>& selectedAlertID) {
    if (alerts.empty()) return std::nullopt;
    if (selectedAlertID) {
        for (const auto& a : alerts) {
            if (a.id == *selectedAlertID) return a;
        }
    }
    // Also reached when the selected ID belongs to a decided alert, so a result here does not
    // prove that the selection is a waiting one.
    return alerts.front();
}

std::optional<Destination> selectedDestination(const Alert& alert, const std::optional<std::string>& selectedDestinationID) {
    // None stands for the app as a whole, so there is no fallback to a first destination; appFacts
    // then uses the alert's own totals.
    if (!selectedDestinationID) return std::nullopt;
    auto found = findDestination(alert.destinations, *selectedDestinationID);
    if (found == alert.destinations.end()) return std::nullopt;
    return *found;
}

void normalizeSelection(const std::vector<Alert>& alerts, const std::vector<Decided>& decided, std::optional<std::string>& alertID,
                        std::optional<std::string>& destinationID) {
    // Tested before the waiting alerts, so a new request does not pull the selection away from a
    // decided alert the user is looking at.
    if (alertID && std::any_of(decided.begin(), decided.end(), [&](const auto& d) { return d.alert.id == *alertID; })) return;
    if (!alerts.empty()) {
        auto waiting = alertID ? std::find_if(alerts.begin(), alerts.end(), [&](const auto& a) { return a.id == *alertID; }) : alerts.end();
        if (waiting != alerts.end()) {
            // The alert stays selected when only its destination has gone; the selection then
            // widens to the whole app.
            if (destinationID && findDestination(waiting->destinations, *destinationID) == waiting->destinations.end()) destinationID.reset();
            return;
        }
        // Example: waiting {A, B} with the vanished ID X selects A. The destination is cleared as
        // well, since it belonged to X.
        alertID = alerts.front().id;
        destinationID.reset();
        return;
    }
    // With nothing waiting the first decided alert is selected, or none if that list is empty too.
    alertID = decided.empty() ? std::nullopt : std::optional<std::string>(decided.front().alert.id);
    destinationID.reset();
}

void refreshExpandedAlerts(const std::vector<Alert>& alerts, const std::vector<Decided>& decided, std::set<std::string>& expanded,
                           std::set<std::string>& known) {
    // The union of both lists lets an alert keep its expansion when it moves from waiting to
    // decided.
    std::set<std::string> current;
    for (const auto& a : alerts) current.insert(a.id);
    for (const auto& d : decided) current.insert(d.alert.id);
    std::set<std::string> next;
    for (const auto& id : current) {
        // New alerts start expanded, while known ones keep what the user chose. Example: known {A,
        // B}, expanded {A} and current {A, B, C} give {A, C}, so B stays collapsed.
        if (!known.count(id) || expanded.count(id)) next.insert(id);
    }
    expanded = std::move(next);
    // Replaced only after the loop, which needs the old set to tell new alerts from collapsed
    // ones. IDs that have gone are forgotten, so an alert that returns later opens expanded again.
    known = std::move(current);
}

Facts appFacts(const Alert& alert, const std::optional<Destination>& destination, const QLocale& locale) {
    const auto& p = alert.process;
    // With a destination selected, the time and the request count are its own; the application
    // rows stay the same.
    const double lastSeen = destination ? destination->lastSeenAt : alert.lastSeenAt;
    const auto requests = destination ? destination->requestCount : alert.requestCount;
    return shown({
        {"Application", text(p.name)},
        {"Executable", text(p.executablePath)},
        {"PID", p.pid ? QString::number(*p.pid) : QString()},
        {"User ID", QString::number(p.uid)},
        {"Requests", QString::number(requests)},
        {"Last Seen", localDateTimeText(lastSeen, locale, TimeDetail::seconds)},
    });
}

Facts destinationFacts(const Destination& destination, const QLocale& locale, bool showFlag) {
    // A region that cannot be named becomes an empty string here, which shown turns into "Not
    // available".
    return shown({
        {"Destination", text(destination.endpointDescription())},
        {"Country", regionText(destination.countryCode, locale, showFlag).value_or(QString())},
        {"IP Address", text(destination.ip)},
        {"Protocol", text(destination.socketProtocol).toUpper()},
    });
}

QString destinationHost(const Destination& destination) { return text(destination.hostname ? *destination.hostname : destination.ip); }

QString destinationRuleSentence(const QString& a, const Destination& destination, std::optional<Action> rule, bool appDecided) {
    const auto h = destinationHost(destination);
    // Without a rule the sentence explains the scope of a choice still to be made, so the app's
    // own decision plays no part in it.
    if (!rule) return "Applies to " + a + " only. Other apps aren't affected.";
    if (*rule == Action::allow) {
        return appDecided ? a + " can reach " + h + " even if the app is blocked." : a + " can reach " + h + " whatever you decide for the app.";
    }
    // If the app is undecided, a block covers just this destination and the other connections
    // still wait, so the sentence asks for a decision on the app.
    return appDecided ? a + " can't reach " + h + ". Other apps aren't affected."
                      : a + " won't reach " + h + ". Decide for " + a + " to let its other connections through.";
}

// Makes no blank test, unlike revealPath, so the result can be empty.
std::string signaturePath(const ProcessSnapshot& process) { return process.appPath ? *process.appPath : process.executablePath; }

BottomBar bottomBar(bool isDecided, std::optional<Action> decidedAction) {
    // A decision for the app wins over isDecided. Decided without an app action means that only
    // destinations were decided.
    if (decidedAction) return BottomBar::decidedApp;
    return isDecided ? BottomBar::decidedDestinations : BottomBar::waiting;
}

// Goes from the strongest statement to the weakest: system package, first authority, maintainer,
// then the bare identifier.
std::optional<QString> signatureDetail(const cg::CodeSignatureInfo& info) {
    if (info.isAppleSigned()) return QStringLiteral("Installed from system packages");
    if (!info.authorities.empty()) return text(info.authorities.front());
    if (info.teamIdentifier) return "Maintainer " + text(*info.teamIdentifier);
    if (info.signingIdentifier) return text(*info.signingIdentifier);
    return std::nullopt;
}

TrustSummary trustSummary(const std::optional<cg::CodeSignatureInfo>& info, bool isLoading) {
    // Tested first, so info left from an earlier check is not shown as a verdict while a new one
    // runs.
    if (isLoading) return {TrustState::checking, QString(), QStringLiteral("Checking signature\u2026"), std::nullopt};
    if (!info) return {TrustState::unavailable, "questionmark.diamond.fill", QStringLiteral("Signature unavailable"), std::nullopt};
    // Only a valid signature gets a detail line; naming a signer beside a warning would lend it
    // credit the check did not confirm.
    if (info->isValid) return {TrustState::valid, "checkmark.seal.fill", QStringLiteral("Valid signature"), signatureDetail(*info)};
    return {TrustState::warning, "exclamationmark.triangle.fill", QStringLiteral("Signature warning"), std::nullopt};
}

Facts signatureFacts(const cg::CodeSignatureInfo& info) {
    // Absent identifiers get their placeholder here, present but empty ones in shown, so both read
    // the same.
    return shown({
        {"Status", text(info.statusDescription)},
        {"Identifier", info.signingIdentifier ? text(*info.signingIdentifier) : QStringLiteral("Not available")},
        {"Maintainer", info.teamIdentifier ? text(*info.teamIdentifier) : QStringLiteral("Not available")},
        {"System Package", info.isAppleSigned() ? QStringLiteral("Yes") : QStringLiteral("No")},
        {"Path", text(info.path)},
    });
}

// The first flag picks the key, Backspace or Enter, and the second adds Shift. This is display
// text only, so it must be kept in step with the shortcuts themselves.
QString shortcutHint(bool block, bool all) {
    // Ctrl stands for the command key; Shift for the option key, since Ctrl+Alt+Backspace ends
    // the X session where that shortcut is enabled.
    if (block) return all ? QStringLiteral("Ctrl+Shift+Backspace Block all") : QStringLiteral("Ctrl+Backspace Block this app");
    return all ? QStringLiteral("Ctrl+Shift+Enter Allow all") : QStringLiteral("Ctrl+Enter Allow this app");
}

}  // namespace brenvik::viewmodels::approval_list
