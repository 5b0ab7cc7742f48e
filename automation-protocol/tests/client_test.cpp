/*
 * Drives the automation client against a stub server on loopback, with process checks, app
 * launching and the clock replaced by fakes, so that long waits finish without real sleeping. A
 * typical test writes an endpoint file naming the stub or a dead port and then makes a call; the
 * client reads the file, checks who listens, waits or launches if needed, and sends the token with
 * the call. The fakes are shared between fixture and client, so a test can change them during a
 * call, but the size limits are copied when the client is built.
 */
#include "automation/client.h"

#include "stub_app.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

using namespace automation;
using automation::testing::StubApp;
using cg::testing::TempDir;
using namespace std::chrono_literals;
using Case = AutomationClientError::Case;

namespace {

// What the client learns about processes, set by each test.
class FakeInspector : public AutomationProcessInspector {
public:
    // The expected user goes to the base class, and the check of the socket's owner is not
    // overridden here. That is how one test makes its own listener look like another user's.
    explicit FakeInspector(std::optional<uid_t> expectedUid = std::nullopt) : AutomationProcessInspector("/proc", expectedUid) {}

    // These flags are atomic because calls may run on several threads at once. By default the
    // process listens and is the app, but does not count as running.
    std::atomic<bool> listening{true};
    std::atomic<bool> isApp{true};
    std::atomic<bool> appRunning{false};      // the pid the endpoint file names runs the app
    std::atomic<bool> otherCopyRunning{false};  // another copy of the app program runs as our user

    // A pid of zero or below fails even while listening is true, which the token test uses for its
    // "pid 0" case. The port is ignored.
    bool process(std::int32_t pid, std::uint16_t) const override { return pid > 0 && listening; }
    // Returns the identifier the default verification asks for, or nothing, whatever the pid.
    std::optional<std::string> appBundleIdentifier(std::int32_t) const override {
        return isApp ? std::optional<std::string>("com.corvane.CorvaneGuard") : std::nullopt;
    }
    std::vector<std::int32_t> runningApps(const std::filesystem::path&) const override {
        // Another copy adds a pid that differs from the one in the endpoint file, so the client
        // has to look for its own pid; a list that merely isn't empty proves nothing about the
        // app.
        std::vector<std::int32_t> pids;
        if (otherCopyRunning) pids.push_back(4242);
        if (appRunning) pids.push_back(::getpid());  // the stub app's endpoint names this process
        return pids;
    }
};

class FakeLauncher : public AutomationAppLauncher {
public:
    std::atomic<int> launches{0};
    // Runs inside launch, on the thread of the caller. Tests write a live endpoint file here to
    // play an app coming up; left empty, the launch changes nothing and the client's wait runs
    // out.
    std::function<void()> onLaunch;
    void launch(const std::filesystem::path& app) override {
        // Counted before the hook runs, so another thread can see that a launch has begun while
        // the hook is still blocking.
        launches.fetch_add(1);
        lastApp = app;
        if (onLaunch) onLaunch();
    }
    std::filesystem::path lastApp;
};

// Time moves only when the client sleeps.
struct ManualTime {
    std::atomic<std::int64_t> nanoseconds{0};
    std::atomic<int> sleeps{0};
    // Receives the number of the sleep, starting at 1, so a test can change the world at a chosen
    // poll.
    std::function<void(int)> onSleep;

    AutomationClient::Clock::time_point now() const {
        return AutomationClient::Clock::time_point(std::chrono::nanoseconds(nanoseconds.load()));
    }
    void sleep(AutomationClient::Clock::duration duration) {
        // The clock moves before the hook is called, so whatever the hook changes is found by the
        // client at the later time.
        nanoseconds.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
        const int count = sleeps.fetch_add(1) + 1;
        if (onSleep) onSleep(count);
    }
};

// Holds the fakes and builds clients around them. The clients keep callbacks that point back to
// the fixture's clock, so they must not outlive the test.
class AutomationClientTest : public ::testing::Test {
protected:
    // Builds a client from the fixture's current state. Size limits and a replaced inspector have
    // to be set before this call, since the client is given them here.
    AutomationClient makeClient(AutomationServerVerification verification = AutomationServerVerification::app("com.corvane.CorvaneGuard"),
                                std::optional<std::filesystem::path> app = std::filesystem::path("/opt/brenvik/bin/brenvik")) {
        AutomationClient::Services services;
        services.inspector = inspector;
        services.launcher = launcher;
        services.now = [this] { return time.now(); };
        // The stop token is dropped, so the fake sleep never ends early; on cancellation the
        // client has to notice the request itself once the sleep returns.
        services.sleep = [this](AutomationClient::Clock::duration duration, std::stop_token) { time.sleep(duration); };
        services.maxResponseBytes = maxResponseBytes;
        services.maxDecodedBytes = maxDecodedBytes;
        return AutomationClient(endpointFile, std::move(app), "cli", std::move(verification), std::move(services));
    }

    void writeEndpoint(const AutomationEndpoint& endpoint) { endpoint.write(endpointFile); }

    // Returns the client error an action throws. Other exception types pass through and fail the
    // test, which matters for cancellation and encoding errors. When nothing is thrown a failure
    // is recorded, and the returned value merely lets the caller carry on.
    static AutomationClientError errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const AutomationClientError& error) {
            return error;
        }
        ADD_FAILURE() << "no client error";
        return AutomationClientError::notRunning();
    }

    // A port where nothing listens: a stopped stub's.
    static std::string deadURL() {
        StubApp stub;
        stub.stop();
        return stub.url();
    }

    TempDir dir;
    std::filesystem::path endpointFile = dir / "automation-server.json";
    std::shared_ptr<FakeInspector> inspector = std::make_shared<FakeInspector>();
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    ManualTime time;
    // Both limits start at the client's own defaults, so a test that leaves them alone runs under
    // the real ones.
    std::size_t maxResponseBytes = AutomationClientServices{}.maxResponseBytes;
    std::size_t maxDecodedBytes = AutomationClientServices{}.maxDecodedBytes;
};

TEST_F(AutomationClientTest, ErrorTextsNameTheSituation) {
    const std::vector<std::pair<AutomationClientError, std::string>> cases{
        {AutomationClientError::untrustedServer("http://127.0.0.1:5"),
         "Another program is answering on Brenvik's port (http://127.0.0.1:5), so the access token wasn't sent. Quit it, or "
         "restart Brenvik so it picks another port."},
        {AutomationClientError::incompatible("2.0"),
         "This tool doesn't match the running Brenvik 2.0. Use the brenvik-mcp or brenvik-cli installed with the Brenvik you run."},
        {AutomationClientError::incompatible(std::nullopt),
         "This tool doesn't match the running Brenvik. Use the brenvik-mcp or brenvik-cli installed with the Brenvik you run."},
        {AutomationClientError::invalidResponse("401"), "Brenvik sent an unexpected response: 401"},
        {AutomationClientError::connectionFailed("refused"), "Couldn't reach Brenvik: refused"},
        {AutomationClientError::notEnabled(), "Brenvik's MCP & Command Line server is off. Turn it on in Brenvik › Settings › MCP."},
        {AutomationClientError::turnedOff(),
         "Brenvik's MCP & Command Line server is turned off. Turn it on in Brenvik › Settings › MCP."},
        {AutomationClientError::notRunning(), "Brenvik is not running."},
        {AutomationClientError::serverNotResponding(),
         "Brenvik is running, but its MCP & Command Line server isn't answering. Check Brenvik › Settings › MCP."},
        {AutomationClientError::appNotFound(), "Brenvik couldn't be found. Install it in /usr or /opt, then turn on Settings › MCP."},
        {AutomationClientError::launchTimedOut(),
         "Brenvik didn't start its MCP & Command Line server in time. Open Brenvik and check Settings › MCP."},
        {AutomationClientError::endpointUnreadable("/home/u/x.json can't be read: Permission denied"),
         "Brenvik's server file /home/u/x.json can't be read: Permission denied. Turn the server off and on in Brenvik › "
         "Settings › MCP to write it again."},
        {AutomationClientError::healthCheckUnanswered("http://127.0.0.1:5"),
         "Brenvik did not answer its health check at http://127.0.0.1:5 in time: it may be busy or stuck. Wait and try again, "
         "or restart Brenvik."},
    };
    // The texts are compared whole because they are what the user reads. An error with an optional
    // version has two forms: "running Brenvik 2.0" when it is known and plain "running Brenvik"
    // when it is not.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
    EXPECT_EQ(AutomationClientError::invalidResponse("401"), AutomationClientError::invalidResponse("401"));
    // Equality covers the case as well as the detail: both errors carry "401" and still differ.
    EXPECT_FALSE(AutomationClientError::invalidResponse("401") == AutomationClientError::connectionFailed("401"));
}

TEST_F(AutomationClientTest, EndpointFileProblemsFailAtOnceWithoutTrafficOrLaunch) {
    // The stub is up and would record any request, which gives the check for no traffic at the end
    // its meaning.
    StubApp stub;
    struct FileCase {
        std::string name;
        std::function<void()> prepare;
        AutomationClientError expected;
    };
    const std::vector<FileCase> cases{
        {"no file", [] {}, AutomationClientError::notEnabled()},
        // Mends: a file that is there but cannot be read was said to mean the server "is off".
        {"not JSON", [&] { cg::testing::writeFile(endpointFile, "{nope"); },
         AutomationClientError::endpointUnreadable(endpointFile.string() + " can't be read: it is not a valid endpoint file")},
        {"a folder", [&] { std::filesystem::create_directory(endpointFile); },
         AutomationClientError::endpointUnreadable(endpointFile.string() + " can't be read: it is not a regular file")},
        {"a link", [&] { std::filesystem::create_symlink("/etc/hostname", endpointFile); },
         AutomationClientError::endpointUnreadable(endpointFile.string() + " can't be read: it is a symbolic link")},
        {"turned off",
         [&] {
             auto endpoint = stub.endpoint();
             endpoint.enabled = false;
             writeEndpoint(endpoint);
         },
         AutomationClientError::turnedOff()},
        {"newer protocol",
         [&] {
             auto endpoint = stub.endpoint();
             // A protocol version the client doesn't support ends the call before any request; the
             // app version from the file goes into the error text.
             endpoint.protocolVersion = 2;
             endpoint.appVersion = "2.0";
             writeEndpoint(endpoint);
         },
         AutomationClientError::incompatible("2.0")},
    };
    for (const auto& c : cases) {
        // A case may leave a file, a folder or a link behind. remove_all handles all three and
        // removes the link itself, not its target.
        std::filesystem::remove_all(endpointFile);
        c.prepare();
        // The error must be the same with and without permission to launch: starting the app is no
        // answer to a bad, missing or switched-off endpoint file.
        for (bool launching : {true, false}) {
            EXPECT_EQ(errorOf([&] { makeClient().call("get_status", AutomationJSON::Object{}, std::nullopt, launching, 120); }),
                      c.expected)
                << c.name;
        }
    }
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(launcher->launches.load(), 0);
}

TEST_F(AutomationClientTest, CallsAVerifiedServerWithTokenClientAndJSONBody) {
    StubApp stub;
    writeEndpoint(stub.endpoint("secret"));
    const auto client = makeClient();
    const auto response = client.call("list_apps", AutomationJSON::object({{"limit", 5}}), std::nullopt, true, 120);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.text, "called list_apps");
    const auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].header("authorization"), "Bearer secret");
    EXPECT_EQ(calls[0].header("x-brenvik-client"), "cli");
    EXPECT_EQ(calls[0].header("content-type"), "application/json");
    // The client name travels twice, in a header and in the JSON body, and the body also carries
    // the tool and its arguments.
    EXPECT_EQ(AutomationCallRequest::decode(calls[0].body),
              (AutomationCallRequest{"list_apps", AutomationJSON::object({{"limit", 5}}), std::string("cli")}));
    // The health probe carries no token.
    for (const auto& request : stub.requests()) {
        if (request.path == "/health") {
            EXPECT_EQ(request.header("authorization"), std::nullopt);
        }
    }
    // A call naming its own client sends that name instead.
    client.call("get_status", AutomationJSON::Object{}, std::string("mcp/Agent"), false, 120);
    EXPECT_EQ(stub.calls().back().header("x-brenvik-client"), "mcp/Agent");
    EXPECT_EQ(launcher->launches.load(), 0);
}

TEST_F(AutomationClientTest, ControlCharactersNeverSplitAHeader) {
    StubApp stub;
    // Written out raw, the line break in this token would end the Authorization line and start a
    // second header. The client name in the next call has the same shape.
    writeEndpoint(stub.endpoint("tok\r\nX-Injected: 1"));
    makeClient().call("get_status", AutomationJSON::Object{}, std::string("mcp/a\r\nX-Evil: 1"), false, 120);
    const auto call = stub.calls().at(0);
    EXPECT_EQ(call.header("x-evil"), std::nullopt);
    EXPECT_EQ(call.header("x-injected"), std::nullopt);
    // Carriage return and line feed are removed and the rest is kept, so the value stays one
    // header. The JSON body can escape these characters and therefore carries the name unchanged.
    EXPECT_EQ(call.header("x-brenvik-client"), "mcp/aX-Evil: 1");
    EXPECT_EQ(AutomationCallRequest::decode(call.body).client, "mcp/a\r\nX-Evil: 1");
}

TEST_F(AutomationClientTest, TheTokenGoesOnlyToTheVerifiedLoopbackProcess) {
    StubApp stub;
    struct TrustCase {
        std::string name;
        std::function<AutomationEndpoint()> endpoint;
        std::function<void()> prepare;
    };
    // Each case breaks a single condition while the stub itself would answer. The last one does so
    // with the address: "localhost" leads to the same stub, but it is not the loopback address
    // that was verified, so it is refused.
    const std::vector<TrustCase> cases{
        {"no pid", [&] { return stub.endpoint("tok", std::nullopt); }, [] {}},
        {"pid 0", [&] { return stub.endpoint("tok", 0); }, [] {}},
        {"process does not listen there", [&] { return stub.endpoint(); }, [&] { inspector->listening = false; }},
        {"listening process is not the app", [&] { return stub.endpoint(); }, [&] { inspector->isApp = false; }},
        {"localhost is not the verified address",
         [&] {
             auto endpoint = stub.endpoint();
             endpoint.url = "http://localhost:" + std::to_string(stub.port());
             return endpoint;
         },
         [] {}},
    };
    for (const auto& c : cases) {
        // The inspector is shared by all cases, so a flag cleared by an earlier one has to be
        // restored first.
        inspector->listening = true;
        inspector->isApp = true;
        c.prepare();
        const auto endpoint = c.endpoint();
        writeEndpoint(endpoint);
        const auto client = makeClient();
        EXPECT_FALSE(client.isServedByBrenvik(endpoint)) << c.name;
        // A direct send reports the server as untrusted. The full call below ends as notRunning
        // instead, because no app process is running and launching is not allowed.
        EXPECT_EQ(errorOf([&] { client.send(endpoint, "get_status", AutomationJSON::Object{}, "cli", 120); }),
                  AutomationClientError::untrustedServer(endpoint.url))
            << c.name;
        EXPECT_EQ(errorOf([&] { client.call("get_status", AutomationJSON::Object{}, std::nullopt, false, 120); }),
                  AutomationClientError::notRunning())
            << c.name;
    }
    EXPECT_TRUE(stub.calls().empty());
    // Listening-process verification accepts any process the file names that listens there.
    inspector->isApp = false;
    // The inspector still says the process is not the app, so this passes only because this kind
    // of verification doesn't ask what program it is.
    writeEndpoint(stub.endpoint());
    EXPECT_TRUE(makeClient(AutomationServerVerification::listeningProcess()).isServedByBrenvik(stub.endpoint()));
}

// A bare listener on a loopback port that keeps what one client sends, up to the end of the
// request's head, then hangs up.
class RecordingListener {
public:
    // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
    // reads it back. The receiving task starts last, when the socket is already listening.
    RecordingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The task gets its own copy of the descriptor and touches no member of the object, so it
        // does not depend on the order in which members are set up.
        received_ = std::async(std::launch::async, [fd = fd_] {
            std::string bytes;
            const int connection = ::accept(fd, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before anyone connected; the empty
            // result lets the task end.
            if (connection < 0) return bytes;
            char buffer[4096];
            // The end of the head is looked for before each read. Reading again after it had
            // arrived would block, since the client is then waiting for a reply.
            for (ssize_t count; bytes.find("\r\n\r\n") == std::string::npos &&
                                (count = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
                bytes.append(buffer, static_cast<std::size_t>(count));
            }
            ::close(connection);
            return bytes;
        });
    }
    // The future's destructor waits for the task. Shutting the listener down first wakes an accept
    // that is still blocked; without it the destruction could hang.
    ~RecordingListener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // What the one accepted client sent.
    std::string received() { return received_.get(); }

private:
    int fd_;
    std::uint16_t port_ = 0;
    // The result can be taken once, because get leaves the future empty.
    std::future<std::string> received_;
};

// Mends: the client checked the process on the port, then opened a new connection; a listener
// another user put on the port in between got the token and the call.
TEST_F(AutomationClientTest, TheTokenLeavesOnlyOverAConnectionToASocketOfOurUser) {
    struct PeerCase {
        const char* name;
        uid_t expectedUid;
        bool tokenSent;
    };
    // The listener always belongs to the user running the test. Adding 4242 to the expected user
    // ID makes that same socket look foreign without needing a second account.
    const PeerCase cases[] = {
        {"the listener is ours", ::getuid(), true},
        {"the listener is another user's", ::getuid() + 4242, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check of the port passed: the swap comes after it.
        inspector = std::make_shared<FakeInspector>(c.expectedUid);
        RecordingListener listener;
        AutomationEndpoint endpoint;
        endpoint.url = AutomationEndpoint::urlForPort(listener.port());
        endpoint.token = "secret-token";
        endpoint.enabled = true;
        // This process really owns the listener, and the fake inspector agrees that the pid
        // listens and is the app, so the socket's owner is all that decides between the two cases.
        endpoint.pid = ::getpid();
        const auto client = makeClient();
        // Both cases end in an error: the listener hangs up without replying, even when the
        // request was allowed.
        const auto error = errorOf([&] { client.send(endpoint, "get_status", AutomationJSON::Object{}, "cli", 1); });
        // Blocks until the client has sent its head or hung up, so the text is complete when it is
        // examined.
        const std::string received = listener.received();
        if (c.tokenSent) {
            EXPECT_NE(received.find("Bearer secret-token"), std::string::npos);
        } else {
            EXPECT_EQ(error, AutomationClientError::untrustedServer(endpoint.url));
            // Empty means that a connection was made and closed again without a single byte, not
            // merely without the token.
            EXPECT_EQ(received, "");
        }
    }
}

TEST_F(AutomationClientTest, AnotherProgramOnThePortEndsTheWaitAsUntrusted) {
    StubApp stub;
    inspector->isApp = false;
    // The app counts as running, yet the process on the port is not recognised as the app. The
    // result is untrustedServer, where a stopped app would give notRunning, and nothing is
    // launched although launching is allowed.
    inspector->appRunning = true;
    writeEndpoint(stub.endpoint());
    EXPECT_EQ(errorOf([&] { makeClient().call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120); }),
              AutomationClientError::untrustedServer(stub.url()));
    EXPECT_TRUE(stub.calls().empty());
    EXPECT_EQ(launcher->launches.load(), 0);
}

TEST_F(AutomationClientTest, HealthMustComeFromBrenvikWithStatus200) {
    StubApp stub;
    writeEndpoint(stub.endpoint());
    const auto client = makeClient();
    // A default health value is a good one, so each responder spoils one thing: the app name, the
    // ok flag, the status or the body format.
    const std::vector<std::pair<std::string, StubApp::Responder>> cases{
        {"other app",
         [](const AutomationHTTPRequest&) {
             AutomationHealth health;
             health.app = "Other";
             return AutomationHTTPResponse::json(200, health);
         }},
        {"not ok",
         [](const AutomationHTTPRequest&) {
             AutomationHealth health;
             health.ok = false;
             return AutomationHTTPResponse::json(200, health);
         }},
        {"status 503", [](const AutomationHTTPRequest&) { return AutomationHTTPResponse::json(503, AutomationHealth()); }},
        {"not JSON", [](const AutomationHTTPRequest&) { return AutomationHTTPResponse{200, "hello", "text/plain"}; }},
    };
    for (const auto& [name, responder] : cases) {
        // The same client is used throughout, so its health answer has to come from a new request
        // each time; a remembered result would fail the last checks.
        stub.setHealth(responder);
        EXPECT_FALSE(client.isHealthy(stub.endpoint())) << name;
    }
    stub.setHealth(&StubApp::healthy);
    EXPECT_TRUE(client.isHealthy(stub.endpoint()));
    auto dead = stub.endpoint();
    dead.url = deadURL();
    EXPECT_FALSE(client.isHealthy(dead));
}

TEST_F(AutomationClientTest, RepliesAreDecodedWhateverTheStatusAndUnusableOnesFail) {
    StubApp stub;
    writeEndpoint(stub.endpoint());
    const auto client = makeClient();
    stub.setCall([](const AutomationHTTPRequest&) {
        return AutomationHTTPResponse::error(404, AutomationError::notFound("No app matches"));
    });
    // A 404 with a JSON error body is a valid reply: it is returned with ok false and no
    // exception. The plain-text 500 further down cannot be decoded, and so it becomes an exception
    // that names the status.
    const auto refused = client.call("get_app_details", AutomationJSON::Object{}, std::nullopt, false, 120);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, AutomationError::notFound("No app matches"));

    stub.setCall([](const AutomationHTTPRequest&) { return AutomationHTTPResponse{500, "oops", "text/plain"}; });
    EXPECT_EQ(errorOf([&] { client.call("get_status", AutomationJSON::Object{}, std::nullopt, false, 120); }),
              AutomationClientError::invalidResponse("HTTP 500"));

    auto bad = stub.endpoint();
    bad.url = "not a url";
    // Uses send directly with a changed endpoint, so the malformed address reaches the client
    // without going through the file.
    EXPECT_EQ(errorOf([&] { client.send(bad, "get_status", AutomationJSON::Object{}, "cli", 120); }),
              AutomationClientError::invalidResponse("bad endpoint URL not a url"));
}

TEST_F(AutomationClientTest, RepliesLargerThanTheCapAreRefused) {
    StubApp stub;
    writeEndpoint(stub.endpoint());
    // Set before the client is made. The text alone has 4096 characters, so the reply passes 1024
    // bytes whatever JSON surrounds it.
    maxResponseBytes = 1024;
    stub.setCall([](const AutomationHTTPRequest&) {
        return AutomationHTTPResponse::json(200, AutomationCallResponse::success(AutomationJSON::Object{}, std::string(4096, 'x')).toJSON());
    });
    EXPECT_EQ(errorOf([&] { makeClient().call("get_status", AutomationJSON::Object{}, std::nullopt, false, 120); }),
              AutomationClientError::invalidResponse("reply larger than 1024 bytes"));
}

// Mends: listing a Block List of 300,011 rules, which the app holds and sends, failed with
// "reply too large to read".
TEST_F(AutomationClientTest, TheLargestListTheAppHoldsIsRead) {
    // Runs with the default limits, so it fails if either the byte cap or the decoding cap is
    // lowered too far for a list of this size. The reply is assembled as text and not through the
    // JSON types.
    StubApp stub;
    writeEndpoint(stub.endpoint());
    constexpr int count = 300'011;
    std::string rules;
    std::string text = "Block List (on): " + std::to_string(count) + " rules";
    for (int i = 0; i < count; ++i) {
        // A textual UUID has 36 characters, plus one for the terminating zero. The first eight are
        // the index in hexadecimal: 300010 becomes 000493EA, which the last check looks for.
        char id[37];
        std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", i);
        const std::string domain = "host" + std::to_string(i) + ".tracker-network.example";
        if (i > 0) rules += ',';
        rules += R"({"applies_to":"all_apps","domain":")" + domain + R"(","id":")" + id + R"(","type":"domain","wildcard":false})";
        // The doubled backslash puts a backslash and an n into the reply, the JSON escape for a
        // line break. Decoding turns it into a real line break, as the final comparison expects.
        text += "\\n  [" + std::string(id, 8) + "] domain  " + domain;
    }
    const std::string body =
        R"({"ok":true,"result":{"enabled":true,"rules":[)" + rules + R"(],"total":)" + std::to_string(count) + R"(},"text":")" + text + R"("})";
    // The body has its own copy by now, so the large pieces are released before the client starts
    // decoding.
    rules = std::string();
    text = std::string();
    stub.setCall([&](const AutomationHTTPRequest&) { return AutomationHTTPResponse{200, body, "application/json"}; });
    const auto response = makeClient().call("list_block_rules", AutomationJSON::Object{}, std::nullopt, false, 120);
    ASSERT_TRUE(response.result);
    const auto* listed = response.result->find("rules");
    ASSERT_TRUE(listed && listed->arrayValue());
    EXPECT_EQ(listed->arrayValue()->size(), static_cast<std::size_t>(count));
    // Looking at the last entry, and not just the count, shows that the list was decoded through
    // to its end.
    EXPECT_EQ(*listed->arrayValue()->back().find("domain")->stringValue(), "host300010.tracker-network.example");
    EXPECT_TRUE(response.text->ends_with("\n  [000493EA] domain  host300010.tracker-network.example"));
}

// A 64 MiB reply of [0,0,...] once grew the client to 3.8 GB: the bytes were capped, the values
// they decode to were not.
TEST_F(AutomationClientTest, RepliesThatWouldDecodeTooLargeAreRefused) {
    StubApp stub;
    writeEndpoint(stub.endpoint());
    maxDecodedBytes = 4 * 1024 * 1024;
    // Builds 100,000 zeros in 200,001 bytes: "[0", then 99,999 times ",0", then "]". It is small
    // as text but large once each number is a value of its own.
    std::string zeros = "[0";
    for (int i = 1; i < 100'000; ++i) zeros += ",0";
    zeros += "]";
    stub.setCall([&](const AutomationHTTPRequest& request) {
        // The tool name selects the reply, so one stub serves both shapes of data under the same
        // limit.
        if (AutomationCallRequest::decode(request.body).tool == "list_apps") {
            return AutomationHTTPResponse{200, R"({"ok": true, "result": )" + zeros + "}", "application/json"};
        }
        // As many bytes in one string decode to about their size.
        return AutomationHTTPResponse::json(200, AutomationCallResponse::success(std::string(zeros.size(), 'x'), "").toJSON());
    });
    const auto client = makeClient();
    EXPECT_EQ(errorOf([&] { client.call("list_apps", AutomationJSON::Object{}, std::nullopt, false, 120); }),
              AutomationClientError::invalidResponse("reply too large to read"));
    EXPECT_EQ(client.call("get_status", AutomationJSON::Object{}, std::nullopt, false, 120).result->stringValue()->size(),
              zeros.size());
    EXPECT_TRUE(jsonDecodesWithin(zeros, 256 * 1024 * 1024));
    // Thirty times the text is 6,000,030 bytes, and the zeros are still judged too large for it:
    // each value counts for about 60 bytes or more. That also puts them above the 4 MiB limit used
    // here, while 256 MiB is enough.
    EXPECT_FALSE(jsonDecodesWithin(zeros, 30 * zeros.size()));
}

TEST_F(AutomationClientTest, A401IsRetriedOnceWithTheFileReadAgain) {
    StubApp stub;
    writeEndpoint(stub.endpoint("old"));
    // Atomic because the stub answers on a thread other than the one blocked in the call.
    std::atomic<int> calls{0};
    stub.setCall([&](const AutomationHTTPRequest& request) {
        if (calls.fetch_add(1) == 0) {
            // The app made a new token; the client's copy is stale.
            stub.endpoint("new").write(endpointFile);
            return AutomationHTTPResponse::error(401, AutomationError(AutomationError::Code::unauthorized, "Bad token"));
        }
        return StubApp::echo(request);
    });
    // The first attempt sends "old", gets 401 and leaves a new file behind; the client reads that
    // file again and the second attempt sends "new". Without the second read it would repeat the
    // stale token.
    const auto response = makeClient().call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120);
    EXPECT_TRUE(response.ok);
    const auto sent = stub.calls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer old");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer new");

    stub.setCall([](const AutomationHTTPRequest&) {
        return AutomationHTTPResponse::error(401, AutomationError(AutomationError::Code::unauthorized, "Bad token"));
    });
    // Now every attempt is refused. One call makes two requests, the first and its single retry,
    // and then gives up, so the total goes from 2 to 4.
    EXPECT_EQ(errorOf([&] { makeClient().call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120); }),
              AutomationClientError::invalidResponse("401"));
    EXPECT_EQ(stub.calls().size(), 4u);
    EXPECT_EQ(launcher->launches.load(), 0);
}

// One row of the table. The first three flags and the last describe the situation; the others give
// the outcome and the number of launches. The last flag has a default so that most rows can leave
// it out.
struct SituationCase {
    std::string name;
    bool appRunning;
    bool haveApp;
    bool launching;
    std::optional<Case> expected;  // none: a reply
    int launches;
    bool otherCopyRunning = false;
};

TEST_F(AutomationClientTest, StoppedOrSilentAppsFollowTheSituationTable) {
    const std::vector<SituationCase> cases{
        {"running, silent, launching", true, true, true, Case::serverNotResponding, 0},
        {"running, silent, not launching", true, true, false, Case::serverNotResponding, 0},
        {"stopped, app known, launching", false, true, true, std::nullopt, 1},
        {"stopped, app known, not launching", false, true, false, Case::notRunning, 0},
        {"stopped, no app, launching", false, false, true, Case::appNotFound, 0},
        {"stopped, no app, not launching", false, false, false, Case::notRunning, 0},
        // Another copy of the program is not the app the endpoint file names: it neither waits
        // for a server nor stops the launch.
        {"stopped, another copy running, launching", false, true, true, std::nullopt, 1, true},
        {"stopped, another copy running, not launching", false, true, false, Case::notRunning, 0, true},
    };
    for (const auto& c : cases) {
        auto stub = std::make_unique<StubApp>();
        auto stale = stub->endpoint();
        // The endpoint keeps a valid pid but points to a dead port. A live address reaches the
        // file only through the launch hook, so a reply proves that the app was launched and the
        // file read again.
        stale.url = deadURL();
        writeEndpoint(stale);
        inspector->appRunning = c.appRunning;
        inspector->otherCopyRunning = c.otherCopyRunning;
        // Fakes are shared across the rows, so their counters start again. The clock itself runs
        // on, which does no harm because waits are measured from the current time.
        launcher->launches = 0;
        time.sleeps = 0;
        launcher->onLaunch = [&] { writeEndpoint(stub->endpoint()); };
        auto client = c.haveApp ? makeClient() : makeClient(AutomationServerVerification::app("com.corvane.CorvaneGuard"), std::nullopt);
        try {
            const auto response = client.call("get_status", AutomationJSON::Object{}, std::nullopt, c.launching, 120);
            EXPECT_FALSE(c.expected) << c.name;
            EXPECT_TRUE(response.ok) << c.name;
        } catch (const AutomationClientError& error) {
            // An empty expectation equals no error case, so a row that should have got a reply
            // fails here too.
            EXPECT_EQ(c.expected, error.errorCase()) << c.name << ": " << error.description();
        }
        EXPECT_EQ(launcher->launches.load(), c.launches) << c.name;
        if (c.expected == Case::serverNotResponding) {
            // Ten seconds of polls every 0.3 s.
            EXPECT_EQ(time.sleeps.load(), 34) << c.name;
        }
    }
    EXPECT_EQ(launcher->lastApp, std::filesystem::path("/opt/brenvik/bin/brenvik"));
}

TEST_F(AutomationClientTest, LaunchedAppThatNeverAnswersTimesOutAfterTheLaunchTimeout) {
    StubApp stub;
    auto stale = stub.endpoint();
    stale.url = deadURL();
    writeEndpoint(stale);
    const auto client = makeClient();
    // No launch hook is set, so the address stays dead after the launch and the client polls to
    // the end.
    EXPECT_EQ(errorOf([&] { client.call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120); }),
              AutomationClientError::launchTimedOut());
    // The default launch timeout of 30 s divided into polls of 0.3 s gives 100 sleeps, against 34
    // for an app that is already running.
    EXPECT_EQ(time.sleeps.load(), 100);
    EXPECT_EQ(launcher->launches.load(), 1);
}

// Mends: a server that takes the connection and never answers its health check was reported as
// an app that "didn't start in time" (or a server that isn't answering at all).
TEST_F(AutomationClientTest, AHealthCheckThatHangsIsSaidToGoUnanswered) {
    // A listener that never accepts: the connection is made, the check is sent, nothing answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The system completes connections into this queue even though accept is never called, so the
    // client connects and sends its check. That sets this case apart from a dead port, where the
    // connection is refused.
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    StubApp stub;
    auto hung = stub.endpoint();
    hung.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    writeEndpoint(hung);
    // A running app goes through the startup wait, a stopped one through a launch and the launch
    // wait. Both must end in the same error, naming the address that did not answer.
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "launched");
        inspector->appRunning = running;
        auto client = makeClient();
        // The health check waits on a real socket, which the manual clock cannot shorten, so both
        // limits are set low.
        client.setStartupTimeout(0.3);
        client.setLaunchTimeout(0.3);
        EXPECT_EQ(errorOf([&] { client.call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120); }),
                  AutomationClientError::healthCheckUnanswered(hung.url));
    }
    ::close(listener);
}

TEST_F(AutomationClientTest, TheWaitEndsAtOnceWhenTheFileGoesAwayOrTurnsOff) {
    StubApp stub;
    auto stale = stub.endpoint();
    stale.url = deadURL();
    writeEndpoint(stale);
    inspector->appRunning = true;
    // The file is switched off during the third sleep. The client must read it again at each poll
    // to see this; with a copy from the start it would go on to 34 sleeps and report
    // serverNotResponding.
    time.onSleep = [&](int count) {
        if (count == 3) {
            stale.enabled = false;
            writeEndpoint(stale);
        }
    };
    EXPECT_EQ(errorOf([&] { makeClient().call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120); }),
              AutomationClientError::turnedOff());
    EXPECT_EQ(time.sleeps.load(), 3);
}

TEST_F(AutomationClientTest, TimeoutsAreClampedAndDeadlinesSaturate) {
    // Requests are held between 1 and 700 seconds. Infinities go to the nearer end, and a value
    // that isn't a number becomes 700.
    const std::vector<std::pair<double, double>> clamps{
        {120, 120},    {0, 1},        {-5, 1},   {0.2, 1}, {700, 700}, {660, 660}, {1e300, 700},
        {std::numeric_limits<double>::infinity(), 700}, {-std::numeric_limits<double>::infinity(), 1},
        {std::nan(""), 700},
    };
    for (const auto& [requested, used] : clamps) EXPECT_EQ(AutomationClient::clampedRequestTimeout(requested), used) << requested;

    const auto now = AutomationClient::Clock::time_point(std::chrono::hours(1));
    // A span too large for the clock gives the latest time it can express, where plain arithmetic
    // would overflow. Negative and not-a-number spans give the current time, that is, a deadline
    // already reached; note that the clamp above treats not-a-number as the maximum instead.
    EXPECT_EQ(AutomationClient::deadlineAfter(now, 1e300), AutomationClient::Clock::time_point::max());
    EXPECT_EQ(AutomationClient::deadlineAfter(now, std::numeric_limits<double>::infinity()),
              AutomationClient::Clock::time_point::max());
    EXPECT_EQ(AutomationClient::deadlineAfter(now, 2.5), now + 2500ms);
    EXPECT_EQ(AutomationClient::deadlineAfter(now, -1), now);
    EXPECT_EQ(AutomationClient::deadlineAfter(now, std::nan("")), now);

    // Waits with nothing to wait for fail at once, without a poll.
    StubApp stub;
    auto stale = stub.endpoint();
    stale.url = deadURL();
    writeEndpoint(stale);
    inspector->appRunning = true;
    // All three values put the deadline at the present moment, so the usual error comes back and
    // the sleep counter stays at 0.
    for (double timeout : {0.0, -3.0, std::nan("")}) {
        auto client = makeClient();
        client.setStartupTimeout(timeout);
        EXPECT_EQ(errorOf([&] { client.call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120); }),
                  AutomationClientError::serverNotResponding());
    }
    EXPECT_EQ(time.sleeps.load(), 0);
}

TEST_F(AutomationClientTest, ConcurrentCallsLaunchTheAppOnce) {
    StubApp stub;
    auto stale = stub.endpoint();
    stale.url = deadURL();
    writeEndpoint(stale);
    // The launch hook blocks on this promise, which keeps the first launch unfinished while the
    // other threads are making their calls.
    std::promise<void> release;
    auto released = release.get_future().share();
    launcher->onLaunch = [&] {
        // Hold the first launch until every caller has arrived, then bring the server up.
        released.wait();
        writeEndpoint(stub.endpoint());
    };
    // One client is used by all four threads, so its call method has to cope with simultaneous
    // use.
    const auto client = makeClient();
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            return client.call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120).ok;
        }));
    }
    while (launcher->launches.load() == 0) std::this_thread::yield();
    // The main thread has waited until a launch began, so the hook is certain to have been entered
    // before it is let go.
    release.set_value();
    for (auto& result : results) EXPECT_TRUE(result.get());
    EXPECT_EQ(launcher->launches.load(), 1);
    // Only the launch is shared. All four calls still reach the server as requests of their own.
    EXPECT_EQ(stub.calls().size(), 4u);
}

TEST_F(AutomationClientTest, CancellationEndsTheWait) {
    StubApp stub;
    auto stale = stub.endpoint();
    stale.url = deadURL();
    writeEndpoint(stale);
    inspector->appRunning = true;
    std::stop_source source;
    time.onSleep = [&](int count) {
        // The stop is requested in the middle of a wait. The client has to see it right after this
        // sleep: a check made later would let the count rise above 2.
        if (count == 2) source.request_stop();
    };
    const auto client = makeClient();
    // Cancellation has its own exception type, so callers can tell it from a client error.
    EXPECT_THROW(client.call("get_status", AutomationJSON::Object{}, std::nullopt, true, 120, source.get_token()),
                 AutomationClientCancelled);
    EXPECT_EQ(time.sleeps.load(), 2);
}

TEST_F(AutomationClientTest, ArgumentsThatCannotBeWrittenAreRefusedBeforeSending) {
    StubApp stub;
    writeEndpoint(stub.endpoint());
    // JSON has no way to write not-a-number, so encoding the arguments fails. The error must come
    // out before the call is sent, and it is not one of the client's own error cases.
    EXPECT_THROW(makeClient().call("get_status", AutomationJSON::object({{"x", std::nan("")}}), std::nullopt, false, 120),
                 AutomationEncodingError);
    EXPECT_TRUE(stub.calls().empty());
}

TEST_F(AutomationClientTest, ProxiesFromTheEnvironmentAreNeverUsed) {
    StubApp stub;
    writeEndpoint(stub.endpoint());
    // The proxy address is dead, so a client that followed these variables could not reach the
    // stub. The no_proxy variables are removed because an exception for loopback would hide such
    // use.
    const std::string proxy = deadURL();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    const auto response = makeClient().call("get_status", AutomationJSON::Object{}, std::nullopt, false, 120);
    // The environment belongs to the whole process, so the variables are cleared again before
    // later tests run.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    EXPECT_TRUE(response.ok);
}

struct ForToolCase {
    std::string name;
    AutomationAppLocator::Environment environment;
    bool hasApp;
    AutomationServerVerification verification;
    std::string endpointFile;
};

TEST(AutomationClientForToolTest, TheEnvironmentChoosesAppEndpointAndVerification) {
    const auto app = AutomationServerVerification::app("com.corvane.CorvaneGuard");
    const auto listening = AutomationServerVerification::listeningProcess();
    const std::string home = "/home/u";
    const std::string defaultFile = home + "/.local/share/com.corvane.CorvaneGuard/automation-server.json";
    // Naming an endpoint file without an app switches verification to the listening process. The
    // variable's presence is enough: set but empty it has that effect too, while the path falls
    // back to the default. Naming the app brings back the check of the app's identity, even
    // together with a file.
    const std::vector<ForToolCase> cases{
        {"nothing set", {{"HOME", home}}, false, app, defaultFile},
        {"only the file", {{"HOME", home}, {"BRENVIK_ENDPOINT_FILE", "/tmp/e.json"}}, false, listening, "/tmp/e.json"},
        {"file set empty", {{"HOME", home}, {"BRENVIK_ENDPOINT_FILE", ""}}, false, listening, defaultFile},
        {"app and file", {{"HOME", home}, {"BRENVIK_ENDPOINT_FILE", "/tmp/e.json"}, {"BRENVIK_APP", "/x/brenvik"}}, true, app,
         "/tmp/e.json"},
        {"only the app", {{"HOME", home}, {"BRENVIK_APP", "/x/brenvik"}}, true, app, defaultFile},
    };
    for (const auto& c : cases) {
        // The environment is passed in as a map and the tool's own path leads nowhere, so the
        // variables of the test process are not what is being tested.
        const auto client = AutomationClient::forCurrentTool("cli", c.environment, "/nowhere/bin/brenvik-cli");
        EXPECT_EQ(client.verification(), c.verification) << c.name;
        EXPECT_EQ(client.endpointFile(), std::filesystem::path(c.endpointFile)) << c.name;
        // With verification by listening process there must be no app to launch. A row with
        // neither a named app nor that verification leaves the app path unchecked.
        if (c.hasApp) {
            EXPECT_EQ(client.appURL(), std::filesystem::path("/x/brenvik")) << c.name;
        } else if (c.verification == listening) {
            EXPECT_EQ(client.appURL(), std::nullopt) << c.name;
        }
        EXPECT_EQ(client.clientName(), "cli");
        // The sleep counts of 100 and 34 in the tests above depend on these two defaults.
        EXPECT_EQ(client.launchTimeout(), 30.0);
        EXPECT_EQ(client.startupTimeout(), 10.0);
    }
}

// Uses the real launcher. A missing program has to be reported by launch itself, as a connection
// failure holding the path and the system's error text, so the client does not wait for an app
// that never started.
TEST(PosixSpawnAppLauncherTest, AProgramThatCannotStartIsAConnectionFailure) {
    PosixSpawnAppLauncher launcher;
    try {
        launcher.launch("/nonexistent/brenvik");
        ADD_FAILURE() << "launched";
    } catch (const AutomationClientError& error) {
        EXPECT_EQ(error, AutomationClientError::connectionFailed("couldn't open /nonexistent/brenvik: No such file or directory"));
    }
}

}  // namespace
