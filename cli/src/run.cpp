// The one routine that calls a tool, prints the answer and chooses the exit code, and the program.

#include "cli.h"

#include "automation/client.h"
#include "automation/locator.h"
#include "automation/text.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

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

// False when the bytes could not all be written (a full disk, a closed descriptor).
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

// The length of a C1 control character (U+0080 to U+009F, two bytes in UTF-8) at i, else 0.
std::size_t c1Length(std::string_view text, std::size_t i) {
    return i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xC2 &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F
               ? 2
               : 0;
}

}  // namespace

PathContext PathContext::current() {
    std::error_code error;
    std::filesystem::path directory = std::filesystem::current_path(error);
    if (error) directory = "/";
    return {directory, automation::AutomationAppLocator::homeDirectory(automation::AutomationAppLocator::processEnvironment())};
}

std::string diagnosticLine(std::string_view message) { return std::string(programName) + ": " + std::string(message) + "\n"; }

std::string terminalText(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t start = 0;;) {
        const auto newline = text.find('\n', start);
        result += automation::text::escapingControlCharacters(text.substr(start, newline - start));
        if (newline == std::string_view::npos) return result;
        result += '\n';
        start = newline + 1;
    }
}

std::string escapedLine(std::string_view text) { return automation::text::escapingControlCharacters(text); }

std::string terminalJSON(std::string_view encoded) {
    // The encoder escapes C0 controls already; DEL and C1 controls can only stand inside strings,
    // where an escape keeps the value exact.
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        unsigned code = 0;
        if (c1Length(encoded, i)) {
            code = static_cast<unsigned char>(encoded[++i]);
        } else if (static_cast<unsigned char>(encoded[i]) == 0x7F) {
            code = 0x7F;
        } else {
            result += encoded[i];
            continue;
        }
        result += "\\u00";
        result += hex[code >> 4];
        result += hex[code & 0xF];
    }
    return result;
}

CallOutcome callTool(const ToolCall& call, const CallFunction& send) {
    CallOutcome outcome;
    automation::AutomationCallResponse response;
    try {
        response = send(call);
    } catch (const automation::AutomationClientError& error) {
        // Its text may carry what the endpoint file says (the app's version).
        outcome.exitCode = ExitCode::unavailable;
        outcome.standardError = diagnosticLine(escapedLine(error.description()));
        return outcome;
    } catch (const std::exception& error) {
        outcome.exitCode = ExitCode::unavailable;
        outcome.standardError = diagnosticLine(escapedLine(error.what()));
        return outcome;
    }
    // An answer fails as it does for the MCP server: an error whatever "ok" says, or "ok" false
    // (an HTTP 500 {"ok":false} once passed for a silent success). Text from the server reaches
    // a terminal, so its control characters never do.
    if (const auto failure = response.failureFor(call.tool)) {
        if (call.options.json) {
            const auto document = AutomationJSON::object({{"ok", false}, {"error", failure->toJSON()}});
            outcome.standardOutput = terminalJSON(document.encodedString(true)) + "\n";
        }
        outcome.standardError = diagnosticLine(escapedLine(failure->message()));
        outcome.exitCode = exitCodeFor(failure->code());
        return outcome;
    }
    if (call.options.json) {
        outcome.standardOutput = (response.result ? terminalJSON(response.result->encodedString(true)) : std::string("null")) + "\n";
    } else if (response.text && !response.text->empty()) {
        outcome.standardOutput = terminalText(*response.text) + "\n";
    }
    if (call.after == AfterCall::pendingWaitStatus) outcome.exitCode = pendingWaitStatus(response);
    return outcome;
}

int printed(std::string_view standardOutput, std::string_view standardError, int exitCode) {
    return printed(standardOutput, standardError, exitCode,
                   [](int fd, std::string_view bytes) { return writeAll(fd, bytes); });
}

int printed(std::string_view standardOutput, std::string_view standardError, int exitCode, const WriteFunction& write) {
    // Output that was lost is a failure, whatever the call answered.
    if (!write(STDOUT_FILENO, standardOutput)) {
        const int error = errno;
        write(STDERR_FILENO, diagnosticLine("couldn't write the output: " + std::generic_category().message(error)));
        return ExitCode::failure;
    }
    if (!write(STDERR_FILENO, standardError)) return ExitCode::failure;
    return exitCode;
}

int run(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const ParsedCommand parsed = parseCommandLine(arguments, PathContext::current(), [] {
        return automation::AutomationAppLocator::hostAppVersion(automation::AutomationAppLocator::processEnvironment(),
                                                                 automation::AutomationAppLocator::currentExecutableURL())
            .value_or("unknown");
    });
    if (!parsed.call) return printed(parsed.standardOutput, parsed.standardError, parsed.exitCode);

    const auto client = automation::AutomationClient::forCurrentTool(std::string(clientName));
    const CallOutcome outcome = callTool(*parsed.call, [&client](const ToolCall& call) {
        return client.call(call.tool, AutomationJSON(call.arguments), std::nullopt, !call.options.noLaunch, call.timeout);
    });
    return printed(outcome.standardOutput, outcome.standardError, outcome.exitCode);
}

}  // namespace brenvik::cli
