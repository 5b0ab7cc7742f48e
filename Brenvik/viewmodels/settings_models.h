#pragma once
// The models of the settings window: which tab is shown, and one model per tab that keeps a
// copy of its settings, writes a change the moment it is made, and re-reads the stores when
// another part of the app (the toolbar popover, an automation tool, an import) changed them.
// No Save step: the stores are the only truth.

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "flow/connection_values.h"
#include "foundation/notification_center.h"
#include "viewmodels/network_monitor_view_model.h"

namespace cg {
class AppConfig;
class AppSettingService;
class AppUtilityService;
class ConnectionPolicyService;
class NetworkExtensionService;
namespace platform {
class WorkItem;
}
}  // namespace cg

namespace brenvik::viewmodels {

enum class SettingsTab { general, connectionMode, privacy, mcp, moreApps };

struct SettingsTabs {
    static constexpr std::array<SettingsTab, 5> allCases{SettingsTab::general, SettingsTab::connectionMode,
                                                          SettingsTab::privacy, SettingsTab::mcp, SettingsTab::moreApps};
    static QString label(SettingsTab tab);
    static QString symbol(SettingsTab tab);
};

// The selected tab, switched by the menu's and the automation tools' notifications, and
// whether the tabs' controls may be used (only with the filter host installed and allowed).
class SettingsWindowModel : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<cg::NotificationCenter> center;  // null: the default center
        std::function<bool()> isFilterReady;             // null: always ready
        // Registers a callback for filter host changes; returns its removal. Null: none.
        std::function<std::function<void()>(std::function<void()>)> observeFilter;
    };
    explicit SettingsWindowModel(Services services = {}, QObject* parent = nullptr);
    ~SettingsWindowModel() override;

    SettingsTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(SettingsTab tab);
    bool isContentEnabled() const { return contentEnabled_; }
    void refreshContentEnabled();

    static constexpr int kWidth = 420;

signals:
    void selectedTabChanged();
    void contentEnabledChanged();

private:
    Services services_;
    SettingsTab selectedTab_ = SettingsTab::general;
    bool contentEnabled_ = true;
    cg::ObserverToken connectionModeToken_;
    cg::ObserverToken mcpToken_;
    std::function<void()> removeFilterObserver_;
};

// The mode and its two exemptions, written through the verdict service (which stores them in
// the settings file shared with the filter host and announces the change).
class ConnectionModeSettingsModel : public QObject {
    Q_OBJECT
public:
    struct Services {
        cg::AppSettingService* settings = nullptr;     // null: shared
        cg::ConnectionPolicyService* policy = nullptr;  // null: shared
        std::shared_ptr<cg::NotificationCenter> center;  // null: the default center
    };
    ConnectionModeSettingsModel();
    explicit ConnectionModeSettingsModel(Services services, QObject* parent = nullptr);

    cg::ConnectionHandlingMode mode() const { return mode_; }
    bool allowApplePrograms() const { return allowApplePrograms_; }
    bool allowDNSTraffic() const { return allowDNSTraffic_; }

    // Each answers false when the change was not made: the settings file did not take it (the
    // model then announces the stored values, so the controls leave the user's click), or, for
    // the exemptions, in Allow All, where they do not apply.
    bool selectMode(cg::ConnectionHandlingMode mode);
    bool setAllowApplePrograms(bool value);
    bool setAllowDNSTraffic(bool value);
    // Re-reads the three values from the settings.
    void refresh();

    bool exemptionsEnabled() const { return mode_ != cg::ConnectionHandlingMode::allowAll; }
    // The popover hides the exemptions in Allow All; the tab always shows them.
    bool exemptionsVisible(bool hidesForAllowAll) const { return !(hidesForAllowAll && !exemptionsEnabled()); }

    static QString modeTitle(cg::ConnectionHandlingMode mode);
    static QString modeCaption(cg::ConnectionHandlingMode mode);
    static QString appleProgramsTitle() { return QStringLiteral("Allow Programs from System Packages"); }
    static QString dnsTrafficTitle() { return QStringLiteral("Allow DNS Traffic"); }
    static QString appleProgramsCaption(cg::ConnectionHandlingMode mode);
    static QString dnsTrafficCaption(cg::ConnectionHandlingMode mode);

signals:
    void changed();

private:
    cg::AppSettingService& settings() const;
    cg::ConnectionPolicyService& policy() const;
    bool showStored();
    Services services_;
    cg::ConnectionHandlingMode mode_ = cg::ConnectionHandlingMode::allowAll;
    bool allowApplePrograms_ = true;
    bool allowDNSTraffic_ = true;
    cg::ObserverToken token_;
};

// The app's own preferences: tray graph style and arrows, launch at login (the autostart
// entry), taskbar entry, tray icon, running in the background.
class GeneralSettingsModel : public QObject {
    Q_OBJECT
public:
    struct Services {
        cg::AppConfig* config = nullptr;            // null: shared
        cg::AppUtilityService* utility = nullptr;   // null: shared
        std::function<void(bool)> setHideDockIcon;  // null: services::setHideDockIcon
        std::function<void(bool)> setShowStatusInMenuBar;
        std::shared_ptr<cg::NotificationCenter> center;  // null: the default center
    };
    GeneralSettingsModel();
    explicit GeneralSettingsModel(Services services, QObject* parent = nullptr);

    // The graph styles offered: bars, rates and bars, rates.
    static constexpr std::array<std::int64_t, 3> displayModes{0, 1, 2};
    // 40 bar heights each, oldest first, for the tiles' previews.
    static const std::array<int, 40>& previewUploadHeights();
    static const std::array<int, 40>& previewDownloadHeights();
    // A tile's preview bandwidth: the two lists and no network usage.
    static std::unique_ptr<NetworkMonitorViewModel> previewBandwidth();

    bool launchAtLogin() const { return launchAtLogin_; }
    bool hideDockIcon() const { return hideDockIcon_; }
    bool showStatusInMenuBar() const { return showStatusInMenuBar_; }
    std::int64_t statusBarDisplayMode() const { return statusBarDisplayMode_; }
    bool showArrowsInMenuBar() const { return showArrowsInMenuBar_; }
    bool backgroundModeEnabled() const { return backgroundModeEnabled_; }
    // Arrows mean nothing for the bars-only style.
    bool arrowsEnabled() const { return statusBarDisplayMode_ != 0; }
    // Tiles are dimmed, not disabled, while the tray icon is off.
    bool tilesDimmed() const { return !showStatusInMenuBar_; }

    // Each stores, announces, then the model re-reads (a failed login item shows as off).
    void setStatusBarDisplayMode(std::int64_t mode);
    void setShowArrowsInMenuBar(bool value);
    void setLaunchAtLogin(bool value);
    void setHideDockIcon(bool value);
    void setShowStatusInMenuBar(bool value);
    void setBackgroundModeEnabled(bool value);
    void reload();

signals:
    void changed();

private:
    cg::AppConfig& config() const;
    cg::AppUtilityService& utility() const;
    std::shared_ptr<cg::NotificationCenter> center() const;
    Services services_;
    bool launchAtLogin_ = false;
    bool hideDockIcon_ = false;
    bool showStatusInMenuBar_ = false;
    std::int64_t statusBarDisplayMode_ = 0;
    bool showArrowsInMenuBar_ = false;
    bool backgroundModeEnabled_ = false;
    cg::ObserverToken importToken_;
    cg::ObserverToken generalToken_;
};

// Crash reports: the choice applies from the next launch, which the restart note says.
class PrivacySettingsModel : public QObject {
    Q_OBJECT
public:
    struct Services {
        cg::AppConfig* config = nullptr;                 // null: shared
        std::shared_ptr<cg::NotificationCenter> center;  // null: the default center
    };
    PrivacySettingsModel();
    explicit PrivacySettingsModel(Services services, QObject* parent = nullptr);

    bool crashReportEnabled() const { return crashReportEnabled_; }
    bool showRestartNote() const { return showRestartNote_; }
    void setCrashReportEnabled(bool value);

    // Crash reports stay on this computer and nothing else is collected: the texts say so.
    static QString crashReportTitle();
    static QString crashReportCaption();

signals:
    void changed();

private:
    void reloadAfterImport();
    cg::AppConfig& config() const;
    Services services_;
    bool crashReportEnabled_ = false;
    bool showRestartNote_ = false;
    cg::ObserverToken importToken_;
};

// The About window's version line and its copy confirmation (2 s on the main queue).
class AboutModel : public QObject {
    Q_OBJECT
public:
    AboutModel(std::string appVersion, std::string buildNumber, QObject* parent = nullptr);
    // From the running app's version.
    explicit AboutModel(QObject* parent = nullptr);
    ~AboutModel() override;

    QString versionText() const;
    // What the copy button puts on the clipboard.
    QString copyText() const;
    bool isButtonCopied() const { return copied_; }
    // After the text went to the clipboard: the confirmation, reset 2 s after this press.
    void didCopy();

signals:
    void changed();

private:
    std::string appVersion_;
    std::string buildNumber_;
    bool copied_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Web pages the settings, About and setup screens link to; empty when the address is not a
// valid https URL.
struct ProductPages {
    static QString website();
    static QString privacyPolicy();
    static QString mcpDocumentation();
    static QString issueTracker();
};

}  // namespace brenvik::viewmodels
