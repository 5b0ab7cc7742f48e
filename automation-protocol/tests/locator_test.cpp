/*
 * Tests how the locator turns an environment, the path of the running executable and a list of
 * installed places into the app program, its version and the endpoint file. The environment is
 * passed in as a map, so the tests need not change the real one. Paths from variables go through
 * the same normalisation, which the first test pins down. Where existence or permissions matter,
 * makeProgram puts small scripts into a temporary folder.
 */
#include "automation/locator.h"

#include "automation/protocol.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace automation;
namespace fs = std::filesystem;
using cg::testing::TempDir;
using Environment = AutomationAppLocator::Environment;

namespace {

// chmod sets the mode exactly, whatever the umask did when the file was created. 0644 makes a file
// that exists but cannot be run.
void makeProgram(const fs::path& path, mode_t mode = 0755) {
    cg::testing::writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

struct PathCase {
    std::string input;
    std::string cwd;
    std::string expected;
};

// None of these paths needs to exist. "a/../b.json" is joined to /srv/data and reduced to
// /srv/data/b.json, and ".." at the root stays at the root. "~" uses the home folder passed in,
// "~root" that user's own home, and a tilde with an unknown user is an ordinary name in the
// current folder. Empty input gives the current folder.
TEST(AutomationAppLocatorTest, NormalizedPathMakesEveryPathAbsoluteTheSameWay) {
    const std::vector<PathCase> cases{
        {"~/x.json", "/srv/data", "/home/u/x.json"},
        {"~", "/srv/data", "/home/u"},
        {"a/../b.json", "/srv/data", "/srv/data/b.json"},
        {"./bin/tool", "/srv/data", "/srv/data/bin/tool"},
        {"../bin/x", "/Users/a/work", "/Users/a/bin/x"},
        {"Applications/Tool.app", "/Users/x", "/Users/x/Applications/Tool.app"},
        {"/a//b/./c/", "/srv", "/a/b/c"},
        {"/../../etc", "/srv", "/etc"},
        {"/", "/srv", "/"},
        {"", "/srv/data", "/srv/data"},
        {"backup", "/Users/x/Desktop", "/Users/x/Desktop/backup"},
        {"~root/x", "/srv", "/root/x"},
        {"~no-such-user-here/x", "/srv", "/srv/~no-such-user-here/x"},
        {"/already/standard", "/srv", "/already/standard"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AutomationAppLocator::normalizedPath(c.input, c.cwd, "/home/u"), c.expected) << c.input;
    }
}

TEST(AutomationAppLocatorTest, HostAppFollowsTheEnvironmentThenTheProgramBesideThenTheInstalledLocation) {
    TempDir dir;
    makeProgram(dir / "bundle/brenvik");
    makeProgram(dir / "bundle/brenvik-cli");
    // No app lies beside this one, which forces the search on to the installed places.
    makeProgram(dir / "alone/brenvik-cli");
    makeProgram(dir / "installed/brenvik");
    fs::create_directories(dir / "links");
    fs::create_symlink(dir / "bundle/brenvik-cli", dir / "links/brenvik-cli");
    // The first entry does not exist, so finding the second shows that the list is tried in order
    // and missing entries are skipped.
    const std::vector<fs::path> installed{dir / "missing/brenvik", dir / "installed/brenvik"};

    // Set: taken as given (made absolute), even when nothing is there.
    EXPECT_EQ(AutomationAppLocator::hostApp({{"BRENVIK_APP", "/nowhere/brenvik"}}, dir / "bundle/brenvik-cli", installed),
              fs::path("/nowhere/brenvik"));
    // Empty counts as not set.
    EXPECT_EQ(AutomationAppLocator::hostApp({{"BRENVIK_APP", ""}}, dir / "bundle/brenvik-cli", installed),
              dir / "bundle/brenvik");
    // A link outside the folder still finds the program beside the real executable.
    EXPECT_EQ(AutomationAppLocator::hostApp({}, dir / "links/brenvik-cli", installed), dir / "bundle/brenvik");
    EXPECT_EQ(AutomationAppLocator::hostApp({}, dir / "alone/brenvik-cli", installed), dir / "installed/brenvik");
    // With no candidate present the answer is empty, not a path that leads nowhere.
    EXPECT_EQ(AutomationAppLocator::hostApp({}, dir / "alone/brenvik-cli", {dir / "missing/brenvik"}), std::nullopt);
}

TEST(AutomationAppLocatorTest, RelativeAppVariableIsNormalisedLikeEveryOtherPath) {
    const auto current = fs::current_path();
    // "tools/../brenvik" reduces to a name directly in the current folder, so it must equal the
    // plain name normalised from there. The tools folder does not have to exist.
    const Environment environment{{"BRENVIK_APP", "tools/../brenvik"}, {"HOME", "/home/u"}};
    EXPECT_EQ(AutomationAppLocator::hostApp(environment, "/nowhere/brenvik-cli", {}),
              fs::path(AutomationAppLocator::normalizedPath("brenvik", current, "/home/u")));
    // The tilde takes HOME from the map passed in, not from the environment of the test process.
    EXPECT_EQ(AutomationAppLocator::hostApp({{"BRENVIK_APP", "~/bin/brenvik"}, {"HOME", "/home/u"}}, "/x/brenvik-cli", {}),
              fs::path("/home/u/bin/brenvik"));
}

TEST(AutomationAppLocatorTest, ContainingAppNeedsAnExecutableProgramBeside) {
    TempDir dir;
    makeProgram(dir / "a/brenvik-mcp");
    // The right name in the right place, but without execute permission.
    makeProgram(dir / "a/brenvik", 0644);
    makeProgram(dir / "b/brenvik-mcp");
    // A directory usually carries execute bits too, so a check of permissions alone would take it
    // for a program.
    fs::create_directories(dir / "b/brenvik");
    EXPECT_EQ(AutomationAppLocator::containingApp(dir / "a/brenvik-mcp"), std::nullopt);
    EXPECT_EQ(AutomationAppLocator::containingApp(dir / "b/brenvik-mcp"), std::nullopt);
    EXPECT_EQ(AutomationAppLocator::containingApp(""), std::nullopt);
}

TEST(AutomationAppLocatorTest, EndpointFileComesFromTheVariableOrTheHomeFolder) {
    // The default lies under HOME. An empty variable counts as not set, and a filled one replaces
    // the whole path, with a tilde expanded. Naming an app that does not exist leaves the default
    // as it is.
    const std::string defaultFile = "/home/u/.local/share/com.corvane.CorvaneGuard/automation-server.json";
    EXPECT_EQ(AutomationAppLocator::endpointFile({{"HOME", "/home/u"}}, std::nullopt), fs::path(defaultFile));
    EXPECT_EQ(AutomationAppLocator::endpointFile({{"HOME", "/home/u"}, {"BRENVIK_ENDPOINT_FILE", ""}}, fs::path("/x/brenvik")),
              fs::path(defaultFile));
    EXPECT_EQ(AutomationAppLocator::endpointFile({{"HOME", "/home/u"}, {"BRENVIK_ENDPOINT_FILE", "/tmp/e.json"}},
                                                 fs::path("/x/brenvik")),
              fs::path("/tmp/e.json"));
    EXPECT_EQ(AutomationAppLocator::endpointFile({{"HOME", "/home/u"}, {"BRENVIK_ENDPOINT_FILE", "~/e.json"}}, std::nullopt),
              fs::path("/home/u/e.json"));
    // Nonexistent app: still the main identifier.
    EXPECT_EQ(AutomationAppLocator::bundleIdentifier(fs::path("/nowhere/brenvik")), AutomationProtocol::mainAppBundleIdentifier);
    EXPECT_EQ(AutomationAppLocator::bundleIdentifier(std::nullopt), AutomationProtocol::mainAppBundleIdentifier);
}

TEST(AutomationAppLocatorTest, HostAppVersionNeedsAnAppProgram) {
    TempDir dir;
    makeProgram(dir / "brenvik");
    // The program is a bare script, so this asks merely that some version comes back and leaves
    // its value open.
    EXPECT_TRUE(AutomationAppLocator::hostAppVersion({{"BRENVIK_APP", (dir / "brenvik").string()}}, "/x/brenvik-cli"));
    EXPECT_EQ(AutomationAppLocator::hostAppVersion({{"BRENVIK_APP", (dir / "none").string()}}, "/x/brenvik-cli"), std::nullopt);
}

TEST(AutomationAppLocatorTest, CurrentExecutableIsThisTestBinary) {
    const auto executable = AutomationAppLocator::currentExecutableURL();
    EXPECT_TRUE(executable.is_absolute());
    // Ties the test to the name of the built test program; renaming that build target means
    // changing this line too.
    EXPECT_EQ(executable.filename(), "automation_protocol_tests");
}

}  // namespace
