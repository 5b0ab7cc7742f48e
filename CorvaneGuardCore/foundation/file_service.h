#pragma once
// Where the files shared by the app and the filter host live, and which of the two this
// process is. The shared folder (/var/lib/corvaneguard, or CORVANEGUARD_SHARED_DIR) holds what
// the filter host writes; the app's folder ($HOME/.local/share/<bundle id>) holds the settings,
// the remembered decisions and the blocklists. The filter host adopts the app's folder once the
// app announces it and the folder passes the trust check.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/protected.h"
#include "foundation/user_accounts.h"
#include "platform/defaults.h"

namespace cg {

class FileService {
public:
    static constexpr std::string_view kMainAppBundleIdentifier = "com.corvane.CorvaneGuard";
    static constexpr std::string_view kNetworkExtensionBundleIdentifier = "com.corvane.CorvaneGuard.NetworkExtension";
    // Key in the filter host's defaults holding the adopted folder.
    static constexpr std::string_view kMainAppApplicationSupportURLKey = "__MainApp_ApplicationSupportURL";
    static constexpr std::string_view kDefaultSharedFolder = "/var/lib/corvaneguard";
    static constexpr std::string_view kSharedFolderEnvironmentVariable = "CORVANEGUARD_SHARED_DIR";

    struct Configuration {
        std::string bundleIdentifier;
        std::filesystem::path sharedFolder;
        // The folder that holds each program's own folder ($HOME/.local/share).
        std::filesystem::path applicationSupportBase;
        // Null: the process's standard store.
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<const UserAccounts> accounts = UserAccounts::system();

        // From the main bundle identifier, CORVANEGUARD_SHARED_DIR and HOME. The filter host's
        // defaults are <shared folder>/<bundle id>/defaults.json, and shared() makes them the
        // process's standard store.
        static Configuration current();
    };

    // The process's instance, made on first use from Configuration::current(). Making it
    // without a main bundle identifier is a programming error and throws std::logic_error.
    static std::shared_ptr<FileService> shared();
    // Replaces the process's instance (tests); null makes the next shared() build a new one.
    static void setShared(std::shared_ptr<FileService> service);

    // Throws std::logic_error when the configuration has no bundle identifier.
    explicit FileService(Configuration configuration);

    static bool isMainAppBundleIdentifier(const std::optional<std::string>& identifier);
    static bool isCorvaneMainAppBundle();
    static bool isCorvaneGuardNetworkExtensionBundle();
    static bool isTestingEnv() { return false; }

    // True only for a real directory (not a link), owned by a user other than root who has a
    // home, whose path is exactly <home>/.local/share/com.corvane.CorvaneGuard; with
    // requireConsoleUser, the owner must also be the user at the console.
    static bool isTrustedMainAppApplicationSupportPath(const std::string& path, bool requireConsoleUser);
    static bool isTrustedMainAppApplicationSupportPath(const std::string& path, bool requireConsoleUser,
                                                       const UserAccounts& accounts);

    // Adopts the app's folder when the path passes the trust check with the console test;
    // otherwise nothing changes. Safe while other threads read the locations.
    void overrideApplicationSupportURL(const std::string& path);
    void createSharedFolderIfNeeded() const;
    // The owner of a real directory (not a link) at path (a "file://" form too), never root:
    // root owns no user's folder.
    static std::optional<uid_t> ownerOfUserFolder(std::string path);
    // Root and the user whose app folder is adopted alone may read the activity history (the
    // database with its log and index, the recently blocked list), and new files in the shared
    // folder inherit that; with no folder adopted, root alone. The filter host's to call.
    void limitHistoryReaders() const;
    // Removes the database file (not its write-ahead companions). Throws
    // std::filesystem::filesystem_error when it exists and cannot be removed.
    void deleteDatabaseFile() const;

    // Folders end in "/".
    const std::filesystem::path& shareAppFolder() const { return shareAppFolder_; }
    const std::filesystem::path& databaseURL() const { return databaseURL_; }
    const std::filesystem::path& recentBlockedHistoryURL() const { return recentBlockedHistoryURL_; }
    std::filesystem::path applicationSupportFolderURL() const;
    std::filesystem::path interactiveConnectionDecisionsURL() const;
    std::filesystem::path appSettingsURL() const;
    std::filesystem::path blocklistsFolderURL() const;
    std::filesystem::path extensionBlocklistsFolderURL() const;

private:
    struct AdoptableLocations {
        std::filesystem::path applicationSupportFolder;
        std::filesystem::path interactiveConnectionDecisions;
        std::filesystem::path appSettings;
    };
    static AdoptableLocations locationsIn(std::filesystem::path folder);
    std::shared_ptr<platform::DefaultsStore> defaults() const;

    Configuration configuration_;
    std::filesystem::path shareAppFolder_;
    std::filesystem::path databaseURL_;
    std::filesystem::path recentBlockedHistoryURL_;
    // The override may run while other threads read these.
    Protected<AdoptableLocations> locations_;
};

}  // namespace cg
