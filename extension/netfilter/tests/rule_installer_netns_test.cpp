#include <gtest/gtest.h>

#include "netfilter/rule_installer.h"
#include "netns_runner.h"
#include "temp_dir.h"

namespace brenvik::extension {
namespace {

using testing::NetnsCommandRunner;
using testing::ScopedNetns;

// After every command it passes on, notes whether the hooks into both chains were all there.
class HookWatchingRunner final : public CommandRunner {
public:
    explicit HookWatchingRunner(CommandRunner& inner) : inner_(inner) {}
    CommandResult run(const std::vector<std::string>& argv, const std::string& input) override {
        auto result = inner_.run(argv, input);
        for (const char* tool : {"iptables", "ip6tables"}) {
            const auto rules = inner_.run({tool, "-w", "-S"}, {});
            for (const char* hook : {"-A OUTPUT -j BRENVIK-OUT", "-A INPUT -j BRENVIK-IN"}) {
                if (rules.output.find(hook) == std::string::npos) gaps.push_back(std::string(tool) + " without " + hook);
            }
        }
        return result;
    }
    std::vector<std::string> gaps;

private:
    CommandRunner& inner_;
};

// The real iptables tools accept the rules, and nothing of them stays after removal, also when
// a previous run was never removed.
TEST(RuleInstallerNetns, InstallsAcceptedRulesAndRemovesThemAgain) {
    ScopedNetns netns("rules");
    if (!netns.created()) GTEST_SKIP() << "needs root and network namespaces";
    cg::testing::TempDir dir;
    cg::testing::writeFile(dir / "acct", "0\n");
    NetnsCommandRunner runner(netns.name());

    RuleInstaller crashed(runner, {}, dir / "acct");
    ASSERT_TRUE(crashed.install());
    // The next start replaces them where they stand (mends: it removed them first, and conntrack,
    // idle until the new ones were in, missed the ends of connections closed meanwhile).
    HookWatchingRunner watching(runner);
    RuleInstaller installer(watching, {}, dir / "acct");
    ASSERT_TRUE(installer.install());
    EXPECT_EQ(watching.gaps, std::vector<std::string>{});

    for (const char* tool : {"iptables", "ip6tables"}) {
        const auto rules = runner.run({tool, "-w", "-S"}, {});
        ASSERT_TRUE(rules.succeeded()) << rules.output;
        EXPECT_NE(rules.output.find("-A OUTPUT -j BRENVIK-OUT"), std::string::npos) << rules.output;
        EXPECT_NE(rules.output.find("-A INPUT -j BRENVIK-IN"), std::string::npos) << rules.output;
        // One hook each, though two runs installed.
        EXPECT_EQ(rules.output.find("-A OUTPUT -j BRENVIK-OUT"), rules.output.rfind("-A OUTPUT -j BRENVIK-OUT"));
        EXPECT_NE(rules.output.find("NFQUEUE"), std::string::npos);
    }

    installer.remove();
    for (const char* tool : {"iptables", "ip6tables"}) {
        const auto rules = runner.run({tool, "-w", "-S"}, {});
        ASSERT_TRUE(rules.succeeded()) << rules.output;
        EXPECT_EQ(rules.output.find("BRENVIK"), std::string::npos) << rules.output;
    }
}

}  // namespace
}  // namespace brenvik::extension
