// App rules of the tools for Linux programs: a program is its own app, whatever its folder is
// called, and Block Until Quit takes a real program (a copy of sleep that the test starts,
// launched by a desktop entry of its own, as a Linux app is). The tools needed a macOS bundle
// path, which no Linux program has, and refused every running app.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "flow/block_rule_service.h"
#include "installed_desktop_entries.h"
#include "platform/bundles.h"
#include "services/interactive_connection_alert_center.h"
#include "services/until_quit_block_service.h"
#include "temp_dir.h"
#include "tool_text_world.h"

// POSIX leaves the declaration of environ to the program. start() passes it on so that the spawned
// copy runs in this test's own environment.
extern char** environ;

namespace brenvik::automation::tool_world {
namespace {

namespace fs = std::filesystem;

// Gives each test a private copy of sleep, a desktop entry that launches it, and an empty Block
// List. The rule service is shared by the whole process, so rules are cleared both before and
// after a test. The program runs only in tests that call start().
class AppRuleToolsTest : public ::testing::Test {
protected:
    AppRuleToolsTest() {
        fs::create_directories(root_.path() / "bin");
        fs::copy_file("/bin/sleep", root_.path() / "bin/sleeper");
        // Resolving symbolic links in the temp path gives program_ the spelling that Linux reports
        // for the running copy in /proc/<pid>/exe.
        program_ = fs::canonical(root_.path() / "bin/sleeper").string();
        // Exec holds the absolute program path; %U is the desktop entry placeholder for URLs, not
        // part of that path. Name is the label expected later in the list_block_rules text.
        cg::testing::writeFile(root_.path() / "share/applications/org.example.Sleeper.desktop",
                               "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=" + program_ + " %U\n");
        cg::platform::DesktopEntryIndex::Options options;
        options.dataDirs = {root_.path() / "share"};
        options.searchPath = "/usr/bin:/bin";
        // The index is built after the entry file is written. Keeping the lookup in an optional
        // lets the constructor set it up late and the destructor end it at a chosen point.
        entries_.emplace(std::make_shared<cg::platform::DesktopEntryIndex>(options));
        cg::BlockRuleService::shared().replaceRules({}, true);
    }

    // Runs even when an ASSERT has ended the test early, so the child is stopped here too; after
    // an earlier stop() this call does nothing.
    ~AppRuleToolsTest() override {
        stop();
        cg::BlockRuleService::shared().replaceRules({}, true);
        entries_.reset();
    }

    // posix_spawn returns the error number itself, hence the comparison with 0. The 60 seconds
    // bound how long the program lives, so a test must finish its running checks within them.
    void start() {
        char* argv[] = {program_.data(), const_cast<char*>("60"), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv, environ), 0);
    }

    // Both the signal and the wait are needed: until waitpid reaps the child, its pid and /proc
    // entry stay behind as a zombie. The guard matters as well, because kill with pid 0 would
    // signal the test's own process group.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    // Call it after start(): before that, pid_ is still 0 and the snapshot describes no running
    // process.
    cg::InteractiveConnectionProcessSnapshot snapshot() const {
        cg::InteractiveConnectionProcessSnapshot process;
        process.id = program_;
        process.name = "Sleeper";
        process.bundleID = "org.example.Sleeper";
        process.executablePath = program_;
        process.pid = pid_;
        return process;
    }

    cg::testing::TempDir root_;
    std::string program_;
    std::optional<cg::testing::ScopedBundleLookup> entries_;
    pid_t pid_ = 0;
};

// A folder whose name held ".app" counted as one app: blocking /opt/tools/.appx/one blocked
// "/opt/tools/.appx" and every program in it.
TEST_F(AppRuleToolsTest, AProgramInAFolderNamedLikeAnAppIsOnlyItself) {
    ToolTextWorld world;
    // Covers a hidden folder, an exact .app ending, and two endings that merely begin with .app.
    // Rules from earlier rounds stay in place, so each neighbour is also checked against those.
    for (const std::string name : {".appx", "Tool.app", "kit.apps", "x.application"}) {
        SCOPED_TRACE(name);
        const fs::path folder = root_.path() / "opt/tools" / name;
        cg::testing::writeFile(folder / "one", "#!/bin/true\n");
        cg::testing::writeFile(folder / "two", "#!/bin/true\n");
        const std::string one = (folder / "one").string();
        world.expectTexts({
            {"add_block_rules", "{\"apps\": [\"" + one + "\"]}", "Added to the Block List: " + one + ". The Block List is on."},
        });
        // One flow serves both checks, so the process passed beside it is the only thing that can
        // change the verdict.
        const auto flow = std::make_shared<cg::Flow>(0, 0, world.fixture.now, std::string("example.com"), std::nullopt,
                                                     "93.184.216.34", cg::Flow::SocketProtocol::tcp, cg::Flow::Direction::outbound,
                                                     0, 0, std::nullopt);
        const cg::Process blocked(0, "one", one, 1000, 0, 0, world.fixture.now);
        const cg::Process neighbour(0, "two", (folder / "two").string(), 1000, 0, 0, world.fixture.now);
        EXPECT_TRUE(cg::BlockRuleService::shared().isBlocked(flow.get(), &blocked));
        EXPECT_FALSE(cg::BlockRuleService::shared().isBlocked(flow.get(), &neighbour));
    }
}

TEST_F(AppRuleToolsTest, AddBlockRulesBlocksARunningAppUntilItQuits) {
    ToolTextWorld world;
    // Replaces a rule's identifier of eight capital hex digits with a fixed word, so "[0A1B2C3D]"
    // compares as "[ID]".
    world.normalised = [](std::string text) { return std::regex_replace(text, std::regex(R"(\[[0-9A-F]{8}\])"), "[ID]"); };
    const std::string apps = "{\"apps\": [\"" + program_ + "\"], \"until_quit\": true}";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Neither a program that doesn't run nor one that no desktop entry launches (this test) is
    // a running app.
    world.expectTexts({
        {"add_block_rules", apps, "Nothing to add: " + program_ + " (not running: Block Until Quit needs a running app).",
         "invalid_arguments"},
        {"add_block_rules", "{\"apps\": [\"" + self + "\"], \"until_quit\": true}",
         "Nothing to add: " + self + " (not running: Block Until Quit needs a running app).", "invalid_arguments"},
    });
    // The call refused above is repeated unchanged below; the running program is the only
    // difference.
    start();
    // The order matters: the first call makes a temporary rule, the listing shows it as the single
    // rule, and the last call, without until_quit, turns it into a lasting one.
    world.expectTexts({
        {"add_block_rules", apps, "Added to the Block List: " + program_ + " (until it quits). The Block List is on."},
        {"list_block_rules", "{\"search\": \"sleeper\"}", "Block List (on): 1 rule\n1 match \"sleeper\":\n  [ID] app     Sleeper  " +
                                                            program_ + "  (until it quits)"},
        {"add_block_rules", "{\"apps\": [\"" + program_ + "\"]}", "Blocked for good, no longer until it quits: " + program_ + "."},
    });
}

TEST_F(AppRuleToolsTest, BlockPendingConnectionsBlocksARunningAppUntilItQuits) {
    ToolTextWorld world;
    start();
    cg::ConnectionPolicyService::shared().setMode(cg::ConnectionHandlingMode::askUnknown);
    cg::InteractiveConnectionAlert alert;
    alert.id = program_;
    alert.process = snapshot();
    cg::InteractiveConnectionDestination destination;
    destination.id = "d1";
    destination.hostname = "example.org";
    destination.ip = "93.184.216.35";
    destination.socketProtocol = "tcp";
    alert.destinations = {destination};
    alert.firstSeenAt = alert.lastSeenAt = world.fixture.now;
    services::InteractiveConnectionAlertCenter::shared().applySnapshot({alert}, 1);
    // The alert's id is the program path, yet the call passes "Sleeper", so this also checks that
    // a waiting app can be picked by its name.
    world.expectTexts({
        {"block_pending_connections", R"({"ids": ["Sleeper"], "until_quit": true})",
         "Blocked Sleeper (" + program_ + ") until it quits. Added to the Block List and recorded in Decisions as Command Line."},
    });
    // Counts only rules that carry a start time for Block Until Quit; a lasting rule would not be
    // counted.
    const auto untilQuit = [] {
        const auto rules = cg::BlockRuleService::shared().blockRules();
        return std::count_if(rules.begin(), rules.end(), [](const cg::BlockRule& r) { return r.untilQuitSince().has_value(); });
    };
    EXPECT_EQ(untilQuit(), 1);

    // The rule lasts while the program runs, and goes when it quits.
    services::UntilQuitBlockService::shared().removeExpiredRules();
    EXPECT_EQ(untilQuit(), 1);
    // Returns only once the child has been reaped, so the second sweep can't still find it
    // running.
    stop();
    services::UntilQuitBlockService::shared().removeExpiredRules();
    EXPECT_EQ(untilQuit(), 0);
    // The policy service is shared and outlives this test, so the mode is set back for the tests
    // that follow.
    cg::ConnectionPolicyService::shared().setMode(cg::ConnectionHandlingMode::allowAll);
}

}  // namespace
}  // namespace brenvik::automation::tool_world
