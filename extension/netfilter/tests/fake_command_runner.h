#pragma once
// Records every command instead of running it; answers from a rule the test sets.

#include <functional>
#include <string>
#include <vector>

#include "netfilter/command_runner.h"

namespace brenvik::extension::testing {

class FakeCommandRunner final : public CommandRunner {
public:
    struct Call {
        std::vector<std::string> argv;
        std::string input;
    };
    // Exit status per call; succeeds by default.
    std::function<int(const Call&)> answer = [](const Call&) { return 0; };
    std::vector<Call> calls;

    CommandResult run(const std::vector<std::string>& argv, const std::string& input) override {
        calls.push_back({argv, input});
        return {answer(calls.back()), {}};
    }
};

}  // namespace brenvik::extension::testing
