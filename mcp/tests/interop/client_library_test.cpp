// brenvik-mcp driven by the reference MCP client library (Node.js) over standard input and output,
// against a stand-in app: what a real agent's client accepts, not only what our own tests expect.

#include "stub_app.h"
#include "temp_dir.h"

#include "automation/catalog.h"
#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. The test copies these entries to build the child's
// environment.
extern char** environ;

using namespace automation;
using automation::testing::StubApp;
using cg::testing::TempDir;
using nlohmann::json;

namespace {

// The script exits with this when the client library is not installed.
constexpr int missingLibraryStatus = 77;
constexpr const char* clientName = "brenvik-interop";
// Goes into the endpoint file and must come back from the server as "Bearer interop-token".
constexpr const char* token = "interop-token";

struct ProgramRun {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string output;
};

// Runs a program with an argument vector and the given environment, collecting its standard
// output; standard error goes to ours so a failure shows in the test log.
ProgramRun runProgram(std::vector<std::string> arguments, std::vector<std::string> environment) {
    // Close-on-exec keeps both original descriptors out of the child. The copy that dup2 makes on
    // standard output does not inherit the flag, so that one stays open.
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets end of input at once and cannot take input from the terminal that runs the
    // tests.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers lead into the strings of the two by-value parameters, so neither vector may
    // change before the spawn.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a path. It returns the error
    // number rather than setting errno, which is why strerror gets the result below.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The close that follows drops the parent's write end. With it open, the read loop would never
    // see end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        throw std::runtime_error(std::string("spawn ") + arguments[0] + ": " + std::strerror(spawned));
    }

    ProgramRun run;
    for (;;) {
        // A guard against a hung child, not a timing: a healthy run ends long before it.
        pollfd entry{output[0], POLLIN, 0};
        // The limit of 180 seconds applies to one wait for output, and each chunk starts it
        // afresh.
        const int ready = ::poll(&entry, 1, 180'000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            // The killed child is still reaped below. It ended by a signal, so the status becomes
            // -1 and the caller gets the output so far.
            break;
        }
        char chunk[65536];
        const ssize_t count = ::read(output[0], chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        // Zero means that no process holds the write end any more.
        if (count <= 0) break;
        run.output.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(output[0]);
    int status = 0;
    // An interrupted wait is repeated, since status is filled in only when waitpid succeeds.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // WEXITSTATUS has a meaning only after a normal exit: exit(77) gives 77, SIGKILL gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Turns a missing Node.js or client library from a skip into a failure. Only the exact value "1"
// does so; unset or "true" leaves the skip.
bool clientLibraryRequired() {
    const char* value = std::getenv("BRENVIK_REQUIRE_MCP_CLIENT_LIBRARY");
    return value && std::string(value) == "1";
}

// One call followed from end to end: what the script asks, what the app answers and what the
// client must receive.
struct CallCase {
    std::string name;
    std::string tool;
    json arguments;
    AutomationCallResponse response;  // what the stand-in app answers
    std::string text;                 // the one text content the agent must see
    bool isError;
};

TEST(MCPClientLibraryTest, InitializesListsToolsCallsThemAndExitsAtEndOfInput) {
    const std::string node = BRENVIK_NODE_PROGRAM;
    if (node.empty() || ::access(node.c_str(), X_OK) != 0) {
        if (clientLibraryRequired()) FAIL() << "Node.js is required but was not found";
        GTEST_SKIP() << "Node.js not found";
    }

    // The keys are out of order on purpose, so that the exact text comparison shows whether the
    // answer was sorted.
    const auto result = AutomationJSON::object({{"zeta", 1}, {"alpha", "a/b"}, {"list", AutomationJSON::array({true, nullptr})}});
    // The first two cases share one result but differ in the text expected: a JSON tool must show
    // the encoded result and drop "ignored", while the text tool must show the app's text and drop
    // the result.
    const std::vector<CallCase> cases{
        {"JSON tool answers sorted JSON", "get_status", json::object(), AutomationCallResponse::success(result, "ignored"),
         result.encodedString(true), false},
        {"text tool answers the app's text", std::string(brenvik::mcp::textAnswerTool), json{{"limit", 5}},
         AutomationCallResponse::success(result, "Activity\n  curl \u2192 example.org"), "Activity\n  curl \u2192 example.org",
         false},
        {"app error is an error result", "get_app_details", json{{"path", "/usr/bin/missing"}},
         AutomationCallResponse::failure(AutomationError::notFound("No such app.")), "No such app.", true},
    };

    TempDir dir;
    StubApp stub;
    std::map<std::string, AutomationCallResponse> answers;
    json calls = json::array();
    for (const auto& testCase : cases) {
        // emplace keeps the first entry for a key, so each case must use a different tool or it
        // would get an earlier case's answer.
        answers.emplace(testCase.tool, testCase.response);
        calls.push_back({{"name", testCase.tool}, {"arguments", testCase.arguments}});
    }
    // The handler holds its own copy of the answers, because the local map is destroyed before the
    // stub, which was declared earlier.
    stub.setCall([answers](const AutomationHTTPRequest& request) {
        const auto call = AutomationCallRequest::decode(request.body);
        const auto found = answers.find(call.tool);
        if (found == answers.end()) return AutomationHTTPResponse::error(400, AutomationError::invalidArguments("unexpected tool"));
        // An app error also travels with HTTP status 200; the body alone tells success from
        // failure.
        return AutomationHTTPResponse::json(200, found->second.toJSON());
    });
    const auto endpointFile = dir / "automation-server.json";
    stub.endpoint(token).write(endpointFile);
    const auto callsFile = dir / "calls.json";
    cg::testing::writeFile(callsFile, calls.dump());

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        // A value from the developer's shell could lead the server to a real app. Dropping it also
        // avoids a second BRENVIK_ENDPOINT_FILE beside the one added below.
        if (text.starts_with("BRENVIK_APP=") || text.starts_with("BRENVIK_ENDPOINT_FILE=")) continue;
        environment.push_back(text);
    }
    environment.push_back("BRENVIK_ENDPOINT_FILE=" + endpointFile.string());

    const auto run = runProgram({node, BRENVIK_MCP_CLIENT_SCRIPT, BRENVIK_MCP_PROGRAM, callsFile.string()}, environment);
    // This has to come before the check for status 0, which would report the missing library as a
    // failure.
    if (run.status == missingLibraryStatus) {
        if (clientLibraryRequired()) FAIL() << "the MCP client library is required but not installed";
        GTEST_SKIP() << "MCP client library not installed in the build tree";
    }
    ASSERT_EQ(run.status, 0) << run.output;
    // With exceptions off, malformed output gives a discarded value, which is not an object, so
    // the next check fails and prints the raw output.
    const json report = json::parse(run.output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.output;

    // initialize, as the client negotiated and kept it.
    EXPECT_EQ(report["protocolVersion"], brenvik::mcp::supportedProtocolVersions.front());
    EXPECT_EQ(report["serverInfo"]["name"], brenvik::mcp::serverName);
    EXPECT_EQ(report["serverInfo"]["title"], brenvik::mcp::serverTitle);
    EXPECT_TRUE(report["serverInfo"]["version"].is_string());
    EXPECT_EQ(report["instructions"], AutomationToolCatalog::serverInstructions());
    // Compares the whole object, so an additional capability fails here too.
    EXPECT_EQ(report["capabilities"], (json{{"tools", {{"listChanged", false}}}}));

    // tools/list after the client's own validation of every tool.
    const json& tools = report["tools"];
    const auto& catalogue = AutomationToolCatalog::tools();
    EXPECT_TRUE(report["nextCursor"].is_null());
    // The fixed number catches a tool that appears or vanishes, which a comparison with the
    // catalogue alone would miss. Change it together with the catalogue. Both size checks are
    // fatal because the loop indexes the two lists side by side.
    ASSERT_EQ(tools.size(), 38u);
    ASSERT_EQ(catalogue.size(), tools.size());
    for (std::size_t index = 0; index < catalogue.size(); ++index) {
        const auto& tool = catalogue[index];
        const json& listed = tools[index];
        SCOPED_TRACE(tool.name());
        EXPECT_EQ(listed["name"], tool.name());
        EXPECT_EQ(listed["title"], tool.title());
        EXPECT_EQ(listed["description"], tool.description());
        // Both sides are compared as parsed JSON, so key order and spacing do not matter.
        EXPECT_EQ(listed["inputSchema"], json::parse(tool.inputSchema().encodedData()));
        const json& annotations = listed["annotations"];
        EXPECT_EQ(annotations["title"], tool.title());
        EXPECT_EQ(annotations["readOnlyHint"], tool.isReadOnly());
        // MCP gives destructiveHint a meaning only for tools that are not read-only.
        if (!tool.isReadOnly()) {
            EXPECT_EQ(annotations["destructiveHint"], tool.isDestructive());
        }
    }

    // tools/call: what the agent saw, and what the app was asked, by whom.
    const json& results = report["results"];
    ASSERT_EQ(results.size(), cases.size());
    const auto received = stub.calls();
    // Equal sizes show that no call was lost or repeated on its way to the app; the loop then
    // relies on the app having received them in the order of the cases.
    ASSERT_EQ(received.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& testCase = cases[index];
        SCOPED_TRACE(testCase.name);
        // Comparing the whole array also rules out a second content block.
        EXPECT_EQ(results[index]["content"], json::array({json{{"type", "text"}, {"text", testCase.text}}}));
        EXPECT_EQ(results[index]["isError"], testCase.isError);

        const auto& request = received[index];
        const auto sent = AutomationCallRequest::decode(request.body);
        EXPECT_EQ(sent.tool, testCase.tool);
        EXPECT_EQ(json::parse(sent.arguments.encodedString(true)), testCase.arguments);
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + token);
        EXPECT_EQ(request.header(AutomationProtocol::clientHeader), std::string("mcp/") + clientName);
    }

    // End of input ends the server cleanly, with no signal needed.
    EXPECT_EQ(report["exit"], (json{{"code", 0}, {"signal", nullptr}}));
}

}  // namespace
