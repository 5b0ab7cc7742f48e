#pragma once
// The app's counterpart of the filter host's waiting room (Require Approval mode). It applies
// the host's snapshots of waiting alerts, turns the user's answers into remembered decisions
// and Allow or Block List rules, delivers the answers to the host until it acknowledges them
// (hiding their alerts meanwhile), and decides when the approval interface opens and closes.
//
// Main thread only. Notification handlers may run on the bus thread: they only decode and hand
// the result to the main queue. Retries and delays are cancellable work on the core's main
// queue, so tests drive them in virtual time; every scheduled step holds the centre weakly.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "approval/decision_store.h"
#include "approval/interactive_connection_alerts.h"
#include "flow/allow_rule_service.h"
#include "flow/block_rule_service.h"
#include "flow/process.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/notification_center.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "services/approval_interface_host.h"

namespace cg {
class ConfigurationTransferService;
}

namespace brenvik::services {

// An alert answered from the app's own interface, as it was when answered. No action: only
// single destinations of it were decided.
struct DecidedInteractiveConnectionAlert {
    cg::InteractiveConnectionAlert alert;
    std::optional<cg::InteractiveConnectionDecisionAction> action;
    bool operator==(const DecidedInteractiveConnectionAlert&) const = default;
};

// A request to select an alert (and one of its destinations) in the approval interface.
struct InteractiveConnectionAlertSelectionRequest {
    cg::UUID id;
    std::string alertID;
    std::optional<std::string> destinationID;
    bool operator==(const InteractiveConnectionAlertSelectionRequest&) const = default;
};

// What an answer given from the main table's status indicators applies to.
struct PendingInteractiveConnectionDecisionTarget {
    cg::InteractiveConnectionAlert alert;
    std::optional<cg::InteractiveConnectionDestination> destination;
    bool operator==(const PendingInteractiveConnectionDecisionTarget&) const = default;
};

class InteractiveConnectionAlertCenter : public QObject {
    Q_OBJECT

public:
    using Action = cg::InteractiveConnectionDecisionAction;

    static constexpr const char* kStandaloneWindowIdentifier = "interactiveConnectionAlerts";
    static constexpr const char* kSheetWindowIdentifier = "interactiveConnectionAlertSheet";
    static constexpr const char* kMainWindowIdentifier = "mainWindow";
    static constexpr const char* kTitlePrefix = "Connection Approval";

    static constexpr cg::platform::Duration kRetryInterval = std::chrono::milliseconds(1000);
    static constexpr cg::platform::Duration kPresentationDelay = std::chrono::milliseconds(1250);
    static constexpr cg::platform::Duration kCooldown = std::chrono::milliseconds(3000);
    static constexpr cg::platform::Duration kWindowLookupInterval = std::chrono::milliseconds(50);
    static constexpr int kWindowLookupAttempts = 20;

    struct Services {
        cg::InteractiveConnectionDecisionStore* decisionStore = nullptr;
        cg::AllowRuleService* allowRules = nullptr;
        cg::BlockRuleService* blockRules = nullptr;
        std::shared_ptr<cg::NotificationCenter> center;
        std::shared_ptr<cg::DistributedNotificationCenter> distributedCenter;
        std::shared_ptr<cg::platform::WallClock> wallClock;
        // Where configuration imports run: the rule changes of answers wait for them. Null: none run.
        cg::ConfigurationTransferService* transfer = nullptr;
    };

    // Over the process's shared store, rule services and notification centres; created on
    // first use and kept for the life of the app.
    static InteractiveConnectionAlertCenter& shared();

    // Registers for the channel's notifications and asks the filter host for a snapshot.
    explicit InteractiveConnectionAlertCenter(Services services, QObject* parent = nullptr);
    ~InteractiveConnectionAlertCenter() override;

    // Published state. Each assignment is announced, also that of an equal value.
    const std::vector<cg::InteractiveConnectionAlert>& alerts() const { return alerts_; }
    std::int64_t totalPendingAlertCount() const { return totalPendingAlertCount_; }
    const std::optional<InteractiveConnectionAlertSelectionRequest>& selectionRequest() const { return selectionRequest_; }
    const std::vector<DecidedInteractiveConnectionAlert>& decidedAlerts() const { return decidedAlerts_; }
    std::int64_t rulesRevision() const { return rulesRevision_; }
    // Snapshots applied since creation: a caller that asked for one compares before and after.
    std::int64_t receivedSnapshotCount() const { return receivedSnapshotCount_; }
    cg::InteractiveConnectionDecisionStore& decisionStore() const { return *services_.decisionStore; }

    // The window side; installed by the app. Without one nothing is shown.
    void setInterfaceHost(ApprovalInterfaceHost* host) { host_ = host; }
    ApprovalInterfaceHost* interfaceHost() const { return host_; }

    // --- Answers ---
    // Taken at once; while a configuration import runs, the rules they make or remove change
    // only once the imports end, in the order answered.
    // One waiting alert, for the whole app: recorded, made a rule, delivered, then taken off the
    // list. Until quit is honoured for block only. An id that no waiting alert bears does nothing.
    void resolveAlert(const std::string& alertID, Action action, const std::optional<std::string>& origin = std::nullopt,
                      bool blockUntilQuit = false);
    // Several waiting alerts in one delivery; ids that wait nowhere are skipped.
    void resolveAlerts(const std::set<std::string>& alertIDs, Action action,
                       const std::optional<std::string>& origin = std::nullopt);
    void resolveAllAlerts(Action action, const std::optional<std::string>& origin = std::nullopt);
    // One destination of one app: its own rule (none clears it). Reaches the filter host through
    // the rule settings only; the alert keeps waiting.
    void decideDestination(std::optional<Action> action, const cg::InteractiveConnectionDestination& destination,
                           const cg::InteractiveConnectionProcessSnapshot& process, const std::string& alertID,
                           const std::optional<std::string>& origin = std::nullopt);
    // Changes the whole-app answer of an alert listed in decidedAlerts.
    void changeDecision(const std::string& alertID, Action action);
    // The app-limited rule that decides a destination of an app: block before allow.
    std::optional<Action> destinationRuleAction(const cg::InteractiveConnectionDestination& destination,
                                                const cg::InteractiveConnectionProcessSnapshot& process) const;
    // The waiting alert of a process of the activity table.
    std::optional<cg::InteractiveConnectionAlert> pendingAlert(const cg::Process& process) const;
    static std::string processKey(const cg::Process& process);

    // --- Presentation ---
    // At the user's request; selects the alert (and destination) when it waits.
    void showAlerts(const std::optional<std::string>& alertID = std::nullopt,
                    const std::optional<std::string>& destinationID = std::nullopt);
    // Opens the interface unless it is up, requested or cooling down. By itself it never takes
    // the focus from another app.
    void requestAlertInterface();
    void schedulePresentation();
    // The interface's "Done": forgets the answered alerts; closes, with cooldown, when nothing waits.
    void clearDecidedAlerts();
    void closeAlertInterface(bool startCooldown);
    // The approval window reports the window that hosts it.
    void configureStandaloneWindow(QObject* window);
    // The app lost the keyboard focus.
    void handleApplicationDidResignActive();

    bool isSheetPresented() const;
    bool isShowingDecidedAlerts() const;
    QObject* standaloneAlertWindow() const;
    QObject* sheetWindow() const { return sheetWindow_; }
    QString windowTitle() const;
    void requestDockAttention();
    bool isAlertInterfaceRequested() const { return isAlertInterfaceRequested_; }
    bool isPresentationCoolingDown() const { return isPresentationCoolingDown_; }
    bool hasScheduledPresentation() const { return presentationWorkItem_ != nullptr; }

    // --- The channel (entry points of the notification handlers) ---
    void applySnapshot(std::vector<cg::InteractiveConnectionAlert> alerts, std::int64_t totalPendingAlertCount);
    void applyAcknowledgement(const cg::InteractiveConnectionDecisionAcknowledgement& acknowledgement);
    // Encodes the payload, registers and posts the delivery; false when it cannot be encoded.
    bool sendDecisionPayload(const cg::InteractiveConnectionDecisionPayload& payload, const cg::UUID& deliveryID,
                             const std::set<std::string>& alertIDs);
    bool sendDecisionPayload(const cg::InteractiveConnectionDecisionBatchPayload& payload, const cg::UUID& deliveryID,
                             const std::set<std::string>& alertIDs);
    std::size_t pendingDeliveryCount() const { return pendingDecisionDeliveries_.size(); }

signals:
    void alertsChanged();
    void totalPendingAlertCountChanged();
    void selectionRequestChanged();
    void decidedAlertsChanged();
    void rulesRevisionChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct PendingDecisionDelivery {
        std::set<std::string> alertIDs;
        std::string json;
        std::int64_t attemptCount = 0;
        std::shared_ptr<cg::platform::WorkItem> retryWorkItem;
    };
    // Held by every scheduled step and handler; gone with the centre.
    struct Anchor {};

    void setAlerts(std::vector<cg::InteractiveConnectionAlert> alerts);
    void setTotalPendingAlertCount(std::int64_t count);
    void setDecidedAlerts(std::vector<DecidedInteractiveConnectionAlert> decided);
    void setSelectionRequest(std::optional<InteractiveConnectionAlertSelectionRequest> request);
    void raiseRulesRevision();
    void requestSnapshot();
    double now() const;
    // Runs fn on the main queue (after the delay) while the centre exists.
    std::shared_ptr<cg::platform::WorkItem> scheduleOnMain(cg::platform::Duration delay, std::function<void()> fn);
    void runOnMain(std::function<void()> fn);

    bool registerDelivery(std::string json, const cg::UUID& deliveryID, const std::set<std::string>& alertIDs);
    void postDecisionDelivery(const cg::UUID& id);
    void retryDecisionDelivery(const cg::UUID& id);

    cg::InteractiveConnectionDecision makeAppDecision(const cg::InteractiveConnectionAlert& alert, Action action,
                                                      const std::optional<std::string>& origin) const;
    void recordDecision(const cg::InteractiveConnectionDecision& decision, const char* failurePrefix);
    // Every change of the Block or Allow List goes through here: at once, or after the imports.
    void changeRuleLists(std::function<void()> change);
    void applyRule(const cg::InteractiveConnectionDecision& decision, bool blockUntilQuit);
    void applyRules(const std::vector<cg::InteractiveConnectionDecision>& decisions, Action action);
    void addBlockRuleEnablingBlockList(const cg::BlockRule& rule);
    void postBlockRulesDidChange();
    void recordDecidedAlerts(const std::vector<cg::InteractiveConnectionAlert>& alerts, Action action);
    void removeResolvedAlert(const cg::InteractiveConnectionDecision& decision);
    void removeAlerts(const std::set<std::string>& alertIDs);
    void closeWhenNothingWaits();
    bool isInterfaceUpOrRequested() const;

    void requestAlertInterface(bool userRequested);
    void presentSheet(QObject* parent);
    QObject* mainWindowForSheet() const;
    bool isApprovalWindow(const ApprovalInterfaceHost::WindowInfo& window) const;
    void dismissSheet();
    void openStandaloneAlertWindow(bool activate);
    void scheduleStandaloneWindowLookup(int attemptsRemaining);
    void lookUpStandaloneWindow(int attemptsRemaining);
    QObject* findStandaloneWindow() const;
    void observeStandaloneWindow(QObject* window);
    void standaloneWindowWillClose(QObject* window);
    void startPresentationCooldown();
    void bringWindowToFront(QObject* window, bool activate);
    std::optional<ApprovalInterfaceHost::WindowInfo> infoOf(QObject* window) const;

    Services services_;
    ApprovalInterfaceHost* host_ = nullptr;
    std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();

    std::vector<cg::InteractiveConnectionAlert> alerts_;
    std::int64_t totalPendingAlertCount_ = 0;
    std::optional<InteractiveConnectionAlertSelectionRequest> selectionRequest_;
    std::vector<DecidedInteractiveConnectionAlert> decidedAlerts_;
    std::int64_t rulesRevision_ = 0;
    std::int64_t receivedSnapshotCount_ = 0;
    std::map<cg::UUID, PendingDecisionDelivery> pendingDecisionDeliveries_;

    QPointer<QObject> sheetParentWindow_;
    QPointer<QObject> sheetWindow_;
    std::shared_ptr<cg::platform::WorkItem> presentationWorkItem_;
    std::shared_ptr<cg::platform::WorkItem> cooldownWorkItem_;
    std::shared_ptr<cg::platform::WorkItem> standaloneWindowLookupWorkItem_;
    QPointer<QObject> presentedStandaloneAlertWindow_;
    bool isPresentationCoolingDown_ = false;
    bool isAlertInterfaceRequested_ = false;
    bool shouldActivateRequestedWindow_ = true;

    cg::platform::BusSubscription alertsSubscription_;
    cg::platform::BusSubscription acknowledgementSubscription_;
    cg::ObserverToken blockRulesObserver_;
    cg::ObserverToken allowRulesObserver_;
};

}  // namespace brenvik::services
