#pragma once
// A network namespace made for one test, and a command runner that runs inside it. Creating
// it needs root; tests skip when it cannot be made.

#include <string>
#include <unistd.h>

#include "netfilter/command_runner.h"

namespace brenvik::extension::testing {

class ScopedNetns {
public:
    explicit ScopedNetns(const std::string& tag) : name_("brenvik-" + tag + "-" + std::to_string(::getpid())) {
        if (::geteuid() != 0) return;
        SpawnCommandRunner runner;
        runner.run({"ip", "netns", "del", name_}, {});
        created_ = runner.run({"ip", "netns", "add", name_}, {}).succeeded();
    }
    ~ScopedNetns() {
        if (created_) SpawnCommandRunner().run({"ip", "netns", "del", name_}, {});
    }
    bool created() const { return created_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool created_ = false;
};

class NetnsCommandRunner final : public CommandRunner {
public:
    explicit NetnsCommandRunner(std::string netns) : netns_(std::move(netns)) {}
    CommandResult run(const std::vector<std::string>& argv, const std::string& input) override {
        std::vector<std::string> full = {"ip", "netns", "exec", netns_};
        full.insert(full.end(), argv.begin(), argv.end());
        return inner_.run(full, input);
    }

private:
    std::string netns_;
    SpawnCommandRunner inner_;
};

}  // namespace brenvik::extension::testing
