/*
 * Records each request and picks its responder under one lock, then runs the responder with the
 * lock released. The server starts in the constructor, so port, url and endpoint can be used as
 * soon as the object exists. Responders can be replaced while it runs; a request that has already
 * picked one keeps it.
 */
#pragma once
// A stand-in for the app's automation server in tests and benchmarks: the real loopback server
// on a port the system picks, answering /health and /v1/call from replaceable responders and
// remembering every request.

#include "automation/endpoint.h"
#include "automation/http.h"
#include "automation/protocol.h"
#include "automation/server.h"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace automation::testing {

class StubApp {
public:
    using Responder = std::function<AutomationHTTPResponse(const AutomationHTTPRequest&)>;

    // The default call answer: the tool and its arguments as the result, "called <tool>" as text.
    static AutomationHTTPResponse echo(const AutomationHTTPRequest& request) {
        try {
            const auto call = AutomationCallRequest::decode(request.body);
            const auto result = AutomationJSON::object({{"tool", call.tool}, {"arguments", call.arguments}});
            return AutomationHTTPResponse::json(200, AutomationCallResponse::success(result, "called " + call.tool).toJSON());
        } catch (const JSONDecodingError&) {
            // Only a body that fails to decode becomes a 400; other exceptions leave the responder
            // and reach the server.
            return AutomationHTTPResponse::error(400, AutomationError::invalidArguments("bad body"));
        }
    }
    static AutomationHTTPResponse healthy(const AutomationHTTPRequest&) {
        return AutomationHTTPResponse::json(200, AutomationHealth(std::string("1.0")));
    }

    StubApp()
        : server_([this](AutomationHTTPRequest request, AutomationHTTPServer::Reply reply) {
              Responder responder;
              {
                  std::lock_guard lock(mutex_);
                  requests_.push_back(request);
                  // Any path other than the health path goes to the call responder, unknown ones
                  // included. The responder is copied, so replacing it later does not touch this
                  // request.
                  responder = request.path == AutomationProtocol::healthPath ? health_ : call_;
              }
              // Called without the lock, because the mutex is not recursive: a responder that used
              // requests or setCall would otherwise block on itself.
              reply.send(responder(request));
          }) {
        port_ = server_.start(std::nullopt);
    }

    std::uint16_t port() const { return port_; }
    std::string url() const { return AutomationEndpoint::urlForPort(port_); }

    // The default pid is that of the test program, a process sure to be running. The default
    // responders do not look at the token, so checking it is left to a test's own responder.
    AutomationEndpoint endpoint(std::string token = "tok", std::optional<std::int32_t> pid = ::getpid()) const {
        AutomationEndpoint endpoint;
        endpoint.url = url();
        endpoint.token = std::move(token);
        endpoint.enabled = true;
        endpoint.pid = pid;
        endpoint.appVersion = "1.0";
        return endpoint;
    }

    void setHealth(Responder responder) {
        std::lock_guard lock(mutex_);
        health_ = std::move(responder);
    }
    void setCall(Responder responder) {
        std::lock_guard lock(mutex_);
        call_ = std::move(responder);
    }

    std::vector<AutomationHTTPRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<AutomationHTTPRequest> calls() const {
        std::vector<AutomationHTTPRequest> result;
        // Goes through requests, which locks and returns a copy, so this method must not take the
        // lock itself.
        for (auto& request : requests()) {
            if (request.path == AutomationProtocol::callPath) result.push_back(request);
        }
        return result;
    }
    void stop() { server_.stop(); }

private:
    mutable std::mutex mutex_;
    std::vector<AutomationHTTPRequest> requests_;
    Responder health_ = &StubApp::healthy;
    Responder call_ = &StubApp::echo;
    std::uint16_t port_ = 0;
    // Comes last so that the mutex and responders exist before the server starts and outlive it at
    // destruction.
    AutomationHTTPServer server_;
};

}  // namespace automation::testing
