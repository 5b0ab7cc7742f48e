// The automation tools end to end in network namespaces: the real filter host as root, the real
// app (offscreen, a private session bus) and curl as the unprivileged stand-in user, and
// brenvik-cli as that user reading what the app saw and deciding what the filter host holds.
// Needs root, network namespaces, iptables, dbus-daemon, curl, openssl and setpriv; skips
// otherwise.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_process.h"
#include "filter_host_sandbox.h"
#include "private_bus.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace brenvik::extension::testing;

constexpr const char* kHostname = "e2e.brenvik.test";
constexpr const char* kPort = "8443";

// The status stays -1 when the program could not be started, and value is a discarded JSON value
// when the output does not parse. Tests therefore assert the status before they index into value.
struct CLIRun {
    int status = -1;
    std::string output;
    json value;
};

class AutomationEndToEndTest : public ::testing::Test {
protected:
    // GTEST_SKIP and a failed ASSERT both return from here and keep the test body from running,
    // but TearDown still runs. The fields must therefore hold usable defaults from the start.
    void SetUp() override {
        for (const char* tool : {"curl", "openssl", "setpriv"}) {
            if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and netfilter";
        // The app's session bus first: the sandbox's system bus then owns DBUS_SYSTEM_BUS_ADDRESS.
        try {
            sessionBus_ = std::make_unique<cg::testing::PrivateBus>();
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no private bus: " << e.what();
        }
        if (auto why = sandbox_.setUp(); !why.empty()) GTEST_SKIP() << why;
        base_ = sandbox_.base();
        cert_ = base_ / "cert.pem";
        const auto key = base_ / "key.pem";
        // The certificate is self-signed and names the host in subjectAltName, which is where curl
        // looks for it. curlArgs() hands the same file to curl as its CA, so verification stays
        // on. With -nodes the key has no passphrase and the server starts without a prompt.
        ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert_.string(),
                       "-days", "1", "-subj", std::string("/CN=") + kHostname, "-addext", std::string("subjectAltName=DNS:") + kHostname},
                      sandbox_.commandLog()),
                  0)
            << readAll(sandbox_.commandLog());
        // With -www the server answers an HTTP request with a status page, so a plain GET from
        // curl ends with exit status 0.
        serverPid_ = spawn({"ip", "netns", "exec", sandbox_.serverNamespace(), "openssl", "s_server", "-accept", kPort, "-cert",
                            cert_.string(), "-key", key.string(), "-www", "-quiet"},
                           {}, base_ / "server.log");
        ASSERT_GT(serverPid_, 0);
        ASSERT_TRUE(sandbox_.startHost()) << readAll(sandbox_.hostLog());
        // An ASSERT inside startApp() returns only from that method. It still counts as a fatal
        // failure of SetUp, so the test body does not run.
        startApp();
    }

    void TearDown() override {
        if (appPid_ > 0) {
            ::kill(appPid_, SIGTERM);
            // Waiting for the exit also means that the app has finished writing its log before it
            // is printed below.
            wait(appPid_);
        }
        if (serverPid_ > 0) {
            ::kill(serverPid_, SIGTERM);
            wait(serverPid_);
        }
        // An empty base_ means that the sandbox was not set up and there are no logs to show. They
        // are printed before the sandbox is torn down.
        if (HasFailure() && !base_.empty()) {
            std::cerr << "---- app log\n" << readAll(base_ / "app.log") << "---- filter host log\n" << readAll(sandbox_.hostLog());
        }
        sandbox_.tearDown();
        sessionBus_.reset();
    }

    // The app as the stand-in user, with a home of its own. The filter host cannot adopt a folder
    // here (the stand-in user has no home and no seat), so the app's folder is the host's own:
    // the settings the app writes are the ones the host reads.
    void startApp() {
        appHome_ = base_ / "app-home";
        const auto data = appHome_ / ".local/share";
        const auto config = appHome_ / ".config/com.corvane.CorvaneGuard";
        fs::create_directories(data);
        fs::create_directories(config);
        fs::create_directories(appHome_ / "runtime");
        fs::create_symlink(sandbox_.home() / ".local/share/com.corvane.CorvaneGuard.NetworkExtension",
                           data / "com.corvane.CorvaneGuard");
        // The temporary stream closes at the end of this statement, so the settings are complete
        // on disk before the ownership changes and the app starts.
        std::ofstream(config / "defaults.json") << R"({"isAutomationServerEnabled": true})";
        for (const auto& entry : fs::recursive_directory_iterator(appHome_)) {
            // lchown changes the symlink itself, where chown would follow it and take over the
            // filter host's folder. The iterator does not descend through the link either, and it
            // leaves out appHome_ itself, which gets its own chown.
            ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
        }
        ASSERT_EQ(::chown(appHome_.c_str(), kUser, kUser), 0);
        ::chmod((appHome_ / "runtime").c_str(), 0700);
        environment_ = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "QT_QPA_PLATFORM=offscreen",
            "DBUS_SESSION_BUS_ADDRESS=" + sessionBus_->address(),
            "DBUS_SYSTEM_BUS_ADDRESS=" + sandbox_.privateBus().address(),
            "XDG_RUNTIME_DIR=" + (appHome_ / "runtime").string(),
            "HOME=" + appHome_.string(),
            "XDG_CONFIG_HOME=" + (appHome_ / ".config").string(),
            "XDG_DATA_HOME=" + data.string(),
            "XDG_CACHE_HOME=" + (appHome_ / ".cache").string(),
            "CORVANEGUARD_SHARED_DIR=" + sandbox_.shared().string(),
            "BRENVIK_RELEASE_SERVICE_URL=https://127.0.0.1:9",
        };
        appPid_ = spawn(sandbox_.inClient({BRENVIK_PROGRAM, "--automation-launch"}, true), environment_, base_ / "app.log");
        ASSERT_GT(appPid_, 0);
        const auto endpoint = data / "com.corvane.CorvaneGuard/automation-server.json";
        // Parsing without exceptions turns an empty or half-written file into a discarded value,
        // which is no object, so polling simply goes on until the app has written the whole file.
        ASSERT_TRUE(brenvik::testing::eventually([&] {
            const auto value = json::parse(readAll(endpoint), nullptr, false);
            return value.is_object() && value.value("enabled", false);
        })) << readAll(base_ / "app.log");
    }

    // brenvik-cli as the app's user, beside it.
    CLIRun cli(const std::string& tool, const json& arguments) {
        const auto out = base_ / "cli.out";
        std::error_code ec;
        // Output left by an earlier call must not be read as this call's answer, for instance when
        // the spawn fails.
        fs::remove(out, ec);
        const pid_t pid = spawn(sandbox_.inClient({BRENVIK_CLI, "call", tool, arguments.dump(), "--json", "--no-launch"}, true),
                                environment_, out);
        CLIRun result;
        result.status = pid > 0 ? wait(pid) : -1;
        result.output = readAll(out);
        result.value = json::parse(result.output, nullptr, false);
        return result;
    }

    // The --resolve option ties the host name to the server's address without DNS, while TLS and
    // the filter host still see the name. The 60 second limit outlasts the 30 seconds a test may
    // wait for a held connection.
    std::vector<std::string> curlArgs() {
        return sandbox_.inClient({"curl", "-sS", "-o", "/dev/null", "--max-time", "60", "--resolve",
                                  std::string(kHostname) + ":" + kPort + ":" + kServerAddress, "--cacert", cert_.string(),
                                  std::string("https://") + kHostname + ":" + kPort + "/"},
                                 true);
    }

    std::unique_ptr<cg::testing::PrivateBus> sessionBus_;
    FilterHostSandbox sandbox_{FilterHostSandbox::Options{BRENVIK_EXTENSION_PATH, "", {"NewFlowInsertedDatabaseNotification"}}};
    fs::path base_, cert_, appHome_;
    std::vector<std::string> environment_;
    pid_t serverPid_ = -1;
    pid_t appPid_ = -1;
};

TEST_F(AutomationEndToEndTest, TheAppsConnectionsToolShowsCurlsConnectionWithItsHostname) {
    // The count is taken before curl starts, so that the wait below looks only at notifications
    // that arrive from here on.
    const auto from = sandbox_.listener().count();
    ASSERT_EQ(run(curlArgs(), base_ / "curl.log"), 0) << readAll(base_ / "curl.log");
    ASSERT_TRUE(sandbox_.listener().waitFor("NewFlowInsertedDatabaseNotification", nullptr, from));

    const auto listed = cli("list_apps", {{"search", "curl"}});
    ASSERT_EQ(listed.status, 0) << listed.output;
    ASSERT_EQ(listed.value["total"], 1) << listed.output;
    EXPECT_EQ(listed.value["apps"][0]["name"], "curl") << listed.output;

    const auto connections = cli("get_app_connections", {{"app", "curl"}});
    ASSERT_EQ(connections.status, 0) << connections.output;
    ASSERT_EQ(connections.value["domains"].size(), 1u) << connections.output;
    const auto& row = connections.value["domains"][0];
    EXPECT_EQ(row["hostname"], kHostname) << connections.output;
    EXPECT_EQ(row["ip"], kServerAddress) << connections.output;
    EXPECT_EQ(row["status"], "allowed") << connections.output;
}

TEST_F(AutomationEndToEndTest, AHeldConnectionIsAllowedThroughThePendingToolsAndCompletes) {
    // The mode has to change before curl starts, or its connection could pass under the earlier
    // mode.
    const auto mode = cli("set_connection_mode", {{"mode", "require_approval"}});
    ASSERT_EQ(mode.status, 0) << mode.output;
    // Asked after the mode change on the same bus connection, the host answers only once it has
    // read the new mode.
    const auto none = cli("list_pending_connections", json::object());
    ASSERT_EQ(none.status, 0) << none.output;
    EXPECT_EQ(none.value["connection_mode"], "require_approval") << none.output;
    EXPECT_TRUE(none.value["pending"].empty()) << none.output;

    // Started in the background, because curl cannot finish until the connection is allowed
    // further down.
    const pid_t curl = spawn(curlArgs(), {}, base_ / "curl.log");
    ASSERT_GT(curl, 0);
    const auto waited = cli("wait_for_pending_connections", {{"timeout_seconds", 30}});
    ASSERT_EQ(waited.status, 0) << waited.output;
    ASSERT_EQ(waited.value["pending"].size(), 1u) << waited.output;
    const auto& pending = waited.value["pending"][0];
    // The path is resolved first, since /usr/bin or curl itself may be a symlink and the expected
    // value is the real file.
    EXPECT_EQ(pending["app"]["executable_path"], fs::canonical("/usr/bin/curl").string()) << waited.output;
    EXPECT_EQ(pending["app"]["uid"], kUser) << waited.output;
    // Still held: nothing lets it through before the answer.
    EXPECT_EQ(::waitpid(curl, nullptr, WNOHANG), 0);

    const auto allowed = cli("allow_pending_connections", {{"ids", {pending["id"]}}});
    EXPECT_EQ(allowed.status, 0) << allowed.output;
    // The WNOHANG check above returned 0 and so did not reap curl; its exit status is still there
    // to collect.
    EXPECT_EQ(wait(curl), 0) << readAll(base_ / "curl.log");
}

}  // namespace
