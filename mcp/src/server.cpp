/*
 * Cuts a byte stream into lines of JSON-RPC, answers the cheap methods at once and hands tool
 * calls to worker threads. Control runs from serve through receive and handleLine to handleMessage
 * and handleRequest; a tools/call or a whole batch becomes one job in a bounded queue. Answers of
 * the reading thread and the workers leave through one locked writer, so they may come in another
 * order than the requests. workersLock_ guards the queue, the busy count, the stop flag and the
 * calls in flight. The line buffer has no lock, so receive and finish must not run at the same
 * time. finish has to come before destruction, which drops whatever is still queued.
 */
#include "mcp/server.h"

#include "automation/caller.h"
#include "automation/catalog.h"
#include "automation/client.h"
#include "automation/mcp_initialize.h"
#include "automation/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <limits>
#include <thread>

namespace brenvik::mcp {

using automation::AutomationCallResponse;
using automation::AutomationJSON;
using nlohmann::json;

namespace {

// With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
// would throw and the answer would be lost.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// id is null when the request's own id is missing, ambiguous or of a kind not accepted.
json errorResponse(const json& id, int code, std::string message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json resultResponse(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json busyResponse(const json& id) {
    return errorResponse(id, JSONRPCErrorCode::serverBusy,
                         "Too many calls at once: try this one again when an earlier call has been answered.");
}

// JSON-RPC ids we accept: text or an integer. MCP forbids null.
bool isValidID(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// A sum can only overflow when both operands have the same sign, so the sign of rhs alone tells
// which limit to return: the largest value plus 60 stays the largest value.
std::int64_t saturatingAdd(std::int64_t lhs, std::int64_t rhs) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(lhs, rhs, &sum)) {
        return rhs > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

json convertedTool(const automation::AutomationTool& tool) {
    json schema;
    try {
        schema = json::parse(tool.inputSchema().encodedData(false));
    } catch (const std::exception&) {
        schema = nullptr;
    }
    json annotations{{"title", tool.title()}, {"readOnlyHint", tool.isReadOnly()}};
    // MCP gives this hint a meaning only for tools that are not read-only, and takes it as true
    // when absent, so it is written out for those tools even when false.
    if (!tool.isReadOnly()) annotations["destructiveHint"] = tool.isDestructive();
    return json{{"name", tool.name()},
                {"title", tool.title()},
                {"description", tool.description()},
                {"inputSchema", std::move(schema)},
                {"annotations", std::move(annotations)}};
}

}  // namespace

void AgentName::set(std::string_view name) {
    // The app keeps this many characters of a name; a longer one, sent in every request's header,
    // once made the app refuse every later call.
    std::string kept = automation::text::prefixCharacters(name, automation::AutomationCaller::maxAgentLength);
    // The cut in characters does not bound the bytes, so a second cut follows. kept[cut] is the
    // first byte to go; while it is a UTF-8 continuation byte the cut lies inside a character and
    // moves back. With a three-byte character at 1023 to 1025, cut goes from 1024 to 1023 and the
    // whole character is dropped.
    if (kept.size() > maxAgentNameBytes) {
        std::size_t cut = maxAgentNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
        kept.resize(cut);
    }
    std::lock_guard guard(lock_);
    name_ = std::move(kept);
}

// Returns a copy made under the lock, because a later initialize may replace the name while a
// worker is building its label.
std::optional<std::string> AgentName::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

std::string AgentName::clientLabel() const { return "mcp/" + name().value_or(""); }

// The line feed joins the text before the sink is called, so one call carries the whole message.
// JSON escapes line feeds inside strings, which leaves this one as the only separator. The lock is
// held during the write, so a slow reader of the output holds up the other senders.
bool OrderedWriter::send(const json& message) {
    std::string line = dumped(message);
    line.push_back('\n');
    std::lock_guard guard(lock_);
    return sink_(line);
}

double requestTimeout(std::string_view tool, const AutomationJSON& arguments) {
    double seconds = 120;
    if (tool == automation::AutomationToolName::waitForPendingConnections) {
        // An absent timeout_seconds, or one that yields no integer, counts as 60 and gives 120
        // seconds in all; a value of 300 gives 360.
        std::int64_t waiting = 60;
        if (const auto* value = arguments.find("timeout_seconds")) waiting = value->intValue().value_or(60);
        seconds = static_cast<double>(saturatingAdd(waiting, 60));
    } else if (tool == automation::AutomationToolName::addBlocklists || tool == automation::AutomationToolName::updateBlocklists) {
        seconds = automation::AutomationToolCatalog::blocklistDownloadTimeout;
    }
    // Clamping comes last so that a saturated sum or a negative waiting time is also brought into
    // range.
    return automation::AutomationClient::clampedRequestTimeout(seconds);
}

json toolList() {
    json tools = json::array();
    for (const auto& tool : automation::AutomationToolCatalog::tools()) tools.push_back(convertedTool(tool));
    return tools;
}

// A failed call is still a JSON-RPC result, marked by isError, so the agent gets to read the text;
// JSON-RPC errors are kept for requests that could not be carried out as calls.
json errorResult(const std::string& text) {
    return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

json callResult(std::string_view tool, const AutomationCallResponse& response) {
    // The reading the command-line tool shares: {"ok":true,"error":…} is a failure too.
    if (const auto failure = response.failureFor(tool)) return errorResult(failure->message());
    std::string text;
    // This one tool answers in plain text; the others give their result as JSON text, with "null"
    // standing for no result.
    if (tool == textAnswerTool) {
        text = response.text.value_or("");
    } else {
        text = response.result ? response.result->encodedString(true) : "null";
    }
    return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
}

// options_ is declared before writer_ and so is filled first; the writer must take the sink from
// options_, since the parameter has been moved from. The threads start only in the body, when
// every member they use exists.
MCPServer::MCPServer(Options options)
    : options_(std::move(options)), writer_(options_.output), tools_(toolList()) {
    ThreadStarter start = options_.startThread;
    if (!start) start = [](std::function<void()> work) { return std::thread(std::move(work)); };
    try {
        // A count of 0 is raised to 1: without a worker, queued calls would never run and finish
        // would wait forever.
        for (std::size_t i = 0; i < std::max<std::size_t>(options_.workerCount, 1); ++i) {
            workers_.push_back(start([this] { workerLoop(); }));
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable ends the process, so those already started are joined here.
        stopWorkers();
        throw;
    }
}

MCPServer::~MCPServer() { stopWorkers(); }

// The flag is set under the lock, but the joins happen outside it, because a worker needs the lock
// to see the flag. A running call ends early only if the caller heeds its stop token. Calling this
// again does no harm, as workers_ is then empty.
void MCPServer::stopWorkers() {
    {
        std::lock_guard lock(workersLock_);
        stopping_ = true;
        // Stop callbacks run inside request_stop, on this thread and with workersLock_ held, so a
        // callback registered on the token must not take that lock.
        for (auto& [id, source] : inFlight_) source.request_stop();
        queue_.clear();
    }
    workAvailable_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

void MCPServer::workerLoop() {
    std::unique_lock lock(workersLock_);
    for (;;) {
        // The condition is tested before sleeping, so work queued while every worker was busy is
        // found without a new notification.
        workAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        // Raised in the same locked section as the pop; otherwise finish could see an empty queue
        // and no busy worker while a job is in hand.
        ++busyWorkers_;
        // The job runs unlocked, since it takes this lock itself to register or unregister its
        // call.
        lock.unlock();
        try {
            work();
        } catch (...) {
            // A call never takes the process down; its request simply goes unanswered.
        }
        lock.lock();
        --busyWorkers_;
        if (busyWorkers_ == 0 && queue_.empty()) workersIdle_.notify_all();
    }
}

// The limit counts waiting jobs, not running ones: with the defaults, 8 can run while 64 wait, and
// the next is refused. It never blocks, so the reading thread stays free to see cancellations.
bool MCPServer::enqueue(std::function<void()> work) {
    {
        std::lock_guard lock(workersLock_);
        if (stopping_ || queue_.size() >= options_.queueLimit) return false;
        queue_.push_back(std::move(work));
    }
    workAvailable_.notify_one();
    return true;
}

bool MCPServer::serve(int fd) {
    char buffer[65536];
    bool readFailed = false;
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            receive(std::string_view(buffer, static_cast<std::size_t>(count)));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            readFailed = true;
            break;
        }
    }
    // Runs after a failed read as well, so the calls already received still get their answers.
    finish();
    return !readFailed;
}

// A line may arrive in pieces, or several in one piece. With a limit of 8, "abcde" is held; "fghi"
// would make 9, so the error goes out once and everything up to the next line feed is dropped. The
// line after it is read normally.
void MCPServer::receive(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        const std::string_view part = bytes.substr(0, newline);
        if (!discarding_) {
            if (pending_.size() + part.size() > options_.maxLineBytes) {
                // Answer once and drop the rest of this line as it arrives.
                pending_.clear();
                pending_.shrink_to_fit();
                discarding_ = true;
                writer_.send(errorResponse(nullptr, JSONRPCErrorCode::invalidRequest, "Message too long"));
            } else {
                pending_.append(part);
            }
        }
        if (newline == std::string_view::npos) break;
        bytes.remove_prefix(newline + 1);
        if (discarding_) {
            discarding_ = false;
        } else {
            handleLine(std::move(pending_));
            // A moved-from string has no specified content, so it is emptied before the next line
            // is gathered.
            pending_.clear();
        }
    }
}

void MCPServer::finish() {
    if (!discarding_ && !pending_.empty()) handleLine(std::move(pending_));
    pending_.clear();
    discarding_ = false;
    // An agent may send its calls and close its input at once, as a pipe does, and still read
    // the answers: every call already read is answered, each within its own time-out, before
    // the server ends.
    std::unique_lock lock(workersLock_);
    // Both conditions are needed: the queue can be empty while calls still run, and the workers
    // can be idle before one has picked up a queued job.
    workersIdle_.wait(lock, [this] { return busyWorkers_ == 0 && queue_.empty(); });
}

void MCPServer::handleLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    const std::string text = automation::AutomationMCPInitializeCompatibility::normalize(line);
    // Nesting is checked on the text before any tree is built; a line nested too deeply gets the
    // same parse error as malformed JSON.
    json message = automation::jsonNestingWithin(text) ? json::parse(text, nullptr, false) : json(json::value_t::discarded);
    if (message.is_discarded()) {
        writer_.send(errorResponse(nullptr, JSONRPCErrorCode::parseError, "Parse error"));
        return;
    }
    // A key given twice (two "method"s, two "name"s) is read one way here and another way by a
    // proxy or logger in front of us: refused, as the automation server refuses such a call.
    try {
        // The decoded value is thrown away; only the exception for a repeated key matters here.
        AutomationJSON::decode(text, AutomationJSON::RepeatedKeys::refused);
    } catch (const automation::RepeatedKeyError& error) {
        const auto id = message.is_object() ? message.find("id") : message.end();
        // With {"id":1,"id":2} nobody can tell which id is meant, so the answer carries null. A
        // key repeated deeper, such as two names in params, leaves the id usable.
        const bool idIsClear = !(error.depth() == 1 && error.key() == "id");
        // Cut first, then escaped, so the cut cannot fall inside an escape sequence.
        const std::string why = automation::text::escapingControlCharacters(automation::text::prefixCharacters(error.what(), 200));
        writer_.send(errorResponse(idIsClear && id != message.end() && isValidID(*id) ? *id : json(nullptr),
                                   JSONRPCErrorCode::invalidRequest, "Invalid Request: " + why));
        return;
    } catch (const automation::JSONDecodingError&) {
        // What the library's reader accepted and this one does not is left to the checks below.
    }
    if (message.is_array()) {
        if (message.empty()) {
            writer_.send(errorResponse(nullptr, JSONRPCErrorCode::invalidRequest, "Invalid Request: empty batch"));
            return;
        }
        // A batch is answered as one array once all of its members are done.
        json refusals = json::array();
        // Built before queueing because the batch is moved into the job and is gone if that is
        // refused. Only members that expect an answer are listed.
        for (const auto& member : message) {
            if (member.is_object() && member.contains("method") && member.contains("id") && isValidID(member["id"])) {
                refusals.push_back(busyResponse(member["id"]));
            }
        }
        // The whole batch takes one place in the queue and one worker, which handles its members
        // one after another.
        const bool queued = enqueue([this, batch = std::move(message)] {
            json answers = json::array();
            for (const auto& member : batch) {
                if (auto answer = handleMessage(member, true)) answers.push_back(std::move(*answer));
            }
            // A batch of notifications alone yields no answers, and then nothing is written, not
            // even an empty array.
            if (!answers.empty()) writer_.send(answers);
        });
        if (!queued && !refusals.empty()) writer_.send(refusals);
        return;
    }
    if (auto answer = handleMessage(message, false)) writer_.send(*answer);
}

std::optional<json> MCPServer::handleMessage(const json& message, bool inBatch) {
    if (!message.is_object()) return errorResponse(nullptr, JSONRPCErrorCode::invalidRequest, "Invalid Request");
    const auto idMember = message.find("id");
    const bool hasID = idMember != message.end();
    const json id = hasID && isValidID(*idMember) ? *idMember : json(nullptr);
    const auto version = message.find("jsonrpc");
    // An id that is present but unacceptable, such as null or 1.5, makes the message invalid; it
    // is not taken for a notification.
    if (version == message.end() || !version->is_string() || *version != "2.0" || (hasID && !isValidID(*idMember))) {
        return errorResponse(id, JSONRPCErrorCode::invalidRequest, "Invalid Request");
    }
    const auto method = message.find("method");
    if (method == message.end()) {
        // A response to us; this server sends no requests, so there is nothing to match.
        if (hasID && (message.contains("result") || message.contains("error"))) return std::nullopt;
        return errorResponse(id, JSONRPCErrorCode::invalidRequest, "Invalid Request");
    }
    if (!method->is_string()) return errorResponse(id, JSONRPCErrorCode::invalidRequest, "Invalid Request");
    const auto paramsMember = message.find("params");
    const json* params = paramsMember == message.end() ? nullptr : &*paramsMember;
    // params may be left out, but if present must be an object or an array, so an explicit null is
    // refused. Without an id there is nobody to answer and the message is dropped.
    if (params && !params->is_object() && !params->is_array()) {
        return hasID ? std::optional(errorResponse(id, JSONRPCErrorCode::invalidRequest, "Invalid Request")) : std::nullopt;
    }
    const std::string& name = method->get_ref<const std::string&>();
    if (!hasID) {
        // Outside a batch this runs on the reading thread, so a cancellation does not wait behind
        // the calls in the queue.
        if (name == "notifications/cancelled") handleCancellation(params);
        return std::nullopt;
    }
    return handleRequest(id, name, params, inBatch);
}

// Outside a batch, only tools/call needs a worker; the other methods are answered even when the
// queue is full. The tool's name is not checked against the catalogue here but passed on to the
// caller.
std::optional<json> MCPServer::handleRequest(const json& id, const std::string& method, const json* params, bool inBatch) {
    if (method == "initialize") return resultResponse(id, initializeResult(params));
    if (method == "ping") return resultResponse(id, json::object());
    if (method == "tools/list") return resultResponse(id, json{{"tools", tools_}});
    if (method != "tools/call") return errorResponse(id, JSONRPCErrorCode::methodNotFound, "Method not found: " + method);

    if (!params || !params->is_object()) return errorResponse(id, JSONRPCErrorCode::invalidParams, "Invalid params");
    const auto name = params->find("name");
    if (name == params->end() || !name->is_string()) {
        return errorResponse(id, JSONRPCErrorCode::invalidParams, "Invalid params: name must be a string");
    }
    AutomationJSON arguments = AutomationJSON::Object{};
    if (const auto given = params->find("arguments"); given != params->end() && !given->is_null()) {
        if (!given->is_object()) {
            return errorResponse(id, JSONRPCErrorCode::invalidParams, "Invalid params: arguments must be an object");
        }
        try {
            arguments = AutomationJSON::fromNlohmann(*given);
        } catch (const std::exception&) {
            arguments = AutomationJSON::Object{};
        }
    }
    std::string tool = name->get<std::string>();
    // Registered before queueing, so that a call can be cancelled while it waits, and so that a
    // fast worker cannot unregister it before it was registered.
    const std::stop_source stop = registerCall(id);
    // Already on a worker: the call runs in place, because its result must go into the batch's
    // array.
    if (inBatch) {
        auto result = runCall(tool, arguments, stop);
        unregisterCall(id, stop);
        return result ? std::optional(resultResponse(id, std::move(*result))) : std::nullopt;
    }
    // The job owns copies of what it needs, since id and params point into a message that is gone
    // once handleLine returns.
    const bool queued = enqueue([this, id, tool = std::move(tool), arguments = std::move(arguments), stop] {
        auto result = runCall(tool, arguments, stop);
        unregisterCall(id, stop);
        if (result) writer_.send(resultResponse(id, std::move(*result)));
    });
    if (queued) return std::nullopt;
    // The job will never run, so its entry has to be removed here.
    unregisterCall(id, stop);
    return busyResponse(id);
}

json MCPServer::initializeResult(const json* params) {
    std::string version = supportedProtocolVersions.front();
    if (params && params->is_object()) {
        if (const auto requested = params->find("protocolVersion"); requested != params->end() && requested->is_string()) {
            for (const auto& supported : supportedProtocolVersions) {
                // A supported version is echoed, so "2025-03-26" gets itself back; anything else
                // leaves the newest in place.
                if (*requested == supported) version = supported;
            }
        }
        if (const auto info = params->find("clientInfo"); info != params->end() && info->is_object()) {
            if (const auto name = info->find("name"); name != info->end() && name->is_string()) {
                // An initialize without a usable name leaves the earlier one standing.
                agentName_.set(name->get<std::string>());
            }
        }
    }
    return json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", serverName}, {"title", serverTitle}, {"version", options_.version}}},
                {"instructions", automation::AutomationToolCatalog::serverInstructions()}};
}

std::stop_source MCPServer::registerCall(const json& id) {
    std::stop_source stop;
    std::lock_guard lock(workersLock_);
    if (stopping_) {
        // The source comes back already stopped and is not recorded, so runCall returns before
        // making the call.
        stop.request_stop();
    } else {
        // The key is the id as JSON text, which keeps the number 7 and the string "7" apart. A
        // repeated id takes over the entry.
        inFlight_[dumped(id)] = stop;
    }
    return stop;
}

void MCPServer::unregisterCall(const json& id, const std::stop_source& stop) {
    std::lock_guard lock(workersLock_);
    // Sources are equal only when they share one stop state. If a second call with id 7 has taken
    // over the entry, the end of the first leaves it alone and the second can still be cancelled.
    if (auto found = inFlight_.find(dumped(id)); found != inFlight_.end() && found->second == stop) inFlight_.erase(found);
}

std::optional<json> MCPServer::runCall(const std::string& tool, const AutomationJSON& arguments, const std::stop_source& stop) {
    // A call cancelled while it waited for a worker is not made at all.
    if (stop.stop_requested()) return std::nullopt;
    const double timeout = requestTimeout(tool, arguments);
    // Read when the call is made, not when it was queued, so it carries the latest name.
    const std::string label = agentName_.clientLabel();
    std::optional<json> result;
    try {
        result = callResult(tool, options_.caller(tool, arguments, label, timeout, stop.get_token()));
    } catch (const automation::AutomationClientError& error) {
        result = errorResult(error.description());
    } catch (const automation::AutomationClientCancelled&) {
        result = std::nullopt;
    } catch (const std::exception& error) {
        // Other failures become the text of an error result, so the agent still hears back.
        result = errorResult(error.what());
    }
    // A cancelled request gets no answer.
    if (stop.stop_requested()) return std::nullopt;
    return result;
}

// An unknown id is ignored, since the call may just have finished and a notification gets no
// answer. The entry stays in the map until the call itself unregisters.
void MCPServer::handleCancellation(const json* params) {
    if (!params || !params->is_object()) return;
    const auto requestID = params->find("requestId");
    if (requestID == params->end() || !isValidID(*requestID)) return;
    std::lock_guard lock(workersLock_);
    if (auto found = inFlight_.find(dumped(*requestID)); found != inFlight_.end()) found->second.request_stop();
}

}  // namespace brenvik::mcp
