// Stands in for the app in launch tests. Copied under the app's program name, it expects the
// launch argument, serves automation on a loopback port the system picks, writes the endpoint
// file that BRENVIK_ENDPOINT_FILE names, and answers until the test ends it (30 s at most).

#include "automation/endpoint.h"
#include "automation/http.h"
#include "automation/protocol.h"
#include "automation/server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace automation;

int main(int argc, char** argv) {
    if (argc != 2 || argv[1] != AutomationProtocol::launchArgument) return 2;
    const char* file = std::getenv("BRENVIK_ENDPOINT_FILE");
    if (!file || !*file) return 3;

    AutomationHTTPServer server([&](AutomationHTTPRequest request, AutomationHTTPServer::Reply reply) {
        if (request.path == AutomationProtocol::healthPath) {
            reply.send(AutomationHTTPResponse::json(200, AutomationHealth(std::string("9.9"))));
            return;
        }
        if (request.bearerToken() != "launched-token") {
            reply.send(AutomationHTTPResponse::error(401, AutomationError(AutomationError::Code::unauthorized, "Bad token")));
            return;
        }
        const auto call = AutomationCallRequest::decode(request.body);
        reply.send(AutomationHTTPResponse::json(
            200, AutomationCallResponse::success(AutomationJSON::object({{"launchArgument", argv[1]}, {"tool", call.tool}}),
                                                 "launched app answered " + call.tool)
                     .toJSON()));
    });
    const std::uint16_t port = server.start(std::nullopt);

    AutomationEndpoint endpoint;
    endpoint.url = AutomationEndpoint::urlForPort(port);
    endpoint.token = "launched-token";
    endpoint.enabled = true;
    endpoint.pid = static_cast<std::int32_t>(::getpid());
    endpoint.appVersion = "9.9";
    endpoint.write(file);

    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}
