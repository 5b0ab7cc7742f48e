// The server's pieces in process: time-outs, ordered writes, cancellation.

#include "mcp/server.h"

#include "automation/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>
#include <limits>
#include <thread>

using namespace automation;
using namespace brenvik::mcp;
using nlohmann::json;

namespace {

// Each row gives a tool, its arguments and the exact number of seconds requestTimeout must return.
TEST(MCPRequestTimeoutTest, FollowsTheToolAndClampsTheAgentsWaitingTime) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string tool;
        AutomationJSON arguments;
        double seconds;
    };
    // The waiting tool gets the agent's time plus a minute: 30 gives 90, while -60 gives 0 and is
    // raised to the minimum. A missing time, or the string "30", gives 120. For other tools the
    // argument counts for nothing: get_status with 600 stays at 120, and add_blocklists with 1
    // stays at 300.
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

// Holds the first write inside the sink, starts a second send from another thread, then lets the
// first one fail. The later messages must still come out whole and in order.
TEST(MCPOrderedWriterTest, SlowAndFailedWritesKeepLaterMessagesWholeAndInOrder) {
    std::promise<void> firstEntered;
    std::promise<void> releaseFirst;
    auto released = releaseFirst.get_future().share();
    std::vector<std::string> written;
    // Neither this counter nor the list has a lock: the sink relies on the writer never running
    // two writes at once.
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
    // The async policy is needed. A deferred task would not run before get, and the wait on the
    // next line would never end.
    auto first = std::async(std::launch::async, [&] { return writer.send(json{{"n", 1}}); });
    // Message 1 must be inside the sink before message 2 is sent, or the two could change places.
    firstEntered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return writer.send(json{{"n", 2}}); });
    releaseFirst.set_value();
    EXPECT_FALSE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(writer.send(json{{"n", 3}}));
    // The failed message leaves nothing behind, and each of the others arrives in a single write
    // that ends with a newline.
    EXPECT_EQ(written, (std::vector<std::string>{"{\"n\":2}\n", "{\"n\":3}\n"}));
}

// The server's messages as they are written, for tests that wait for a number of them.
class Output {
public:
    // The sink keeps a pointer to this object, so an Output must outlive its server. The tests
    // declare it first for that reason.
    MCPServer::Options options() {
        MCPServer::Options options;
        options.output = [this](std::string_view bytes) {
            std::lock_guard guard(lock_);
            // Parsing demands that each write holds one complete JSON text. A batch answer
            // therefore counts as one message.
            messages_.push_back(json::parse(bytes));
            changed_.notify_all();
            return true;
        };
        return options;
    }
    // Returns a copy that may hold more than count messages. There is no time limit, so a message
    // that never comes hangs the test.
    std::vector<json> waitFor(std::size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return messages_.size() >= count; });
        return messages_;
    }
    std::vector<json> messages() {
        std::lock_guard guard(lock_);
        return messages_;
    }

private:
    // Guards messages_, which worker threads fill while the test thread reads.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<json> messages_;
};

// Blocks a call until it is cancelled.
void waitUntilStopped(std::stop_token stop) {
    std::mutex waitLock;
    std::condition_variable_any wake;
    std::unique_lock guard(waitLock);
    // The predicate is never true and nobody notifies, so only a stop request ends the wait. That
    // takes condition_variable_any, as the plain condition variable has no wait with a stop token.
    wake.wait(guard, stop, [] { return false; });
}

// The id is JSON so that a test can use a string or a number. The newline ends the message, so
// several results can be joined and passed to one receive.
std::string callLine(const json& id, const std::string& tool) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}}}}.dump() + "\n";
}

// Cancels a call that is already running and sends a second one behind it. The second call's
// answer must be the only output.
TEST(MCPServerTest, CancelledCallIsStoppedAndLeftUnanswered) {
    std::promise<void> started;
    Output output;
    MCPServer::Options options = output.options();
    options.caller = [&](std::string_view tool, const AutomationJSON&, const std::string&, double, std::stop_token stop) {
        if (tool == "wait_for_pending_connections") {
            started.set_value();
            waitUntilStopped(stop);
            // Ends the stopped call the way a cancelled client request would, by an exception
            // instead of a response.
            throw AutomationClientCancelled();
        }
        return AutomationCallResponse::success(AutomationJSON::Object{}, "");
    };
    MCPServer server(std::move(options));
    server.receive(callLine("w", "wait_for_pending_connections"));
    // Makes sure that the call is running; otherwise the cancellation could meet it while still
    // queued, which is another path.
    started.get_future().wait();
    server.receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"
                   "\n" + callLine(2, "get_status"));
    const auto messages = output.waitFor(1);
    server.finish();
    // Counted again after finish, so that a late answer to "w" would show up here.
    ASSERT_EQ(output.messages().size(), 1u);
    EXPECT_EQ(messages[0]["id"], 2);
    EXPECT_EQ(messages[0]["result"]["isError"], false);
}

// Mends: at end of input the calls still waiting or running were dropped unanswered, so an agent
// that sent its calls through a pipe (a call, a batch, then the end) got nothing back.
TEST(MCPServerTest, EndOfInputAnswersWaitingAndRunningCallsBeforeItEnds) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    Output output;
    MCPServer::Options options = output.options();
    // With a single worker the calls run one after another, which fixes the order of the answers
    // checked below.
    options.workerCount = 1;
    options.caller = [&](std::string_view, const AutomationJSON&, const std::string&, double, std::stop_token) {
        // Only the first call may set the promise; setting it a second time would throw.
        if (calls.fetch_add(1) == 0) started.set_value();
        released.wait();
        return AutomationCallResponse::success(AutomationJSON::Object{}, "");
    };
    MCPServer server(std::move(options));
    // The first call runs; the second and the batch wait for the only worker.
    const json batch = json::array({json::parse(callLine(3, "list_apps"))});
    server.receive(callLine(1, "get_settings") + callLine(2, "get_status") + batch.dump() + "\n");
    started.get_future().wait();
    // finish has to wait for the blocked calls, so it runs on its own thread while this one goes
    // on to release them.
    auto finished = std::async(std::launch::async, [&] { server.finish(); });
    release.set_value();
    finished.get();
    EXPECT_EQ(calls.load(), 3);
    const auto messages = output.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["id"], 1);
    EXPECT_EQ(messages[1]["id"], 2);
    // The batch is answered as an array, even with a single call in it.
    ASSERT_TRUE(messages[2].is_array());
    EXPECT_EQ(messages[2][0]["id"], 3);
    for (const auto& message : {messages[0], messages[1], messages[2][0]}) EXPECT_EQ(message["result"]["isError"], false);
}

// {"ok":true,"error":…} passed for a success here while the command-line tool called it a failure.
TEST(MCPServerTest, AnAnswerFailsAsItDoesForTheCommandLine) {
    AutomationCallResponse errorButOk = AutomationCallResponse::failure(AutomationError::failed("Broken"));
    // Makes the contradictory pair by hand: the error is kept while ok says success.
    errorButOk.ok = true;
    struct Case {
        std::string name;
        AutomationCallResponse response;
        bool isError;
        std::string text;
    };
    // A default response has ok false and no error, so the text falls back to a sentence that
    // names the tool. The success case expects the indented result, not the app's text "A".
    const std::vector<Case> cases{
        {"error with ok true", errorButOk, true, "Broken"},
        {"ok false without error", AutomationCallResponse{}, true, "Brenvik couldn't run get_status."},
        {"error with ok false", AutomationCallResponse::failure(AutomationError::notFound("No app")), true, "No app"},
        {"success", AutomationCallResponse::success(AutomationJSON::object({{"a", 1}}), "A"), false, "{\n  \"a\": 1\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json result = callResult("get_status", c.response);
        EXPECT_EQ(result["isError"], c.isError);
        EXPECT_EQ(result["content"][0]["text"], c.text);
    }
}

// Linux lists one directory per thread here, so the count covers the whole test process.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Every call once started a thread of its own, without bound.
TEST(MCPServerTest, ThousandConcurrentSlowCallsRunOnAFewWorkersAndTheRestAreRefused) {
    constexpr std::size_t workers = 4;
    constexpr std::size_t queued = 16;
    constexpr int total = 1000;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    Output output;
    MCPServer::Options options = output.options();
    options.workerCount = workers;
    options.queueLimit = queued;
    options.caller = [&](std::string_view, const AutomationJSON&, const std::string&, double, std::stop_token) {
        const int now = running.fetch_add(1) + 1;
        // Raises the maximum without a lock. When the exchange fails, seen is reloaded: with now
        // at 3, another thread storing 4 first ends the loop, as 3 is no longer larger.
        for (int seen = mostAtOnce.load(); now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        // No call ends before the release, so no worker becomes free while the lines come in.
        released.wait();
        running.fetch_sub(1);
        return AutomationCallResponse::success(AutomationJSON::Object{}, "");
    };
    MCPServer server(std::move(options));
    // Taken after the constructor has started the workers, so any increase later would come from
    // the calls themselves.
    const std::size_t threadsBefore = threadCount();
    std::string lines;
    for (int id = 0; id < total; ++id) lines += callLine(id, "list_apps");
    server.receive(lines);
    EXPECT_EQ(threadCount(), threadsBefore);

    // Refusals are written at once; every accepted call is answered after the release.
    const auto refusedNow = output.messages();
    const std::size_t accepted = total - refusedNow.size();
    // The range allows for scheduling. If no worker has taken a call yet, the 16 places in the
    // queue are all there is; once all four are busy, 20 calls are in. Between 980 and 984 of the
    // 1000 are thus refused.
    EXPECT_GE(accepted, queued);
    EXPECT_LE(accepted, workers + queued);
    for (const auto& message : refusedNow) {
        EXPECT_EQ(message["error"]["code"], JSONRPCErrorCode::serverBusy);
        EXPECT_EQ(message["error"]["message"],
                  "Too many calls at once: try this one again when an earlier call has been answered.");
    }
    release.set_value();
    // Refusals and answers together must make 1000 messages, so this waits for the accepted calls
    // to be answered.
    const auto messages = output.waitFor(total);
    server.finish();
    std::set<int> ids;
    std::size_t answered = 0;
    for (const auto& message : messages) {
        ids.insert(message["id"].get<int>());
        if (message.contains("result")) ++answered;
    }
    // A thousand different ids mean that no call was left without a reply.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(answered, accepted);
    EXPECT_LE(mostAtOnce.load(), static_cast<int>(workers));
}

// A worker that could not be created once left the server waiting for ever at exit.
TEST(MCPServerTest, AWorkerThatCannotBeStartedFailsTheStart) {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    MCPServer::Options options;
    options.output = [](std::string_view) { return true; };
    options.workerCount = 4;
    options.startThread = [&](std::function<void()> work) {
        if (started.load() == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        started.fetch_add(1);
        // The count goes up only after work has returned, so it shows that the worker's loop
        // really ended.
        return std::thread([&ended, work = std::move(work)] {
            work();
            ended.fetch_add(1);
        });
    };
    EXPECT_THROW(MCPServer server(std::move(options)), std::system_error);
    EXPECT_EQ(started.load(), 2);
    // Read straight after the throw, so it holds only if the constructor waited for both threads.
    // They also refer to this local counter, which must not go away before them.
    EXPECT_EQ(ended.load(), 2);
}

}  // namespace
