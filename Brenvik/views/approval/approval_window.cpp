/*
 * Builds the standalone window around one InteractiveConnectionAlertWindowView, which has to exist
 * before the last steps because it is both the central widget and the source of the menu bar's
 * commands menu.
 */
#include "views/approval/approval_window.h"

#include <QMenuBar>

namespace brenvik::views {

ApprovalWindow::ApprovalWindow(services::InteractiveConnectionAlertCenter& center, InteractiveConnectionAlertWindowView::Options options,
                               QWidget* parent)
    : QMainWindow(parent) {
    setObjectName(QString::fromLatin1(services::InteractiveConnectionAlertCenter::kStandaloneWindowIdentifier));
    setWindowTitle(QStringLiteral("Connection Approval"));
    view_ = new InteractiveConnectionAlertWindowView(center, std::move(options), this);
    setCentralWidget(view_);
    menuBar()->addMenu(view_->commandsMenu());
    resize(480, 720);
}

}  // namespace brenvik::views
