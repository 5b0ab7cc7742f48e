// The server's pieces in process: time-outs, ordered writes, cancellation.

#include "mcp/server.h"

#include "automation/client.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

using namespace automation;
using namespace brenvik::mcp;
using nlohmann::json;

namespace {

TEST(MCPRequestTimeoutTest, FollowsTheToolAndClampsTheAgentsWaitingTime) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string tool;
        AutomationJSON arguments;
        double seconds;
    };
    const std::vector<Case> cases{
        {"wait_for_pending_connections", AutomationJSON::object({{"timeout_seconds", 30}}), 90},
        {"wait_for_pending_connections", AutomationJSON::Object{}, 120},
        {"wait_for_pending_connections", AutomationJSON::object({{"timeout_seconds", "30"}}), 120},
        {"wait_for_pending_connections", AutomationJSON::object({{"timeout_seconds", 10000}}),
         AutomationClient::maximumRequestTimeout},
        // Would overflow when the minute is added.
        {"wait_for_pending_connections", AutomationJSON::object({{"timeout_seconds", largest}}),
         AutomationClient::maximumRequestTimeout},
        {"wait_for_pending_connections", AutomationJSON::object({{"timeout_seconds", smallest}}),
         AutomationClient::minimumRequestTimeout},
        {"wait_for_pending_connections", AutomationJSON::object({{"timeout_seconds", -60}}),
         AutomationClient::minimumRequestTimeout},
        {"add_blocklists", AutomationJSON::object({{"timeout_seconds", 1}}), 300},
        {"update_blocklists", AutomationJSON::Object{}, 300},
        {"get_status", AutomationJSON::object({{"timeout_seconds", 600}}), 120},
        {"no_such_tool", AutomationJSON::Object{}, 120},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.tool + " " + testCase.arguments.encodedData());
        EXPECT_EQ(requestTimeout(testCase.tool, testCase.arguments), testCase.seconds);
    }
}

TEST(MCPOrderedWriterTest, SlowAndFailedWritesKeepLaterMessagesWholeAndInOrder) {
    std::promise<void> firstEntered;
    std::promise<void> releaseFirst;
    auto released = releaseFirst.get_future().share();
    std::vector<std::string> written;
    int calls = 0;
    OrderedWriter writer([&](std::string_view bytes) {
        if (++calls == 1) {
            firstEntered.set_value();
            released.wait();
            return false;  // the first write fails
        }
        written.emplace_back(bytes);
        return true;
    });
    auto first = std::async(std::launch::async, [&] { return writer.send(json{{"n", 1}}); });
    firstEntered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return writer.send(json{{"n", 2}}); });
    releaseFirst.set_value();
    EXPECT_FALSE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(writer.send(json{{"n", 3}}));
    EXPECT_EQ(written, (std::vector<std::string>{"{\"n\":2}\n", "{\"n\":3}\n"}));
}

TEST(MCPServerTest, CancelledCallIsStoppedAndLeftUnanswered) {
    std::promise<void> started;
    std::mutex lock;
    std::vector<json> output;
    MCPServer::Options options;
    options.caller = [&](std::string_view tool, const AutomationJSON&, const std::string&, double, std::stop_token stop) {
        if (tool == "wait_for_pending_connections") {
            started.set_value();
            std::mutex waitLock;
            std::condition_variable_any wake;
            std::unique_lock guard(waitLock);
            wake.wait(guard, stop, [] { return false; });
            throw AutomationClientCancelled();
        }
        return AutomationCallResponse::success(AutomationJSON::Object{}, "");
    };
    options.output = [&](std::string_view bytes) {
        std::lock_guard guard(lock);
        output.push_back(json::parse(bytes));
        return true;
    };
    MCPServer server(std::move(options));
    server.receive(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait_for_pending_connections"}})"
                   "\n");
    started.get_future().wait();
    server.receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_status"}})");
    server.finish();
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0]["id"], 2);
    EXPECT_EQ(output[0]["result"]["isError"], false);
}

}  // namespace
