#include <gtest/gtest.h>

#include "netfilter/rule_installer.h"
#include "netns_runner.h"
#include "temp_dir.h"

namespace brenvik::extension {
namespace {

using testing::NetnsCommandRunner;
using testing::ScopedNetns;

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
    RuleInstaller installer(runner, {}, dir / "acct");
    ASSERT_TRUE(installer.install());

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
