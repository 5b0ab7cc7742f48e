#pragma once
// The selection of one approval window (a waiting or decided app, and one of its destinations)
// and the "Connection Approval" commands that act on it. Each approval window makes its own
// target; the selection stays valid while the approval centre's lists change.

#include <QObject>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/interactive_connection_alert_center.h"

namespace brenvik::viewmodels {

class InteractiveConnectionAlertCommandTarget : public QObject {
    Q_OBJECT

public:
    using Alert = cg::InteractiveConnectionAlert;
    using Decided = services::DecidedInteractiveConnectionAlert;

    // Selects the centre's first waiting alert, if any.
    explicit InteractiveConnectionAlertCommandTarget(services::InteractiveConnectionAlertCenter& center, QObject* parent = nullptr);

    services::InteractiveConnectionAlertCenter& alertCenter() const { return center_; }
    const std::optional<std::string>& selectedAlertID() const { return selectedAlertID_; }
    const std::optional<std::string>& selectedDestinationID() const { return selectedDestinationID_; }
    bool hasPendingAlerts() const { return hasPendingAlerts_; }
    // Each notifies only on a real change.
    void setSelectedAlertID(std::optional<std::string> id);
    void setSelectedDestinationID(std::optional<std::string> id);

    // After a change of the centre's lists: an app decided here moves the selection on to the
    // first waiting app; a decided entry picked by hand stays selected.
    void sync(const std::vector<Alert>& alerts, const std::vector<Decided>& decidedAlerts);
    // A selection request of the centre.
    void select(const std::string& alertID, const std::optional<std::string>& destinationID);
    // "Allow Selected App" / "Block Selected App": the selected waiting app, or the first
    // waiting app while nothing is selected. A selected app that no longer waits is left alone:
    // the command never falls through to an app the user did not pick.
    void decideSelectedAlert(cg::InteractiveConnectionDecisionAction action);
    // Whether decideSelectedAlert would decide anything, so the menu offers it only then.
    bool canDecideSelectedAlert() const;
    // "Allow All Waiting Apps" / "Block All Waiting Apps".
    void decideAllAlerts(cg::InteractiveConnectionDecisionAction action);

signals:
    void selectionChanged();
    void hasPendingAlertsChanged();

private:
    services::InteractiveConnectionAlertCenter& center_;
    std::optional<std::string> selectedAlertID_;
    std::optional<std::string> selectedDestinationID_;
    bool hasPendingAlerts_ = false;
    std::set<std::string> lastPendingIDs_;
};

}  // namespace brenvik::viewmodels
