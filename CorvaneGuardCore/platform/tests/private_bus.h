#pragma once
// A private dbus-daemon for integration tests. It enforces the shipped bus policy of
// packaging/dbus on top of an allow-everything test policy, and points
// DBUS_SYSTEM_BUS_ADDRESS at itself for as long as it lives.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace cg::testing {

class PrivateBus {
public:
    // Throws std::runtime_error when the daemon cannot be started. Each entry of activatable
    // (a bus name and a program) is started by the daemon when a call names it first.
    PrivateBus();
    explicit PrivateBus(const std::vector<std::pair<std::string, std::string>>& activatable);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    std::filesystem::path folder_;
    std::string address_;
    pid_t pid_ = -1;
    bool hadAddress_ = false;
    std::string previousAddress_;
};

// Runs a program with an argument vector (no shell) and gives its exit status, or -1.
int runProgram(const std::vector<std::string>& args);
// The same in two steps: start gives the pid (or -1), wait gives the exit status (or -1).
pid_t startProgram(const std::vector<std::string>& args);
int waitProgram(pid_t pid);

}  // namespace cg::testing
