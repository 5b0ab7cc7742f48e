#pragma once
// Runs a program with an argument vector (never through a shell) and reports how it ended.

#include <string>
#include <vector>

namespace brenvik::extension {

struct CommandResult {
    // The exit status; -1 when the program could not be started or was killed by a signal.
    int exitStatus = -1;
    // Standard output and standard error together, capped.
    std::string output;
    bool succeeded() const { return exitStatus == 0; }
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // argv[0] is looked up in PATH; `input` is written to the program's standard input.
    virtual CommandResult run(const std::vector<std::string>& argv, const std::string& input) = 0;
};

// posix_spawnp with pipes for standard input and output; the environment is inherited.
class SpawnCommandRunner final : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& argv, const std::string& input) override;
};

}  // namespace brenvik::extension
