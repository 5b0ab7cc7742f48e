// The real `brenvik` under Xvfb, with a private session bus (a stand-in tray host) and a private
// system bus (stand-ins for systemd and the filter host), over a fixture data folder: it starts,
// maps its main window once the filter host is ready, and quits cleanly without Qt warnings.

#include <gtest/gtest.h>

#include <iostream>

#include "app_process.h"
#include "database/recent_blocked_service.h"
#include "foundation/notification_names.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace brenvik::testing;

// The red flash of a blocked connection: red marks in the icon's top-left quarter, where the
// activity bars are and the warning badge (bottom right, red while not filtering) never is.
bool showsBlockedFlash(const TrayIconPicture& icon) {
    int red = 0;
    for (int y = 0; y < icon.height / 2; ++y) {
        for (int x = 0; x < icon.width / 2; ++x) {
            const auto* p = &icon.argb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(icon.width) + static_cast<std::size_t>(x)) * 4];
            const int a = p[0], r = p[1], g = p[2], b = p[3];
            if (a >= 64 && r >= 128 && r >= 2 * g && r >= 2 * b) ++red;
        }
    }
    return red >= 4;
}

TEST(AppSmokeTest, StartsMapsItsMainWindowAndQuitsCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in filter host needs root to own its bus name";
    AppSession session;
    const auto& x = session.x;
    const auto& dir = session.dir;
    const auto& environment = session.environment;
    auto& tray = session.tray;
    auto& filterHost = *session.filterHost;
    ASSERT_FALSE(x.display().empty()) << readFile(dir.path() / "xvfb.log");

    const fs::path output = dir.path() / "brenvik.log";
    const pid_t app = spawn({BRENVIK_PROGRAM}, environment, output);
    ASSERT_GT(app, 0);

    // The filter host is running and its filter gets switched on: the main window appears.
    EXPECT_TRUE(eventually([&] { return hasTitle(mappedWindowTitles(x.display()), "Brenvik"); }))
        << readFile(output);
    EXPECT_TRUE(eventually([&] { return filterHost.enabled(); }));
    EXPECT_FALSE(hasTitle(mappedWindowTitles(x.display()), "Filter Service Permission"));

    // A second start hands over and exits at once; the first keeps running.
    const pid_t second = spawn({BRENVIK_PROGRAM}, environment, dir.path() / "second.log");
    int secondStatus = -1;
    ::waitpid(second, &secondStatus, 0);
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << readFile(dir.path() / "second.log");

    // The tray icon registers with the desktop's tray host.
    EXPECT_TRUE(eventually([&] { return !tray.items().empty(); })) << readFile(output);
    ASSERT_EQ(tray.items().size(), 1u);

    // A connection is blocked: the filter host saves its recently blocked list and announces it
    // on the system bus; the icon flashes red.
    tray.followIcon(tray.items().front());
    EXPECT_TRUE(eventually([&] { return !tray.icons().empty(); }));
    ASSERT_FALSE(tray.icons().empty());
    EXPECT_GE(tray.icons().front().width, 16);
    EXPECT_FALSE(showsBlockedFlash(tray.icons().front()));
    ASSERT_FALSE(session.fixture.recentBlocked.empty());
    ASSERT_TRUE(cg::RecentBlockedFileStore(session.shared / "recent_blocked.json").save(session.fixture.recentBlocked));
    filterHost.post(std::string(cg::notifications::RecentBlockedHistoryStoreDidChangeNotification));
    EXPECT_TRUE(eventually([&] {
        const auto icons = tray.icons();
        return std::any_of(icons.begin(), icons.end(), showsBlockedFlash);
    })) << tray.icons().size() << " icons read\n" << readFile(output);
    // The flash ends on its own.
    EXPECT_TRUE(eventually([&] {
        const auto icons = tray.icons();
        return !showsBlockedFlash(icons.back());
    }));

    ::kill(app, SIGTERM);
    int status = -1;
    ::waitpid(app, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << readFile(output);
    const std::string log = readFile(output);
    if (std::getenv("BRENVIK_SMOKE_LOG")) std::cerr << log;
    for (const char* warning : {"QWidget", "QObject", "QPainter", "QXcb", "qt.", "Warning:", "QSocketNotifier"}) {
        EXPECT_EQ(log.find(warning), std::string::npos) << warning << " in:\n" << log;
    }
}

// With the filter host running and its filter off, the app switches it on at start; when that
// was refused (no polkit, no agent, or the person declined) no window opened and nothing said
// why. The main window shows, and its health banner says filtering is off.
TEST(AppSmokeTest, ARefusedSwitchStillShowsTheMainWindowWithItsBanner) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in filter host needs root to own its bus name";
    AppSession session;
    session.filterHost->saveError = "Not authorized to change the filter configuration";
    ASSERT_FALSE(session.x.display().empty()) << readFile(session.dir.path() / "xvfb.log");

    const fs::path output = session.dir.path() / "brenvik.log";
    const pid_t app = spawn({BRENVIK_PROGRAM}, session.environment, output);
    ASSERT_GT(app, 0);
    EXPECT_TRUE(eventually([&] { return hasTitle(mappedWindowTitles(session.x.display()), "Brenvik"); })) << readFile(output);
    EXPECT_FALSE(hasTitle(mappedWindowTitles(session.x.display()), "Filter Service Permission"));
    // The banner follows the health monitor's value.
    EXPECT_TRUE(eventually([&] { return readFile(output).find("Filter service isn't filtering: turnedOff") != std::string::npos; }))
        << readFile(output);
    EXPECT_FALSE(session.filterHost->enabled());

    ::kill(app, SIGTERM);
    int status = -1;
    ::waitpid(app, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << readFile(output);
}

// Without systemd and without a host the permission window's alert gave systemd's own words
// ("The name org.freedesktop.systemd1 was not provided by any .service files"): it says that
// systemd is not running and how to start the host by hand.
TEST(AppSmokeTest, WithoutSystemdThePermissionWindowSaysHowToStartTheHost) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in filter host needs root to own its bus name";
    AppSession session;
    session.systemd.reset();
    session.filterHost.reset();
    ASSERT_FALSE(session.x.display().empty()) << readFile(session.dir.path() / "xvfb.log");

    const fs::path output = session.dir.path() / "brenvik.log";
    const pid_t app = spawn({BRENVIK_PROGRAM}, session.environment, output);
    ASSERT_GT(app, 0);
    EXPECT_TRUE(eventually([&] { return hasTitle(mappedWindowTitles(session.x.display()), "Filter Service Permission"); }))
        << readFile(output);
    EXPECT_TRUE(eventually([&] {
        return readFile(output).find("could not be started because systemd is not running on this computer. Start it "
                                     "by hand in a terminal as root with \"brenvik-extension\"") != std::string::npos;
    })) << readFile(output);
    EXPECT_EQ(readFile(output).find("not provided by any .service files"), std::string::npos);

    ::kill(app, SIGTERM);
    int status = -1;
    ::waitpid(app, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << readFile(output);
}

}  // namespace
