/*
 * Holds the connection alerts that wait for an answer and carries each answer to three places: the
 * decision store, the rule lists and the distributed notification center. Snapshots arrive as
 * notifications, hop to the main queue and replace the waiting list, which in turn opens or closes
 * one interface, a sheet or a standalone window. A sent answer stays registered and is posted
 * again on a timer until an acknowledgement names it or the attempts run out; until then its
 * alerts are hidden from new snapshots. Queued and delayed steps check a weak pointer to anchor_
 * before they touch the object. Closing an interface starts a cooldown during which none opens by
 * itself.
 */
#include "services/interactive_connection_alert_center.h"

#include <QEvent>

#include <algorithm>

#include "approval/alert_snapshot_change.h"
#include "flow/rules.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "policy/interactive_debug_state_logger.h"
#include "transfer/configuration_transfer_service.h"

namespace brenvik::services {

namespace names = cg::notifications;
using cg::InteractiveConnectionAlert;
using cg::InteractiveConnectionDecision;
using cg::InteractiveConnectionDecisionScope;

namespace {

// A payload that is no object, a missing key and a value of another type all end as nullopt, so
// the handlers drop such a notification. The type check has to precede get, which throws on a
// value that is not a string.
std::optional<std::string> stringUnder(const nlohmann::json& userInfo, const char* key) {
    if (!userInfo.is_object()) return std::nullopt;
    auto it = userInfo.find(key);
    if (it == userInfo.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The payload as the filter host reads it; invalid UTF-8 is a failure, not a replacement.
std::optional<std::string> encodeStrictly(const nlohmann::json& value) {
    try {
        // Indent -1 writes everything on one line, and false leaves non-ASCII characters
        // unescaped. The strict handler makes dump throw on bad UTF-8, which the catch below turns
        // into nullopt.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Rule creation and rule lookup both take their scope from here, so a rule made for a process is
// found again when its answer is changed or removed.
cg::RuleAppScope appScopeOf(const cg::InteractiveConnectionProcessSnapshot& process) {
    return cg::RuleAppScope::fromSnapshot(process.id, process.executablePath, process.appPath);
}

// The hostname wins when there is one; the IP address stands in otherwise. applyRule stores this
// same text as the rule's domain, so searching and storing must keep using one function.
std::string destinationTarget(const cg::InteractiveConnectionDestination& destination) {
    return cg::RuleDomainNormalizer::normalized(destination.hostname ? *destination.hostname : destination.ip);
}

// Rules with a domain, limited to the same app, for the normalised target.
template <typename Rule>
std::unordered_set<cg::UUID> appLimitedRuleIDs(const std::vector<Rule>& rules, const cg::RuleAppScope& scope,
                                               const std::string& target) {
    std::unordered_set<cg::UUID> ids;
    for (const auto& rule : rules) {
        // The first two tests guard the dereferences after them. They also leave out rules without
        // an app scope, so a caller that deletes the returned IDs does not remove a domain rule
        // that is not limited to this app.
        if (rule.domain && rule.appScope() && rule.appScope()->isSameApp(scope) &&
            cg::RuleDomainNormalizer::normalized(*rule.domain) == target) {
            ids.insert(rule.id);
        }
    }
    return ids;
}

// Whole-app rules (no domain) for the app of the scope.
template <typename Rule>
std::unordered_set<cg::UUID> appRuleIDs(const std::vector<Rule>& rules, const cg::RuleAppScope& scope,
                                        const std::optional<std::string>& appPath) {
    std::unordered_set<cg::UUID> ids;
    for (const auto& rule : rules) {
        if (rule.domain) continue;
        // Empty paths never count as equal. Without that test a rule with an empty path would
        // match a process whose path is empty too, and changeDecision would delete it.
        const bool sameExecutable = rule.executablePath() && !rule.executablePath()->empty() && *rule.executablePath() == scope.executablePath;
        const bool sameAppPath = rule.appPath() && !rule.appPath()->empty() && appPath && *rule.appPath() == *appPath;
        // One matching path is enough: a rule found by its app path counts even if its executable
        // path differs.
        if (sameExecutable || sameAppPath) ids.insert(rule.id);
    }
    return ids;
}

}  // namespace

// The first call builds the center, which subscribes to the notifications and asks for a snapshot
// at once. Later calls return the same object.
InteractiveConnectionAlertCenter& InteractiveConnectionAlertCenter::shared() {
    // Lives as long as the process: scheduled steps and bus handlers may still name it at exit.
    static auto* center = new InteractiveConnectionAlertCenter(
        Services{&cg::InteractiveConnectionDecisionStore::shared(), &cg::AllowRuleService::shared(), &cg::BlockRuleService::shared(),
                 cg::NotificationCenter::defaultCenter(), cg::DistributedNotificationCenter::defaultCenter(),
                 cg::platform::WallClock::system(), &cg::ConfigurationTransferService::shared()});
    return *center;
}

// The two notification centers and transfer may be null and are tested before use. The decision
// store and both rule services are used without a test, so they must be set.
InteractiveConnectionAlertCenter::InteractiveConnectionAlertCenter(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    // now() dereferences the clock unchecked, so a missing one is filled in here.
    if (!services_.wallClock) services_.wallClock = cg::platform::WallClock::system();
    // The handlers below copy this weak pointer. It is locked inside the queued block, not when
    // the notification arrives, because the object may go away between the two.
    std::weak_ptr<Anchor> weak = anchor_;
    if (services_.distributedCenter) {
        alertsSubscription_ = services_.distributedCenter->addObserver(
            names::InteractiveConnectionAlertsDidChangeNotification, [this, weak](const cg::Notification& notification) {
                // Text that is missing or cannot be read leaves the current list as it is.
                auto text = stringUnder(notification.userInfo, "alertsJSON");
                if (!text) return;
                auto payload = cg::InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(*text);
                if (!payload) return;
                // Decoding is done in the handler; the change of state waits for the main queue.
                // The lambda is mutable so that the alert list can be moved out of the payload
                // instead of copied.
                cg::platform::mainQueue()->async([this, weak, payload = std::move(*payload)]() mutable {
                    if (weak.lock()) applySnapshot(std::move(payload.alerts), payload.totalPendingAlertCount);
                });
            });
        acknowledgementSubscription_ = services_.distributedCenter->addObserver(
            names::InteractiveConnectionDecisionAcknowledgementNotification, [this, weak](const cg::Notification& notification) {
                auto text = stringUnder(notification.userInfo, "acknowledgementJSON");
                if (!text) return;
                // With false as the third argument a syntax error gives a discarded value instead
                // of an exception leaving the handler.
                auto json = nlohmann::json::parse(*text, nullptr, false);
                auto acknowledgement = cg::InteractiveConnectionDecisionAcknowledgement::fromJSON(json);
                if (!acknowledgement) return;
                cg::platform::mainQueue()->async([this, weak, acknowledgement = *acknowledgement] {
                    if (weak.lock()) applyAcknowledgement(acknowledgement);
                });
            });
    }
    if (services_.center) {
        // Both rule notifications share this handler, since either kind of change does no more
        // than raise the revision.
        auto onRulesChange = [this, weak](const cg::Notification&) {
            cg::platform::mainQueue()->async([this, weak] {
                if (weak.lock()) raiseRulesRevision();
            });
        };
        blockRulesObserver_ = services_.center->addObserver(names::BlockRulesDidChangeNotification, onRulesChange);
        allowRulesObserver_ = services_.center->addObserver(names::AllowRulesDidChangeNotification, onRulesChange);
    }
    // Asked for after the subscriptions exist; a snapshot sent in answer would otherwise find no
    // observer.
    requestSnapshot();
}

// Subscriptions go first so that they start no new work, then the anchor, then the timers.
InteractiveConnectionAlertCenter::~InteractiveConnectionAlertCenter() {
    alertsSubscription_.reset();
    acknowledgementSubscription_.reset();
    // From here on lock() fails in blocks that are already queued, so they end without calling
    // into this object.
    anchor_.reset();
    for (auto& [id, delivery] : pendingDecisionDeliveries_) {
        if (delivery.retryWorkItem) delivery.retryWorkItem->cancel();
    }
    for (auto* item : {&presentationWorkItem_, &cooldownWorkItem_, &standaloneWindowLookupWorkItem_}) {
        if (*item) (*item)->cancel();
    }
    if (presentedStandaloneAlertWindow_) presentedStandaloneAlertWindow_->removeEventFilter(this);
}

// --- Published state ---

void InteractiveConnectionAlertCenter::setAlerts(std::vector<InteractiveConnectionAlert> alerts) {
    // Stored before the signal, so a directly connected slot reads the new list.
    alerts_ = std::move(alerts);
    emit alertsChanged();
}

// Callers set the alert list first, because windowTitle() takes the larger of this count and the
// list's size. Going from 3 alerts to 2 in the other order would retitle the window with max(2, 3)
// = 3.
void InteractiveConnectionAlertCenter::setTotalPendingAlertCount(std::int64_t count) {
    totalPendingAlertCount_ = count;
    emit totalPendingAlertCountChanged();
    // Retitled with every change of the count, not only when a new waiting list arrives: after a
    // decision the title kept the old count while the list's header already showed the new one.
    if (host_) {
        if (sheetWindow_) host_->setWindowTitle(sheetWindow_, windowTitle());
        if (auto* standalone = standaloneAlertWindow()) host_->setWindowTitle(standalone, windowTitle());
    }
}

void InteractiveConnectionAlertCenter::setDecidedAlerts(std::vector<DecidedInteractiveConnectionAlert> decided) {
    decidedAlerts_ = std::move(decided);
    emit decidedAlertsChanged();
}

void InteractiveConnectionAlertCenter::setSelectionRequest(std::optional<InteractiveConnectionAlertSelectionRequest> request) {
    selectionRequest_ = std::move(request);
    emit selectionRequestChanged();
}

// Raised by the block and allow rule notifications, and directly by decideDestination once its
// change has run.
void InteractiveConnectionAlertCenter::raiseRulesRevision() {
    ++rulesRevision_;
    emit rulesRevisionChanged();
}

// Returns without waiting; a snapshot sent in answer comes in through the alerts subscription.
// This is also the way back to a correct list after a failed encoding, a delivery that ran out of
// attempts or an acknowledgement.
void InteractiveConnectionAlertCenter::requestSnapshot() {
    if (services_.distributedCenter) services_.distributedCenter->post(names::InteractiveConnectionAlertsSnapshotRequestNotification);
}

double InteractiveConnectionAlertCenter::now() const { return services_.wallClock->secondsSince1970(); }

// The returned item lets the caller cancel the step. The anchor check covers an item that was not
// cancelled before the object went away.
std::shared_ptr<cg::platform::WorkItem> InteractiveConnectionAlertCenter::scheduleOnMain(cg::platform::Duration delay,
                                                                                       std::function<void()> fn) {
    std::weak_ptr<Anchor> weak = anchor_;
    return cg::platform::mainQueue()->asyncAfter(delay, [weak, fn = std::move(fn)] {
        if (weak.lock()) fn();
    });
}

// The function is queued, not called in place, so the caller finishes its own work first.
void InteractiveConnectionAlertCenter::runOnMain(std::function<void()> fn) {
    std::weak_ptr<Anchor> weak = anchor_;
    cg::platform::mainQueue()->async([weak, fn = std::move(fn)] {
        if (weak.lock()) fn();
    });
}

// --- The channel ---

void InteractiveConnectionAlertCenter::applySnapshot(std::vector<InteractiveConnectionAlert> received, std::int64_t receivedTotal) {
    // Replaces the waiting list as a whole, minus the alerts whose answer is still unacknowledged.
    // The other side may go on listing those until it has handled the answer, and without the
    // filter they would reappear just after the user answered them.
    ++receivedSnapshotCount_;
    // Copied before setAlerts overwrites the list, for the comparison below.
    const auto previous = alerts_;
    std::set<std::string> inFlight;
    for (const auto& [id, delivery] : pendingDecisionDeliveries_) inFlight.insert(delivery.alertIDs.begin(), delivery.alertIDs.end());

    std::int64_t hidden = 0;
    std::vector<InteractiveConnectionAlert> visible;
    for (auto& alert : received) {
        if (inFlight.count(alert.id)) {
            ++hidden;
        } else {
            visible.push_back(std::move(alert));
        }
    }
    // This and the next two values have to be taken before visible is moved into setAlerts.
    const bool changed = cg::InteractiveConnectionAlertSnapshotChange::containsNewConnection(previous, visible);
    const auto visibleCount = static_cast<std::int64_t>(visible.size());
    const bool nothingVisible = visible.empty();
    setAlerts(std::move(visible));
    // The received total may exceed the list and still counts the hidden alerts. With 5 received,
    // 2 of them hidden, and a total of 9 this gives max(3, 7) = 7; with a total of 4 it gives
    // max(3, 2) = 3, so the count never drops below what is listed.
    setTotalPendingAlertCount(std::max(visibleCount, receivedTotal - hidden));

    if (changed) {
        // Attention is asked for even when no window will open now, as during the cooldown. An
        // alert that arrives then is not forgotten: the end of the cooldown requests the interface
        // itself.
        requestDockAttention();
        if (isInterfaceUpOrRequested()) return;
        if (!isPresentationCoolingDown_) schedulePresentation();
        return;
    }
    // No new connection but some still waiting: whatever is on screen stays as it is.
    if (!nothingVisible) return;

    // Nothing is left to present. The pointer is reset as well as cancelled, because
    // schedulePresentation() does nothing while it is set.
    if (presentationWorkItem_) presentationWorkItem_->cancel();
    presentationWorkItem_.reset();
    // An open interface that still lists answered alerts stays, so the user can change those
    // answers.
    if (isShowingDecidedAlerts()) return;
    // The argument is worked out before anything closes, so the cooldown follows only if an
    // interface was up or on its way.
    closeAlertInterface(isInterfaceUpOrRequested());
}

// Counts a window that was asked for but has not appeared yet, so a second one is not opened in
// the gap.
bool InteractiveConnectionAlertCenter::isInterfaceUpOrRequested() const {
    return isAlertInterfaceRequested_ || isSheetPresented() || standaloneAlertWindow() != nullptr;
}

// True means the answer was encoded and registered for delivery, not that it was received. On
// false nothing was registered, and the callers keep the alert in the list.
bool InteractiveConnectionAlertCenter::sendDecisionPayload(const cg::InteractiveConnectionDecisionPayload& payload,
                                                           const cg::UUID& deliveryID, const std::set<std::string>& alertIDs) {
    auto json = encodeStrictly(payload.toJSON());
    if (!json) {
        cg::Logger::error("Failed to encode interactive connection decision");
        return false;
    }
    return registerDelivery(std::move(*json), deliveryID, alertIDs);
}

// A batch travels as one message under one delivery ID, so a single acknowledgement, or a single
// run of retries, settles all its alerts together.
bool InteractiveConnectionAlertCenter::sendDecisionPayload(const cg::InteractiveConnectionDecisionBatchPayload& payload,
                                                           const cg::UUID& deliveryID, const std::set<std::string>& alertIDs) {
    auto json = encodeStrictly(payload.toJSON());
    if (!json) {
        cg::Logger::error("Failed to encode interactive connection decision");
        return false;
    }
    return registerDelivery(std::move(*json), deliveryID, alertIDs);
}

// The entry has to be in the map before the first post, which looks it up by ID. The encoded text
// is kept so that each retry sends exactly the same message.
bool InteractiveConnectionAlertCenter::registerDelivery(std::string json, const cg::UUID& deliveryID,
                                                        const std::set<std::string>& alertIDs) {
    auto& slot = pendingDecisionDeliveries_[deliveryID];
    // An entry already stored under this ID would otherwise leave its timer running against the
    // new one.
    if (slot.retryWorkItem) slot.retryWorkItem->cancel();
    // The attempt count starts at 0 because postDecisionDelivery raises it before each post.
    slot = PendingDecisionDelivery{alertIDs, std::move(json), 0, nullptr};
    postDecisionDelivery(deliveryID);
    return true;
}

// Posts the stored text and sets the timer for the next check. The timer is set even without a
// distributed center, so such a delivery runs out too and stops hiding its alerts.
void InteractiveConnectionAlertCenter::postDecisionDelivery(const cg::UUID& id) {
    auto it = pendingDecisionDeliveries_.find(id);
    if (it == pendingDecisionDeliveries_.end()) return;
    auto& delivery = it->second;
    if (delivery.retryWorkItem) delivery.retryWorkItem->cancel();
    ++delivery.attemptCount;
    if (services_.distributedCenter) {
        services_.distributedCenter->post(names::InteractiveConnectionDecisionNotification, {{"decisionJSON", delivery.json}});
    }
    // The timer keeps the ID, not a reference to the entry: an acknowledgement may erase the entry
    // first, and the retry then finds nothing and ends.
    delivery.retryWorkItem = scheduleOnMain(kRetryInterval, [this, id] { retryDecisionDelivery(id); });
}

void InteractiveConnectionAlertCenter::retryDecisionDelivery(const cg::UUID& id) {
    auto it = pendingDecisionDeliveries_.find(id);
    if (it == pendingDecisionDeliveries_.end()) return;
    // The first post sets the count to 1, and the timer posts again at 1 and at 2. When it fires
    // at 3 the delivery is dropped, so an answer is posted three times at most.
    if (it->second.attemptCount > 2) {
        // Erased before the snapshot is requested, so that the alerts are no longer filtered out
        // and can show again if they still wait.
        pendingDecisionDeliveries_.erase(it);
        cg::Logger::error("Interactive connection decision was not acknowledged after retries");
        requestSnapshot();
        return;
    }
    postDecisionDelivery(id);
}

// An ID that is not registered is ignored, which covers a second acknowledgement of the same
// answer and one that comes after the retries ended.
void InteractiveConnectionAlertCenter::applyAcknowledgement(const cg::InteractiveConnectionDecisionAcknowledgement& acknowledgement) {
    auto it = pendingDecisionDeliveries_.find(acknowledgement.decisionID);
    if (it == pendingDecisionDeliveries_.end()) return;
    if (it->second.retryWorkItem) it->second.retryWorkItem->cancel();
    pendingDecisionDeliveries_.erase(it);
    // A rejection is logged but otherwise takes the same path: the delivery is gone, so the next
    // snapshot can bring the alert back.
    if (acknowledgement.result == cg::InteractiveConnectionDecisionAcknowledgementResult::rejected) {
        cg::Logger::error("Filter service rejected interactive connection decision");
    }
    requestSnapshot();
}

// --- Answers ---

InteractiveConnectionDecision InteractiveConnectionAlertCenter::makeAppDecision(const InteractiveConnectionAlert& alert, Action action,
                                                                                const std::optional<std::string>& origin) const {
    // The random ID also serves as the delivery ID of a single answer, which is how the
    // acknowledgement finds it. The creation time matters later: applyRule takes it as the start
    // of a block that lasts until the app quits.
    InteractiveConnectionDecision decision;
    decision.id = cg::UUID::random();
    decision.alertID = alert.id;
    decision.action = action;
    decision.scope = InteractiveConnectionDecisionScope::application;
    decision.process = alert.process;
    decision.createdAt = now();
    decision.origin = origin;
    return decision;
}

void InteractiveConnectionAlertCenter::recordDecision(const InteractiveConnectionDecision& decision, const char* failurePrefix) {
    // A failed write is logged and does not stop the answer; the rule change and the delivery
    // still follow.
    if (auto error = services_.decisionStore->record(decision)) cg::Logger::error(std::string(failurePrefix) + error.message());
}

// Answers one waiting alert for its whole app. The order is store, rule, delivery and then the
// list, so the alert leaves the list only once its answer is registered for sending. An ID that no
// longer waits is ignored.
void InteractiveConnectionAlertCenter::resolveAlert(const std::string& alertID, Action action, const std::optional<std::string>& origin,
                                                    bool blockUntilQuit) {
    auto found = std::find_if(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.id == alertID; });
    if (found == alerts_.end()) return;
    // A copy, because the list that found points into is replaced before this method ends.
    const InteractiveConnectionAlert alert = *found;
    const auto decision = makeAppDecision(alert, action, origin);
    cg::InteractiveDebugStateLogger::logResolvedDecision(decision);
    recordDecision(decision, "Failed to persist interactive connection decision: ");
    // Captured by value, since the change may run after an import, long after this call returned.
    // The until-quit wish counts for a block and is dropped for an allow.
    changeRuleLists([this, decision, untilQuit = action == Action::block && blockUntilQuit] { applyRule(decision, untilQuit); });
    if (!sendDecisionPayload(cg::InteractiveConnectionDecisionPayload{decision}, decision.id, {alert.id})) {
        requestSnapshot();
        return;
    }
    // Has to come before the removal. If this was the last alert, closeWhenNothingWaits() keeps
    // the open window only because the answered one is already recorded. An answer with an origin
    // is not recorded, so it does not hold the window open.
    if (!origin) recordDecidedAlerts({alert}, action);
    removeResolvedAlert(decision);
}

// Answers several alerts with one action, one rule change and one message. IDs that are not in the
// waiting list are passed over, and with no match at all nothing is stored or sent.
void InteractiveConnectionAlertCenter::resolveAlerts(const std::set<std::string>& alertIDs, Action action,
                                                     const std::optional<std::string>& origin) {
    std::vector<InteractiveConnectionAlert> matched;
    for (const auto& alert : alerts_) {
        if (alertIDs.count(alert.id)) matched.push_back(alert);
    }
    if (matched.empty()) return;
    std::vector<InteractiveConnectionDecision> decisions;
    for (const auto& alert : matched) decisions.push_back(makeAppDecision(alert, action, origin));
    for (const auto& decision : decisions) {
        cg::InteractiveDebugStateLogger::logResolvedDecision(decision);
        recordDecision(decision, "Failed to persist interactive connection decision: ");
    }
    changeRuleLists([this, decisions, action] { applyRules(decisions, action); });
    cg::InteractiveConnectionDecisionBatchPayload batch{cg::UUID::random(), decisions};
    std::set<std::string> ids;
    // Built from the matched alerts, not from the argument, because removeAlerts lowers the total
    // by the size of this set. Asked for 3 IDs of which 2 are listed, the total falls by 2.
    for (const auto& decision : decisions) ids.insert(decision.alertID);
    if (!sendDecisionPayload(batch, batch.id, ids)) {
        requestSnapshot();
        return;
    }
    if (!origin) recordDecidedAlerts(matched, action);
    removeAlerts(ids);
}

// Covers the alerts in the list, which can be fewer than the total. With 4 listed and a total of
// 10, the 4 are answered and the total becomes 6.
void InteractiveConnectionAlertCenter::resolveAllAlerts(Action action, const std::optional<std::string>& origin) {
    std::set<std::string> ids;
    for (const auto& alert : alerts_) ids.insert(alert.id);
    resolveAlerts(ids, action, origin);
}

// Sets, replaces or, with no action, clears the answer for one destination of a process. It works
// through the store and the rules; the alert stays in the waiting list and no decision message is
// sent.
void InteractiveConnectionAlertCenter::decideDestination(std::optional<Action> action,
                                                         const cg::InteractiveConnectionDestination& destination,
                                                         const cg::InteractiveConnectionProcessSnapshot& process,
                                                         const std::string& alertID, const std::optional<std::string>& origin) {
    const auto target = destinationTarget(destination);

    // Earlier answers for the same process and target are collected first and removed in one call,
    // so the loop does not change the store while reading it.
    std::set<cg::UUID> stale;
    for (const auto& decision : services_.decisionStore->decisions()) {
        if (decision.scope != InteractiveConnectionDecisionScope::destination || decision.process.id != process.id) continue;
        std::string host = decision.destination ? cg::RuleDomainNormalizer::normalized(decision.destination->hostname
                                                                                           ? *decision.destination->hostname
                                                                                           : decision.destination->ip)
                                                : std::string();
        if (host == target) stale.insert(decision.id);
    }
    if (!stale.empty()) services_.decisionStore->removeDecisionIDs(stale);

    if (!origin) {
        auto waiting = std::find_if(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.id == alertID; });
        const bool listed = std::any_of(decidedAlerts_.begin(), decidedAlerts_.end(), [&](const auto& d) { return d.alert.id == alertID; });
        // Listed once at most; a second destination answered for the same alert finds it there
        // already.
        if (waiting != alerts_.end() && !listed) {
            auto decided = decidedAlerts_;
            // No action is entered, because the app as a whole is still unanswered. changeDecision
            // therefore accepts either action for this entry later.
            decided.insert(decided.begin(), DecidedInteractiveConnectionAlert{*waiting, std::nullopt});
            setDecidedAlerts(std::move(decided));
        }
    }

    // Made now and not inside the delayed change, so it carries the time of the answer. Left empty
    // when the answer is being cleared.
    std::optional<InteractiveConnectionDecision> decision;
    if (action) {
        decision.emplace();
        decision->id = cg::UUID::random();
        decision->alertID = alertID;
        decision->destinationID = destination.id;
        decision->action = *action;
        decision->scope = InteractiveConnectionDecisionScope::destination;
        decision->process = process;
        decision->destination = destination;
        decision->createdAt = now();
        decision->origin = origin;
        recordDecision(*decision, "Failed to persist interactive destination decision: ");
    }

    // The rules to replace are looked up when the change runs: one answered earlier may still wait.
    changeRuleLists([this, target, scope = appScopeOf(process), decision] {
        // Both lists are cleared of the old rule whatever the new action is. If a block rule
        // stayed when the user switched to allow, destinationRuleAction would go on reporting
        // block.
        if (auto ids = appLimitedRuleIDs(services_.blockRules->blockRules(), scope, target); !ids.empty()) {
            services_.blockRules->deleteRules(ids);
        }
        if (auto ids = appLimitedRuleIDs(services_.allowRules->allowRules(), scope, target); !ids.empty()) {
            services_.allowRules->deleteRules(ids);
        }
        if (decision) applyRule(*decision, false);
        // Needed for the allow and clear cases, where addBlockRuleEnablingBlockList does not run
        // and a block rule may still have been deleted.
        postBlockRulesDidChange();
        raiseRulesRevision();
    });
}

// Works on the answered list, not the waiting one, and sends no decision message. An entry without
// an action differs from both allow and block, so it passes the test; repeating the present action
// does nothing.
void InteractiveConnectionAlertCenter::changeDecision(const std::string& alertID, Action action) {
    auto entry = std::find_if(decidedAlerts_.begin(), decidedAlerts_.end(), [&](const auto& d) { return d.alert.id == alertID; });
    if (entry == decidedAlerts_.end() || entry->action == action) return;
    // A copy, because the answered list is replaced further down.
    const auto alert = entry->alert;
    const auto decision = makeAppDecision(alert, action, std::nullopt);
    recordDecision(decision, "Failed to persist interactive connection decision: ");

    changeRuleLists([this, decision] {
        const auto scope = appScopeOf(decision.process);
        const auto& appPath = decision.process.appPath;
        // Whole-app rules are removed from both lists before the new one is added, so the app does
        // not end up with one of each. Its rules for single domains stay.
        if (auto ids = appRuleIDs(services_.blockRules->blockRules(), scope, appPath); !ids.empty()) {
            services_.blockRules->deleteRules(ids);
            // Posted here because applyRule posts nothing when the new action is allow.
            postBlockRulesDidChange();
        }
        if (auto ids = appRuleIDs(services_.allowRules->allowRules(), scope, appPath); !ids.empty()) {
            services_.allowRules->deleteRules(ids);
        }
        applyRule(decision, false);
    });

    // Edited as a copy and handed to the setter, so that the change signal is sent.
    auto decided = decidedAlerts_;
    for (auto& d : decided) {
        if (d.alert.id == alertID) {
            d.action = action;
            break;
        }
    }
    setDecidedAlerts(std::move(decided));
}

// Block wins if both lists hold a rule. No value means that no rule limited to this app exists for
// the target; rules for the whole app or for the domain in general are not looked at.
std::optional<InteractiveConnectionAlertCenter::Action> InteractiveConnectionAlertCenter::destinationRuleAction(
    const cg::InteractiveConnectionDestination& destination, const cg::InteractiveConnectionProcessSnapshot& process) const {
    const auto target = destinationTarget(destination);
    const auto scope = appScopeOf(process);
    if (!appLimitedRuleIDs(services_.blockRules->blockRules(), scope, target).empty()) return Action::block;
    if (!appLimitedRuleIDs(services_.allowRules->allowRules(), scope, target).empty()) return Action::allow;
    return std::nullopt;
}

// pendingAlert compares this key with alert IDs, so the two must go on being formed the same way.
std::string InteractiveConnectionAlertCenter::processKey(const cg::Process& process) {
    return cg::InteractiveConnectionProcessSnapshot::keyFor(process.appPath(), process.blockRuleExecutablePath());
}

// Returns a copy, which stays valid when the next snapshot replaces the list.
std::optional<InteractiveConnectionAlert> InteractiveConnectionAlertCenter::pendingAlert(const cg::Process& process) const {
    const auto key = processKey(process);
    for (const auto& alert : alerts_) {
        if (alert.id == key) return alert;
    }
    return std::nullopt;
}

// Runs the change at once unless an import is in progress, and after the import otherwise. A
// change must therefore own what it captures and look up rules inside itself, since the lists may
// differ by the time it runs.
void InteractiveConnectionAlertCenter::changeRuleLists(std::function<void()> change) {
    // An import holds both lists' change locks while it writes, for seconds with a large list:
    // waiting for them here would stop the whole app until it ends.
    if (!services_.transfer || !services_.transfer->isImporting()) return change();
    std::weak_ptr<Anchor> weak = anchor_;
    services_.transfer->afterImports([weak, change = std::move(change)] {
        if (weak.lock()) change();
    });
}

// An app-wide answer becomes a rule with paths and no domain; a destination answer becomes one
// with a domain and an app scope. appRuleIDs and appLimitedRuleIDs search for exactly these two
// shapes, so changing one here means changing the lookup too.
void InteractiveConnectionAlertCenter::applyRule(const InteractiveConnectionDecision& decision, bool blockUntilQuit) {
    const auto scope = appScopeOf(decision.process);
    if (decision.scope == InteractiveConnectionDecisionScope::application) {
        if (decision.action == Action::allow) {
            services_.allowRules->addRule(cg::AllowRule(std::nullopt, scope.executablePath, decision.process.appPath));
        } else {
            cg::BlockRule rule(std::nullopt, scope.executablePath, decision.process.appPath);
            // The time of the answer, also when the rule is made after an import.
            if (blockUntilQuit) rule.setUntilQuitSince(decision.createdAt);
            addBlockRuleEnablingBlockList(rule);
        }
        return;
    }
    // Without a destination there is no domain to build a rule from, so nothing is added.
    if (!decision.destination) return;
    // Stored in the form the rule indexes match, as every other way a rule is made stores it.
    const std::string domain = destinationTarget(*decision.destination);
    if (decision.action == Action::allow) {
        services_.allowRules->addRule(cg::AllowRule(domain, std::nullopt, std::nullopt, scope));
    } else {
        addBlockRuleEnablingBlockList(cg::BlockRule(domain, std::nullopt, std::nullopt, scope));
    }
}

// The app-wide form for many answers. The rules go in with one call, and a block posts one
// notification instead of one for each rule.
void InteractiveConnectionAlertCenter::applyRules(const std::vector<InteractiveConnectionDecision>& decisions, Action action) {
    if (action == Action::allow) {
        std::vector<cg::AllowRule> rules;
        for (const auto& d : decisions) rules.emplace_back(std::nullopt, appScopeOf(d.process).executablePath, d.process.appPath);
        services_.allowRules->addRules(rules);
        return;
    }
    std::vector<cg::BlockRule> rules;
    for (const auto& d : decisions) rules.emplace_back(std::nullopt, appScopeOf(d.process).executablePath, d.process.appPath);
    services_.blockRules->addRules(rules);
    if (!services_.blockRules->isBlockListEnabled()) services_.blockRules->setIsBlockListEnabled(true);
    postBlockRulesDidChange();
}

// A block answer also switches the block list on if it is off. The notification comes last, so
// observers see both the rule and the switched-on list.
void InteractiveConnectionAlertCenter::addBlockRuleEnablingBlockList(const cg::BlockRule& rule) {
    services_.blockRules->addRule(rule);
    if (!services_.blockRules->isBlockListEnabled()) services_.blockRules->setIsBlockListEnabled(true);
    postBlockRulesDidChange();
}

// This object observes the same notification, so posting it also raises the rules revision.
void InteractiveConnectionAlertCenter::postBlockRulesDidChange() {
    if (services_.center) services_.center->postMainThread(names::BlockRulesDidChangeNotification);
}

// The newest answers come first, and an alert answered again moves up instead of appearing twice.
// With A and B recorded, answering B and C gives B, C, A.
void InteractiveConnectionAlertCenter::recordDecidedAlerts(const std::vector<InteractiveConnectionAlert>& alerts, Action action) {
    std::set<std::string> ids;
    for (const auto& a : alerts) ids.insert(a.id);
    std::vector<DecidedInteractiveConnectionAlert> decided;
    for (const auto& a : alerts) decided.push_back({a, action});
    for (const auto& d : decidedAlerts_) {
        if (!ids.count(d.alert.id)) decided.push_back(d);
    }
    setDecidedAlerts(std::move(decided));
}

void InteractiveConnectionAlertCenter::removeResolvedAlert(const InteractiveConnectionDecision& decision) {
    auto remaining = alerts_;
    std::erase_if(remaining, [&](const auto& a) { return a.id == decision.alertID; });
    const auto count = static_cast<std::int64_t>(remaining.size());
    const auto total = totalPendingAlertCount_;
    setAlerts(std::move(remaining));
    // Lowers the total by the one answered alert without going below the list. From 3 listed and a
    // total of 7 this leaves 2 and 6; from 1 and 1 it leaves 0 and 0.
    setTotalPendingAlertCount(std::max(count, total - 1));
    closeWhenNothingWaits();
}

// The IDs must be ones that are in the list, because the total falls by the size of the set. From
// 4 listed and a total of 9, removing 2 leaves 2 and 7.
void InteractiveConnectionAlertCenter::removeAlerts(const std::set<std::string>& alertIDs) {
    auto remaining = alerts_;
    std::erase_if(remaining, [&](const auto& a) { return alertIDs.count(a.id) != 0; });
    const auto count = static_cast<std::int64_t>(remaining.size());
    const auto total = totalPendingAlertCount_;
    setAlerts(std::move(remaining));
    setTotalPendingAlertCount(std::max(count, total - static_cast<std::int64_t>(alertIDs.size())));
    closeWhenNothingWaits();
}

// Called after an answer has left the list. With answered alerts still on screen the interface
// stays until it is closed or they are cleared.
void InteractiveConnectionAlertCenter::closeWhenNothingWaits() {
    if (!alerts_.empty() || isShowingDecidedAlerts()) return;
    closeAlertInterface(isInterfaceUpOrRequested());
}

// --- Presentation ---

QString InteractiveConnectionAlertCenter::windowTitle() const {
    // The count the list's header shows.
    return QStringLiteral("Connection Approval (%1)").arg(std::max(totalPendingAlertCount_, static_cast<std::int64_t>(alerts_.size())));
}

// Compares by pointer with the windows the host reports now, so a window the host no longer lists
// gives nullopt.
std::optional<ApprovalInterfaceHost::WindowInfo> InteractiveConnectionAlertCenter::infoOf(QObject* window) const {
    if (!host_ || !window) return std::nullopt;
    for (auto& info : host_->windows()) {
        if (info.window == window) return info;
    }
    return std::nullopt;
}

// The way in when the user asks to see the alerts. It overrides the cooldown, brings forward an
// interface that already exists and opens a new one if there is none.
void InteractiveConnectionAlertCenter::showAlerts(const std::optional<std::string>& alertID, const std::optional<std::string>& destinationID) {
    if (alerts_.empty()) return;
    if (alertID) {
        auto alert = std::find_if(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.id == *alertID; });
        // An alert that no longer waits gives no selection request, but the interface is still
        // shown. An unknown destination is dropped and the alert alone is selected. The new UUID
        // makes two requests for the same alert distinct.
        if (alert != alerts_.end()) {
            std::optional<std::string> destination;
            if (destinationID && std::any_of(alert->destinations.begin(), alert->destinations.end(),
                                             [&](const auto& d) { return d.id == *destinationID; })) {
                destination = destinationID;
            }
            setSelectionRequest(InteractiveConnectionAlertSelectionRequest{cg::UUID::random(), *alertID, destination});
        }
    }
    // The cooldown has to end before requestAlertInterface(true) is reached, since that call
    // returns early while it lasts.
    for (auto* item : {&presentationWorkItem_, &cooldownWorkItem_}) {
        if (*item) (*item)->cancel();
        item->reset();
    }
    isPresentationCoolingDown_ = false;

    if (sheetWindow_ && isSheetPresented()) {
        bringWindowToFront(sheetWindow_, true);
        return;
    }
    if (auto* standalone = standaloneAlertWindow()) {
        bringWindowToFront(standalone, true);
        return;
    }
    if (isAlertInterfaceRequested_) {
        // On its way: the user asked, so it may take the focus when it shows.
        shouldActivateRequestedWindow_ = true;
        return;
    }
    requestAlertInterface(true);
}

// The form used by the timers: nobody asked, so a standalone window takes the focus only if the
// application is already active.
void InteractiveConnectionAlertCenter::requestAlertInterface() { requestAlertInterface(false); }

void InteractiveConnectionAlertCenter::requestAlertInterface(bool userRequested) {
    // Guards every way in, so one interface at most is up or on its way. Timers may call at a bad
    // moment and rely on this line to do nothing.
    if (alerts_.empty() || isAlertInterfaceRequested_ || isSheetPresented() || standaloneAlertWindow() || isPresentationCoolingDown_) {
        return;
    }
    // Set before the host is called. presentSheet clears it at once; for a standalone window it
    // stays set until the window is found or the lookups run out.
    isAlertInterfaceRequested_ = true;
    const bool active = host_ && host_->isApplicationActive();
    if (active) {
        // A sheet needs an active application and a suitable parent window; without either the
        // standalone window is used.
        if (auto* parent = mainWindowForSheet()) {
            presentSheet(parent);
            return;
        }
    }
    // A window that opens by itself while the user works elsewhere asks for attention instead
    // of taking the focus.
    openStandaloneAlertWindow(userRequested || active);
}

void InteractiveConnectionAlertCenter::schedulePresentation() {
    // Alerts that arrive during the delay join the presentation already planned, and the delay is
    // not extended.
    if (presentationWorkItem_) return;
    presentationWorkItem_ = scheduleOnMain(kPresentationDelay, [this] {
        // Reset first, so that a later alert can plan a presentation again.
        presentationWorkItem_.reset();
        requestAlertInterface();
    });
}

// The identifier decides when it is one of the two known ones; the title prefix is a fallback for
// other windows. The sheet does not count here.
bool InteractiveConnectionAlertCenter::isApprovalWindow(const ApprovalInterfaceHost::WindowInfo& window) const {
    if (window.identifier == kSheetWindowIdentifier) return false;
    if (window.identifier == kStandaloneWindowIdentifier) return true;
    return window.title.startsWith(kTitlePrefix);
}

// Prefers the key window, then the one with the main identifier, then the first that fits.
// Minimized or hidden windows, those that already carry a sheet and the approval window itself are
// left out.
QObject* InteractiveConnectionAlertCenter::mainWindowForSheet() const {
    if (!host_) return nullptr;
    std::vector<ApprovalInterfaceHost::WindowInfo> candidates;
    for (auto& w : host_->windows()) {
        if (w.window && w.isVisible && !w.isMinimized && w.canBecomeKey && !w.hasAttachedSheet && !isApprovalWindow(w)) {
            candidates.push_back(w);
        }
    }
    if (candidates.empty()) return nullptr;
    for (auto& w : candidates) {
        if (w.isKey) return w.window;
    }
    for (auto& w : candidates) {
        if (w.identifier == kMainWindowIdentifier) return w.window;
    }
    return candidates.front().window;
}

// Uses host_ without a test: requestAlertInterface calls it only after the host reported an active
// application.
void InteractiveConnectionAlertCenter::presentSheet(QObject* parent) {
    if (sheetWindow_) {
        auto info = infoOf(sheetWindow_);
        // The sheet already hangs on this parent, so the request counts as fulfilled.
        if (info && info->sheetParent == parent) {
            isAlertInterfaceRequested_ = false;
            return;
        }
    }
    // Any other sheet and the standalone window are closed first, so that two interfaces do not
    // show the same alerts.
    dismissSheet();
    if (auto* standalone = standaloneAlertWindow()) host_->closeWindow(standalone);
    QObject* sheet = host_->beginSheet(parent, windowTitle());
    sheetWindow_ = sheet;
    sheetParentWindow_ = parent;
    // Cleared even if the host gave no sheet, so that a later request can try again.
    isAlertInterfaceRequested_ = false;
    if (sheet) bringWindowToFront(sheet, true);
}

void InteractiveConnectionAlertCenter::dismissSheet() {
    if (!sheetWindow_) return;
    // The host needs the pointer to end the sheet, so it is cleared afterwards.
    if (host_) host_->endSheet(sheetWindow_);
    sheetWindow_.clear();
    sheetParentWindow_.clear();
}

// A stored pointer alone is not enough; the host must still list the sheet as attached or visible.
bool InteractiveConnectionAlertCenter::isSheetPresented() const {
    if (!sheetWindow_) return false;
    auto info = infoOf(sheetWindow_);
    return info && (info->sheetParent || info->isVisible);
}

void InteractiveConnectionAlertCenter::openStandaloneAlertWindow(bool activate) {
    dismissSheet();
    // Remembered because the window appears later; configureStandaloneWindow reads it once the
    // window is found.
    shouldActivateRequestedWindow_ = activate;
    // With no host, or a host that cannot open the window, a notification asks for it instead. In
    // both cases the window is not handed back here, so the lookup below has to find it.
    if (!host_ || !host_->openStandaloneWindow(activate)) {
        if (services_.center) services_.center->post(names::InteractiveConnectionAlertsShouldOpenNotification);
    }
    scheduleStandaloneWindowLookup(kWindowLookupAttempts);
}

void InteractiveConnectionAlertCenter::scheduleStandaloneWindowLookup(int attemptsRemaining) {
    // At most one lookup is pending, so a new request starts its own count of attempts.
    if (standaloneWindowLookupWorkItem_) standaloneWindowLookupWorkItem_->cancel();
    standaloneWindowLookupWorkItem_ =
        scheduleOnMain(kWindowLookupInterval, [this, attemptsRemaining] { lookUpStandaloneWindow(attemptsRemaining); });
}

void InteractiveConnectionAlertCenter::lookUpStandaloneWindow(int attemptsRemaining) {
    // The request was dropped in the meantime, for example by closeAlertInterface, so the search
    // ends.
    if (!isAlertInterfaceRequested_) return;
    if (auto* window = findStandaloneWindow()) {
        configureStandaloneWindow(window);
        return;
    }
    // Started with 3, the lookups run with 3, 2 and 1, and the last one gives up. Clearing the
    // flag then matters, because while it is set each new request is turned away.
    if (attemptsRemaining < 2) {
        isAlertInterfaceRequested_ = false;
        return;
    }
    scheduleStandaloneWindowLookup(attemptsRemaining - 1);
}

QObject* InteractiveConnectionAlertCenter::findStandaloneWindow() const {
    if (!host_) return nullptr;
    for (auto& w : host_->windows()) {
        // The sheet is skipped by its identifier before the title test, since it is given the same
        // title as the standalone window.
        if (!w.window || !w.isVisible || w.identifier == kSheetWindowIdentifier) continue;
        if (w.identifier == kStandaloneWindowIdentifier || w.title.startsWith(kTitlePrefix)) return w.window;
    }
    return nullptr;
}

// The observed window comes first. The search also finds an approval window that this object has
// not observed yet, so no second one is opened beside it.
QObject* InteractiveConnectionAlertCenter::standaloneAlertWindow() const {
    if (presentedStandaloneAlertWindow_) return presentedStandaloneAlertWindow_;
    return findStandaloneWindow();
}

void InteractiveConnectionAlertCenter::configureStandaloneWindow(QObject* window) {
    if (!window || !host_) return;
    host_->setWindowTitle(window, windowTitle());
    auto info = infoOf(window);
    // A sheet gets the title above but is neither observed nor kept above other windows.
    if (window == sheetWindow_ || (info && (info->identifier == kSheetWindowIdentifier || info->sheetParent))) return;
    observeStandaloneWindow(window);
    host_->keepAbove(window);
    // A window that was not requested from here is left without a change of focus.
    if (!isAlertInterfaceRequested_) return;
    if (standaloneWindowLookupWorkItem_) standaloneWindowLookupWorkItem_->cancel();
    standaloneWindowLookupWorkItem_.reset();
    isAlertInterfaceRequested_ = false;
    bringWindowToFront(window, shouldActivateRequestedWindow_);
    // A refusal to take the focus holds for one opening.
    shouldActivateRequestedWindow_ = true;
}

void InteractiveConnectionAlertCenter::observeStandaloneWindow(QObject* window) {
    // The filter sits on one window at a time: the same window is not handled twice, and the old
    // one loses the filter before the new one gets it.
    if (presentedStandaloneAlertWindow_ == window) return;
    if (presentedStandaloneAlertWindow_) presentedStandaloneAlertWindow_->removeEventFilter(this);
    presentedStandaloneAlertWindow_ = window;
    window->installEventFilter(this);
}

// Watches for the close and passes the event on to the base class, so the window still handles it.
bool InteractiveConnectionAlertCenter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == presentedStandaloneAlertWindow_) {
        // The pointer becomes null if the window is deleted before the queued step runs;
        // standaloneWindowWillClose expects that.
        QPointer<QObject> closing = watched;
        runOnMain([this, closing] { standaloneWindowWillClose(closing); });
    }
    return QObject::eventFilter(watched, event);
}

void InteractiveConnectionAlertCenter::standaloneWindowWillClose(QObject* window) {
    // A different window is observed by now, so this late step must not clear its state.
    if (presentedStandaloneAlertWindow_ && presentedStandaloneAlertWindow_ != window) return;
    // The window still exists but is no longer observed, so there is nothing to undo. If both are
    // null, the window was deleted before this step ran and the answered list still has to be
    // emptied.
    if (!presentedStandaloneAlertWindow_ && window) return;
    if (presentedStandaloneAlertWindow_) presentedStandaloneAlertWindow_->removeEventFilter(this);
    presentedStandaloneAlertWindow_.clear();
    setDecidedAlerts({});
}

void InteractiveConnectionAlertCenter::bringWindowToFront(QObject* window, bool activate) {
    if (host_ && window) host_->bringToFront(window, activate);
}

// Takes down whatever is shown or planned: answered list, timers, sheet, window and request flag.
// Calling it with nothing open is harmless to the waiting alerts, which stay in their list.
void InteractiveConnectionAlertCenter::closeAlertInterface(bool startCooldown) {
    setDecidedAlerts({});
    // A running cooldown is not cancelled here; startPresentationCooldown renews it when asked to.
    for (auto* item : {&presentationWorkItem_, &standaloneWindowLookupWorkItem_}) {
        if (*item) (*item)->cancel();
        item->reset();
    }
    dismissSheet();
    if (auto* standalone = standaloneAlertWindow()) host_->closeWindow(standalone);
    isAlertInterfaceRequested_ = false;
    if (startCooldown) startPresentationCooldown();
}

void InteractiveConnectionAlertCenter::startPresentationCooldown() {
    // Restarted in full, so the pause counts from the latest close.
    if (cooldownWorkItem_) cooldownWorkItem_->cancel();
    isPresentationCoolingDown_ = true;
    cooldownWorkItem_ = scheduleOnMain(kCooldown, [this] {
        cooldownWorkItem_.reset();
        // Cleared before the request, which is refused while the flag is set. The request then
        // shows alerts that came in during the pause and does nothing if none wait.
        isPresentationCoolingDown_ = false;
        requestAlertInterface();
    });
}

// With alerts still waiting the interface stays and loses its answered entries. With none waiting
// it closes and the cooldown starts.
void InteractiveConnectionAlertCenter::clearDecidedAlerts() {
    setDecidedAlerts({});
    if (alerts_.empty()) closeAlertInterface(true);
}

// Both parts are needed: answered entries without a visible interface must not keep the closing
// steps from running.
bool InteractiveConnectionAlertCenter::isShowingDecidedAlerts() const {
    return !decidedAlerts_.empty() && (isSheetPresented() || standaloneAlertWindow() != nullptr);
}

void InteractiveConnectionAlertCenter::handleApplicationDidResignActive() {
    // Queued, so the active state is read after the switch; if the application is active again by
    // then, the sheet stays.
    runOnMain([this] {
        if (isSheetPresented() && !alerts_.empty() && !(host_ && host_->isApplicationActive())) {
            // Set by hand because this path goes around requestAlertInterface, and
            // lookUpStandaloneWindow stops at once without it. The waiting alerts move from the
            // sheet to a standalone window that does not take the focus.
            isAlertInterfaceRequested_ = true;
            openStandaloneAlertWindow(false);
        }
    });
}

void InteractiveConnectionAlertCenter::requestDockAttention() {
    // An active application gets no attention request, and neither does a center without a host.
    if (host_ && !host_->isApplicationActive()) host_->requestAttention();
}

}  // namespace brenvik::services
