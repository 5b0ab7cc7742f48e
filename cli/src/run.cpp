// The one routine that calls a tool, prints the answer and chooses the exit code, and the program.

#include "cli.h"

#include "automation/client.h"
#include "automation/locator.h"

#include <unistd.h>

#include <cerrno>

namespace brenvik::cli {

namespace {

using automation::AutomationError;
using automation::AutomationJSON;

int exitCodeFor(AutomationError::Code code) {
    switch (code) {
        case AutomationError::Code::notFound:
            return ExitCode::notFound;
        case AutomationError::Code::unauthorized:
        case AutomationError::Code::unavailable:
            return ExitCode::unavailable;
        case AutomationError::Code::unknownTool:
        case AutomationError::Code::invalidArguments:
        case AutomationError::Code::failed:
            return ExitCode::failure;
    }
    return ExitCode::failure;
}

// The wait command's own status: a timed-out wait is "not found", a mode without approvals a failure.
int pendingWaitStatus(const automation::AutomationCallResponse& response) {
    if (!response.result) return ExitCode::success;
    const AutomationJSON* reason = response.result->find("reason");
    const std::string* text = reason ? reason->stringValue() : nullptr;
    if (!text) return ExitCode::success;
    if (*text == "timed_out") return ExitCode::notFound;
    if (*text == "not_require_approval") return ExitCode::failure;
    return ExitCode::success;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

PathContext PathContext::current() {
    std::error_code error;
    std::filesystem::path directory = std::filesystem::current_path(error);
    if (error) directory = "/";
    return {directory, automation::AutomationAppLocator::homeDirectory(automation::AutomationAppLocator::processEnvironment())};
}

std::string diagnosticLine(std::string_view message) { return std::string(programName) + ": " + std::string(message) + "\n"; }

CallOutcome callTool(const ToolCall& call, const CallFunction& send) {
    CallOutcome outcome;
    automation::AutomationCallResponse response;
    try {
        response = send(call);
    } catch (const automation::AutomationClientError& error) {
        outcome.exitCode = ExitCode::unavailable;
        outcome.standardError = diagnosticLine(error.description());
        return outcome;
    } catch (const std::exception& error) {
        outcome.exitCode = ExitCode::unavailable;
        outcome.standardError = diagnosticLine(error.what());
        return outcome;
    }
    // Only the presence of an error decides, not "ok".
    if (response.error) {
        if (call.options.json) {
            const auto document = AutomationJSON::object({{"ok", false}, {"error", response.error->toJSON()}});
            outcome.standardOutput = document.encodedString(true) + "\n";
        }
        outcome.standardError = diagnosticLine(response.error->message());
        outcome.exitCode = exitCodeFor(response.error->code());
        return outcome;
    }
    if (call.options.json) {
        outcome.standardOutput = (response.result ? response.result->encodedString(true) : std::string("null")) + "\n";
    } else if (response.text && !response.text->empty()) {
        outcome.standardOutput = *response.text + "\n";
    }
    if (call.after == AfterCall::pendingWaitStatus) outcome.exitCode = pendingWaitStatus(response);
    return outcome;
}

int run(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const ParsedCommand parsed = parseCommandLine(arguments, PathContext::current(), [] {
        return automation::AutomationAppLocator::hostAppVersion(automation::AutomationAppLocator::processEnvironment(),
                                                                 automation::AutomationAppLocator::currentExecutableURL())
            .value_or("unknown");
    });
    writeAll(STDOUT_FILENO, parsed.standardOutput);
    writeAll(STDERR_FILENO, parsed.standardError);
    if (!parsed.call) return parsed.exitCode;

    const auto client = automation::AutomationClient::forCurrentTool(std::string(clientName));
    const CallOutcome outcome = callTool(*parsed.call, [&client](const ToolCall& call) {
        return client.call(call.tool, AutomationJSON(call.arguments), std::nullopt, !call.options.noLaunch, call.timeout);
    });
    writeAll(STDOUT_FILENO, outcome.standardOutput);
    writeAll(STDERR_FILENO, outcome.standardError);
    return outcome.exitCode;
}

}  // namespace brenvik::cli
