// The real brenvik-cli against a stub of the app's automation server in this process, with the
// endpoint file in a temporary folder: exit codes, exact output, retries, trust and launching.

#include "automation/catalog.h"
#include "automation/endpoint.h"
#include "stub_app.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

using namespace automation;
using automation::testing::StubApp;
using cg::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// status keeps its -1 when the program never started, and gets -1 again when a signal ended it, so
// neither can match an expected exit code.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts a program with exactly this environment and collects its output; a run that is still
// going after a minute is killed and reported.
// Standard output goes to the file when one is named.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                      const std::optional<std::string>& standardOutputFile = std::nullopt) {
    // Close-on-exec keeps the original pipe ends out of the started program. It gets just the
    // copies that dup2 places on descriptors 1 and 2, because a duplicate doesn't inherit that
    // flag.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The file is opened without O_CREAT, so it must exist already. No child holds the output pipe
    // in this case: it reaches end of file at once and out stays empty.
    if (standardOutputFile) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standardOutputFile->c_str(), O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers refer to the strings' own buffers, so argv must be complete before the first
    // one is taken: a later push_back could move the strings. Both this list and the environment
    // list end with a null pointer, as exec requires.
    std::vector<char*> argvPointers;
    for (auto& argument : argv) argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);
    std::vector<std::string> env;
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<char*> envPointers;
    for (auto& entry : env) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and takes program as a path
    // without searching PATH.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
    // The parent's write ends are closed next, before any reading. While one stays open anywhere,
    // read can't report end of file and the loop below would wait until its timeout.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun run;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ADD_FAILURE() << "couldn't start " << program;
        return run;
    }
    // Both pipes are watched together. Reading one to its end first could hang: the child would
    // block on the other once that pipe's buffer was full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        // The minute starts again with each poll, so it limits how long the program may stay
        // silent, not its whole run time.
        const int ready = ::poll(fds, 2, 60000);
        if (ready == 0) {
            ADD_FAILURE() << program << " did not finish";
            ::kill(pid, SIGKILL);
            break;
        }
        // A failed poll, such as one interrupted by a signal, leaves nothing to read in revents,
        // so it is simply repeated.
        if (ready < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN. It has to be read as well, since
            // the read that returns 0 is what ends this pipe's part of the loop.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, and the cleanup below skips them, so the pipe
                // is neither polled nor closed twice.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Something is still open here only after the timeout; a normal end has closed both pipes in
    // the loop.
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Gives each test its own folder, endpoint file and environment. A test writes an endpoint to
// endpointFile, sets app if it needs one, then runs the program through cli, which reads both at
// that moment.
class CLIProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Programs the CLI launches outlive it; they become ours to reap.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Another program of the app's name runs all along (another build, another test's
        // stand-in): the client must look at its file, not its name. It once waited for that
        // program's server and then failed.
        const fs::path unrelated = unrelatedDir / "brenvik";
        fs::create_directories(unrelatedDir);
        fs::copy_file("/bin/sleep", unrelated);
        fs::permissions(unrelated, fs::perms::owner_all);
        std::string program = unrelated.string(), seconds = "300";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // the unrelated program. Its 300 seconds are only an upper limit, as TearDown ends it
        // sooner.
        ASSERT_EQ(::posix_spawn(&unrelatedApp, program.c_str(), nullptr, nullptr, argv, environ), 0);
    }

    void TearDown() override { endProcess(unrelatedApp); }

    // The started program sees these variables and nothing else from the test's own environment.
    // BRENVIK_APP is left out completely while app is unset, which is how a test says that no app
    // was named.
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env{
            {"HOME", std::getenv("HOME")},
            {"PATH", "/usr/bin:/bin"},
            {"BRENVIK_ENDPOINT_FILE", endpointFile.string()},
        };
        if (app) env["BRENVIK_APP"] = app->string();
        return env;
    }

    ProgramRun cli(const std::vector<std::string>& arguments) const { return runProgram(BRENVIK_CLI_PATH, arguments, environment()); }

    // Describes a server that did exist but has stopped, so nothing of the stub answers at its
    // address. Without a pid the file names no running process either; a test can still change
    // fields before writing it.
    AutomationEndpoint staleEndpoint() const {
        StubApp stopped;
        stopped.stop();
        auto endpoint = stopped.endpoint("stale");
        endpoint.pid.reset();
        return endpoint;
    }

    // Ends a program that this test caused to start, by its id, and reaps it.
    static void endProcess(pid_t pid) {
        // Zero and negative ids must not reach kill: 0 signals the test's own process group and -1
        // every process it may signal. For programs started by the CLI, waitpid works because
        // SetUp made this process their reaper.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // Must stay the first member: endpointFile and unrelatedDir are built from it, and members are
    // initialized in the order of their declaration.
    TempDir dir;
    fs::path endpointFile = dir / "automation-server.json";
    std::optional<fs::path> app;
    fs::path unrelatedDir = dir / "unrelated";
    pid_t unrelatedApp = 0;
};

// One command line with the server's reply and the exact status and output it must lead to.
struct ProcessCase {
    std::string name;
    std::vector<std::string> arguments;
    StubApp::Responder responder;  // null: echo
    int status;
    std::string out;
    std::string err;
};

AutomationHTTPResponse errorReply(AutomationError::Code code, const std::string& message, int status = 400) {
    return AutomationHTTPResponse::error(status, AutomationError(code, message));
}

// All cases share one stub and one endpoint file; only the responder changes between runs, so the
// recorded calls add up until the checks after the loop.
TEST_F(CLIProcessTest, AnswersBecomeOutputAndExitCodes) {
    StubApp stub;
    stub.endpoint("tok").write(endpointFile);
    const std::vector<ProcessCase> cases{
        {"text", {"status"}, nullptr, 0, "called get_status\n", ""},
        {"json", {"status", "--json"}, nullptr, 0, "{\n  \"arguments\": {},\n  \"tool\": \"get_status\"\n}\n", ""},
        {"not found",
         {"app", "Safari"},
         [](const AutomationHTTPRequest&) { return errorReply(AutomationError::Code::notFound, "No app matches Safari.", 404); },
         3,
         "",
         "brenvik-cli: No app matches Safari.\n"},
        {"not found as json",
         {"app", "Safari", "--json"},
         [](const AutomationHTTPRequest&) { return errorReply(AutomationError::Code::notFound, "No app matches Safari.", 404); },
         3,
         "{\n  \"error\": {\n    \"code\": \"not_found\",\n    \"message\": \"No app matches Safari.\"\n  },\n  \"ok\": false\n}\n",
         "brenvik-cli: No app matches Safari.\n"},
        {"invalid arguments",
         {"apps", "--limit", "0"},
         [](const AutomationHTTPRequest&) { return errorReply(AutomationError::Code::invalidArguments, "limit must be 1 to 500."); },
         1,
         "",
         "brenvik-cli: limit must be 1 to 500.\n"},
        {"unavailable",
         {"status"},
         [](const AutomationHTTPRequest&) { return errorReply(AutomationError::Code::unavailable, "Not now.", 503); },
         69,
         "",
         "brenvik-cli: Not now.\n"},
        {"reply that is not JSON",
         {"status", "--json"},
         [](const AutomationHTTPRequest&) { return AutomationHTTPResponse{500, "oops", "text/plain"}; },
         69,
         "",
         "brenvik-cli: Brenvik sent an unexpected response: HTTP 500\n"},
        // Mends: an HTTP 500 {"ok":false} ended with status 0 and no output at all.
        {"HTTP 500 ok false",
         {"status"},
         [](const AutomationHTTPRequest&) { return AutomationHTTPResponse{500, R"({"ok":false})", "application/json"}; },
         1,
         "",
         "brenvik-cli: Brenvik couldn't run get_status.\n"},
        {"wait timed out",
         {"pending", "wait", "--timeout", "5"},
         [](const AutomationHTTPRequest&) {
             // The call itself succeeds, so its text is printed and standard error stays empty.
             // Only the reason "timed_out" in the result turns the status into 3, the same code as
             // for "not found".
             return AutomationHTTPResponse::json(
                 200, AutomationCallResponse::success(AutomationJSON::object({{"reason", "timed_out"}}), "No app asked.").toJSON());
         },
         3,
         "No app asked.\n",
         ""},
        {"wait outside require approval",
         {"pending", "wait", "--json"},
         [](const AutomationHTTPRequest&) {
             // With --json the result is printed in place of the empty text. The reason then gives
             // status 1 although the server answered 200 and no error is reported.
             return AutomationHTTPResponse::json(
                 200, AutomationCallResponse::success(AutomationJSON::object({{"reason", "not_require_approval"}}), "").toJSON());
         },
         1,
         "{\n  \"reason\": \"not_require_approval\"\n}\n",
         ""},
    };
    for (const auto& c : cases) {
        stub.setCall(c.responder ? c.responder : &StubApp::echo);
        const auto run = cli(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
    // Covers the calls of every case above, so the failing commands are held to the same token and
    // client name as the successful ones.
    for (const auto& call : stub.calls()) {
        EXPECT_EQ(call.header("authorization"), "Bearer tok");
        EXPECT_EQ(call.header("x-brenvik-client"), "cli");
        EXPECT_EQ(AutomationCallRequest::decode(call.body).client, "cli");
    }
    // Equal numbers mean one call per command: replies such as 404, 500 and 503 are not retried.
    EXPECT_EQ(stub.calls().size(), cases.size());
}

// Output lost to a full disk once ended with status 0.
TEST_F(CLIProcessTest, OutputThatCannotBeWrittenEndsWithStatus1) {
    StubApp stub;
    stub.endpoint().write(endpointFile);
    // The two commands reach the printing code by different ways: status prints a server's answer,
    // while tools prints text made while parsing, without a call.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"status", "--json"}, {"tools"}}) {
        // Opening /dev/full succeeds but every write to it fails with ENOSPC. The message can
        // still be read because standard error keeps its pipe.
        const auto run = runProgram(BRENVIK_CLI_PATH, arguments, environment(), "/dev/full");
        EXPECT_EQ(run.status, 1) << arguments[0];
        EXPECT_EQ(run.err, "brenvik-cli: couldn't write the output: No space left on device\n") << arguments[0];
    }
}

TEST_F(CLIProcessTest, SendsTheCommandsCallWithPathsMadeAbsolute) {
    StubApp stub;
    stub.endpoint().write(endpointFile);
    const auto run = cli({"pending", "allow", "./tools/uv", "Safari", "--destination", "*.example.com"});
    EXPECT_EQ(run.status, 0) << run.err;
    // An assertion that stops the test, since the next line indexes the first call.
    ASSERT_EQ(stub.calls().size(), 1u);
    const auto request = AutomationCallRequest::decode(stub.calls()[0].body);
    EXPECT_EQ(request.tool, "allow_pending_connections");
    // The child inherits the test's working directory. If that is /work, "./tools/uv" arrives as
    // "/work/tools/uv", while "Safari", which has no slash, and the destination pattern arrive as
    // typed.
    EXPECT_EQ(request.arguments,
              AutomationJSON::object({{"ids", AutomationJSON::array({(fs::current_path() / "tools/uv").string(), "Safari"})},
                                      {"destinations", AutomationJSON::array({"*.example.com"})}}));
}

TEST_F(CLIProcessTest, UsageErrorsAndTheToolsListNeverContactTheApp) {
    StubApp stub;
    stub.endpoint().write(endpointFile);
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage{
        {{"mode", "off"}, "brenvik-cli: Unknown mode 'off'. Use allow-all, block-all or require-approval.\n"},
        {{"clear-activity"},
         "brenvik-cli: This permanently deletes the activity list, map and bandwidth history. Add --yes to confirm.\n"},
        {{"call", "Get_Status"}, "brenvik-cli: Unknown tool 'Get_Status'. Run `brenvik-cli tools`.\n"},
    };
    // Each of these is settled while parsing: run prints the message and returns 64 before it
    // creates a client.
    for (const auto& [arguments, err] : usage) {
        const auto run = cli(arguments);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
    const auto tools = cli({"tools"});
    EXPECT_EQ(tools.status, 0);
    // Counts the lines of the whole listing, so adding or removing a line there means changing
    // this number.
    EXPECT_EQ(std::count(tools.out.begin(), tools.out.end(), '\n'), 38);
    const auto help = cli({});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit codes: 0 success"), std::string::npos);
    // Checks requests and not just calls, so even a probe that carries no tool call would fail the
    // test.
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(CLIProcessTest, AnUnreachableAppIsReportedWithNothingOnStandardOutput) {
    struct Unreachable {
        std::string name;
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        std::string err;
    };
    // The preparations capture by reference because they use the fixture's helper and its endpoint
    // file. They run one at a time in the loop, not while this list is built.
    const std::vector<Unreachable> cases{
        {"no endpoint file", [] {}, {"status", "--json"},
         "brenvik-cli: Brenvik's MCP & Command Line server is off. Turn it on in Brenvik › Settings › MCP.\n"},
        {"turned off",
         [&] {
             auto endpoint = staleEndpoint();
             // The file is still present and readable here, which sets this case apart from the
             // first one: the two messages differ by "is off" and "is turned off".
             endpoint.enabled = false;
             endpoint.write(endpointFile);
         },
         {"status"}, "brenvik-cli: Brenvik's MCP & Command Line server is turned off. Turn it on in Brenvik › Settings › MCP.\n"},
        {"not running, no launch", [&] { staleEndpoint().write(endpointFile); }, {"status", "--json", "--no-launch"},
         "brenvik-cli: Brenvik is not running.\n"},
        // Only the endpoint file is redirected: there is no app to launch.
        {"not running, nothing to launch", [&] { staleEndpoint().write(endpointFile); }, {"status"},
         "brenvik-cli: Brenvik couldn't be found. Install it in /usr or /opt, then turn on Settings › MCP.\n"},
    };
    for (const auto& c : cases) {
        // Removing a file that doesn't exist is no error, so this works for the first case too and
        // no case sees the endpoint of the one before.
        fs::remove(endpointFile);
        c.prepare();
        const auto run = cli(c.arguments);
        EXPECT_EQ(run.status, 69) << c.name;
        // Holds for the --json cases as well: an error thrown by the client goes to standard error
        // alone, unlike a failure answered by the server, which is also printed as a JSON
        // document.
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
}

TEST_F(CLIProcessTest, A401IsRepeatedOnceWithTheNewToken) {
    StubApp stub;
    stub.endpoint("old").write(endpointFile);
    std::atomic<int> calls{0};
    stub.setCall([&](const AutomationHTTPRequest& request) {
        // fetch_add returns the value before adding, so only the first call gets the 401. The new
        // token is written before that reply is sent, so the client finds it in the file when it
        // reads the file again.
        if (calls.fetch_add(1) == 0) {
            stub.endpoint("new").write(endpointFile);
            return errorReply(AutomationError::Code::unauthorized, "Bad token", 401);
        }
        return StubApp::echo(request);
    });
    const auto run = cli({"status"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "called get_status\n");
    // Two calls for one command: the refused one with "old" and its repeat with "new".
    ASSERT_EQ(stub.calls().size(), 2u);
    EXPECT_EQ(stub.calls()[1].header("authorization"), "Bearer new");

    // Now every call is refused. The client must give up after its one repeat instead of looping,
    // and report the refusal as its own error with status 69.
    stub.setCall([](const AutomationHTTPRequest&) { return errorReply(AutomationError::Code::unauthorized, "Bad token", 401); });
    const auto refused = cli({"status", "--json"});
    EXPECT_EQ(refused.status, 69);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "brenvik-cli: Brenvik sent an unexpected response: 401\n");
    // The stub keeps counting across both commands: 2 calls from the first and 2 from the second
    // make 4.
    EXPECT_EQ(stub.calls().size(), 4u);
}

TEST_F(CLIProcessTest, AnEndpointNamingAnotherProcessNeverGetsTheToken) {
    StubApp stub;
    // The server answers, but the pid in the file is not the process listening there.
    stub.endpoint("secret", static_cast<std::int32_t>(::getppid())).write(endpointFile);
    // The parent's pid belongs to a live process, so this can't pass merely because the pid is
    // unused. With --no-launch the mismatch is reported as an app that is not running.
    const auto run = cli({"status", "--no-launch"});
    EXPECT_EQ(run.status, 69);
    EXPECT_EQ(run.err, "brenvik-cli: Brenvik is not running.\n");
    EXPECT_TRUE(stub.calls().empty());
    // The client may contact the server before it decides, so requests are allowed here; what none
    // of them may carry is the authorization header.
    for (const auto& request : stub.requests()) EXPECT_EQ(request.header("authorization"), std::nullopt);

    // With the app running, the client waits for the app's own server, then names the intruder.
    fs::create_directories(dir / "app");
    // From here on environment names this copy as the app, so the process started from it below
    // counts as the running app.
    app = dir / "app/brenvik";
    fs::copy_file("/bin/sleep", *app);
    fs::permissions(*app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    pid_t sleeper = 0;
    std::string program = app->string(), seconds = "60";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The pid now belongs to the running app, but the port is still served by the test's own
    // process. That difference is what the client has to notice.
    stub.endpoint("secret", sleeper).write(endpointFile);
    const auto untrusted = cli({"status"});
    // Ended before the checks, so the copied program is gone whatever they find. Its 60 seconds
    // only have to outlast the client's wait.
    endProcess(sleeper);
    EXPECT_EQ(untrusted.status, 69);
    EXPECT_EQ(untrusted.out, "");
    EXPECT_EQ(untrusted.err, "brenvik-cli: Another program is answering on Brenvik's port (" + stub.url() +
                                 "), so the access token wasn't sent. Quit it, or restart Brenvik so it picks another port.\n");
    EXPECT_TRUE(stub.calls().empty());
}

TEST_F(CLIProcessTest, LaunchesTheAppNamedByBrenvikApp) {
    fs::create_directories(dir / "app");
    app = dir / "app/brenvik";
    fs::copy_file(BRENVIK_CLI_TEST_APP_PATH, *app);
    fs::permissions(*app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The endpoint is enabled but names no process, so the client has to launch the app instead of
    // reporting the server as off.
    staleEndpoint().write(endpointFile);

    const auto run = cli({"status"});
    const auto endpoint = AutomationEndpoint::read(endpointFile);
    // The stale file had no pid, so finding one shows that the file was rewritten during the run.
    // The test stops here without it, because the lines below use the value.
    ASSERT_TRUE(endpoint && endpoint->pid);
    const pid_t launched = *endpoint->pid;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "launched app answered get_status\n");
    EXPECT_EQ(run.err, "");

    // Running now: the next command reaches it without a second launch.
    const auto again = cli({"status", "--json", "--no-launch"});
    // Ended only after the second command, which needs it running. The CLI started this process,
    // so it is reaped here thanks to the subreaper setting in SetUp.
    endProcess(launched);
    EXPECT_EQ(again.status, 0) << again.err;
    // The launched program reports its own argument, which shows that the client started it with
    // --automation-launch.
    EXPECT_EQ(again.out, "{\n  \"launchArgument\": \"--automation-launch\",\n  \"tool\": \"get_status\"\n}\n");
    // The same pid as before means that the second command used the running program and no new one
    // replaced it.
    EXPECT_EQ(AutomationEndpoint::read(endpointFile)->pid, launched);
}

// No endpoint file is written in this test: the version is answered while parsing, without a
// server.
TEST_F(CLIProcessTest, VersionComesFromTheHostApp) {
    // Nothing exists at this path, so no version is found and the fallback "unknown" is printed.
    app = dir / "missing/brenvik";
    EXPECT_EQ(cli({"--version"}).out, "unknown\n");
    fs::create_directories(dir / "app");
    app = dir / "app/brenvik";
    fs::copy_file(BRENVIK_CLI_TEST_APP_PATH, *app);
    fs::permissions(*app, fs::perms::owner_all);
    const auto run = cli({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(BRENVIK_EXPECTED_VERSION) + "\n");
}

}  // namespace
