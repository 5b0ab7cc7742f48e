// brenvik-mcp: an MCP server on standard input and output for AI agents.

#include "mcp/server.h"

#include "automation/client.h"
#include "automation/locator.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <string>

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

int main() {
    // An agent that goes away must not kill us in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        using namespace automation;
        const auto environment = AutomationAppLocator::processEnvironment();
        const auto executable = AutomationAppLocator::currentExecutableURL();
        auto client = std::make_shared<AutomationClient>(
            AutomationClient::forCurrentTool("mcp/", environment, executable));
        brenvik::mcp::MCPServer::Options options;
        options.version = AutomationAppLocator::hostAppVersion(environment, executable).value_or("0");
        options.caller = [client](std::string_view tool, const AutomationJSON& arguments, const std::string& label,
                                  double timeout, std::stop_token stop) {
            return client->call(tool, arguments, label, true, timeout, stop);
        };
        options.output = [](std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); };
        brenvik::mcp::MCPServer server(std::move(options));
        // Input that cannot be read ends the server as a failure, not as a normal end.
        if (!server.serve(STDIN_FILENO)) return 1;
    } catch (const std::exception& error) {
        writeAll(STDERR_FILENO, std::string("brenvik-mcp: couldn't start: ") + error.what() + "\n");
        return 1;
    }
    return 0;
}
