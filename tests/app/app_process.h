#pragma once
// Running the real `brenvik` for tests and benchmarks: a process with extra environment and its
// output in files, an Xvfb of our own, the mapped windows' titles, a stand-in tray host on the
// session bus, and private homes for the app.

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "activity_fixture.h"
#include "fake_systemd.h"
#include "private_bus.h"
#include "temp_dir.h"

extern char** environ;

namespace brenvik::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for something another process does: looks again every few milliseconds until it holds
// or the deadline (which only bounds a failing run) passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// This process's environment with `extra` set over it (an entry replaces one of its name).
inline std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& entry : extra) {
        const auto key = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const auto& e) { return e.rfind(key, 0) == 0; });
        env.push_back(entry);
    }
    return env;
}

// Starts args[0] with the merged environment, its files set up by `redirect`; -1 when it could
// not start.
inline pid_t spawnRedirected(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
                             const std::function<void(posix_spawn_file_actions_t&)>& redirect) {
    const auto env = mergedEnvironment(extraEnvironment);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    redirect(actions);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Standard output and error appended to `output`.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
                   const fs::path& output) {
    return spawnRedirected(args, extraEnvironment, [&](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    });
}

// No input; standard output and error each into a file of its own, emptied first.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
                   const fs::path& out, const fs::path& err) {
    return spawnRedirected(args, extraEnvironment, [&](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    });
}

inline std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// An X server of our own; its display number comes back on a pipe.
class Xvfb {
public:
    explicit Xvfb(const fs::path& log) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         "1280x800x24", "-nolisten", "tcp", "-noreset"};
        pid_ = spawn(args, {}, log);
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Titles of the mapped top-level windows.
inline std::vector<std::string> mappedWindowTitles(const std::string& display) {
    std::vector<std::string> titles;
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return titles;
    }
    auto internAtom = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
        xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    };
    const xcb_atom_t netName = internAtom("_NET_WM_NAME");
    const xcb_atom_t utf8 = internAtom("UTF8_STRING");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    if (auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes =
                xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable) continue;
            auto* name = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, children[i], netName, utf8, 0, 256), nullptr);
            if (name) {
                titles.emplace_back(static_cast<const char*>(xcb_get_property_value(name)),
                                    xcb_get_property_value_length(name));
                std::free(name);
            }
        }
        std::free(tree);
    }
    xcb_disconnect(connection);
    return titles;
}

inline bool hasTitle(const std::vector<std::string>& titles, const std::string& title) {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// A tray icon's picture as a tray host reads it from IconPixmap: ARGB32, each pixel's bytes
// in network order.
struct TrayIconPicture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
};

// The desktop's tray host as far as the StatusNotifierItem protocol goes: it records the items
// that register and, once asked to, reads an item's icon as a host does after every NewIcon.
class FakeStatusNotifierWatcher {
public:
    FakeStatusNotifierWatcher() {
        connection_ = sdbus::createSessionBusConnection("org.kde.StatusNotifierWatcher");
        object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
        const char* iface = "org.kde.StatusNotifierWatcher";
        object_->registerMethod("RegisterStatusNotifierItem").onInterface(iface).implementedAs([this](const std::string& s) {
            std::lock_guard lock(mutex_);
            items_.push_back(s);
        });
        object_->registerMethod("RegisterStatusNotifierHost").onInterface(iface).implementedAs([](const std::string&) {});
        object_->registerProperty("IsStatusNotifierHostRegistered").onInterface(iface).withGetter([] { return true; });
        object_->registerProperty("ProtocolVersion").onInterface(iface).withGetter([] { return 0; });
        object_->registerProperty("RegisteredStatusNotifierItems").onInterface(iface).withGetter([this] {
            std::lock_guard lock(mutex_);
            return items_;
        });
        object_->registerSignal("StatusNotifierItemRegistered").onInterface(iface).withParameters<std::string>();
        object_->registerSignal("StatusNotifierHostRegistered").onInterface(iface);
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~FakeStatusNotifierWatcher() {
        if (iconConnection_) iconConnection_->leaveEventLoop();
        connection_->leaveEventLoop();
    }
    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

    // Reads the item's icon now and again on each of its NewIcon signals, at once, as a host
    // does: a short flash is seen as long as the item is still showing it when asked.
    void followIcon(const std::string& item) {
        iconConnection_ = sdbus::createSessionBusConnection();
        icon_ = sdbus::createProxy(*iconConnection_, item, "/StatusNotifierItem");
        icon_->uponSignal("NewIcon").onInterface(kItem).call([this] { readIcon(); });
        icon_->finishRegistration();
        // Read before the loop starts: from then on only the loop's thread uses the proxy.
        readIcon();
        iconConnection_->enterEventLoopAsync();
    }
    // Every picture read so far, oldest first (the largest size the item offers).
    std::vector<TrayIconPicture> icons() {
        std::lock_guard lock(mutex_);
        return icons_;
    }

private:
    static constexpr const char* kItem = "org.kde.StatusNotifierItem";

    void readIcon() {
        TrayIconPicture largest;
        try {
            const sdbus::Variant value = icon_->getProperty("IconPixmap").onInterface(kItem);
            for (const auto& p : value.get<std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>>()) {
                const std::int32_t w = std::get<0>(p), h = std::get<1>(p);
                const auto& bytes = std::get<2>(p);
                if (w > largest.width && bytes.size() == static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
                    largest = {w, h, bytes};
                }
            }
        } catch (const sdbus::Error&) {
            return;  // the item went away
        }
        std::lock_guard lock(mutex_);
        icons_.push_back(std::move(largest));
    }

    std::mutex mutex_;
    std::vector<std::string> items_;
    std::vector<TrayIconPicture> icons_;
    std::unique_ptr<sdbus::IConnection> iconConnection_;
    std::unique_ptr<sdbus::IProxy> icon_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

// Everything the app meets on a desktop, private: a data folder with a fixture database of
// `flows` connections, a session bus with a tray host, a system bus with systemd and a running
// filter host, and an X server. Needs root (the filter host's bus name).
struct AppSession {
    explicit AppSession(std::int64_t flows = 400) {
        fs::create_directories(shared);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        cg::fixture::ActivityFixtureOptions options;
        options.flowCount = flows;
        fixture = cg::fixture::writeActivityDatabase(shared / "flow.sqlite", options);
        systemd->set("loaded", "active", "enabled", static_cast<std::uint32_t>(::getpid()));
        environment = {
            "DISPLAY=" + x.display(),
            "QT_QPA_PLATFORM=xcb",
            "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress,
            "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus.address(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            // A home of its own: nothing of the person running it is read or written.
            "HOME=" + (dir.path() / "home").string(),
            "XDG_CONFIG_HOME=" + (dir.path() / "home/.config").string(),
            "XDG_DATA_HOME=" + (dir.path() / "home/.local/share").string(),
            "XDG_CACHE_HOME=" + (dir.path() / "home/.cache").string(),
            "CORVANEGUARD_SHARED_DIR=" + shared.string(),
            // The release check stays on this machine: nothing listens there.
            "BRENVIK_RELEASE_SERVICE_URL=https://127.0.0.1:9",
        };
    }

    cg::testing::TempDir dir;
    cg::fixture::ActivityFixture fixture;
    fs::path shared = dir.path() / "shared";
    fs::path runtime = dir.path() / "runtime";
    // The session bus first: the system bus's address is the one left in DBUS_SYSTEM_BUS_ADDRESS.
    cg::testing::PrivateBus sessionBus;
    std::string sessionAddress = [this] {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.address().c_str(), 1);
        return sessionBus.address();
    }();
    cg::testing::PrivateBus systemBus;
    FakeStatusNotifierWatcher tray;
    // Each may be let go before the app starts (a machine without systemd, without a host).
    std::optional<cg::testing::FakeSystemd> systemd{std::in_place};
    std::optional<cg::testing::FakeFilterHost> filterHost{std::in_place};
    Xvfb x{dir.path() / "xvfb.log"};
    std::vector<std::string> environment;
};

// A home of its own for the app with its automation service switched on: a fixture database of
// `flows` recent connections and private session and system buses. No display: offscreen.
struct AutomationHome {
    explicit AutomationHome(std::int64_t flows) {
        fs::create_directories(shared);
        fs::create_directories(config / "com.corvane.CorvaneGuard");
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        cg::fixture::ActivityFixtureOptions options;
        options.flowCount = flows;
        options.now = static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        fixture = cg::fixture::writeActivityDatabase(shared / "flow.sqlite", options);
        std::ofstream(config / "com.corvane.CorvaneGuard/defaults.json") << R"({"isAutomationServerEnabled": true})";
        environment = {
            "QT_QPA_PLATFORM=offscreen",
            "DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address(),
            "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus.address(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + config.string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "CORVANEGUARD_SHARED_DIR=" + shared.string(),
            // The release check stays on this machine: nothing listens there.
            "BRENVIK_RELEASE_SERVICE_URL=https://127.0.0.1:9",
            "BRENVIK_ENDPOINT_FILE=" + endpointFile().string(),
        };
    }

    // Where the app announces its automation server.
    fs::path endpointFile() const { return home / ".local/share/com.corvane.CorvaneGuard/automation-server.json"; }

    cg::testing::TempDir dir;
    fs::path shared = dir.path() / "shared";
    fs::path home = dir.path() / "home";
    fs::path config = home / ".config";
    fs::path runtime = dir.path() / "runtime";
    cg::testing::PrivateBus sessionBus;
    cg::testing::PrivateBus systemBus;
    cg::fixture::ActivityFixture fixture;
    std::vector<std::string> environment;
};

}  // namespace brenvik::testing
