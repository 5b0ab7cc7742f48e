/*
 * Keeps cached copies of settings for the views, passes user choices on to their stores and
 * signals when the controls have to redraw. The settings models register for notifications while
 * being built and then take their starting values; a later notification leads back to the stores
 * or, for the window model, to another tab. Some setters write first and cache only what was
 * accepted, others cache first and reload afterwards, so a refused write returns the controls to
 * the earlier value. Services left out by the caller fall back to the shared ones, and the static
 * functions supply the texts and page addresses shown beside the controls.
 */
#include "viewmodels/settings_models.h"

#include <QPointer>
#include <QUrl>

#include <chrono>

#include "flow/app_setting_service.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "foundation/notification_names.h"
#include "platform/dispatch.h"
#include "policy/connection_policy_service.h"
#include "services/app_version.h"
#include "services/general_settings.h"

#ifndef BRENVIK_WEBSITE_URL
// A build may define its own value, which has to be a string literal because QStringLiteral wraps
// it. Page paths beginning with a slash are appended to it, so it should not end in one.
#define BRENVIK_WEBSITE_URL "https://www.corvane.com/brenvik"
#endif
#ifndef BRENVIK_SOURCE_REPOSITORY_URL
// Used without an added path, so a replacement value has to name the complete issue page.
#define BRENVIK_SOURCE_REPOSITORY_URL "https://github.com/corvane/brenvik/issues"
#endif

namespace brenvik::viewmodels {

namespace n = cg::notifications;
using Mode = cg::ConnectionHandlingMode;

namespace {

std::shared_ptr<cg::NotificationCenter> orDefault(const std::shared_ptr<cg::NotificationCenter>& center) {
    return center ? center : cg::NotificationCenter::defaultCenter();
}

// Observers run where the notification is posted; the models live on the main thread.
template <typename Model, typename F>
cg::ObserverToken observeOnMain(const std::shared_ptr<cg::NotificationCenter>& center, std::string_view name,
                                Model* model, F handler) {
    // QPointer turns null when the model is destroyed, so a notification that arrives afterwards
    // skips the handler instead of touching freed memory.
    QPointer<Model> weak(model);
    return center->addObserver(name, [weak, handler](const cg::Notification&) {
        if (weak) handler(*weak);
    });
}

// Joins the two parts as plain text and returns the result only for a valid https address with a
// host. An http base or one with no host gives an empty string, which callers have to treat as
// having no page to open.
QString validPage(const QString& base, const QString& path) {
    const QUrl url(base + path);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) return {};
    return url.toString();
}

}  // namespace

// MARK: - Settings window

QString SettingsTabs::label(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::general: return QStringLiteral("General");
        case SettingsTab::connectionMode: return QStringLiteral("Connection Mode");
        case SettingsTab::privacy: return QStringLiteral("Privacy");
        case SettingsTab::mcp: return QStringLiteral("MCP");
        case SettingsTab::moreApps: return QStringLiteral("More Apps");
    }
    // Only a value outside the enumerators gets here, and it yields a null QString. The other text
    // lookups below end the same way.
    return {};
}

QString SettingsTabs::symbol(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::general: return QStringLiteral("gear");
        case SettingsTab::connectionMode: return QStringLiteral("shield");
        case SettingsTab::privacy: return QStringLiteral("person");
        case SettingsTab::mcp: return QStringLiteral("terminal");
        case SettingsTab::moreApps: return QStringLiteral("square.grid.2x2.fill");
    }
    return {};
}

// The parameter has been moved from by the time the body runs, so everything below reads
// services_, not services.
SettingsWindowModel::SettingsWindowModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    auto center = orDefault(services_.center);
    connectionModeToken_ = observeOnMain(center, n::ShowConnectionModeSettingsFromMenuNotification, this,
                                         [](SettingsWindowModel& m) { m.setSelectedTab(SettingsTab::connectionMode); });
    mcpToken_ = observeOnMain(center, n::ShowMCPSettingsNotification, this,
                              [](SettingsWindowModel& m) { m.setSelectedTab(SettingsTab::mcp); });
    // The filter callback holds a weak pointer as well, since the code behind observeFilter is
    // supplied by the caller and may keep the callback for longer than this model lives.
    if (services_.observeFilter) {
        QPointer<SettingsWindowModel> weak(this);
        removeFilterObserver_ = services_.observeFilter([weak] {
            if (weak) weak->refreshContentEnabled();
        });
    }
    // Read after the observer is registered, so a filter change that came before this read is
    // already included. Without an isFilterReady function the controls count as enabled. No signal
    // is needed, because nobody can be connected during construction.
    contentEnabled_ = !services_.isFilterReady || services_.isFilterReady();
}

SettingsWindowModel::~SettingsWindowModel() {
    // Empty when no observeFilter was given, and calling an empty std::function would throw.
    if (removeFilterObserver_) removeFilterObserver_();
}

void SettingsWindowModel::setSelectedTab(SettingsTab tab) {
    if (selectedTab_ == tab) return;
    selectedTab_ = tab;
    emit selectedTabChanged();
}

// Asks isFilterReady again and signals only when the answer flips: enabled, then not ready, emits
// once, and a second callback with the same answer emits nothing.
void SettingsWindowModel::refreshContentEnabled() {
    const bool enabled = !services_.isFilterReady || services_.isFilterReady();
    if (enabled == contentEnabled_) return;
    contentEnabled_ = enabled;
    emit contentEnabledChanged();
}

// MARK: - Connection mode

ConnectionModeSettingsModel::ConnectionModeSettingsModel() : ConnectionModeSettingsModel(Services{}) {}

// Copies the three stored values without a signal. Registration comes first, and its handler leads
// to refresh(), which compares against these same fields.
ConnectionModeSettingsModel::ConnectionModeSettingsModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    token_ = observeOnMain(orDefault(services_.center), n::ConnectionPolicyDataIsUpdatedFromMainApp, this,
                           [](ConnectionModeSettingsModel& m) { m.refresh(); });
    mode_ = settings().connectionHandlingMode();
    allowApplePrograms_ = settings().allowApplePrograms();
    allowDNSTraffic_ = settings().allowDNSTraffic();
}

// The choice between injected and shared service is made on each call. An injected pointer is not
// owned here and must outlive the model.
cg::AppSettingService& ConnectionModeSettingsModel::settings() const {
    return services_.settings ? *services_.settings : cg::AppSettingService::shared();
}

cg::ConnectionPolicyService& ConnectionModeSettingsModel::policy() const {
    return services_.policy ? *services_.policy : cg::ConnectionPolicyService::shared();
}

// Gathers all three values before touching a field, so one signal covers any combination of
// changes and slots never see a new mode beside old exemptions. If only DNS changed from true to
// false, changed() fires once; if nothing changed, it stays silent.
void ConnectionModeSettingsModel::refresh() {
    const auto mode = settings().connectionHandlingMode();
    const bool apple = settings().allowApplePrograms();
    const bool dns = settings().allowDNSTraffic();
    if (mode == mode_ && apple == allowApplePrograms_ && dns == allowDNSTraffic_) return;
    mode_ = mode;
    allowApplePrograms_ = apple;
    allowDNSTraffic_ = dns;
    emit changed();
}

// Signals even when the fields already equal the stored values, unlike refresh(), because it is
// the control that differs from them. The constant false lets a setter return this call directly
// as its failure answer.
bool ConnectionModeSettingsModel::showStored() {
    // The control clicked shows the choice the file did not take until told otherwise.
    mode_ = settings().connectionHandlingMode();
    allowApplePrograms_ = settings().allowApplePrograms();
    allowDNSTraffic_ = settings().allowDNSTraffic();
    emit changed();
    return false;
}

bool ConnectionModeSettingsModel::selectMode(Mode mode) {
    // The write is attempted even when mode is already the one shown, so the return value reports
    // on the store and not on the cached copy.
    if (!policy().setMode(mode)) return showStored();
    // Also true when refresh() ran during the write and updated mode_ already; a second signal
    // would then repeat the first.
    if (mode_ == mode) return true;
    mode_ = mode;
    emit changed();
    return true;
}

bool ConnectionModeSettingsModel::setAllowApplePrograms(bool value) {
    // Judged by the cached mode_. In Allow All nothing is written and no signal is sent, so the
    // caller has only the false result to go by.
    if (!exemptionsEnabled()) return false;
    if (!policy().setAllowApplePrograms(value)) return showStored();
    // Compared after the write, so a refresh() during it counts. With true shown and false
    // accepted, one signal is sent; passing false again still writes but sends none.
    const bool differs = value != allowApplePrograms_;
    allowApplePrograms_ = value;
    if (differs) emit changed();
    return true;
}

bool ConnectionModeSettingsModel::setAllowDNSTraffic(bool value) {
    // Same order as the setter above: mode check, write, then cache, so allowDNSTraffic_ never
    // holds a value that was refused.
    if (!exemptionsEnabled()) return false;
    if (!policy().setAllowDNSTraffic(value)) return showStored();
    const bool differs = value != allowDNSTraffic_;
    allowDNSTraffic_ = value;
    if (differs) emit changed();
    return true;
}

QString ConnectionModeSettingsModel::modeTitle(Mode mode) {
    switch (mode) {
        case Mode::allowAll: return QStringLiteral("Allow All");
        case Mode::blockAll: return QStringLiteral("Block All");
        case Mode::askUnknown: return QStringLiteral("Require Approval");
    }
    return {};
}

QString ConnectionModeSettingsModel::modeCaption(Mode mode) {
    switch (mode) {
        case Mode::allowAll: return QStringLiteral("Allow all new connections unless they match your Block List.");
        case Mode::blockAll:
            return QStringLiteral("Silently block every connection unless its app or domain is on the global allow list.");
        case Mode::askUnknown:
            return QStringLiteral(
                "Pause connections from new apps until you allow or block them. Your choice is remembered.");
    }
    return {};
}

QString ConnectionModeSettingsModel::appleProgramsCaption(Mode mode) {
    switch (mode) {
        // The exemptions cannot be changed in Allow All, so this caption names the modes where
        // they apply instead of describing an effect.
        case Mode::allowAll: return QStringLiteral("Applies to Require Approval and Block All modes.");
        case Mode::blockAll:
            return QStringLiteral("Allow programs installed from system packages even when Block All is enabled.");
        case Mode::askUnknown:
            return QStringLiteral("Allow programs installed from system packages without asking for approval.");
    }
    return {};
}

QString ConnectionModeSettingsModel::dnsTrafficCaption(Mode mode) {
    switch (mode) {
        case Mode::allowAll: return QStringLiteral("Applies to Require Approval and Block All modes.");
        case Mode::blockAll:
            return QStringLiteral("Allow outbound UDP port 53 DNS traffic even when Block All is enabled.");
        case Mode::askUnknown:
            return QStringLiteral("Allow outbound UDP port 53 DNS traffic without asking for approval.");
    }
    return {};
}

// MARK: - General

GeneralSettingsModel::GeneralSettingsModel() : GeneralSettingsModel(Services{}) {}

// Both notifications lead to reload(), whether an import replaced the settings or a single one
// changed. The second is also posted by setters of this class, so the model hears its own posts.
GeneralSettingsModel::GeneralSettingsModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    importToken_ = observeOnMain(center(), n::ConfigurationDidImportNotification, this,
                                 [](GeneralSettingsModel& m) { m.reload(); });
    generalToken_ = observeOnMain(center(), n::GeneralSettingsDidChangeNotification, this,
                                  [](GeneralSettingsModel& m) { m.reload(); });
    launchAtLogin_ = utility().isLaunchAtLoginEnabled();
    hideDockIcon_ = config().hideDockIcon();
    showStatusInMenuBar_ = config().showStatusInMenuBar();
    statusBarDisplayMode_ = config().statusBarDisplayMode();
    showArrowsInMenuBar_ = config().showArrowsInMenuBar();
    // A preference that was never set counts as off. reload() uses the same fallback, otherwise it
    // would see a change where there is none.
    backgroundModeEnabled_ = config().backgroundModeEnabled().value_or(false);
}

// The static array is built on the first call and lives until exit, so the reference can be kept.
// Its length is fixed at 40, the same as the download list.
const std::array<int, 40>& GeneralSettingsModel::previewUploadHeights() {
    static const std::array<int, 40> heights{4, 12, 7,  14, 9,  5, 11, 8,  15, 6, 13, 3,  10, 16, 7,  12, 8, 14, 6,  11,
                                             9, 13, 5,  16, 7,  10, 12, 8,  15, 6, 13, 4,  11, 14, 9,  12, 7, 15, 8,  10};
    return heights;
}

const std::array<int, 40>& GeneralSettingsModel::previewDownloadHeights() {
    static const std::array<int, 40> heights{6,  10, 8, 12, 14, 7, 9,  11, 5,  13, 8, 15, 4, 11, 9, 10, 12, 8, 14, 6,
                                             13, 7,  15, 9, 11, 8, 12, 5,  14, 10, 13, 6, 11, 9, 15, 8, 12, 7, 14, 10};
    return heights;
}

std::unique_ptr<NetworkMonitorViewModel> GeneralSettingsModel::previewBandwidth() {
    const auto& up = previewUploadHeights();
    const auto& down = previewDownloadHeights();
    // The iterator constructors widen each int to the 64-bit type that preview() is given here;
    // the arrays themselves stay unchanged.
    return NetworkMonitorViewModel::preview(std::vector<std::int64_t>(up.begin(), up.end()),
                                            std::vector<std::int64_t>(down.begin(), down.end()));
}

cg::AppConfig& GeneralSettingsModel::config() const {
    return services_.config ? *services_.config : cg::AppConfig::shared();
}

cg::AppUtilityService& GeneralSettingsModel::utility() const {
    return services_.utility ? *services_.utility : cg::AppUtilityService::shared();
}

std::shared_ptr<cg::NotificationCenter> GeneralSettingsModel::center() const { return orDefault(services_.center); }

// Reads six values into locals, compares, then assigns them all before one signal. Stopping when
// nothing differs also lets setters call it freely, and keeps the notification they post from
// causing a needless redraw.
void GeneralSettingsModel::reload() {
    const bool login = utility().isLaunchAtLoginEnabled();
    const bool dock = config().hideDockIcon();
    const bool status = config().showStatusInMenuBar();
    const auto mode = config().statusBarDisplayMode();
    const bool arrows = config().showArrowsInMenuBar();
    const bool background = config().backgroundModeEnabled().value_or(false);
    if (login == launchAtLogin_ && dock == hideDockIcon_ && status == showStatusInMenuBar_ &&
        mode == statusBarDisplayMode_ && arrows == showArrowsInMenuBar_ && background == backgroundModeEnabled_) {
        return;
    }
    launchAtLogin_ = login;
    hideDockIcon_ = dock;
    showStatusInMenuBar_ = status;
    statusBarDisplayMode_ = mode;
    showArrowsInMenuBar_ = arrows;
    backgroundModeEnabled_ = background;
    emit changed();
}

// Stores first, caches second, signals third and posts last, so observers of the notification find
// both the file and this model up to date. The range is not checked here; the header's
// displayModes lists the styles offered.
void GeneralSettingsModel::setStatusBarDisplayMode(std::int64_t mode) {
    if (mode == statusBarDisplayMode_) return;
    // A choice the preferences file did not take: the controls show again what it holds.
    if (!config().setStatusBarDisplayMode(mode)) {
        emit changed();
        return;
    }
    statusBarDisplayMode_ = mode;
    emit changed();
    // Carries the new mode, so a receiver can take it from the notification without reading the
    // preferences.
    center()->post(n::StatusBarDisplayModeChangedNotification, mode);
}

void GeneralSettingsModel::setShowArrowsInMenuBar(bool value) {
    if (value == showArrowsInMenuBar_) return;
    if (!config().setShowArrowsInMenuBar(value)) {
        emit changed();
        return;
    }
    showArrowsInMenuBar_ = value;
    emit changed();
    // Shares the display mode's notification but carries no value, because the mode itself did not
    // change.
    center()->post(n::StatusBarDisplayModeChangedNotification);
}

// Caches before writing, because configureLaunchAtLogin() gives no result that is used here.
// Turning it on when the write fails signals on, then the re-read finds false and signals off.
void GeneralSettingsModel::setLaunchAtLogin(bool value) {
    if (value == launchAtLogin_) return;
    launchAtLogin_ = value;
    utility().configureLaunchAtLogin(value);
    emit changed();
    // This model observes the same name, so its own reload() can run inside this call. The entry
    // must therefore be configured before posting, or that reload would read the old state.
    center()->post(n::GeneralSettingsDidChangeNotification);
    // The autostart entry is the truth: a write that failed shows as it is.
    reload();
}

void GeneralSettingsModel::setHideDockIcon(bool value) {
    if (value == hideDockIcon_) return;
    hideDockIcon_ = value;
    emit changed();
    // An injected function replaces the service call entirely, so it has to do the storing too;
    // otherwise the reload() below puts the old value back.
    if (services_.setHideDockIcon) {
        services_.setHideDockIcon(value);
    } else {
        services::setHideDockIcon(value);
    }
    // A choice the preferences file did not take shows as the file holds it.
    reload();
}

// Same order as setHideDockIcon(): cache, signal, store, re-read. A stored value equal to the
// cached one makes the final reload() silent, so a successful change signals once from here.
void GeneralSettingsModel::setShowStatusInMenuBar(bool value) {
    if (value == showStatusInMenuBar_) return;
    showStatusInMenuBar_ = value;
    emit changed();
    if (services_.setShowStatusInMenuBar) {
        services_.setShowStatusInMenuBar(value);
    } else {
        services::setShowStatusInMenuBar(value);
    }
    reload();
}

void GeneralSettingsModel::setBackgroundModeEnabled(bool value) {
    if (value == backgroundModeEnabled_) return;
    // On refusal the cached value is still the old one, so the signal alone is enough to set the
    // control back.
    if (!config().setBackgroundModeEnabled(value)) {
        emit changed();
        return;
    }
    backgroundModeEnabled_ = value;
    emit changed();
    // Reaches this model's own reload() as well, which finds the stored and cached values equal
    // and stops.
    center()->post(n::GeneralSettingsDidChangeNotification);
}

// MARK: - Privacy

PrivacySettingsModel::PrivacySettingsModel() : PrivacySettingsModel(Services{}) {}

PrivacySettingsModel::PrivacySettingsModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    importToken_ = observeOnMain(orDefault(services_.center), n::ConfigurationDidImportNotification, this,
                                 [](PrivacySettingsModel& m) { m.reloadAfterImport(); });
    // An answer that was never given counts as no, so crash reports show as off until the user
    // turns them on.
    crashReportEnabled_ = config().isUseCrashReport().value_or(false);
}

cg::AppConfig& PrivacySettingsModel::config() const {
    return services_.config ? *services_.config : cg::AppConfig::shared();
}

// Has no early exit for an equal value: the value is written again and the restart note still
// appears. With true shown and no note, passing true signals once for the note; passing true again
// changes neither and stays silent.
void PrivacySettingsModel::setCrashReportEnabled(bool value) {
    if (!config().setIsUseCrashReport(value)) {
        emit changed();
        return;
    }
    const bool differs = value != crashReportEnabled_;
    crashReportEnabled_ = value;
    const bool noteChanged = !showRestartNote_;
    showRestartNote_ = true;
    if (differs || noteChanged) emit changed();
}

void PrivacySettingsModel::reloadAfterImport() {
    const bool imported = config().isUseCrashReport().value_or(false);
    // Has to be worked out before crashReportEnabled_ is overwritten below, or it would always be
    // false.
    const bool differs = imported != crashReportEnabled_;
    const bool hadNote = showRestartNote_;
    // Cleared first, so a note from an earlier choice does not outlive the import. When the value
    // differs, setCrashReportEnabled() raises it again and sees that as a change. With false shown
    // and true imported, the differing value was already cached here, so it is the note that
    // triggers the signal.
    showRestartNote_ = false;
    crashReportEnabled_ = imported;
    // An imported value that differs from the one shown is a change of the checkbox.
    if (differs) {
        setCrashReportEnabled(imported);
        return;
    }
    // The value is the same and only the note vanished, so views need a signal just when one was
    // showing.
    if (hadNote) emit changed();
}

QString PrivacySettingsModel::crashReportTitle() { return QStringLiteral("Save crash reports to help improve Brenvik"); }

QString PrivacySettingsModel::crashReportCaption() {
    return QStringLiteral(
        "When Brenvik crashes, it saves a short report in a file on your computer that you can attach to a bug report. "
        "Nothing is sent anywhere, and Brenvik collects no usage analytics.");
}

// MARK: - About

AboutModel::AboutModel(std::string appVersion, std::string buildNumber, QObject* parent)
    : QObject(parent), appVersion_(std::move(appVersion)), buildNumber_(std::move(buildNumber)) {}

// Delegates to the constructor above, which lets a caller pass fixed version texts in place of the
// running app's.
AboutModel::AboutModel(QObject* parent)
    : AboutModel(services::AppVersion::current().appVersion, services::AppVersion::current().buildNumber, parent) {}

AboutModel::~AboutModel() = default;

QString AboutModel::versionText() const {
    // The two-argument arg() fills both places in one pass, so a percent sign inside the version
    // text is not taken for a placeholder. Version 1.4 with build 27 gives "Version 1.4 (Build
    // 27)".
    return QStringLiteral("Version %1 (Build %2)")
        .arg(QString::fromStdString(appVersion_), QString::fromStdString(buildNumber_));
}

// Names the product, unlike versionText(), because the copied line is read outside the About
// window.
QString AboutModel::copyText() const {
    return QStringLiteral("Brenvik v%1 (Build %2)")
        .arg(QString::fromStdString(appVersion_), QString::fromStdString(buildNumber_));
}

void AboutModel::didCopy() {
    if (!copied_) {
        copied_ = true;
        emit changed();
    }
    // The About model can be destroyed before the two seconds are over; the weak pointer is then
    // null and the callback returns without touching it.
    QPointer<AboutModel> weak(this);
    cg::platform::mainQueue()->asyncAfter(std::chrono::seconds(2), [weak] {
        if (!weak || !weak->copied_) return;
        weak->copied_ = false;
        emit weak->changed();
    });
}

// MARK: - Pages

QString ProductPages::website() { return validPage(QStringLiteral(BRENVIK_WEBSITE_URL), {}); }
QString ProductPages::privacyPolicy() {
    return validPage(QStringLiteral(BRENVIK_WEBSITE_URL), QStringLiteral("/privacy-policy"));
}
QString ProductPages::mcpDocumentation() {
    return validPage(QStringLiteral(BRENVIK_WEBSITE_URL), QStringLiteral("/docs/features/mcp"));
}
// Goes through the same check as the other pages, so a build-defined address that is not https
// also gives an empty string here.
QString ProductPages::issueTracker() { return validPage(QStringLiteral(BRENVIK_SOURCE_REPOSITORY_URL), {}); }

}  // namespace brenvik::viewmodels
