/*
 * Manages starting at login, quitting and uninstalling for the desktop app. Login start is an
 * autostart entry on disk plus a stored preference, and the entry carries an argument by which a
 * later launch recognises itself. Uninstalling runs in order: turn off autostart, ask the filter
 * host to close and delete its data, have it removed, and delete the user's files once it is gone.
 * The last part is asynchronous, with a shared wait record joining the status observer, the
 * timeout and the collected steps. Collaborators come from the injected dependencies, with
 * process-wide ones as fallback.
 */
#include "foundation/app_utility_service.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "foundation/app_config.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/procfs.h"

namespace cg {

namespace fs = std::filesystem;
namespace n = notifications;

namespace {

// Names the autostart entry, the data and cache folders and the preferences domain; with another
// value, the entries and folders already on disk would no longer be found or removed.
constexpr const char* kBundleIdentifier = "com.corvane.CorvaneGuard";

// Guards gSharedHost, which setSharedHost may replace while host() reads it.
std::mutex gHostMutex;
std::shared_ptr<AppLifecycleHost> gSharedHost;

// An absolute folder from the environment, or nothing: a relative or empty value would
// point the uninstall somewhere it must never delete.
std::optional<fs::path> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// The variable wins when it is absolute, otherwise the folder is built under HOME. With
// XDG_CONFIG_HOME set to "conf" and HOME to "/home/u", the result for ".config" is
// /home/u/.config; with neither absolute, there is no folder.
std::optional<fs::path> xdgFolder(const char* variable, const char* homeRelative) {
    if (auto folder = absoluteEnv(variable)) return folder;
    if (auto home = absoluteEnv("HOME")) return *home / homeRelative;
    return std::nullopt;
}

// The argument in the Exec line is the one captureLaunchContext looks for. The group header and
// the enabled switch must keep the exact spelling that isLaunchAtLoginEnabled compares against.
std::string autostartEntry() {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brenvik\n"
           // Once the app is removed the desktop skips the entry instead of starting a missing program.
           "TryExec=brenvik\n"
           "Exec=brenvik " +
           std::string(AppUtilityService::kLaunchedAtLoginArgument) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

AppUtilityService& AppUtilityService::shared() {
    static AppUtilityService instance;
    return instance;
}

void AppUtilityService::setSharedHost(std::shared_ptr<AppLifecycleHost> host) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    gSharedHost = std::move(host);
}

AppUtilityService::AppUtilityService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// Returns an owning copy, so a host stays alive for the caller even if setSharedHost replaces it
// right after the lock is released. The result is null when neither an injected nor a shared host
// exists, and callers check for that.
std::shared_ptr<AppLifecycleHost> AppUtilityService::host() const {
    if (dependencies_.host) return dependencies_.host;
    std::lock_guard<std::mutex> lock(gHostMutex);
    return gSharedHost;
}

std::shared_ptr<DistributedNotificationCenter> AppUtilityService::distributed() const {
    return dependencies_.distributed ? dependencies_.distributed : DistributedNotificationCenter::defaultCenter();
}

std::shared_ptr<NotificationCenter> AppUtilityService::local() const {
    return dependencies_.local ? dependencies_.local : NotificationCenter::defaultCenter();
}

std::shared_ptr<platform::Queue> AppUtilityService::mainQueue() const {
    return dependencies_.mainQueue ? dependencies_.mainQueue : platform::mainQueue();
}

void AppUtilityService::setLaunchAtLoginPreference(bool enabled) {
    if (dependencies_.setLaunchAtLoginPreference) {
        dependencies_.setLaunchAtLoginPreference(enabled);
    } else {
        AppConfig::shared().setLaunchAtLogin(enabled);
    }
}

void AppUtilityService::quitAppImmediately() {
    // Set before the host is asked to terminate, so the flag is already true for whatever runs
    // during that call.
    shouldTerminateNow_ = true;
    if (auto h = host()) h->terminate();
}

// An empty path means that no absolute configuration folder could be determined; callers must test
// for it before touching the disk.
fs::path AppUtilityService::autostartEntryPath() {
    auto config = xdgFolder("XDG_CONFIG_HOME", ".config");
    if (!config) return {};
    return *config / "autostart" / (std::string(kBundleIdentifier) + ".desktop");
}

// These folders are deleted with all their contents by deleteUserData, so a path added here must
// belong to the app alone. A folder whose base cannot be determined is left out rather than
// guessed.
std::vector<fs::path> AppUtilityService::userDataPaths() {
    std::vector<fs::path> paths;
    // The app's data folder has one fixed form, so the filter host can check it.
    if (auto home = absoluteEnv("HOME")) paths.push_back(*home / ".local/share" / kBundleIdentifier);
    if (auto cache = xdgFolder("XDG_CACHE_HOME", ".cache")) paths.push_back(*cache / kBundleIdentifier);
    // The preferences: the folder of the app's user-defaults file.
    auto defaults = platform::DefaultsStore::defaultPathFor(kBundleIdentifier);
    // Without this check a relative path would be resolved against the current directory and a
    // folder there deleted.
    if (defaults.is_absolute()) paths.push_back(defaults.parent_path());
    return paths;
}

bool AppUtilityService::isLaunchAtLoginEnabled() const {
    auto path = autostartEntryPath();
    if (path.empty()) return false;
    auto file = platform::readRegularFile(path, 64 * 1024);
    if (!file) return false;
    // The desktop's own switches turn an entry off without removing it.
    std::istringstream lines(*file.bytes);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        // Lines ending in CRLF keep the carriage return after getline, and "Hidden=true" would
        // then not compare equal.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // Switches count only inside the main group: "Hidden=true" below "[Desktop Action
            // New]" is ignored, because that header sets inEntry back to false.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    // A readable entry without an off switch counts as enabled, even when it names neither key.
    return true;
}

std::error_code AppUtilityService::writeLaunchAtLogin(bool enabled) {
    auto path = autostartEntryPath();
    std::error_code ec;
    if (path.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else if (enabled) {
        if (isLaunchAtLoginEnabled()) platform::removeFileIfPresent(path);
        // The autostart folder may not exist yet on a new account, and the file cannot be written
        // without it. A failure here skips the write and is the error returned.
        ec = platform::ensureDirectory(path.parent_path(), 0755);
        if (!ec) ec = platform::writeFileAtomically(path, autostartEntry(), 0644);
    } else {
        ec = platform::removeFileIfPresent(path);
    }
    if (ec) Logger::error(std::string("Failed to ") + (enabled ? "enable" : "disable") + " launch at login: " + ec.message());
    return ec;
}

std::error_code AppUtilityService::configureLaunchAtLogin(bool enabled) {
    auto failure = writeLaunchAtLogin(enabled);
    // The preference records the requested choice even when the entry could not be written or
    // removed; the returned code is how the caller learns of the difference.
    setLaunchAtLoginPreference(enabled);
    return failure;
}

void AppUtilityService::captureLaunchContext(const std::vector<std::string>& arguments) {
    // Reset first, so a second call reflects its own arguments and not an earlier launch context.
    wasLaunchedAtLogin_ = false;
    for (const auto& argument : arguments) {
        if (argument == kLaunchedAtLoginArgument) wasLaunchedAtLogin_ = true;
    }
}

bool AppUtilityService::isInstalledInsideApplicationsFolder() {
    auto self = platform::ProcFs::system().executablePath(::getpid());
    return self && isInstalledInsideApplicationsFolder(*self);
}

bool AppUtilityService::isInstalledInsideApplicationsFolder(const fs::path& executable) {
    std::error_code ec;
    // Links and dot segments are resolved before the prefix test, so a link in /usr/bin that leads
    // to /home/u/app counts as outside.
    auto resolved = fs::weakly_canonical(executable, ec);
    if (ec) return false;
    const std::string path = resolved.lexically_normal().string();
    // The trailing slash matters: /usr/local/bin/app passes, while /usrdata/app does not.
    return path.rfind("/usr/", 0) == 0 || path.rfind("/opt/", 0) == 0;
}

// A failed step is recorded and the sequence goes on; no failure here stops the uninstall. The
// result reaches the callback later, through the wait set up by the last call.
void AppUtilityService::uninstallApp(UninstallFinished finished) {
    using Outcome = UninstallStep::Outcome;
    std::vector<UninstallStep> steps;
    auto step = [&steps](std::string name, bool ok, std::string reason) {
        steps.push_back({std::move(name), ok ? Outcome::done : Outcome::failed, ok ? std::string() : std::move(reason)});
    };
    const auto autostart = writeLaunchAtLogin(false);
    setLaunchAtLoginPreference(false);
    step("Turn off start at login", !autostart, autostart.message());

    // The filter host needs to be running for these two; both go before it is stopped.
    auto center = distributed();
    // True means that the request was sent, not that the filter host has acted on it. The close
    // request precedes the delete request, so the database is asked to shut before its files go.
    const bool closePosted = center && center->post(n::NECloseDatabaseConnectionNotification);
    if (!closePosted) Logger::error("Cannot post NECloseDatabaseConnectionNotification");
    if (auto h = host()) h->closeDatabase();
    step("Close the activity database", closePosted, "the request could not be sent over the system bus");
    const bool deletePosted = center && center->post(n::NEDeleteSystemFilesNotification);
    if (!deletePosted) Logger::error("Cannot post NEDeleteSystemFilesNotification");
    step("Ask the filter service to delete the activity history", deletePosted,
         "the request could not be sent over the system bus");
    uninstallNetworkExtensionAndFinish(std::move(steps), std::move(finished));
}

// Runs after the filter host is reported gone, since it could still be using the rules until then.
// One folder that cannot be removed does not keep the others from being tried.
void AppUtilityService::deleteUserData(std::vector<UninstallStep>& steps) {
    if (dependencies_.clearAllPreferences) {
        dependencies_.clearAllPreferences();
    } else {
        AppConfig::shared().clearAllSettings();
    }
    steps.push_back({"Remove the app's preferences", UninstallStep::Outcome::done, {}});
    for (const auto& path : userDataPaths()) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link still counts as present and
        // is removed. A path that is absent adds no step to the report.
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        // remove_all takes a link away without following it.
        fs::remove_all(path, ec);
        if (ec) {
            NELogger::error("❌ Can't delete user file: " + path.string() + ", error = " + ec.message());
            steps.push_back({"Remove " + path.string(), UninstallStep::Outcome::failed, ec.message()});
        } else {
            NELogger::debug([&] { return "✅ Successfully removed: " + path.string(); });
            steps.push_back({"Remove " + path.string(), UninstallStep::Outcome::done, {}});
        }
    }
}

void AppUtilityService::uninstallNetworkExtensionAndFinish(std::vector<UninstallStep> steps, UninstallFinished finished) {
    auto wait = std::make_shared<UninstallWait>();
    // A new uninstall retires the one before it: late answers to the old wait see finished set and
    // return, and its callback is not run.
    if (uninstallWait_) uninstallWait_->finished = true;
    uninstallWait_ = wait;
    wait->steps = std::move(steps);
    wait->done = std::move(finished);
    auto queue = mainQueue();
    // The observer is stored in the wait and its closure refers back to it; a strong reference
    // there would form a cycle and keep both alive.
    std::weak_ptr<UninstallWait> weak = wait;
    static constexpr const char* kRemoval = "Stop and remove the filter service";

    // failure empty: the filter host is gone.
    auto finish = [this, weak](const std::string& failure) {
        auto w = weak.lock();
        if (!w || w->finished) return;
        w->finished = true;
        w->observer.reset();
        if (w->timeout) w->timeout->cancel();
        if (failure.empty()) {
            w->steps.push_back({kRemoval, UninstallStep::Outcome::done, {}});
            deleteUserData(w->steps);
        } else {
            w->steps.push_back({kRemoval, UninstallStep::Outcome::failed, failure});
            w->steps.push_back({"Remove the app's preferences and data", UninstallStep::Outcome::notRun,
                                "kept, because the filter service is still installed and may still use the rules"});
        }
        // Callback and steps are moved out before the call, so the callback does not depend on the
        // wait record, which a new uninstall may replace.
        auto done = std::move(w->done);
        auto report = std::move(w->steps);
        // With a callback, what happens after the report is left to the caller; without one, the
        // app quits here.
        if (done) {
            done(report);
        } else {
            deleteAppBundleAndQuit();
        }
    };

    auto h = host();
    if (!h) {
        Logger::error("❌ Filter service uninstallation failed: no filter service controller");
        finish("no filter service controller");
        return;
    }
    // Registered before the removal is requested, so an answer that comes at once is not missed.
    wait->observer = local()->addObserver(n::NEStatusChangedNotification, [this, weak, queue, finish](const Notification&) {
        // The status is examined on the main queue, whichever thread posted the notification.
        // Several notifications can be queued before the first is handled, which is why the
        // finished flag is tested again inside.
        queue->async([this, weak, finish] {
            auto w = weak.lock();
            if (!w || w->finished) return;
            auto h = host();
            if (!h) return;
            auto status = h->networkExtensionStatus();
            switch (status.kind) {
                case FilterHostRemovalStatus::Kind::notInstalled: finish({}); break;
                case FilterHostRemovalStatus::Kind::error:
                    Logger::error("❌ Filter service uninstallation failed: " + status.message);
                    // An empty text would mean success to finish and delete the user's data, so an
                    // error without a message gets a fixed one.
                    finish(status.message.empty() ? std::string("the filter service reported an error") : status.message);
                    break;
                // Removal is still under way; the wait stays open for the next status change or
                // the timeout.
                case FilterHostRemovalStatus::Kind::pending: break;
            }
        });
    });
    h->uninstallNetworkExtension();
    // Ends the wait when no final status arrives, and reports a failure, so the preferences and
    // data are kept.
    wait->timeout = queue->asyncAfter(kUninstallTimeout, [finish] {
        Logger::error("❌ Filter service uninstallation failed: no answer within 60 seconds");
        finish("no answer from the filter service within 60 seconds");
    });
}

void AppUtilityService::deleteAppBundleAndQuit() {
    // The installed program belongs to the package manager; only the app's own exit is left.
    shouldTerminateNow_ = true;
    if (auto h = host()) h->terminate();
}

}  // namespace cg
