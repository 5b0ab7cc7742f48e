#pragma once
// The standalone approval window ("interactiveConnectionAlerts"): the approval interface with
// its "Connection Approval" menu.

#include <QMainWindow>

#include "views/approval/interactive_connection_alert_window_view.h"

namespace brenvik::views {

class ApprovalWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit ApprovalWindow(services::InteractiveConnectionAlertCenter& center,
                            InteractiveConnectionAlertWindowView::Options options = {}, QWidget* parent = nullptr);
    InteractiveConnectionAlertWindowView& view() { return *view_; }

private:
    InteractiveConnectionAlertWindowView* view_;
};

}  // namespace brenvik::views
