// App rules of the tools for Linux programs: a program is its own app, whatever its folder is
// called.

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

extern char** environ;

namespace brenvik::automation::testing {
namespace {

namespace fs = std::filesystem;

class AppRuleToolsTest : public ::testing::Test {
protected:
    AppRuleToolsTest() {
        fs::create_directories(root_.path() / "bin");
        fs::copy_file("/bin/sleep", root_.path() / "bin/sleeper");
        program_ = fs::canonical(root_.path() / "bin/sleeper").string();
        cg::testing::writeFile(root_.path() / "share/applications/org.example.Sleeper.desktop",
                               "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=" + program_ + " %U\n");
        cg::platform::DesktopEntryIndex::Options options;
        options.dataDirs = {root_.path() / "share"};
        options.searchPath = "/usr/bin:/bin";
        entries_.emplace(std::make_shared<cg::platform::DesktopEntryIndex>(options));
        cg::BlockRuleService::shared().replaceRules({}, true);
    }

    ~AppRuleToolsTest() override {
        stop();
        cg::BlockRuleService::shared().replaceRules({}, true);
        entries_.reset();
    }

    void start() {
        char* argv[] = {program_.data(), const_cast<char*>("60"), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv, environ), 0);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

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
    for (const std::string name : {".appx", "Tool.app", "kit.apps", "x.application"}) {
        SCOPED_TRACE(name);
        const fs::path folder = root_.path() / "opt/tools" / name;
        cg::testing::writeFile(folder / "one", "#!/bin/true\n");
        cg::testing::writeFile(folder / "two", "#!/bin/true\n");
        const std::string one = (folder / "one").string();
        world.expectTexts({
            {"add_block_rules", "{\"apps\": [\"" + one + "\"]}", "Added to the Block List: " + one + ". The Block List is on."},
        });
        const auto flow = std::make_shared<cg::Flow>(0, 0, world.fixture.now, std::string("example.com"), std::nullopt,
                                                     "93.184.216.34", cg::Flow::SocketProtocol::tcp, cg::Flow::Direction::outbound,
                                                     0, 0, std::nullopt);
        const cg::Process blocked(0, "one", one, 1000, 0, 0, world.fixture.now);
        const cg::Process neighbour(0, "two", (folder / "two").string(), 1000, 0, 0, world.fixture.now);
        EXPECT_TRUE(cg::BlockRuleService::shared().isBlocked(flow.get(), &blocked));
        EXPECT_FALSE(cg::BlockRuleService::shared().isBlocked(flow.get(), &neighbour));
    }
}

}  // namespace
}  // namespace brenvik::automation::testing
