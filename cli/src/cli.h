#pragma once
// brenvik-cli: each command turns its command line into one automation tool call, and one
// routine makes the call, prints the answer and picks the exit code.

#include "automation/json.h"
#include "automation/protocol.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::cli {

namespace ExitCode {
inline constexpr int success = 0;
inline constexpr int failure = 1;
inline constexpr int notFound = 3;
inline constexpr int usage = 64;
inline constexpr int unavailable = 69;
}  // namespace ExitCode

inline constexpr std::string_view programName = "brenvik-cli";
inline constexpr std::string_view clientName = "cli";
inline constexpr double defaultTimeout = 120;

struct GlobalOptions {
    bool json = false;
    bool noLaunch = false;
    friend bool operator==(const GlobalOptions&, const GlobalOptions&) = default;
};

// What a command does with a successful answer beyond printing it.
enum class AfterCall { nothing, pendingWaitStatus };

struct ToolCall {
    std::string tool;
    automation::AutomationJSON::Object arguments;
    double timeout = defaultTimeout;
    GlobalOptions options;
    AfterCall after = AfterCall::nothing;
};

// Where relative paths on the command line start and where "~" leads.
struct PathContext {
    std::filesystem::path currentDirectory;
    std::filesystem::path home;

    static PathContext current();
};

// A command line read: either a call to make, or a run that already ended (help, version, the
// tools listing, a usage error) with its output and status.
struct ParsedCommand {
    std::optional<ToolCall> call;
    int exitCode = ExitCode::success;
    std::string standardOutput;
    std::string standardError;
};

// arguments without the program name. version is asked only when the version is printed.
ParsedCommand parseCommandLine(const std::vector<std::string>& arguments, const PathContext& paths,
                               const std::function<std::string()>& version);

// A user-typed file or app path made absolute (the locator's one rule for every client).
std::string normalizedPath(std::string_view path, const PathContext& paths);

// "brenvik-cli: " + message + line feed.
std::string diagnosticLine(std::string_view message);
// Server text made safe for a terminal: its line feeds part its lines, every other control
// character (C0, DEL, C1) is shown escaped.
std::string terminalText(std::string_view text);
// One line for a terminal: every control character, line feeds too, shown escaped, so a value
// in a message cannot print a line of its own.
std::string escapedLine(std::string_view text);
// Encoded JSON with DEL and C1 controls written as \u escapes (the encoder escapes the rest).
std::string terminalJSON(std::string_view encoded);

// Sends a call; throws the client's errors.
using CallFunction = std::function<automation::AutomationCallResponse(const ToolCall&)>;

struct CallOutcome {
    int exitCode = ExitCode::success;
    std::string standardOutput;
    std::string standardError;
};

// Makes the call and turns the answer or the failure into output and an exit code.
CallOutcome callTool(const ToolCall& call, const CallFunction& send);

// Writes all of the bytes to the descriptor; false when that failed.
using WriteFunction = std::function<bool(int fd, std::string_view bytes)>;
// Writes the output, then the errors, and gives the exit code: 1 when a write failed.
int printed(std::string_view standardOutput, std::string_view standardError, int exitCode, const WriteFunction& write);
int printed(std::string_view standardOutput, std::string_view standardError, int exitCode);

// The program: parse, call at most one tool (plus the client's single retry), print, exit.
int run(int argc, char** argv);

}  // namespace brenvik::cli
