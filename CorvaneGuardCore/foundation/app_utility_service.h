#pragma once
// What the app does to its own life as a program: quitting at once, uninstalling its data,
// launch at login (an XDG autostart entry), remembering a launch at login, and whether it runs
// from the installed location. Everything here runs on the main queue.
//
// Program files are the package manager's: an uninstall removes the user's data and asks the
// filter host to stop, never a file of the installed package.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/notification_center.h"
#include "platform/dispatch.h"

namespace cg {

class DistributedNotificationCenter;

// The removal of the filter host as the app sees it while it waits.
struct FilterHostRemovalStatus {
    enum class Kind { pending, notInstalled, error };
    Kind kind = Kind::pending;
    std::string message;  // for error
};

// The parts of the app an uninstall and a quit reach into; the app shell provides them.
class AppLifecycleHost {
public:
    virtual ~AppLifecycleHost() = default;
    // Asks the application to terminate (its termination handler reads shouldTerminateNow).
    virtual void terminate() = 0;
    // Closes this process's database connection.
    virtual void closeDatabase() = 0;
    // Starts the removal of the filter host (disable and stop its service); its status changes
    // later and every change is posted in-process as NEStatusChangedNotification.
    virtual void uninstallNetworkExtension() = 0;
    virtual FilterHostRemovalStatus networkExtensionStatus() = 0;
};

// One step of an uninstall, as the user is told of it.
struct UninstallStep {
    enum class Outcome { done, failed, notRun };
    std::string name;
    Outcome outcome = Outcome::done;
    // Why it failed or was not run.
    std::string reason;
};

enum class DockActivationMode { regular, accessory };

// How the taskbar-entry preference combines with the status item and a launch at login.
struct DockIconBehavior {
    static DockActivationMode activationMode(bool hideDockIcon) {
        return hideDockIcon ? DockActivationMode::accessory : DockActivationMode::regular;
    }
    static bool shouldSuppressStartupWindows(bool hideDockIcon, bool wasLaunchedAtLogin) {
        return hideDockIcon && wasLaunchedAtLogin;
    }
    static bool shouldRequireStatusItem(bool showStatusInMenuBar, bool hideDockIcon) {
        return showStatusInMenuBar || hideDockIcon;
    }
};

class AppUtilityService {
public:
    static constexpr const char* kLaunchedAtLoginArgument = "--launched-at-login";
    static constexpr std::chrono::seconds kUninstallTimeout{60};

    struct Dependencies {
        // Null: the host installed with setSharedHost.
        std::shared_ptr<AppLifecycleHost> host;
        // Null: the process's default centers and main queue.
        std::shared_ptr<DistributedNotificationCenter> distributed;
        std::shared_ptr<NotificationCenter> local;
        std::shared_ptr<platform::Queue> mainQueue;
        // The app's preferences: the stored launch-at-login switch and clearing them all
        // (null: AppConfig's).
        std::function<void(bool)> setLaunchAtLoginPreference;
        std::function<void()> clearAllPreferences;
    };

    // The app's instance; the shell installs its host before first use.
    static AppUtilityService& shared();
    static void setSharedHost(std::shared_ptr<AppLifecycleHost> host);

    explicit AppUtilityService(Dependencies dependencies = {});

    bool shouldTerminateNow() const { return shouldTerminateNow_; }
    void setShouldTerminateNow(bool value) { shouldTerminateNow_ = value; }
    bool wasLaunchedAtLogin() const { return wasLaunchedAtLogin_; }

    void quitAppImmediately();
    // Launch at login off, the filter host told to close its database and delete its files, then
    // the filter host removed (its service stopped and disabled), waited for at most 60 seconds.
    // Only when that removal succeeded are the preferences and the user's data removed: the rules
    // must not vanish while the filter still runs. finished then gets every step with its outcome
    // (failures are logged too); without it the app quits at once. Never blocks.
    using UninstallFinished = std::function<void(const std::vector<UninstallStep>&)>;
    void uninstallApp(UninstallFinished finished = {});
    // Writes or removes the autostart entry and records the choice; the error is the entry's.
    std::error_code configureLaunchAtLogin(bool enabled);
    bool isLaunchAtLoginEnabled() const;
    // Called once at start-up with the program's arguments.
    void captureLaunchContext(const std::vector<std::string>& arguments);

    static bool isInstalledInsideApplicationsFolder();
    static bool isInstalledInsideApplicationsFolder(const std::filesystem::path& executable);

    // ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/com.corvane.CorvaneGuard.desktop
    static std::filesystem::path autostartEntryPath();
    // The user's data an uninstall removes, in order.
    static std::vector<std::filesystem::path> userDataPaths();

private:
    std::error_code writeLaunchAtLogin(bool enabled);
    void deleteUserData(std::vector<UninstallStep>& steps);
    void uninstallNetworkExtensionAndFinish(std::vector<UninstallStep> steps, UninstallFinished finished);
    void deleteAppBundleAndQuit();
    std::shared_ptr<platform::Queue> mainQueue() const;
    void setLaunchAtLoginPreference(bool enabled);
    std::shared_ptr<AppLifecycleHost> host() const;
    std::shared_ptr<DistributedNotificationCenter> distributed() const;
    std::shared_ptr<NotificationCenter> local() const;

    Dependencies dependencies_;
    bool shouldTerminateNow_ = false;
    bool wasLaunchedAtLogin_ = false;

    // One uninstall wait at a time; it ends exactly once.
    struct UninstallWait {
        ObserverToken observer;
        std::shared_ptr<platform::WorkItem> timeout;
        bool finished = false;
        std::vector<UninstallStep> steps;
        UninstallFinished done;
    };
    std::shared_ptr<UninstallWait> uninstallWait_;
};

}  // namespace cg
