/*
 * Starts a program with pipes on its standard streams, feeds it the input while gathering its
 * output, and reaps it once the output pipe ends. The call blocks until then and keeps nothing
 * between runs. Each early return leaves exitStatus at -1.
 */
#include "netfilter/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace brenvik::extension {

namespace {

constexpr std::size_t kMaximumOutput = 64 * 1024;

// An end at -1 is closed, so closeEnd can be called again and the destructor closes only what an
// early return left open.
struct Pipe {
    int fds[2] = {-1, -1};
    // Close-on-exec leaves the program only the copies dup2 makes; holding the write end of its
    // own input, it would never see that input end.
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void closeEnd(int i) {
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
};

// A program that exits before reading all its input must not kill the host with SIGPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeSet, previous;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // A blocked SIGPIPE stays pending on this thread; it is taken off below before the old mask
    // returns, or it would be delivered then.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return n;
}

}  // namespace

CommandResult SpawnCommandRunner::run(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    if (argv.empty()) return result;
    Pipe in, out;
    if (!in.open() || !out.open()) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDERR_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    in.closeEnd(0);
    // While the host held this write end, reading the output would never reach its end.
    out.closeEnd(1);
    if (rc != 0) {
        result.output = std::string("cannot start ") + argv[0];
        return result;
    }

    // Feed the input and collect the output together, so neither side can fill its pipe and stall.
    std::size_t written = 0;
    if (input.empty()) in.closeEnd(1);
    char buffer[4096];
    while (true) {
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {out.fds[0], POLLIN, 0};
        if (in.fds[1] >= 0) fds[count++] = {in.fds[1], POLLOUT, 0};
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = writeWithoutSigpipe(in.fds[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A program that stopped reading is no failure: the rest of the input is dropped and
            // its output still collected.
            if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
            if (written >= input.size()) in.closeEnd(1);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(out.fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Output past the cap is still read, so the program does not stall on a full pipe.
            // With 65,000 bytes held, a read of 4096 adds 536.
            if (result.output.size() < kMaximumOutput) {
                result.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kMaximumOutput - result.output.size()));
            }
        }
    }
    // The output can end before the input is all written; a program still reading must see its
    // input end, or waitpid would not return.
    in.closeEnd(1);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace brenvik::extension
