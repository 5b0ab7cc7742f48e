/*
 * Starts child programs without a shell, and runs a dbus-daemon of its own for a test. The
 * PrivateBus constructor writes the configuration, starts the daemon, waits for the address it
 * prints and only then points DBUS_SYSTEM_BUS_ADDRESS at it. The destructor undoes this in turn.
 * The environment is shared by the whole process, so live instances should nest: each one restores
 * the value it found.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace cg::testing {

namespace {

// The argument array points into args, so no text is copied and args must outlive the call. The
// first entry names the program, which is looked up in PATH.
pid_t spawn(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

}  // namespace

int runProgram(const std::vector<std::string>& args) { return waitProgram(startProgram(args)); }

pid_t startProgram(const std::vector<std::string>& args) { return spawn(args, nullptr); }

// Repeats the wait when a signal interrupts it. A pid of -1 from a failed start passes straight
// through as -1, and so does a program ended by a signal, since it has no exit status.
int waitProgram(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateBus::PrivateBus() : PrivateBus(std::vector<std::pair<std::string, std::string>>{}) {}

PrivateBus::PrivateBus(const std::vector<std::pair<std::string, std::string>>& activatable) {
    char pattern[] = "/tmp/cg-bus-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    // Test helpers that drop to another uid must still reach the socket.
    ::chmod(folder_.c_str(), 0755);
    const auto socket = folder_ / "bus";
    const auto config = folder_ / "bus.conf";
    const auto services = folder_ / "services";
    std::filesystem::create_directories(services);
    for (const auto& [name, program] : activatable) {
        // The stream is a temporary, so the service file is closed and complete at the end of this
        // statement, before the daemon starts.
        std::ofstream(services / (name + ".service")) << "[D-BUS Service]\nName=" << name << "\nExec=" << program << "\n";
    }
    {
        // The enclosing block closes the stream, and so flushes the configuration, before the
        // daemon reads it.
        std::ofstream out(config);
        // The included policy stands after the open one because dbus-daemon lets later matching
        // rules override earlier ones.
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <listen>unix:path="
            << socket.string()
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <servicedir>"
            << services.string()
            << "</servicedir>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow send_type=\"signal\"/>\n"
               "    <allow receive_type=\"method_call\"/>\n"
               "    <allow receive_type=\"method_return\"/>\n"
               "    <allow receive_type=\"error\"/>\n"
               "    <allow receive_type=\"signal\"/>\n"
               "  </policy>\n"
               "  <include>"
            << BRENVIK_DBUS_POLICY_FILE
            << "</include>\n"
               "</busconfig>\n";
    }

    int fds[2];
    // Both ends close on exec, so the daemon does not inherit them by accident. The write end is
    // then moved to 10 or higher: were it already 3, duplicating it onto 3 might leave its
    // close-on-exec flag set.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The daemon writes its address to descriptor 3 of its own.
    int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd, 3);
    // --nofork keeps the daemon in the process that pid_ names, so the signals and waits below
    // reach it.
    pid_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"},
                 &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(writeEnd);
    if (pid_ < 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start dbus-daemon");
    }
    std::string line;
    char c;
    // Reads byte by byte up to the newline, as the daemon keeps its end open and end of file may
    // not come. If it dies first, read returns 0, but only because this process has closed its own
    // write end.
    while (true) {
        ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    ::close(fds[0]);
    if (line.empty()) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = line;
    // Comes after the daemon has answered, so a failed start leaves the environment as it was.
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        hadAddress_ = true;
        previousAddress_ = previous;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

// Restores the environment, then ends and reaps the daemon, and removes the folder last because
// the daemon's socket and configuration lie in it.
PrivateBus::~PrivateBus() {
    if (hadAddress_) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

}  // namespace cg::testing
