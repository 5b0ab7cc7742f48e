#pragma once
// The root of the approval interface, hosted by the standalone approval window and by the sheet
// the approval centre puts on the main window. It owns the window's command target, keeps its
// selection in step with the centre, turns every choice of the list into a call on the centre,
// carries the four "Connection Approval" commands with their shortcuts, and reports its window
// to the centre once it is in one.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "services/interactive_connection_alert_center.h"
#include "viewmodels/interactive_connection_alert_command_target.h"
#include "views/approval/approval_detail_pane.h"

class QAction;
class QMenu;

namespace brenvik::views {

class InteractiveConnectionAlertView;

class InteractiveConnectionAlertWindowView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // Null: the shared package check, run on a background queue.
        ApprovalDetailPane::SignatureProvider signatureProvider;
        std::shared_ptr<cg::platform::Queue> lookupQueue;
        // Null: the shared Block Until Quit service.
        std::function<bool(const cg::InteractiveConnectionProcessSnapshot&)> canBlockUntilQuit;
    };

    InteractiveConnectionAlertWindowView(services::InteractiveConnectionAlertCenter& center, Options options = {}, QWidget* parent = nullptr);

    viewmodels::InteractiveConnectionAlertCommandTarget& commandTarget() { return *target_; }
    InteractiveConnectionAlertView& alertView() { return *view_; }
    // "Allow Selected App", "Block Selected App", "Allow All Waiting Apps", "Block All Waiting
    // Apps", in menu order (with a separator between the pairs in the menu).
    const std::vector<QAction*>& commands() const { return commands_; }
    // The "Connection Approval" menu of these commands.
    QMenu* commandsMenu() const { return menu_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    void refresh();
    void reportWindow();

    services::InteractiveConnectionAlertCenter& center_;
    viewmodels::InteractiveConnectionAlertCommandTarget* target_;
    InteractiveConnectionAlertView* view_;
    std::vector<QAction*> commands_;
    QMenu* menu_;
    QPointer<QWidget> reportedWindow_;
};

}  // namespace brenvik::views
