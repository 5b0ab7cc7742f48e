/*
 * Runs the tray icon: its picture, tooltip, menu and the traffic panel it opens. Settings, counts
 * and actions come in through the environment's callbacks, while notifications and model signals
 * say when to look again. Nearly every change ends in updateStatusItemView, which collects the
 * current state and repaints only if the picture would differ. The icon exists only between
 * setupStatusItem and removeStatusItem, and updates without it return early. Timers run on the
 * main queue and hold guarded pointers, so a late one finds a null controller instead of a
 * destroyed one.
 */
#include "app/status_menu_controller.h"

#include <QAction>
#include <QCursor>
#include <QDir>
#include <QEasingCurve>
#include <QMenu>
#include <QPainter>
#include <QSettings>
#include <QSystemTrayIcon>

#include <algorithm>

#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "viewmodels/traffic_presentation.h"
#include "views/common/app_icon.h"
#include "views/common/menu_items.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"
#include "views/traffic/traffic_panel.h"

namespace brenvik::app {

namespace names = cg::notifications;

namespace {

// Counted from the latest setupStatusItem call, since each call cancels the pending start and
// schedules a new one.
constexpr auto kNetworkMonitorDelay = std::chrono::seconds(5);
constexpr auto kFadeIn = std::chrono::milliseconds(80);
constexpr auto kFadeOut = std::chrono::milliseconds(300);
// At 20 ms a frame, fading in takes about 4 steps and fading out about 15.
constexpr auto kFadeFrame = std::chrono::milliseconds(20);
constexpr auto kTrayWatchInterval = std::chrono::seconds(2);

// GTK's animation switch, which desktops without a portal setting write for every toolkit.
bool desktopReducesMotion() {
    // An unset or empty XDG_CONFIG_HOME means ~/.config. A missing file or key counts as
    // animations on, so the answer is then false.
    const QByteArray home = qgetenv("XDG_CONFIG_HOME");
    const QString folder = home.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : QString::fromLocal8Bit(home);
    const QSettings gtk(folder + QStringLiteral("/gtk-3.0/settings.ini"), QSettings::IniFormat);
    return !gtk.value(QStringLiteral("Settings/gtk-enable-animations"), true).toBool();
}

QString plain(const std::string& text) { return QString::fromStdString(text); }

// The rates of this second, each a rate ("0 B/s", not a byte count).
QString currentRates(const viewmodels::NetworkMonitorViewModel& bandwidth) {
    const auto& usage = bandwidth.networkUsage();
    // Negative counts are shown as zero, and so is the time before the first sample, when usage is
    // still empty.
    const auto rate = [](std::int64_t bytes) { return viewmodels::traffic_presentation::rateText(static_cast<double>(std::max<std::int64_t>(0, bytes))); };
    return QStringLiteral("\u2191 %1   \u2193 %2").arg(rate(usage ? usage->bandwidth.upload : 0), rate(usage ? usage->bandwidth.download : 0));
}

// Names from outside show an '&' as it is.
QString menuText(const std::string& text) { return views::shownAsWritten(plain(text)); }

}  // namespace

// Fills in defaults and subscribes to everything that can change the icon, but creates no icon;
// that waits for setupStatusItem or a notification that calls for one.
StatusMenuController::StatusMenuController(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    // The center, tray check, clock and motion check are used without a test later, so they need a
    // default here. The other callbacks may stay empty and are tested before each call.
    if (!env_.center) env_.center = cg::NotificationCenter::defaultCenter();
    if (!env_.trayAvailable) env_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    QPointer<StatusMenuController> self(this);
    // The setters post on the main thread and count on the tray icon being there when the post
    // returns (the taskbar policy is applied next): run at once there, hop from elsewhere.
    auto onMain = [self](std::function<void(StatusMenuController&)> handler) {
        // The handler is copied into the closure because a hop to the main queue can outlast this
        // notification. The guarded pointer is tested when the handler runs, not when it is
        // queued.
        return [self, handler = std::move(handler)](const cg::Notification&) {
            auto run = [self, handler] {
                if (self) handler(*self);
            };
            if (cg::platform::isMainThread()) {
                run();
            } else {
                cg::platform::mainQueue()->async(run);
            }
        };
    };
    observers_.push_back(env_.center->addObserver(names::ShowStatusInMenuBarChangedNotification, [onMain](const cg::Notification& n) {
        // The pointer form of any_cast gives null for a payload of another type, and such a post
        // is ignored. The value is copied out before a possible hop.
        const bool* value = std::any_cast<bool>(&n.object);
        if (!value) return;
        const bool on = *value;
        onMain([on](StatusMenuController& c) {
            // An existing icon is only redrawn, even when the value is false; this handler never
            // removes it. Without an icon, true asks for one and false does nothing.
            if (c.tray_) {
                c.updateStatusItemView();
            } else if (on) {
                c.setupStatusItem();
            }
        })(n);
    }));
    observers_.push_back(env_.center->addObserver(names::StatusBarDisplayModeChangedNotification,
                                                  onMain([](StatusMenuController& c) { c.updateStatusItemView(); })));
    observers_.push_back(env_.center->addObserver(names::DockIconPreferenceChangedNotification, onMain([](StatusMenuController& c) {
        // Hiding the dock icon can require a tray icon that was not there, so this goes through
        // the full setup. Showing it again only redraws an icon that exists.
        if (c.env_.hideDockIcon && c.env_.hideDockIcon()) {
            c.setupStatusItem();
        } else if (c.tray_) {
            c.updateStatusItemView();
        }
    })));
    observers_.push_back(env_.center->addObserver(names::RecentBlockedHistoryDidChangeNotification,
                                                  onMain([](StatusMenuController& c) { c.handleRecentBlockedHistoryChange(); })));
    observers_.push_back(env_.center->addObserver(names::NetworkExtensionHealthDidChangeNotification,
                                                  onMain([](StatusMenuController& c) { c.updateExtensionWarningItems(); })));

    if (!env_.clock) env_.clock = cg::platform::SystemClock::shared();
    if (!env_.reduceMotion) env_.reduceMotion = desktopReducesMotion;
    connect(&blockedActivity_, &viewmodels::StatusBarBlockedActivityModel::isHighlightedChanged, this,
            &StatusMenuController::fadeHighlight);
    if (env_.alertCenter) {
        connect(env_.alertCenter, &services::InteractiveConnectionAlertCenter::totalPendingAlertCountChanged, this,
                &StatusMenuController::updateStatusItemView);
    }
    if (env_.bandwidth) {
        connect(env_.bandwidth, &viewmodels::NetworkMonitorViewModel::historyChanged, this,
                &StatusMenuController::updateStatusItemView);
    }
}

StatusMenuController::~StatusMenuController() {
    // Each pending step is dropped here, so none stays queued for a controller that is gone.
    if (monitorStart_) monitorStart_->cancel();
    if (trayWatch_) trayWatch_->cancel();
    if (fadeStep_) fadeStep_->cancel();
}

// In 0.08 s easing in, out in 0.3 s easing out; at once when the desktop asks for less motion.
void StatusMenuController::fadeHighlight(bool on) {
    // A running fade is stopped first, or two chains of frames would both write highlight_.
    if (fadeStep_) fadeStep_->cancel();
    fadeStep_.reset();
    const double target = on ? 1.0 : 0.0;
    // Asked at each change, so a new desktop setting counts from the next fade on.
    if (env_.reduceMotion()) {
        highlight_ = target;
        updateStatusItemView();
        return;
    }
    // Starts from the current highlight rather than from 0 or 1. Turned off at 0.6 on the way in,
    // it goes from 0.6 down to 0 without a jump.
    fade_ = Fade{highlight_, target, env_.clock->now(), on ? kFadeIn : kFadeOut, on};
    fadeFrame();
}

void StatusMenuController::fadeFrame() {
    fadeStep_.reset();
    // Progress comes from the clock, not from counting frames, so late frames do not stretch the
    // fade. Fading in from 0, 40 of 80 ms gives t = 0.5, eased to 0.25 and a highlight of 0.25.
    // Fading out from 1, 150 of 300 ms gives t = 0.5, eased to 0.75 and again a highlight of 0.25.
    const double t = std::clamp(std::chrono::duration<double>(env_.clock->now() - fade_.start) /
                                    std::chrono::duration<double>(fade_.duration),
                                0.0, 1.0);
    const double eased = QEasingCurve(fade_.easeIn ? QEasingCurve::InQuad : QEasingCurve::OutQuad).valueForProgress(t);
    highlight_ = fade_.from + (fade_.to - fade_.from) * eased;
    updateStatusItemView();
    // The clamp makes the last frame exactly 1, so the highlight lands on its target before the
    // chain ends.
    if (t >= 1) return;
    QPointer<StatusMenuController> self(this);
    fadeStep_ = cg::platform::mainQueue()->asyncAfter(kFadeFrame, [self] {
        if (self) self->fadeFrame();
    });
}

bool StatusMenuController::extensionNotFiltering() const { return env_.health && cg::isWarning(env_.health()); }

void StatusMenuController::setupStatusItem() {
    // Scheduled ahead of the early returns below: the network monitor is started even when no icon
    // gets created.
    if (monitorStart_) monitorStart_->cancel();
    QPointer<StatusMenuController> self(this);
    monitorStart_ = cg::platform::mainQueue()->asyncAfter(kNetworkMonitorDelay, [self] {
        if (self && self->env_.startNetworkMonitorIfInstalled) self->env_.startNetworkMonitorIfInstalled();
    });
    if (tray_) {
        updateStatusItemView();
        return;
    }
    // Either reason is enough for an icon. With the status display off but the dock icon hidden it
    // is still created; with the display off and the dock icon shown it is not.
    const bool showStatus = env_.showStatusInMenuBar ? env_.showStatusInMenuBar() : true;
    const bool hideDock = env_.hideDockIcon ? env_.hideDockIcon() : false;
    if (!showStatus && !hideDock) return;
    // A hidden dock icon skips the check for an installed filter service, so the tray icon then
    // appears whatever the service's status.
    if (!hideDock) {
        const auto status = env_.extensionStatus ? env_.extensionStatus() : cg::NetworkExtensionStatus::installed();
        if (status.kind() != cg::NetworkExtensionStatus::Case::installed) {
            cg::Logger::debug([&] {
                return "MenuActionHandler: filter service not installed (status: " + status.caseName() +
                       "), skipping status item creation";
            });
            return;
        }
    }
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setToolTip(QStringLiteral("Brenvik"));
    // A new tray icon has no picture yet. Without this reset, a state that paints like the one
    // last drawn would be taken as unchanged and leave it blank.
    indicatorDrawn_ = false;
    updateStatusItemView();
    buildMenu();
    // The tray icon does not take ownership of the menu; menu_ has to outlive its use there.
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click opens the panel; the other activation reasons are ignored.
        if (reason == QSystemTrayIcon::Trigger) showTrafficPanel();
    });
    tray_->show();
    cg::Logger::debug("MenuActionHandler: Status item created successfully");
    // The starting value the watch compares with, so it must be set before the first check can
    // run.
    trayWasAvailable_ = env_.trayAvailable();
    watchTrayAvailability();
    if (env_.trayChanged) env_.trayChanged();
}

// Polls for a tray host coming or going. Each timer fires once and arms the next, and trayChanged
// is called only when the answer differs from the last one.
void StatusMenuController::watchTrayAvailability() {
    QPointer<StatusMenuController> self(this);
    trayWatch_ = cg::platform::mainQueue()->asyncAfter(kTrayWatchInterval, [self] {
        // Without an icon the chain ends here; setupStatusItem starts a new one.
        if (!self || !self->tray_) return;
        const bool available = self->env_.trayAvailable();
        // Armed again before trayChanged runs: if that callback removes the icon, removeStatusItem
        // finds this new timer and cancels it.
        self->watchTrayAvailability();
        if (available == self->trayWasAvailable_) return;
        self->trayWasAvailable_ = available;
        if (self->env_.trayChanged) self->env_.trayChanged();
    });
}

void StatusMenuController::removeStatusItem() {
    if (!tray_) return;
    if (trayWatch_) trayWatch_->cancel();
    trayWatch_.reset();
    tray_->hide();
    // The icon goes before the menu it points to. The warning entries are children of menu_, so
    // the list is cleared once they are gone.
    tray_.reset();
    menu_.reset();
    waitingMenu_.reset();
    recentMenu_.reset();
    warningItems_.clear();
    if (env_.trayChanged) env_.trayChanged();
}

void StatusMenuController::buildMenu() {
    menu_ = std::make_unique<QMenu>();
    // The traffic panel cannot live inside a menu the desktop draws: its first entry shows the
    // current rates and opens the panel.
    trafficItem_ = menu_->addAction(QString());
    trafficItem_->setObjectName(QStringLiteral("traffic"));
    connect(trafficItem_, &QAction::triggered, this, &StatusMenuController::showTrafficPanel);
    menu_->addSeparator();

    auto* warning = menu_->addAction(QStringLiteral("Brenvik Isn't Filtering…"));
    warning->setObjectName(QStringLiteral("warning"));
    warning->setIcon(views::symbolIcon(QStringLiteral("exclamationmark.triangle.fill"), views::SystemColor::orange));
    connect(warning, &QAction::triggered, this, [this] {
        if (env_.showMainWindow) env_.showMainWindow();
    });
    // The separator is hidden and shown together with the warning, or two separators would meet.
    // The warning must stay first, because updateExtensionWarningItems sets the tooltip on the
    // front item.
    warningItems_ = {warning, menu_->addSeparator()};

    waitingItem_ = menu_->addAction(QStringLiteral("Waiting Approval"));
    waitingItem_->setObjectName(QStringLiteral("waitingApproval"));
    recentItem_ = menu_->addAction(QStringLiteral("Recently Blocked"));
    recentItem_->setObjectName(QStringLiteral("recentlyBlocked"));
    menu_->addSeparator();
    auto* show = menu_->addAction(QStringLiteral("Show App Window…"));
    connect(show, &QAction::triggered, this, [this] {
        if (env_.showMainWindow) env_.showMainWindow();
    });
    auto* settings = menu_->addAction(QStringLiteral("Brenvik Settings…"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, [this] {
        if (env_.openSettings) env_.openSettings();
    });
    menu_->addSeparator();
    auto* quit = menu_->addAction(QStringLiteral("Quit Brenvik"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] {
        if (env_.quit) env_.quit();
    });
    // Entries are brought up to date each time the menu opens. The rates in the first entry are
    // set only here and at build time, so they stand still while the menu is open.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        updateExtensionWarningItems();
        updateWaitingApprovalItem();
        updateRecentlyBlockedItem();
        if (trafficItem_ && env_.bandwidth) {
            trafficItem_->setText(currentRates(*env_.bandwidth));
        }
    });
    // Filled once at build time too, so the menu has its content before the first aboutToShow.
    updateExtensionWarningItems();
    updateWaitingApprovalItem();
    updateRecentlyBlockedItem();
    if (trafficItem_ && env_.bandwidth) {
        trafficItem_->setText(currentRates(*env_.bandwidth));
    }
}

void StatusMenuController::updateExtensionWarningItems() {
    const auto health = env_.health ? env_.health() : cg::NetworkExtensionHealth::notApplicable;
    const bool warn = cg::isWarning(health);
    for (auto& item : warningItems_) {
        if (item) item->setVisible(warn);
    }
    if (!warningItems_.empty() && warningItems_.front()) {
        // The same words as the banner and get_status: the filter service, not a settings pane.
        const auto message = cg::warningMessage(health);
        warningItems_.front()->setToolTip(message ? QString::fromStdString(*message) : QString());
    }
    // The icon's badge and tooltip depend on the same health value, so they are refreshed along
    // with the menu.
    updateStatusItemView();
}

QIcon StatusMenuController::countBadge(std::int64_t count) {
    // A null icon clears a badge set earlier, so a count that falls to zero leaves nothing behind.
    if (count <= 0) return {};
    const QString text = QString::number(count);
    QFont font;
    font.setPointSizeF(11);
    font.setWeight(QFont::DemiBold);
    const QFontMetricsF metrics(font);
    // Ten points of padding and at least 22 wide: text 8 wide gives 18, raised to 22, while 25.3
    // is rounded up to 26 and gives 36.
    const int width = std::max(22, static_cast<int>(std::ceil(metrics.horizontalAdvance(text))) + 10);
    // Drawn at twice the size for sharp text on dense screens. A width of 36 makes 72 by 32
    // pixels, and with a ratio of 2 the painting below still works in 36 by 16.
    QPixmap pixmap(width * 2, 32);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(views::systemColor(views::SystemColor::red));
    p.drawRoundedRect(QRectF(0, 0, width, 16), 8, 8);
    p.setPen(Qt::white);
    p.setFont(font);
    p.drawText(QRectF(0, 0, width, 16), Qt::AlignCenter, text);
    return QIcon(pixmap);
}

void StatusMenuController::updateWaitingApprovalItem() {
    if (!waitingItem_) return;
    const auto alerts = env_.alerts ? env_.alerts() : std::vector<cg::InteractiveConnectionAlert>{};
    const auto pending = env_.totalPendingAlertCount ? env_.totalPendingAlertCount() : 0;
    // With no mode callback the mode counts as allowAll, which hides the entry; it shows only in
    // askUnknown.
    const auto mode = env_.connectionMode ? env_.connectionMode() : cg::ConnectionHandlingMode::allowAll;
    waitingItem_->setVisible(mode == cg::ConnectionHandlingMode::askUnknown);
    waitingItem_->setIcon(countBadge(pending));
    waitingItem_->setIconText(QStringLiteral("%1 connections waiting for approval").arg(pending));

    // The submenu is built anew each time, so no row of an alert that has since been settled
    // remains.
    auto menu = std::make_unique<QMenu>(QStringLiteral("Waiting Approval"));
    auto* open = menu->addAction(views::symbolIcon(QStringLiteral("macwindow")), QStringLiteral("Open Waiting Approval…"));
    open->setEnabled(!alerts.empty());
    connect(open, &QAction::triggered, this, [this] {
        if (env_.showAlerts) env_.showAlerts(std::nullopt, std::nullopt);
    });
    menu->addSeparator();
    if (alerts.empty()) {
        menu->addAction(QStringLiteral("No connections awaiting approval"))->setEnabled(false);
    }
    for (const auto& alert : alerts) {
        auto* app = menu->addAction(views::appIconForPath(alert.process.displayPath()), menuText(alert.process.name));
        // The IDs are copied into the handlers, since the list of alerts is gone by the time a row
        // is clicked.
        const std::string alertID = alert.id;
        connect(app, &QAction::triggered, this, [this, alertID] {
            if (env_.showAlerts) env_.showAlerts(alertID, std::nullopt);
        });
        for (const auto& destination : alert.destinations) {
            // Destinations are indented rows below their app, not a further submenu. A click
            // passes both IDs, while the app's own row passes just the alert.
            auto* row = menu->addAction(QStringLiteral("    ") + menuText(destination.endpointDescription()));
            const std::string destinationID = destination.id;
            connect(row, &QAction::triggered, this, [this, alertID, destinationID] {
                if (env_.showAlerts) env_.showAlerts(alertID, destinationID);
            });
        }
    }
    // The action does not own its submenu, so waitingMenu_ keeps it. The new one is attached
    // first, because the assignment below destroys the old one.
    waitingItem_->setMenu(menu.get());
    waitingMenu_ = std::move(menu);
}

void StatusMenuController::updateRecentlyBlockedItem() {
    if (!recentItem_) return;
    const auto count = env_.recentBlockedBadgeCount ? env_.recentBlockedBadgeCount() : 0;
    recentItem_->setIcon(countBadge(static_cast<std::int64_t>(count)));
    recentItem_->setIconText(QStringLiteral("%1 recently blocked connections").arg(count));
    const auto groups = env_.recentBlockedGroups ? env_.recentBlockedGroups() : std::vector<cg::RecentBlockedMenuGroup>{};
    auto menu = std::make_unique<QMenu>(QStringLiteral("Recently Blocked"));
    if (groups.empty()) {
        menu->addAction(QStringLiteral("No recently blocked connections"))->setEnabled(false);
    }
    for (const auto& group : groups) {
        // Without an icon path the process ID is used as the path to look up the icon. This row is
        // a heading and has no handler.
        menu->addAction(views::appIconForPath(group.iconPath.value_or(group.processID)), menuText(group.title));
        for (const auto& detail : group.details) {
            auto* row = menu->addAction(QStringLiteral("    ") + menuText(detail.title));
            if (detail.blocklistName) {
                // Escaped because a tooltip may be read as rich text, and a blocklist name with
                // markup in it should appear as written.
                row->setToolTip((QStringLiteral("Blocked by the blocklist \u201C") + plain(*detail.blocklistName) +
                                 QStringLiteral("\u201D"))
                                    .toHtmlEscaped());
            }
            const std::string processID = group.processID, destination = detail.id;
            connect(row, &QAction::triggered, this, [this, processID, destination] {
                // The window is shown first, then asked to reveal the row in it.
                if (env_.showMainWindow) env_.showMainWindow();
                if (env_.revealRecentBlocked) env_.revealRecentBlocked(processID, destination);
            });
        }
    }
    if (!groups.empty()) {
        menu->addSeparator();
        auto* clear = menu->addAction(views::symbolIcon(QStringLiteral("trash")), QStringLiteral("Clear Recently Blocked"));
        connect(clear, &QAction::triggered, this, [this] {
            if (env_.clearRecentBlocked) env_.clearRecentBlocked();
        });
    }
    // Same order as for the waiting submenu: attach the new one, then let the assignment drop the
    // old.
    recentItem_->setMenu(menu.get());
    recentMenu_ = std::move(menu);
}

void StatusMenuController::handleRecentBlockedHistoryChange() {
    updateRecentlyBlockedItem();
    // Pulses only while something is counted, so clearing the history updates the menu without
    // lighting up the icon. The pulse comes back through isHighlightedChanged to fadeHighlight.
    if (env_.recentBlockedBadgeCount && env_.recentBlockedBadgeCount() >= 1) blockedActivity_.pulse();
}

// Called for each fade frame, traffic sample and count change, so it has to stay cheap when
// nothing visible differs.
void StatusMenuController::updateStatusItemView() {
    if (!tray_) return;
    views::StatusIndicatorState state;
    state.showNetworkStatus = env_.showStatusInMenuBar ? env_.showStatusInMenuBar() : true;
    state.displayMode = env_.displayMode ? env_.displayMode() : 0;
    state.showArrows = env_.showArrows ? env_.showArrows() : false;
    state.highlight = highlight_;
    // There is room for one badge, and not filtering wins: with 3 alerts waiting and the filter
    // down, the icon shows notFiltering.
    if (extensionNotFiltering()) {
        state.badge = views::StatusIndicatorState::Badge::notFiltering;
    } else if (env_.totalPendingAlertCount && env_.totalPendingAlertCount() >= 1) {
        state.badge = views::StatusIndicatorState::Badge::waiting;
    }
    if (env_.bandwidth) views::setBandwidth(state, *env_.bandwidth);
    QString tip = QStringLiteral("Brenvik");
    if (env_.bandwidth && state.showNetworkStatus) {
        tip += QLatin1Char('\n') + currentRates(*env_.bandwidth);
    }
    if (extensionNotFiltering()) tip += QStringLiteral("\nBrenvik isn't filtering");
    // Each change goes over the bus to the tray host, which draws it again: only real ones.
    if (tray_->toolTip() != tip) tray_->setToolTip(tip);
    // The first picture of a new icon is always painted; after that, only a state that would look
    // different is.
    const bool repaint = !indicatorDrawn_ || !views::paintsAlike(state, indicator_);
    indicator_ = state;
    if (!repaint) return;
    indicatorDrawn_ = true;
    QIcon icon;
    // Several sizes go into one icon, so the tray host can take a close match rather than scale a
    // single picture.
    for (int size : {16, 22, 24, 32, 48}) icon.addPixmap(QPixmap::fromImage(views::paintStatusIndicator(state, size)));
    tray_->setIcon(icon);
}

void StatusMenuController::showTrafficPanel() {
    if (!env_.bandwidth) return;
    // Created on first use and kept for later clicks. Without a bandwidth model there is nothing
    // to show, and the call does nothing.
    if (!panel_) panel_ = std::make_unique<views::TrafficPanel>(env_.bandwidth);
    panel_->popUpAt(QCursor::pos());
}

}  // namespace brenvik::app
