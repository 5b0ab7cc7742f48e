/*
 * Assembles the running app and keeps its windows, menus and dialogs in step with the filter
 * service. The constructor wires router, state, routing, delegate and menus together;
 * finishLaunching then connects the application's signals and starts the delegate. Changes of the
 * service arrive in extensionStateChanged, which routes windows and raises dialog flags.
 * presentDialogs turns those flags into message boxes once their host window is visible, and the
 * boxes' finished handlers clear the flags again. Callbacks handed to shared services hold weak
 * references, so they do nothing once their target is gone.
 */
#include "app/brenvik_app.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSessionManager>
#include <QUrl>

#include "app/app_alerts.h"
#include "app/composition.h"
#include "app/logind_session_activity.h"
#include "app/settings_file_alert.h"
#include "app/uninstall_report_box.h"
#include "database/database_service.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "foundation/logger.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "transfer/rule_file_import.h"
#include "viewmodels/rule_sheets.h"
#include "viewmodels/settings_models.h"
#include "views/common/alert_box.h"
#include "views/rules/import_progress_sheet.h"
#include "views/settings/info_windows.h"
#include "policy/interactive_debug_state_logger.h"
#include "services/advance_service.h"
#include "services/release_check.h"
#include "services/window_ids.h"

#ifndef BRENVIK_SOURCE_REPOSITORY_URL
#define BRENVIK_SOURCE_REPOSITORY_URL "https://github.com/corvane/brenvik/issues"
#endif

namespace brenvik::app {

using namespace services::window_id;
using Case = cg::NetworkExtensionStatus::Case;

namespace {

// What the uninstall and the quit reach into.
class ShellLifecycleHost final : public cg::AppLifecycleHost {
public:
    // Weak references, because the shared utility service also holds this host and must not keep
    // the delegate or the filter service alive through it.
    ShellLifecycleHost(std::weak_ptr<services::AppDelegate> delegate, std::weak_ptr<cg::NetworkExtensionService> extension)
        : delegate_(std::move(delegate)), extension_(std::move(extension)) {}

    void terminate() override {
        // Counts as the user's own request, unlike the sessionEnd origin used when the desktop
        // session closes.
        if (auto delegate = delegate_.lock()) delegate->requestTermination(services::TerminationOrigin::user);
    }
    void closeDatabase() override { cg::DatabaseService::shared()->closeDatabase(); }
    void uninstallNetworkExtension() override {
        if (auto extension = extension_.lock()) extension->uninstallNetworkExtension();
    }
    cg::FilterHostRemovalStatus networkExtensionStatus() override {
        auto extension = extension_.lock();
        // A service object that has been released is reported in the same way as one that is not
        // installed.
        if (!extension) return {cg::FilterHostRemovalStatus::Kind::notInstalled, {}};
        const auto& status = extension->networkExtensionStatus();
        switch (status.kind()) {
            case Case::notInstalled: return {cg::FilterHostRemovalStatus::Kind::notInstalled, {}};
            case Case::error: return {cg::FilterHostRemovalStatus::Kind::error, status.message()};
            // Every other state, a working filter included, means that the removal has not
            // finished yet.
            default: return {cg::FilterHostRemovalStatus::Kind::pending, {}};
        }
    }

private:
    std::weak_ptr<services::AppDelegate> delegate_;
    std::weak_ptr<cg::NetworkExtensionService> extension_;
};

// The box has no parent yet; present gives it one. As it deletes itself on close, the QPointer
// kept in dialogs_ turns null by itself.
QMessageBox* makeAlert(const QString& title, const QString& message) {
    auto* box = views::makeTitledAlert(QMessageBox::Warning, title, message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

}  // namespace

// The order matters: the router is registered first, the state objects are built on the chosen
// services, the routing and the delegate follow, and the menus come last because their commands
// reach into all of these.
BrenvikApp::BrenvikApp(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    router_ = std::make_shared<WindowRouter>();
    auto& advance = services::AdvanceService::shared();
    advance.setWindowSystem(router_);
    std::weak_ptr<WindowRouter> weakRouter = router_;
    // The shared service can outlive this object, so it gets a weak router and the opener does
    // nothing once that is gone.
    advance.setWindowOpener([weakRouter](const QString& identifier) {
        if (auto router = weakRouter.lock()) router->openWindow(identifier);
    });
    advance.setSettingsOpener([weakRouter] {
        if (auto router = weakRouter.lock()) router->openSettings();
    });
    // Evaluated whenever the router asks, not fixed at start, so it follows the tray's current
    // state.
    router_->setKeepLastWindowMinimised([] { return !services::AdvanceService::shared().trayShown(); });

    // An instance passed in the options takes precedence over the shared one; the health monitor
    // below follows the same rule.
    state_.networkExtensionService =
        options_.networkExtensionService ? options_.networkExtensionService : cg::NetworkExtensionService::shared();
    state_.trayAvailable = options_.trayAvailable;
    state_.healthMonitor = options_.healthMonitor ? options_.healthMonitor : cg::NetworkExtensionHealthMonitor::shared();
    // Receives the state with the service, the tray check and the health monitor already filled
    // in, so those assignments must stay above this call.
    createStateObjects(state_);
    registerWindows(*router_, state_);
    // A dialog whose host window was not up when its flag was raised gets another chance with each
    // window that opens.
    connect(router_.get(), &WindowRouter::windowOpened, this, [this] { presentDialogs(); });

    // Only raises the flag. The alert itself waits in presentDialogs until the permission window
    // is visible.
    showApplicationsFolderAlert_ =
        !options_.isDesignTimePreview && !cg::AppUtilityService::isInstalledInsideApplicationsFolder();
    cg::Logger::debug("✅ CorvaneGuardApp is launched!");
    cg::InteractiveDebugStateLogger::logAppSnapshot("🚀 app loaded");
    // A service that has already been set is kept, so this one is only the default. A design-time
    // preview gets none.
    if (!options_.isDesignTimePreview && !services::AppUpdateService::shared()) {
        services::AppUpdateService::setShared(services::AppUpdateService::create(
            std::make_shared<services::CurlReleaseCheckClient>(), std::make_shared<UpdateAlerts>()));
    }
    writeFirstRunDefaults();

    auto extension = state_.networkExtensionService;
    std::weak_ptr<cg::NetworkExtensionService> weakExtension = extension;
    // The environment is filled by position, so these callables must keep the order of its fields.
    // Each one falls back to "not installed" or false when the filter service is gone.
    routing_ = services::WindowRouting::create({
        [weakExtension] {
            auto e = weakExtension.lock();
            return e ? e->networkExtensionStatus() : cg::NetworkExtensionStatus::notInstalled();
        },
        [weakExtension] {
            auto e = weakExtension.lock();
            return e && e->isPermissionGranted();
        },
        &advance, router_, nullptr, nullptr,
        [weakExtension] {
            auto e = weakExtension.lock();
            return e && e->filterSetupFailed();
        }});
    // The starting values are taken before the observer is added, so the first notification is
    // compared with the present state and does not route windows for something that did not
    // change.
    lastStatus_ = extension->networkExtensionStatus();
    lastPermission_ = extension->isPermissionGranted();
    lastFilterSetupFailed_ = extension->filterSetupFailed();
    QPointer<BrenvikApp> self(this);
    extensionObserver_ = extension->addObserver([self] {
        if (self) self->extensionStateChanged();
    });

    services::AppDelegate::Environment environment;
    environment.arguments = options_.arguments;
    environment.extensionStatus = [weakExtension] {
        auto e = weakExtension.lock();
        return e ? e->networkExtensionStatus() : cg::NetworkExtensionStatus::notInstalled();
    };
    environment.isExtensionReady = [weakExtension] {
        auto e = weakExtension.lock();
        return e && e->isExtensionReady();
    };
    environment.quitConfirmation =
        options_.quitConfirmation ? options_.quitConfirmation : std::make_shared<QuitConfirmationAlert>();
    environment.exitApplication = options_.exitApplication;
    environment.sessionActivity = options_.sessionActivity;
    // A caller's own session activity wins, and a design-time preview runs without one.
    if (!environment.sessionActivity && !options_.isDesignTimePreview) {
        environment.sessionActivity = LogindSessionActivity::create();
    }
    environment.isDesignTimePreview = options_.isDesignTimePreview;
    // The environment is moved away here, so every field has to be set above this line.
    delegate_ = services::AppDelegate::create(std::move(environment));
    connectLaunchSteps(delegate_->steps(), state_);
    std::weak_ptr<services::AppDelegate> weakDelegate = delegate_;
    // Can only be set now that the delegate exists. It is held weakly, so the state does not
    // prolong the delegate's life.
    state_.quitFromStatusMenu = [weakDelegate] {
        if (auto delegate = weakDelegate.lock()) delegate->quitFromStatusMenu();
    };

    auto alerts = options_.settingsFileAlerts;
    // The parent window is looked up when the alert needs it, because no main window has been
    // opened at this point.
    if (!alerts) alerts = std::make_shared<SettingsFileAlertBox>([weakRouter] {
        auto router = weakRouter.lock();
        return router ? router->window(mainWindow) : nullptr;
    });
    settingsFileNotice_ = services::SettingsFileNotice::create({alerts, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});

    lifecycleHost_ = std::make_shared<ShellLifecycleHost>(delegate_, extension);
    // The destructor takes the host out again.
    cg::AppUtilityService::setSharedHost(lifecycleHost_);
    createMenus();
}

// The commands know neither windows nor services; everything they do goes through the callables
// filled in here. Those that use this object check the QPointer first, and optional parts of the
// state are checked at the time of the call, since some are set later by their owners.
void BrenvikApp::createMenus() {
    QPointer<BrenvikApp> self(this);
    std::weak_ptr<WindowRouter> weakRouter = router_;
    viewmodels::AppMenuCommands::Environment env;
    env.prepareForUserWindow = [] { services::AdvanceService::shared().prepareForUserWindow(); };
    env.openWindow = [](const QString& identifier) { services::AdvanceService::shared().requestWindow(identifier); };
    env.activateAllWindows = [weakRouter] {
        if (auto router = weakRouter.lock()) router->activateAllWindows();
    };
    env.openSettings = [] { services::AdvanceService::shared().requestSettings(); };
    env.post = [](std::string_view name) { cg::NotificationCenter::defaultCenter()->post(name); };
    env.openURL = [self](const QString& url) {
        if (!self) return;
        // The state's desktop actions are preferred; QDesktopServices serves only when there are
        // none.
        if (self->state_.desktopActions) {
            self->state_.desktopActions->openURL(url.toStdString());
        } else {
            QDesktopServices::openUrl(QUrl(url));
        }
    };
    const QUrl releaseNotes(QString::fromStdString(services::AppUpdateService::releaseNotesURL()));
    // QUrl accepts a relative path such as notes/latest as valid, although it has no scheme and no
    // browser could open it. The scheme check keeps such a value out, and releaseNotesURL then
    // stays unset.
    if (releaseNotes.isValid() && !releaseNotes.scheme().isEmpty()) env.releaseNotesURL = releaseNotes.toString();
    env.issueTrackerURL = viewmodels::ProductPages::issueTracker();
    env.installExtension = [self] {
        if (self && self->state_.networkExtensionService) self->state_.networkExtensionService->installNetworkExtension();
    };
    // Only asks the question. The removal starts in the dialog's finished handler, after the user
    // has agreed.
    env.confirmUninstallExtension = [self] {
        if (self) self->setUninstallNetworkExtensionConfirmation(true);
    };
    env.confirmUninstallBrenvik = [self] {
        if (self) self->setUninstallBrenvikConfirmation(true);
    };
    env.quitFromAppMenu = [self] {
        if (self) self->delegate_->quitFromAppMenu();
    };
    env.canCheckForUpdates = [] {
        auto updates = services::AppUpdateService::shared();
        return updates && updates->canCheckForUpdates();
    };
    env.checkForUpdates = [] {
        if (auto updates = services::AppUpdateService::shared()) updates->checkByUser();
    };
    // Without an owner for the main table there is no such callback, and nothing counts as
    // pending.
    env.isClearAllPending = [self] { return self && self->state_.isClearAllPending && self->state_.isClearAllPending(); };
    env.showClearAllConfirmation = [self] {
        if (self && self->state_.showClearAllConfirmation) self->state_.showClearAllConfirmation();
    };
    env.showImportPanel = [self] {
        if (self && self->state_.configurationTransfer) self->state_.configurationTransfer->showImportPanel();
    };
    env.showExportSheet = [self] {
        if (self && self->state_.configurationTransfer) self->state_.configurationTransfer->showExportSheet();
    };
    env.importLittleSnitchRules = [self] {
        if (self) self->importLittleSnitchRules();
    };
    env.isDesignTimePreview = options_.isDesignTimePreview;
    menus_ = std::make_shared<AppMenus>(std::make_shared<viewmodels::AppMenuCommands>(std::move(env)));
    // Connected only now that menus_ is set. This is the second handler on the signal; the one
    // from the constructor presents dialogs.
    connect(router_.get(), &WindowRouter::windowOpened, this,
            [this](const QString&, QWidget* window) { windowOpened(window); });
}

void BrenvikApp::windowOpened(QWidget* window) {
    if (!window || !menus_) return;
    // The main window carries the menu bar; every window carries the shortcuts.
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        // menuWidget returns null when the window has no bar, whereas menuBar would create an
        // empty one and hide the difference.
        auto* bar = qobject_cast<QMenuBar*>(main->menuWidget());
        if (!bar) {
            main->setMenuBar(menus_->createMenuBar(main));
        } else {
            // The window brings its own bar, so the app's menus are merged into it. With a bar
            // holding View, the result is app, View, tools, help.
            auto* ours = menus_->createMenuBar(main);
            const auto menus = ours->actions();
            // With an empty bar there is nothing to insert before, and insertAction with null
            // appends instead.
            QAction* first = bar->actions().isEmpty() ? nullptr : bar->actions().first();
            bar->insertAction(first, menus.at(0));
            bar->addAction(menus.at(1));
            bar->addAction(menus.at(2));
            // Hidden but not deleted: this bar is the parent of the three menus, and they would
            // vanish from the window's bar with it.
            ours->hide();
        }
    }
    menus_->attach(window);
}

void BrenvikApp::importLittleSnitchRules() {
    if (!state_.filePanel) return;
    auto center = cg::NotificationCenter::defaultCenter();
    QPointer<BrenvikApp> self(this);
    views::ImportProgressSheet::runOver(router_->window(mainWindow), tr("Importing Little Snitch Rules…"), [&](auto progress, auto close) {
        // The completion handler runs after this function may have returned, so it holds self,
        // close and the centre by value.
        return viewmodels::startLittleSnitchImport(cg::ImportService::shared(), *state_.filePanel, center,
                                                   {std::move(progress), [self, close, center](viewmodels::ImportSummary summary) {
                                                        // The progress sheet is closed before the summary
                                                        // opens, so the two do not stand over the main
                                                        // window together.
                                                        close();
                                                        if (self) self->showLittleSnitchSummary(summary, *center);
                                                    }});
    });
}

void BrenvikApp::showLittleSnitchSummary(const viewmodels::ImportSummary& summary, cg::NotificationCenter& center) {
    // The models are reloaded before the summary appears, so the rules window it can open already
    // shows the imported entries.
    if (state_.blockListViewModel) state_.blockListViewModel->reload();
    center.postMainThread(cg::notifications::BlockRulesDidChangeNotification);
    if (state_.allowListViewModel) state_.allowListViewModel->reload();
    auto* box = views::makeTitledAlert(QMessageBox::Information, QString::fromStdString(summary.title),
                                       QString::fromStdString(summary.message), router_->window(mainWindow));
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto* show = box->addButton(tr("Show Block List"), QMessageBox::AcceptRole);
    box->addButton(tr("OK"), QMessageBox::RejectRole);
    QPointer<BrenvikApp> self(this);
    // The box is both sender and context, so it is still alive when the handler reads the clicked
    // button. Any way out other than "Show Block List" does nothing more.
    connect(box, &QMessageBox::finished, box, [self, box, show] {
        if (!self || box->clickedButton() != show) return;
        if (self->state_.openRulesWindow) self->state_.openRulesWindow(viewmodels::RuleListTab::blockList);
    });
    box->open();
}

BrenvikApp::~BrenvikApp() {
    // The service can live on after this object, so its observer is removed before anything else
    // is taken down.
    if (state_.networkExtensionService) state_.networkExtensionService->removeObserver(extensionObserver_);
    cg::AppUtilityService::setSharedHost(nullptr);
    auto& advance = services::AdvanceService::shared();
    // Empties the slots of the shared service that the constructor filled.
    advance.setWindowOpener(nullptr);
    advance.setSettingsOpener(nullptr);
    advance.setWindowSystem(nullptr);
    // Boxes that have already closed and deleted themselves read as null here, and deleting null
    // does nothing.
    for (auto& dialog : dialogs_) delete dialog.data();
}

void BrenvikApp::writeFirstRunDefaults() {
    auto& config = cg::AppConfig::shared();
    if (!config.isUseCrashReport()) config.setIsUseCrashReport(true);
    if (!config.backgroundModeEnabled()) config.setBackgroundModeEnabled(true);
}

void BrenvikApp::finishLaunching() {
    // Null when the process runs without a GUI application; the delegate is then started without
    // these signals.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) delegate_->applicationDidBecomeActive();
        });
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { delegate_->applicationWillTerminate(); });
        // The session is ending (log-out, restart, shut-down): quit without questions.
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { delegate_->requestTermination(services::TerminationOrigin::sessionEnd); });
    }
    delegate_->finishLaunching();
    if (!options_.isDesignTimePreview) {
        // After the first windows are up, so the alert can sit on the main window.
        std::weak_ptr<services::SettingsFileNotice> notice = settingsFileNotice_;
        // Queued on the main loop, so it runs after the present call has returned. The weak
        // reference drops the start if the notice is gone by then.
        cg::platform::mainQueue()->async([notice] {
            if (auto n = notice.lock()) n->start();
        });
    }
}

// Runs on each notification from the filter service and works out for itself what changed by
// comparing with the last seen values. Each new value is stored before the windows are routed, so
// a notification raised by the routing does not handle the same change twice.
void BrenvikApp::extensionStateChanged() {
    auto extension = state_.networkExtensionService;
    const auto status = extension->networkExtensionStatus();
    const bool permission = extension->isPermissionGranted();
    if (!(status == lastStatus_)) {
        lastStatus_ = status;
        routing_->routeWindowsForExtensionStatus();
        // Reached only when the status differs from the last one, so an error reported twice in a
        // row raises one alert.
        if (status.kind() == Case::error) {
            networkExtensionErrorMessage_ = QString::fromStdString(status.message());
            showNetworkExtensionErrorAlert_ = true;
            emit dialogStateChanged();
        }
    }
    if (permission != lastPermission_) {
        lastPermission_ = permission;
        routing_->routeWindowsForExtensionStatus();
    }
    if (extension->filterSetupFailed() != lastFilterSetupFailed_) {
        lastFilterSetupFailed_ = extension->filterSetupFailed();
        routing_->routeWindowsForExtensionStatus();
    }
    // Called even when nothing changed, which is harmless because present returns a box that
    // already exists.
    presentDialogs();
}

void BrenvikApp::setUninstallNetworkExtensionConfirmation(bool show) {
    // An unchanged value emits no signal and presents nothing. Clearing the flag does not close an
    // open box; the box clears the flag when it finishes.
    if (uninstallNetworkExtensionConfirmation_ == show) return;
    uninstallNetworkExtensionConfirmation_ = show;
    emit dialogStateChanged();
    presentDialogs();
}

void BrenvikApp::setUninstallBrenvikConfirmation(bool show) {
    if (uninstallBrenvikConfirmation_ == show) return;
    uninstallBrenvikConfirmation_ = show;
    emit dialogStateChanged();
    presentDialogs();
}

void BrenvikApp::showUninstallReport(const std::vector<cg::UninstallStep>& steps) {
    auto* box = makeUninstallReportBox(services::describeUninstall(steps));
    box->setObjectName(kUninstallReportDialog);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Without a visible main window the report opens as a window of its own, so the result is
    // still shown. For that reason it does not go through present, which would wait for a host.
    if (QWidget* host = router_->window(mainWindow); host && host->isVisible()) {
        box->setParent(host, Qt::Dialog);
        box->setWindowModality(Qt::WindowModal);
    }
    dialogs_.insert(kUninstallReportDialog, box);
    // Whatever the outcome, the app does not go back to normal operation.
    connect(box, &QMessageBox::finished, box, [] { cg::AppUtilityService::shared().quitAppImmediately(); });
    box->open();
}

// Null both for a name that was not presented and for a box that has since been deleted.
QMessageBox* BrenvikApp::presentedDialog(const QString& objectName) const { return dialogs_.value(objectName).data(); }

// Shows at most one box per name. An existing box is returned as it is; without a visible host,
// make is not called and null is returned, so the caller's flag stays up and a later call tries
// again.
QMessageBox* BrenvikApp::present(const QString& name, const QString& hostWindow,
                                 const std::function<QMessageBox*()>& make) {
    if (auto existing = dialogs_.value(name)) return existing;
    QWidget* host = router_->window(hostWindow);
    if (!host || !host->isVisible()) return nullptr;
    QMessageBox* box = make();
    box->setObjectName(name);
    // The Dialog flag is needed, since setParent without flags would turn the box into a child
    // widget drawn inside the host.
    box->setParent(host, Qt::Dialog);
    box->setWindowModality(Qt::WindowModal);
    dialogs_.insert(name, box);
    box->open();
    return box;
}

// May be called at any time and any number of times. Each raised flag leads to one box over its
// own host: the uninstall questions over the main window, the two service alerts over the
// permission window.
void BrenvikApp::presentDialogs() {
    QPointer<BrenvikApp> self(this);
    if (uninstallNetworkExtensionConfirmation_) {
        present(kUninstallNetworkExtensionDialog, mainWindow, [self] {
            auto* box = makeAlert(tr("Uninstall Filter Service"),
                                  tr("Are you sure you want to uninstall the filter service? This will completely "
                                     "remove it from your system."));
            auto* uninstall = box->addButton(tr("Uninstall"), QMessageBox::DestructiveRole);
            auto* cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
            // Enter cancels, so removing the service takes a deliberate choice.
            box->setDefaultButton(cancel);
            connect(box, &QMessageBox::finished, box, [self, box, uninstall] {
                if (!self) return;
                // Cleared before the removal starts, because status changes during the removal
                // call presentDialogs and a raised flag could ask the question again.
                self->setUninstallNetworkExtensionConfirmation(false);
                if (box->clickedButton() == uninstall) self->state_.networkExtensionService->uninstallNetworkExtension();
            });
            return box;
        });
    }
    if (uninstallBrenvikConfirmation_) {
        present(kUninstallBrenvikDialog, mainWindow, [self] {
            auto* box = makeAlert(tr("Uninstall Brenvik"),
                                  tr("Are you sure you want to uninstall Brenvik? This will completely remove it from "
                                     "your system."));
            auto* uninstall = box->addButton(tr("Uninstall"), QMessageBox::DestructiveRole);
            auto* cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
            box->setDefaultButton(cancel);
            connect(box, &QMessageBox::finished, box, [self, box, uninstall] {
                if (!self) return;
                self->setUninstallBrenvikConfirmation(false);
                if (box->clickedButton() != uninstall) return;
                // The steps arrive through a callback, by which time this object may be gone,
                // hence the check before the report is shown.
                cg::AppUtilityService::shared().uninstallApp([self](const std::vector<cg::UninstallStep>& steps) {
                    if (self) self->showUninstallReport(steps);
                });
            });
            return box;
        });
    }
    if (showNetworkExtensionErrorAlert_) {
        present(kNetworkExtensionErrorAlert, networkExtensionPermission, [self] {
            // The message is read when the box is built; a later error does not change the text of
            // an open one.
            auto* box = makeAlert(tr("Filter Service Error"), self->networkExtensionErrorMessage_);
            auto* ticket = box->addButton(tr("Open Bug Ticket"), QMessageBox::ActionRole);
            auto* ok = box->addButton(tr("OK"), QMessageBox::AcceptRole);
            box->setDefaultButton(ok);
            // Without one the window manager's close and Escape are refused and the alert holds its window.
            box->setEscapeButton(ok);
            connect(box, &QMessageBox::finished, box, [self, box, ticket] {
                if (!self) return;
                self->showNetworkExtensionErrorAlert_ = false;
                emit self->dialogStateChanged();
                // Opening a ticket leaves the app running, while every other way of closing the
                // alert leads to the quit.
                if (box->clickedButton() == ticket) {
                    const QUrl url(QStringLiteral(BRENVIK_SOURCE_REPOSITORY_URL));
                    if (url.isValid()) QDesktopServices::openUrl(url);
                } else {
                    // OK, or the alert closed as OK: the button is not yet recorded when a close finishes it.
                    self->delegate_->quitFromAppMenu();
                }
            });
            return box;
        });
    }
    if (showApplicationsFolderAlert_) {
        present(kApplicationsFolderAlert, networkExtensionPermission, [self] {
            auto* box = views::makeApplicationsFolderAlert([] { cg::AppUtilityService::shared().quitAppImmediately(); });
            connect(box, &QMessageBox::finished, box, [self] {
                if (!self) return;
                // Only the constructor raises this flag, so the alert does not return during the
                // same run.
                self->showApplicationsFolderAlert_ = false;
                emit self->dialogStateChanged();
            });
            return box;
        });
    }
}

}  // namespace brenvik::app
