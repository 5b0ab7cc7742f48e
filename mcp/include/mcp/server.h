#pragma once
// The MCP server: newline-delimited JSON-RPC 2.0 whose tools are the automation catalogue,
// every call forwarded to the app.

#include "automation/json.h"
#include "automation/protocol.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brenvik::mcp {

// Sends one call to the app (finding or starting it) and returns its answer. Throws
// AutomationClientError, AutomationClientCancelled or any other std::exception.
using ToolCaller = std::function<automation::AutomationCallResponse(
    std::string_view tool, const automation::AutomationJSON& arguments, const std::string& clientLabel, double timeout,
    std::stop_token stop)>;

// Writes all of one message; false when the write failed.
using OutputSink = std::function<bool(std::string_view bytes)>;

inline constexpr std::string_view serverName = "brenvik";
inline constexpr std::string_view serverTitle = "Brenvik";
inline constexpr std::string_view textAnswerTool = "get_activity_tree";
// Newest first; an unknown version requested by a client is answered with the first.
inline const std::vector<std::string> supportedProtocolVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// A received line longer than this is refused instead of being held in memory.
inline constexpr std::size_t defaultMaxLineBytes = 8 * 1024 * 1024;
// Calls run on a few workers; a few more wait their turn, and calls beyond that are refused.
inline constexpr std::size_t defaultWorkerCount = 8;
inline constexpr std::size_t defaultQueueLimit = 64;
// The longest client name kept, in bytes, beside the app's cut in characters: one character can
// be long, and the name travels in a request header the app limits.
inline constexpr std::size_t maxAgentNameBytes = 1024;

namespace JSONRPCErrorCode {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
// Server error: every worker is busy and the queue is full.
inline constexpr int serverBusy = -32000;
}  // namespace JSONRPCErrorCode

// The connected client's name, from its latest initialize request, cut as the app cuts it.
class AgentName {
public:
    void set(std::string_view name);
    std::optional<std::string> name() const;
    // "mcp/" followed by the name, or "mcp/" alone.
    std::string clientLabel() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> name_;
};

// Messages are written one at a time, in the order they are handed over; a failed write does
// not stop later ones.
class OrderedWriter {
public:
    explicit OrderedWriter(OutputSink sink) : sink_(std::move(sink)) {}
    bool send(const nlohmann::json& message);

private:
    std::mutex lock_;
    OutputSink sink_;
};

// Seconds the request to the app may take for this tool: the agent's waiting time plus a minute
// for wait_for_pending_connections (added with saturation), longer for blocklist downloads,
// two minutes otherwise; always within the client's accepted range.
double requestTimeout(std::string_view tool, const automation::AutomationJSON& arguments);

// The catalogue as MCP tools, in catalogue order.
nlohmann::json toolList();

// The MCP call result for an answer of the app.
nlohmann::json callResult(std::string_view tool, const automation::AutomationCallResponse& response);
// The MCP call result for a failure to reach the app.
nlohmann::json errorResult(const std::string& text);

class MCPServer {
public:
    // Starts a worker thread; throws (std::system_error) when none can be started.
    using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

    struct Options {
        std::string version = "0";
        ToolCaller caller;
        OutputSink output;
        std::size_t maxLineBytes = defaultMaxLineBytes;
        std::size_t workerCount = defaultWorkerCount;
        std::size_t queueLimit = defaultQueueLimit;
        ThreadStarter startThread;  // null: std::thread
    };

    // Starts the workers; throws when they cannot all be started (the ones started are stopped).
    explicit MCPServer(Options options);
    ~MCPServer();
    MCPServer(const MCPServer&) = delete;
    MCPServer& operator=(const MCPServer&) = delete;

    // Reads the descriptor until its end, then answers the calls still waiting or running.
    // Returns false when reading failed.
    bool serve(int fd);

    // Bytes as read; every complete line is handled.
    void receive(std::string_view bytes);
    // End of input: a last line without line feed is handled, then every call still waiting or
    // running is answered, each within its own time-out.
    void finish();

    const AgentName& agentName() const { return agentName_; }

private:
    void handleLine(std::string line);
    // The answer to one message, or none (notifications, responses, calls answered later).
    std::optional<nlohmann::json> handleMessage(const nlohmann::json& message, bool inBatch);
    std::optional<nlohmann::json> handleRequest(const nlohmann::json& id, const std::string& method,
                                                const nlohmann::json* params, bool inBatch);
    nlohmann::json initializeResult(const nlohmann::json* params);
    // A call waiting or running can be cancelled by its id; once input has ended, every call
    // starts cancelled.
    std::stop_source registerCall(const nlohmann::json& id);
    void unregisterCall(const nlohmann::json& id, const std::stop_source& stop);
    // The call result, or none when the call was cancelled.
    std::optional<nlohmann::json> runCall(const std::string& tool, const automation::AutomationJSON& arguments,
                                          const std::stop_source& stop);
    void handleCancellation(const nlohmann::json* params);
    // Queues work for the workers; false when the queue is full.
    bool enqueue(std::function<void()> work);
    void workerLoop();
    void stopWorkers();

    Options options_;
    OrderedWriter writer_;
    AgentName agentName_;
    nlohmann::json tools_;
    std::string pending_;
    bool discarding_ = false;

    std::mutex workersLock_;
    std::condition_variable workAvailable_;
    std::condition_variable workersIdle_;
    std::deque<std::function<void()>> queue_;
    std::size_t busyWorkers_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    // Calls waiting or running, by request id; a stopped source means cancelled.
    std::map<std::string, std::stop_source> inFlight_;
};

}  // namespace brenvik::mcp
