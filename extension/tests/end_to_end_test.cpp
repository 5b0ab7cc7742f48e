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
#include <sched.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sstream>
#include <thread>

#include "approval/interactive_connection_alerts.h"
#include "database/recent_blocked_service.h"
#include "filter_configuration.h"
#include "filter_manager.h"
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

// "key=value key=value" as a peer prints it.
std::map<std::string, long> keyValues(const std::string& line) {
    std::map<std::string, long> out;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = std::stol(word.substr(eq + 1));
    }
    return out;
}

// Runs fn on a thread that lives in the named network namespace (sysctls read there are its own).
void inNetns(const std::string& name, const std::function<void()>& fn) {
    std::thread thread([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        fn();
    });
    thread.join();
}

// A program whose first output line says it is ready; its output is read through a pipe.
class Peer {
public:
    Peer(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        in_ = ::fdopen(fds[0], "r");
    }
    ~Peer() { stop(); }
    // The next line it prints (blocks until it does or ends).
    std::string line() {
        char buffer[512];
        if (!in_ || !std::fgets(buffer, sizeof buffer, in_)) return {};
        return buffer;
    }
    // Stops it and returns its last line.
    std::string stop() {
        if (pid_ <= 0) return {};
        ::kill(pid_, SIGTERM);
        std::string last, next;
        while (!(next = line()).empty()) last = next;
        wait(pid_);
        pid_ = -1;
        if (in_) std::fclose(in_);
        in_ = nullptr;
        return last;
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
};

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

    void startHost(std::vector<std::string> moreEnvironment = {}) {
        auto from = listener_->count();
        std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home_.string(),
                                                "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                                "CORVANEGUARD_SHARED_DIR=" + shared_.string(),
                                                "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(), "BRENVIK_LOG_STDERR=1"};
        environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
        hostPid_ = spawn({"ip", "netns", "exec", client_, BRENVIK_EXTENSION_PATH}, environment, base_ / "host.log");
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

    std::vector<std::string> inClient(std::vector<std::string> args, bool asNobody = false) {
        std::vector<std::string> out = {"ip", "netns", "exec", client_};
        if (asNobody) out.insert(out.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }

    // A peer server in the server's namespace, ready when this returns.
    std::unique_ptr<Peer> startServer(std::vector<std::string> args) {
        std::vector<std::string> full = {"ip", "netns", "exec", server_, BRENVIK_E2E_PEER};
        full.insert(full.end(), args.begin(), args.end());
        auto peer = std::make_unique<Peer>(full);
        EXPECT_EQ(peer->line(), "listening\n");
        return peer;
    }

    // Runs a peer client in the client's namespace; its summary line as numbers.
    std::map<std::string, long> client(std::vector<std::string> args, bool asNobody = false) {
        args.insert(args.begin(), BRENVIK_E2E_PEER);
        auto out = base_ / "peer.out";
        std::error_code ec;
        fs::remove(out, ec);
        const int status = run(inClient(args, asNobody), out);
        EXPECT_EQ(status, 0) << readAll(out);
        std::string text = readAll(out);
        const auto lastLine = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
        return keyValues(lastLine == std::string::npos ? text : text.substr(lastLine + 1));
    }

    // TLS hellos to the server's peer port with a name; the summary of how they ended.
    std::map<std::string, long> hellos(const std::string& name, int port, std::vector<std::string> more = {}, bool asNobody = false) {
        std::vector<std::string> args = {"hello", "--host", kServerAddress, "--port", std::to_string(port), "--sni", name};
        args.insert(args.end(), more.begin(), more.end());
        return client(args, asNobody);
    }

    void blockHostnames(const std::vector<std::string>& names) {
        std::vector<cg::BlockRule> rules;
        for (const auto& n : names) rules.emplace_back(n);
        setSettings(true, rules, cg::ConnectionHandlingMode::allowAll);
        postAsUser("BlockRuleDataIsUpdatedFromMainApp", nlohmann::json::object());
    }

    void stopHost(int signal = SIGTERM) {
        ASSERT_GT(hostPid_, 0);
        ::kill(hostPid_, signal);
        const int status = wait(hostPid_);
        hostPid_ = -1;
        if (signal == SIGTERM) {
            EXPECT_EQ(status, 0) << readAll(base_ / "host.log");
        }
    }

    std::string conntrackAccounting() {
        std::string value;
        inNetns(client_, [&] {
            std::ifstream in("/proc/sys/net/netfilter/nf_conntrack_acct");
            std::getline(in, value);
        });
        return value;
    }

    std::size_t hostLogLines(const std::string& text) {
        std::istringstream log(readAll(base_ / "host.log"));
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);) n += line.find(text) != std::string::npos;
        return n;
    }

    std::vector<std::string> statusNotes() {
        auto connection = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*connection, "com.corvane.CorvaneGuard.NetworkExtension", kFilterManagerPath);
        return proxy->getProperty("StatusNotes").onInterface(kFilterManagerInterface).get<std::vector<std::string>>();
    }

    // Waits, announcement by announcement, until the database answers the query as expected.
    bool waitForDatabase(const std::function<bool(SQLite::Database&)>& done) {
        for (;;) {
            auto from = listener_->count();
            try {
                SQLite::Database db((shared_ / "flow.sqlite").string(), SQLite::OPEN_READONLY);
                if (done(db)) return true;
            } catch (const SQLite::Exception&) {
                // Not there yet.
            }
            if (!listener_->waitFor("NewFlowInsertedDatabaseNotification", nullptr, from)) return false;
        }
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

// ---- the host under attack and damage ----

constexpr int kPeerPort = 9443;
constexpr const char* kAllowedName = "allowed.e2e.test";
constexpr const char* kBlockedName = "blocked.e2e.test";

// A new connection from the ports of an earlier, allowed one is decided on its own name.
TEST_F(EndToEndTest, ReusedPortsWithABlockedNameAfterAnAllowedOneAreBlocked) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    blockHostnames({kBlockedName});
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(hellos(kAllowedName, kPeerPort, {"--local-port", "41000"})["answered"], 1) << round;
        auto blocked = hellos(kBlockedName, kPeerPort, {"--local-port", "41000"});
        EXPECT_EQ(blocked["answered"], 0) << "the blocked name got through on reused ports, round " << round;
        EXPECT_EQ(blocked["reset"] + blocked["refused"], 1) << round;
    }
    EXPECT_EQ(keyValues(server->stop())["hellos"], 3);
}

// An unprivileged program opening many connections at once gets none through to a blocked
// host: beyond what the host can decide at once, connections wait or are retried.
TEST_F(EndToEndTest, ABurstOfConnectionsToABlockedHostGetsNoneThrough) {
    if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    blockHostnames({kBlockedName});
    auto burst = hellos(kBlockedName, kPeerPort, {"--count", "1500", "--timeout", "120"}, true);
    EXPECT_EQ(burst["answered"], 0);
    EXPECT_EQ(burst["unstarted"], 0);
    EXPECT_EQ(burst["timedout"], 0);
    EXPECT_EQ(keyValues(server->stop())["hellos"], 0) << "a hello reached the server";
}

// A connection table filled with flows still gives the blocked host its verdict.
TEST_F(EndToEndTest, AFullConnectionTableKeepsTheBlockedHostBlocked) {
    if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    stopHost();
    startHost({"BRENVIK_CONNECTION_TABLE_SIZE=256"});
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    auto udp = startServer({"serve-udp", "--host", kServerAddress, "--port", "9999"});
    blockHostnames({kBlockedName});
    EXPECT_EQ(client({"udp-flood", "--host", kServerAddress, "--port", "9999", "--count", "2000"}, true)["sent"], 2000);
    auto blocked = hellos(kBlockedName, kPeerPort);
    EXPECT_EQ(blocked["answered"], 0);
    EXPECT_EQ(hellos(kAllowedName, kPeerPort)["answered"], 1);
    EXPECT_EQ(keyValues(server->stop())["hellos"], 1);
}

// An unreadable configuration never turns filtering off: the last good one is used, and
// without one filtering is on; the log and the status notes say so.
TEST_F(EndToEndTest, ACorruptConfigurationKeepsFilteringOn) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    blockHostnames({kBlockedName});
    const auto file = shared_ / FilterConfigurationStore::kFileName;
    const auto lastGood = FilterConfigurationStore(file).lastGoodFile();
    ASSERT_TRUE(fs::exists(lastGood));
    for (const bool keepLastGood : {true, false}) {
        SCOPED_TRACE(keepLastGood ? "with the last good configuration" : "without one");
        stopHost();
        cg::testing::writeFile(file, std::string("{\"Enabled\": tr\x00\xff", 16));
        if (!keepLastGood) fs::remove(lastGood);
        startHost();
        EXPECT_NE(rulesInClientNamespace().find("BRENVIK"), std::string::npos) << "filtering is off";
        EXPECT_EQ(hellos(kBlockedName, kPeerPort)["answered"], 0);
        const auto expected = keepLastGood ? FilterConfigurationStore::kUsingLastGood
                                           : FilterConfigurationStore::kFilteringOnWithoutConfiguration;
        EXPECT_EQ(statusNotes(), std::vector<std::string>{expected});
        EXPECT_GE(hostLogLines("Unreadable filter configuration"), 1u);
    }
}

// Turning conntrack accounting on survives a crash: the next run's stop hands the old value back.
TEST_F(EndToEndTest, CrashRestartAndStopRestoreConntrackAccounting) {
    EXPECT_EQ(conntrackAccounting(), "1");
    stopHost(SIGKILL);
    EXPECT_EQ(conntrackAccounting(), "1");
    startHost();
    EXPECT_EQ(conntrackAccounting(), "1");
    stopHost();
    EXPECT_EQ(conntrackAccounting(), "0");
    EXPECT_FALSE(fs::exists(shared_ / "conntrack_acct.original"));
}

// A damaged activity database is moved aside, a new one is started, and recording goes on.
TEST_F(EndToEndTest, ADamagedDatabaseIsReplacedAndRecordingResumes) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    stopHost();
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(shared_ / (std::string("flow.sqlite") + suffix));
    cg::testing::writeFile(shared_ / "flow.sqlite", std::string(32768, '\x17'));
    startHost();
    EXPECT_EQ(hostLogLines("was damaged"), 1u);
    bool movedAside = false;
    for (const auto& entry : fs::directory_iterator(shared_)) {
        movedAside = movedAside || entry.path().filename().string().rfind("flow.sqlite.damaged-", 0) == 0;
    }
    EXPECT_TRUE(movedAside);
    EXPECT_EQ(hellos(kAllowedName, kPeerPort)["answered"], 1);
    EXPECT_TRUE(waitForDatabase([](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT COUNT(*) FROM flow WHERE hostname = ?");
        query.bind(1, kAllowedName);
        return query.executeStep() && query.getColumn(0).getInt() == 1;
    }));
    EXPECT_EQ(hostLogLines("Failed to insert records"), 0u);
}

// Two names on one address: each row gets the bytes of its own connection.
TEST_F(EndToEndTest, BytesOfEachConnectionGoToTheRowOfItsName) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", "9443:20000", "--port", "9444:300000"});
    auto one = hellos("one.e2e.test", 9443, {"--send", "5000", "--expect", "20000"});
    auto two = hellos("two.e2e.test", 9444, {"--send", "100", "--expect", "300000"});
    ASSERT_EQ(one["answered"], 1);
    ASSERT_EQ(two["answered"], 1);
    struct Row {
        long sent = 0;
        long received = 0;
    };
    auto within = [](long stored, long payload) {
        // The kernel counts whole packets: payload plus headers, a few percent more.
        return stored >= payload && stored <= payload + payload / 10 + 8192;
    };
    std::map<std::string, Row> rows;
    const bool matched = waitForDatabase([&](SQLite::Database& db) {
        rows.clear();
        SQLite::Statement query(db, "SELECT hostname, CAST(bytesSent AS INTEGER), CAST(bytesReceived AS INTEGER) FROM flow WHERE ip = ?");
        query.bind(1, kServerAddress);
        while (query.executeStep()) rows[query.getColumn(0).getString()] = {query.getColumn(1).getInt64(), query.getColumn(2).getInt64()};
        return rows.size() == 2 && within(rows["one.e2e.test"].received, one["received"]) &&
               within(rows["two.e2e.test"].received, two["received"]) && within(rows["one.e2e.test"].sent, one["sent"]) &&
               within(rows["two.e2e.test"].sent, two["sent"]);
    });
    EXPECT_TRUE(matched) << "one: " << rows["one.e2e.test"].sent << "/" << rows["one.e2e.test"].received << " for "
                         << one["sent"] << "/" << one["received"] << "; two: " << rows["two.e2e.test"].sent << "/"
                         << rows["two.e2e.test"].received << " for " << two["sent"] << "/" << two["received"];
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
