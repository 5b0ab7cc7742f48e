// The router's own rules (unknown tools, argument validation), the waiting tool in virtual time
// (found, timed out, mode changed, caller gone), the controller's request checks and its call
// log, and the value helpers whose edges the tools rely on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "approval/interactive_connection_alerts.h"
#include "automation/automation_controller.h"
#include "automation/catalog.h"
#include "automation/command_router.h"
#include "automation/endpoint.h"
#include "loopback_request.h"
#include "platform/log.h"
#include "policy/connection_policy_service.h"
#include "qt_test_support.h"
#include "services/interactive_connection_alert_center.h"

namespace brenvik::automation {
namespace {

using ::automation::AutomationCaller;
using ::automation::AutomationCallRequest;
using namespace std::chrono_literals;

// Holds a router's answer. An empty response means that the callback hasn't run yet, which the
// waiting tests tell apart from an answer that reports an error.
struct Outcome {
    std::optional<AutomationCallResponse> response;
};

// Starts a tool call as the command line client and returns without waiting. A quick tool has
// answered by then, while the waiting tool answers only as the virtual clock moves. The callback
// shares ownership of the outcome, so a late answer still has a valid place to go.
std::shared_ptr<Outcome> call(AutomationCommandRouter& router, const std::string& tool, const JSON& arguments,
                              std::stop_token stop = {}) {
    auto outcome = std::make_shared<Outcome>();
    router.execute(tool, arguments, AutomationCaller(std::optional<std::string>("cli")),
                   [outcome](AutomationCallResponse response) { outcome->response = std::move(response); }, std::move(stop));
    return outcome;
}

// Gives an empty string both for no answer and for an answer without an error, so it suits failure
// messages but can't prove success on its own.
std::string errorMessage(const Outcome& outcome) {
    return outcome.response && outcome.response->error ? outcome.response->error->message() : "";
}

// The virtual queue is never advanced here, so each refusal must arrive before execute returns. A
// refusal carries an error and no result.
TEST(AutomationRouterTest, UnknownToolsAndBadArgumentsNeverReachAHandler) {
    testing::VirtualMainQueue main;
    AutomationCommandRouter router;
    std::string names;
    // Joins the names in catalogue order, as in "a, b, c", so the expected messages follow the
    // catalogue when tools are added or renamed.
    for (const auto& tool : ::automation::AutomationToolCatalog::tools()) names += (names.empty() ? "" : ", ") + tool.name();
    struct Case {
        std::string tool;
        JSON arguments;
        AutomationError::Code code;
        std::string message;
    };
    // The second case shows that tool names are case-sensitive. The others cover arguments that
    // aren't an object, a number below its minimum, and an argument the tool doesn't know.
    const std::vector<Case> cases{
        {"no_such_tool", JSON::object({}), AutomationError::Code::unknownTool, "Unknown tool no_such_tool. Tools: " + names + "."},
        {"Get_Status", JSON::object({}), AutomationError::Code::unknownTool, "Unknown tool Get_Status. Tools: " + names + "."},
        {"list_block_rules", JSON::array({1}), AutomationError::Code::invalidArguments, "Arguments must be a JSON object."},
        {"list_apps", JSON::object({{"limit", 0}}), AutomationError::Code::invalidArguments, "limit must be at least 1."},
        {"add_block_rules", JSON::object({{"domains", JSON::strings({"a.example"})}, {"force", true}}),
         AutomationError::Code::invalidArguments, ""},
    };
    for (const auto& c : cases) {
        const auto outcome = call(router, c.tool, c.arguments);
        ASSERT_TRUE(outcome->response) << c.tool;
        EXPECT_FALSE(outcome->response->ok) << c.tool;
        EXPECT_FALSE(outcome->response->result) << c.tool;
        ASSERT_TRUE(outcome->response->error) << c.tool;
        EXPECT_EQ(outcome->response->error->code(), c.code) << c.tool;
        // An empty message in a case means that only the error code is compared.
        if (!c.message.empty()) {
            EXPECT_EQ(errorMessage(*outcome), c.message) << c.tool;
        }
    }
    // Pins the size of the catalogue, so adding or removing a tool fails here until the number is
    // updated.
    EXPECT_EQ(::automation::AutomationToolCatalog::tools().size(), 38u);
}

// Mends: a rule for a program whose file name holds a line feed printed a forged line in every
// text that names the rule (the command line prints these texts as they come).
TEST(AutomationRouterTest, ARuleNamedWithALineFeedIsShownEscaped) {
    testing::VirtualMainQueue main;
    AutomationCommandRouter router;
    // The pid keeps parallel runs apart, and the fixed prefix doubles as the search word for
    // list_block_rules below.
    const auto folder = std::filesystem::temp_directory_path() / ("rule-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // After the line feed, the file name imitates a row of the rule list: an identifier in
    // brackets, the kind and a name. Printed raw, it would look like a second rule.
    const auto program = folder / "tool\n[ffffffff] app     Safe";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the rule is added.
    std::ofstream(program).put('x');
    // Here the line feed is two visible characters, a backslash and an n, which keeps the whole
    // path on one line.
    const std::string shownPath = folder.string() + "/tool\\n[ffffffff] app     Safe";

    const auto added = call(router, "add_block_rules", JSON::object({{"apps", JSON::strings({program.string()})}}));
    ASSERT_TRUE(added->response && added->response->ok) << errorMessage(*added);
    const auto listed = call(router, "list_block_rules", JSON::object({{"search", "rule-names-"}}));
    ASSERT_TRUE(listed->response && listed->response->text);
    // Removal takes the real path with its line feed, not the escaped form that the texts show.
    const auto removed = call(router, "remove_block_rules", JSON::object({{"values", JSON::strings({program.string()})}}));
    ASSERT_TRUE(removed->response && removed->response->text) << errorMessage(*removed);
    std::filesystem::remove_all(folder);

    // Both checks are needed: the first proves that the escaped path is shown, the second that the
    // raw form doesn't appear beside it.
    for (const auto& text : {*added->response->text, *listed->response->text, *removed->response->text}) {
        EXPECT_NE(text.find(shownPath), std::string::npos) << text;
        EXPECT_EQ(text.find("\n[ffffffff]"), std::string::npos) << text;
    }
    // JSON keeps the path exactly.
    EXPECT_NE(listed->response->result->encodedString().find("tool\\n[ffffffff]"), std::string::npos);
}

// Builds an alert with one destination, shown as "imap.example.com:993 (tcp) ×3": the host name is
// used rather than the address, and the request count becomes the ×3. The id serves for both the
// alert and its process.
cg::InteractiveConnectionAlert waitingAlert(const std::string& id) {
    cg::InteractiveConnectionAlert alert;
    alert.id = id;
    alert.process.id = id;
    alert.process.name = "Mail";
    alert.process.executablePath = "/usr/bin/mail-client";
    alert.firstSeenAt = alert.lastSeenAt = 1.7e9;
    cg::InteractiveConnectionDestination destination;
    destination.id = "d1";
    destination.hostname = "imap.example.com";
    destination.ip = "192.0.2.7";
    destination.port = 993;
    destination.socketProtocol = "tcp";
    destination.requestCount = 3;
    alert.destinations.push_back(destination);
    return alert;
}

// Four waits run one after another on shared state. The alert added for the second wait stays for
// the third and fourth, so those pass only_new; otherwise the app already waiting could answer
// them at once.
TEST(AutomationRouterTest, WaitingForApprovalEndsOnAnAlertAModeChangeTheDeadlineOrTheCaller) {
    testing::VirtualMainQueue main;
    AutomationCommandRouter::Environment environment;
    // The router reads the time from the virtual queue, so advance() moves its deadlines and the
    // test needs no real waiting.
    environment.clock = main.clock();
    AutomationCommandRouter router(environment);
    auto& policy = cg::ConnectionPolicyService::shared();
    auto& center = services::InteractiveConnectionAlertCenter::shared();
    // The alert centre and the policy are shared by the whole process, so the test first puts both
    // into a known state.
    center.applySnapshot({}, 0);
    policy.setMode(cg::ConnectionHandlingMode::askUnknown);

    // Nothing asks: the refresh gives up after 1.5 s, the wait after its own second.
    auto timedOut = call(router, "wait_for_pending_connections", JSON::object({{"timeout_seconds", 1}}));
    // The 1.5 s refresh and the 1 s wait add up to 2.5 s. No answer may exist at 1.4 s, and there
    // must be one at 2.7 s.
    main.advance(1400ms);
    EXPECT_FALSE(timedOut->response);
    main.advance(1300ms);
    ASSERT_TRUE(timedOut->response);
    EXPECT_EQ(timedOut->response->text, "No app asked for approval within 1 s.");
    // The result gives the reason as a fixed word for programs to read, beside the sentence meant
    // for people.
    EXPECT_EQ(*timedOut->response->result->find("reason"), JSON("timed_out"));
    EXPECT_FALSE(timedOut->response->result->find("connection_mode"));

    // An app starts waiting: the next look answers with it.
    auto found = call(router, "wait_for_pending_connections", JSON::object({{"only_new", true}}));
    // Moves past the 1.5 s refresh, so the alert below arrives during the wait itself and counts
    // as new.
    main.advance(1600ms);
    EXPECT_FALSE(found->response);
    center.applySnapshot({waitingAlert("/usr/bin/mail-client")}, 1);
    main.advance(300ms);
    ASSERT_TRUE(found->response);
    // The alert's first-seen time is fixed while today's date isn't, so the expected age is
    // computed with the same helper instead of being written out.
    EXPECT_EQ(found->response->text,
              "1 app waiting for approval:\n• Mail, first seen " + relativeAge(1.7e9, nowSeconds()) +
                  "\n    id: /usr/bin/mail-client\n    → imap.example.com:993 (tcp) ×3");

    // With only_new, the app already waiting never ends the wait; the caller going away does.
    std::stop_source caller;
    // The alert from the previous step is still in the centre when this wait starts, so 2 s pass
    // without an answer.
    auto cancelled = call(router, "wait_for_pending_connections", JSON::object({{"only_new", true}}), caller.get_token());
    main.advance(2s);
    EXPECT_FALSE(cancelled->response);
    caller.request_stop();
    main.advance(300ms);
    // A caller that has gone still gets its callback, with a response that isn't ok; the wait
    // doesn't just fall silent.
    ASSERT_TRUE(cancelled->response);
    EXPECT_FALSE(cancelled->response->ok);

    // Leaving Require Approval ends a wait within one look.
    auto switched = call(router, "wait_for_pending_connections", JSON::object({{"only_new", true}}));
    main.advance(2s);
    // Connections no longer wait for approval in this mode, so the wait ends early and its text
    // names the new mode.
    policy.setMode(cg::ConnectionHandlingMode::blockAll);
    main.advance(300ms);
    ASSERT_TRUE(switched->response);
    EXPECT_EQ(switched->response->text, "Stopped waiting: Brenvik switched to Block All mode: connections don't wait for approval.");

    // Puts the shared mode and alerts back so that later tests don't start with an app waiting.
    policy.setMode(cg::ConnectionHandlingMode::allowAll);
    center.applySnapshot({}, 0);
}

TEST(AutomationControllerTest, SummarisesArgumentsForTheCallLog) {
    // The keys come out sorted, not in the order written here, and the null "force" is left out. A
    // plain string is printed bare, while strings inside an array keep their quotes.
    const auto summary = AutomationController::argumentSummary(JSON::object({
        {"search", "mail"},
        {"limit", 5},
        {"ids", JSON::strings({"a", "b"})},
        {"force", nullptr},
        {"query", std::string(100, 'q')},
    }));
    // The 100 letters are cut to 59 plus the ellipsis, 60 characters in all. Arguments that are
    // empty or not an object give an empty summary.
    EXPECT_EQ(summary, "ids=[\"a\",\"b\"] limit=5 query=" + std::string(59, 'q') + "… search=mail");
    EXPECT_EQ(AutomationController::argumentSummary(JSON::object({})), "");
    EXPECT_EQ(AutomationController::argumentSummary(JSON::array({1})), "");
}

using loopback::ask;

// One controller lives through the whole test and the steps build on each other: start, request
// checks, log checks, a new token, a failed and a successful switch-off, then a second controller
// on the same endpoint file.
TEST(AutomationControllerTest, ChecksRequestsBeforeTheRouterAndLogsEveryCall) {
    testing::VirtualMainQueue main;
    const auto folder = std::filesystem::temp_directory_path() / ("automation-controller-" + std::to_string(::getpid()));
    AutomationController::Environment environment;
    // The environment's functions hold references to these two flags, so the flags are declared
    // before both controllers and outlive them.
    bool enabled = true;
    bool preferencesTake = true;
    environment.isEnabledPreference = [&] { return enabled; };
    // Returning false with the value unchanged plays a preferences file that could not be saved;
    // the later switch-off step relies on it.
    environment.setEnabledPreference = [&](bool value) {
        if (!preferencesTake) return false;
        enabled = value;
        return true;
    };
    environment.endpointFile = folder / "automation-server.json";
    environment.appVersion = "1.2";
    // Port 0 lets the system choose a free port, so the test can't clash with a running server.
    // The real port is read from the controller's state below.
    environment.preferredPort = 0;
    AutomationController controller(environment);
    controller.start();
    // Starting finishes through the main queue, so the queue is run until the state leaves
    // "starting". The next check then tells a running server from a failed one and prints the
    // reason.
    ASSERT_TRUE(main.runUntil([&] { return controller.state().kind != AutomationControllerState::Kind::starting; }));
    ASSERT_EQ(controller.state().kind, AutomationControllerState::Kind::running) << controller.state().message;
    const auto port = controller.state().port;
    // The file is where a client finds the address and token, so both must match the live
    // controller.
    const auto endpoint = ::automation::AutomationEndpoint::read(environment.endpointFile);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->url, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(endpoint->token, controller.token());
    EXPECT_TRUE(endpoint->enabled);
    // The file holds the token, so only its owner may read or write it, mode 0600.
    EXPECT_EQ(std::filesystem::status(environment.endpointFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Content-Length is taken from the body, so the two always agree. Each extra header must bring
    // its own line ending, because it is inserted directly before the next header.
    const auto post = [&](const std::string& body, const std::string& extraHeaders) {
        return "POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // This is a copy of the current token. It stays as it is when the controller makes a new one,
    // which the later refusal check depends on.
    const std::string bearer = "Authorization: Bearer " + controller.token() + "\r\n";
    struct Case {
        std::string request;
        std::string statusLine;
        std::string body;
    };
    // The cases also fix the order of the checks. A wrong method or path is refused without a
    // token being asked for, and /health needs none. A call that reaches the router gets status
    // 200 even when the tool fails, with the error in the body.
    const std::vector<Case> cases{
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK",
         R"({"app":"Brenvik","ok":true,"protocolVersion":1,"version":"1.2"})"},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden",
         R"({"error":{"code":"unauthorized","message":"Requests from web pages are not allowed."},"ok":false})"},
        {"GET /v1/call HTTP/1.1\r\nHost: localhost:1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Method not allowed."},
        {"GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found", "No such endpoint."},
        {post(R"({"tool":"get_status","arguments":{}})", "Authorization: Bearer wrong\r\n"), "HTTP/1.1 401 Unauthorized",
         "Missing or wrong access token."},
        {post(R"({"arguments":{}})", bearer), "HTTP/1.1 400 Bad Request", "The request body isn't a tool call."},
        // Mends: a caller without the token made the server read its whole body first; the
        // headers alone now get the refusal, and this body is never sent.
        {"POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 1000000\r\n\r\n",
         "HTTP/1.1 401 Unauthorized", "Missing or wrong access token."},
        {"GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 404 Not Found",
         "No such endpoint."},
        // Mends: of two "tool" keys the last one ran, where another reader would take the first.
        {post(R"({"tool":"get_status","tool":"clear_activity","arguments":{}})", bearer), "HTTP/1.1 400 Bad Request",
         R"(The request body isn't a tool call: the key \"tool\" appears twice in one object.)"},
        {post(R"({"tool":"get_status","arguments":{"mode":"a","mode":"b"}})", bearer), "HTTP/1.1 400 Bad Request",
         R"(The request body isn't a tool call: the key \"mode\" appears twice in one object.)"},
        {post(R"({"tool":"no_such_tool","arguments":null,"client":"cli"})", bearer + "X-Brenvik-Client: mcp/claude\r\n"),
         "HTTP/1.1 200 OK", R"("code":"unknown_tool")"},
    };
    for (const auto& c : cases) {
        const std::string response = ask(main, port, c.request);
        // Compares the first line exactly, but looks for the body as a part of the response, so a
        // case may give just the piece that matters.
        EXPECT_EQ(response.substr(0, response.find("\r\n")), c.statusLine) << c.request;
        EXPECT_NE(response.find(c.body), std::string::npos) << response;
    }
    // Only the call that passed the checks is logged, with the body's client winning.
    ASSERT_EQ(controller.activities().size(), 1u);
    // The body names "cli" and the header names another client. The log shows the label for "cli",
    // which proves which of the two was used.
    EXPECT_EQ(controller.activities().front().caller, "Command Line");
    EXPECT_EQ(controller.activities().front().tool, "no_such_tool");
    EXPECT_TRUE(controller.activities().front().error);

    // Mends: the caller's name, the tool and argument values reached the log raw, so a newline or
    // an escape sequence in them forged log lines; so did a line separator, and a bidi control
    // reordered what the line shows.
    {
        cg::platform::ScopedLogCapture log;
        const std::string hostile =
            R"({"tool":"no_such_tool\u001b[2J","arguments":{"query":"a\n[Automation] forged\u2028\u202Ey"},"client":"other/x\n[Automation] forged"})";
        const std::string answer = ask(main, port, post(hostile, bearer));
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
        // The loop passes over messages that aren't the automation's. Without this flag it would
        // also succeed if the call had not been logged at all.
        bool logged = false;
        for (const auto& message : log.messages()) {
            if (message.find("[Automation] ") == std::string::npos) continue;
            logged = true;
            EXPECT_EQ(message.find_first_of("\n\x1b"), std::string::npos) << message;
            EXPECT_NE(message.find("x\\n[Automation] forged no_such_tool\\u{1B}[2J query=a\\n[Automation] forged\\u{2028}\\u{202E}y"),
                      std::string::npos)
                << message;
        }
        EXPECT_TRUE(logged);
        // The activity list keeps the same escaped text as the log line, so both places show the
        // call alike.
        EXPECT_EQ(controller.activities().front().arguments, "query=a\\n[Automation] forged\\u{2028}\\u{202E}y");
    }

    // Mends: a call's whole arguments went into the log, a 1 MB one as a 2 MB line; each part of
    // the line is cut to a bounded prefix, the cut marked.
    {
        cg::platform::ScopedLogCapture log;
        const std::string large(400'000, 'k');
        auto many = JSON::Object{};
        for (int i = 0; i < 2000; ++i) many.emplace("key" + std::to_string(i), "value");
        // Each body is large in a different way: a long argument name and value, a long tool name,
        // and 2000 short arguments. In the last no single part is long, yet "key0=value
        // key1=value" and so on comes to about 27,000 characters, so the joined text needs a limit
        // too.
        const std::vector<std::string> bodies{
            R"({"tool":"no_such_tool","arguments":{")" + large + R"(":1,"v":")" + large + R"("}})",
            R"({"tool":")" + large + R"(","arguments":{}})",
            ::automation::AutomationCallRequest{"no_such_tool", JSON(many), std::nullopt}.toJSON().encodedString(),
        };
        for (const auto& body : bodies) {
            // Empties the capture for each body, so an earlier line can't satisfy the check for
            // this one.
            log.sink().clear();
            const std::string answer = ask(main, port, post(body, bearer));
            EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
            bool logged = false;
            for (const auto& message : log.messages()) {
                if (message.find("[Automation] ") == std::string::npos) continue;
                logged = true;
                // The limit covers the whole line with its caller and tool, while the check after
                // the loop applies the same bound to the stored arguments.
                EXPECT_LT(message.size(), 3000u) << message.substr(0, 300);
                EXPECT_NE(message.find("… (cut, "), std::string::npos) << message.substr(0, 300);
            }
            EXPECT_TRUE(logged);
            EXPECT_LT(controller.activities().front().arguments.size(), 3000u);
        }
    }

    // A new token is published and the old one refused.
    const std::string oldBearer = bearer;
    // The server keeps running on the same port. The file must hold the new token as soon as this
    // returns, or clients would read one that is already refused.
    controller.regenerateToken();
    EXPECT_EQ(::automation::AutomationEndpoint::read(environment.endpointFile)->token, controller.token());
    const std::string refused = ask(main, port, post(R"({"tool":"get_status","arguments":{}})", oldBearer));
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 401 Unauthorized");

    // Mends: a switch the preferences file did not take stopped the server until the next launch
    // started it again; it now changes nothing.
    preferencesTake = false;
    // After a failed save the preference, the server state and the file must all still say on; a
    // change in just one of them would leave them contradicting each other.
    EXPECT_FALSE(controller.setEnabled(false));
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_EQ(controller.state().kind, AutomationControllerState::Kind::running);
    EXPECT_TRUE(::automation::AutomationEndpoint::read(environment.endpointFile)->enabled);
    preferencesTake = true;

    // Switched off: the server stops and the file says so, keeping the address.
    EXPECT_TRUE(controller.setEnabled(false));
    // The server is already off when setEnabled returns; the queue isn't run in between.
    EXPECT_EQ(controller.state().kind, AutomationControllerState::Kind::off);
    EXPECT_FALSE(controller.isHoldingTermination());
    const auto off = ::automation::AutomationEndpoint::read(environment.endpointFile);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->url, "http://127.0.0.1:" + std::to_string(port));

    // A run that ended without switching off left the file saying on; the next start with the
    // service off rewrites it as off, so no client takes the address for a running server.
    auto leftOver = *off;
    leftOver.enabled = true;
    leftOver.write(environment.endpointFile);
    // The second controller reads this same flag through the copied environment, so it must be off
    // for the next step to test anything.
    ASSERT_FALSE(enabled);
    AutomationController later(environment);
    later.start();
    // Lets all the work queued by start() finish before the state and the file are read.
    main.runAll();
    EXPECT_EQ(later.state().kind, AutomationControllerState::Kind::off);
    const auto rewritten = ::automation::AutomationEndpoint::read(environment.endpointFile);
    ASSERT_TRUE(rewritten);
    EXPECT_FALSE(rewritten->enabled);
    std::filesystem::remove_all(folder);
}

// The call log keeps the 50 newest calls: the 51st drops the oldest; clearing empties it.
TEST(AutomationControllerTest, TheCallLogKeepsTheFiftyNewest) {
    testing::VirtualMainQueue main;
    // This controller is never started: handleCall is called directly, so the log is tested
    // without a server or a port.
    AutomationController controller;
    int answered = 0;
    for (int n = 1; n <= 51; ++n) {
        ::automation::AutomationCallRequest request{"no_such_tool", JSON::object({{"n", n}}), std::string("cli")};
        controller.handleCall(request, [&answered](AutomationCallResponse) { ++answered; });
        main.runAll();
        // Checks that every call is answered exactly once before the next one is made.
        ASSERT_EQ(answered, n);
        // The size grows by one per call up to 50 and then stays there: 49, 50, 50 for the last
        // three calls.
        EXPECT_EQ(controller.activities().size(), std::min<std::size_t>(n, 50));
    }
    // The newest call is at the front. After 51 calls the list runs from n=51 down to n=2.
    EXPECT_EQ(controller.activities().front().arguments, "n=51");
    EXPECT_EQ(controller.activities().back().arguments, "n=2") << "the first call is gone";
    controller.clearActivities();
    EXPECT_TRUE(controller.activities().empty());
}

TEST(AutomationValuesTest, AgesTimestampsPathsAndLabels) {
    // Under 5 seconds reads "now", and so does a time in the future. Larger ages are rounded down
    // to one unit: 7199 s is one second short of two hours and gives "1h ago", and 90000 s is 25
    // hours and gives "1d ago".
    EXPECT_EQ(relativeAge(100, 104), "now");
    EXPECT_EQ(relativeAge(100, 105), "5s ago");
    EXPECT_EQ(relativeAge(100, 160), "1m ago");
    EXPECT_EQ(relativeAge(0, 7199), "1h ago");
    EXPECT_EQ(relativeAge(0, 90000), "1d ago");
    EXPECT_EQ(relativeAge(200, 100), "now");
    // Zero and negative times count as no time at all and become null rather than a date around
    // 1970.
    EXPECT_TRUE(timestampValue(0).isNull());
    EXPECT_TRUE(timestampValue(-5).isNull());
    ::setenv("TZ", "UTC", 1);
    // The same instant is written in the local zone: UTC ends in Z, while Berlin, on winter time
    // in March, shows one hour more and the offset +01:00.
    EXPECT_EQ(timestampValue(1741079702.0), JSON("2025-03-04T09:15:02Z"));
    ::setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(timestampValue(1741079702.0), JSON("2025-03-04T10:15:02+01:00"));
    ::unsetenv("TZ");
    // A negative byte count is shown like zero.
    EXPECT_EQ(byteText(-3.0), byteText(std::uint64_t{0}));
    // "b/.." cancels out and "." is dropped, leaving /a/c/d. The next line needs HOME to be set,
    // since it builds its expected value from it.
    EXPECT_EQ(absolutePath("/a/b/../c/./d", "path"), "/a/c/d");
    EXPECT_EQ(absolutePath("~/x", "path"), std::string(std::getenv("HOME")) + "/x");
    // The call must throw, so reaching the line after it is the failure. The message begins with
    // the argument name passed as the second parameter.
    try {
        absolutePath("Desktop/x", "path");
        ADD_FAILURE();
    } catch (const AutomationError& error) {
        EXPECT_EQ(error.message(), "path must be an absolute path: Desktop/x");
    }
    // Only a count of 1 takes the singular, so 0 is plural. The plural adds an s unless a third
    // argument gives the form.
    EXPECT_EQ(countLabel(1, "domain"), "1 domain");
    EXPECT_EQ(countLabel(0, "domain"), "0 domains");
    EXPECT_EQ(countLabel(3, "IP address", "IP addresses"), "3 IP addresses");
    // An empty or unknown name falls back to the last 24 hours, as does no name at all; none of
    // them is an error.
    for (const auto* name : {"24h", "", "1d"}) EXPECT_EQ(timeRange(std::string(name)), cg::RecentFlowsTimeInterval::last24Hours);
    EXPECT_EQ(timeRange(std::nullopt), cg::RecentFlowsTimeInterval::last24Hours);
    try {
        // The value is 2 to the power of 31, one more than a 32-bit pid can hold. It must be
        // reported as given and not wrap round to a negative pid.
        processes(std::int64_t{2147483648}, {});
        ADD_FAILURE();
    } catch (const AutomationError& error) {
        EXPECT_EQ(error.message(), "No running process has pid 2147483648.");
    }
}

TEST(AutomationValuesTest, AnAppListsEachOfItsRegionsOnceInCodeOrder) {
    auto process = std::make_shared<cg::Process>(1, "p", "/usr/bin/p", 1000, 0, 0, 0);
    // Each flow sends 1 byte, so the total sent by an app equals its number of flows.
    const auto flow = [](std::optional<std::string> region, double createdAt) {
        return std::make_shared<cg::Flow>(0, 1, createdAt, std::string("a.example"), std::nullopt, "192.0.2.1",
                                          cg::Flow::SocketProtocol::tcp, cg::Flow::Direction::outbound, 1, 2, std::move(region));
    };
    // A flow without a region adds nothing, while an empty code is kept and sorts first. The order
    // is by character value: "US-CA" comes before "USA", and capitals come before small letters,
    // so "eu" is last.
    const struct {
        std::vector<std::optional<std::string>> domains, ips;
        std::vector<std::string> countries;
    } cases[] = {
        {{}, {}, {}},
        {{"US", "DE", "US", std::nullopt}, {"DE", "AA", "ZZ"}, {"AA", "DE", "US", "ZZ"}},
        // Codes other than two capital letters are kept as they are and sorted with the rest.
        {{"eu", "", "US", "USA", "eu", "US-CA"}, {"A1", "Us", "US-CA", "US-NY"}, {"", "A1", "US", "US-CA", "US-NY", "USA", "Us", "eu"}},
        {{"LONG-CODE-1", "LONG-CODE-2", "LONG-CODE-1", "1234567", "12345678", "12345678"},
         {},
         {"1234567", "12345678", "LONG-CODE-1", "LONG-CODE-2"}},
    };
    for (const auto& row : cases) {
        // The two lists below hold plain pointers, so this vector keeps the flows alive until the
        // row has been checked.
        std::vector<std::shared_ptr<cg::Flow>> owned;
        std::vector<const cg::Flow*> domains, ips;
        double at = 100;
        // Every flow is created one second after the one before, across both lists, and at ends
        // one past the newest. The second row has 7 flows at 100 to 106, so the app was last seen
        // at 106.
        for (const auto& region : row.domains) domains.push_back(owned.emplace_back(flow(region, at++)).get());
        for (const auto& region : row.ips) ips.push_back(owned.emplace_back(flow(region, at++)).get());
        const auto activity = appActivity(process, cg::ConnectionPolicyDecision::allowed, domains, ips, ReportedVerdicts(true));
        EXPECT_EQ(activity.countries, row.countries);
        // An app without flows has no last activity, and that is reported as 0.
        EXPECT_EQ(activity.lastSeen, domains.empty() && ips.empty() ? 0 : at - 1);
        EXPECT_EQ(activity.bytesSent, static_cast<float>(domains.size() + ips.size()));
    }
}

}  // namespace
}  // namespace brenvik::automation
