/*
 * Keeps a selected app and destination valid while alerts move from the centre's waiting list to
 * its decided list, and turns the menu commands into resolve calls on the centre. sync compares
 * the stored ids with the fresh lists and remembers which ids were waiting, so that its next call
 * can tell a new arrival from an alert just decided. select serves a request for one alert and
 * falls back on sync when that alert no longer waits. The decide methods read the centre's current
 * list, not the one last synced.
 */
#include "viewmodels/interactive_connection_alert_command_target.h"

#include <algorithm>

namespace brenvik::viewmodels {

namespace {

bool hasDestination(const cg::InteractiveConnectionAlert& alert, const std::string& id) {
    return std::any_of(alert.destinations.begin(), alert.destinations.end(), [&](const auto& d) { return d.id == id; });
}

}  // namespace

InteractiveConnectionAlertCommandTarget::InteractiveConnectionAlertCommandTarget(services::InteractiveConnectionAlertCenter& center,
                                                                                 QObject* parent)
    : QObject(parent), center_(center) {
    if (!center_.alerts().empty()) selectedAlertID_ = center_.alerts().front().id;
    hasPendingAlerts_ = !center_.alerts().empty();
}

void InteractiveConnectionAlertCommandTarget::setSelectedAlertID(std::optional<std::string> id) {
    if (id == selectedAlertID_) return;
    selectedAlertID_ = std::move(id);
    emit selectionChanged();
}

void InteractiveConnectionAlertCommandTarget::setSelectedDestinationID(std::optional<std::string> id) {
    if (id == selectedDestinationID_) return;
    selectedDestinationID_ = std::move(id);
    emit selectionChanged();
}

void InteractiveConnectionAlertCommandTarget::sync(const std::vector<Alert>& alerts, const std::vector<Decided>& decidedAlerts) {
    if (hasPendingAlerts_ != !alerts.empty()) {
        hasPendingAlerts_ = !alerts.empty();
        emit hasPendingAlertsChanged();
    }
    // The waiting ids of the last call are set aside before they are replaced. The constructor
    // leaves them empty, so in the first sync each waiting alert counts as new.
    const auto previous = std::move(lastPendingIDs_);
    lastPendingIDs_.clear();
    for (const auto& a : alerts) lastPendingIDs_.insert(a.id);

    if (selectedAlertID_) {
        auto entry = std::find_if(decidedAlerts.begin(), decidedAlerts.end(), [&](const auto& d) { return d.alert.id == *selectedAlertID_; });
        // True for a decided selection, unless it was still waiting at the last sync and other
        // apps wait now. With A and B waiting and A just decided it is false, and the code below
        // moves on to B; with A alone, A stays selected as a decided entry.
        if (entry != decidedAlerts.end() && !(!alerts.empty() && previous.count(*selectedAlertID_))) {
            // An app that starts waiting takes the selection from a decided entry: kept there,
            // the decided app's "Block Instead" sat where the new app's "Block this app" shows,
            // and a click meant for the new app changed the old one.
            auto arrived = std::find_if(alerts.begin(), alerts.end(), [&](const auto& a) { return !previous.count(a.id); });
            if (arrived != alerts.end()) {
                setSelectedAlertID(arrived->id);
                setSelectedDestinationID(std::nullopt);
                return;
            }
            if (selectedDestinationID_ && !hasDestination(entry->alert, *selectedDestinationID_)) setSelectedDestinationID(std::nullopt);
            return;
        }
    }
    if (!alerts.empty()) {
        auto waiting = selectedAlertID_ ? std::find_if(alerts.begin(), alerts.end(), [&](const auto& a) { return a.id == *selectedAlertID_; })
                                        : alerts.end();
        if (waiting != alerts.end()) {
            if (selectedDestinationID_ && !hasDestination(*waiting, *selectedDestinationID_)) setSelectedDestinationID(std::nullopt);
            return;
        }
        setSelectedAlertID(alerts.front().id);
        setSelectedDestinationID(std::nullopt);
        return;
    }
    // Reached when nothing waits and the selection is unset or not among the decided entries: the
    // first decided entry takes over, or the selection is cleared.
    setSelectedAlertID(decidedAlerts.empty() ? std::nullopt : std::optional<std::string>(decidedAlerts.front().alert.id));
    setSelectedDestinationID(std::nullopt);
}

void InteractiveConnectionAlertCommandTarget::select(const std::string& alertID, const std::optional<std::string>& destinationID) {
    const auto& alerts = center_.alerts();
    auto found = std::find_if(alerts.begin(), alerts.end(), [&](const auto& a) { return a.id == alertID; });
    if (found == alerts.end()) {
        // With an empty decided list a decided selection is not recognised: the selection stays
        // only if it still waits, else it goes to the first waiting app or is cleared.
        sync(alerts, {});
        return;
    }
    setSelectedAlertID(found->id);
    setSelectedDestinationID(destinationID && hasDestination(*found, *destinationID) ? destinationID : std::nullopt);
}

bool InteractiveConnectionAlertCommandTarget::canDecideSelectedAlert() const {
    const auto& alerts = center_.alerts();
    if (alerts.empty()) return false;
    if (!selectedAlertID_) return true;
    return std::any_of(alerts.begin(), alerts.end(), [&](const auto& a) { return a.id == *selectedAlertID_; });
}

void InteractiveConnectionAlertCommandTarget::decideSelectedAlert(cg::InteractiveConnectionDecisionAction action) {
    if (!canDecideSelectedAlert()) return;
    const auto& alerts = center_.alerts();
    // value_or evaluates front() even when an app is selected, so the list must not be empty here;
    // canDecideSelectedAlert has ruled that out.
    center_.resolveAlert(selectedAlertID_.value_or(alerts.front().id), action, std::nullopt, false);
}

void InteractiveConnectionAlertCommandTarget::decideAllAlerts(cg::InteractiveConnectionDecisionAction action) {
    center_.resolveAllAlerts(action, std::nullopt);
}

}  // namespace brenvik::viewmodels
