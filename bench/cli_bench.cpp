// brenvik-cli from process start to printed answer, against a stub of the app's automation
// server in this process (health probe, /proc check and one call per run). The median is the p50.

#include "stub_app.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

class CLIBenchEnvironment {
public:
    CLIBenchEnvironment() {
        char pattern[] = "/tmp/brenvik-cli-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        endpointFile_ = folder_ + "/automation-server.json";
        stub_.endpoint("bench-token").write(endpointFile_);
        variables_ = {"HOME=" + folder_, "PATH=/usr/bin:/bin", "BRENVIK_ENDPOINT_FILE=" + endpointFile_};
    }
    ~CLIBenchEnvironment() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // One run of "brenvik-cli status"; its output goes to /dev/null after being written.
    int runStatus() {
        std::string program = BRENVIK_CLI_PATH, command = "status";
        char* argv[] = {program.data(), command.data(), nullptr};
        std::vector<char*> envp;
        for (auto& variable : variables_) envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    automation::testing::StubApp stub_;
    std::string folder_;
    std::string endpointFile_;
    std::vector<std::string> variables_;
};

void BM_CLIStatusAgainstStub(benchmark::State& state) {
    static CLIBenchEnvironment environment;
    for (auto _ : state) {
        if (environment.runStatus() != 0) {
            state.SkipWithError("brenvik-cli failed");
            return;
        }
    }
}
BENCHMARK(BM_CLIStatusAgainstStub)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(10);

}  // namespace
