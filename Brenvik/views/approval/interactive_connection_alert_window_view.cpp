/*
 * Builds the approval window's content and wires it to the centre in both directions. Choices made
 * in the list go through callbacks to calls on the centre, and the centre's signals bring its
 * state back through the target's sync and through refresh. The command target sits between them
 * and holds the selection that the list and the four commands share, so it is synced before the
 * list is drawn again. Once the view is shown in a window, that window is passed to the centre by
 * way of the main queue.
 */
#include "views/approval/interactive_connection_alert_window_view.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "integration/code_signature_info.h"
#include "services/file_manager.h"
#include "services/until_quit_block_service.h"
#include "views/approval/interactive_connection_alert_view.h"

namespace brenvik::views {

using Action = cg::InteractiveConnectionDecisionAction;

namespace {

// Scrolls the list up and down only, at no less than its least size: the window is never narrower
// than the list needs to show its buttons and hints whole, and on a short screen the list keeps
// its height and scrolls.
class VerticalScrollArea : public QScrollArea {
public:
    explicit VerticalScrollArea(QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    // The width leaves room for the vertical bar beside the list's least width, so the bar takes
    // nothing from the list. The height of 120 lets the window be much lower than the list.
    QSize minimumSizeHint() const override {
        if (!widget()) return QScrollArea::minimumSizeHint();
        return {leastSize().width() + verticalScrollBar()->sizeHint().width(), 120};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        fitWidget();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool handled = QScrollArea::eventFilter(watched, event);
        // A layout request from the list can mean that its least size changed: updateGeometry
        // makes the surrounding layout ask for minimumSizeHint again, and fitWidget applies the
        // new height.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            fitWidget();
        }
        return handled;
    }

private:
    // Takes the larger of the set minimum and the layout's own hint, for width and height
    // separately. There must be a widget; both callers check that first.
    QSize leastSize() const { return widget()->minimumSize().expandedTo(widget()->minimumSizeHint()); }
    // The scroll area is not set to resize its widget, so the list gets its size here. With a
    // least height of 700, a viewport 600 high gives a list of 700 that scrolls, and one 900 high
    // gives a list of 900 that fills it.
    void fitWidget() {
        if (widget()) widget()->resize(viewport()->width(), std::max(viewport()->height(), leastSize().height()));
    }
};

// The queue is made at the first call and then shared by every view that was given none.
std::shared_ptr<cg::platform::Queue> sharedLookupQueue() {
    static auto queue = std::make_shared<cg::platform::ConcurrentQueue>("com.corvane.CorvaneGuard.code-signature-lookup", 2);
    return queue;
}

}  // namespace

InteractiveConnectionAlertWindowView::InteractiveConnectionAlertWindowView(services::InteractiveConnectionAlertCenter& center,
                                                                           Options options, QWidget* parent)
    : QWidget(parent), center_(center) {
    setObjectName(QStringLiteral("approvalWindowView"));
    target_ = new viewmodels::InteractiveConnectionAlertCommandTarget(center_, this);
    // Each empty option gets its default separately, so a caller can replace the signature check
    // and keep the shared queue.
    if (!options.signatureProvider) {
        options.signatureProvider = [](const std::string& path) { return cg::CodeSignatureInfoService::shared().inspect(path); };
    }
    if (!options.lookupQueue) options.lookupQueue = sharedLookupQueue();
    if (!options.canBlockUntilQuit) {
        options.canBlockUntilQuit = [](const cg::InteractiveConnectionProcessSnapshot& process) {
            return services::UntilQuitBlockService::shared().canBlockUntilQuitSnapshot(process);
        };
    }

    // The callbacks reach the centre through a reference, so the centre has to outlive this view.
    InteractiveConnectionAlertView::Callbacks callbacks;
    callbacks.rule = [this](const cg::InteractiveConnectionDestination& d, const cg::InteractiveConnectionProcessSnapshot& p) {
        return center_.destinationRuleAction(d, p);
    };
    callbacks.setRule = [this](std::optional<Action> action, const cg::InteractiveConnectionDestination& d,
                               const cg::InteractiveConnectionProcessSnapshot& p, const std::string& alertID) {
        center_.decideDestination(action, d, p, alertID, std::nullopt);
    };
    callbacks.onChangeDecision = [this](const std::string& alertID, Action action) { center_.changeDecision(alertID, action); };
    // Ends in resolveAlert just as onDecision does; the last argument, true here, is what limits
    // the block to the time until the app quits.
    callbacks.onBlockUntilQuit = [this](const std::string& alertID) { center_.resolveAlert(alertID, Action::block, std::nullopt, true); };
    callbacks.canBlockUntilQuit = options.canBlockUntilQuit;
    callbacks.onDone = [this] { center_.clearDecidedAlerts(); };
    // The destination is not passed on: a decision here always covers the whole app.
    callbacks.onDecision = [this](const std::string& alertID, const std::optional<std::string>&, Action action) {
        center_.resolveAlert(alertID, action, std::nullopt, false);
    };
    callbacks.onResolveAll = [this](Action action) { center_.resolveAllAlerts(action, std::nullopt); };
    callbacks.revealInFileManager = [](const std::string& path) {
        // Without a shared file manager the choice does nothing.
        if (auto fileManager = services::FileManager::shared()) fileManager->selectFiles({path});
    };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The list keeps its least size; on a screen lower than that the window scrolls instead of
    // running off the screen.
    auto* scroll = new VerticalScrollArea(this);
    scroll->setObjectName(QStringLiteral("approvalScrollArea"));
    view_ = new InteractiveConnectionAlertView(*target_, std::move(callbacks), std::move(options.signatureProvider),
                                               std::move(options.lookupQueue), scroll);
    // This minimum feeds leastSize in the scroll area, which goes above it when the layout asks
    // for more.
    view_->setMinimumSize(390, 700);
    scroll->setWidget(view_);
    layout->addWidget(scroll);

    menu_ = new QMenu(QStringLiteral("Connection Approval"), this);
    // Adding the action to this view is what makes its keys work while the focus is in the view or
    // one of its children, even if the menu is never opened. The order of the calls below is the
    // order of commands_, which enableCommands depends on.
    auto command = [this](const QString& title, const QKeySequence& keys, std::function<void()> perform) {
        auto* action = new QAction(title, this);
        // The keypad's Enter does what Return does, as in the add sheets.
        QList<QKeySequence> shortcuts{keys};
        // The modifiers are kept: Ctrl+Shift+Return also gets Ctrl+Shift+Enter, while the
        // Backspace commands keep a single shortcut.
        if (keys[0].key() == Qt::Key_Return) shortcuts.append(QKeySequence(keys[0].keyboardModifiers() | Qt::Key_Enter));
        action->setShortcuts(shortcuts);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this, [perform] { perform(); });
        addAction(action);
        commands_.push_back(action);
        return action;
    };
    // Ctrl stands for the command key and Shift for the option key: Ctrl+Alt+Backspace ends the
    // X session where that shortcut is enabled.
    menu_->addAction(command(QStringLiteral("Allow Selected App"), QKeySequence(Qt::CTRL | Qt::Key_Return),
                             [this] { target_->decideSelectedAlert(Action::allow); }));
    menu_->addAction(command(QStringLiteral("Block Selected App"), QKeySequence(Qt::CTRL | Qt::Key_Backspace),
                             [this] { target_->decideSelectedAlert(Action::block); }));
    menu_->addSeparator();
    menu_->addAction(command(QStringLiteral("Allow All Waiting Apps"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return),
                             [this] { target_->decideAllAlerts(Action::allow); }));
    menu_->addAction(command(QStringLiteral("Block All Waiting Apps"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace),
                             [this] { target_->decideAllAlerts(Action::block); }));
    // The two "Selected" commands go dark while a decided entry is selected: they would not act.
    auto enableCommands = [this] {
        const bool selected = target_->canDecideSelectedAlert();
        // Indexes 0 and 1 are the "Selected" commands because they were created first; a command
        // put before them would shift this rule.
        for (std::size_t i = 0; i < commands_.size(); ++i) commands_[i]->setEnabled(i < 2 ? selected : target_->hasPendingAlerts());
    };
    connect(target_, &viewmodels::InteractiveConnectionAlertCommandTarget::hasPendingAlertsChanged, this, enableCommands);
    connect(target_, &viewmodels::InteractiveConnectionAlertCommandTarget::selectionChanged, this, enableCommands);
    // The signals report changes only, so the starting state is set by hand.
    enableCommands();

    connect(&center_, &services::InteractiveConnectionAlertCenter::alertsChanged, this, [this, enableCommands] {
        target_->sync(center_.alerts(), center_.decidedAlerts());
        enableCommands();
        refresh();
    });
    connect(&center_, &services::InteractiveConnectionAlertCenter::decidedAlertsChanged, this, [this] {
        target_->sync(center_.alerts(), center_.decidedAlerts());
        refresh();
    });
    // Neither the count nor the rules revision goes into sync, so these two signals only redraw.
    connect(&center_, &services::InteractiveConnectionAlertCenter::totalPendingAlertCountChanged, this, [this] { refresh(); });
    connect(&center_, &services::InteractiveConnectionAlertCenter::rulesRevisionChanged, this, [this] { refresh(); });
    connect(&center_, &services::InteractiveConnectionAlertCenter::selectionRequestChanged, this, [this] {
        if (const auto& request = center_.selectionRequest()) target_->select(request->alertID, request->destinationID);
    });

    // The centre may have had alerts and a selection request before the connections above existed,
    // so both are picked up here. The request follows sync so that it has the last word on the
    // selection.
    target_->sync(center_.alerts(), center_.decidedAlerts());
    if (const auto& request = center_.selectionRequest()) target_->select(request->alertID, request->destinationID);
    refresh();
}

void InteractiveConnectionAlertWindowView::refresh() {
    view_->setState(center_.alerts(), center_.totalPendingAlertCount(), center_.decidedAlerts(), center_.rulesRevision());
}

void InteractiveConnectionAlertWindowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reportWindow();
}

// A new parent can mean a new window, so the remembered one is forgotten. A hidden view waits for
// showEvent to report.
bool InteractiveConnectionAlertWindowView::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        reportedWindow_.clear();
        if (isVisible()) reportWindow();
    }
    return QWidget::event(event);
}

// Each window is reported once, one turn of the main queue after the view settled in it.
void InteractiveConnectionAlertWindowView::reportWindow() {
    QWidget* host = window();
    if (!host || host == reportedWindow_) return;
    // Remembered before the block is queued, so a second show in the meantime queues no second
    // report. The pointer clears itself when the window is destroyed, so a later window at the
    // same address still counts as new.
    reportedWindow_ = host;
    QPointer<InteractiveConnectionAlertWindowView> self(this);
    QPointer<QWidget> hostWindow(host);
    cg::platform::mainQueue()->async([self, hostWindow] {
        // By now the view or the window may be gone, or the view may have moved elsewhere; the old
        // window is then not reported.
        if (self && hostWindow && self->window() == hostWindow) self->center_.configureStandaloneWindow(hostWindow);
    });
}

}  // namespace brenvik::views
