// The filter host end to end, in network namespaces made here: a TLS server in one, the filter
// host and curl in the other, a private bus between the host and this test. Needs root, network
// namespaces, iptables with the NFQUEUE target, curl, openssl and dbus-daemon; skips otherwise.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <SQLiteCpp/SQLiteCpp.h>

#include "approval/interactive_connection_alerts.h"
#include "database/recent_blocked_service.h"
#include "filter_configuration.h"
#include "flow/app_setting_service.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/file_service.h"
#include "platform/bus.h"
#include "platform/defaults.h"
#include "private_bus.h"
#include "temp_dir.h"

extern char** environ;

namespace brenvik::extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHostname = "e2e.brenvik.test";
constexpr const char* kServerAddress = "10.203.0.2";
constexpr const char* kClientAddress = "10.203.0.1";
constexpr const char* kPort = "8443";
// The stand-in for the adopted user: the bus daemon knows nobody.
constexpr uid_t kUser = 65534;
// A safety net for a broken run, never a measurement: every wait ends on an event.
constexpr auto kFailsafe = 60s;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; its output goes to the log.
int run(const std::vector<std::string>& args, const fs::path& log) { return wait(spawn(args, {}, log)); }

bool onPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        auto candidate = fs::path(dirs.substr(start, end - start)) / tool;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every notification the test hears, with a wait for the next that fits.
class Listener {
public:
    explicit Listener(std::shared_ptr<cg::platform::DistributedBus> bus) : bus_(std::move(bus)) {}

    void listen(std::string_view name) {
        subscriptions_.push_back(bus_->observe(name, [this](std::string_view n, const nlohmann::json& info, const cg::platform::BusSender& sender) {
            std::lock_guard lock(mutex_);
            heard_.push_back({std::string(n), info, sender});
            cv_.notify_all();
        }));
    }

    struct Heard {
        std::string name;
        nlohmann::json userInfo;
        cg::platform::BusSender sender;
    };

    // The first notification from index `from` on that fits; nothing after the failsafe.
    std::optional<Heard> waitFor(std::string_view name, const std::function<bool(const Heard&)>& fits, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<Heard> found;
        cv_.wait_for(lock, kFailsafe, [&] {
            for (std::size_t i = from; i < heard_.size(); ++i) {
                if (heard_[i].name == name && (!fits || fits(heard_[i]))) {
                    found = heard_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return heard_.size();
    }

private:
    std::shared_ptr<cg::platform::DistributedBus> bus_;
    std::vector<cg::platform::BusSubscription> subscriptions_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Heard> heard_;
};

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and netfilter";
        for (const char* tool : {"ip", "iptables", "iptables-save", "ip6tables-save", "curl", "openssl", "dbus-daemon"}) {
            if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        base_ = fs::canonical(temp_.path());
        ::chmod(base_.c_str(), 0755);
        log_ = base_ / "commands.log";
        const auto tag = std::to_string(::getpid());
        client_ = "bvk-c-" + tag;
        server_ = "bvk-s-" + tag;
        if (run({"ip", "netns", "add", client_}, log_) != 0) GTEST_SKIP() << "network namespaces are not available";
        namespaces_.push_back(client_);
        ASSERT_EQ(run({"ip", "netns", "add", server_}, log_), 0);
        namespaces_.push_back(server_);
        const std::string vc = "bvkc" + tag, vs = "bvks" + tag;
        ASSERT_EQ(run({"ip", "link", "add", vc, "netns", client_, "type", "veth", "peer", "name", vs, "netns", server_}, log_), 0)
            << readAll(log_);
        ASSERT_EQ(run({"ip", "-n", client_, "addr", "add", std::string(kClientAddress) + "/24", "dev", vc}, log_), 0);
        ASSERT_EQ(run({"ip", "-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", vs}, log_), 0);
        for (const auto& [ns, dev] : {std::pair{client_, vc}, std::pair{server_, vs}}) {
            ASSERT_EQ(run({"ip", "-n", ns, "link", "set", dev, "up"}, log_), 0);
            ASSERT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "up"}, log_), 0);
        }
        if (run({"ip", "netns", "exec", client_, "iptables", "-t", "filter", "-L", "-n"}, log_) != 0) {
            GTEST_SKIP() << "iptables does not work in a network namespace here";
        }

        // A server certificate for the test name, made now.
        cert_ = base_ / "cert.pem";
        auto key = base_ / "key.pem";
        ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert_.string(),
                       "-days", "1", "-subj", std::string("/CN=") + kHostname, "-addext", std::string("subjectAltName=DNS:") + kHostname},
                      log_),
                  0)
            << readAll(log_);
        serverPid_ = spawn({"ip", "netns", "exec", server_, "openssl", "s_server", "-accept", kPort, "-cert", cert_.string(), "-key",
                            key.string(), "-www", "-quiet"},
                           {}, base_ / "server.log");
        ASSERT_GT(serverPid_, 0);

        bus_ = std::make_unique<cg::testing::PrivateBus>();
        std::string error;
        testBus_ = cg::platform::connectSystemBus(false, &error);
        ASSERT_TRUE(testBus_) << error;
        listener_ = std::make_unique<Listener>(testBus_);
        for (const char* name : {"RequestExchangeDataFromNetworkExtensionNotification", "NewFlowInsertedDatabaseNotification",
                                 "RecentBlockedHistoryStoreDidChangeNotification", "InteractiveConnectionAlertsDidChangeNotification",
                                 "InteractiveConnectionDecisionAcknowledgementNotification", "BlockRuleDataIsUpdatedFromMainApp",
                                 "ConnectionPolicyDataIsUpdatedFromMainApp", "DatabaseIsReadyToUseNotification",
                                 "InteractiveConnectionDecisionNotification", "InteractiveConnectionAlertsSnapshotRequestNotification"}) {
            listener_->listen(name);
        }

        // The host's folders: the shared one, and its own settings folder, which belongs to the
        // stand-in user so that user's posts are believed.
        shared_ = base_ / "shared";
        home_ = base_ / "home";
        fs::create_directories(shared_);
        ownFolder_ = home_ / ".local/share/com.corvane.CorvaneGuard.NetworkExtension";
        fs::create_directories(ownFolder_);
        ASSERT_EQ(::chown(ownFolder_.c_str(), kUser, kUser), 0);
        ::chmod(ownFolder_.c_str(), 0700);
        FilterConfiguration enabled;
        enabled.enabled = true;
        ASSERT_TRUE(FilterConfigurationStore(shared_ / FilterConfigurationStore::kFileName).save(enabled));

        // This process writes the settings the way the app does, into the host's folder.
        cg::DistributedNotificationCenter::setDefaultCenter(std::make_shared<cg::DistributedNotificationCenter>(nullptr, cg::DistributedNotificationCenter::Options{}));
        cg::FileService::Configuration files;
        files.bundleIdentifier = std::string(cg::FileService::kNetworkExtensionBundleIdentifier);
        files.sharedFolder = shared_;
        files.applicationSupportBase = home_ / ".local/share";
        files.defaults = std::make_shared<cg::platform::DefaultsStore>(base_ / "test-defaults.json");
        cg::FileService::setShared(std::make_shared<cg::FileService>(files));
        setSettings(false, {}, cg::ConnectionHandlingMode::allowAll);

        startHost();
    }

    void TearDown() override {
        if (hostPid_ > 0) {
            ::kill(hostPid_, SIGTERM);
            wait(hostPid_);
        }
        if (serverPid_ > 0) {
            ::kill(serverPid_, SIGTERM);
            wait(serverPid_);
        }
        for (const auto& ns : namespaces_) run({"ip", "netns", "del", ns}, log_);
        listener_.reset();
        testBus_.reset();
        bus_.reset();
        cg::FileService::setShared(nullptr);
        if (HasFailure()) {
            std::cerr << "---- filter host log\n" << readAll(base_ / "host.log") << "---- commands\n" << readAll(log_);
        }
    }

    void startHost() {
        auto from = listener_->count();
        hostPid_ = spawn({"ip", "netns", "exec", client_, BRENVIK_EXTENSION_PATH},
                         {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                          "CORVANEGUARD_SHARED_DIR=" + shared_.string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(),
                          "BRENVIK_LOG_STDERR=1"},
                         base_ / "host.log");
        ASSERT_GT(hostPid_, 0);
        // The host asks for the app's folder once its rules and queue are in place.
        ASSERT_TRUE(listener_->waitFor("RequestExchangeDataFromNetworkExtensionNotification", nullptr, from)) << readAll(base_ / "host.log");
    }

    void setSettings(bool blockListOn, const std::vector<cg::BlockRule>& rules, cg::ConnectionHandlingMode mode) {
        auto& settings = cg::AppSettingService::shared();
        ASSERT_TRUE(settings.setIsBlockListEnabled(blockListOn));
        ASSERT_TRUE(settings.setBlockRules(rules));
        ASSERT_TRUE(settings.setConnectionHandlingMode(mode));
        // Programs from the distribution's packages (curl) would otherwise pass without asking.
        ASSERT_TRUE(settings.setAllowApplePrograms(false));
    }

    // Posts as the stand-in user and returns once the host has handled it: a snapshot request
    // posted after it is answered only after everything before it.
    void postAsUser(const std::string& name, const nlohmann::json& userInfo) {
        auto from = listener_->count();
        pid_t poster = cg::testing::startProgram({BUS_POST_HELPER, std::to_string(kUser), name, userInfo.dump()});
        ASSERT_GT(poster, 0);
        bool heard = static_cast<bool>(listener_->waitFor(name, nullptr, from));
        auto afterPost = listener_->count();
        pid_t fence = cg::testing::startProgram(
            {BUS_POST_HELPER, std::to_string(kUser), "InteractiveConnectionAlertsSnapshotRequestNotification", "{}"});
        // The fence's own post first (so it waits for the release), then an answer after it.
        bool fenced = static_cast<bool>(listener_->waitFor("InteractiveConnectionAlertsSnapshotRequestNotification", nullptr, afterPost));
        auto afterFence = listener_->count();
        bool answered = fenced && listener_->waitFor("InteractiveConnectionAlertsDidChangeNotification", nullptr, afterFence);
        testBus_->post("HelperRelease", nlohmann::json::object());
        EXPECT_EQ(cg::testing::waitProgram(poster), 0);
        EXPECT_EQ(cg::testing::waitProgram(fence), 0);
        ASSERT_TRUE(heard) << name;
        ASSERT_TRUE(answered) << "the filter host did not answer after " << name;
    }

    std::vector<std::string> curlArgs() {
        return {"ip", "netns", "exec", client_, "curl", "-sS", "-o", "/dev/null", "--max-time", "120",
                "--resolve", std::string(kHostname) + ":" + kPort + ":" + kServerAddress, "--cacert", cert_.string(),
                std::string("https://") + kHostname + ":" + kPort + "/"};
    }

    std::string rulesInClientNamespace() {
        auto out = base_ / "rules.txt";
        std::error_code ec;
        fs::remove(out, ec);
        run({"ip", "netns", "exec", client_, "iptables-save"}, out);
        run({"ip", "netns", "exec", client_, "ip6tables-save"}, out);
        return readAll(out);
    }

    cg::testing::TempDir temp_;
    fs::path base_, log_, cert_, shared_, home_, ownFolder_;
    std::string client_, server_;
    std::vector<std::string> namespaces_;
    pid_t serverPid_ = -1;
    pid_t hostPid_ = -1;
    std::unique_ptr<cg::testing::PrivateBus> bus_;
    std::shared_ptr<cg::platform::DistributedBus> testBus_;
    std::unique_ptr<Listener> listener_;
};

TEST_F(EndToEndTest, AllowedConnectionIsRecordedWithItsProgramAndTLSHostname) {
    auto from = listener_->count();
    ASSERT_EQ(run(curlArgs(), base_ / "curl.log"), 0) << readAll(base_ / "curl.log");
    ASSERT_TRUE(listener_->waitFor("NewFlowInsertedDatabaseNotification", nullptr, from));

    SQLite::Database db((shared_ / "flow.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db,
                            "SELECT process.executablePath, flow.hostname, flow.hostnameSource FROM flow "
                            "JOIN process ON process.id = flow.parentProcessID WHERE flow.ip = ?");
    query.bind(1, kServerAddress);
    ASSERT_TRUE(query.executeStep()) << "no flow to " << kServerAddress;
    EXPECT_EQ(query.getColumn(0).getString(), fs::canonical("/usr/bin/curl").string());
    EXPECT_EQ(query.getColumn(1).getString(), kHostname);
    EXPECT_EQ(query.getColumn(2).getString(), "sni");
}

TEST_F(EndToEndTest, BlockListRuleForTheHostnameBlocksTheNextConnectionAndIsRemembered) {
    ASSERT_EQ(run(curlArgs(), base_ / "curl.log"), 0) << readAll(base_ / "curl.log");

    setSettings(true, {cg::BlockRule(std::string(kHostname))}, cg::ConnectionHandlingMode::allowAll);
    postAsUser("BlockRuleDataIsUpdatedFromMainApp", nlohmann::json::object());

    auto from = listener_->count();
    EXPECT_NE(run(curlArgs(), base_ / "curl.log"), 0) << "the blocked connection went through";
    ASSERT_TRUE(listener_->waitFor("RecentBlockedHistoryStoreDidChangeNotification", nullptr, from));
    auto entries = cg::RecentBlockedFileStore(shared_ / "recent_blocked.json").load();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].destination.hostname.value_or(""), kHostname);
    EXPECT_EQ(entries[0].process.executablePath, fs::canonical("/usr/bin/curl").string());
}

TEST_F(EndToEndTest, RequireApprovalHoldsTheConnectionUntilTheDecisionArrives) {
    setSettings(false, {}, cg::ConnectionHandlingMode::askUnknown);
    postAsUser("ConnectionPolicyDataIsUpdatedFromMainApp", nlohmann::json::object());

    auto from = listener_->count();
    pid_t curl = spawn(curlArgs(), {}, base_ / "curl.log");
    ASSERT_GT(curl, 0);
    auto alerts = listener_->waitFor(
        "InteractiveConnectionAlertsDidChangeNotification",
        [](const Listener::Heard& h) {
            auto payload = cg::InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(h.userInfo.value("alertsJSON", ""));
            return payload && !payload->alerts.empty();
        },
        from);
    ASSERT_TRUE(alerts) << "no alert for the waiting connection";
    auto payload = cg::InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(alerts->userInfo["alertsJSON"].get<std::string>());
    const auto& alert = payload->alerts.front();
    EXPECT_EQ(alert.process.executablePath, fs::canonical("/usr/bin/curl").string());
    // Still waiting: nothing lets it through before the answer.
    EXPECT_EQ(::waitpid(curl, nullptr, WNOHANG), 0);

    cg::InteractiveConnectionDecision decision;
    decision.id = cg::UUID::random();
    decision.alertID = alert.id;
    decision.action = cg::InteractiveConnectionDecisionAction::allow;
    decision.scope = cg::InteractiveConnectionDecisionScope::application;
    decision.process = alert.process;
    decision.createdAt = 1;
    auto beforeDecision = listener_->count();
    postAsUser("InteractiveConnectionDecisionNotification",
               {{"decisionJSON", cg::approvalJSONText(cg::InteractiveConnectionDecisionPayload{decision}.toJSON())}});
    auto ack = listener_->waitFor("InteractiveConnectionDecisionAcknowledgementNotification", nullptr, beforeDecision);
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->userInfo.value("acknowledgementJSON", "").find("applied"), std::string::npos);
    EXPECT_EQ(wait(curl), 0) << readAll(base_ / "curl.log");
}

TEST_F(EndToEndTest, RulesAreGoneAfterTheHostStops) {
    EXPECT_NE(rulesInClientNamespace().find("BRENVIK"), std::string::npos) << "no rules while running";
    ::kill(hostPid_, SIGTERM);
    EXPECT_EQ(wait(hostPid_), 0) << readAll(base_ / "host.log");
    hostPid_ = -1;
    EXPECT_EQ(rulesInClientNamespace().find("BRENVIK"), std::string::npos) << rulesInClientNamespace();
    // Connections pass again without the host.
    EXPECT_EQ(run(curlArgs(), base_ / "curl.log"), 0) << readAll(base_ / "curl.log");
}

// Needs no namespaces: the host refuses to start without root.
TEST(FilterHostProgramTest, RefusesToRunWithoutRoot) {
    cg::testing::TempDir temp;
    ::chmod(temp.path().c_str(), 0777);
    auto log = temp.path() / "host.log";
    std::vector<std::string> args = {BRENVIK_EXTENSION_PATH};
    if (::geteuid() == 0) {
        if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
        args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BRENVIK_EXTENSION_PATH};
    }
    pid_t pid = spawn(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + temp.path().string(), "BRENVIK_LOG_STDERR=1"}, log);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait(pid), 1);
    EXPECT_NE(readAll(log).find("brenvik-extension: must run as root"), std::string::npos) << readAll(log);
}

}  // namespace
}  // namespace brenvik::extension
