/*
 * Drives FolderAdoption with announcements of a settings folder and checks which ones a real
 * FileService takes over. The fixture builds a good home layout in a temporary folder and a file
 * service whose account answers come from a fake. A table row then spoils one detail of that
 * layout, or of the sender, and names the expected outcome. Accepted folders are checked a second
 * time through a new FileService that reads the same defaults file, which stands for a restart.
 * The fake accounts are shared by both services, so a test can change the console user or seat
 * manager between the two.
 */
#include "folder_adoption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/defaults.h"
#include "temp_dir.h"

namespace brenvik::extension {
namespace {

namespace fs = std::filesystem;

class FakeAccounts final : public cg::UserAccounts {
public:
    std::map<uid_t, std::string> homes;
    std::optional<uid_t> console;
    // An account missing from the map has no home. Just folderUser() is entered by the fixture, so
    // senders such as kUser + 1 get nullopt here.
    std::optional<std::string> homeDirectory(uid_t uid) const override {
        auto it = homes.find(uid);
        if (it == homes.end()) return std::nullopt;
        return it->second;
    }
    // Stays nullopt until a test sets console, so by default nobody sits at the machine.
    std::optional<uid_t> consoleUser() const override { return console; }
    bool hasSeatManager() const override { return seatManager; }
    bool seatManager = true;
};

// Root owns nothing a user may announce, so as root the folders are handed to a stand-in user.
uid_t folderUser() { return ::geteuid() == 0 ? 4242 : ::geteuid(); }

// Does nothing without root, since the files then already belong to folderUser(). lchown changes a
// link itself and not its target. ASSERT_EQ needs a function that returns void, and a failure ends
// this helper but not its caller.
void own(const fs::path& path) {
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(path.c_str(), folderUser(), folderUser()), 0);
    }
}

// Both paths are absolute, and appFolder has to lie below home because SetUp walks from one up
// past the other.
struct Layout {
    fs::path home;
    fs::path appFolder;  // home/.local/share/com.corvane.CorvaneGuard
};

// One table row, filled by position, so a new member belongs at the end or every row shifts. The
// members with defaults can be left out.
struct Case {
    const char* name;
    // Changes the good layout and gives the announced path.
    std::function<std::string(const Layout&)> announce;
    // nullopt stands for a sender whose uid the bus could not tell.
    std::optional<uid_t> senderUid;
    bool userAtConsole;
    AdoptionOutcome expected;
    bool needsRoot = false;  // changes owners
    // The system at the next start, and whether that start takes the stored folder again.
    struct Restart {
        // The restart values are read just for rows that expect adopted.
        bool seatManager = true;
        bool userAtConsole = true;  // without a seat manager: the user is the one login account
        bool takesStoredFolder = true;
    } restart = {};
};

class FolderAdoptionTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // The canonical path has no links in it. A linked temporary directory would otherwise put
        // a link into every announced path, and links are one of the things the rows test for.
        base_ = fs::canonical(temp_.path());
        layout_.home = base_ / "home";
        layout_.appFolder = layout_.home / ".local/share/com.corvane.CorvaneGuard";
        fs::create_directories(layout_.appFolder);
        // Gives each folder from appFolder up to home the mode 0755 and the right owner, and stops
        // before base_. The mode is set explicitly because the one from create_directories depends
        // on the umask. appFolder itself is narrowed to 0700 afterwards, as the loop has just
        // widened it.
        for (auto p = layout_.appFolder; p != base_; p = p.parent_path()) {
            ::chmod(p.c_str(), 0755);
            own(p);
        }
        ::chmod(layout_.appFolder.c_str(), 0700);

        accounts_ = std::make_shared<FakeAccounts>();
        accounts_->homes[folderUser()] = layout_.home.string();
        cg::FileService::Configuration configuration;
        configuration.bundleIdentifier = std::string(cg::FileService::kNetworkExtensionBundleIdentifier);
        configuration.sharedFolder = base_ / "shared";
        configuration.applicationSupportBase = base_ / "root/.local/share";
        configuration.defaults = std::make_shared<cg::platform::DefaultsStore>(base_ / "defaults.json");
        configuration.accounts = accounts_;
        files_ = std::make_shared<cg::FileService>(configuration);
        // Taken before any announcement, so it is the value that a refused one must leave in
        // place.
        ownFolder_ = files_->applicationSupportFolderURL();
    }

    // The bus name is the same for every sender; the tests vary the uid alone.
    cg::platform::BusSender sender(std::optional<uid_t> uid) {
        cg::platform::BusSender s;
        s.uniqueName = ":1.7";
        s.uid = uid;
        return s;
    }

    // Declared first and so destroyed last: the file service is gone before its folder is removed.
    cg::testing::TempDir temp_;
    fs::path base_;
    Layout layout_;
    std::shared_ptr<FakeAccounts> accounts_;
    std::shared_ptr<cg::FileService> files_;
    fs::path ownFolder_;
};

TEST_P(FolderAdoptionTest, AdoptsOnlyTheSendersOwnFolderAtItsFixedPlace) {
    const Case& c = GetParam();
    // Has to come before announce runs, because the chown calls in these rows fail for an ordinary
    // user.
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    if (c.userAtConsole) accounts_->console = folderUser();
    int reloads = 0;
    FolderAdoption adoption({files_, [&] { ++reloads; }});
    // Spoils the layout now, after SetUp has built it and before the announcement is handled.
    std::string path = c.announce(layout_);

    // The streamed part is evaluated only when the comparison fails, so a passing row handles one
    // announcement. A second one on every run would disturb the reload count below.
    EXPECT_EQ(adoption.handleExchangeData({{"applicationSupportURL", path}, {"pid", 42}}, sender(c.senderUid)), c.expected)
        << describe(adoption.handleExchangeData({{"applicationSupportURL", path}}, sender(c.senderUid)));

    bool adopted = c.expected == AdoptionOutcome::adopted;
    EXPECT_EQ(reloads, adopted ? 1 : 0);
    if (adopted) {
        EXPECT_EQ(files_->appSettingsURL(), layout_.appFolder / "appsettings");
        // Changes the fake after the adoption, so the row's restart conditions affect the new
        // service and not the decision already taken.
        accounts_->seatManager = c.restart.seatManager;
        if (!c.restart.userAtConsole) accounts_->console.reset();
        // The new service gets its own DefaultsStore on the same JSON file. What it knows of the
        // adoption must therefore have been written to disk, not kept in memory.
        cg::FileService::Configuration again;
        again.bundleIdentifier = std::string(cg::FileService::kNetworkExtensionBundleIdentifier);
        again.sharedFolder = base_ / "shared";
        again.applicationSupportBase = base_ / "root/.local/share";
        again.defaults = std::make_shared<cg::platform::DefaultsStore>(base_ / "defaults.json");
        again.accounts = accounts_;
        // Compares two booleans: with takesStoredFolder false, the row passes only if the new
        // service settles on some other folder.
        EXPECT_EQ(cg::FileService(again).appSettingsURL() == layout_.appFolder / "appsettings", c.restart.takesStoredFolder);
    } else {
        EXPECT_EQ(files_->applicationSupportFolderURL(), ownFolder_);
    }
}

// Defined above the table because the rows copy it while the program's static objects are being
// set up, in the order they are written.
const uid_t kUser = folderUser();

INSTANTIATE_TEST_SUITE_P(
    Announcements, FolderAdoptionTest,
    ::testing::Values(
        Case{"Good", [](const Layout& l) { return l.appFolder.string(); }, kUser, true, AdoptionOutcome::adopted},
        Case{"GoodInDirectoryForm", [](const Layout& l) { return l.appFolder.string() + "/"; }, kUser, true,
             AdoptionOutcome::adopted},
        Case{"OtherUidsSender", [](const Layout& l) { return l.appFolder.string(); }, kUser + 1, true,
             AdoptionOutcome::notSendersFolder},
        Case{"SenderWithoutUid", [](const Layout& l) { return l.appFolder.string(); }, std::nullopt, true,
             AdoptionOutcome::unknownSender},
        Case{"WrongOwner",
             [](const Layout& l) {
                 // The sender is still kUser, whose home the path lies in, so the folder's owner
                 // is the one thing wrong.
                 EXPECT_EQ(::chown(l.appFolder.c_str(), kUser + 1, kUser + 1), 0);
                 return l.appFolder.string();
             },
             kUser, true, AdoptionOutcome::notSendersFolder, true},
        Case{"RootsFolder",
             [](const Layout& l) {
                 // Here sender and owner agree, both being uid 0, and the folder must still be
                 // refused.
                 EXPECT_EQ(::chown(l.appFolder.c_str(), 0, 0), 0);
                 return l.appFolder.string();
             },
             0, true, AdoptionOutcome::notSendersFolder, true},
        Case{"SymlinkToTheFolder",
             [](const Layout& l) {
                 // The real folder keeps its owner and mode through the rename, and the link takes
                 // over the announced path.
                 auto moved = l.home / "real";
                 fs::rename(l.appFolder, moved);
                 fs::create_directory_symlink(moved, l.appFolder);
                 return l.appFolder.string();
             },
             kUser, true, AdoptionOutcome::notADirectory},
        Case{"SymlinkInTheParents",
             [](const Layout& l) {
                 // The last part of the path is still a real directory, reached through a linked
                 // .local, which is why the outcome differs from that of a link at the end.
                 auto moved = l.home / "elsewhere";
                 fs::rename(l.home / ".local", moved);
                 fs::create_directory_symlink(moved, l.home / ".local");
                 return l.appFolder.string();
             },
             kUser, true, AdoptionOutcome::linkInPath},
        Case{"DotDotInPath",
             [](const Layout& l) { return (l.home / ".local/share/../share/com.corvane.CorvaneGuard").string(); }, kUser,
             true, AdoptionOutcome::linkInPath},
        Case{"NotTheFixedPath",
             [](const Layout& l) {
                 auto other = l.home / ".local/share/other";
                 // Mode and owner are made right so that the place is the sole reason for a
                 // refusal.
                 fs::create_directory(other);
                 ::chmod(other.c_str(), 0700);
                 own(other);
                 return other.string();
             },
             kUser, true, AdoptionOutcome::untrusted},
        Case{"GroupWritable",
             [](const Layout& l) {
                 ::chmod(l.appFolder.c_str(), 0770);
                 return l.appFolder.string();
             },
             kUser, true, AdoptionOutcome::writableByOthers},
        Case{"AFile",
             [](const Layout& l) {
                 // The folder is empty at this point, as remove needs, and a file then takes its
                 // exact path.
                 fs::remove(l.appFolder);
                 cg::testing::writeFile(l.appFolder, "x");
                 own(l.appFolder);
                 return l.appFolder.string();
             },
             kUser, true, AdoptionOutcome::notADirectory},
        Case{"UserNotAtConsole", [](const Layout& l) { return l.appFolder.string(); }, kUser, false,
             AdoptionOutcome::untrusted},
        Case{"RelativePath", [](const Layout&) { return std::string("home/.local/share/com.corvane.CorvaneGuard"); },
             kUser, true, AdoptionOutcome::noPath},
        // With logind, a start before anyone logs in keeps the stored folder.
        Case{"StoredFolderAtAStartWithNobodyAtTheConsole", [](const Layout& l) { return l.appFolder.string(); }, kUser,
             true, AdoptionOutcome::adopted, false, {true, false, true}},
        Case{"StoredFolderWithoutSeatManagerOfTheOneLoginAccount", [](const Layout& l) { return l.appFolder.string(); },
             kUser, true, AdoptionOutcome::adopted, false, {false, true, true}},
        // No logind and several login accounts: a fresh start took nobody's rules, a restart took
        // the stored folder's owner's while the app said its rules were not applied.
        Case{"StoredFolderWithoutSeatManagerAndSeveralLoginAccounts", [](const Layout& l) { return l.appFolder.string(); },
             kUser, true, AdoptionOutcome::adopted, false, {false, false, false}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A TEST_F on a parameterised fixture runs once and must not call GetParam, which has no value
// here.
TEST_F(FolderAdoptionTest, RepeatedAnnouncementReloadsOnce) {
    accounts_->console = folderUser();
    int reloads = 0;
    FolderAdoption adoption({files_, [&] { ++reloads; }});
    nlohmann::json info = {{"applicationSupportURL", layout_.appFolder.string()}};
    EXPECT_EQ(adoption.handleExchangeData(info, sender(folderUser())), AdoptionOutcome::adopted);
    // The same message again is recognised as already done, so the count stays at 1 and a chatty
    // app does not cause repeated reloads.
    EXPECT_EQ(adoption.handleExchangeData(info, sender(folderUser())), AdoptionOutcome::alreadyAdopted);
    EXPECT_EQ(reloads, 1);
}

TEST_F(FolderAdoptionTest, MissingOrMistypedPathChangesNothing) {
    accounts_->console = folderUser();
    // The reload callback is left empty, as neither message may lead to a reload.
    FolderAdoption adoption({files_, {}});
    // One message lacks the key and the other has a number where a string belongs; both must end
    // as noPath.
    for (const nlohmann::json& info : {nlohmann::json::object(), nlohmann::json{{"applicationSupportURL", 7}}}) {
        EXPECT_EQ(adoption.handleExchangeData(info, sender(folderUser())), AdoptionOutcome::noPath);
    }
    EXPECT_EQ(files_->applicationSupportFolderURL(), ownFolder_);
}

}  // namespace
}  // namespace brenvik::extension
