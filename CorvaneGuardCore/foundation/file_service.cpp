/*
 * Works out where the process keeps its files and whose application folder it uses. The shared
 * paths are set once at construction, while the paths under the application folder sit together in
 * one guarded value that can be swapped later. A different application folder is taken either from
 * the stored defaults during construction or from a path passed in afterwards, and both go through
 * the same ownership and path check.
 */
#include "foundation/file_service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "foundation/logger.h"
#include "platform/bundles.h"
#include "platform/files.h"

namespace cg {

namespace fs = std::filesystem;

namespace {

std::mutex gSharedMutex;
std::shared_ptr<FileService> gShared;

fs::path asDirectory(fs::path path) {
    // An empty path stays empty instead of turning into "/", the root folder; "/a" becomes "/a/"
    // and "/a/" is unchanged.
    if (!path.empty() && !path.string().ends_with('/')) path += "/";
    return path;
}

// Creates a folder given in directory form when nothing exists at its path; errors are the
// caller's to ignore.
void createDirectoryIfNeeded(const fs::path& folder, mode_t mode) {
    auto text = folder.string();
    if (text.empty() || !text.ends_with('/')) return;
    std::error_code ec;
    // Whatever already exists keeps its permissions, since mode is used only when nothing was
    // found.
    if (fs::exists(fs::symlink_status(folder, ec))) return;
    // The parent path of "/a/b/" is "/a/b", so this names the folder itself without its trailing
    // slash, not the folder above it.
    platform::ensureDirectory(fs::path(text).parent_path(), mode);
}

}  // namespace

FileService::Configuration FileService::Configuration::current() {
    Configuration c;
    c.bundleIdentifier = platform::mainBundleIdentifier();
    // getenv needs a null-terminated string, which a string_view does not promise.
    const char* shared = std::getenv(std::string(kSharedFolderEnvironmentVariable).c_str());
    c.sharedFolder = (shared && *shared) ? fs::path(shared) : fs::path(kDefaultSharedFolder);
    std::string home;
    // A relative HOME would tie the folder to the working directory, so an unset, empty or
    // relative value falls back to the effective user's account entry, then to "/".
    if (const char* h = std::getenv("HOME"); h && *h == '/') {
        home = h;
    } else if (auto fromDatabase = c.accounts->homeDirectory(::geteuid())) {
        home = *fromDatabase;
    } else {
        home = "/";
    }
    c.applicationSupportBase = fs::path(home) / ".local" / "share";
    // The filter host is a system service, run without a home: its own preferences (the adopted
    // folder among them) belong in its state folder, which outlives restarts.
    if (c.bundleIdentifier == kNetworkExtensionBundleIdentifier) {
        c.defaults = std::make_shared<platform::DefaultsStore>(c.sharedFolder / c.bundleIdentifier / "defaults.json");
    }
    return c;
}

std::shared_ptr<FileService> FileService::shared() {
    // Held through the whole first construction, so racing callers get one instance. The mutex is
    // not recursive: nothing run during construction may call shared() or setShared(). If
    // construction throws, gShared stays null and the next call tries again.
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        auto configuration = Configuration::current();
        // Must precede the move below, which takes the store out of configuration.
        if (configuration.defaults) platform::DefaultsStore::setStandard(configuration.defaults);
        gShared = std::make_shared<FileService>(std::move(configuration));
    }
    return gShared;
}

void FileService::setShared(std::shared_ptr<FileService> service) {
    std::lock_guard lock(gSharedMutex);
    // Callers that already hold the previous instance keep it alive and go on using it.
    gShared = std::move(service);
}

FileService::AdoptableLocations FileService::locationsIn(fs::path folder) {
    AdoptableLocations l;
    // Both file paths are built before folder is moved from; moving first would leave them based
    // on an unspecified path.
    l.interactiveConnectionDecisions = folder / "interactive_connection_decisions.json";
    l.appSettings = folder / "appsettings";
    l.applicationSupportFolder = std::move(folder);
    return l;
}

FileService::FileService(Configuration configuration) : configuration_(std::move(configuration)) {
    if (configuration_.bundleIdentifier.empty()) {
        throw std::logic_error("FileService needs the main bundle identifier; set it in main()");
    }
    // Later code dereferences accounts without a test, so a null one is replaced before the first
    // check.
    if (!configuration_.accounts) configuration_.accounts = UserAccounts::system();

    shareAppFolder_ = asDirectory(configuration_.sharedFolder);
    auto applicationSupport = asDirectory(configuration_.applicationSupportBase / configuration_.bundleIdentifier);

    if (configuration_.bundleIdentifier == kNetworkExtensionBundleIdentifier) {
        // Until a stored folder passes the check, the filter host uses the folder under its own
        // bundle identifier.
        auto stored = defaults()->value(std::string(kMainAppApplicationSupportURLKey));
        if (stored && stored->is_string()) {
            auto path = stored->get<std::string>();
            // With logind the stored folder outlives a restart before anyone logs in. Without it
            // no login tells whose rules count: it is taken only while its owner is still the one
            // login account, as an announcement would be (the app says the same).
            const bool requireConsoleUser = !configuration_.accounts->hasSeatManager();
            if (isTrustedMainAppApplicationSupportPath(path, requireConsoleUser, *configuration_.accounts)) {
                NELogger::debug([&] { return "✅ Update from UserDefaults for MainApp's ApplicationSupportURL = " + path; });
                applicationSupport = path;
            }
        }
    }

    // The shared folder must stay readable by the app; the app's own folder holds private data.
    createDirectoryIfNeeded(shareAppFolder_, 0755);
    createDirectoryIfNeeded(applicationSupport, 0700);

    databaseURL_ = shareAppFolder_ / "flow.sqlite";
    recentBlockedHistoryURL_ = shareAppFolder_ / "recent_blocked.json";
    locations_.set(locationsIn(std::move(applicationSupport)));

    // Comes after locations_ is set, because the message reads appSettingsURL() from it.
    Logger::debug([&] {
        return "✅ FileService: Init: shareAppFolder = " + shareAppFolder_.string() + ", databaseURL = " +
               databaseURL_.string() + ", appSettingsURL = " + appSettingsURL().string();
    });
}

std::shared_ptr<platform::DefaultsStore> FileService::defaults() const {
    // The standard store is looked up on each call, so a later replacement takes effect here.
    return configuration_.defaults ? configuration_.defaults : platform::DefaultsStore::standard();
}

bool FileService::isMainAppBundleIdentifier(const std::optional<std::string>& identifier) {
    return identifier && *identifier == kMainAppBundleIdentifier;
}

bool FileService::isCorvaneMainAppBundle() {
    auto id = platform::mainBundleIdentifier();
    return isMainAppBundleIdentifier(id.empty() ? std::nullopt : std::optional<std::string>(id));
}

bool FileService::isCorvaneGuardNetworkExtensionBundle() {
    return platform::mainBundleIdentifier() == kNetworkExtensionBundleIdentifier;
}

bool FileService::isTrustedMainAppApplicationSupportPath(const std::string& path, bool requireConsoleUser) {
    return isTrustedMainAppApplicationSupportPath(path, requireConsoleUser, *UserAccounts::system());
}

bool FileService::isTrustedMainAppApplicationSupportPath(const std::string& path, bool requireConsoleUser,
                                                         const UserAccounts& accounts) {
    struct stat st {};
    // lstat describes a link itself, so a link to a directory fails the directory test. A trailing
    // slash would make lstat follow the link, but the exact comparison at the end rejects such a
    // path.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    uid_t owner = st.st_uid;
    if (requireConsoleUser) {
        // With nobody at the console, no folder passes.
        auto console = accounts.consoleUser();
        if (!console || *console != owner) return false;
    }
    if (owner == 0) return false;
    auto home = accounts.homeDirectory(owner);
    if (!home || home->empty()) return false;
    auto expected = (fs::path(*home) / ".local" / "share" / std::string(kMainAppBundleIdentifier)).string();
    // Compared as plain text: for the home "/home/u" only
    // "/home/u/.local/share/com.corvane.CorvaneGuard" passes, and another spelling of the same
    // folder, such as one with "/./", does not.
    return path == expected;
}

void FileService::overrideApplicationSupportURL(const std::string& path) {
    if (!isTrustedMainAppApplicationSupportPath(path, true, *configuration_.accounts)) return;
    NELogger::debug([&] { return "✅ Retrieve and update MainApp's ApplicationSupportURL = " + path; });
    // The constructor reads this key back in the filter host and checks the path again before
    // using it.
    defaults()->set(std::string(kMainAppApplicationSupportURLKey), path);
    // The three locations change in one step, but two getter calls in a row may still straddle the
    // switch and return paths from different folders.
    locations_.set(locationsIn(path));
}

void FileService::createSharedFolderIfNeeded() const { createDirectoryIfNeeded(shareAppFolder_, 0755); }

std::optional<uid_t> FileService::ownerOfUserFolder(std::string path) {
    if (path.rfind("file://", 0) == 0) path.erase(0, 7);
    // A trailing "/" would make lstat follow a link.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/') return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return std::nullopt;
    return st.st_uid;
}

void FileService::limitHistoryReaders() const {
    // Looked up on each call, so the reader follows an adoption only when this runs again after
    // it.
    const auto reader = ownerOfUserFolder(applicationSupportFolderURL().string());
    const std::string database = databaseURL_.string();
    // The folder first, so that a file made meanwhile already inherits its readers.
    for (const fs::path& path : {shareAppFolder_, databaseURL_, fs::path(database + "-wal"), fs::path(database + "-shm"),
                                 recentBlockedHistoryURL_}) {
        // A failure is logged and the loop goes on, so one bad path does not leave the remaining
        // ones untried.
        if (auto ec = platform::limitReadersTo(path, reader)) {
            NELogger::error("FileService: cannot limit who reads " + path.string() + ": " + ec.message());
        }
    }
}

void FileService::deleteDatabaseFile() const {
    std::error_code ec;
    // Looks at the entry itself, so a link whose target is gone still counts as existing and is
    // removed.
    if (!fs::exists(fs::symlink_status(databaseURL_, ec))) {
        NELogger::debug([&] { return "FileService: Database file does not exist at " + databaseURL_.string() + ", no need to delete."; });
        return;
    }
    // If the file vanished since the test, remove returns false without throwing.
    fs::remove(databaseURL_);
    NELogger::debug([&] { return "✅ FileService: Successfully deleted database file at " + databaseURL_.string(); });
}

fs::path FileService::applicationSupportFolderURL() const {
    // The path is copied under the lock, so no reference into the guarded value gets out.
    return locations_.withLock([](const AdoptableLocations& l) { return l.applicationSupportFolder; });
}

fs::path FileService::interactiveConnectionDecisionsURL() const {
    return locations_.withLock([](const AdoptableLocations& l) { return l.interactiveConnectionDecisions; });
}

fs::path FileService::appSettingsURL() const {
    return locations_.withLock([](const AdoptableLocations& l) { return l.appSettings; });
}

// Follows an adopted folder, unlike the extension's blocklists, which stay under the fixed shared
// folder.
fs::path FileService::blocklistsFolderURL() const { return asDirectory(applicationSupportFolderURL() / "Blocklists"); }

fs::path FileService::extensionBlocklistsFolderURL() const { return asDirectory(shareAppFolder_ / "Blocklists"); }

}  // namespace cg
