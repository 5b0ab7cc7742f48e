/*
 * Runs FileService against a temporary directory, with a fake user database and a JSON preferences
 * store in place of the system's. The fixture builds one user's home with the app's folder in it,
 * and configuration() gathers the shared folder, the process's own base folder, the store and the
 * accounts for a new FileService. The service and the fixture share the store and the accounts, so
 * a test can change the console user after construction and the next check sees it. Tests that
 * touch process-wide state, such as the bundle identifier, reset or restore it before they end.
 */
#include "foundation/file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/bundles.h"
#include "temp_dir.h"

using namespace cg;
namespace fs = std::filesystem;

namespace {

constexpr auto kApp = "com.corvane.CorvaneGuard";
constexpr auto kExtension = "com.corvane.CorvaneGuard.NetworkExtension";

// Answers from two plain fields that a test may change between calls. A uid without an entry in
// homes gives nullopt, which stands for an account the user database doesn't know.
class FakeAccounts final : public UserAccounts {
public:
    std::optional<std::string> homeDirectory(uid_t uid) const override {
        auto it = homes.find(uid);
        if (it == homes.end()) return std::nullopt;
        return it->second;
    }
    std::optional<uid_t> consoleUser() const override { return console; }
    std::map<uid_t, std::string> homes;
    std::optional<uid_t> console;
};

class FileServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As root the folders are handed to an ordinary user, as the app would make them.
        alice = ::geteuid() == 0 ? 4242 : ::geteuid();
        aliceHome = (dir / "users/alice").string();
        accounts->homes[alice] = aliceHome;
        accounts->console = alice;
        appFolder = aliceHome + "/.local/share/com.corvane.CorvaneGuard";
        makeOwnedFolder(appFolder, alice);
    }

    // Creates missing parents too, but as root hands just the last folder to the owner; the
    // parents stay root's. A failed ASSERT here leaves this helper, not the test that called it.
    static void makeOwnedFolder(const fs::path& path, uid_t owner) {
        fs::create_directories(path);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        }
    }

    // The process's own base lies outside alice's home, so a location under process-home can't be
    // mistaken for the announced folder. Each call returns a new value that points to the same
    // store and accounts, which is how a second FileService finds what an earlier one stored.
    FileService::Configuration configuration(const std::string& bundleIdentifier) {
        FileService::Configuration c;
        c.bundleIdentifier = bundleIdentifier;
        c.sharedFolder = dir / "shared";
        c.applicationSupportBase = dir / "process-home/.local/share";
        c.defaults = store;
        c.accounts = accounts;
        return c;
    }

    // Must stay ahead of store: members are initialised in declaration order, and store's path is
    // built from dir. Destruction runs the other way, so the fixture lets go of the store before
    // the directory.
    cg::testing::TempDir dir;
    std::shared_ptr<platform::DefaultsStore> store = std::make_shared<platform::DefaultsStore>(dir / "defaults.json");
    std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
    uid_t alice = 0;
    std::string aliceHome;
    std::string appFolder;
};

}  // namespace

TEST_F(FileServiceTest, TheAppsFilesLieInItsOwnFolderAndTheSharedFolder) {
    FileService files(configuration(kApp));
    // A trailing slash is part of a filesystem path's value, so "Blocklists/" and "Blocklists"
    // compare unequal. These expectations therefore also fix that folder locations end in a slash
    // and file locations don't.
    auto own = dir / "process-home/.local/share/com.corvane.CorvaneGuard/";
    auto shared = dir / "shared/";
    EXPECT_EQ(files.shareAppFolder(), shared);
    EXPECT_EQ(files.databaseURL(), shared / "flow.sqlite");
    EXPECT_EQ(files.recentBlockedHistoryURL(), shared / "recent_blocked.json");
    EXPECT_EQ(files.extensionBlocklistsFolderURL(), shared / "Blocklists/");
    EXPECT_EQ(files.applicationSupportFolderURL(), own);
    EXPECT_EQ(files.appSettingsURL(), own / "appsettings");
    EXPECT_EQ(files.interactiveConnectionDecisionsURL(), own / "interactive_connection_decisions.json");
    EXPECT_EQ(files.blocklistsFolderURL(), own / "Blocklists/");

    // Both folders exist; the app's own one is private.
    EXPECT_TRUE(fs::is_directory(shared));
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0700 leaves group and others
    // without access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileServiceTest, WithoutABundleIdentifierItRefusesToStart) {
    // All other fields are filled in as usual, so the empty identifier is what makes the
    // constructor throw.
    EXPECT_THROW(FileService files(configuration("")), std::logic_error);
}

TEST(FileServiceRole, OnlyTheExactIdentifiersNameARole) {
    struct Case {
        std::optional<std::string> identifier;
        bool mainApp;
        bool extension;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, false},
        {"", false, false},
        {kApp, true, false},
        {kExtension, false, true},
        {"COM.CORVANE.CORVANEGUARD", false, false},
        {"com.corvane.CorvaneGuard.NetworkExtension.helper", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileService::isMainAppBundleIdentifier(c.identifier), c.mainApp) << c.identifier.value_or("<none>");
        // isMainAppBundleIdentifier judges its argument, while the next two calls read the
        // process-wide identifier, which therefore has to be set first. An absent identifier is
        // set as "", so the first two rows are the same case for them.
        platform::setMainBundleIdentifier(c.identifier.value_or(""));
        EXPECT_EQ(FileService::isCorvaneMainAppBundle(), c.mainApp);
        EXPECT_EQ(FileService::isCorvaneGuardNetworkExtensionBundle(), c.extension);
    }
    // Keeps the last row's identifier from leaking into later tests.
    platform::setMainBundleIdentifier("");
    EXPECT_FALSE(FileService::isTestingEnv());
}

TEST_F(FileServiceTest, TrustCheckAcceptsOnlyTheExactFolderOfAnOrdinaryUser) {
    // The link sits at the right place in carol's home but leads to the folder in alice's. Carol
    // gets a home in the accounts; dave, whose path holds a plain file, gets none.
    auto link = dir / "users/carol/.local/share/com.corvane.CorvaneGuard";
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(appFolder, link);
    uid_t carol = alice + 1;
    accounts->homes[carol] = (dir / "users/carol").string();
    auto file = dir / "users/dave/.local/share/com.corvane.CorvaneGuard";
    cg::testing::writeFile(file, "x");
    auto other = dir / "users/alice/.local/share/com.corvane.Other";
    makeOwnedFolder(other, alice);

    struct Case {
        const char* what;
        std::string path;
        bool requireConsoleUser;
        std::optional<uid_t> console;
        bool expected;
    };
    // The first two rows pass and each later one departs from them in one respect. For example,
    // "/.local/../.local/share" reaches the same directory on disk and is still refused, so a path
    // has to be written in the exact form, not just lead to the right place. The first row passes
    // with nobody at the console because it doesn't ask for the console test.
    const std::vector<Case> cases = {
        {"the folder", appFolder, false, std::nullopt, true},
        {"with the console test", appFolder, true, alice, true},
        {"trailing slash", appFolder + "/", false, std::nullopt, false},
        {"another form of the path", aliceHome + "/.local/../.local/share/com.corvane.CorvaneGuard", false, std::nullopt, false},
        {"symbolic link to the folder", link.string(), false, std::nullopt, false},
        {"a file", file.string(), false, std::nullopt, false},
        {"missing", aliceHome + "/missing", false, std::nullopt, false},
        {"another program's folder", other.string(), false, std::nullopt, false},
        {"someone else at the console", appFolder, true, alice + 7, false},
        {"nobody at the console", appFolder, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Set for each row, since the check reads the console user from the accounts and a value
        // left from the previous row would decide the result.
        accounts->console = c.console;
        EXPECT_EQ(FileService::isTrustedMainAppApplicationSupportPath(c.path, c.requireConsoleUser, *accounts), c.expected)
            << c.what;
    }
}

TEST_F(FileServiceTest, TrustCheckRefusesAFolderWhoseOwnerHasAnotherOrNoHome) {
    // The folder sits in alice's home, but the user database gives its owner another home.
    accounts->homes[alice] = (dir / "users/bob").string();
    // The folder and its owner are unchanged, but with the home at users/bob the path expected for
    // that owner is no longer appFolder.
    EXPECT_FALSE(FileService::isTrustedMainAppApplicationSupportPath(appFolder, false, *accounts));
    // With the entry gone homeDirectory gives nullopt, which has to end in a refusal and not in a
    // fallback to the path's own location.
    accounts->homes.erase(alice);
    EXPECT_FALSE(FileService::isTrustedMainAppApplicationSupportPath(appFolder, false, *accounts));
}

TEST_F(FileServiceTest, TrustCheckRefusesTheSuperusersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a folder as root";
    auto rootHome = dir / "users/root";
    auto folder = rootHome / ".local/share/com.corvane.CorvaneGuard";
    fs::create_directories(folder);
    // Home and console user are both made to match uid 0, so the owner being root is the ground
    // left for refusing.
    accounts->homes[0] = rootHome.string();
    accounts->console = 0;
    EXPECT_FALSE(FileService::isTrustedMainAppApplicationSupportPath(folder.string(), false, *accounts));
    EXPECT_FALSE(FileService::isTrustedMainAppApplicationSupportPath(folder.string(), true, *accounts));
}

TEST_F(FileServiceTest, TheExtensionAdoptsOnlyATrustedAnnouncedFolderAndKeepsItAcrossStarts) {
    auto own = dir / "process-home/.local/share/com.corvane.CorvaneGuard.NetworkExtension/";
    {
        FileService files(configuration(kExtension));
        EXPECT_EQ(files.appSettingsURL(), own / "appsettings");

        files.overrideApplicationSupportURL(aliceHome + "/elsewhere");
        accounts->console = alice + 1;
        files.overrideApplicationSupportURL(appFolder);  // not the console user's
        EXPECT_EQ(files.appSettingsURL(), own / "appsettings");
        // A refused announcement must leave nothing in the store, because the next start would
        // read it from there.
        EXPECT_FALSE(store->value("__MainApp_ApplicationSupportURL"));

        accounts->console = alice;
        files.overrideApplicationSupportURL(appFolder);
        EXPECT_EQ(files.applicationSupportFolderURL(), fs::path(appFolder));
        EXPECT_EQ(files.appSettingsURL(), fs::path(appFolder) / "appsettings");
        EXPECT_EQ(files.interactiveConnectionDecisionsURL(), fs::path(appFolder) / "interactive_connection_decisions.json");
        EXPECT_EQ(files.blocklistsFolderURL(), fs::path(appFolder) / "Blocklists/");
        // An adopted folder moves the settings, decisions and blocklists, but the database stays
        // in the shared folder.
        EXPECT_EQ(files.databaseURL(), dir / "shared/flow.sqlite");
        EXPECT_EQ(store->value("__MainApp_ApplicationSupportURL"), std::optional<nlohmann::json>(appFolder));
    }
    // A new start takes the stored folder without a new announcement; the console is not asked.
    accounts->console = std::nullopt;
    EXPECT_EQ(FileService(configuration(kExtension)).appSettingsURL(), fs::path(appFolder) / "appsettings");
    // Only the filter host reads the stored folder.
    EXPECT_NE(FileService(configuration(kApp)).appSettingsURL(), fs::path(appFolder) / "appsettings");
    // Once the stored folder fails the check, the process keeps its own.
    fs::remove(appFolder);
    // The folder is checked again at construction, so a path accepted earlier doesn't count once
    // its folder is gone.
    EXPECT_EQ(FileService(configuration(kExtension)).appSettingsURL(), own / "appsettings");
}

TEST_F(FileServiceTest, LocationsReadWhileAnOverrideRunsAreAlwaysWhole) {
    FileService files(configuration(kExtension));
    auto before = files.appSettingsURL();
    auto after = fs::path(appFolder) / "appsettings";
    std::atomic<bool> stop{false};
    // Readers count mismatches and leave the assertion to the main thread after the join. A
    // location caught halfway through a change would equal neither before nor after.
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto seen = files.appSettingsURL();
                if (seen != before && seen != after) ++torn;
            }
        });
    }
    for (int i = 0; i < 50; ++i) files.overrideApplicationSupportURL(appFolder);
    // Has to come before the joins, as the readers loop until they see it; the joins in turn must
    // finish before the locals captured by reference go out of scope.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(files.appSettingsURL(), after);
}

// The filter host runs as a system service without HOME: its preferences used to fall back to a
// root-owned file in /tmp, forgotten at each restart under the service's private /tmp.
TEST_F(FileServiceTest, TheFilterHostKeepsItsPreferencesInItsStateFolderWithoutAHome) {
    // Restores the environment from its destructor, so that also happens when a failed ASSERT
    // leaves the test early. It drops the shared service and the standard store as well, since
    // both were set up under the changed variables.
    struct Environment {
        std::map<std::string, std::optional<std::string>> saved;
        void set(const std::string& name, const char* value) {
            const char* old = std::getenv(name.c_str());
            // emplace keeps an existing entry, so setting a name twice still restores the value
            // from before the first change. nullopt records that the variable was unset, and the
            // destructor then unsets it again.
            saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
        }
        ~Environment() {
            for (const auto& [name, value] : saved) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
            FileService::setShared(nullptr);
            platform::DefaultsStore::setStandard(nullptr);
        }
    } environment;
    const auto identifier = platform::mainBundleIdentifier();
    // Declared after environment and so destroyed before it: the identifier is back in place
    // before the variables are restored.
    struct RestoreIdentifier {
        std::string identifier;
        ~RestoreIdentifier() { platform::setMainBundleIdentifier(identifier); }
    } restoreIdentifier{identifier};
    const auto state = dir / "state";
    environment.set("HOME", nullptr);
    environment.set("XDG_CONFIG_HOME", nullptr);
    environment.set(std::string(FileService::kSharedFolderEnvironmentVariable), state.c_str());
    platform::setMainBundleIdentifier(kExtension);
    // Instances made earlier would keep their old locations, so both are dropped after the
    // variables and the identifier are in place.
    platform::DefaultsStore::setStandard(nullptr);
    FileService::setShared(nullptr);

    // Called for its effect on the standard store, which is expected in the state folder from here
    // on; the returned service isn't needed.
    FileService::shared();
    const auto preferences = state / kExtension / "defaults.json";
    EXPECT_EQ(platform::DefaultsStore::standard()->path(), preferences);
    // Writing a value puts the file on disk, which the permission checks below need.
    ASSERT_TRUE(platform::DefaultsStore::standard()->set(std::string(FileService::kMainAppApplicationSupportURLKey), appFolder));
    struct stat st {};
    ASSERT_EQ(::stat(preferences.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(preferences.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileServiceTest, DeletingTheDatabaseFile) {
    FileService files(configuration(kExtension));
    EXPECT_NO_THROW(files.deleteDatabaseFile());  // nothing there
    cg::testing::writeFile(files.databaseURL(), "db");
    cg::testing::writeFile(files.databaseURL().string() + "-wal", "wal");
    EXPECT_NO_THROW(files.deleteDatabaseFile());
    EXPECT_FALSE(fs::exists(files.databaseURL()));
    // Deletion covers the main file alone; the "-wal" file beside it stays.
    EXPECT_TRUE(fs::exists(files.databaseURL().string() + "-wal"));
    EXPECT_NO_THROW(files.deleteDatabaseFile());
    // Something that cannot be removed is reported.
    cg::testing::writeFile(files.databaseURL() / "inside", "x");
    EXPECT_THROW(files.deleteDatabaseFile(), fs::filesystem_error);
}
