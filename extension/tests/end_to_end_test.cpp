// The filter host end to end, in network namespaces made here: servers in one, the filter host
// and the clients in the other, a private bus between the host and this test. Needs root, network
// namespaces, iptables with the NFQUEUE target, curl, openssl and dbus-daemon; skips otherwise.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>
#include <SQLiteCpp/SQLiteCpp.h>

#include "approval/interactive_connection_alerts.h"
#include "blocklist/blocklist_compiler.h"
#include "database/recent_blocked_service.h"
#include "filter_configuration.h"
#include "filter_host_sandbox.h"
#include "flow/app_setting_service.h"
#include "flow/blocklist_subscription.h"
#include "foundation/file_service.h"
#include "private_bus.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRENVIK_SANITIZED_HOST 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENVIK_SANITIZED_HOST 1
#endif
#endif

namespace brenvik::extension {
namespace {

// A sanitized host (with the fuzzers' coverage hooks) decides several times slower than the one
// users run; the plain build's run of these tests holds the tight time bounds.
#ifdef BRENVIK_SANITIZED_HOST
constexpr const char* kBurstTimeoutSeconds = "5";
constexpr long kFirstAnswerMicroseconds = 500000;
#else
constexpr const char* kBurstTimeoutSeconds = "1";
constexpr long kFirstAnswerMicroseconds = 100000;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

constexpr const char* kHostname = "e2e.brenvik.test";
constexpr const char* kPort = "8443";

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"curl", "openssl"}) {
            if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        if (auto why = sandbox_.setUp(); !why.empty()) GTEST_SKIP() << why;
        base_ = sandbox_.base();
        shared_ = sandbox_.shared();
        // A server certificate for the test name, made now.
        cert_ = base_ / "cert.pem";
        auto key = base_ / "key.pem";
        ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert_.string(),
                       "-days", "1", "-subj", std::string("/CN=") + kHostname, "-addext", std::string("subjectAltName=DNS:") + kHostname},
                      sandbox_.commandLog()),
                  0)
            << readAll(sandbox_.commandLog());
        serverPid_ = spawn({"ip", "netns", "exec", sandbox_.serverNamespace(), "openssl", "s_server", "-accept", kPort, "-cert",
                            cert_.string(), "-key", key.string(), "-www", "-quiet"},
                           {}, base_ / "server.log");
        ASSERT_GT(serverPid_, 0);
        startHost();
    }

    void TearDown() override {
        if (serverPid_ > 0) {
            ::kill(serverPid_, SIGTERM);
            wait(serverPid_);
        }
        if (HasFailure() && !base_.empty()) {
            std::cerr << "---- filter host log\n" << readAll(sandbox_.hostLog()) << "---- commands\n" << readAll(sandbox_.commandLog());
        }
        sandbox_.tearDown();
    }

    void startHost(std::vector<std::string> moreEnvironment = {}) {
        ASSERT_TRUE(sandbox_.startHost(moreEnvironment)) << readAll(sandbox_.hostLog());
    }

    void stopHost(int signal = SIGTERM) {
        ASSERT_TRUE(sandbox_.hostRunning());
        const int status = sandbox_.stopHost(signal);
        if (signal == SIGTERM) {
            EXPECT_EQ(status, 0) << readAll(sandbox_.hostLog());
        }
    }

    void setSettings(bool blockListOn, const std::vector<cg::BlockRule>& rules, cg::ConnectionHandlingMode mode) {
        ASSERT_TRUE(sandbox_.setSettings(blockListOn, rules, mode));
    }

    // Posts as the stand-in user and returns once the host has handled it: a snapshot request
    // posted after it is answered only after everything before it.
    void postAsUser(const std::string& name, const nlohmann::json& userInfo) {
        auto& listener = sandbox_.listener();
        auto from = listener.count();
        pid_t poster = cg::testing::startProgram({BUS_POST_HELPER, std::to_string(kUser), name, userInfo.dump()});
        ASSERT_GT(poster, 0);
        bool heard = static_cast<bool>(listener.waitFor(name, nullptr, from));
        auto afterPost = listener.count();
        pid_t fence = cg::testing::startProgram(
            {BUS_POST_HELPER, std::to_string(kUser), "InteractiveConnectionAlertsSnapshotRequestNotification", "{}"});
        // The fence's own post first (so it waits for the release), then an answer after it.
        // The answer may be heard before this thread looks again: it is searched from just after
        // the fence, never from what has been heard by then.
        const auto fenceHeard = listener.waitFor("InteractiveConnectionAlertsSnapshotRequestNotification", nullptr, afterPost);
        bool answered = fenceHeard &&
                        listener.waitFor("InteractiveConnectionAlertsDidChangeNotification", nullptr, fenceHeard->index + 1);
        sandbox_.bus()->post("HelperRelease", nlohmann::json::object());
        EXPECT_EQ(cg::testing::waitProgram(poster), 0);
        EXPECT_EQ(cg::testing::waitProgram(fence), 0);
        ASSERT_TRUE(heard) << name;
        ASSERT_TRUE(answered) << "the filter host did not answer after " << name;
    }

    std::vector<std::string> curlArgs() {
        return sandbox_.inClient({"curl", "-sS", "-o", "/dev/null", "--max-time", "120", "--resolve",
                                  std::string(kHostname) + ":" + kPort + ":" + kServerAddress, "--cacert", cert_.string(),
                                  std::string("https://") + kHostname + ":" + kPort + "/"});
    }

    std::unique_ptr<Peer> startServer(std::vector<std::string> args) {
        auto peer = sandbox_.startServer(std::move(args));
        EXPECT_TRUE(peer) << "a peer server did not start";
        return peer;
    }

    std::map<std::string, long> client(std::vector<std::string> args, bool asNobody = false) {
        auto result = sandbox_.client(std::move(args), asNobody);
        EXPECT_FALSE(result.empty()) << "a peer client failed: " << readAll(base_ / "peer.out");
        return result;
    }

    // TLS hellos to the server's peer port with a name; the summary of how they ended.
    std::map<std::string, long> hellos(const std::string& name, int port, std::vector<std::string> more = {}, bool asNobody = false,
                                       const char* address = kServerAddress) {
        std::vector<std::string> args = {"hello", "--host", address, "--port", std::to_string(port), "--sni", name};
        args.insert(args.end(), more.begin(), more.end());
        return client(args, asNobody);
    }

    void blockHostnames(const std::vector<std::string>& names) {
        std::vector<cg::BlockRule> rules;
        for (const auto& n : names) rules.emplace_back(n);
        setSettings(true, rules, cg::ConnectionHandlingMode::allowAll);
        postAsUser("BlockRuleDataIsUpdatedFromMainApp", nlohmann::json::object());
    }

    std::string conntrackAccounting() { return sandbox_.conntrackAccounting(); }
    std::size_t hostLogLines(const std::string& text) { return sandbox_.hostLogLines(text); }
    std::string rulesInClientNamespace() { return sandbox_.rulesInClientNamespace(); }
    std::vector<std::string> statusNotes() { return sandbox_.statusNotes(); }
    Listener& listener() { return sandbox_.listener(); }

    // Waits, announcement by announcement, until the database answers the query as expected.
    bool waitForDatabase(const std::function<bool(SQLite::Database&)>& done) {
        for (;;) {
            auto from = listener().count();
            try {
                SQLite::Database db((shared_ / "flow.sqlite").string(), SQLite::OPEN_READONLY);
                if (done(db)) return true;
            } catch (const SQLite::Exception&) {
                // Not there yet.
            }
            if (!listener().waitFor("NewFlowInsertedDatabaseNotification", nullptr, from)) return false;
        }
    }

    FilterHostSandbox sandbox_{FilterHostSandbox::Options{
        BRENVIK_EXTENSION_PATH, BRENVIK_E2E_PEER,
        {"NewFlowInsertedDatabaseNotification", "RecentBlockedHistoryStoreDidChangeNotification",
         "InteractiveConnectionAlertsDidChangeNotification", "InteractiveConnectionDecisionAcknowledgementNotification",
         "BlockRuleDataIsUpdatedFromMainApp", "ConnectionPolicyDataIsUpdatedFromMainApp", "DatabaseIsReadyToUseNotification",
         "InteractiveConnectionDecisionNotification", "InteractiveConnectionAlertsSnapshotRequestNotification",
         "BlocklistDataIsUpdatedFromMainApp"}}};
    fs::path base_, shared_, cert_;
    pid_t serverPid_ = -1;
};

TEST_F(EndToEndTest, AllowedConnectionIsRecordedWithItsProgramAndTLSHostname) {
    auto from = listener().count();
    ASSERT_EQ(run(curlArgs(), base_ / "curl.log"), 0) << readAll(base_ / "curl.log");
    ASSERT_TRUE(listener().waitFor("NewFlowInsertedDatabaseNotification", nullptr, from));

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

    auto from = listener().count();
    EXPECT_NE(run(curlArgs(), base_ / "curl.log"), 0) << "the blocked connection went through";
    ASSERT_TRUE(listener().waitFor("RecentBlockedHistoryStoreDidChangeNotification", nullptr, from));
    auto entries = cg::RecentBlockedFileStore(shared_ / "recent_blocked.json").load();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].destination.hostname.value_or(""), kHostname);
    EXPECT_EQ(entries[0].process.executablePath, fs::canonical("/usr/bin/curl").string());
}

TEST_F(EndToEndTest, RequireApprovalHoldsTheConnectionUntilTheDecisionArrives) {
    setSettings(false, {}, cg::ConnectionHandlingMode::askUnknown);
    postAsUser("ConnectionPolicyDataIsUpdatedFromMainApp", nlohmann::json::object());

    auto from = listener().count();
    pid_t curl = spawn(curlArgs(), {}, base_ / "curl.log");
    ASSERT_GT(curl, 0);
    auto alerts = listener().waitFor(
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
    auto beforeDecision = listener().count();
    postAsUser("InteractiveConnectionDecisionNotification",
               {{"decisionJSON", cg::approvalJSONText(cg::InteractiveConnectionDecisionPayload{decision}.toJSON())}});
    auto ack = listener().waitFor("InteractiveConnectionDecisionAcknowledgementNotification", nullptr, beforeDecision);
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->userInfo.value("acknowledgementJSON", "").find("applied"), std::string::npos);
    EXPECT_EQ(wait(curl), 0) << readAll(base_ / "curl.log");
}

TEST_F(EndToEndTest, RulesAreGoneAfterTheHostStops) {
    EXPECT_NE(rulesInClientNamespace().find("BRENVIK"), std::string::npos) << "no rules while running";
    stopHost();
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

// A verdict that needs no server name used to wait for the connection's first bytes: the blocked
// server accepted every handshake and kept it, its client reset on one side only. Now the SYN
// never reaches the server and the client is refused at once.
TEST_F(EndToEndTest, AVerdictThatNeedsNoNameRefusesTheConnectionBeforeItsHandshake) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    struct Case {
        const char* name;
        std::vector<cg::BlockRule> rules;
        cg::ConnectionHandlingMode mode;
    };
    const Case cases[] = {
        {"an address rule", {cg::BlockRule(std::string(kServerAddress))}, cg::ConnectionHandlingMode::allowAll},
        {"Block All", {}, cg::ConnectionHandlingMode::blockAll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSettings(true, c.rules, c.mode);
        postAsUser("BlockRuleDataIsUpdatedFromMainApp", nlohmann::json::object());
        postAsUser("ConnectionPolicyDataIsUpdatedFromMainApp", nlohmann::json::object());
        auto blocked = hellos(kBlockedName, kPeerPort, {"--count", "20", "--timeout", "5"});
        EXPECT_EQ(blocked["answered"], 0);
        EXPECT_EQ(blocked["refused"], 20);
    }
    const auto seen = keyValues(server->stop());
    EXPECT_EQ(seen.at("accepted"), 0) << "a blocked connection completed its handshake";
}

// A connection blocked by its server name is decided after its first bytes, when the server has
// it too: both ends are reset. The server used to keep every such connection half-open.
TEST_F(EndToEndTest, AConnectionBlockedAfterItsFirstBytesIsResetAtBothEnds) {
    for (const char* address : {kServerAddress, kServerAddress6}) {
        SCOPED_TRACE(address);
        auto server = startServer({"serve-tcp", "--host", address, "--port", std::to_string(kPeerPort)});
        blockHostnames({kBlockedName});
        auto blocked = hellos(kBlockedName, kPeerPort, {"--count", "20", "--timeout", "5"}, false, address);
        EXPECT_EQ(blocked["answered"], 0);
        EXPECT_EQ(blocked["reset"], 20);
        const auto seen = keyValues(server->stop());
        EXPECT_EQ(seen.at("accepted"), 20);
        EXPECT_EQ(seen.at("hellos"), 0);
        EXPECT_EQ(seen.at("open"), 0) << "the blocked server kept connections its client no longer has";
    }
}

// A server that speaks first (SSH, SMTP, FTP) to a client that waits for it: no name will come
// from the client, so the connection is decided at the server's first bytes with what is known
// of it. Blocked, both ends are reset at once; the greeting used to reach the blocked client, and
// the connection then waited out the ten-second inspection limit with neither end reset.
TEST_F(EndToEndTest, AServerThatSpeaksFirstIsDecidedAtItsGreeting) {
    struct Case {
        const char* name;
        cg::ConnectionHandlingMode mode;
        bool blocked;
    };
    // Both are looked into for a name: a Block List rule for a name, and Block All with an Allow
    // List rule for a name, could each be met by one.
    const Case cases[] = {
        {"allowed", cg::ConnectionHandlingMode::allowAll, false},
        {"blocked", cg::ConnectionHandlingMode::blockAll, true},
    };
    ASSERT_TRUE(cg::AppSettingService::shared().setGlobalAllowRules({cg::AllowRule(std::string(kAllowedName))}));
    constexpr long kCount = 10;
    for (const char* address : {kServerAddress, kServerAddress6}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(address) + ", " + c.name);
            auto server = startServer({"serve-tcp", "--host", address, "--port", std::to_string(kPeerPort), "--greet", "64"});
            setSettings(true, {cg::BlockRule(std::string(kBlockedName))}, c.mode);
            postAsUser("BlockRuleDataIsUpdatedFromMainApp", nlohmann::json::object());
            postAsUser("ConnectionPolicyDataIsUpdatedFromMainApp", nlohmann::json::object());
            // Three seconds tell the greeting's verdict from the inspection limit's.
            auto greeted = client({"hello", "--host", address, "--port", std::to_string(kPeerPort), "--silent", "1", "--count",
                                   std::to_string(kCount), "--timeout", "3"});
            EXPECT_EQ(greeted["answered"], c.blocked ? 0 : kCount);
            EXPECT_EQ(greeted["reset"], c.blocked ? kCount : 0) << "refused: " << greeted["refused"];
            EXPECT_EQ(greeted["timedout"], 0);
            const auto seen = keyValues(server->stop());
            EXPECT_EQ(seen.at("accepted"), kCount);
            EXPECT_EQ(seen.at("reset"), c.blocked ? kCount : 0) << "the blocked server kept connections its client no longer has";
            EXPECT_EQ(seen.at("open"), 0);
        }
    }
}

// Bursts to an address rule's address from an unprivileged program, the first ones right after
// the host starts: none gets through, and each is refused within a second. The first bursts
// after a start used to leave connections with neither answer nor reset for ten seconds.
TEST_F(EndToEndTest, BurstsToABlockedAddressAreEachRefusedWithinASecond) {
    if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    setSettings(true, {cg::BlockRule(std::string(kServerAddress))}, cg::ConnectionHandlingMode::allowAll);
    stopHost();
    startHost();
    for (int burst = 0; burst < 6; ++burst) {
        SCOPED_TRACE(burst);
        auto result = hellos(kBlockedName, kPeerPort, {"--count", "2000", "--timeout", kBurstTimeoutSeconds}, true);
        EXPECT_EQ(result["answered"], 0);
        EXPECT_EQ(result["unstarted"], 0);
        EXPECT_EQ(result["refused"], 2000) << "timed out: " << result["timedout"] << ", reset: " << result["reset"];
    }
    EXPECT_EQ(keyValues(server->stop()).at("accepted"), 0) << "a connection to the blocked address got through";
}

// Clients loop connecting to an address rule's address and resetting while the host starts: from
// a clean start and after kill -9, not one connection begun once the host runs is answered. A
// start used to answer a few of them within a second: SYNs that reused the ports of a connection
// made before the rules were in, which the kernel did not count as new and so never queued.
TEST_F(EndToEndTest, NoBlockedConnectionIsAnsweredOnceTheHostRunsAfterAStartOrACrash) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    setSettings(true, {cg::BlockRule(std::string(kServerAddress))}, cg::ConnectionHandlingMode::allowAll);
    struct Case {
        const char* name;
        int stop;
    };
    const Case cases[] = {{"a clean start", SIGTERM}, {"a restart after kill -9", SIGKILL}};
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            stopHost(c.stop);
            const auto running = base_ / ("running-" + std::string(c.name) + "-" + std::to_string(round));
            const auto out = base_ / ("load-" + std::to_string(round) + "-" + std::to_string(c.stop) + ".out");
            const pid_t load = spawn(sandbox_.inClient({BRENVIK_E2E_PEER, "load", "--host", kServerAddress, "--port",
                                                        std::to_string(kPeerPort), "--protocol", "tcp", "--clients", "8",
                                                        "--seconds", "2.5", "--late-after", running.string()}),
                                     {}, out);
            ASSERT_GT(load, 0);
            // Connections are answered before the host is there.
            std::this_thread::sleep_for(500ms);
            startHost();
            std::ofstream(running.string()) << "running\n";
            ASSERT_EQ(wait(load), 0) << readAll(out);
            const auto result = keyValues(readAll(out));
            EXPECT_GT(result.at("count"), 0) << "nothing was answered before the host ran: " << readAll(out);
            EXPECT_EQ(result.at("late"), 0) << "blocked connections answered after the host said it runs";
        }
    }
}

// Allowed UDP flows right after a phase of blocked TCP connections: every one is answered. The
// name read from the blocked hellos was taken for the server's, and blocked its UDP service too.
TEST_F(EndToEndTest, AllowedUDPFlowsAfterBlockedTCPTrafficAreAllAnswered) {
    if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    auto udp = startServer({"serve-udp", "--host", kServerAddress, "--port", "9999"});
    blockHostnames({kBlockedName});
    auto blocked = hellos(kBlockedName, kPeerPort, {"--count", "500", "--timeout", "5"}, true);
    EXPECT_EQ(blocked["answered"], 0);
    auto flows = client({"load", "--host", kServerAddress, "--port", "9999", "--protocol", "udp", "--clients", "16", "--seconds", "2"},
                        true);
    EXPECT_GT(flows["count"], 0);
    EXPECT_EQ(flows["failures"], 0) << flows["count"] << " answered";
}

// A flood of blocked connections from 16 unprivileged clients, then allowed ones at once: every
// allowed one is answered, the first within 100 ms. Recording the blocked ones in the history
// used to hold new verdicts behind its backlog for seconds after such a flood.
TEST_F(EndToEndTest, AllowedConnectionsRightAfterAFloodOfBlockedOnesAreAnsweredAtOnce) {
    if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    auto tcp = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    auto udp = startServer({"serve-udp", "--host", kServerAddress, "--port", "9999"});
    setSettings(true, {cg::BlockRule(std::string(kServerAddress6))}, cg::ConnectionHandlingMode::allowAll);
    postAsUser("BlockRuleDataIsUpdatedFromMainApp", nlohmann::json::object());
    auto flood = client({"load", "--host", kServerAddress6, "--port", "20000", "--ports", "64", "--protocol", "tcp", "--clients",
                         "16", "--seconds", "3"},
                        true);
    EXPECT_EQ(flood["count"], 0) << "a blocked connection got through";
    EXPECT_GT(flood["failures"], 0);
    for (const auto& [protocol, port] : {std::pair<std::string, int>{"udp", 9999}, {"tcp", kPeerPort}}) {
        SCOPED_TRACE(protocol);
        auto allowed = client({"load", "--host", kServerAddress, "--port", std::to_string(port), "--protocol", protocol, "--clients",
                               "1", "--seconds", "1"},
                              true);
        EXPECT_GT(allowed["count"], 0);
        EXPECT_EQ(allowed["failures"], 0) << allowed["count"] << " answered after " << flood["failures"] << " blocked";
        EXPECT_GE(allowed["first"], 0);
        EXPECT_LE(allowed["first"], kFirstAnswerMicroseconds) << "microseconds to the first answer";
    }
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

// In Require Approval a program nobody allowed never reaches its server, however many of its
// connections wait. Beyond the 32 a program's alert holds, the refused ones were forgotten after
// their SYN had passed, and their retransmitted requests were let through as connections older
// than the host: 8 of 40 were answered.
TEST_F(EndToEndTest, InRequireApprovalNoneOfAProgramsManyWaitingConnectionsGetsThrough) {
    if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    setSettings(false, {}, cg::ConnectionHandlingMode::askUnknown);
    postAsUser("ConnectionPolicyDataIsUpdatedFromMainApp", nlohmann::json::object());
    constexpr long kCount = 40;
    auto waited = hellos("unapproved.e2e.test", kPeerPort, {"--count", std::to_string(kCount), "--timeout", "3"}, true);
    EXPECT_EQ(waited["answered"], 0);
    EXPECT_EQ(waited["unstarted"], 0);
    // Held for the answer, or refused a hold and reset.
    EXPECT_EQ(waited["timedout"] + waited["reset"], kCount) << "refused: " << waited["refused"];
    EXPECT_EQ(keyValues(server->stop())["hellos"], 0) << "a request of the unapproved program reached its server";
}

// Another local user's 60 unknown programs with 5 connections each filled the holds that all
// users shared: the console user's own unknown program, connecting to another port, was refused
// its question and then let through (36 of 38 attempts), and so were the other user's. Each user
// now waits in holds of their own: the console user's program is asked about, and nothing passes.
TEST_F(EndToEndTest, AnotherUsersManyWaitingProgramsLeaveTheConsoleUsersQuestionAndPassNothing) {
    if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    constexpr int kFloodPort = kPeerPort;
    constexpr int kConsolePort = kPeerPort + 1;
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kFloodPort), "--port",
                               std::to_string(kConsolePort)});
    setSettings(false, {}, cg::ConnectionHandlingMode::askUnknown);
    postAsUser("ConnectionPolicyDataIsUpdatedFromMainApp", nlohmann::json::object());

    // Programs of their own: an alert gathers the connections of one program.
    constexpr int kPrograms = 60;
    constexpr uid_t kOtherUser = kUser - 1;
    // Links beside the peer, on its file system whatever the temporary folder's (copies are large).
    struct Programs {
        fs::path folder;
        ~Programs() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } programs{fs::path(BRENVIK_E2E_PEER).parent_path() / ("held-programs-" + std::to_string(::getpid()))};
    fs::remove_all(programs.folder);
    ASSERT_TRUE(fs::create_directory(programs.folder));
    ::chmod(programs.folder.c_str(), 0755);
    const auto from = listener().count();
    std::vector<std::pair<pid_t, fs::path>> flood;
    for (int i = 0; i < kPrograms; ++i) {
        const auto program = programs.folder / ("program-" + std::to_string(i));
        fs::create_hard_link(BRENVIK_E2E_PEER, program);
        const auto log = base_ / ("flood-" + std::to_string(i) + ".out");
        const std::string id = std::to_string(kOtherUser);
        const pid_t pid = spawn(sandbox_.inClient({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", program.string(),
                                                   "hello", "--host", kServerAddress, "--port", std::to_string(kFloodPort), "--sni",
                                                   "flood.e2e.test", "--count", "5", "--timeout", "6"}),
                                {}, log);
        ASSERT_GT(pid, 0);
        flood.emplace_back(pid, log);
    }
    auto alertCount = [](const Listener::Heard& h) {
        auto payload = cg::InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(h.userInfo.value("alertsJSON", ""));
        return payload ? payload->alerts.size() : 0;
    };
    EXPECT_TRUE(listener().waitFor("InteractiveConnectionAlertsDidChangeNotification",
                                   [&](const Listener::Heard& h) { return alertCount(h) >= kPrograms; }, from))
        << "the other user's programs were not all held";

    const auto beforeConsole = listener().count();
    auto console = hellos("console.e2e.test", kConsolePort, {"--count", "5", "--timeout", "2"}, true);
    EXPECT_EQ(console["answered"], 0) << "the console user's unapproved program got through";
    EXPECT_EQ(console["timedout"], 5) << "not held for the user's answer; reset: " << console["reset"];
    const auto consoleProgram = fs::canonical(BRENVIK_E2E_PEER).string();
    EXPECT_TRUE(listener().waitFor(
        "InteractiveConnectionAlertsDidChangeNotification",
        [&](const Listener::Heard& h) {
            auto payload = cg::InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(h.userInfo.value("alertsJSON", ""));
            return payload && std::any_of(payload->alerts.begin(), payload->alerts.end(), [&](const auto& alert) {
                       return alert.process.executablePath == consoleProgram;
                   });
        },
        beforeConsole))
        << "the console user was not asked about its program";

    for (const auto& [pid, log] : flood) {
        SCOPED_TRACE(log.filename().string());
        EXPECT_EQ(wait(pid), 0) << readAll(log);
        // Its one line of output.
        const auto summary = keyValues(readAll(log));
        ASSERT_TRUE(summary.count("answered")) << readAll(log);
        EXPECT_EQ(summary.at("answered"), 0) << readAll(log);
    }
    EXPECT_EQ(keyValues(server->stop())["hellos"], 0) << "a request of an unapproved program reached its server";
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

// A damaged activity database, or one of another program's, is moved aside, a new one is
// started, the status notes say so, and recording goes on. A file with foreign tables stopped
// recording without a word.
TEST_F(EndToEndTest, ADamagedDatabaseIsReplacedAndRecordingResumes) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
        {"garbage", [](const fs::path& p) { cg::testing::writeFile(p, std::string(32768, '\x17')); }},
        {"foreign tables",
         [](const fs::path& p) {
             SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
             db.exec("create table flow(x text)");
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        stopHost();
        for (const auto& entry : fs::directory_iterator(shared_)) {
            if (entry.path().filename().string().rfind("flow.sqlite", 0) == 0) fs::remove(entry.path());
        }
        damage(shared_ / "flow.sqlite");
        const auto logged = hostLogLines("was damaged");
        startHost();
        EXPECT_EQ(hostLogLines("was damaged"), logged + 1);
        std::size_t movedAside = 0;
        for (const auto& entry : fs::directory_iterator(shared_)) {
            const auto file = entry.path().filename().string();
            movedAside += file.rfind("flow.sqlite.damaged-", 0) == 0 && !file.ends_with("-wal") && !file.ends_with("-shm");
        }
        EXPECT_EQ(movedAside, 1u);
        const auto notes = statusNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("The activity database was damaged: it was moved aside to " + shared_.string()), std::string::npos)
            << notes[0];
        EXPECT_EQ(hellos(kAllowedName, kPeerPort)["answered"], 1);
        EXPECT_TRUE(waitForDatabase([](SQLite::Database& db) {
            SQLite::Statement query(db, "SELECT COUNT(*) FROM flow WHERE hostname = ?");
            query.bind(1, kAllowedName);
            return query.executeStep() && query.getColumn(0).getInt() == 1;
        }));
    }
    EXPECT_EQ(hostLogLines("Failed to insert records"), 0u);
    EXPECT_EQ(hostLogLines("Database not initialized"), 0u);
}

// The history (the database with its log and index, the recently blocked list) was 0644 in a
// 0755 folder: every local user read every user's connections. Root and the user whose folder
// the host adopted (the stand-in's here) read it alone, and that user still opens the database
// read-only, as the app does.
TEST_F(EndToEndTest, OnlyRootAndTheAdoptedUserReadTheHistory) {
    if (!onPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    blockHostnames({kBlockedName});
    auto from = listener().count();
    EXPECT_EQ(hellos(kBlockedName, kPeerPort)["answered"], 0);
    ASSERT_TRUE(listener().waitFor("RecentBlockedHistoryStoreDidChangeNotification", nullptr, from));
    EXPECT_EQ(hellos(kAllowedName, kPeerPort)["answered"], 1);
    ASSERT_TRUE(waitForDatabase([](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT COUNT(*) FROM flow WHERE hostname = ?");
        query.bind(1, kAllowedName);
        return query.executeStep() && query.getColumn(0).getInt() == 1;
    }));
    // Only the files' own modes may keep the users out, not the folders above them.
    for (auto folder = shared_; folder != folder.root_path(); folder = folder.parent_path()) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        if ((st.st_mode & S_IXOTH) == 0) ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
    auto readsAs = [&](uid_t uid, const fs::path& file) {
        const std::string id = std::to_string(uid);
        return run({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "head", "-c", "1", file.string()},
                   sandbox_.commandLog()) == 0;
    };
    constexpr uid_t kOtherUser = kUser - 1;
    for (const char* name : {"flow.sqlite", "flow.sqlite-wal", "flow.sqlite-shm", "recent_blocked.json"}) {
        SCOPED_TRACE(name);
        const auto file = shared_ / name;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & S_IRWXO, 0u) << std::oct << (st.st_mode & 07777);
        EXPECT_TRUE(readsAs(kUser, file)) << readAll(sandbox_.commandLog());
        EXPECT_FALSE(readsAs(kOtherUser, file)) << "another user reads " << name;
    }
    if (onPath("sqlite3")) {
        const std::string id = std::to_string(kUser);
        const auto out = base_ / "sqlite3.out";
        EXPECT_EQ(run({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "sqlite3", "-readonly",
                       (shared_ / "flow.sqlite").string(), "SELECT COUNT(*) FROM flow WHERE hostname = 'allowed.e2e.test'"},
                      out),
                  0)
            << readAll(out);
        EXPECT_EQ(readAll(out), "1\n");
    }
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

// ---- every path: IPv6, QUIC, names from DNS, subscribed lists ----

TEST_F(EndToEndTest, IPv6ConnectionWithABlockedServerNameIsBlocked) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress6, "--port", std::to_string(kPeerPort)});
    blockHostnames({kBlockedName});
    EXPECT_EQ(hellos(kAllowedName, kPeerPort, {}, false, kServerAddress6)["answered"], 1);
    auto blocked = hellos(kBlockedName, kPeerPort, {}, false, kServerAddress6);
    EXPECT_EQ(blocked["answered"], 0);
    EXPECT_EQ(blocked["reset"], 1);
    EXPECT_EQ(keyValues(server->stop())["hellos"], 1);
    EXPECT_TRUE(waitForDatabase([](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT COUNT(*) FROM flow WHERE hostname = ? AND ip = ?");
        query.bind(1, kAllowedName);
        query.bind(2, kServerAddress6);
        return query.executeStep() && query.getColumn(0).getInt() == 1;
    }));
}

// A QUIC client's Initial carries the server name; the host reads it and blocks the flow before
// its first datagram leaves.
TEST_F(EndToEndTest, QUICInitialWithABlockedServerNameIsBlocked) {
    auto server = startServer({"serve-udp", "--host", kServerAddress, "--port", "4433"});
    blockHostnames({kBlockedName});
    EXPECT_EQ(client({"quic", "--host", kServerAddress, "--port", "4433", "--sni", kAllowedName})["answered"], 1);

    auto from = listener().count();
    const pid_t blocked = spawn(sandbox_.inClient({BRENVIK_E2E_PEER, "quic", "--host", kServerAddress, "--port", "4433", "--sni",
                                                   kBlockedName}),
                                {}, base_ / "quic.log");
    ASSERT_GT(blocked, 0);
    ASSERT_TRUE(listener().waitFor("RecentBlockedHistoryStoreDidChangeNotification", nullptr, from));
    auto entries = cg::RecentBlockedFileStore(shared_ / "recent_blocked.json").load();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].destination.hostname.value_or(""), kBlockedName);
    // Only the allowed client's Initial reached the server.
    EXPECT_EQ(keyValues(server->stop())["datagrams"], 1);
    ::kill(blocked, SIGTERM);
    wait(blocked);
}

// A connection to an address whose name the host saw only in a DNS answer is recorded under
// that name.
TEST_F(EndToEndTest, ANameLearnedFromADNSAnswerReachesTheFlowRow) {
    constexpr const char* kName = "dns-only.e2e.test";
    auto dns = startServer({"serve-dns", "--host", kServerAddress, "--answer", std::string(kName) + "=" + kServerAddress});
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", "9080"});
    EXPECT_EQ(client({"dns-query", "--server", kServerAddress, "--name", kName})["answered"], 1);
    EXPECT_EQ(client({"hello", "--host", kServerAddress, "--port", "9080", "--plain", "1"})["answered"], 1);
    EXPECT_TRUE(waitForDatabase([&](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT hostname, hostnameSource FROM flow WHERE ip = ? AND hostname IS NOT NULL");
        query.bind(1, kServerAddress);
        return query.executeStep() && query.getColumn(0).getString() == kName && query.getColumn(1).getString() == "dns";
    }));
}

// Compiled lists the user subscribed to block their hosts; a subdomain only where the list says so.
TEST_F(EndToEndTest, ASubscribedBlocklistBlocksItsHostsAndSubdomainsPerItsFlag) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    const auto folder = cg::FileService::shared()->blocklistsFolderURL();
    std::vector<cg::BlocklistSubscription> subscriptions;
    for (const auto& [id, listed, subdomains] : {std::tuple{"e2e-with-subdomains", "listed-sub.e2e.test", true},
                                                 std::tuple{"e2e-exact", "listed-exact.e2e.test", false}}) {
        cg::BlocklistCompiler compiler(1000);
        compiler.consume(std::string("0.0.0.0 ") + listed + "\n");
        const auto result = compiler.write(folder / (std::string(id) + ".bkbl"),
                                           {id, id, "2026.01.01", subdomains, 1767225600, {"https://lists.example/" + std::string(id)}, std::nullopt});
        cg::BlocklistSubscription subscription;
        subscription.id = id;
        subscription.name = id;
        subscription.matchSubdomains = subdomains;
        subscription.installed = cg::BlocklistSubscription::Installed{"2026.01.01", 1767225600, result.header.entryCount > 0 ? 1 : 0,
                                                                     static_cast<std::int64_t>(fs::file_size(folder / (std::string(id) + ".bkbl")))};
        subscriptions.push_back(subscription);
    }
    ASSERT_TRUE(cg::AppSettingService::shared().setBlocklistSubscriptions(subscriptions));
    setSettings(true, {}, cg::ConnectionHandlingMode::allowAll);
    stopHost();
    startHost();
    const std::vector<std::pair<const char*, long>> cases = {
        {"listed-sub.e2e.test", 0}, {"deep.listed-sub.e2e.test", 0}, {"listed-exact.e2e.test", 0},
        {"deep.listed-exact.e2e.test", 1}, {"unlisted.e2e.test", 1}};
    for (const auto& [name, answered] : cases) EXPECT_EQ(hellos(name, kPeerPort)["answered"], answered) << name;
    EXPECT_EQ(keyValues(server->stop())["hellos"], 2);
}

// A TLS connection is decided by the name its hello carries, not by the one name the DNS cache
// holds for its address: a blocked site passed where its address was last resolved for another
// name (shared hosting, a program with its own resolver), an allowed one was blocked where it was
// resolved for a blocked one, and Block All passed an unlisted name. Each row has an address of
// its own, and the DNS answer for it is seen before the hello.
TEST_F(EndToEndTest, TheServerNameDecidesOverTheNameTheDNSGaveItsAddress) {
    using Mode = cg::ConnectionHandlingMode;
    struct Case {
        const char* name;
        const char* address;
        const char* resolvedAs;  // the address's one name in the DNS answer, or none
        const char* serverName;
        Mode mode;
        std::vector<std::string> allowed;
        bool answered;
        // Then a request without a hello to the same address: whether it is answered.
        std::optional<bool> plainAnswered;
    };
    const std::vector<std::string> blockList = {"blocked.e2e.test", "tracker.e2e.test"};
    const Case cases[] = {
        {"no name cached", "10.203.0.11", nullptr, "blocked.e2e.test", Mode::allowAll, {}, false, std::nullopt},
        {"another name cached", "10.203.0.12", "good.e2e.test", "blocked.e2e.test", Mode::allowAll, {}, false, std::nullopt},
        {"the update check's host cached", "10.203.0.13", "www.corvane.com", "blocked.e2e.test", Mode::allowAll, {}, false,
         std::nullopt},
        {"a blocked name cached", "10.203.0.14", "tracker.e2e.test", "site.e2e.test", Mode::allowAll, {}, true, std::nullopt},
        // The hello client is built here, from no package: nothing but the Allow List lets it out.
        {"Block All, an allowed name cached", "10.203.0.15", "good.e2e.test", "evil.e2e.test", Mode::blockAll,
         {"good.e2e.test"}, false, std::nullopt},
        // The blocked hello's name stood in for the DNS answer's, which then named no connection
        // without a hello: plain HTTP to the blocked name passed once its HTTPS was blocked.
        {"the blocked name cached, then a plain request", "10.203.0.16", "blocked.e2e.test", "blocked.e2e.test",
         Mode::allowAll, {}, false, false},
    };
    std::vector<std::string> dnsArgs = {"serve-dns", "--host", kServerAddress};
    std::vector<std::unique_ptr<Peer>> servers;
    for (const auto& c : cases) {
        ASSERT_EQ(run({"ip", "-n", sandbox_.serverNamespace(), "addr", "add", std::string(c.address) + "/32", "dev", "lo"},
                      sandbox_.commandLog()),
                  0)
            << readAll(sandbox_.commandLog());
        servers.push_back(startServer({"serve-tcp", "--host", c.address, "--port", std::to_string(kPeerPort)}));
        if (c.resolvedAs) dnsArgs.insert(dnsArgs.end(), {"--answer", std::string(c.resolvedAs) + "=" + c.address});
    }
    auto dns = startServer(dnsArgs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cg::BlockRule> rules(blockList.begin(), blockList.end());
        std::vector<cg::AllowRule> allows(c.allowed.begin(), c.allowed.end());
        ASSERT_TRUE(cg::AppSettingService::shared().setGlobalAllowRules(allows));
        setSettings(true, rules, c.mode);
        postAsUser("BlockRuleDataIsUpdatedFromMainApp", nlohmann::json::object());
        postAsUser("ConnectionPolicyDataIsUpdatedFromMainApp", nlohmann::json::object());
        if (c.resolvedAs) {
            EXPECT_EQ(client({"dns-query", "--server", kServerAddress, "--name", c.resolvedAs})["answered"], 1);
        }

        auto from = listener().count();
        auto result = hellos(c.serverName, kPeerPort, {"--timeout", "5"}, false, c.address);
        EXPECT_EQ(result["answered"], c.answered ? 1 : 0);
        if (c.plainAnswered) {
            auto plain = client({"hello", "--host", c.address, "--port", std::to_string(kPeerPort), "--plain", "1", "--timeout", "5"});
            EXPECT_EQ(plain["answered"], *c.plainAnswered ? 1 : 0) << "the request without a hello";
        }
        if (c.answered || result["answered"] != 0) continue;
        EXPECT_EQ(result["reset"], 1) << "refused: " << result["refused"];
        EXPECT_TRUE(listener().waitFor("RecentBlockedHistoryStoreDidChangeNotification", nullptr, from));
        bool named = false;
        for (const auto& entry : cg::RecentBlockedFileStore(shared_ / "recent_blocked.json").load()) {
            named = named || entry.destination.hostname.value_or("") == c.serverName;
            if (c.resolvedAs && std::string(c.resolvedAs) != c.serverName) {
                EXPECT_NE(entry.destination.hostname.value_or(""), c.resolvedAs) << "blocked under the cached name";
            }
        }
        EXPECT_TRUE(named) << "no blocked entry names " << c.serverName;
    }
    // The allowed site is recorded under its own name; no flow under a name the DNS gave.
    EXPECT_TRUE(waitForDatabase([](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT hostnameSource FROM flow WHERE hostname = 'site.e2e.test' AND ip = '10.203.0.14'");
        return query.executeStep() && query.getColumn(0).getString() == "sni";
    }));
    SQLite::Database db((shared_ / "flow.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement cached(db, "SELECT hostname, ip FROM flow WHERE hostname IN ('good.e2e.test', 'www.corvane.com', "
                                 "'tracker.e2e.test')");
    while (cached.executeStep()) {
        ADD_FAILURE() << "a flow to " << cached.getColumn(1).getString() << " was recorded as " << cached.getColumn(0).getString();
    }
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

// A SYN on the ports of a connection that ended while the host was stopped is decided like any
// other. Conntrack, idle without the host's rules, missed that end and still takes the ports for
// an established connection, so a rule for the connections it calls new let this one through.
// The start test cannot show that alone: there the rules left by a crash are replaced in place,
// and conntrack, never idle then, misses no end.
TEST_F(EndToEndTest, ASynOnThePortsOfAConnectionEndedWhileTheHostWasStoppedIsDecided) {
    auto server = startServer({"serve-tcp", "--host", kServerAddress, "--port", std::to_string(kPeerPort)});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string localPort = std::to_string(41100 + round);
        setSettings(true, {}, cg::ConnectionHandlingMode::allowAll);
        // Made while the rules a crash left are in: conntrack follows it, and no inspection of
        // the host's marks it.
        stopHost(SIGKILL);
        auto held = sandbox_.startInClient({"idle", "--host", kServerAddress, "--port", std::to_string(kPeerPort), "--count",
                                            "1", "--local-port", localPort});
        ASSERT_TRUE(held);
        startHost();
        stopHost();
        // Reset while nothing follows the connection.
        held->stop();
        setSettings(true, {cg::BlockRule(std::string(kServerAddress))}, cg::ConnectionHandlingMode::allowAll);
        startHost();
        auto again = hellos(kAllowedName, kPeerPort, {"--local-port", localPort});
        EXPECT_EQ(again["refused"], 1) << "answered: " << again["answered"] << ", reset: " << again["reset"];
    }
}

}  // namespace
}  // namespace brenvik::extension
