/*
 * Starts the server program with its standard input and output on pipes, so that a test can talk
 * to it line by line. The constructor spawns the child, sendLine writes to it, and readLine hands
 * out its output through a buffer that lives between calls. To end in an orderly way, call
 * closeInput first and wait after it. If wait was never called, the destructor kills and reaps the
 * child.
 */
#pragma once
// Runs brenvik-mcp as an agent would: a child process spoken to over pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace brenvik::mcp::testing {

class MCPProcess {
public:
    // The parent's environment without the app and endpoint overrides, plus extra.
    explicit MCPProcess(const std::vector<std::string>& extra) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            // Left in place, these could point the child at an app outside the test.
            if (text.starts_with("BRENVIK_APP=") || text.starts_with("BRENVIK_ENDPOINT_FILE=")) continue;
            environment.push_back(text);
        }
        // Added after the filter, so a test can set the two dropped variables itself with entries
        // of the form NAME=value.
        environment.insert(environment.end(), extra.begin(), extra.end());

        int input[2];
        int output[2];
        // Without close-on-exec the child would inherit the write end of its own input, and
        // closeInput could never give it end of input.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = BRENVIK_MCP_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        const int status = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        // The parent then closes the child's two ends; an open output[1] would keep readLine from
        // ever seeing end of output.
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        toChild_ = input[1];
        fromChild_ = output[0];
        if (status != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(status));
    }

    ~MCPProcess() {
        closeInput();
        if (fromChild_ >= 0) ::close(fromChild_);
        // After wait the process id may belong to another process, so it must not be signalled
        // again.
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A copy would close the same descriptors and kill the same child twice.
    MCPProcess(const MCPProcess&) = delete;
    MCPProcess& operator=(const MCPProcess&) = delete;

    void send(const std::string& bytes) {
        std::string_view rest(bytes);
        while (!rest.empty()) {
            const ssize_t written = ::write(toChild_, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("write to brenvik-mcp failed");
            }
            // A pipe may take part of the data, so the loop goes on with what is left.
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    void sendLine(const std::string& line) { send(line + "\n"); }

    // The next line of output, or none at end of output. A guard against a hung child, not a
    // timing: a healthy run answers long before it.
    std::optional<std::string> readLine() {
        for (;;) {
            // One read may bring several lines or part of one. After "a\nb\nc", two calls return
            // "a" and "b", and "c" stays buffered until its newline arrives.
            if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            pollfd entry{fromChild_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, 60'000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) throw std::runtime_error("brenvik-mcp did not answer");
            char chunk[65536];
            const ssize_t count = ::read(fromChild_, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            // A last piece without a newline is not returned.
            if (count <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    void closeInput() {
        if (toChild_ >= 0) ::close(toChild_);
        // Makes a second call harmless, such as the one from the destructor.
        toChild_ = -1;
    }

    // Exit status after the process ended; -1 when it did not exit normally.
    int wait() {
        // Blocks without a time limit, so a child that waits for input needs closeInput first.
        // Call it once, since it reaps the process.
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool waited_ = false;
    std::string buffer_;
};

}  // namespace brenvik::mcp::testing
