// brenvik-mcp over real pipes against a stand-in app.

#include "mcp_process.h"
#include "stub_app.h"
#include "temp_dir.h"

#include "automation/caller.h"
#include "automation/catalog.h"
#include "automation/client.h"
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <set>

using namespace automation;
using automation::testing::StubApp;
using brenvik::mcp::testing::MCPProcess;
using cg::testing::TempDir;
using nlohmann::json;

namespace {

// Each test runs the server as a child process, sends it JSON-RPC lines and checks the lines it
// prints, while a stub in the test's own process answers as the app and records the requests it
// gets. The endpoint file joins the two: SetUp writes the stub's details there, and start hands
// the path to the child in its environment. A test sets the stub's reply before it sends a call,
// then reads a line for each answer due. Where the exit is checked, the input is closed first, the
// output is read to its end and then the status is taken.
class MCPStdioTest : public ::testing::Test {
protected:
    void SetUp() override { stub.endpoint().write(endpointFile); }

    std::unique_ptr<MCPProcess> start() {
        return std::make_unique<MCPProcess>(std::vector<std::string>{"BRENVIK_ENDPOINT_FILE=" + endpointFile.string()});
    }

    // A null params leaves the member out of the message, so null itself can't be sent this way.
    // The id may be a number or a string.
    static json request(const json& id, const std::string& method, json params = nullptr) {
        json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) message["params"] = std::move(params);
        return message;
    }
    static json initialize(const std::string& name, const std::string& version = "2025-06-18") {
        return request(1, "initialize",
                       {{"protocolVersion", version},
                        {"capabilities", {{"experimental", {{"feature", {{"enabled", true}}}, {"note", "text"}}}}},
                        {"clientInfo", {{"name", name}, {"version", "1.0"}}}});
    }
    static json call(const json& id, const std::string& tool, json arguments = json::object()) {
        return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
    }

    // The next line, which must be one whole JSON-RPC message.
    static json answer(MCPProcess& process) {
        const auto line = process.readLine();
        if (!line) {
            // A fatal assertion can't be used in a function that returns a value, so the failure
            // is recorded and the test goes on with null.
            ADD_FAILURE() << "output ended";
            return nullptr;
        }
        const json message = json::parse(*line, nullptr, false);
        EXPECT_FALSE(message.is_discarded()) << *line;
        return message;
    }
    // Takes the next line as the answer, which is right only while no other answer is due; tests
    // with several calls in flight use sendLine and answer separately. The dump isn't indented and
    // line breaks in strings are escaped, so it stays one line.
    static json exchange(MCPProcess& process, const json& message) {
        process.sendLine(message.dump());
        return answer(process);
    }

    static AutomationHTTPResponse reply(const AutomationCallResponse& response) {
        return AutomationHTTPResponse::json(200, response.toJSON());
    }

    std::string lastClientLabel() const {
        const auto calls = stub.calls();
        if (calls.empty()) return "<no call>";
        return calls.back().header(AutomationProtocol::clientHeader).value_or("<none>");
    }

    // Must come before endpointFile, whose initialiser uses it. Members are destroyed in reverse,
    // so the stub goes first and the folder last.
    TempDir dir;
    std::filesystem::path endpointFile = dir / "automation-server.json";
    StubApp stub;
};

TEST_F(MCPStdioTest, InitializeNegotiatesTheVersionAndNamesTheAgentInLaterCalls) {
    struct Case {
        std::string requested;
        std::string answered;
    };
    // A supported version is given back as asked. An unknown one, such as 2099-01-01, is answered
    // with the first supported version and not with an error.
    const std::vector<Case> cases{
        {"2025-06-18", "2025-06-18"},
        {"2024-11-05", "2024-11-05"},
        {"2099-01-01", brenvik::mcp::supportedProtocolVersions.front()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.requested);
        auto process = start();
        // A tool call is served before any initialize. Its label is the bare prefix, as this fresh
        // child knows no client name yet.
        exchange(*process, call(7, "get_status"));
        EXPECT_EQ(lastClientLabel(), "mcp/");

        // The experimental capability holding an object is dropped by the fix-up, not refused.
        const json answer = exchange(*process, initialize("agent-one", testCase.requested));
        EXPECT_EQ(answer["id"], 1);
        const json& result = answer["result"];
        EXPECT_EQ(result["protocolVersion"], testCase.answered);
        EXPECT_EQ(result["serverInfo"]["name"], "brenvik");
        EXPECT_EQ(result["serverInfo"]["title"], "Brenvik");
        EXPECT_TRUE(result["serverInfo"]["version"].is_string());
        EXPECT_EQ(result["instructions"], AutomationToolCatalog::serverInstructions());
        // The outer parentheses are needed: commas inside braces would otherwise split the macro's
        // arguments.
        EXPECT_EQ(result["capabilities"], (json{{"tools", {{"listChanged", false}}}}));

        // A notification gets no answer, so it is sent without reading; exchange would take the
        // next call's line for its reply.
        process->sendLine(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
        exchange(*process, call(8, "get_status"));
        EXPECT_EQ(lastClientLabel(), "mcp/agent-one");

        exchange(*process, initialize("agent-two", testCase.requested));
        exchange(*process, call(9, "get_status"));
        EXPECT_EQ(lastClientLabel(), "mcp/agent-two");

        EXPECT_EQ(exchange(*process, request("p", "ping")), (json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", json::object()}}));
        process->closeInput();
        EXPECT_FALSE(process->readLine());
        EXPECT_EQ(process->wait(), 0);
    }
}

TEST_F(MCPStdioTest, ToolsListCarriesTheCatalogueWithSchemasAndHints) {
    auto process = start();
    // A cursor is accepted but has no effect: the full list comes back as one page.
    const json answer = exchange(*process, request(2, "tools/list", {{"cursor", "ignored"}}));
    const json& tools = answer["result"]["tools"];
    EXPECT_FALSE(answer["result"].contains("nextCursor"));
    const auto& catalogue = AutomationToolCatalog::tools();
    // The asserts guard the indexing below. The count is written out for both sides, so a tool
    // added to the catalogue means changing both numbers.
    ASSERT_EQ(tools.size(), 38u);
    ASSERT_EQ(catalogue.size(), 38u);
    std::set<std::string> kinds;
    for (std::size_t index = 0; index < catalogue.size(); ++index) {
        const auto& tool = catalogue[index];
        const json& listed = tools[index];
        SCOPED_TRACE(tool.name());
        EXPECT_EQ(listed["name"], tool.name());
        EXPECT_EQ(listed["title"], tool.title());
        EXPECT_EQ(listed["description"], tool.description());
        EXPECT_EQ(listed["inputSchema"], json::parse(tool.inputSchema().encodedData()));
        const json& annotations = listed["annotations"];
        EXPECT_EQ(annotations["title"], tool.title());
        EXPECT_EQ(annotations["readOnlyHint"], tool.isReadOnly());
        if (tool.isReadOnly()) {
            EXPECT_FALSE(annotations.contains("destructiveHint"));
            kinds.insert("read-only");
        } else {
            EXPECT_EQ(annotations["destructiveHint"], tool.isDestructive());
            kinds.insert(tool.isDestructive() ? "destructive" : "neither");
        }
        EXPECT_FALSE(annotations.contains("idempotentHint"));
        EXPECT_FALSE(annotations.contains("openWorldHint"));
    }
    // The catalogue holds all three kinds, so every branch above ran.
    EXPECT_EQ(kinds.size(), 3u);
}

TEST_F(MCPStdioTest, CallResultsCarryTheAppsTextOrSortedJSON) {
    struct Case {
        std::string name;
        std::string tool;
        AutomationCallResponse response;
        std::string text;
        bool isError;
    };
    // Keys out of order and a value with a slash make the encoder's sorting and its unescaped
    // slash visible.
    const auto result = AutomationJSON::object({{"zeta", 1}, {"alpha", "a/b"}});
    AutomationCallResponse withoutResult;
    withoutResult.ok = true;
    AutomationCallResponse withoutText;
    withoutText.ok = true;
    withoutText.result = result;
    AutomationCallResponse failedSilently;
    // get_activity_tree returns the app's text, and an empty string when there is none, even with
    // a result at hand. get_status encodes the result and ignores the text, giving null when the
    // result is missing. A failure with no error gets a sentence that names the tool.
    const std::vector<Case> cases{
        {"text tool", "get_activity_tree", AutomationCallResponse::success(result, "tree\n  line"), "tree\n  line", false},
        {"text tool without text", "get_activity_tree", withoutText, "", false},
        {"json tool", "get_status", AutomationCallResponse::success(result, "ignored"), result.encodedString(true), false},
        {"json without result", "get_status", withoutResult, "null", false},
        {"app error", "get_app_details", AutomationCallResponse::failure(AutomationError::notFound("No such app.")),
         "No such app.", true},
        {"failure without error", "open_window", failedSilently, "Brenvik couldn't run open_window.", true},
        {"unknown tool goes to the app", "no_such_tool",
         AutomationCallResponse::failure(AutomationError(AutomationError::Code::unknownTool, "Unknown tool: no_such_tool")),
         "Unknown tool: no_such_tool", true},
    };
    auto process = start();
    int id = 10;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        stub.setCall([response = testCase.response](const AutomationHTTPRequest&) { return reply(response); });
        const json answer = exchange(*process, call(++id, testCase.tool, {{"path", "/usr/bin/x"}}));
        EXPECT_EQ(answer["id"], id);
        const json expected{{"content", json::array({json{{"type", "text"}, {"text", testCase.text}}})},
                            {"isError", testCase.isError}};
        EXPECT_EQ(answer["result"], expected);
        // The app must get the name and arguments as sent, even for a tool the server doesn't
        // know.
        const auto sent = AutomationCallRequest::decode(stub.calls().back().body);
        EXPECT_EQ(sent.tool, testCase.tool);
        EXPECT_EQ(sent.arguments, AutomationJSON::object({{"path", "/usr/bin/x"}}));
    }
    // The cases compare with encodedString itself and would follow a change in it, so its format
    // is pinned here: a/b stays a/b, and alpha comes before zeta.
    EXPECT_EQ(result.encodedString(true).find("\\/"), std::string::npos);
    EXPECT_LT(result.encodedString(true).find("alpha"), result.encodedString(true).find("zeta"));
}

TEST_F(MCPStdioTest, ReachingTheAppFailsAsAnErrorResultAndRecoversWithoutRestart) {
    auto process = start();
    // A changed copy; the stub's own endpoint stays as it was and is written back below. One child
    // sees each state of the file, so it can't rely on what it read the first time.
    auto off = stub.endpoint();
    off.enabled = false;
    off.write(endpointFile);
    json answer = exchange(*process, call(1, "get_status"));
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_EQ(answer["result"]["content"][0]["text"], AutomationClientError::turnedOff().description());

    stub.endpoint().write(endpointFile);
    answer = exchange(*process, call(2, "get_status"));
    EXPECT_EQ(answer["result"]["isError"], false);

    std::filesystem::remove(endpointFile);
    answer = exchange(*process, call(3, "get_status"));
    EXPECT_EQ(answer["result"]["isError"], true);
    // A missing file still gives a tool result marked as an error, not a JSON-RPC error.
    EXPECT_FALSE(answer.contains("error"));
}

TEST_F(MCPStdioTest, MalformedInputIsAnsweredWithJSONRPCErrors) {
    struct Case {
        std::string line;
        json id;
        int code;
    };
    // -32700 is a line that can't be parsed, -32600 an invalid request, -32601 an unknown method
    // and -32602 bad params. The id is echoed when it is a single number or string; otherwise it
    // is null, as for the object id and the id given twice. The 600 nested arrays are valid JSON
    // but are refused as unparsable, so nesting depth has a limit. A duplicate key inside a batch
    // refuses the whole batch with one error.
    const std::vector<Case> cases{
        {"{not json", nullptr, -32700},
        {"[]", nullptr, -32600},
        {"42", nullptr, -32600},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3, -32600},
        {R"({"id":4,"method":"ping"})", 4, -32600},
        {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":5})", 5, -32600},
        {R"({"jsonrpc":"2.0","id":6,"method":7})", 6, -32600},
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", 7, -32601},
        {R"({"jsonrpc":"2.0","id":"s","method":"no/such"})", "s", -32601},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})", 8, -32602},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":1}})", 9, -32602},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"get_status","arguments":[1]}})", 10, -32602},
        {std::string(600, '[') + std::string(600, ']'), nullptr, -32700},
        // A key given twice is ambiguous, wherever it is: refused, never run with the last one.
        {R"({"jsonrpc":"2.0","id":12,"method":"tools/list","method":"tools/call","params":{"name":"get_status"}})", 12, -32600},
        {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"list_apps","name":"clear_activity"}})", 13, -32600},
        {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"add_block_rules","arguments":{"domains":["a.example"],"domains":["b.example"]}}})", 14, -32600},
        {R"({"jsonrpc":"2.0","id":15,"id":16,"method":"ping"})", nullptr, -32600},
        {R"([{"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"get_status","name":"clear_activity"}}])", nullptr, -32600},
    };
    auto process = start();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.line.substr(0, 80));
        process->sendLine(testCase.line);
        // The class name is needed: the variable being declared already hides the function here.
        const json answer = MCPStdioTest::answer(*process);
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        EXPECT_EQ(answer["id"], testCase.id);
        EXPECT_EQ(answer["error"]["code"], testCase.code);
    }
    // Notifications, responses and blank lines get no answer: the next line is the ping's.
    process->sendLine(R"({"jsonrpc":"2.0","method":"ping"})");
    process->sendLine(R"({"jsonrpc":"2.0","id":99,"result":{}})");
    process->sendLine("");
    process->sendLine("  \r");
    EXPECT_EQ(exchange(*process, request(11, "ping"))["id"], 11);
    // No refused line got as far as the app, not even the tools/call ones that name a tool.
    EXPECT_TRUE(stub.calls().empty());
}

TEST_F(MCPStdioTest, OverLongLineIsRefusedAndTheNextLineServed) {
    auto process = start();
    // Written from a thread: the child answers before it has read the whole line.
    auto writing = std::async(std::launch::async, [&] {
        // One byte over the limit, with no line end until the empty sendLine below supplies it.
        process->send(std::string(brenvik::mcp::defaultMaxLineBytes + 1, 'x'));
        process->sendLine("");
        process->sendLine(request(2, "ping").dump());
    });
    const json refused = answer(*process);
    EXPECT_EQ(refused["id"], nullptr);
    EXPECT_EQ(refused["error"]["code"], -32600);
    // The rest of the long line is dropped without a second error, so the next answer is the
    // ping's.
    EXPECT_EQ(answer(*process)["id"], 2);
    writing.get();
}

// A client name of 20,000 characters once went into every request's header, which the app then
// refused: every later call failed.
TEST_F(MCPStdioTest, ALongClientNameIsCutAsTheAppCutsIt) {
    // One letter with 20,000 combining accents of two bytes each: 40,001 bytes that show as one
    // character. A limit on visible characters alone wouldn't shorten it, so this name tests the
    // limit in bytes.
    const std::string combining = "a" + [] {
        std::string marks;
        for (int i = 0; i < 20'000; ++i) marks += "\u0301";
        return marks;
    }();
    for (const std::string& name : {std::string(20'000, 'x'), combining}) {
        auto process = start();
        exchange(*process, initialize(name));
        const json answer = exchange(*process, call(2, "get_status"));
        EXPECT_EQ(answer["result"]["isError"], false) << answer.dump().substr(0, 200);
        const std::string label = lastClientLabel();
        EXPECT_TRUE(label.starts_with("mcp/"));
        // The 4 is the length of the mcp/ prefix.
        EXPECT_LE(label.size(), 4 + brenvik::mcp::maxAgentNameBytes);
        // With one byte to a character the exact cut is known; for the accents just the byte limit
        // is checked.
        if (name[0] == 'x') {
            EXPECT_EQ(label, "mcp/" + std::string(AutomationCaller::maxAgentLength, 'x'));
        }
    }
}

// Mends: at end of input the process exited without answering a call or a batch still in flight.
TEST_F(MCPStdioTest, EndOfInputAnswersTheCallsInFlightThenExits) {
    // The first promise tells the test that the slow call has reached the app, and the second lets
    // that call finish. Closing the input between the two puts the end of input in the middle of a
    // call.
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    stub.setCall([&arrived, released](const AutomationHTTPRequest& request) {
        if (AutomationCallRequest::decode(request.body).tool == "wait_for_pending_connections") {
            // A promise can be set once, so the test may send this tool one time.
            arrived.set_value();
            released.wait();
        }
        return StubApp::echo(request);
    });
    auto process = start();
    process->sendLine(call("slow", "wait_for_pending_connections", {{"timeout_seconds", 600}}).dump() + "\n" +
                      json::array({call(21, "list_apps")}).dump());
    arrived.get_future().wait();
    process->closeInput();
    release.set_value();
    // The two answers may come in either order. The batch's answer is an array, even with a single
    // member.
    std::multiset<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        const json message = answer(*process);
        const json& one = message.is_array() ? message[0] : message;
        EXPECT_EQ(one["result"]["isError"], false) << message.dump();
        ids.insert(one["id"].dump());
    }
    EXPECT_EQ(ids, std::multiset<std::string>({"\"slow\"", "21"}));
    EXPECT_FALSE(process->readLine());
    EXPECT_EQ(process->wait(), 0);
}

TEST_F(MCPStdioTest, ConcurrentCallsAreAnsweredOutOfOrderAndAllBeforeExit) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    stub.setCall([released](const AutomationHTTPRequest& request) {
        const auto call = AutomationCallRequest::decode(request.body);
        // The slow call is held until the fast one has been answered to the agent.
        if (call.tool == "get_settings") released.wait();
        return StubApp::echo(request);
    });
    auto process = start();
    process->sendLine(call("slow", "get_settings").dump() + "\n" + call("fast", "get_status").dump() + "\n" +
                      json::array({request(20, "ping"), call(21, "list_apps")}).dump());
    std::vector<json> answers;
    // With the slow call held, these two lines have to be the fast call's and the batch's, in
    // either order. A server that ran calls one at a time couldn't give them.
    answers.push_back(answer(*process));
    answers.push_back(answer(*process));
    release.set_value();
    // The slow call's answer; the batch came as one line.
    answers.push_back(answer(*process));
    process->closeInput();
    EXPECT_FALSE(process->readLine());
    EXPECT_EQ(process->wait(), 0);

    std::vector<json> ids;
    for (const auto& message : answers) {
        if (message.is_array()) {
            for (const auto& member : message) ids.push_back(member["id"]);
        } else {
            ids.push_back(message["id"]);
        }
    }
    // Two single answers and a batch of two make four ids; the assert guards the indexing below.
    ASSERT_EQ(ids.size(), 4u);
    // The held call comes last, after the fast call and the batch that were sent after it.
    EXPECT_EQ(ids[3], "slow");
    EXPECT_EQ(std::multiset<std::string>({ids[0].dump(), ids[1].dump(), ids[2].dump(), ids[3].dump()}),
              std::multiset<std::string>({"\"slow\"", "\"fast\"", "20", "21"}));
    for (const auto& message : answers) {
        if (message.is_array()) {
            EXPECT_EQ(message.size(), 2u);
        }
    }
}

}  // namespace
