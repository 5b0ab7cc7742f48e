#pragma once
// What the approval window shows, decided without widgets: the rows of its list (waiting apps,
// their destinations, the decided apps), their texts and context menus, which entry the
// detail pane shows for a selection, the facts and sentences of the detail pane, and the
// verdict of the package check that stands in for code signatures on this system.

#include <QLocale>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "integration/code_signature_info.h"
#include "services/interactive_connection_alert_center.h"
#include "viewmodels/menu_item.h"

namespace brenvik::viewmodels::approval_list {

using Action = cg::InteractiveConnectionDecisionAction;
using Alert = cg::InteractiveConnectionAlert;
using Destination = cg::InteractiveConnectionDestination;
using Decided = services::DecidedInteractiveConnectionAlert;
using ProcessSnapshot = cg::InteractiveConnectionProcessSnapshot;

// One row of the list.
struct TableItem {
    enum class Kind { alert, destination, decided, nothingWaiting, decidedHeader };
    Kind kind = Kind::alert;
    // alert and decided: the app's alert; destination: the alert it belongs to.
    Alert alert;
    std::optional<Action> decidedAction;
    std::optional<Destination> destination;

    std::string id() const;
    const std::string& alertID() const { return alert.id; }
};

// Waiting apps first; then, when some decided app no longer waits, the nothing-waiting line
// (only while nothing waits), the decided header and the decided apps.
std::vector<TableItem> tableItems(const std::vector<Alert>& alerts, const std::vector<Decided>& decided);
// One row per destination of an alert or decided row; none for the other kinds.
std::optional<std::vector<TableItem>> childItems(const TableItem& item);
std::optional<ProcessSnapshot> processSnapshot(const std::vector<Alert>& alerts, const std::vector<Decided>& decided,
                                               const std::string& alertID);

QString headerTitle(std::size_t listed, std::int64_t total);
// The bundle identifier, else the executable path.
QString appSubtitle(const ProcessSnapshot& process);

// A region code's flag, two regional indicator symbols; none unless it is two letters A to Z.
std::optional<QString> flagEmoji(const std::string& regionCode);
// The flag, a space and the locale's name of the region; none without either. Where no font
// can draw flags (showFlag false) the name stands alone rather than beside empty boxes.
std::optional<QString> regionText(const std::optional<std::string>& regionCode, const QLocale& locale, bool showFlag = true);
// The second line of a destination row: the address (when the host name differs from it), a
// middle dot and the region; none when there is neither.
std::optional<QString> destinationSecondLine(const Destination& destination, const QLocale& locale, bool showFlag = true);

// Context menus. Action ids: "allow", "block", "blockUntilQuit", "allowAll", "blockAll",
// "reveal", "ruleBlock", "ruleAllow", "ruleNone".
std::vector<MenuItem> waitingAppMenu(bool canBlockUntilQuit);
std::vector<MenuItem> destinationMenu(const Destination& destination, const std::optional<ProcessSnapshot>& process,
                                      std::optional<Action> rule, bool alertIsWaiting, bool canBlockUntilQuit);
std::vector<MenuItem> decidedAppMenu(std::optional<Action> action);
// The small menu of a destination row.
std::vector<MenuItem> destinationRuleMenu(std::optional<Action> rule, const QString& appName);
QString destinationRuleMenuTooltip(const QString& appName);

// The path "Show in File Manager" selects: the app path, else the executable; none when blank.
std::optional<std::string> revealPath(const ProcessSnapshot& process);

// The selection resolved for the detail side.
std::optional<Decided> selectedDecidedAlert(const std::vector<Alert>& alerts, const std::vector<Decided>& decided,
                                            const std::optional<std::string>& selectedAlertID);
std::optional<Alert> selectedWaitingAlert(const std::vector<Alert>& alerts, const std::optional<std::string>& selectedAlertID);
std::optional<Destination> selectedDestination(const Alert& alert, const std::optional<std::string>& selectedDestinationID);

// Keeps the selection valid for the list's own display.
void normalizeSelection(const std::vector<Alert>& alerts, const std::vector<Decided>& decided, std::optional<std::string>& alertID,
                        std::optional<std::string>& destinationID);
// Every app opens expanded the first time it shows; one the user collapsed stays collapsed.
void refreshExpandedAlerts(const std::vector<Alert>& alerts, const std::vector<Decided>& decided, std::set<std::string>& expanded,
                           std::set<std::string>& known);

// --- Detail pane ---
using Facts = std::vector<std::pair<QString, QString>>;
// Application, Executable, PID, User ID, Requests, Last Seen (programs have no bundle path here).
Facts appFacts(const Alert& alert, const std::optional<Destination>& destination, const QLocale& locale);
// Destination, Country, IP Address, Protocol.
Facts destinationFacts(const Destination& destination, const QLocale& locale, bool showFlag = true);
QString destinationRuleSentence(const QString& appName, const Destination& destination, std::optional<Action> rule, bool appDecided);
QString destinationHost(const Destination& destination);
// The detail's signature path: the app path, else the executable.
std::string signaturePath(const ProcessSnapshot& process);

enum class BottomBar { decidedApp, decidedDestinations, waiting };
BottomBar bottomBar(bool isDecided, std::optional<Action> decidedAction);

// --- The package check in place of a code signature ---
enum class TrustState { checking, unavailable, valid, warning };
struct TrustSummary {
    TrustState state = TrustState::unavailable;
    QString symbol;
    QString text;
    std::optional<QString> detail;
};
TrustSummary trustSummary(const std::optional<cg::CodeSignatureInfo>& info, bool isLoading);
// "Installed from system packages", else the origin, the maintainer or the package name.
std::optional<QString> signatureDetail(const cg::CodeSignatureInfo& info);
Facts signatureFacts(const cg::CodeSignatureInfo& info);

// Shortcut hints of the four approval commands.
QString shortcutHint(bool block, bool all);

}  // namespace brenvik::viewmodels::approval_list
