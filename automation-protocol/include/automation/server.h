#pragma once
// The loopback HTTP server behind automation: one request per connection on 127.0.0.1.

#include "automation/http.h"
#include "automation/timer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace automation {

namespace detail {
struct Exchange;
}

class AutomationServerError : public std::runtime_error {
public:
    // "Couldn't start the server: " followed by the reason.
    static AutomationServerError couldNotListen(const std::string& reason) { return AutomationServerError(reason); }
    const std::string& reason() const { return reason_; }

private:
    explicit AutomationServerError(const std::string& reason)
        : std::runtime_error("Couldn't start the server: " + reason), reason_(reason) {}
    std::string reason_;
};

class AutomationHTTPServer {
public:
    // How a handler answers its request. Copyable; any thread may use it.
    class Reply {
    public:
        // The first response is written and the connection closed; later calls, and every call
        // after the request was cancelled, do nothing.
        void send(AutomationHTTPResponse response) const;
        // Requested when the client goes away or the server stops; the response is then discarded.
        std::stop_token stopToken() const;
        bool isCancelled() const { return stopToken().stop_requested(); }

    private:
        friend class AutomationHTTPServer;
        explicit Reply(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
        std::shared_ptr<detail::Exchange> exchange_;
    };

    // Runs off the server's thread, on a small pool: it must not block, and answers through reply.
    using Handler = std::function<void(AutomationHTTPRequest request, Reply reply)>;
    // Judges a request by its line and headers (the body still empty) as soon as they are in, on
    // the server's thread, so it must be quick; a response it returns is sent at once and the
    // body is never read nor the handler called.
    using HeadCheck = std::function<std::optional<AutomationHTTPResponse>(const AutomationHTTPRequest& head)>;

    struct Options {
        // Drives the request timeout; a steady-clock timer on the server's thread when null.
        std::shared_ptr<AutomationTimerScheduler> scheduler;
        std::size_t handlerThreads = 2;
        HeadCheck headCheck;
    };

    explicit AutomationHTTPServer(Handler handler);
    AutomationHTTPServer(Handler handler, Options options);
    ~AutomationHTTPServer();
    AutomationHTTPServer(const AutomationHTTPServer&) = delete;
    AutomationHTTPServer& operator=(const AutomationHTTPServer&) = delete;

    // Closes an earlier listener and its connections, then listens on 127.0.0.1: the preferred
    // port, else one the system picks. Returns the port. Throws AutomationServerError, or
    // std::system_error when no socket can be created at all. Not from a handler's pool thread
    // nor the server's own thread.
    std::uint16_t start(std::optional<std::uint16_t> preferredPort);
    // Closes the listener and every connection; running handlers are cancelled and send nothing.
    void stop();
    std::optional<std::uint16_t> port() const;

    std::int64_t maxBodySize() const;
    void setMaxBodySize(std::int64_t bytes);
    std::chrono::duration<double> requestTimeout() const;
    void setRequestTimeout(std::chrono::duration<double> timeout);
    // Time after acceptance within which the request line and headers must have arrived.
    std::chrono::duration<double> headerTimeout() const;
    void setHeaderTimeout(std::chrono::duration<double> timeout);
    // At this many open connections a new one takes the place of the oldest that has not yet
    // sent its whole request; with none such, it is answered 503. Either way the client turned
    // away gets a 503 that says the server is full.
    std::size_t maxConnections() const;
    void setMaxConnections(std::size_t count);
    // Open connections now; for diagnostics.
    std::size_t connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace automation
