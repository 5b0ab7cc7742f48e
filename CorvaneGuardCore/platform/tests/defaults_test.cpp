/*
 * Exercises DefaultsStore against real JSON files in a temporary folder, and checks the path it
 * derives from the environment. What one store writes is read back through a second store, through
 * stat or through snapshot(). Failed writes come from a writer function handed to the constructor,
 * so the tests need no file that is really read-only. The last test changes HOME and
 * XDG_CONFIG_HOME for the whole process, so it saves them first and restores them at the end.
 */
#include "platform/defaults.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

#include "temp_dir.h"

using namespace cg::platform;
using cg::testing::TempDir;

TEST(DefaultsStore, ValuesPersistWithPrivateModeAndSurviveANewInstance) {
    TempDir dir;
    // The test does not create the com.example folder itself; the first set has to succeed all the
    // same.
    auto file = dir / "com.example/defaults.json";
    {
        DefaultsStore store(file);
        EXPECT_FALSE(store.value("hideDockIcon"));
        EXPECT_TRUE(store.set("hideDockIcon", true));
        EXPECT_TRUE(store.set("count", 3));
        EXPECT_TRUE(store.remove("count"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, so the permission bits alone are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DefaultsStore again(file);
    EXPECT_EQ(again.value("hideDockIcon"), nlohmann::json(true));
    EXPECT_FALSE(again.value("count"));
}

TEST(DefaultsStore, PicksUpChangesWrittenByAnotherProcess) {
    TempDir dir;
    auto file = dir / "d.json";
    DefaultsStore reader(file);
    // Both stores exist before the key does, so reader can learn the values only by going back to
    // the file after it was first read.
    DefaultsStore writer(file);
    EXPECT_FALSE(reader.value("k"));
    writer.set("k", "first");
    EXPECT_EQ(reader.value("k"), nlohmann::json("first"));
    // This value also has another length than "first", so the file size changes even if both
    // writes fall within one timestamp step.
    writer.set("k", "second, longer");
    EXPECT_EQ(reader.value("k"), nlohmann::json("second, longer"));
}

TEST(DefaultsStore, AFileThatIsNotAnObjectReadsAsEmpty) {
    TempDir dir;
    auto file = dir / "d.json";
    // The text is cut short, so it does not parse, and even completed it would be an array rather
    // than an object.
    cg::testing::writeFile(file, "[1,2");
    DefaultsStore store(file);
    EXPECT_FALSE(store.value("k"));
    EXPECT_TRUE(store.snapshot().is_object());
}

TEST(DefaultsStore, DefaultPathFollowsXdgConfigHome) {
    auto path = DefaultsStore::defaultPathFor("com.corvane.CorvaneGuard");
    // The run must have XDG_CONFIG_HOME set, since a path cannot be built from a null pointer.
    EXPECT_EQ(path, std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "com.corvane.CorvaneGuard/defaults.json");
}

// Mends: a write the file did not take (a read-only preferences file) answered nothing, left
// memory holding the new value until a restart brought the old one back, and logged nothing.
TEST(DefaultsStore, AWriteTheFileDoesNotTakeLeavesWhatTheFileHoldsAndIsLogged) {
    TempDir dir;
    auto file = dir / "defaults.json";
    cg::testing::writeFile(file, R"({"hideDockIcon": true, "count": 3})");
    // Takes the place of the real writer: it touches nothing on disk and reports a read-only file
    // system, which works even when the tests run as root.
    const auto refuse = [](const std::filesystem::path&, std::string_view) {
        return std::make_error_code(std::errc::read_only_file_system);
    };
    struct Case {
        const char* name;
        std::function<bool(DefaultsStore&, std::error_code*)> change;
    };
    const std::vector<Case> cases{
        {"a changed value", [](DefaultsStore& s, std::error_code* e) { return s.set("hideDockIcon", false, e); }},
        {"a new key", [](DefaultsStore& s, std::error_code* e) { return s.set("showStatusInMenuBar", false, e); }},
        {"a removal", [](DefaultsStore& s, std::error_code* e) { return s.remove("count", e); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case starts from the file, which the refusing writer leaves
        // unchanged, so no case sees another's memory.
        DefaultsStore store(file, refuse);
        EXPECT_EQ(store.value("hideDockIcon"), nlohmann::json(true));
        cg::platform::ScopedLogCapture capture;
        std::error_code error;
        EXPECT_FALSE(c.change(store, &error));
        EXPECT_EQ(error, std::errc::read_only_file_system);
        // Memory must match the file again: after the refused set of hideDockIcon to false, the
        // snapshot still holds true.
        EXPECT_EQ(store.snapshot(), nlohmann::json::parse(R"({"hideDockIcon": true, "count": 3})"));
        EXPECT_TRUE(capture.contains("could not be saved in " + file.string())) << ::testing::PrintToString(capture.messages());
    }
    // Removing what is not there writes nothing, so it cannot fail.
    DefaultsStore store(file, refuse);
    EXPECT_TRUE(store.remove("absent"));
}

// Mends: without HOME and XDG_CONFIG_HOME a user's preferences went to /tmp/<id>/, where
// another local user could lay the file first; the account database knows the home.
TEST(DefaultsStore, WithoutHomeVariablesThePathIsUnderTheAccountsHome) {
    struct Saved {
        std::string name;
        // An empty optional records a variable that was unset, which differs from one set to an
        // empty string.
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
        const char* value = std::getenv(name);
        // The text is copied because the pointer from getenv may go stale once setenv or unsetenv
        // runs.
        saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_TRUE(account && account->pw_dir);
    const std::filesystem::path expected = std::filesystem::path(account->pw_dir) / ".config/com.corvane.CorvaneGuard/defaults.json";
    // None of these HOME states gives an absolute folder: unset, empty and relative. Each must
    // lead to the home folder in the account database.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(home ? home : "unset");
        ::unsetenv("XDG_CONFIG_HOME");
        if (home) {
            ::setenv("HOME", home, 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(DefaultsStore::defaultPathFor("com.corvane.CorvaneGuard"), expected);
    }
    for (const auto& s : saved) {
        if (s.value) {
            ::setenv(s.name.c_str(), s.value->c_str(), 1);
        } else {
            ::unsetenv(s.name.c_str());
        }
    }
}
